// The file-transfer engine: the record, its statistics and status calls,
// the files a mask selects and the buffered reader that serves blocks of
// any size at any position.
#include "comm/protocol.hpp"

#include <algorithm>
#include <cstring>

#include "platform/dos/dos_fn.hpp"

namespace comm {

namespace {

// DOS error codes the directory search answers with.
constexpr uint16_t DOS_PATH_NOT_FOUND = 3;
constexpr uint16_t DOS_NO_MORE_FILES = 18;

// A handle points to the variable that holds the record's reference, so two steps reach the
// record. That variable must hold a record by then; there is no null test here, while
// protocol_init leaves null in it when memory runs out.
ProtocolRecord& rec(ProtocolHandle h) {
    return **h;
}

void report(CommStack& cs, ProtocolRecord& p, uint16_t code) {
    cs.dev().dev_report_error(*p.port, code);
}

// The default procedures get the stack back from the untyped owner of their Proc. protocol_init
// stores &cs beside each of them; with another owner the cast would yield a wrong object.
bool default_next_file(void* cs, ProtocolHandle h, PathText& name) {
    return next_file_from_mask(*static_cast<CommStack*>(cs), h, name);
}
void default_prepare_read(void* cs, ProtocolHandle h) {
    prepare_read(*static_cast<CommStack*>(cs), h);
}
bool default_read_block(void* cs, ProtocolHandle h, uint8_t* destination, uint16_t& count) {
    return read_block(*static_cast<CommStack*>(cs), h, destination, count);
}
void no_status(void*, ProtocolHandle, bool, bool) {}
void no_log(void*, ProtocolHandle, uint16_t) {}
void no_hook(void*, ProtocolHandle) {}

// Opens path for reading with the engine's sharing mode, put back after;
// 0 or the DOS error code.
uint16_t open_for_reading(CommStack& cs, platform::FileRec& f, std::string_view path,
                          uint8_t& saved_mode) {
    platform::Rtl& rtl = cs.rtl();
    // Reading the I/O result also clears it, so an error left by earlier file work can't be taken
    // for a failure of this open.
    rtl.io_result();
    saved_mode = rtl.file_mode;
    // reset takes its access and sharing mode from this variable, which other file code shares. It
    // is put back before the result is read, so a failed open restores it too.
    rtl.file_mode = read_file_mode();
    rtl.assign(f, path);
    rtl.reset(f, 1);
    rtl.file_mode = saved_mode;
    return rtl.io_result();
}

void close_quietly(CommStack& cs, platform::FileRec& f) {
    cs.rtl().close(f);
    cs.rtl().io_result();
}

// The DOS packed date and time of an open file.
uint32_t dos_file_time(CommStack& cs, const platform::FileRec& f) {
    platform::Regs r;
    r.ax = platform::dos_ax(platform::dos_fn::FILE_DATE_TIME, platform::dos_al::GET_DATE_TIME);
    r.bx = f.handle;
    cs.machine().intr(0x21, r);
    if (r.carry) return 0;
    return static_cast<uint32_t>(r.dx) << 16 | r.cx;
}

// The moment of the file's last change in seconds since 1970, UTC: from
// the file information by handle (INT 21h, AX = 71A6h) into scratch, 52
// bytes of DOS memory; a DOS without it leaves the packed local time, taken
// as if the zone were TIME_ZONE_HOURS.
int32_t file_seconds_utc(CommStack& cs, const platform::FileRec& f, uint32_t packed, uint8_t* scratch) {
    platform::Machine& m = cs.machine();
    uint32_t lin = m.linear_of(scratch);
    platform::Regs r;
    r.ax = platform::dos_ax(platform::dos_fn::LONG_NAMES, platform::dos_al::LFN_FILE_INFO);
    r.bx = f.handle;
    r.ds = static_cast<uint16_t>(lin >> 4);
    r.dx = static_cast<uint16_t>(lin & 0x0F);
    r.carry = false;
    m.intr(0x21, r);
    if (r.carry) return file_time_to_unix(packed);
    int64_t ft = 0;
    for (int i = 7; i >= 0; --i) ft = ft << 8 | scratch[platform::FILE_INFO_WRITE_TIME + i];
    if (ft < platform::FILETIME_AT_1970) return 0;
    return static_cast<int32_t>((ft - platform::FILETIME_AT_1970) / platform::FILETIME_PER_SECOND);
}

}  // namespace

// --- creation and release ------------------------------------------------------

void protocol_init(CommStack& cs, ProtocolRecord*& handle, PortRecord& port, uint16_t options) {
    cs.set_comm_status(0);
    // The handle stays null until the record is complete, so after either failure below
    // protocol_done finds nothing to release.
    handle = nullptr;
    ProtocolRecord* p = nullptr;
    if (!cs.alloc_record(p)) {
        cs.dev().dev_report_error(port, OUT_OF_MEMORY);
        return;
    }
    void* buffer = nullptr;
    if (!cs.alloc_block(buffer, FILE_BUFFER_SIZE)) {
        // The record is already allocated at this point and no handle refers to it yet, so it has
        // to be freed here or it would be lost.
        cs.free_record(p);
        cs.dev().dev_report_error(port, OUT_OF_MEMORY);
        return;
    }
    p->port = &port;
    p->show_status = {&no_status, nullptr};
    p->handshake_timeout = HANDSHAKE_TICKS;
    p->retry_limit = RETRY_LIMIT;
    p->block_size = FIRST_BLOCK_SIZE;
    p->options = options;
    p->data_timeout = DATA_TICKS;
    p->next_file = {&default_next_file, &cs};
    p->log_file = {&no_log, nullptr};
    p->user_hook = {&no_hook, nullptr};
    // Counts ten line bits for a byte, so 9600 baud gives 960 characters a second.
    p->line_cps = static_cast<uint16_t>(port.baud / 10);
    p->status_interval = STATUS_TICKS;
    p->prepare_read = {&default_prepare_read, &cs};
    p->read_block = {&default_read_block, &cs};
    p->buffer = static_cast<uint8_t*>(buffer);
    handle = p;
}

// The buffer goes first because its address is kept in the record. An open file is not closed
// here, so finish_read has to come before this call.
void protocol_done(CommStack& cs, ProtocolRecord*& handle) {
    if (!handle) return;
    void* buffer = handle->buffer;
    cs.free_block(buffer, FILE_BUFFER_SIZE);
    cs.free_record(handle);
}

// --- settings and queries -------------------------------------------------------

void set_status_proc(ProtocolHandle h, Proc<void(ProtocolHandle, bool, bool)> proc) {
    // proc must hold a function: show_status_now calls it without testing for an empty one.
    rec(h).show_status = proc;
}

// Changes the text alone. next_file_from_mask begins a new search when first_search is set, and
// that flag is not touched here.
void set_file_mask(ProtocolHandle h, std::string_view mask) {
    rec(h).file_mask = mask;
}

PText<79> get_file_name(ProtocolHandle h) {
    return file_name_part(rec(h).file_name);
}

int32_t get_file_size(ProtocolHandle h) {
    return rec(h).file_size;
}

// Takes what still waits in the port's output off bytes_sent. Less than one block waiting is
// ignored, and the result does not go below 0.
int32_t get_bytes_transferred(CommStack& cs, ProtocolHandle h) {
    ProtocolRecord& p = rec(h);
    int32_t n = cs.output_count(*p.port);
    if (n < p.block_size) return p.bytes_sent;
    // The waiting bytes include framing, which is no file data. With blocks of 1024, an overhead
    // of 5 and 2100 bytes waiting, two blocks account for 10, so 2090 is subtracted. The test for
    // 0 keeps the division defined.
    int32_t overhead = p.block_size == 0 ? p.block_overhead
                                         : (n / p.block_size) * p.block_overhead;
    int32_t left = p.bytes_sent - (n - overhead);
    return left > 0 ? left : 0;
}

int32_t get_bytes_remaining(CommStack& cs, ProtocolHandle h) {
    int32_t r = rec(h).file_size - get_bytes_transferred(cs, h);
    return r > 0 ? r : 0;
}

int32_t get_elapsed_ticks(ProtocolHandle h) {
    return rec(h).elapsed;
}

uint16_t get_total_errors(ProtocolHandle h) {
    return rec(h).total_errors;
}

int32_t get_start_offset(ProtocolHandle h) {
    return rec(h).start_offset;
}

// --- what a protocol uses ---------------------------------------------------------

void begin_transfer(CommStack& cs, ProtocolHandle h) {
    ProtocolRecord& p = rec(h);
    // Called before the count rises, so the starting flag is true for the outermost begin and
    // false for those nested in it.
    show_status_now(cs, h, p.nesting == 0, false);
    ++p.nesting;
}

void end_transfer(CommStack& cs, ProtocolHandle h) {
    ProtocolRecord& p = rec(h);
    // Without this test an unmatched end would wrap the 8-bit count to 255. The count drops before
    // the status call, so the ending flag is true when the outermost transfer closes.
    if (p.nesting == 0) return;
    --p.nesting;
    show_status_now(cs, h, false, p.nesting == 0);
}

void reset_statistics(ProtocolHandle h) {
    ProtocolRecord& p = rec(h);
    // Inside a transfer the size of the current file is kept; the counters below are cleared in
    // either case.
    if (p.nesting == 0) p.file_size = 0;
    p.bytes_sent = 0;
    p.elapsed = 0;
    p.retries = 0;
    p.total_errors = 0;
}

void show_status_now(CommStack& cs, ProtocolHandle h, bool starting, bool ending) {
    // The status procedure may run operations that change comm_status. The saved value goes back
    // afterwards, so a display update does not disturb the protocol's own result.
    uint16_t saved = cs.get_comm_status();
    // The status procedure sees a clean status while a header is awaited.
    if (saved == HEADER_RECEIVED || saved == HEADER_PENDING) cs.set_comm_status(0);
    rec(h).show_status(h, starting, ending);
    cs.set_comm_status(saved);
}

// --- files ---------------------------------------------------------------------------

bool next_file_from_mask(CommStack& cs, ProtocolHandle h, PathText& name) {
    ProtocolRecord& p = rec(h);
    platform::Rtl& rtl = cs.rtl();
    cs.set_comm_status(0);
    if (p.file_mask.empty()) {
        report(cs, p, EMPTY_FILE_MASK);
        // Set after the report, so the status ends as the plain code whatever the error routine
        // did to it.
        cs.set_comm_status(EMPTY_FILE_MASK);
        return false;
    }
    uint16_t error;
    if (p.first_search) {
        error = rtl.find_first(p.file_mask.view(), SEND_SEARCH_ATTR, p.search);
        // No match on the first search is an error worth a report. first_search stays set, so the
        // next call searches from the beginning again.
        if (error == DOS_NO_MORE_FILES) {
            report(cs, p, NO_FILE_SENT);
            name.clear();
            return false;
        }
        if (error == 0) p.first_search = false;
    } else {
        error = rtl.find_next(p.search);
    }
    if (error != 0) {
        // Running out of files later ends the batch without a report.
        if (error == DOS_PATH_NOT_FOUND) report(cs, p, MASK_PATH_NOT_FOUND);
        name.clear();
        return false;
    }
    // The search yields a bare name, so the mask's directory goes in front: C:\OUT\*.ZIP and A.ZIP
    // give C:\OUT\A.ZIP. A mask without a directory leaves the name bare.
    name = add_backslash(directory_part(p.file_mask));
    name += p.search.name();
    return true;
}

void prepare_read(CommStack& cs, ProtocolHandle h) {
    ProtocolRecord& p = rec(h);
    cs.set_comm_status(0);
    if (p.file_open) return;
    if (p.file_name.empty()) {
        report(cs, p, NO_FILE_NAME);
        return;
    }
    if (uint16_t error = open_for_reading(cs, p.file, p.file_name.view(), p.saved_file_mode)) {
        report(cs, p, error);
        return;
    }
    p.file_size = cs.rtl().file_size(p.file);
    cs.rtl().io_result();
    show_status_now(cs, h, false, false);
    p.file_time = dos_file_time(cs, p.file);
    p.file_seconds = file_seconds_utc(cs, p.file, p.file_time, p.buffer);
    p.buffer_start = p.buffer_end = p.last_read = 0;
    p.eof_in_buffer = false;
    p.file_open = true;
}

void finish_read(CommStack& cs, ProtocolHandle h) {
    ProtocolRecord& p = rec(h);
    if (!p.file_open) return;
    close_quietly(cs, p.file);
    p.file_open = false;
}

// The buffer is a window on the file from buffer_start to buffer_end, refilled from position when
// the block does not fit in it. count may be at most FILE_BUFFER_SIZE, and destination needs room
// for all of it even when fewer file bytes remain.
bool read_block(CommStack& cs, ProtocolHandle h, uint8_t* destination, uint16_t& count) {
    ProtocolRecord& p = rec(h);
    platform::Rtl& rtl = cs.rtl();
    cs.set_comm_status(0);
    if (p.position > p.buffer_end) p.buffer_end = p.position;  // nothing usable
    // The window may no longer reach back that far, since a refill drops what lies before
    // position. Ending it at position forces a fresh read.
    if (p.position < p.last_read) p.buffer_end = p.position;   // the protocol went back
    if (p.position + count > p.buffer_end) {
        // Only real file bytes are kept: with the end of the file in the
        // buffer, the padding after it is not data, and the next read
        // starts where the file's bytes stop.
        int32_t valid_end = p.eof_in_buffer && p.eof_position < p.buffer_end ? p.eof_position
                                                                             : p.buffer_end;
        auto keep = static_cast<uint16_t>(valid_end > p.position ? valid_end - p.position : 0);
        // The unread tail moves to the front and the file supplies the rest. With the window at 0
        // to 8192, position 8100 and count 128, 92 bytes are kept and 8100 are read from offset
        // 8192. The two areas can overlap, hence memmove.
        if (keep > 0) std::memmove(p.buffer, p.buffer + (p.position - p.buffer_start), keep);
        auto want = static_cast<uint16_t>(FILE_BUFFER_SIZE - keep);
        uint16_t got = 0;
        rtl.io_result();
        rtl.seek(p.file, p.position + keep);
        // The error is only peeked at, so a failed seek skips the read and is still there for
        // io_result below.
        if (rtl.peek_io_result() == 0) rtl.block_read(p.file, p.buffer + keep, want, &got);
        if (uint16_t error = rtl.io_result()) {
            report(cs, p, error);
            count = 0;
            return true;
        }
        p.buffer_start = p.position;
        p.buffer_end = p.position + FILE_BUFFER_SIZE;
        // A short read shows the end of the file. For a file of 300 bytes, eof_position is 300 and
        // the rest of the buffer is padding, though buffer_end still says 8192.
        if (got < want) {
            uint16_t e = static_cast<uint16_t>(keep + got);
            std::memset(p.buffer + e, PAD_BYTE, FILE_BUFFER_SIZE - e);
            p.eof_position = p.buffer_start + e;
            p.eof_in_buffer = true;
        } else {
            // A file that ends exactly with the buffer is not noticed yet: with 8192 bytes the
            // last full block returns false, and the next call returns true with count 0.
            p.eof_in_buffer = false;
        }
    }
    std::memcpy(destination, p.buffer + (p.position - p.buffer_start), count);
    p.last_read = p.position;
    // In a file of 300 bytes, a block of 128 at 256 reaches 384, so count becomes 44 and the other
    // 84 bytes in destination are padding.
    if (p.eof_in_buffer && p.position + count >= p.eof_position) {
        // A position past the end (a receiver may ask for one) has no bytes.
        count = static_cast<uint16_t>(std::max<int32_t>(0, p.eof_position - p.position));
        return true;
    }
    return false;
}

uint32_t file_crc32(CommStack& cs, ProtocolHandle h, std::string_view path, int32_t count) {
    ProtocolRecord& p = rec(h);
    path = path.substr(0, PathText::capacity);
    cs.set_comm_status(0);
    // The largest value stands for no limit. total is then not kept, so it cannot overflow, and
    // the loop runs until a read brings nothing.
    if (count == 0) count = 0x7FFFFFFF;
    void* work = nullptr;
    // A buffer of its own, so the record's open file and its read window stay untouched.
    if (!cs.alloc_block(work, FILE_BUFFER_SIZE)) {
        report(cs, p, REPORTED + OUT_OF_MEMORY);
        return 0;
    }
    platform::FileRec f;
    uint8_t saved_mode;
    if (uint16_t error = open_for_reading(cs, f, path, saved_mode)) {
        report(cs, p, static_cast<uint16_t>(REPORTED + error));
        cs.free_block(work, FILE_BUFFER_SIZE);
        return 0;
    }
    auto* buffer = static_cast<uint8_t*>(work);
    const uint32_t* table = cs.crc32_table();
    uint32_t crc = 0xFFFFFFFF;
    int32_t total = 0;
    for (;;) {
        uint16_t got = 0;
        cs.rtl().block_read(f, buffer, FILE_BUFFER_SIZE, &got);
        if (cs.rtl().io_result() != 0) break;
        if (count != 0x7FFFFFFF) {
            total += got;
            // Cuts the last piece to the limit: for count 10000 the second read brings total to
            // 16384, and 8192 - 6384 leaves 1808 bytes.
            if (total > count) got = static_cast<uint16_t>(got - (total - count));
        }
        for (uint16_t i = 0; i < got; ++i) crc = crc32_update(table, crc, buffer[i]);
        if (got == 0 || total >= count) break;
    }
    close_quietly(cs, f);
    cs.free_block(work, FILE_BUFFER_SIZE);
    return crc;
}

// --- times and numbers --------------------------------------------------------------

int32_t file_time_to_unix(uint32_t t) {
    uint16_t date = static_cast<uint16_t>(t >> 16), time = static_cast<uint16_t>(t);
    DateStamp s;
    // The date word packs the day in 5 bits, the month in 4 and the years since 1980 above them;
    // the time word counts seconds in twos. 1 January 1980 is day 29219, 3652 days after the
    // epoch, which gives 315532800.
    s.day = date_to_day_number(date & 0x1F, (date >> 5) & 0x0F, 1980 + (date >> 9));
    s.seconds = hms_to_seconds(static_cast<uint8_t>(time >> 11),
                               static_cast<uint8_t>((time >> 5) & 0x3F),
                               static_cast<uint8_t>((time & 0x1F) * 2));
    stamp_add(s, s, 0, -TIME_ZONE_HOURS * 3600);
    int32_t days, seconds;
    stamp_difference(UNIX_EPOCH, s, days, seconds);
    return days * 86400 + seconds;
}

// s must not lie before 1980, because the packed year counts from there. Odd seconds are lost: 59
// is stored as 29 and reads back as 58.
uint32_t unix_to_file_time(int32_t s) {
    DateStamp d;
    stamp_add(UNIX_EPOCH, d, 0, s);
    stamp_add(d, d, 0, TIME_ZONE_HOURS * 3600);
    int day, month, year;
    day_number_to_date(d.day, day, month, year);
    uint8_t hours, minutes, seconds;
    seconds_to_hms(d.seconds, hours, minutes, seconds);
    auto date = static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day);
    auto time = static_cast<uint16_t>(hours << 11 | minutes << 5 | seconds / 2);
    return static_cast<uint32_t>(date) << 16 | time;
}

PText<12> octal12(uint32_t v) {
    char digits[12];
    // Each digit takes the low three bits, filled in from the right, so 8 gives 000000000010.
    // Twelve digits hold 36 bits, enough for any 32-bit value.
    for (int i = 0; i < 12; ++i) {
        digits[11 - i] = static_cast<char>('0' + (v & 7));
        v >>= 3;
    }
    return PText<12>(std::string_view(digits, 12));
}

}  // namespace comm
