/*
 * Polls a descriptor with a zero timeout, so looking for keys does not wait, and picks which
 * descriptor supplies them, if any.
 */
#include "platform/host/key_input.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

int FdKeySource::read(char* buf, size_t n) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return 0;
    if (p.revents & POLLNVAL) return -1;
    ssize_t got = ::read(fd_, buf, n);
    if (got > 0) return static_cast<int>(got);
    // End of file and lasting errors give -1; an interrupted or empty read gives 0, like no key
    // yet.
    if (got == 0 || (errno != EINTR && errno != EAGAIN)) return -1;
    return 0;
}

std::unique_ptr<KeySource> local_key_source(int terminal_fd, bool stdin_is_line) {
    if (terminal_fd >= 0) return std::make_unique<FdKeySource>(terminal_fd);
    if (stdin_is_line) return nullptr;
    struct stat st {};
    if (::fstat(0, &st) != 0) return nullptr;
    if (!S_ISFIFO(st.st_mode) && !S_ISREG(st.st_mode)) return nullptr;
    return std::make_unique<FdKeySource>(0);
}

}  // namespace platform
