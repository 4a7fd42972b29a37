// The file send and its ten-row transfer window.
#include "runtime/file_send.hpp"

#include <cmath>
#include <cstring>

#include "comm/zmodem.hpp"
#include "console/texts.hpp"
#include "runtime/input.hpp"
#include "runtime/output.hpp"

namespace runtime {

namespace {

constexpr char LINE = '\xC4';
constexpr char SHADE = '\xB1';
constexpr char BLOCK = '\xDB';
// Row 8 opens with a space, a frame character and another space, so the first bar cell is column
// 4.
constexpr int BAR_ROW = 8, BAR_COLUMN = 4;
constexpr uint8_t MONO_MODE = 7;
constexpr uint16_t MONO_SEGMENT = 0xB000, COLOUR_SEGMENT = 0xB800;
constexpr double TICKS_PER_SECOND = 18.2;

// Rows 2 to 9, written as lines under the title row.
const char* const WINDOW_ROWS[] = {
    " FileName-:",
    nullptr,  // the rule: " " and 78 lines
    " Estimated-Time\xC4:       FileSize\xC4\xC4--:         Bytes   TroughPut\xC4\xC4--:      CPS",
    " Elapsed-Time\xC4--:       Transferred-:         Bytes   Efficiency\xC4--:      %",
    " Remaining-Time-:       Remaining\xC4--:         Bytes   Total-Errors-:      #",
    nullptr,  // the bar's frame, top
    nullptr,  // the bar
    nullptr,  // the bar's frame, bottom
};
// The closing row, with "^" switching to the highlight colour and back.
constexpr std::string_view ORIGIN_ROW =
    " \xC4\xC4\xC4\xC4\xC4\xC4\xC4[^Vorlix^ V2.66 INTERNAL Z-MODEM TRANSFER WINDOW (c)1995 "
    "^Vorsoft^]\xC4\xC4\xC4\xC4\xC4\xC4\xC4 ";

// A count below zero gives an empty string; converted directly to size_t it would become a huge
// length.
std::string repeat(char c, int n) {
    return std::string(static_cast<std::size_t>(n > 0 ? n : 0), c);
}

// The ruled rows come out 79 columns wide: with an 11-character title, row 1 is a space, 64 line
// characters, a bracket, the title and two closing characters. Rows 3, 7, 8 and 9 need their own
// cases, because their WINDOW_ROWS entries are null and a std::string cannot be built from a null
// pointer.
std::string window_row(Door& door, int row) {
    const Text& title = door.state.file_send.window_title;
    switch (row) {
        case 1:
            return " " + repeat(LINE, 75 - static_cast<int>(title.size())) + "[" + title.str() + "]-";
        case 3:
            return " " + repeat(LINE, 78);
        case 7:
            return " \xDA" + repeat(LINE, 76) + "\xBF";
        case 8:
            return " \xB3 " + repeat(SHADE, BAR_WIDTH) + " \xB3";
        case 9:
            return " \xC0" + repeat(LINE, 76) + "\xD9";
        default:
            return WINDOW_ROWS[row - 2];
    }
}

uint8_t* text_screen(Door& door) {
    // The BIOS keeps the current video mode at 0040:0049. Mode 7 is monochrome text, whose screen
    // memory starts at B000 instead of B800.
    uint16_t seg = door.machine.peek8(0x40, 0x49) == MONO_MODE ? MONO_SEGMENT : COLOUR_SEGMENT;
    return door.machine.mem(seg, 0);
}

void write_at(Door& door, int column, int row, std::string_view text) {
    door.crt.gotoxy(column, row);
    door.crt.write(text);
}

void open_window(Door& door) {
    const StartupState& s = door.state.startup;
    FileSendState& f = door.state.file_send;
    // Cursor and screen are saved before anything is drawn, because close_window puts these back.
    // There is one screen buffer, so a second open before the close would replace the saved screen
    // with the window itself.
    save_local_cursor(door);
    std::memcpy(f.saved_screen, text_screen(door), sizeof f.saved_screen);
    door.console.hide_cursor();
    text_background(door.crt, s.bar_background);
    text_color(door.crt, s.bar_text_color);
    door.crt.gotoxy(1, 1);
    door.crt.clreol();
    // Each row ends with a carriage return and line feed, so after nine rows the cursor stands at
    // the start of row 10, ready for the closing row.
    for (int row = 1; row <= 9; ++row) door.crt.write(window_row(door, row) + "\r\n");
    // The closing row character by character, with a toggle of its own.
    bool highlight = false;
    for (char c : ORIGIN_ROW) {
        if (c == '^') {
            highlight = !highlight;
            text_color(door.crt, highlight ? s.bar_highlight_color : s.bar_text_color);
        } else {
            door.crt.write_char(static_cast<uint8_t>(c));
        }
    }
    // update_window writes its figures and bar blocks without choosing a colour first, so it
    // relies on the highlight colour left in force here.
    text_color(door.crt, s.bar_highlight_color);
}

void close_window(Door& door) {
    FileSendState& f = door.state.file_send;
    std::memcpy(text_screen(door), f.saved_screen, sizeof f.saved_screen);
    restore_local_cursor(door);
    door.console.restore_cursor_shape();
}

void update_window(Door& door, comm::ProtocolHandle h) {
    comm::CommStack& cs = door.comm;
    const StartupState& s = door.state.startup;
    FileSendState& f = door.state.file_send;
    int32_t size = comm::get_file_size(h);
    int32_t remaining = comm::get_bytes_remaining(cs, h);
    int32_t transferred = comm::get_bytes_transferred(cs, h);
    int32_t ticks = comm::get_elapsed_ticks(h);

    PText<79> name = comm::get_file_name(h);
    write_at(door, 12, 2, console::fit_left(" " + name.str(), 68, ' ').view());

    int32_t seconds = comm::ticks_to_seconds(ticks);
    door.crt.gotoxy(18, 4);  // the estimate is left blank
    write_at(door, 18, 5,
             (console::number_text(seconds / 60, 3) + ":" + console::two_digits(seconds % 60)).view());
    door.crt.gotoxy(18, 6);  // so is the time remaining

    write_at(door, 38, 4, console::number_text(size, 8).view());
    write_at(door, 38, 5, console::number_text(transferred, 8).view());
    write_at(door, 38, 6, console::number_text(remaining, 8).view());

    f.current_cps = ticks > 0 ? (transferred - comm::get_start_offset(h)) / (ticks / TICKS_PER_SECOND)
                              : 0;
    write_at(door, 69, 4, console::number_text(static_cast<int32_t>(f.current_cps), 5).view());
    uint16_t line_cps = (**h).line_cps;
    double efficiency = line_cps > 0 ? f.current_cps / line_cps * 100 : 0;
    write_at(door, 69, 5, console::number_text(static_cast<int32_t>(std::lround(efficiency)), 5).view());
    write_at(door, 69, 6, console::number_text(comm::get_total_errors(h), 5).view());

    if (transferred == 0 || transferred < f.last_transferred) {
        // The sender went back: the bar starts again.
        text_color(door.crt, s.bar_text_color);
        write_at(door, BAR_COLUMN, BAR_ROW, repeat(SHADE, BAR_WIDTH));
        text_color(door.crt, s.bar_highlight_color);
    }
    f.last_transferred = transferred;
    // An empty file is whole once it is open: a full bar. Before any file
    // is open there is nothing to show yet.
    double done = size != 0 ? 1 - static_cast<double>(remaining) / size : (**h).file_open ? 1 : 0;
    int filled = std::min(BAR_WIDTH, static_cast<int>(done * BAR_WIDTH));
    write_at(door, BAR_COLUMN, BAR_ROW, repeat(BLOCK, filled));
}

void window_proc(void* door, comm::ProtocolHandle h, bool starting, bool ending) {
    transfer_window(*static_cast<Door*>(door), h, starting, ending);
}

// The sysop's Esc, or the caller gone: a hang-up ends the send at once
// rather than by the sender's time-outs, and the watchdog then ends the
// door. The sender's status word is left as it was.
bool abort_proc(void* door) {
    Door& d = *static_cast<Door*>(door);
    uint16_t status = d.comm.get_comm_status();
    bool stop = local_escape_pressed(d) || carrier_lost(d);
    d.comm.set_comm_status(status);
    return stop;
}

}  // namespace

bool send_file(Door& door, std::string_view path) {
    StartupState& s = door.state.startup;
    FileSendState& f = door.state.file_send;
    comm::CommStack& cs = door.comm;
    if (s.local_mode || !s.door_port) return false;
    if (path.size() > comm::PathText::capacity) return false;
    comm::zmodem_init(cs, f.transfer_handle, *s.door_port);
    if (cs.get_comm_status() != 0 || !f.transfer_handle) return false;
    f.window_title = DOWNLOAD_TITLE;
    // Only for the send: a check left behind would eat the sysop's keys in
    // every later timed wait on the port.
    comm::Proc<bool()> previous_check = s.door_port->abort_check;
    cs.set_abort_check(*s.door_port, {&abort_proc, &door});
    comm::ProtocolHandle h = comm::handle_of(f.transfer_handle);
    comm::set_status_proc(h, {&window_proc, &door});
    comm::set_file_mask(h, path);
    comm::zmodem_send(cs, *f.transfer_handle);
    uint16_t status = cs.get_comm_status();
    comm::zmodem_done(cs, f.transfer_handle);
    s.door_port->abort_check = previous_check;
    return status == 0;
}

bool local_escape_pressed(Door& door) {
    // The read happens only when a key is waiting, so a poll during a transfer returns false at
    // once when there is none.
    if (!local_key_waiting(door)) return false;
    return read_local_key(door) == KEY_ESC;
}

void transfer_window(Door& door, comm::ProtocolHandle h, bool starting, bool ending) {
    // Starting is tested first and wins if both flags are set. The opening call draws only the
    // empty form; figures appear with the first call that has neither flag.
    if (starting)
        open_window(door);
    else if (ending)
        close_window(door);
    else
        update_window(door, h);
}

}  // namespace runtime
