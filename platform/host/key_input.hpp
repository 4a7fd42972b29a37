// The local keyboard's bytes from a host descriptor: the sysop's terminal
// (already in raw mode) or a pipe or file on standard input.
#pragma once

#include <memory>

#include "platform/pc/keys.hpp"

namespace platform {

class FdKeySource final : public KeySource {
  public:
    // The descriptor is not closed here.
    explicit FdKeySource(int fd) : fd_(fd) {}
    int read(char* buf, size_t n) override;
    WaitHandle handle() const override { return {fd_, true, false}; }

  private:
    int fd_;
};

// The local keyboard's input as the machine is wired: the sysop's terminal
// when there is one (terminal_fd >= 0), else standard input when it is a
// pipe or a file and not the caller's line; none otherwise.
std::unique_ptr<KeySource> local_key_source(int terminal_fd, bool stdin_is_line);

}  // namespace platform
