#include "platform/host/trace_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

class FdTraceSink final : public TraceSink {
  public:
    explicit FdTraceSink(int fd, bool own) : fd_(fd), own_(own) {}
    ~FdTraceSink() override {
        if (own_) ::close(fd_);
    }
    FdTraceSink(const FdTraceSink&) = delete;
    FdTraceSink& operator=(const FdTraceSink&) = delete;

    // One write per line, so lines from several runs into one file stay whole.
    void write_line(std::string_view line) override {
        while (!line.empty()) {
            ssize_t n = ::write(fd_, line.data(), line.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // a trace that cannot be written is dropped, never waited for
            line.remove_prefix(static_cast<size_t>(n));
        }
    }

  private:
    int fd_;
    bool own_;
};

}  // namespace

std::unique_ptr<TraceSink> open_trace_file(const std::string& path, std::string* error) {
    if (!path.empty()) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd >= 0) return std::make_unique<FdTraceSink>(fd, true);
        if (error)
            *error = "VORLIX_TRACE_FILE: cannot open (" + std::string(std::strerror(errno)) +
                     "), tracing to standard error: " + path;
    }
    return std::make_unique<FdTraceSink>(2, false);
}

}  // namespace platform
