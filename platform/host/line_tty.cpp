/*
 * Drives a serial line through a host tty. The constructor opens the device, keeps its settings in
 * saved_ and switches it to raw mode; open() then attaches the descriptor to StreamLine, and the
 * destructor puts the saved settings back if the device is still open. Whether the first TIOCMGET
 * succeeded is kept in modem_lines_, which decides between the real modem lines and StreamLine's
 * own handling. An fd_ of -1 marks a line without a device.
 */
#include "platform/host/line_fd.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "platform/host/line_detail.hpp"

namespace platform {

using line_detail::errno_text;

// ---------------------------------------------------------------------------
// tty

namespace {

struct Speed {
    uint32_t bps;
    speed_t code;
};
constexpr Speed SPEEDS[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},     {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},   {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200}, {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400},
};

// Requests between table rates are accepted: 1000 gives 1200, which is 200 away while 600 is 400
// away. On a tie the slower rate stays, because the test is strict: 450 gives 300. The larger
// value is always the one subtracted from, so the unsigned difference cannot wrap.
speed_t speed_code(uint32_t bps) {
    // The nearest rate the host knows.
    const Speed* best = &SPEEDS[0];
    for (const Speed& s : SPEEDS)
        if ((s.bps > bps ? s.bps - bps : bps - s.bps) <
            (best->bps > bps ? best->bps - bps : bps - best->bps))
            best = &s;
    return best->code;
}

std::optional<uint32_t> speed_bps(speed_t code) {
    for (const Speed& s : SPEEDS)
        if (s.code == code) return s.bps;
    return std::nullopt;
}

}  // namespace

TtyLine::TtyLine(const std::string& path, std::string name, bool telnet, SerialReport report,
                 std::string* error)
    : StreamLine(std::move(name), telnet, std::move(report)) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        if (error) *error = "cannot open " + path + ": " + errno_text();
        return;
    }
    // Also the test for being a tty; on failure the descriptor is closed and reset so that the
    // destructor does not close it again.
    if (::tcgetattr(fd_, &saved_) != 0) {
        if (error) *error = path + " is not a tty";
        ::close(fd_);
        fd_ = -1;
        return;
    }
    termios t = saved_;
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;  // carrier comes from the modem lines, not from reads
    t.c_cflag &= ~HUPCL;          // closing never hangs up
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::tcsetattr(fd_, TCSANOW, &t);
    host_speed_ = speed_bps(::cfgetospeed(&saved_));
    // Built from saved_ because cfmakeraw has already forced t to eight bits without parity. Seven
    // bits, even parity, one stop bit gives 2 | 0x08 | 0x10 = 0x1A.
    uint8_t lcr = 0;
    switch (saved_.c_cflag & CSIZE) {
        case CS5:
            lcr = 0;
            break;
        case CS6:
            lcr = 1;
            break;
        case CS7:
            lcr = 2;
            break;
        default:
            lcr = 3;
            break;
    }
    if (saved_.c_cflag & CSTOPB) lcr |= 0x04;
    if (saved_.c_cflag & PARENB) {
        lcr |= 0x08;
        if (!(saved_.c_cflag & PARODD)) lcr |= 0x10;
        if (saved_.c_cflag & CMSPAR) lcr |= 0x20;
    }
    host_frame_ = lcr;
    modem_lines_ = ::ioctl(fd_, TIOCMGET, &modem_bits_) == 0;
}

TtyLine::~TtyLine() {
    release();
    if (fd_ >= 0) {
        termios t = saved_;
        t.c_cflag &= ~HUPCL;
        ::tcsetattr(fd_, TCSADRAIN, &t);
        ::close(fd_);
    }
}

void TtyLine::open() {
    if (fd_ >= 0) attach(fd_, fd_, false);
}

void TtyLine::service() {
    StreamLine::service();
    if (modem_lines_ && connected_) ::ioctl(fd_, TIOCMGET, &modem_bits_);
}

LineSignals TtyLine::signals() const {
    if (!modem_lines_ || !connected_) return StreamLine::signals();
    return {(modem_bits_ & TIOCM_CAR) != 0, (modem_bits_ & TIOCM_CTS) != 0,
            (modem_bits_ & TIOCM_DSR) != 0, (modem_bits_ & TIOCM_RNG) != 0};
}

void TtyLine::set_outputs(bool dtr, bool rts) {
    if (!modem_lines_) {
        StreamLine::set_outputs(dtr, rts);
        return;
    }
    if (fd_ < 0) return;
    int on = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
    // The two masks are complements within DTR and RTS, and set and clear are separate calls, so
    // other modem bits stay as they are.
    int off = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
    // Dropping DTR can make a modem hang up, so pending output is drained first, but only when DTR
    // goes from on to off.
    if (dtr_ && !dtr) drain(HANGUP_DRAIN_MS);
    if (on) ::ioctl(fd_, TIOCMBIS, &on);
    if (off) ::ioctl(fd_, TIOCMBIC, &off);
    dtr_ = dtr;
}

void TtyLine::hang_up() {
    // Without modem lines, the only hang-up a tty has is letting go of it.
    drain(HANGUP_DRAIN_MS);
    lost();
    release();
    if (fd_ >= 0) ::close(fd_);
    // The kernel may reuse the closed number, so later calls and the destructor must not see it.
    fd_ = -1;
}

void TtyLine::set_break(bool on) {
    if (fd_ >= 0) ::ioctl(fd_, on ? TIOCSBRK : TIOCCBRK);
}

// Starts from the current settings, so the raw mode set by the constructor survives. An lcr of
// 0x1A selects CS7 with even parity; without 0x10 the parity is odd. TCSADRAIN lets output already
// written leave in the old format.
void TtyLine::set_format(uint32_t bps, uint8_t lcr) {
    if (fd_ < 0) return;
    termios t{};
    if (::tcgetattr(fd_, &t) != 0) return;
    ::cfsetispeed(&t, speed_code(bps));
    ::cfsetospeed(&t, speed_code(bps));
    static constexpr tcflag_t SIZES[4] = {CS5, CS6, CS7, CS8};
    t.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
    t.c_cflag |= SIZES[lcr & 3];
    if (lcr & 0x04) t.c_cflag |= CSTOPB;
    if (lcr & 0x08) {
        t.c_cflag |= PARENB;
        if (!(lcr & 0x10)) t.c_cflag |= PARODD;
        if (lcr & 0x20) t.c_cflag |= CMSPAR;
    }
    ::tcsetattr(fd_, TCSADRAIN, &t);
}

}  // namespace platform
