// sysop: attaches the sysop's terminal to a door that serves its local
// screen and keyboard on a Unix socket (VORLIX_SYSOP=unix:PATH).
//
//   sysop SOCKET
//
// The terminal is put in raw mode; the door's screen is drawn on it and
// every key goes to the door's local keyboard, except Ctrl-\ which detaches
// (the door runs on). The terminal's size is sent on attach and on every
// resize. Ends with 0 when detached or when the door has ended, 1 when the
// door cannot be reached or refuses (its reason is shown).
//
// A tool beside the door, not part of it: it talks to Linux directly.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr char DETACH = 0x1C;  // Ctrl-\ (Ctrl-] is a key of the door's)

termios g_saved;
bool g_raw = false;
volatile sig_atomic_t g_resized = 1;

void restore() {
    if (g_raw) ::tcsetattr(0, TCSADRAIN, &g_saved);
    g_raw = false;
}

void on_end(int sig) {
    restore();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void on_winch(int) {
    g_resized = 1;
}

bool send_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The window size as the door takes it: ESC [ 8 ; rows ; cols t.
bool send_size(int fd) {
    winsize ws{};
    if (::ioctl(1, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return true;
    std::string s = "\x1b[8;" + std::to_string(ws.ws_row) + ";" + std::to_string(ws.ws_col) + "t";
    return send_all(fd, s.data(), s.size());
}

}  // namespace

int main(int argc, char** argv) {
    const char* USAGE =
        "usage: sysop SOCKET   (attaches this terminal to the door serving SOCKET; Ctrl-\\ "
        "detaches)\n";
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (argc == 2 && argv[1][0] == '-')
        std::fprintf(stderr, "sysop: unknown option: %s\n", argv[1]);
    if (argc != 2 || argv[1][0] == '-') {
        std::fputs(USAGE, stderr);
        return 2;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(argv[1]) >= sizeof addr.sun_path) {
        std::fprintf(stderr, "sysop: path too long: %s\n", argv[1]);
        return 1;
    }
    std::strcpy(addr.sun_path, argv[1]);
    struct stat st {};
    if (::stat(argv[1], &st) == 0 && !S_ISSOCK(st.st_mode)) {
        std::fprintf(stderr, "sysop: not a socket: %s\n", argv[1]);
        return 1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // A socket file with nobody listening is left over from a door
        // that has ended.
        if (errno == ECONNREFUSED)
            std::fprintf(stderr, "sysop: no door is serving this socket: %s\n", argv[1]);
        else
            std::fprintf(stderr, "sysop: cannot attach to %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_winch;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &sa, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(sig, on_end);
    if (::isatty(0) && ::tcgetattr(0, &g_saved) == 0) {
        termios raw = g_saved;
        ::cfmakeraw(&raw);
        g_raw = ::tcsetattr(0, TCSADRAIN, &raw) == 0;
    }

    bool refused = false, got_picture = false;
    std::string first;  // what came before the picture: a refusal is one line
    bool keys_open = true;
    for (;;) {
        if (g_resized) {
            g_resized = 0;
            if (!send_size(fd)) break;
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {0, static_cast<short>(keys_open ? POLLIN : 0), 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[16384];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (!got_picture) {
                first.append(buf, static_cast<size_t>(n));
                got_picture = first.find('\x1b') != std::string::npos;
                refused = !got_picture && first.starts_with("vorlix: refused");
            }
            if (!write_all(1, buf, static_cast<size_t>(n))) break;
        }
        if (p[1].revents & (POLLIN | POLLHUP)) {
            char buf[1024];
            ssize_t n = ::read(0, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                keys_open = false;  // no more keys; the picture goes on
                continue;
            }
            char* detach = static_cast<char*>(std::memchr(buf, DETACH, static_cast<size_t>(n)));
            size_t len = detach ? static_cast<size_t>(detach - buf) : static_cast<size_t>(n);
            if (len && !send_all(fd, buf, len)) break;
            if (detach) break;
        }
    }
    ::close(fd);
    restore();
    // Below the picture, with the terminal's own colours back; a refusal
    // is a line of its own already.
    if (got_picture) write_all(1, "\x1b[0m\r\n", 6);
    return refused ? 1 : 0;
}
