#include "platform/host/line_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/host/child_io.hpp"
#include "platform/host/line_detail.hpp"

namespace platform {

namespace {

// A failed fstat() counts as no socket, so such a descriptor takes the read() and write() path.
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
    // A SIGPIPE that was pending before the write has another cause, so it is left for whoever
    // expects it.
    bool was_pending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    ssize_t r = ::write(fd, p, n);
    // Kept because the signal calls below may change errno, and flush() decides by it whether to
    // retry, wait or give up.
    int e = errno;
    if (r < 0 && e == EPIPE && !was_pending) {
        // The zero timeout makes this return at once, even if no signal is there to take.
        timespec zero{0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    // Comes after the signal is taken: unblocking with SIGPIPE still pending would deliver it and
    // by default end the process.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = e;
    return r;
}

}  // namespace

namespace line_detail {

// Monotonic, so setting the host's clock cannot stretch or cut a drain. 5 s and 250,000,000 ns
// read as 5250.
int64_t mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Has to be called before anything that may change errno, so callers that also close a descriptor
// take the text first.
std::string errno_text() {
    return std::strerror(errno);
}

}  // namespace line_detail

using line_detail::mono_ms;


// ---------------------------------------------------------------------------
// StreamLine

StreamLine::StreamLine(std::string name, bool telnet, SerialReport report)
    : name_(std::move(name)), report_(std::move(report)), telnet_on_(telnet) {}

// Some derived destructors have already called release(); it then finds in_fd_ negative and does
// nothing.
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
        if (told_) {
            telnet_.ask_terminal_type(tx_);
            ttype_open_ = true;
            ttype_deadline_ms_ = mono_ms() + TERMINAL_TYPE_WAIT_MS;
        }
        flush();
    }
}

void StreamLine::settle_terminal_type() {
    if (!ttype_open_) return;
    if (connected_ && telnet_.terminal_type_pending()) {
        fill();  // his answer may come behind keys nobody has read yet
        if (connected_ && telnet_.terminal_type_pending() && mono_ms() < ttype_deadline_ms_)
            return;
    }
    ttype_open_ = false;
    told_(connected_ ? telnet_.terminal_type() : std::string());
}

void StreamLine::release() {
    if (in_fd_ < 0) return;
    // Drained while the descriptors are still non-blocking; with the old flags back, a write could
    // block past the time limit.
    if (connected_) drain(CLOSE_DRAIN_MS);  // the caller gets what was sent
    if (in_flags_ >= 0) ::fcntl(in_fd_, F_SETFL, in_flags_);
    if (out_flags_ >= 0) ::fcntl(out_fd_, F_SETFL, out_flags_);
    if (own_) {
        ::close(in_fd_);
        if (out_fd_ != in_fd_) ::close(out_fd_);
    }
    // Makes a second release() do nothing.
    in_fd_ = out_fd_ = -1;
    connected_ = false;
}

// Ends the connection and throws away unsent output. The descriptors stay open until release(),
// and rx_ is left alone here, so characters already received can still be read.
void StreamLine::lost() {
    connected_ = false;
    // With the stage closed, the next write() reaches write_byte(), which discards the character
    // while there is no carrier.
    close_stage();
    stage_taken();  // gone with the rest
    // Both are reset together: tx_.size() - tx_pos_ is unsigned and would wrap to a huge count if
    // the position outlived the data.
    tx_.clear();
    tx_pos_ = 0;
}

// Drains first because lost() throws the rest away. shutdown() ends the connection even when
// another process holds a copy of the socket.
void StreamLine::hang_up() {
    drain(HANGUP_DRAIN_MS);
    if (in_socket_) ::shutdown(in_fd_, SHUT_RDWR);
    if (out_socket_ && out_fd_ != in_fd_) ::shutdown(out_fd_, SHUT_RDWR);
    lost();
}

// Only with telnet can input create output, so a plain line goes on reading however full tx_ is.
bool StreamLine::replies_held() const {
    return telnet_on_ && tx_.size() - tx_pos_ >= OUTPUT_LIMIT;
}

void StreamLine::fill() {
    if (!connected_) return;
    // Each command may need an answer: while answers cannot leave, the far
    // end is held in the kernel's buffers like a sender of data is.
    if (replies_held()) flush();
    if (replies_held()) return;
    // Keys read while the terminal type is awaited stay for the chip;
    // beyond a buffer's worth the far end is held.
    if (rx_.size() - rx_pos_ >= OUTPUT_LIMIT) return;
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
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<ptrdiff_t>(rx_pos_));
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
    if (ttype_open_) return false;
    if (rx_pos_ >= rx_.size()) fill();
    if (rx_pos_ >= rx_.size()) return false;
    byte = rx_[rx_pos_].byte;
    errors = rx_[rx_pos_].errors;
    ++rx_pos_;
    return true;
}

bool StreamLine::write_byte(uint8_t byte) {
    if (!connected_) return true;  // no carrier: the bits go nowhere
    // Staged characters are older than this one, so they go into tx_ first to keep the order.
    take_staged();
    // A full buffer gets one chance to empty. If it is still full, false leaves the character with
    // the caller, and nothing is dropped.
    if (tx_.size() - tx_pos_ >= OUTPUT_LIMIT) {
        flush();
        if (tx_.size() - tx_pos_ >= OUTPUT_LIMIT) return false;
    }
    if (telnet_on_)
        Telnet::encode(byte, tx_);
    else
        tx_.push_back(byte);
    // The stage starts out closed, so the first character comes this way and opens it; on a plain
    // line the following ones then gather there without this call.
    reopen_stage();
    return true;
}

void StreamLine::take_staged() {
    if (staged() == 0) return;
    tx_.insert(tx_.end(), stage(), stage() + staged());
    stage_taken();
}

// Lets the stage take no more than tx_ has room for. With 100 bytes left below OUTPUT_LIMIT the
// room is 100; with 1000 left, open_stage() cuts it to 256. Telnet keeps it closed because staged
// bytes are copied to tx_ unencoded. Callers empty the stage first, since staged bytes are not
// counted here.
void StreamLine::reopen_stage() {
    size_t pending = tx_.size() - tx_pos_;
    if (connected_ && !telnet_on_ && pending < OUTPUT_LIMIT)
        open_stage(OUTPUT_LIMIT - pending);
    else
        close_stage();
}

// Sends as much as the host takes now and keeps the rest, with tx_pos_ marking the first unsent
// byte.
void StreamLine::flush() {
    take_staged();
    while (connected_ && tx_pos_ < tx_.size()) {
        const uint8_t* p = tx_.data() + tx_pos_;
        size_t n = tx_.size() - tx_pos_;
        ssize_t w = out_socket_ ? ::send(out_fd_, p, n, MSG_DONTWAIT | MSG_NOSIGNAL)
                                : write_quietly(out_fd_, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            // The kernel's buffer is full: no error, the rest waits for a later flush().
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            lost();
            return;
        }
        tx_pos_ += static_cast<size_t>(w);
    }
    // Sent bytes are merely stepped over, since erasing them moves the rest down. The front is cut
    // off once more than OUTPUT_LIMIT bytes are spent, so a buffer that never quite empties does
    // not keep growing.
    if (tx_pos_ == tx_.size()) {
        tx_.clear();
        tx_pos_ = 0;
    } else if (tx_pos_ > OUTPUT_LIMIT) {
        tx_.erase(tx_.begin(), tx_.begin() + static_cast<ptrdiff_t>(tx_pos_));
        tx_pos_ = 0;
    }
    reopen_stage();
}

// Flushes until nothing is left, the connection is lost or ms have passed. With ms at 0 it flushes
// once and does not wait.
void StreamLine::drain(int ms) {
    int64_t end = mono_ms() + ms;
    for (;;) {
        flush();
        if (!connected_ || !output_pending()) return;
        // Worked out afresh each round, as poll() can return early, when there is room for just
        // part of the output.
        int64_t left = end - mono_ms();
        if (left <= 0) return;
        pollfd p{out_fd_, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
}

// A byte stream has no modem lines, so being connected stands for DCD, CTS and DSR together, and
// RI stays low.
LineSignals StreamLine::signals() const {
    if (!connected_) return {};
    return {true, true, true, false};
}

// Acts on the edge: DTR set low again, or lowered with nobody connected, is just recorded.
void StreamLine::set_outputs(bool dtr, bool /*rts*/) {
    // RTS needs nothing here: while it is low the UART does not read us.
    if (dtr_ && !dtr && connected_) hang_up();
    dtr_ = dtr;
}

void StreamLine::wait_handles(WaitList& handles, bool want_input) const {
    if (!connected_) return;
    // Awaiting the terminal type, his answer is looked for behind his keys.
    bool in = ((want_input && !input_ready()) || ttype_open_) && !replies_held() &&
              rx_.size() - rx_pos_ < OUTPUT_LIMIT;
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
    // F_GETFD has no effect on the descriptor and fails when the number is not open.
    if (::fcntl(fd_, F_GETFD) < 0) {
        report("descriptor " + std::to_string(fd_) + " is not open");
        return;
    }
    // Not owned: release() puts the flags back and leaves the descriptor open.
    attach(fd_, fd_, false);
}

StdioLine::StdioLine(std::string name, bool telnet, SerialReport report)
    : StreamLine(std::move(name), telnet, std::move(report)) {}

StdioLine::~StdioLine() {
    // The remaining output goes out while the terminal is still raw; only then do the caller's
    // settings return. saved_ is empty when stdin was no terminal.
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

}  // namespace platform
