// Every key the door reads, from the caller's line or the local keyboard,
// and the call's watchdog that runs while the door waits for one: carrier,
// inactivity and the time limit.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/door.hpp"

namespace runtime {

// Key codes the runtime acts on. Local extended keys are folded into
// 128 + scan code (see fold_scan_code); the caller's cursor sequences are
// given the codes of the local cursor keys.
inline constexpr uint8_t KEY_BACKSPACE = 8;
inline constexpr uint8_t KEY_ENTER = 13;
inline constexpr uint8_t KEY_ESC = 27;
// What most telnet and SSH clients send for Backspace.
inline constexpr uint8_t KEY_RUBOUT = 127;
inline constexpr uint8_t KEY_ALT_Q = 144;
inline constexpr uint8_t KEY_ALT_T = 148;
inline constexpr uint8_t KEY_ALT_S = 159;
inline constexpr uint8_t KEY_ALT_G = 162;
inline constexpr uint8_t KEY_ALT_H = 163;
inline constexpr uint8_t KEY_ALT_J = 164;
inline constexpr uint8_t KEY_ALT_L = 166;
inline constexpr uint8_t KEY_ALT_Z = 172;
inline constexpr uint8_t KEY_ALT_C = 174;
inline constexpr uint8_t KEY_F1 = 187;
inline constexpr uint8_t KEY_F10 = 196;
inline constexpr uint8_t KEY_HOME = 199;
inline constexpr uint8_t KEY_UP = 200;
inline constexpr uint8_t KEY_PGUP = 201;
inline constexpr uint8_t KEY_LEFT = 203;
inline constexpr uint8_t KEY_RIGHT = 205;
inline constexpr uint8_t KEY_END = 207;
inline constexpr uint8_t KEY_DOWN = 208;
inline constexpr uint8_t KEY_PGDN = 209;
inline constexpr uint8_t KEY_INSERT = 210;
inline constexpr uint8_t KEY_DELETE = 211;

// How long get_key waits after a caller's Esc for the rest of a cursor
// sequence: the 1999 quick polls, and then, so that a sequence split over
// the line still arrives whole on a fast machine, until the tick timer of
// this many ticks has run out (55 to 110 ms after the Esc).
inline constexpr int32_t ESC_WINDOW_POLLS = 2000;
inline constexpr int32_t ESC_WINDOW_TICKS = 1;

// The one byte an extended key (0, scan code s) is folded into.
uint8_t fold_scan_code(uint8_t scan);

// One key from the local keyboard through the BIOS, waiting if none is
// there; extended keys folded.
uint8_t read_local_key(Door& door);
// A key is waiting at the local keyboard (not read).
bool local_key_waiting(Door& door);
// A key is waiting on either side (in local mode, the local keyboard only).
bool key_available(Door& door);
// One received byte from the caller's port; a line error reported by the
// read empties the receive buffer (the byte is still given).
uint8_t read_caller_byte(Door& door);

// The watchdog loop: one raw key from either side, local keys offered to
// the sysop's hot keys first. Never returns 0; may end the program.
uint8_t wait_key(Door& door);
// wait_key with the caller's ANSI cursor sequences turned into key codes.
uint8_t get_key(Door& door);

// Throws away the keys waiting at the local keyboard and, when remote, the
// bytes waiting in the port's receive buffer.
void discard_input(Door& door);
// Hangs up (when remote) once what was sent has left, waiting at most
// FAREWELL_SECONDS, and ends the program with exit code 0.
[[noreturn]] void end_call(Door& door);
inline constexpr int32_t FAREWELL_SECONDS = 30;
// Lets a multitasker run others (and the machine move its devices).
void give_up_time_slice(Door& door);

// The warning W on the line above the cursor from the cursor's column, with
// two bells; the cursor ends where it was.
void show_warning_line(Door& door, std::string_view warning);

}  // namespace runtime
