// The trace's sink on the host: a file (opened to append, mode 0600) or
// standard error.
#pragma once

#include <memory>
#include <string>

#include "platform/pc/trace_sink.hpp"

namespace platform {

// The file at path, or standard error when path is empty. A file that does
// not open gives standard error, with the reason in *error.
std::unique_ptr<TraceSink> open_trace_file(const std::string& path, std::string* error);

}  // namespace platform
