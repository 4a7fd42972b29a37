// The door runtime's state and its composition: the one global record of
// flags and values (DoorState), the host BBS's file records as byte-exact
// images with offset-based accessors, and runtime::Door, which owns them and
// holds the machine pieces the runtime works through.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "comm/comm_stack.hpp"
#include "exec/exec.hpp"
#include "console/console.hpp"
#include "platform/pc/codepage.hpp"
#include "platform/dos/crt.hpp"
#include "comm/modem.hpp"
#include "comm/zmodem.hpp"
#include "platform/pc/machine.hpp"
#include "platform/dos/rtl.hpp"
#include "platform/dos/text.hpp"

namespace runtime {

using platform::PText;
using platform::Text;

// ---------------------------------------------------------------------------
// Host file records.
//
// Each record is the file's bytes as read; the door reads and writes the
// fields it knows at fixed offsets and leaves every other byte alone, so a
// write-back returns the host's unknown bytes unchanged. Integers are
// little-endian; text[n] is a length byte and n characters.
// ---------------------------------------------------------------------------

template <std::size_t N>
struct RawRecord {
    static constexpr std::size_t SIZE = N;
    uint8_t bytes[N] = {};

    uint8_t u8(std::size_t off) const { return off < N ? bytes[off] : 0; }
    uint16_t u16(std::size_t off) const {
        return static_cast<uint16_t>(u8(off) | (u8(off + 1) << 8));
    }
    int16_t i16(std::size_t off) const { return static_cast<int16_t>(u16(off)); }
    int32_t i32(std::size_t off) const {
        return static_cast<int32_t>(static_cast<uint32_t>(u16(off)) |
                                    (static_cast<uint32_t>(u16(off + 2)) << 16));
    }
    void set_u8(std::size_t off, uint8_t v) {
        if (off < N) bytes[off] = v;
    }
    void set_u16(std::size_t off, uint16_t v) {
        set_u8(off, static_cast<uint8_t>(v));
        set_u8(off + 1, static_cast<uint8_t>(v >> 8));
    }
    void set_i16(std::size_t off, int16_t v) { set_u16(off, static_cast<uint16_t>(v)); }
    void set_i32(std::size_t off, int32_t v) {
        auto u = static_cast<uint32_t>(v);
        set_u16(off, static_cast<uint16_t>(u));
        set_u16(off + 2, static_cast<uint16_t>(u >> 16));
    }
    // A length-prefixed text of at most max characters (0: the host's own
    // limit, i.e. 255); never reads past the record's end.
    Text text(std::size_t off, std::size_t max = 255) const {
        if (off >= N) return {};
        std::size_t len = bytes[off];
        if (max && len > max) len = max;
        if (len > N - off - 1) len = N - off - 1;
        return Text(std::string_view(reinterpret_cast<const char*>(bytes + off + 1), len));
    }
    // Stores a text cut to max characters (and to the record's end); the
    // bytes after it keep whatever they held.
    void set_text(std::size_t off, std::string_view s, std::size_t max = 255) {
        if (off >= N) return;
        std::size_t len = s.size();
        if (max && len > max) len = max;
        if (len > 255) len = 255;
        if (len > N - off - 1) len = N - off - 1;
        bytes[off] = static_cast<uint8_t>(len);
        std::memcpy(bytes + off + 1, s.data(), len);
    }
    void clear() { std::memset(bytes, 0, N); }
};

// The caller's account as the host wrote it (PCEDOOR.DAn).
struct DropFileRecord : RawRecord<1704> {
    // Offsets and widths (the text widths are their character counts).
    static constexpr std::size_t USER_NAME = 0, USER_NAME_LEN = 30;
    static constexpr std::size_t USER_LOCATION = 31, USER_LOCATION_LEN = 30;
    static constexpr std::size_t ACCOUNT_TEXT = 62, ACCOUNT_TEXT_LEN = 15;
    static constexpr std::size_t PHONE = 78, PHONE_LEN = 15;
    static constexpr std::size_t LAST_TIME = 94, LAST_TIME_LEN = 8;
    static constexpr std::size_t LAST_DATE = 103, LAST_DATE_LEN = 8;
    static constexpr std::size_t FIRST_DATE = 112, FIRST_DATE_LEN = 8;
    static constexpr std::size_t BIRTH_DATE = 121;  // the host's length; unused bytes follow
    static constexpr std::size_t BIRTH_DATE_LEN = 255;
    static constexpr std::size_t MESSAGES_POSTED = 1139;
    static constexpr std::size_t MESSAGES_RECEIVED = 1141;
    static constexpr std::size_t SECURITY_LEVEL = 1143;
    static constexpr std::size_t LAST_CONFERENCE = 1145;
    static constexpr std::size_t CALLS = 1147;
    static constexpr std::size_t FILES_UPLOADED = 1149;
    static constexpr std::size_t FILES_DOWNLOADED = 1151;
    static constexpr std::size_t RATIO = 1153;
    static constexpr std::size_t RATIO_TYPE = 1155;
    static constexpr std::size_t PAGE_LENGTH = 1157;
    static constexpr std::size_t COMPUTER_TYPE = 1159;
    static constexpr std::size_t TIME_PER_DAY = 1161;
    static constexpr std::size_t HOST_COUNT = 1163;
    static constexpr std::size_t BYTES_DOWNLOADED_TODAY = 1165;
    static constexpr std::size_t HOST_BYTE_COUNT = 1169;
    static constexpr std::size_t BYTES_UPLOADED = 1173;
    static constexpr std::size_t BYTES_DOWNLOADED = 1177;
    // Account marks 1..12 (3 is the kill-user mark) and the VIP mark.
    static constexpr std::size_t ACCOUNT_MARKS[12] = {1182, 1183, 1184, 1185, 1186, 1187,
                                                      1188, 1189, 1190, 1192, 1389, 1390};
    static constexpr std::size_t KILL_USER = 1184;
    static constexpr std::size_t VIP = 1193;
    static constexpr std::size_t COMMENT = 1205, COMMENT_LEN = 45;
    static constexpr std::size_t BYTES_UPLOADED_WEEK = 1251;
    static constexpr std::size_t BYTES_DOWNLOADED_WEEK = 1255;
    static constexpr std::size_t BEST_UPLOAD_CPS = 1260;
    static constexpr std::size_t BEST_DOWNLOAD_CPS = 1262;
    static constexpr std::size_t BYTE_CREDIT = 1264;
    static constexpr std::size_t FILE_CREDIT = 1268;
    static constexpr std::size_t BYTES_UPLOADED_MONTH = 1272;
    static constexpr std::size_t BYTES_DOWNLOADED_MONTH = 1276;
    static constexpr std::size_t CHAT_REQUEST = 1285;
    static constexpr std::size_t COMM_PORT = 1306;
    static constexpr std::size_t CONNECT_RATE = 1307;
    static constexpr std::size_t LOCK_RATE = 1311;
    static constexpr std::size_t CONFERENCE = 1315;
    static constexpr std::size_t NODE = 1316;
    static constexpr std::size_t MINUTES_LEFT = 1317;
    static constexpr std::size_t ANSI = 1319;
    static constexpr std::size_t LOCAL_CALL = 1383;
    static constexpr std::size_t COMM_DRIVER = 1384;
    static constexpr std::size_t HOST_NUMBER = 1388;
    static constexpr uint8_t DRIVER_FOSSIL = 3;

    Text user_name() const { return text(USER_NAME, USER_NAME_LEN); }
    Text user_location() const { return text(USER_LOCATION, USER_LOCATION_LEN); }
    Text account_text() const { return text(ACCOUNT_TEXT, ACCOUNT_TEXT_LEN); }
    Text phone() const { return text(PHONE, PHONE_LEN); }
    Text last_time() const { return text(LAST_TIME, LAST_TIME_LEN); }
    Text last_date() const { return text(LAST_DATE, LAST_DATE_LEN); }
    Text first_date() const { return text(FIRST_DATE, FIRST_DATE_LEN); }
    Text birth_date() const { return text(BIRTH_DATE, BIRTH_DATE_LEN); }
    uint16_t messages_posted() const { return u16(MESSAGES_POSTED); }
    uint16_t messages_received() const { return u16(MESSAGES_RECEIVED); }
    uint16_t security_level() const { return u16(SECURITY_LEVEL); }
    void set_security_level(uint16_t v) { set_u16(SECURITY_LEVEL, v); }
    uint16_t last_conference() const { return u16(LAST_CONFERENCE); }
    uint16_t calls() const { return u16(CALLS); }
    uint16_t files_uploaded() const { return u16(FILES_UPLOADED); }
    uint16_t files_downloaded() const { return u16(FILES_DOWNLOADED); }
    uint16_t ratio() const { return u16(RATIO); }
    uint16_t ratio_type() const { return u16(RATIO_TYPE); }
    uint16_t page_length() const { return u16(PAGE_LENGTH); }
    uint16_t computer_type() const { return u16(COMPUTER_TYPE); }
    uint16_t time_per_day() const { return u16(TIME_PER_DAY); }
    uint16_t host_count() const { return u16(HOST_COUNT); }
    int32_t bytes_downloaded_today() const { return i32(BYTES_DOWNLOADED_TODAY); }
    int32_t host_byte_count() const { return i32(HOST_BYTE_COUNT); }
    int32_t bytes_uploaded() const { return i32(BYTES_UPLOADED); }
    int32_t bytes_downloaded() const { return i32(BYTES_DOWNLOADED); }
    // Mark k of 1..12 as stored (the statistics page counts only the value 1).
    uint8_t account_mark(int k) const { return k >= 1 && k <= 12 ? u8(ACCOUNT_MARKS[k - 1]) : 0; }
    uint8_t kill_user() const { return u8(KILL_USER); }
    void set_kill_user(uint8_t v) { set_u8(KILL_USER, v); }
    uint8_t vip() const { return u8(VIP); }
    void set_vip(uint8_t v) { set_u8(VIP, v); }
    Text comment() const { return text(COMMENT, COMMENT_LEN); }
    int32_t bytes_uploaded_week() const { return i32(BYTES_UPLOADED_WEEK); }
    int32_t bytes_downloaded_week() const { return i32(BYTES_DOWNLOADED_WEEK); }
    uint16_t best_upload_cps() const { return u16(BEST_UPLOAD_CPS); }
    uint16_t best_download_cps() const { return u16(BEST_DOWNLOAD_CPS); }
    int32_t byte_credit() const { return i32(BYTE_CREDIT); }
    int16_t file_credit() const { return i16(FILE_CREDIT); }
    int32_t bytes_uploaded_month() const { return i32(BYTES_UPLOADED_MONTH); }
    int32_t bytes_downloaded_month() const { return i32(BYTES_DOWNLOADED_MONTH); }
    bool chat_request() const { return u8(CHAT_REQUEST) != 0; }
    uint8_t comm_port() const { return u8(COMM_PORT); }
    int32_t connect_rate() const { return i32(CONNECT_RATE); }
    int32_t lock_rate() const { return i32(LOCK_RATE); }
    uint8_t conference() const { return u8(CONFERENCE); }
    uint8_t node() const { return u8(NODE); }
    int16_t minutes_left() const { return i16(MINUTES_LEFT); }
    void set_minutes_left(int16_t v) { set_i16(MINUTES_LEFT, v); }
    uint8_t ansi() const { return u8(ANSI); }
    uint8_t local_call() const { return u8(LOCAL_CALL); }
    uint8_t comm_driver() const { return u8(COMM_DRIVER); }
    uint8_t host_number() const { return u8(HOST_NUMBER); }
};

// The host's configuration for the node (EXPRESS.CFn).
struct HostConfigRecord : RawRecord<15211> {
    static constexpr std::size_t BOARD_NAME = 501, BOARD_NAME_LEN = 30;
    static constexpr std::size_t SYSOP_NAME = 532;
    static constexpr std::size_t COMPUTER_TYPES = 1232, COMPUTER_TYPE_LEN = 15;
    static constexpr std::size_t DISPLAY_DIR = 1798;
    static constexpr std::size_t COLOR_LEN = 10;
    // Colour sequences 1..6, in the order of the defaults' attributes
    // 7, 9, 15, 1, 14 and 11.
    static constexpr std::size_t COLORS[6] = {1920, 1931, 1942, 1953, 3662, 3673};
    static constexpr std::size_t COLOR_NORMAL = 1920, COLOR_BRIGHT_BLUE = 1931,
                                 COLOR_BRIGHT_WHITE = 1942, COLOR_BLUE = 1953, COLOR_YELLOW = 3662,
                                 COLOR_CYAN = 3673;
    static constexpr std::size_t PORT_IRQ = 5053;
    static constexpr std::size_t PORT_BASE = 5054;
    static constexpr std::size_t BOARD_LOCATION = 5271;

    Text board_name() const { return text(BOARD_NAME, BOARD_NAME_LEN); }
    Text sysop_name() const { return text(SYSOP_NAME); }
    // Computer-type name k (0-based); empty past the record's end.
    Text computer_type_name(uint16_t k) const {
        std::size_t off = COMPUTER_TYPES + static_cast<std::size_t>(k) * (COMPUTER_TYPE_LEN + 1);
        return text(off, COMPUTER_TYPE_LEN);
    }
    Text display_dir() const { return text(DISPLAY_DIR); }
    // Colour sequence k of 1..6.
    Text color(int k) const { return k >= 1 && k <= 6 ? text(COLORS[k - 1], COLOR_LEN) : Text(); }
    void set_color(int k, std::string_view s) {
        if (k >= 1 && k <= 6) set_text(COLORS[k - 1], s, COLOR_LEN);
    }
    Text color_normal() const { return color(1); }
    Text color_bright_blue() const { return color(2); }
    Text color_bright_white() const { return color(3); }
    Text color_blue() const { return color(4); }
    Text color_yellow() const { return color(5); }
    Text color_cyan() const { return color(6); }
    uint8_t port_irq() const { return u8(PORT_IRQ); }
    uint16_t port_base() const { return u16(PORT_BASE); }
    Text board_location() const { return text(BOARD_LOCATION); }
};

// One conference of CONFER.CFG.
struct ConferenceRecord : RawRecord<718> {
    static constexpr std::size_t NAME = 0, NAME_LEN = 16;
    static constexpr std::size_t DIRECTORY = 17;
    static constexpr std::size_t HAS_MSGBASE = 691;

    Text name() const { return text(NAME, NAME_LEN); }
    Text directory() const { return text(DIRECTORY); }
    bool has_msgbase() const { return u8(HAS_MSGBASE) != 0; }
};

// The board's call counters (the first record of BBS.DAT).
struct BbsDatRecord : RawRecord<131> {
    static constexpr std::size_t TOTAL_CALLS = 0;
    static constexpr std::size_t CALLS_TODAY = 17;

    int32_t total_calls() const { return i32(TOTAL_CALLS); }
    uint16_t calls_today() const { return u16(CALLS_TODAY); }
};

// ---------------------------------------------------------------------------
// DoorState: the runtime's one record of flags and values, a named part for
// each module that owns fields in it, so a module's state is found in one
// place. The defaults are the state before door_init runs (initialised data).
// ---------------------------------------------------------------------------

// Start-up, command line and shutdown; read by every other module.
struct StartupState {
    uint8_t node_number = 0;
    uint8_t first_switch = 1;
    uint8_t bar_text_color = 0;
    uint8_t bar_highlight_color = 4;
    uint8_t bar_background = 15;
    bool expand_macros = true;
    bool expand_pipe_codes = true;
    bool expand_at_codes = true;
    // Linux paths are long: both hold up to the text limit, and start-up
    // refuses a host directory whose files' names would not fit.
    Text host_dir;     // always ends in "\"
    Text msgbase_dir;  // or "NODIR"
    bool drop_file_loaded = false;
    bool config_loaded = false;
    bool time_tracking = true;
    bool mono_display = false;
    bool ansi_output = false;
    bool local_mode = true;
    bool local_switch = false;  // -L asked for the local run
    bool carrier_check = true;
    bool quiet_mode = false;
    bool intercept_errors = true;
    // Home as well: a VT-type terminal keeps its cursor on ESC[2J alone.
    PText<11> clear_screen_sequence = "\x1B[2J\x1B[H";
    int16_t time_limit = 0;  // minutes the caller had at entry (sysop keys adjust)
    uint16_t start_hour = 0;
    uint16_t start_minute = 0;
    comm::PortRecord* door_port = nullptr;
    bool uart_in_use = false;
    uint8_t saved_text_attr = 0x07;
    uint8_t saved_video_mode = 3;
};

// The output primitives.
struct OutputState {
    bool top_lines_active = false;
    bool caret_toggle = false;
    // The local cursor kept by save_local_cursor (column, row relative to
    // the console's window, and the text attribute).
    uint8_t saved_cursor_x = 1;
    uint8_t saved_cursor_y = 1;
    uint8_t saved_cursor_attr = 0x07;
};

// Input and the call watchdog.
struct WatchdogState {
    uint16_t inactivity_limit = 180;    // seconds
    uint16_t inactivity_warning = 120;  // seconds
    bool sysop_keys_off = false;
    bool key_from_caller = false;
    bool inactivity_warned = false;
    bool time_warned = false;
    comm::TickTimer inactivity_timer;
};

// The caller's character set: code page 437 unless his terminal speaks
// UTF-8 (VORLIX_CHARSET=utf8), when text goes out as UTF-8 and his keys
// come back to code page 437. Block writes are never converted.
struct CharsetState {
    bool utf8 = false;
    platform::Utf8Reader keys;  // his key being read, byte by byte
};

// The sysop's status bar.
struct BarState {
    uint8_t bar_page = 0;
    // One bar row's worth: only one row of it is ever shown.
    PText<80> about_text;
};

// The sysop's hot keys.
struct HotKeyState {
    bool tall_screen = false;
    uint32_t random_seed = 0;  // Alt-G's generator; 0 until its first use
};

// A file send and its transfer window.
struct FileSendState {
    static constexpr int SAVED_CELLS = 80 * 25;
    comm::ZmodemRecord* transfer_handle = nullptr;  // only inside send_file
    Text window_title;
    uint8_t saved_screen[SAVED_CELLS * 2] = {};
    int32_t last_transferred = 0;
    double current_cps = 0;
};

struct DoorState {
    StartupState startup;
    OutputState output;
    WatchdogState watchdog;
    CharsetState charset;
    BarState bar;
    HotKeyState hotkeys;
    FileSendState file_send;
};

// ---------------------------------------------------------------------------
// Door: the runtime of one door run. It owns the door's state, the host
// records, the communications stack and the local console, and works through
// the machine, its run-time library and the console service it is given. Nothing here is global, so
// a test builds a fresh one on a fresh machine.
// ---------------------------------------------------------------------------

class Door {
  public:
    Door(platform::Machine& m, platform::Rtl& r, platform::Crt& c)
        : machine(m), rtl(r), crt(c), comm(m, r), console(m, c), exec(m, r) {}
    Door(const Door&) = delete;
    Door& operator=(const Door&) = delete;

    platform::Machine& machine;
    platform::Rtl& rtl;
    platform::Crt& crt;
    // The communications stack: status word, device layer, ports, timers.
    comm::CommStack comm;
    // The sysop's screen: the ANSI interpreter that mirrors the caller's.
    console::LocalConsole console;
    // Running programs from the door: the environment copy, the command
    // interpreter, the swap of the door's memory around a child.
    exec::Exec exec;

    DoorState state;
    DropFileRecord drop;
    HostConfigRecord config;
    ConferenceRecord conference;
    // The modem-control object on the caller's port, from the port's
    // opening to the door's end.
    comm::ModemRecord* modem = nullptr;
    // The device layers of the two drivers as start-up installed them; the
    // port's opening puts the one the drop file asks for in force.
    comm::DeviceLayer uart_layer{};
    comm::DeviceLayer fossil_layer{};
    // Makes the layer installed now serve both driver choices (a test puts
    // its line behind every port this way).
    void adopt_installed_layer();

    // The end-of-program handler that was in place before door_init;
    // door_shutdown passes control on to it.
    platform::ExitProc saved_exit_proc;
    // The fault report shown at shutdown when an internal fault ends the
    // program (installed by the error-reporting module).
    void (*fault_report)(Door& door) = nullptr;
};

}  // namespace runtime
