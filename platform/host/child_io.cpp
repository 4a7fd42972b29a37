/*
 * Prepares what a child program holds and the terminal it runs on, using Linux calls. The parent
 * makes a pseudo-terminal, keeps the master side to read output and send keys, and must close its
 * own copy of the child's side once the child has it. The child takes that side as its controlling
 * terminal and closes the descriptors it should not inherit. Callers reach this through one
 * shared, stateless object.
 */
#include "platform/host/child_io.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

namespace platform {

void set_close_on_exec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    // Adds the flag to those already set; a bad descriptor gives -1 and is left alone.
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

namespace {

bool close_range_from(int first, int keep) {
    auto range = [](unsigned from, unsigned to) {
        return from > to || ::syscall(SYS_close_range, from, to, 0) == 0;
    };
    // A keep below first, such as -1, needs one range. Otherwise the ranges go round it: first 3
    // and keep 5 close 3..4 and 6 upwards, and with keep 3 the lower range is empty.
    if (keep < first) return range(static_cast<unsigned>(first), ~0U);
    return range(static_cast<unsigned>(first), static_cast<unsigned>(keep) - 1) &&
           range(static_cast<unsigned>(keep) + 1, ~0U);
}

}  // namespace

void HostChildren::close_descriptors_from(int first, int keep) const {
    if (close_range_from(first, keep)) return;
    // An older kernel: the open descriptors as /proc lists them, read with
    // a buffer on the stack.
    int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        // opendir() would allocate memory, which can deadlock in a child forked from a process
        // with threads.
        alignas(8) char buf[4096];
        long n;
        // Closing while listing can make the kernel skip entries: list again
        // until a pass finds nothing more to close.
        bool closed_any = true;
        while (closed_any) {
            closed_any = false;
            ::lseek(dir, 0, SEEK_SET);
            while ((n = ::syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
                for (long at = 0; at < n;) {
                    auto* d = reinterpret_cast<struct dirent64*>(buf + at);
                    // Moves on before the name is looked at, so that the skip of "." and ".."
                    // below can't loop on the same entry.
                    at += d->d_reclen;
                    int fd = 0;
                    const char* c = d->d_name;
                    if (*c < '0' || *c > '9') continue;
                    for (; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
                    // The directory's own descriptor must stay open, or the walk would end early.
                    if (fd >= first && fd != dir && fd != keep) {
                        ::close(fd);
                        closed_any = true;
                    }
                }
            }
        }
        ::close(dir);
        return;
    }
    // No /proc either: every number the process may have.
    rlimit lim{};
    long most = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                    ? static_cast<long>(lim.rlim_cur)
                    : 65536;
    // Numbers that aren't open just make close() fail, which does no harm.
    for (long fd = first; fd < most; ++fd)
        if (fd != keep) ::close(static_cast<int>(fd));
}

// Inode numbers are unique only within one device, so both must match. A descriptor that can't be
// examined gives false.
bool HostChildren::same_file(int a, int b) const {
    struct stat sa {}, sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

namespace {

class HostPty final : public ChildPty {
  public:
    ~HostPty() override {
        close_childs();
        if (master_ >= 0) ::close(master_);
    }
    bool open(int cols, int rows, std::string* error);
    int ours() const override { return master_; }
    int childs() const override { return slave_; }
    // Can be called again, as the destructor does; the -1 prevents a second close of a number that
    // may have been reused.
    void close_childs() override {
        if (slave_ >= 0) ::close(slave_);
        slave_ = -1;
    }
    bool read_output(std::string& into) override;
    size_t type(std::string_view bytes) override;
    int foreground() const override { return master_ >= 0 ? ::tcgetpgrp(master_) : -1; }

  private:
    int master_ = -1, slave_ = -1;
};

bool HostPty::open(int cols, int rows, std::string* error) {
    // Nonblocking, so that read_output() can drain it without waiting. O_NOCTTY keeps it from
    // becoming our own controlling terminal.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    char name[128];
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0 ||
        (slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
        if (error) *error = std::string("cannot make a terminal for the program: ") +
                            std::strerror(errno);
        // Whatever was opened before the failure stays in the members, and the destructor closes
        // it.
        return false;
    }
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ::ioctl(slave_, TIOCSWINSZ, &ws);
    return true;
}

// Takes all that is waiting and returns true while more may come. Bytes can have been added even
// when it returns false, so the caller must use them first. The end shows only after
// close_childs(), as our own copy also holds the child's side open.
bool HostPty::read_output(std::string& into) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EIO: every descriptor of the child's side is closed.
        return n < 0 && errno == EAGAIN;
    }
}

// Returns how many bytes the terminal took. This can be fewer than given when its input is full,
// and the caller has to keep the rest.
size_t HostPty::type(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return done;
}

}  // namespace

std::unique_ptr<ChildPty> HostChildren::make_terminal(int cols, int rows,
                                                           std::string* error) const {
    auto pty = std::make_unique<HostPty>();
    if (!pty->open(cols, rows, error)) return nullptr;
    return pty;
}

// Runs in the child. The order matters: only a session leader without a terminal can take one, and
// setsid() makes it that.
void HostChildren::take_terminal(int fd) const {
    ::setsid();
    ::ioctl(fd, TIOCSCTTY, 0);
}

const ChildHost& host_children() {
    static const HostChildren children;
    return children;
}

}  // namespace platform
