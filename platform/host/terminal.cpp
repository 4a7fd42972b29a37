/*
 * Switches a terminal to raw input and undoes that on restore(), on exit and on the signals
 * handled here. A Terminal takes the process-wide slot g_active through arm(), which also installs
 * the handlers; enter_raw() and set_exit_text() then fill in modes and text. put_back() reads the
 * slot for the handlers, the exit hook and restore() alike, so a field must be complete before the
 * flag or length that makes it count. Resizes and continuations also leave flags for
 * take_resized() and take_resumed().
 */
#include "platform/host/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// What the handlers restore. Plain data written before the handlers are
// installed, so a signal never sees it half made.
struct Active {
    volatile sig_atomic_t on = 0;   // handlers installed for a Terminal
    volatile sig_atomic_t raw = 0;  // its input is in raw mode
    const void* owner = nullptr;
    int fd = -1, out_fd = -1;
    termios saved{};
    termios raw_modes{};
    char exit_text[256] = {};
    volatile sig_atomic_t exit_len = 0;
};
Active g_active;
volatile sig_atomic_t g_resized = 0, g_resumed = 0;
bool g_atexit_registered = false;

constexpr int END_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT};
struct sigaction g_old_end[std::size(END_SIGNALS)];
struct sigaction g_old_tstp, g_old_cont, g_old_winch;

// Goes on after a partial write or EINTR and gives up at any other error, since a signal handler
// has nobody to report to.
void write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Async-signal-safe: tcsetattr and write only.
void put_back() {
    // After restore() the flag is clear, so the exit hook does not write the text a second time.
    if (!g_active.on) return;
    if (g_active.raw) ::tcsetattr(g_active.fd, TCSADRAIN, &g_active.saved);
    write_all(g_active.out_fd, g_active.exit_text, static_cast<size_t>(g_active.exit_len));
}

void on_end_signal(int sig) {
    int saved_errno = errno;
    put_back();
    g_active.on = 0;
    // The default action, so the parent sees the program ended by sig.
    ::signal(sig, SIG_DFL);
    // A signal is blocked while its own handler runs; without unblocking it, raise() would leave
    // it pending until the handler returned.
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, sig);
    ::sigprocmask(SIG_UNBLOCK, &s, nullptr);
    ::raise(sig);
    errno = saved_errno;
}

void on_stop(int) {
    int saved_errno = errno;
    put_back();
    ::signal(SIGTSTP, SIG_DFL);
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGTSTP);
    ::sigprocmask(SIG_UNBLOCK, &s, nullptr);
    ::raise(SIGTSTP);  // stops here until continued
    // SIG_DFL took this handler's place above. Without installing it again, the next SIGTSTP would
    // stop the program with the terminal still raw.
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTSTP, &sa, nullptr);
    if (g_active.on && g_active.raw) ::tcsetattr(g_active.fd, TCSADRAIN, &g_active.raw_modes);
    g_resumed = 1;
    errno = saved_errno;
}

void on_continue(int) {
    int saved_errno = errno;
    // The shell may have changed the modes while the program was stopped.
    if (g_active.on && g_active.raw) ::tcsetattr(g_active.fd, TCSADRAIN, &g_active.raw_modes);
    g_resumed = 1;
    errno = saved_errno;
}

void on_winch(int) {
    g_resized = 1;
}

void at_exit() {
    put_back();
}

void install(int sig, void (*fn)(int), struct sigaction* old) {
    struct sigaction sa {};
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets a read() that was blocked during a resize or a continuation carry on instead
    // of failing with EINTR.
    sa.sa_flags = sig == SIGWINCH || sig == SIGCONT ? SA_RESTART : 0;
    ::sigaction(sig, &sa, old);
}

}  // namespace

Terminal::Terminal(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {}

Terminal::~Terminal() {
    restore();
}

bool Terminal::input_is_terminal() const {
    return ::isatty(in_fd_) == 1;
}
bool Terminal::output_is_terminal() const {
    return ::isatty(out_fd_) == 1;
}

bool Terminal::arm() {
    // A repeated call by the owner succeeds and leaves the slot as it is, so raw mode and exit
    // text can be set in either order.
    if (g_active.on) return g_active.owner == this;
    g_active.owner = this;
    g_active.fd = in_fd_;
    g_active.out_fd = out_fd_;
    // With both at zero, a signal that comes before the modes or the text are filled in restores
    // no modes and writes nothing.
    g_active.raw = 0;
    g_active.exit_len = 0;
    g_active.on = 1;
    if (!g_atexit_registered) {
        // An exit hook cannot be withdrawn, so it is registered once per process, however often
        // the slot changes hands.
        std::atexit(at_exit);
        g_atexit_registered = true;
    }
    for (size_t i = 0; i < std::size(END_SIGNALS); ++i)
        install(END_SIGNALS[i], on_end_signal, &g_old_end[i]);
    install(SIGTSTP, on_stop, &g_old_tstp);
    install(SIGCONT, on_continue, &g_old_cont);
    install(SIGWINCH, on_winch, &g_old_winch);
    return true;
}

bool Terminal::enter_raw(bool keep_signals) {
    if (raw_) return true;
    if (!input_is_terminal() || !arm()) return false;
    // From here on a failure leaves the slot taken; restore() gives it back.
    if (::tcgetattr(in_fd_, &g_active.saved) != 0) return false;
    termios t = g_active.saved;
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
    if (!keep_signals) t.c_lflag &= ~static_cast<tcflag_t>(ISIG);
    t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
    // read() waits for one byte and returns at once with what is there, without a timer.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    g_active.raw_modes = t;
    // Set before the switch, so that a signal right after tcsetattr() already finds modes to
    // restore.
    g_active.raw = 1;
    if (::tcsetattr(in_fd_, TCSADRAIN, &t) != 0) {
        g_active.raw = 0;
        return false;
    }
    raw_ = true;
    return true;
}

void Terminal::pause() {
    // g_active.raw stays set, so an end during the pause still puts the saved modes back.
    if (raw_) ::tcsetattr(in_fd_, TCSADRAIN, &g_active.saved);
}

void Terminal::resume() {
    if (raw_) ::tcsetattr(in_fd_, TCSADRAIN, &g_active.raw_modes);
}

void Terminal::restore() {
    if (!g_active.on || g_active.owner != this) return;
    // Must run while the slot is still on, or put_back() would do nothing. The earlier signal
    // actions return last.
    put_back();
    g_active.on = 0;
    g_active.raw = 0;
    g_active.exit_len = 0;
    g_active.owner = nullptr;
    for (size_t i = 0; i < std::size(END_SIGNALS); ++i)
        ::sigaction(END_SIGNALS[i], &g_old_end[i], nullptr);
    ::sigaction(SIGTSTP, &g_old_tstp, nullptr);
    ::sigaction(SIGCONT, &g_old_cont, nullptr);
    ::sigaction(SIGWINCH, &g_old_winch, nullptr);
    raw_ = false;
}

bool Terminal::set_exit_text(std::string_view text) {
    if (!arm()) return false;
    // At most 255 bytes fit: a text of 300 is cut there.
    size_t n = std::min(text.size(), sizeof g_active.exit_text - 1);
    // Shorten first, so a signal in between writes a prefix, never garbage.
    g_active.exit_len = 0;
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n) std::memcpy(g_active.exit_text, text.data(), n);
    g_active.exit_len = static_cast<sig_atomic_t>(n);
    return true;
}

std::optional<TerminalSize> terminal_size(int fd) {
    winsize ws{};
    // A terminal may answer with zero rows or columns when its size is not known; that counts as
    // no size.
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
    return TerminalSize{ws.ws_col, ws.ws_row};
}

std::optional<TerminalSize> Terminal::size() const {
    if (auto s = terminal_size(out_fd_)) return s;
    return terminal_size(in_fd_);
}

bool Terminal::take_resized() {
    bool r = g_resized;
    g_resized = 0;
    return r;
}

bool Terminal::take_resumed() {
    bool r = g_resumed;
    g_resumed = 0;
    return r;
}

}  // namespace platform
