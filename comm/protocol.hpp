// The file-transfer engine: what a transfer needs whatever its protocol.
// A `ProtocolRecord` binds a transfer to a port and holds the current file
// and the mask that selects the files, the 8192-byte read buffer, the
// statistics, the time-outs and the owner's procedures (status display,
// log, per-step hook). The engine reads files only.
//
// The record is reached through a handle, the variable that holds the
// reference: a protocol built on the engine keeps that reference as the
// first field of its own record, so a handle to its record is a handle to
// the engine's as well, and the procedures can be given either.
#pragma once

#include <cstdint>

#include "comm/comm_stack.hpp"
#include "comm/proc.hpp"
#include "comm/timers.hpp"
#include "platform/dos/rtl.hpp"

namespace comm {

struct ProtocolRecord;
using ProtocolHandle = ProtocolRecord* const*;

inline constexpr uint16_t FILE_BUFFER_SIZE = 8192;
inline constexpr uint8_t PAD_BYTE = 0x1A;
inline constexpr int32_t TIME_ZONE_HOURS = 0;
// 1 January 1970, 00:00:00.
inline constexpr DateStamp UNIX_EPOCH{25567, 0};

// Option bits.
inline constexpr uint16_t PROTOCOL_FULL_PATH = 0x0001;  // announce the whole path

// Log codes.
inline constexpr uint16_t LOG_FILE_CHOSEN = 4;
inline constexpr uint16_t LOG_FILE_SENT = 5;
inline constexpr uint16_t LOG_FILE_ABORTED = 6;
inline constexpr uint16_t LOG_FILE_SKIPPED = 7;

// Default time-outs and limits, in ticks where they are times.
inline constexpr uint16_t HANDSHAKE_TICKS = 182;  // 10 s
inline constexpr uint16_t RETRY_LIMIT = 10;
inline constexpr uint16_t DATA_TICKS = 1092;  // 60 s
inline constexpr uint16_t STATUS_TICKS = 91;  // 5 s
inline constexpr uint16_t FIRST_BLOCK_SIZE = 128;

// DOS find attributes of the files a mask selects: read-only, hidden,
// system and archive.
inline constexpr uint16_t SEND_SEARCH_ATTR = 0x27;

// A file path as the engine keeps it. Linux paths are longer than DOS
// ones; a path cut short could name another file, so the engine keeps the
// whole text.
using PathText = Text;

struct ProtocolRecord {
    PortRecord* port;
    int32_t file_size;
    uint32_t file_time;  // DOS packed date (high word) and time; 0 = none
    Proc<void(ProtocolHandle, bool starting, bool ending)> show_status;
    uint32_t crc;
    uint16_t handshake_timeout;
    uint16_t retry_limit;
    uint16_t block_size;
    uint16_t options;
    uint16_t data_timeout;
    int32_t start_offset;
    PathText file_name;
    Proc<bool(ProtocolHandle, PathText& name)> next_file;
    platform::SearchRec search;
    PathText file_mask;
    bool first_search;
    Proc<void(ProtocolHandle, uint16_t code)> log_file;
    Proc<void(ProtocolHandle)> user_hook;
    int32_t bytes_sent;
    uint16_t retries;
    uint16_t total_errors;
    TickTimer transfer_timer;
    int32_t elapsed;
    uint8_t nesting;
    uint16_t line_cps;
    uint16_t block_overhead;
    TickTimer status_timer;
    bool status_due;
    uint16_t status_interval;
    Proc<void(ProtocolHandle)> prepare_read;
    Proc<bool(ProtocolHandle, uint8_t* destination, uint16_t& count)> read_block;
    platform::FileRec file;
    uint8_t* buffer;
    int32_t buffer_start;
    int32_t buffer_end;
    int32_t last_read;
    int32_t position;
    int32_t eof_position;
    bool eof_in_buffer;
    bool file_open;
    uint8_t saved_file_mode;
    // The file's modification time in seconds since 1970, UTC, as the
    // protocol announces it (valid while file_time is not 0).
    int32_t file_seconds;
};

// --- creation and release ------------------------------------------------------
void protocol_init(CommStack& cs, ProtocolRecord*& handle, PortRecord& port, uint16_t options);
void protocol_done(CommStack& cs, ProtocolRecord*& handle);

// --- settings and queries -------------------------------------------------------
void set_status_proc(ProtocolHandle h, Proc<void(ProtocolHandle, bool, bool)> proc);
void set_file_mask(ProtocolHandle h, std::string_view mask);
PText<79> get_file_name(ProtocolHandle h);
int32_t get_file_size(ProtocolHandle h);
// An estimate of the bytes that have left the port.
int32_t get_bytes_transferred(CommStack& cs, ProtocolHandle h);
int32_t get_bytes_remaining(CommStack& cs, ProtocolHandle h);
int32_t get_elapsed_ticks(ProtocolHandle h);
uint16_t get_total_errors(ProtocolHandle h);
int32_t get_start_offset(ProtocolHandle h);

// --- what a protocol uses ---------------------------------------------------------
void begin_transfer(CommStack& cs, ProtocolHandle h);
void end_transfer(CommStack& cs, ProtocolHandle h);
void reset_statistics(ProtocolHandle h);
// The one way the status procedure is called.
void show_status_now(CommStack& cs, ProtocolHandle h, bool starting, bool ending);

// The defaults of the record's file procedures (their owner is the stack).
bool next_file_from_mask(CommStack& cs, ProtocolHandle h, PathText& name);
void prepare_read(CommStack& cs, ProtocolHandle h);
// The count bytes at `position` into destination; true when the block
// reaches the end of the file (count then says how many bytes it has).
bool read_block(CommStack& cs, ProtocolHandle h, uint8_t* destination, uint16_t& count);
void finish_read(CommStack& cs, ProtocolHandle h);

// The CRC-32 register over the first count bytes of the file (0: all of it),
// without the final inversion; comm_status says whether it is meaningful.
uint32_t file_crc32(CommStack& cs, ProtocolHandle h, std::string_view path, int32_t count);

int32_t file_time_to_unix(uint32_t dos_time);
uint32_t unix_to_file_time(int32_t seconds);
// Exactly 12 octal digits, leading zeros kept.
PText<12> octal12(uint32_t value);

}  // namespace comm
