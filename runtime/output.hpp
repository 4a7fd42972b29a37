// The door's one output path: every text for the caller is checked for
// carrier, expanded (pipe codes, macros, at-codes), sent to the caller's
// port and drawn on the local screen through the local ANSI interpreter,
// so the sysop sees what the caller sees. Also the ANSI builders on top of
// it, and the local-only writes of the two status lines with the "^"
// highlight notation.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/door.hpp"

namespace runtime {

// --- caller and local screen ------------------------------------------------
// The caller's carrier is gone, where the door checks it: a port open and
// carrier checking on. Asked before every byte of a shown file.
inline bool carrier_lost(Door& door) {
    comm::PortRecord* port = door.state.startup.door_port;
    return door.state.startup.carrier_check && port && !door.comm.carrier_detect(*port);
}
void output_text(Door& door, std::string_view text);
// The same with CR LF appended after expansion.
void output_line(Door& door, std::string_view text);
void output_newline(Door& door);
// One byte to the caller's port once it has room; no carrier test, no
// expansion, no local copy. A line that takes nothing for SEND_STALL_SECONDS
// is a lost call.
// To a UTF-8 caller (VORLIX_CHARSET=utf8) a byte of the upper half goes
// as the UTF-8 of its code page 437 glyph.
inline constexpr int SEND_STALL_SECONDS = 60;
void send_byte(Door& door, uint8_t b);
// Bytes to the caller as send_byte sends each, as many as the port takes
// at once (the first once it has room); answers how many went. Without a
// port every byte counts as gone.
std::size_t send_bytes(Door& door, std::string_view bytes);
// The same without any conversion.
void send_raw_byte(Door& door, uint8_t b);
// Foreground 0-15 (+128 blink) on background 0-7; only with ANSI output.
void set_color(Door& door, uint8_t foreground, uint8_t background);
void goto_xy(Door& door, int column, int row);
void save_cursor(Door& door);
void restore_cursor(Door& door);
void clear_screen(Door& door);

// The lost-call end: the message on the local standard output, exit code 99.
[[noreturn]] void end_lost_call(Door& door);

// The expansions of the output path on a text, as the door's state selects
// them (no carrier test, nothing sent or drawn).
void expand_output_text(Door& door, Text& text);

// --- local screen only ------------------------------------------------------
void save_local_cursor(Door& door);
void restore_local_cursor(Door& door);
// Into status line 1 or 2, at column 1-80; anything else does nothing.
void local_write_at(Door& door, uint8_t attribute, uint8_t background, int column, int row,
                    std::string_view text);
// At the local cursor; each "^" switches between the highlight and the
// text colour of the status bar; then clears to the end of the line.
void caret_write(Door& door, std::string_view text);
void show_top_lines(Door& door, std::string_view line1, std::string_view line2);
void hide_top_lines(Door& door);

// The console's colour setters: foreground (16 and up blink) and background
// (0-7), each leaving the other part of the attribute alone.
void text_color(platform::Crt& crt, uint8_t colour);
void text_background(platform::Crt& crt, uint8_t colour);

}  // namespace runtime
