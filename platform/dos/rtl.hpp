// The run-time library the door is written against: program end (halt, the
// chain of end-of-program handlers, run-time faults), the heap inside the
// door's main memory block, typed and text files over DOS handles with the
// file mode and the I/O result, and the standard text output.
//
// Everything here reaches the machine through intr(0x21) and memory, as a
// PC program's run-time library does.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>

#include "platform/pc/machine.hpp"
#include "platform/dos/text.hpp"

namespace platform {

// Run-time fault numbers the library raises (the door's describe_fault
// gives their words).
enum Fault : uint8_t {
    FAULT_FILE_NOT_FOUND = 2,
    FAULT_PATH_NOT_FOUND = 3,
    FAULT_TOO_MANY_FILES = 4,
    FAULT_ACCESS_DENIED = 5,
    FAULT_BAD_HANDLE = 6,
    FAULT_READ_PAST_EOF = 100,
    FAULT_DISK_WRITE = 101,
    FAULT_NOT_ASSIGNED = 102,
    FAULT_NOT_OPEN = 103,
    FAULT_NOT_OPEN_INPUT = 104,
    FAULT_NOT_OPEN_OUTPUT = 105,
    FAULT_DIVISION_BY_ZERO = 200,
    FAULT_RANGE_CHECK = 201,
    FAULT_STACK_OVERFLOW = 202,
    FAULT_HEAP_OVERFLOW = 203,
    FAULT_BAD_POINTER = 204,
};

// File modes of a file record.
enum FileState : uint16_t {
    FM_CLOSED = 0xD7B0,
    FM_INPUT = 0xD7B1,
    FM_OUTPUT = 0xD7B2,
    FM_INOUT = 0xD7B3,
};

// A typed or untyped file: fixed-size records over a DOS handle.
struct FileRec {
    uint16_t handle = 0;
    uint16_t mode = FM_CLOSED;
    uint16_t rec_size = 128;
    Text name;
};

// A text file over a DOS handle, read and written through a small buffer.
struct TextRec {
    static constexpr uint16_t BUFFER_SIZE = 128;
    uint16_t handle = 0;
    uint16_t mode = FM_CLOSED;
    uint16_t pos = 0;  // next byte in buf
    uint16_t end = 0;  // bytes in buf
    bool at_ctrl_z = false;
    uint8_t buf[BUFFER_SIZE] = {};
    Text name;
};

// A directory search in progress, as DOS find first / find next keep it:
// 21 bytes of search state, then the found entry's attribute, time, date,
// size and ASCIIZ name.
struct SearchRec {
    static constexpr uint16_t SIZE = 0x80;
    uint8_t bytes[SIZE] = {};

    uint8_t attr() const { return bytes[0x15]; }
    uint16_t time() const { return static_cast<uint16_t>(bytes[0x16] | bytes[0x17] << 8); }
    uint16_t date() const { return static_cast<uint16_t>(bytes[0x18] | bytes[0x19] << 8); }
    uint32_t size() const {
        return static_cast<uint32_t>(bytes[0x1A] | bytes[0x1B] << 8 | bytes[0x1C] << 16) |
               static_cast<uint32_t>(bytes[0x1D]) << 24;
    }
    std::string_view name() const {
        const char* n = reinterpret_cast<const char*>(bytes + 0x1E);
        std::size_t len = 0;
        while (0x1E + len < SIZE && n[len]) ++len;
        return {n, len};
    }
};

// An end-of-program handler. The library clears `exit_proc` before it calls
// one, so a handler that wants the previous one to run puts it back.
struct ExitProc {
    void (*fn)(void* ctx) = nullptr;
    void* ctx = nullptr;
    explicit operator bool() const { return fn != nullptr; }
    bool operator==(const ExitProc&) const = default;
};

// Where the standard text output goes (the console installs itself).
class TextSink {
public:
    virtual ~TextSink() = default;
    virtual void write_text(std::string_view bytes) = 0;
};

// The date and the time of day as DOS keeps them.
struct DosDateTime {
    int year = 1980, month = 1, day = 1;
    int day_of_week = 0;  // 0 = Sunday
    int hour = 0, minute = 0, second = 0;
    int hundredths = 0;
};

// Thrown by halt() to unwind to Rtl::run(). Never caught by door code.
struct HaltUnwind {
    uint16_t code;
};

class Rtl {
public:
    explicit Rtl(Machine& m);
    ~Rtl();
    Rtl(const Rtl&) = delete;
    Rtl& operator=(const Rtl&) = delete;

    Machine& machine() { return m_; }

    // --- program ------------------------------------------------------------
    // Runs the program body, then the end-of-program chain, and returns the
    // exit code. halt() anywhere (also inside a handler) unwinds to here; a
    // handler that halts is done, and the chain goes on with the others.
    template <class F>
    int run(F&& body) {
        struct InBody {
            bool& flag;
            explicit InBody(bool& f) : flag(f) { flag = true; }
            ~InBody() { flag = false; }
        };
        try {
            InBody in(in_body_);
            body();
        } catch (const HaltUnwind& h) {
            exit_code = h.code;
        }
        return finish();
    }
    // Set when the program was ended from outside (the signal's number),
    // the way Ctrl-Break ends a DOS program: at the machine's next wait it
    // halts with CTRL_BREAK_EXIT_CODE and the end-of-program chain runs as
    // for any halt. An end asked for while the chain runs changes nothing.
    int end_signal = 0;
    static constexpr uint16_t CTRL_BREAK_EXIT_CODE = 255;
    [[noreturn]] void halt(uint16_t code);
    // Ends the program with a run-time fault: exit_code := fault and
    // `error_addr` set, so that a handler can see it and clear it.
    [[noreturn]] void run_error(uint8_t fault);

    ExitProc exit_proc;
    uint16_t exit_code = 0;
    // Set while the program is ending through a fault (the PC's ErrorAddr).
    bool error_addr = false;
    // The full path of the running program as DOS reports it.
    PText<79> program_path;
    // Command-line arguments 1..n (the zeroth is program_path).
    int param_count() const;
    Text param_str(int i) const;
    void set_args(int argc, const char* const* argv);
    // DOS's date and time of day (INT 21h functions 2Ah and 2Ch), as a
    // program's GetDate and GetTime read them.
    DosDateTime date_time();

    // --- heap inside the door's main memory block ----------------------------
    // The heap-error policy: false (default) makes an unsatisfiable request a
    // fault 203; true makes it answer nullptr.
    bool heap_returns_null = false;
    // A block of size bytes in the arena, or nullptr (policy above).
    void* get_mem(uint32_t size);
    void free_mem(void* p, uint32_t size);
    uint32_t max_avail() const;
    uint32_t mem_avail() const;
    // Linear addresses of the heap (inside the door's main block).
    uint32_t heap_org() const { return heap_org_; }
    uint32_t heap_end() const { return heap_end_; }
    // Called once the DOS memory of the program is set up.
    void init_heap(uint32_t heap_org, uint32_t heap_end);

    // --- files -----------------------------------------------------------
    // The DOS open mode used by reset() of typed and untyped files.
    uint8_t file_mode = 2;
    // The I/O result of the last unchecked operation; reading it clears it.
    // While it is not zero, file operations do nothing.
    uint16_t io_result();
    uint16_t peek_io_result() const { return in_out_res_; }
    // The checked form ({$I+}): a non-zero I/O result becomes a fault.
    void io_check() {
        if (in_out_res_) fail_io();
    }

    void assign(FileRec& f, std::string_view name);
    void reset(FileRec& f, uint16_t rec_size = 128);    // open with file_mode
    void rewrite(FileRec& f, uint16_t rec_size = 128);  // create
    void close(FileRec& f);
    // Reads one record; a short read is 100 ("read past eof").
    void read(FileRec& f, void* rec);
    void write(FileRec& f, const void* rec);
    void block_read(FileRec& f, void* buf, uint16_t count, uint16_t* result = nullptr);
    void block_write(FileRec& f, const void* buf, uint16_t count, uint16_t* result = nullptr);
    void seek(FileRec& f, int32_t rec);
    int32_t file_size(FileRec& f);
    int32_t file_pos(FileRec& f);
    bool eof(FileRec& f);

    void assign(TextRec& t, std::string_view name);
    // Binds an already open DOS handle (mode FM_INPUT or FM_OUTPUT).
    void attach(TextRec& t, uint16_t handle, uint16_t mode);
    void reset(TextRec& t);    // DOS open for reading (mode 0)
    void rewrite(TextRec& t);  // DOS create
    void append(TextRec& t);
    void close(TextRec& t);
    // Text end of file: physical end, or the first Ctrl-Z. A byte waiting
    // in the buffer answers at once; the rest is eof_checked's.
    bool eof(TextRec& t) {
        if (t.pos < t.end && t.mode == FM_INPUT && !in_out_res_ && !t.at_ctrl_z &&
            t.buf[t.pos] != 0x1A)
            return false;
        return eof_checked(t);
    }
    uint8_t read_char(TextRec& t) {  // at eof gives 0x1A
        return eof(t) ? 0x1A : t.buf[t.pos++];
    }
    void write_text(TextRec& t, std::string_view s);

    // --- DOS helpers the library and the door share ---------------------------
    // INT 21h with an ASCIIZ name placed in the program's scratch area;
    // answer 0 or the DOS error code (carry set).
    uint16_t dos_open(std::string_view name, uint8_t mode, uint16_t& handle);
    uint16_t dos_create(std::string_view name, uint16_t attr, uint16_t& handle);
    uint16_t dos_get_attributes(std::string_view name, uint16_t& attr);
    uint16_t dos_close(uint16_t handle);
    uint16_t dos_read(uint16_t handle, void* buf, uint16_t count, uint16_t& done);
    uint16_t dos_write(uint16_t handle, const void* buf, uint16_t count, uint16_t& done);
    uint16_t dos_seek(uint16_t handle, uint8_t whence, int32_t offset, uint32_t& pos);
    // A directory search (find first) for name with the given attributes;
    // true when a match exists.
    bool file_exists(std::string_view name, uint16_t attr = 0x27);
    // Find first and find next into s; 0 or the DOS error code (18: no
    // more files). s may live anywhere: the search runs in the library's
    // own record and the program's transfer area is left as it was.
    uint16_t find_first(std::string_view name, uint16_t attr, SearchRec& s);
    uint16_t find_next(SearchRec& s);

    // The library's own data area in the arena (names as ASCIIZ, the search
    // record, and a transfer buffer for data that lives outside the arena).
    // DOS's program loader sets it; without it the library asks DOS for a
    // block of its own at the first need.
    static constexpr uint16_t DATA_AREA_SIZE = 0x1000;
    void set_data_area(uint32_t linear) { data_area_ = linear; }
    uint32_t data_area() const { return data_area_; }

    // --- standard text output ------------------------------------------------
    void set_output(TextSink* sink) { output_ = sink; }
    TextSink* output() const { return output_; }
    void write_output(std::string_view bytes);
    void writeln_output(std::string_view bytes = {});

private:
    int finish();
    static void end_from_outside(void* ctx, int cause);
    bool in_body_ = false;
    // Copies name into the scratch area as ASCIIZ; gives its seg:off.
    void put_asciiz(std::string_view name, uint16_t& seg, uint16_t& off);
    void set_result(uint16_t code) {
        if (in_out_res_ == 0) in_out_res_ = code;
    }
    bool fill(TextRec& t);
    bool eof_checked(TextRec& t);
    [[noreturn]] void fail_io();
    // The start of every text open: nothing while an I/O result waits, an
    // unassigned file is 102, an open one is closed first.
    bool ready_to_open(TextRec& t);
    bool flush(TextRec& t);
    bool ensure_data_area();
    // Runs find first (0x4E, with name and attr) or find next (0x4F) with
    // s as the search record.
    uint16_t search(uint8_t fn, std::string_view name, uint16_t attr, SearchRec& s);
    // Moves count bytes between DOS and buf, through the transfer buffer when
    // buf lies outside the arena.
    uint16_t dos_transfer(uint8_t fn, uint16_t handle, void* buf, uint16_t count, uint16_t& done);
    uint16_t rec_transfer(FileRec& f, uint8_t fn, void* buf, uint32_t bytes, uint32_t& done);

    Machine& m_;
    uint16_t in_out_res_ = 0;
    TextSink* output_ = nullptr;
    uint32_t heap_org_ = 0, heap_end_ = 0;
    uint32_t data_area_ = 0;
    std::map<uint32_t, uint32_t> free_;  // linear address -> free bytes
    struct Arg {
        PText<127> s;
    };
    Arg args_[32];
    int argc_ = 0;
};

}  // namespace platform
