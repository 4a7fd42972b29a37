// The emulated DOS: file services over host files (drives, paths looked up
// without regard to case, handles with access and sharing modes enforced
// between processes), directory search, conventional memory with its chain
// of memory control blocks, the environment, the program segment prefix and
// the set-up of the program, behind INT 21h.
//
// Paths: "\" and "/" both separate; C: is the host root; further letters come
// from the drive map; Z: holds the command interpreter, COMMAND.COM, which is
// the host shell. A path without a drive is on the current drive (C:), and a
// relative one starts at that drive's current directory (for C: at first the
// host's current directory).
//
// Sharing: each open registers its access and its denials as shared
// open-file-description locks on bytes far beyond any data of the file, and
// tests the others' registrations first, under a short exclusive lock on a
// mutex byte. A refused open answers 5 (access denied), as DOS answers a
// program that opens with a sharing mode; the extended error (59h) then says
// 20h (sharing violation). Compatibility mode: such opens share freely with
// each other; toward opens with a sharing mode a read-only one counts as
// deny write and one with write access as deny all. Delete and rename refuse
// a file that any process holds open.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos/dos_fn.hpp"
#include "platform/dos/psp.hpp"
#include "platform/pc/machine.hpp"

namespace platform {

class ChildHost;
class ChildPty;
class Rtl;

// DOS error codes.
constexpr uint16_t DOS_OK = 0;
constexpr uint16_t DOS_INVALID_FUNCTION = 0x01;
constexpr uint16_t DOS_FILE_NOT_FOUND = 0x02;
constexpr uint16_t DOS_PATH_NOT_FOUND = 0x03;
constexpr uint16_t DOS_TOO_MANY_FILES = 0x04;
constexpr uint16_t DOS_ACCESS_DENIED = 0x05;
constexpr uint16_t DOS_INVALID_HANDLE = 0x06;
constexpr uint16_t DOS_CHAIN_DESTROYED = 0x07;
constexpr uint16_t DOS_INSUFFICIENT_MEMORY = 0x08;
constexpr uint16_t DOS_BAD_BLOCK = 0x09;
constexpr uint16_t DOS_BAD_ENVIRONMENT = 0x0A;
constexpr uint16_t DOS_BAD_FORMAT = 0x0B;
constexpr uint16_t DOS_INVALID_ACCESS = 0x0C;
constexpr uint16_t DOS_INVALID_DRIVE = 0x0F;
constexpr uint16_t DOS_CURRENT_DIRECTORY = 0x10;
constexpr uint16_t DOS_NOT_SAME_DEVICE = 0x11;
constexpr uint16_t DOS_NO_MORE_FILES = 0x12;
constexpr uint16_t DOS_WRITE_PROTECTED = 0x13;
constexpr uint16_t DOS_DRIVE_NOT_READY = 0x15;
constexpr uint16_t DOS_SEEK_ERROR = 0x19;
// A host node that is no disk file (a FIFO, a socket, a device): nothing DOS
// can read as a file, and opening it could wait for ever.
constexpr uint16_t DOS_UNKNOWN_MEDIA = 0x1A;
constexpr uint16_t DOS_GENERAL_FAILURE = 0x1F;
constexpr uint16_t DOS_SHARING_VIOLATION = 0x20;
constexpr uint16_t DOS_FILE_EXISTS = 0x50;
constexpr uint16_t DOS_FAIL_ON_INT24 = 0x53;

// File attributes.
enum : uint8_t {
    ATTR_READ_ONLY = 0x01,
    ATTR_HIDDEN = 0x02,
    ATTR_SYSTEM = 0x04,
    ATTR_VOLUME = 0x08,
    ATTR_DIRECTORY = 0x10,
    ATTR_ARCHIVE = 0x20,
};

// The record find first/next fill at the transfer area: 21 bytes of search
// state, attribute (15h), time (16h), date (18h), size (1Ah), then the name
// as ASCIIZ at 1Eh. Names longer than 8.3 are given as they are, up to
// FIND_NAME_MAX bytes, so the record fits the default transfer area at PSP
// offset 80h; longer host names are not reported.
constexpr uint16_t FIND_RECORD_SIZE = 0x80;
constexpr uint16_t FIND_NAME_OFFSET = 0x1E;
constexpr uint16_t FIND_NAME_MAX = FIND_RECORD_SIZE - FIND_NAME_OFFSET - 1;

// Conventional memory.
constexpr uint16_t DOS_DATA_SEG = 0x0070;       // DOS's own variables
constexpr uint16_t LIST_OF_LISTS_OFF = 0x0026;  // ES:BX of 52h; first MCB at ES:BX-2
constexpr uint16_t FIRST_MCB_SEG = 0x0100;
constexpr uint16_t MEMORY_TOP_SEG = 0xA000;  // 640 KB
constexpr uint16_t DOS_OWNER = 0x0008;       // owner of DOS's own blocks

constexpr uint16_t ENV_LIMIT = 0x8000;  // DOS's largest environment
// A variable too long for the environment keeps this much of its value, one
// past the longest string a program reads, so the program sees it is too
// long rather than missing it.
constexpr std::size_t ENV_CUT_VALUE = 256;

// How a child ended, in the high byte of its 4Dh return code.
constexpr uint8_t CHILD_NORMAL = 0;
constexpr uint8_t CHILD_CTRL_C = 1;
constexpr uint8_t CHILD_CRITICAL_ERROR = 2;

// DOS's fast console output (AL: the character): what a child program
// writes to the console reaches the screen through it, so a console driver
// hooked there (as ANSI.SYS hooks it) draws it. By default the video BIOS's
// teletype.
constexpr uint8_t FAST_CONSOLE_OUTPUT = 0x29;

// The sysop's console around a child program: his terminal, when it is
// one, is handed to the child before it starts and taken back (with a full
// redraw) after it ends.
class ChildConsole {
  public:
    virtual ~ChildConsole() = default;
    // The terminal the child gets as its foreground, or -1: there is none,
    // and the child runs on a pseudo-terminal of its own instead, drawn on
    // the local screen through FAST_CONSOLE_OUTPUT and fed by the local
    // keyboard (INT 16h), while the machine goes on.
    virtual int terminal_fd() const = 0;
    virtual void hand_over() = 0;
    virtual void take_back() = 0;
    // Nobody can type any more (every key source has ended and no sysop can
    // attach): a child on a terminal of its own is then given the end of
    // its input, as a terminal gives it.
    virtual bool keyboard_gone() const { return false; }
};

struct DosConfig {
    // Extra drive letters ('D'...) -> host directories. C: is the host root.
    std::map<char, std::string> drives;
    // The host environment, "NAME=value" each.
    std::vector<std::string> environment;
    // The host's current directory; empty = the process's.
    std::string cwd;
    // What Z:\COMMAND.COM is on the host.
    std::string shell = "/bin/sh";
    // Bytes kept free in the program's environment for a variable the
    // machine sets once the program runs (set_program_variable).
    uint16_t environment_room = 0;
};

// A memory control block as the chain walker sees it.
struct McbInfo {
    uint16_t seg = 0;  // segment of the MCB; the block starts at seg + 1
    char type = 0;     // 'M' or 'Z'
    uint16_t owner = 0;
    uint16_t size = 0;  // paragraphs
};

// How the program's main block is laid out: PSP, image (code, data and
// stack), then the heap.
struct LoadOptions {
    uint16_t image_paragraphs = 0x1000;  // 64 KB below the heap
    uint32_t heap_bytes = 320 * 1024;    // the rest stays free for DOS blocks
};

// Helpers the DOS's files share.
namespace dos_detail {
struct HostEntry {
    bool found = false;
    bool dir = false;
    bool regular = false;  // a plain file, neither a directory nor any other node
    uint8_t attr = 0;
    uint32_t size = 0;
    uint16_t time = 0, date = 0;  // packed as DOS packs them
};
// What DOS reports for a host file (read-only when no write bit is set,
// hidden for names that begin with ".").
HostEntry stat_entry(const std::string& host_path);
void pack_time(int64_t unix_seconds, uint16_t& time, uint16_t& date);
int64_t unpack_time(uint16_t time, uint16_t date);
uint16_t from_errno(int e);
// open(2) of a host file that never waits: anything but a regular file (a
// FIFO would hold the whole PC in open, a device may act on being opened)
// is refused with ENXIO, as Linux refuses a socket.
int open_regular(const std::string& host_path, int flags, unsigned mode = 0);
// DOS-style wildcard match ("*" and "?"), without regard to case.
bool wildcard_match(std::string_view pattern, std::string_view name);
}  // namespace dos_detail

class Dos {
public:
    // The run-time library's data area inside the image, beyond the part of
    // the main block a swap keeps resident.
    static constexpr uint16_t RTL_DATA_OFFSET = 0x0800;  // bytes from the image start

    explicit Dos(Machine& m, DosConfig config = {});
    ~Dos();
    Dos(const Dos&) = delete;
    Dos& operator=(const Dos&) = delete;

    Machine& machine() { return m_; }

    // Puts the DOS service on INT 21h and the default critical-error handler
    // (answer: fail) on INT 24h.
    void install();
    // The INT 21h service itself. A function it does not offer answers 1,
    // invalid function; a service put over INT 21h takes what it offers
    // itself and passes the rest on here.
    void service(Regs& r);

    // --- child programs ------------------------------------------------------
    // Who gets the console while a child runs (none: it is left alone).
    void set_child_console(ChildConsole* c) { console_ = c; }
    // While a child runs: when wake_fd becomes readable, check says whether
    // the door is to end (and takes what woke it); then the child is ended
    // first, and the door after it.
    void set_end_check(int wake_fd, std::function<bool()> check) {
        end_wake_fd_ = wake_fd;
        end_child_ = std::move(check);
    }
    // What the host does for a child program (no child runs without it).
    void set_child_host(const ChildHost* h) { children_ = h; }
    // Where a child the host could not start is told of, in one line that
    // names the program and the reason (the caller of EXEC gets only a DOS
    // error code).
    void set_report(std::function<void(const std::string&)> f) { report_ = std::move(f); }
    // The host descriptors of the caller's line: a child never gets them as
    // its standard handles (the console's stand-in instead).
    void set_line_fds(std::vector<int> fds) { line_fds_ = std::move(fds); }
    // Run before 4Ch ends the process (the terminal put back).
    void set_on_terminate(std::function<void()> f) { on_terminate_ = std::move(f); }

    // --- paths ---------------------------------------------------------------
    struct Resolved {
        std::string host;     // the host path (the last component as found)
        uint16_t error = 0;   // 0, or 2 (no such entry) / 3 (no such directory) ...
        bool exists = false;  // the last component exists
        bool virtual_root = false;
    };
    // The host file a DOS path names. Components are looked up without regard
    // to case (an exact match first); a missing last component keeps the case
    // it was written in.
    Resolved resolve(std::string_view dos_path) const;
    // The host path, or nothing (error in *error: 2 or 3, 15 for a drive).
    std::optional<std::string> host_path(std::string_view dos_path,
                                         uint16_t* error = nullptr) const;
    // The DOS form of a host path: the drive whose directory holds it (C: for
    // anything else), "\" separators.
    std::string dos_path(std::string_view host_path) const;
    // The drive's current directory without drive and leading "\" (47h,
    // which refuses one longer than its 64-byte buffer takes).
    std::optional<std::string> current_directory(char drive) const;

    // --- handles -------------------------------------------------------------
    // The host descriptor behind a handle of the current process, or -1.
    int host_fd(uint16_t handle) const;
    // The extended error of the last failing call (59h).
    uint16_t last_error() const { return last_error_; }

    // --- memory and the program ---------------------------------------------
    // Lays out conventional memory afresh for the program: its environment
    // (the host environment, PATH as a ";"-list, COMSPEC defaulting to
    // Z:\COMMAND.COM, then the program's path), its PSP with the command tail,
    // and its main block; tells the library where its heap and data area are.
    // program_path may be a host path or a DOS path.
    void load_program(Rtl& rtl, std::string_view program_path, const std::vector<std::string>& args,
                      LoadOptions opt = {});
    uint16_t psp() const { return psp_; }
    uint16_t env_segment() const;
    // Sets NAME=value in the running program's environment, within its
    // block; false when it does not fit.
    bool set_program_variable(std::string_view name, std::string_view value);
    // The main block (it starts with the PSP) and its size in paragraphs.
    uint16_t main_block() const { return psp_; }
    uint16_t main_block_size() const;
    // Walks the chain from the first MCB; false in *ok when it is broken.
    std::vector<McbInfo> memory_chain(bool* ok = nullptr) const;

    // The memory services as 48h/49h/4Ah give them, for the machine's users.
    uint16_t allocate(uint16_t paragraphs, uint16_t& seg_or_largest);
    uint16_t free_block(uint16_t seg);
    uint16_t resize(uint16_t seg, uint16_t paragraphs, uint16_t& largest);

    // DOS's own block at the start of the chain, in paragraphs.
    static constexpr uint16_t dos_data_paragraphs() { return 0x40; }

private:
    // An entry of the system file table; process handles index it through
    // the handle table in the PSP.
    struct OpenFile {
        int fd = -1;
        uint8_t mode = 0;  // the DOS open mode
        int refs = 0;
        bool device = false;
        bool null_device = false;
        bool standard = false;  // one of the five standard files
        uint16_t info = 0;      // IOCTL device information
    };
    struct Search {
        uint16_t id = 0;
        std::vector<std::string> names;  // matching entries, in order
        std::string dir;                 // host directory ("" for Z:\)
        size_t next = 0;
    };
    struct Drive {
        char letter = 0;
        std::string root;  // host directory; empty for Z:
        std::string cwd;   // current directory, "\"-separated, no leading "\"
    };

    using Handler = void (Dos::*)(Regs&);
    using Entry = NamedHandler<Handler>;
    static const std::array<Entry, 256>& handlers();

    static void int21(void* ctx, Regs& r);
    static void int29(void* ctx, Regs& r);
    static void int24(void* ctx, Regs& r);

    void fail(Regs& r, uint16_t error);
    void ok(Regs& r) { r.carry = false; }
    std::string read_asciiz(uint16_t seg, uint16_t off) const;
    void write_asciiz(uint16_t seg, uint16_t off, std::string_view s);
    // A critical error on a drive: asks INT 24h; the DOS error to answer.
    uint16_t critical_error(char drive);
    const Drive* drive_of(char letter) const;
    // Splits "X:rest"; letter 0 when the path names no drive.
    uint16_t check_drive(std::string_view dos_path, char& letter);
    // The same for a path of a file call: an unknown drive is a path not found.
    uint16_t path_drive(std::string_view dos_path, char& letter);

    // the small services (dos.cpp)
    void select_drive(Regs& r);
    void get_drive(Regs& r);
    void set_dta(Regs& r);
    void get_dta(Regs& r);
    void set_vector(Regs& r);
    void get_vector(Regs& r);
    uint32_t vector_address(size_t token) const;
    void get_date(Regs& r);
    void get_time(Regs& r);
    void refuse_clock_setting(Regs& r);
    void get_version(Regs& r);
    void break_check(Regs& r);
    void free_space(Regs& r);
    void set_psp(Regs& r);
    void get_psp(Regs& r);
    void list_of_lists(Regs& r);
    void extended_error(Regs& r);
    void terminate(Regs& r);
    void parse_file_name(Regs& r);

    // files (dos_files.cpp)
    void create_file(Regs& r);
    void open_existing(Regs& r);
    void create_new(Regs& r);
    void duplicate_handle(Regs& r);
    void force_duplicate(Regs& r);
    void open_file(Regs& r, bool create, uint16_t create_attr, bool create_new);
    int free_file_slot();
    uint16_t open_host_file(const std::string& p, bool create, uint16_t create_attr,
                            bool create_new, uint8_t access, uint8_t share, OpenFile& f);
    void close_handle(Regs& r);
    void read_handle(Regs& r);
    void write_handle(Regs& r);
    void seek_handle(Regs& r);
    void dup_handle(Regs& r, bool force);
    void file_attributes(Regs& r);
    void file_date_time(Regs& r);
    void long_names(Regs& r);
    void delete_file(Regs& r);
    void rename_file(Regs& r);
    void ioctl(Regs& r);
    void create_unique(Regs& r);
    static bool allocate_up_to(int fd, uint32_t count);
    int sft_of(uint16_t handle) const;
    uint8_t* jft(uint16_t& count) const;
    int new_handle(int sft);
    void release_sft(int sft);
    void init_standard_files();

    // child programs (dos_exec.cpp)
    struct ChildPlan {
        std::vector<std::string> argv;
        bool interactive_shell = false;
    };
    void exec(Regs& r);
    void child_return_code(Regs& r);
    uint16_t plan_child(std::string_view dos_path, std::string_view tail, ChildPlan& plan);
    std::string host_command(std::string_view command);
    std::vector<std::string> child_environment(uint16_t env_seg, bool interactive_shell);
    std::string host_cwd() const;
    uint16_t run_child(const ChildPlan& plan, const std::vector<std::string>& env);
    // Tells that program was not started, and why; gives back code.
    uint16_t not_started(const std::string& program, const std::string& why, uint16_t code);
    void child_standard_fds(bool on_pty, int console_fd, int null_fd, int fds[3]) const;
    int wait_child(int pid);
    int wait_child_on_pty(int pid, ChildPty& pty);
    std::string shell_rc_file();

    // directories and search (dos_paths.cpp)
    void make_dir(Regs& r);
    void remove_dir(Regs& r);
    void change_dir(Regs& r);
    void get_cwd(Regs& r);
    void find_first(Regs& r);
    void find_next(Regs& r);
    uint16_t next_match(uint32_t dta);

    // memory (dos_memory.cpp)
    void allocate_memory(Regs& r);
    void free_memory(Regs& r);
    void resize_memory(Regs& r);
    void init_memory();
    uint16_t make_environment(uint16_t owner, std::string_view program_dos_path, uint16_t& seg,
                              uint16_t room = 0);
    void build_psp(uint16_t psp, uint16_t env, uint16_t top, uint16_t parent,
                   std::string_view tail);

    Machine& m_;
    DosConfig config_;
    std::vector<Drive> drives_;
    char current_drive_ = 'C';
    std::vector<OpenFile> sft_;
    std::vector<Search> searches_;
    uint16_t next_search_id_ = 1;
    uint16_t psp_ = 0;
    uint32_t dta_ = 0;
    uint16_t last_error_ = 0;
    bool installed_ = false;
    std::vector<Vector> vector_tokens_;
    uint8_t in_critical_ = 0;
    ChildConsole* console_ = nullptr;
    std::function<bool()> end_child_;
    int end_wake_fd_ = -1;
    std::vector<int> line_fds_;
    const ChildHost* children_ = nullptr;
    std::function<void(const std::string&)> report_;
    std::function<void()> on_terminate_;
    uint16_t child_return_code_ = 0;
    std::string shell_rc_;
    // Variables the environment holds cut (ENV_CUT_VALUE), as they stand
    // there -> the host's whole ones, which children get back.
    std::map<std::string, std::string> cut_variables_;
};

}  // namespace platform
