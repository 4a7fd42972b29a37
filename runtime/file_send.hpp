// Sending files to the caller by Z-Modem while the sysop watches the
// transfer window on the local screen (never on the caller's).
#pragma once

#include <cstdint>
#include <string_view>

#include "comm/protocol.hpp"
#include "runtime/door.hpp"

namespace runtime {

inline constexpr const char* DOWNLOAD_TITLE = "DownLoading";
inline constexpr int BAR_WIDTH = 74;

// Sends every file the path (a mask) names; true when the whole batch ended
// with status 0. A path too long for a text is refused, not cut: a cut path
// could name another file.
bool send_file(Door& door, std::string_view path);

// Reads a waiting local key; true when it was Esc. Any other key is lost.
bool local_escape_pressed(Door& door);

// The engine's status procedure: opens, updates and closes the window.
void transfer_window(Door& door, comm::ProtocolHandle h, bool starting, bool ending);

}  // namespace runtime
