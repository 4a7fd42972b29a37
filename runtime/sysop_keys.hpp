// The sysop's hot keys, offered every key typed at the local keyboard while
// the door waits for one: the status bar pages, chat, the caller's level,
// time and marks, showing a file, the screen lines and the three ends of a
// call (hang up, lock out, quit back to the board).
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/door.hpp"

namespace runtime {

// Carries out the key's action; true when the key was taken (it is then
// dropped and the wait starts afresh). Keys marked so in the table act only
// while a Shift key is held with them.
bool handle_sysop_key(Door& door, uint8_t key);

// The file-name prompt in the status bar rows: the prompt centred in a rule
// over a dotted field of 76 characters, edited at the local keyboard alone.
// Answers the name typed, or an empty text when the sysop pressed Esc; the
// bar's last page is drawn again afterwards.
inline constexpr int FILE_NAME_MAX = 76;
Text prompt_file_name(Door& door, std::string_view prompt);

// A name the sysop may have the door show or send: an existing file that
// is neither a directory nor a volume label (a wildcard mask is no name).
bool names_plain_file(Door& door, std::string_view name);

// The local screen between 25 rows and the 8x8 font's 43 (EGA) or 50 (VGA)
// rows; the bar, when shown, is drawn again on the new screen.
void toggle_screen_lines(Door& door);

// A short click on the local speaker.
void beep(Door& door);

}  // namespace runtime
