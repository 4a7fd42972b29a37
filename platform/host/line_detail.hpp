// What the line backends (line_fd.cpp, line_net.cpp, line_pty.cpp,
// line_tty.cpp) share; not for use outside them.
#pragma once

#include <cstdint>
#include <string>

namespace platform::line_detail {

int64_t mono_ms();
std::string errno_text();

}  // namespace platform::line_detail
