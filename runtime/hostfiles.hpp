// The host BBS's per-node files: the drop file (the caller's account) and
// the host configuration, read once at start-up and written back once at
// shutdown. The records themselves are in runtime/door.hpp.
#pragma once

#include <string_view>

#include "runtime/door.hpp"

namespace runtime {

// Attempts at opening a host per-node file (and CONFER.CFG) before giving up.
constexpr int HOST_FILE_ATTEMPTS = 21;

// host_dir + base, followed by the node digit when with_node is set.
// Start-up keeps host_dir short enough for every one of these names.
Text host_file_name(const Door& door, std::string_view base, bool with_node);
// The longest host file name ("PCEDOOR.DA" and the node digit) and so the
// longest host directory that leaves room for it.
inline constexpr std::size_t HOST_FILE_NAME_MAX = 11;
inline constexpr std::size_t HOST_DIR_MAX = 255 - HOST_FILE_NAME_MAX;

// Reads PCEDOOR.DAn; when it is there, takes ANSI, local mode and the time
// limit from it and starts the time accounting. A missing or unopenable file
// is not reported: the door then runs with an empty record.
void read_drop_file(Door& door);
// Reads EXPRESS.CFn the same way.
void read_host_config(Door& door);
// Writes both back, drop file first, with the minutes left stored in the
// drop file unless time accounting is off. A write error is a fault.
void write_back_host_files(Door& door);

}  // namespace runtime
