// The three moments that frame every door run: the modules' start-up,
// door_init with the command line, and door_shutdown at every end of the
// program; and the fixed reports that end a run early.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/door.hpp"

namespace runtime {

// The modules' own start-up, before the application's first statement, in
// their fixed order (the console first, the door runtime last).
void start_modules(Door& door);

// The one call an application makes before any output: registers
// door_shutdown, reads the switches and the host files, settles local or
// remote and opens the caller's port.
void door_init(Door& door);

// Reads the command line in two passes around reading the host files.
void parse_switches(Door& door);

// The switch list on the local screen; ends the program with exit code 0.
[[noreturn]] void show_switch_help(Door& door);

// The abnormal-termination report; ends the program with exit code `code`.
[[noreturn]] void command_line_error(Door& door, std::string_view message, uint8_t code);

// The message with a beep and "Error code: " on the local screen; ends the
// program with exit code `code`.
[[noreturn]] void fatal_exit(Door& door, uint8_t code, std::string_view message);

// DOS sharing bits for "others may read / may write" (deny none 0x40, deny
// write 0x20, deny read 0x30, deny all 0x10).
constexpr uint8_t sharing_bits(bool others_read, bool others_write) {
    return others_read ? (others_write ? 0x40 : 0x20) : (others_write ? 0x30 : 0x10);
}

// The DOS open mode for the next opens: read/write access plus the sharing
// mode that lets others read and/or write.
void set_file_sharing(Door& door, bool others_read, bool others_write);

enum class TextOpen { read, write, append };
// Binds t to name (at most 79 characters) and opens it for reading,
// writing (created, then reopened with the sharing bits) or appending
// (created when missing), with the given DOS sharing; sets the file mode as
// set_file_sharing does. Answers the DOS error code, 0 when open; on
// failure t stays closed.
uint16_t open_shared_text(platform::Rtl& rtl, platform::TextRec& t, std::string_view name,
                          bool others_read, bool others_write, TextOpen how);

// Minutes the caller has left (may be negative).
int16_t minutes_left(Door& door);

// Opens the caller's port from the drop file's settings.
void open_door_port(Door& door);
// Closes the caller's port and stops carrier checking.
void close_door_port(Door& door);

// The end-of-program handler door_init registers; runs once at every end.
void door_shutdown(Door& door);

// VORLIX_CHARSET: "utf8" (or "UTF-8") when the caller's terminal speaks
// UTF-8; "cp437" or unset for code page 437. Another value is told on
// standard error and taken as code page 437.
void read_charset(Door& door);

// One line for the sysop on standard error, "vorlix: " in front, as the
// machine tells of its settings: what the door skipped and why.
void tell_sysop(Door& door, std::string_view line);

// A variable of the door's DOS environment; empty when it is not set.
// length, when given, gets the value's whole length (a text holds 255).
Text env_value(Door& door, std::string_view name, std::size_t* length = nullptr);

// The first line of the banner that closes the switch list.
extern const char* const VORLIX_CREDIT;
// The refusal of a PCEXPRESS too long for the host files' names (exit code 2).
extern const char* const HOST_DIR_TOO_LONG;

}  // namespace runtime
