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
// limit from it and starts the time accounting. A missing file is not
// reported; one that is there but cannot be opened is told on standard
// error. The door then runs with an empty record.
void read_drop_file(Door& door);
// Reads EXPRESS.CFn the same way.
void read_host_config(Door& door);
// Writes both back, drop file first, with the minutes left stored in the
// drop file unless time accounting is off. A write error is a fault; a file
// that cannot be opened is told on standard error.
void write_back_host_files(Door& door);

// Opens name as a file of rec_size-byte records with the file mode in force,
// trying at once up to attempts times (another node or the host may hold
// it for a moment); false when every attempt failed.
bool open_records(Door& door, platform::FileRec& f, std::string_view name, uint16_t rec_size,
                  int attempts);

// Tells the sysop in one line on standard error that `doing` name failed,
// why (the last DOS error) and what follows from it: "cannot read the drop
// file NAME (access denied); the door runs locally".
void tell_unopened(Door& door, std::string_view doing, std::string_view name,
                   std::string_view then = {});
// The same, but not for a file that is not there, as files read on demand
// may be.
void tell_unopened_unless_missing(Door& door, std::string_view doing, std::string_view name);

}  // namespace runtime
