#include "platform/host/line_fd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/host/child_io.hpp"

namespace platform {

namespace {

bool is_socket(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// write() that cannot raise SIGPIPE on a pipe or tty whose reader is gone:
// the signal is blocked and a SIGPIPE it caused is taken back.
ssize_t write_quietly(int fd, const void* p, size_t n) {
    sigset_t pipe_set, old, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    ssize_t r = ::write(fd, p, n);
    int e = errno;
    if (r < 0 && e == EPIPE && !was_pending) {
        timespec zero{0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = e;
    return r;
}

int64_t mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

std::string errno_text() {
    return std::strerror(errno);
}

}  // namespace

// ---------------------------------------------------------------------------
// StreamLine

StreamLine::StreamLine(std::string name, bool telnet, SerialReport report)
    : name_(std::move(name)), report_(std::move(report)), telnet_on_(telnet) {}

StreamLine::~StreamLine() {
    release();
}

void StreamLine::attach(int in_fd, int out_fd, bool own) {
    in_fd_ = in_fd;
    out_fd_ = out_fd;
    own_ = own;
    // The caller's line is nobody else's: no program we run inherits it.
    set_close_on_exec(in_fd);
    set_close_on_exec(out_fd);
    in_socket_ = is_socket(in_fd);
    out_socket_ = is_socket(out_fd);
    // Looked at now: once the terminal has hung up it may not say.
    controlling_terminal_ = ::isatty(in_fd) && ::tcgetsid(in_fd) == ::getsid(0);
    // Sockets get per-call non-blocking sends and receives; other
    // descriptors are made non-blocking until we give them back.
    in_flags_ = out_flags_ = -1;
    if (!in_socket_) {
        in_flags_ = ::fcntl(in_fd, F_GETFL);
        if (in_flags_ >= 0) ::fcntl(in_fd, F_SETFL, in_flags_ | O_NONBLOCK);
    }
    if (!out_socket_ && out_fd != in_fd) {
        out_flags_ = ::fcntl(out_fd, F_GETFL);
        if (out_flags_ >= 0) ::fcntl(out_fd, F_SETFL, out_flags_ | O_NONBLOCK);
    }
    connected_ = true;
    rx_.clear();
    rx_pos_ = 0;
    if (telnet_on_) {
        telnet_ = Telnet();
        telnet_.start(tx_);
        flush();
    }
}

void StreamLine::release() {
    if (in_fd_ < 0) return;
    if (connected_) drain(CLOSE_DRAIN_MS);  // the caller gets what was sent
    if (in_flags_ >= 0) ::fcntl(in_fd_, F_SETFL, in_flags_);
    if (out_flags_ >= 0) ::fcntl(out_fd_, F_SETFL, out_flags_);
    if (own_) {
        ::close(in_fd_);
        if (out_fd_ != in_fd_) ::close(out_fd_);
    }
    in_fd_ = out_fd_ = -1;
    connected_ = false;
}

void StreamLine::lost() {
    connected_ = false;
    close_stage();
    stage_taken();  // gone with the rest
    tx_.clear();
    tx_pos_ = 0;
}

void StreamLine::hang_up() {
    drain(HANGUP_DRAIN_MS);
    if (in_socket_) ::shutdown(in_fd_, SHUT_RDWR);
    if (out_socket_ && out_fd_ != in_fd_) ::shutdown(out_fd_, SHUT_RDWR);
    lost();
}

bool StreamLine::replies_held() const {
    return telnet_on_ && tx_.size() - tx_pos_ >= OUTPUT_LIMIT;
}

void StreamLine::fill() {
    if (!connected_) return;
    // Each command may need an answer: while answers cannot leave, the far
    // end is held in the kernel's buffers like a sender of data is.
    if (replies_held()) flush();
    if (replies_held()) return;
    uint8_t buf[4096];
    ssize_t n;
    do {
        n = in_socket_ ? ::recv(in_fd_, buf, sizeof buf, MSG_DONTWAIT)
                       : ::read(in_fd_, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
        lost();
        return;
    }
    rx_.clear();
    rx_pos_ = 0;
    if (telnet_on_) {
        std::vector<uint8_t> reply;
        telnet_.decode(buf, static_cast<size_t>(n), rx_, reply);
        if (!reply.empty()) {
            // Negotiation is answered at once, not with the next output.
            tx_.insert(tx_.end(), reply.begin(), reply.end());
            flush();
        }
    } else {
        for (ssize_t i = 0; i < n; ++i) rx_.push_back({buf[i], 0});
    }
}

bool StreamLine::read(uint8_t& byte, uint8_t& errors) {
    if (rx_pos_ >= rx_.size()) fill();
    if (rx_pos_ >= rx_.size()) return false;
    byte = rx_[rx_pos_].byte;
    errors = rx_[rx_pos_].errors;
    ++rx_pos_;
    return true;
}

bool StreamLine::write_byte(uint8_t byte) {
    if (!connected_) return true;  // no carrier: the bits go nowhere
    take_staged();
    if (tx_.size() - tx_pos_ >= OUTPUT_LIMIT) {
        flush();
        if (tx_.size() - tx_pos_ >= OUTPUT_LIMIT) return false;
    }
    if (telnet_on_)
        Telnet::encode(byte, tx_);
    else
        tx_.push_back(byte);
    reopen_stage();
    return true;
}

void StreamLine::take_staged() {
    if (staged() == 0) return;
    tx_.insert(tx_.end(), stage(), stage() + staged());
    stage_taken();
}

void StreamLine::reopen_stage() {
    size_t pending = tx_.size() - tx_pos_;
    if (connected_ && !telnet_on_ && pending < OUTPUT_LIMIT)
        open_stage(OUTPUT_LIMIT - pending);
    else
        close_stage();
}

void StreamLine::flush() {
    take_staged();
    while (connected_ && tx_pos_ < tx_.size()) {
        const uint8_t* p = tx_.data() + tx_pos_;
        size_t n = tx_.size() - tx_pos_;
        ssize_t w = out_socket_ ? ::send(out_fd_, p, n, MSG_DONTWAIT | MSG_NOSIGNAL)
                                : write_quietly(out_fd_, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            lost();
            return;
        }
        tx_pos_ += static_cast<size_t>(w);
    }
    if (tx_pos_ == tx_.size()) {
        tx_.clear();
        tx_pos_ = 0;
    } else if (tx_pos_ > OUTPUT_LIMIT) {
        tx_.erase(tx_.begin(), tx_.begin() + static_cast<ptrdiff_t>(tx_pos_));
        tx_pos_ = 0;
    }
    reopen_stage();
}

void StreamLine::drain(int ms) {
    int64_t end = mono_ms() + ms;
    for (;;) {
        flush();
        if (!connected_ || !output_pending()) return;
        int64_t left = end - mono_ms();
        if (left <= 0) return;
        pollfd p{out_fd_, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
}

LineSignals StreamLine::signals() const {
    if (!connected_) return {};
    return {true, true, true, false};
}

void StreamLine::set_outputs(bool dtr, bool /*rts*/) {
    // RTS needs nothing here: while it is low the UART does not read us.
    if (dtr_ && !dtr && connected_) hang_up();
    dtr_ = dtr;
}

void StreamLine::wait_handles(WaitList& handles, bool want_input) const {
    if (!connected_) return;
    bool in = want_input && !input_ready() && !replies_held();
    bool out = output_pending();
    if (in_fd_ == out_fd_) {
        if (in || out) handles.push_back({in_fd_, in, out});
        return;
    }
    if (in) handles.push_back({in_fd_, true, false});
    if (out) handles.push_back({out_fd_, false, true});
}

// ---------------------------------------------------------------------------
// fd:N and stdio

FdLine::FdLine(int fd, std::string name, bool telnet, SerialReport report)
    : StreamLine(std::move(name), telnet, std::move(report)), fd_(fd) {
    // Ours from the start, not only from the port's first use.
    set_close_on_exec(fd_);
}

void FdLine::open() {
    if (::fcntl(fd_, F_GETFD) < 0) {
        report("descriptor " + std::to_string(fd_) + " is not open");
        return;
    }
    attach(fd_, fd_, false);
}

StdioLine::StdioLine(std::string name, bool telnet, SerialReport report)
    : StreamLine(std::move(name), telnet, std::move(report)) {}

StdioLine::~StdioLine() {
    release();
    if (saved_) ::tcsetattr(0, TCSADRAIN, &*saved_);
}

void StdioLine::open() {
    termios t{};
    if (::isatty(0) && ::tcgetattr(0, &t) == 0) {
        // The caller's terminal passes every byte as typed.
        saved_ = t;
        ::cfmakeraw(&t);
        ::tcsetattr(0, TCSADRAIN, &t);
    }
    attach(0, 1, false);
}

// ---------------------------------------------------------------------------
// tcp:HOST:PORT

TcpLine::TcpLine(std::string host, uint16_t port, std::string name, bool telnet,
                 SerialReport report)
    : StreamLine(std::move(name), telnet, std::move(report)), host_(std::move(host)), port_(port) {}

TcpLine::~TcpLine() {
    if (connecting_fd_ >= 0) ::close(connecting_fd_);
    if (addresses_) ::freeaddrinfo(addresses_);
}

void TcpLine::open() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (int e = ::getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &addresses_);
        e != 0) {
        addresses_ = nullptr;
        report("cannot resolve " + where() + ": " + gai_strerror(e));
        return;
    }
    next_ = addresses_;
    why_ = "no address";
    try_next();
}

// The call is placed without waiting; the machine services the line until
// it is answered or refused, address by address.
void TcpLine::try_next() {
    for (; next_; next_ = next_->ai_next) {
        int fd = ::socket(next_->ai_family, next_->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          next_->ai_protocol);
        if (fd < 0) continue;
        int r = ::connect(fd, next_->ai_addr, next_->ai_addrlen);
        if (r == 0) {
            answered(fd);
            return;
        }
        if (errno == EINPROGRESS || errno == EINTR) {
            connecting_fd_ = fd;
            next_ = next_->ai_next;
            return;
        }
        why_ = errno_text();
        ::close(fd);
    }
    report("cannot connect to " + where() + ": " + why_);
    done_dialling();
}

void TcpLine::answered(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    done_dialling();
    attach(fd, fd, true);
}

void TcpLine::done_dialling() {
    if (addresses_) ::freeaddrinfo(addresses_);
    addresses_ = next_ = nullptr;
}

void TcpLine::service() {
    if (connecting_fd_ < 0) return;
    pollfd p{connecting_fd_, POLLOUT, 0};
    if (::poll(&p, 1, 0) <= 0) return;
    int fd = connecting_fd_, err = 0;
    connecting_fd_ = -1;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
        answered(fd);
        return;
    }
    why_ = std::strerror(err ? err : errno);
    ::close(fd);
    try_next();
}

void TcpLine::wait_handles(WaitList& handles, bool want_input) const {
    if (connecting_fd_ >= 0)
        handles.push_back({connecting_fd_, false, true});
    else
        StreamLine::wait_handles(handles, want_input);
}

void TcpLine::hang_up() {
    StreamLine::hang_up();
    release();
}

// ---------------------------------------------------------------------------
// listen:[HOST:]PORT

ListenLine::ListenLine(const std::string& host, uint16_t port, std::string name, bool telnet,
                       SerialReport report, std::string* error)
    : StreamLine(std::move(name), telnet, std::move(report)) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    std::string where = (host.empty() ? "*" : host) + ":" + std::to_string(port);
    if (int e = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(port).c_str(),
                              &hints, &res);
        e != 0) {
        if (error) *error = "cannot resolve " + where + ": " + gai_strerror(e);
        return;
    }
    std::string why = "no address";
    for (addrinfo* a = res; a && listen_fd_ < 0; a = a->ai_next) {
        // Non-blocking: callers are taken as the machine services the line.
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          a->ai_protocol);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 4) == 0) {
            listen_fd_ = fd;
        } else {
            why = errno_text();
            ::close(fd);
        }
    }
    ::freeaddrinfo(res);
    if (listen_fd_ < 0) {
        if (error) *error = "cannot listen on " + where + ": " + why;
        return;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    bound_port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

ListenLine::~ListenLine() {
    release();
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

void ListenLine::answer() {
    if (!answering_ || connected_ || listen_fd_ < 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
            errno == ECONNABORTED)
            return;
        report("cannot accept a caller: " + errno_text());
        answering_ = waiting_ = false;
        return;
    }
    // Our own socket: blocking flags do not matter, calls use MSG_DONTWAIT.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    attach(fd, fd, true);
    answering_ = waiting_ = false;
}

void ListenLine::open() {
    if (listen_fd_ < 0) return;
    answering_ = true;
    answer();
    if (connected_) return;
    if (answering_) {
        waiting_ = true;
        report("waiting for a caller on port " + std::to_string(bound_port_));
    }
}

void ListenLine::service() {
    answer();
}

void ListenLine::wait_handles(WaitList& handles, bool want_input) const {
    StreamLine::wait_handles(handles, want_input);
    if (answering_ && !connected_ && listen_fd_ >= 0) handles.push_back({listen_fd_, true, false});
}

void ListenLine::set_outputs(bool dtr, bool rts) {
    // Raising DTR after a hang-up puts the line back on auto-answer.
    if (!dtr_ && dtr && !connected_) answering_ = true;
    StreamLine::set_outputs(dtr, rts);
}

void ListenLine::hang_up() {
    StreamLine::hang_up();
    release();
}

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
    int off = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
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
    fd_ = -1;
}

void TtyLine::set_break(bool on) {
    if (fd_ >= 0) ::ioctl(fd_, on ? TIOCSBRK : TIOCCBRK);
}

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
