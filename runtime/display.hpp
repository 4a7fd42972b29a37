// Prepared screens and text files shown to the caller and on the local
// screen byte for byte, with the ANSI or plain version chosen by the
// caller's ANSI setting and an optional More prompt every screenful.
#pragma once

#include <string_view>

#include "runtime/door.hpp"

namespace runtime {

// How often an existing display file is tried before it is given up.
inline constexpr int DISPLAY_OPEN_ATTEMPTS = 101;

// Shows the file called name, or else name + ".ANS" (only with ANSI output)
// or name + ".ASC"; nothing, and no message, when none exists. The name is
// looked up as given (relative to the current directory).
// A name longer than 255 characters shows DISPLAY_NAME_TOO_LONG on the
// local screen instead.
void show_text_file(Door& door, std::string_view name, bool more_prompt);
inline constexpr std::string_view DISPLAY_NAME_TOO_LONG =
    "Vorlix: display file name longer than 255 characters, not shown.";

// One of the sysop's prepared screens (TIMEOUT, CHATSTART, ...) from the
// host's display-file directory, without the More prompt; nothing when the
// sysop has not made it.
void show_host_screen(Door& door, std::string_view name);

// The copy loop for a file known to exist: every byte to the caller and the
// local screen up to the end or the first Ctrl-Z, and with more_prompt the
// "More [Y/n] >" prompt when a screenful of lines has gone out.
void show_file_contents(Door& door, std::string_view name, bool more_prompt);

}  // namespace runtime
