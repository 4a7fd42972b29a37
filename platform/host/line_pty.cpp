#include "platform/host/line_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/host/line_detail.hpp"

namespace platform {

using line_detail::errno_text;
using line_detail::mono_ms;

// ---------------------------------------------------------------------------
// pty

PtyLine::PtyLine(std::string name, bool telnet, SerialReport report, std::string* error)
    : StreamLine(std::move(name), telnet, std::move(report)) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        if (error) *error = "cannot create a pty: " + errno_text();
        if (master_ >= 0) ::close(master_);
        master_ = -1;
        return;
    }
    char buf[128];
    if (::ptsname_r(master_, buf, sizeof buf) != 0) {
        if (error) *error = "cannot name the pty: " + errno_text();
        ::close(master_);
        master_ = -1;
        return;
    }
    far_name_ = buf;
    // Open and close the far side once, so that the master reports a hang-up
    // until somebody opens it.
    int s = ::open(buf, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s >= 0) ::close(s);
    StreamLine::report("pty " + far_name_);
}

PtyLine::~PtyLine() {
    if (connected_) {
        // Closing the master throws away what the far side has not read, so
        // a plain end waits a while for the caller to read the last screen.
        drain(CLOSE_DRAIN_MS);
        wait_until_read(CLOSE_READ_MS);
    }
    release();
    if (master_ >= 0) ::close(master_);
}

size_t PtyLine::unread() const {
    // The far side's count of waiting input, through a descriptor of our own
    // for a moment (without making it our controlling terminal).
    int s = ::open(far_name_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s < 0) return 0;
    int n = 0;
    if (::ioctl(s, FIONREAD, &n) != 0) n = 0;
    ::close(s);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

void PtyLine::wait_until_read(int ms) {
    int64_t end = mono_ms() + ms;
    // The kernel passes bytes on to the far side's queue in steps: an empty
    // queue counts once it has stayed empty for a moment.
    int empty_looks = 0;
    while (far_side_open() && mono_ms() < end) {
        empty_looks = unread() == 0 ? empty_looks + 1 : 0;
        if (empty_looks >= 3) return;
        ::usleep(5'000);
    }
}

bool PtyLine::far_side_open() const {
    if (master_ < 0) return false;
    pollfd p{master_, POLLIN, 0};
    ::poll(&p, 1, 0);
    return !(p.revents & POLLHUP);
}

void PtyLine::make_raw() {
    // Termios calls on the master act on the far side.
    termios t{};
    if (::tcgetattr(master_, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(master_, TCSANOW, &t);
    }
}

void PtyLine::open() {
    if (master_ < 0) return;
    if (far_side_open()) {
        make_raw();
        attach(master_, master_, false);
        return;
    }
    // Until the far side is opened the master only reports a hang-up, so
    // the machine looks again at each tick instead of waiting on it.
    waiting_ = true;
    report("waiting for " + far_name_ + " to be opened");
}

void PtyLine::service() {
    StreamLine::service();
    if (master_ < 0) return;
    if (waiting_) {
        if (!far_side_open()) return;
        waiting_ = false;
        make_raw();
        attach(master_, master_, false);
        return;
    }
    if (in_fd_ < 0) return;
    bool open_now = far_side_open();
    if (open_now && !connected_) {
        make_raw();
        connected_ = true;
        if (telnet_on_) {
            telnet_ = Telnet();
            telnet_.start(tx_);
        }
    } else if (!open_now && connected_) {
        lost();
    }
}

void PtyLine::wait_handles(WaitList& handles, bool want_input) const {
    if (!waiting_) StreamLine::wait_handles(handles, want_input);
}

void PtyLine::lost() {
    StreamLine::lost();
    rx_.clear();
    rx_pos_ = 0;
}

void PtyLine::hang_up() {
    drain(HANGUP_DRAIN_MS);
    lost();
    release();
    ::close(master_);
    master_ = -1;
}

}  // namespace platform
