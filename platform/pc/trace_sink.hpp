// Where the machine's trace goes (VORLIX_TRACE): the outside takes its
// events one whole line at a time.
#pragma once

#include <string_view>

namespace platform {

class TraceSink {
  public:
    virtual ~TraceSink() = default;
    // One event, "\n" included.
    virtual void write_line(std::string_view line) = 0;
};

}  // namespace platform
