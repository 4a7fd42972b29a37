// hostsim: a small host BBS for trying the door as a caller would.
//
// It listens on a TCP port (loopback unless told otherwise) and gives each
// telnet caller a one-line menu. "D" writes the caller's drop file into a
// private copy of the sample host directory, marked remote with ANSI on
// COM1, and starts the door with COM1 behind the caller's own connection
// (VORLIX_COM1=fd:N,telnet). When the door ends, the caller is back at the
// menu with the door's exit code shown; "G" says goodbye.
//
// The door asks each caller's telnet client for its terminal type itself
// (an xterm-like terminal gets UTF-8, an ANSI-BBS one code page 437);
// --charset decides for every caller instead (VORLIX_CHARSET).
//
//   hostsim [--port 2323] [--bind 127.0.0.1] --door build/halvenor --host data/host
//           [--node 1] [--charset utf8|cp437] [--once] [--sysop-dir DIR] [--door32]
//           [--web [HOST:]PORT] [--web-root DIR]
//
// Each caller has a node of his own, from --node up to 9; a caller who
// finds them all busy is told so at once. A Ctrl-C or SIGTERM ends the
// doors and tells every caller the board is closing. --sysop-dir DIR
// (made with mode 0700 when missing) serves each door's local screen and
// keyboard on DIR/nodeN.sock (VORLIX_SYSOP) and logs where, per caller.
// --door32 starts the door as a DOOR32.SYS board does: a door32.sys naming
// the caller's socket, and the door32 launcher (beside the door, else
// beside hostsim).
//
// --web [HOST:]PORT also serves a web page that is a terminal: a browser
// caller gets the same menu and door, his WebSocket bridged to a plain line
// (VORLIX_COM1=fd:N) and UTF-8 (tools/web/). HOST is --bind's unless
// given; --web-root names the page's files (default: web/ beside hostsim).
//
// This is a tool beside the door, not part of it: it talks to Linux
// directly.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/host/telnet.hpp"
#include "tools/common/host_fields.hpp"
#if HOSTSIM_WEB
#include "tools/web/web_server.hpp"
#endif

namespace fs = std::filesystem;

namespace {

struct Options {
    int port = 2323;
    std::string bind = "127.0.0.1";
    std::string door;
    std::string host;
    int node = 1;
    std::string charset;  // "utf8" or "cp437" for every caller; empty: the door asks
    bool once = false;    // serve one caller, then stop (tests)
    std::string sysop_dir;
    bool door32 = false;
    std::string web_bind;  // the web page's address, with --web
    int web_port = -1;     // -1: no web page
    std::string web_root;
};

void usage() {
    std::fprintf(stderr,
                 "usage: hostsim --door PROGRAM --host DIRECTORY [--port N] [--bind ADDRESS]"
                 " [--node 1..9] [--charset utf8|cp437] [--once] [--sysop-dir DIR] [--door32]"
                 " [--web [HOST:]PORT] [--web-root DIR]\n");
}

// SIGINT or SIGTERM: every caller's process removes its host directory and
// ends; the listener passes the signal on to them first.
volatile sig_atomic_t stopping = 0;
void on_stop(int) {
    stopping = 1;
}

// One caller: his connection, where he came from (for the log), and his
// node.
struct Caller {
    int fd = -1;
    std::string address;
    int node = 1;
    bool web = false;  // a browser's WebSocket, bridged to a plain line
};

// Every line of the log says when and for which caller.
void log(const Caller& c, const std::string& what) {
    char when[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    std::fprintf(stderr, "hostsim: %s %s: %s\n", when, c.address.c_str(), what.c_str());
    std::fflush(stderr);
}

bool send_all(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

using platform::Telnet;
constexpr unsigned char IAC = Telnet::IAC, SB = Telnet::SB, WILL = Telnet::WILL, DO = Telnet::DO;

// The caller's side of the connection: keys with telnet commands taken out.
class TelnetReader {
  public:
    static constexpr int GONE = -1;

    // The next key; GONE when he has left.
    int read_key(Caller& c) {
        for (;;) {
            if (stopping) return GONE;
            unsigned char ch;
            ssize_t n = ::recv(c.fd, &ch, 1, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return GONE;
            int key = take(ch);
            if (key >= 0) return key;
        }
    }

  private:
    enum { DATA, COMMAND, OPTION, SUB, SUB_IAC } state_ = DATA;

    int take(unsigned char ch) {
        switch (state_) {
            case DATA:
                if (ch == IAC)
                    state_ = COMMAND;
                else if (ch != 0 && ch != '\n')
                    return ch;
                return -1;
            case COMMAND:
                if (ch == IAC) {
                    state_ = DATA;
                    return IAC;
                }
                state_ = ch == SB ? SUB : (ch >= WILL && ch <= 254) ? OPTION : DATA;
                return -1;
            case OPTION:
                state_ = DATA;
                return -1;
            case SUB:
                if (ch == IAC) state_ = SUB_IAC;
                return -1;
            case SUB_IAC:
                state_ = ch == IAC ? SUB : DATA;
                return -1;
        }
        return -1;
    }
};

// The node's host file named prefix + node; made from the sample's file of
// another node when the sample has none for this one.
fs::path node_file(const fs::path& dir, const std::string& prefix, int node) {
    std::string want = prefix + std::to_string(node);
    fs::path other;
    for (auto& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (strcasecmp(name.c_str(), want.c_str()) == 0) return e.path();
        if (name.size() == want.size() &&
            strncasecmp(name.c_str(), prefix.c_str(), prefix.size()) == 0)
            other = e.path();
    }
    std::error_code ec;
    if (!other.empty()) fs::copy_file(other, dir / want, ec);
    return dir / want;
}

// Marks the drop file of the private host directory as a remote ANSI
// caller on COM1 through the UART driver.
bool prepare_drop_file(const fs::path& dir, int node) {
    node_file(dir, "EXPRESS.CF", node);
    fs::path drop = node_file(dir, "PCEDOOR.DA", node);
    std::string err = tools::set_fields(*tools::find_kind("drop"), drop.string(), 1,
                                        {{"local_call", "0"},
                                         {"ansi", "1"},
                                         {"comm_port", "1"},
                                         {"comm_driver", "0"},
                                         {"node", std::to_string(node)}});
    if (!err.empty()) std::fprintf(stderr, "hostsim: %s\n", err.c_str());
    return err.empty();
}

std::string sysop_socket(const Options& o, int node) {
    if (o.sysop_dir.empty()) return {};
    return (fs::absolute(o.sysop_dir) / ("node" + std::to_string(node) + ".sock")).string();
}

// The door32.sys a DOOR32.SYS board writes for the caller on fd: the sample
// caller's name, level and time.
bool write_door32(const fs::path& dir, int node, int fd) {
    runtime::DropFileRecord rec;
    tools::read_record(node_file(dir, "PCEDOOR.DA", node).string(), rec);
    std::string name(rec.user_name().view());
    std::ofstream out(dir / "door32.sys", std::ios::binary | std::ios::trunc);
    out << "2\r\n" << fd << "\r\n38400\r\nhostsim\r\n1\r\n" << name << "\r\n" << name
        << "\r\n" << rec.security_level() << "\r\n" << rec.minutes_left() << "\r\n1\r\n"
        << node << "\r\n";
    return static_cast<bool>(out);
}

// Runs the door for the caller; answers its exit code, or -1.
int run_door(const Options& o, const fs::path& dir, const Caller& c) {
    if (!prepare_drop_file(dir, c.node)) return -1;
    if (o.door32 && !write_door32(dir, c.node, c.fd)) return -1;
    std::string sysop = sysop_socket(o, c.node);
    if (!sysop.empty()) log(c, "node " + std::to_string(c.node) + ": sysop socket " + sysop);
    // Browsers speak UTF-8; a telnet caller's client is asked by the door,
    // unless the sysop decided for everyone.
    const std::string charset = c.web ? "utf8" : o.charset;
    log(c, charset.empty() ? "door started"
                           : "door started, " +
                                 std::string(charset == "utf8" ? "UTF-8" : "code page 437"));
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The door inherits the connection; everything else it needs comes
        // from its environment, like a door started by a real host.
        int flags = ::fcntl(c.fd, F_GETFD);
        ::fcntl(c.fd, F_SETFD, flags & ~FD_CLOEXEC);
        std::string com = "fd:" + std::to_string(c.fd) + (c.web ? "" : ",telnet");
        ::setenv("VORLIX_COM1", com.c_str(), 1);
        ::setenv("PCEXPRESS", dir.c_str(), 1);
        // Unset, the door asks the caller's client itself.
        if (charset.empty())
            ::unsetenv("VORLIX_CHARSET");
        else
            ::setenv("VORLIX_CHARSET", charset.c_str(), 1);
        if (!std::getenv("VORLIX_SCREEN")) ::setenv("VORLIX_SCREEN", "headless", 1);
        if (!sysop.empty()) ::setenv("VORLIX_SYSOP", ("unix:" + sysop).c_str(), 1);
        // The sysop's keyboard is the simulator's own business, not the door's.
        int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, 0);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        std::string door = fs::absolute(o.door).string();
        if (o.door32) {
            // As a DOOR32.SYS board: the launcher finds the rest in
            // door32.sys. It is installed beside the door, and built beside us.
            std::string launcher = fs::path(door).parent_path() / "door32";
            if (::access(launcher.c_str(), X_OK) != 0)
                launcher = fs::read_symlink("/proc/self/exe").parent_path() / "door32";
            std::string sys = (dir / "door32.sys").string();
            ::execl(launcher.c_str(), launcher.c_str(), "--door", door.c_str(), "--host", dir.c_str(),
                    sys.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (::chdir(fs::path(door).parent_path().c_str()) != 0) _exit(127);
        std::string node = "-N" + std::to_string(c.node);
        ::execl(door.c_str(), door.c_str(), node.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    bool told = false;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
        // Stopping: the door ends as a board's door would on that signal.
        if (stopping && !told) {
            ::kill(pid, SIGTERM);
            told = true;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One caller, from connect to goodbye.
void serve(const Options& o, Caller& c) {
    std::string tmpl = (fs::temp_directory_path() / "hostsim.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    fs::path dir = tmpl;
    std::error_code ec;
    fs::copy(o.host, dir, fs::copy_options::recursive, ec);
    log(c, "connected");
    TelnetReader in;
    if (!c.web) {
        // Character at a time, and we echo.
        const unsigned char negotiate[] = {IAC, WILL, 1, IAC, WILL, 3, IAC, DO, 3};
        send_all(c.fd,
                 std::string_view(reinterpret_cast<const char*>(negotiate), sizeof negotiate));
    }
    send_all(c.fd, "\r\nWelcome to the Halvenor test board.\r\n");
    while (!stopping) {
        send_all(c.fd, "\r\n[D]oor  [G]oodbye: ");
        int k = in.read_key(c);
        if (k < 0) break;
        if (k == 'g' || k == 'G') {
            send_all(c.fd, "G\r\nGoodbye.\r\n");
            break;
        }
        if (k != 'd' && k != 'D') continue;
        send_all(c.fd, "D\r\n");
        int rc = run_door(o, dir, c);
        log(c, "door ended with exit code " + std::to_string(rc));
        if (!send_all(c.fd,
                      "\x1b[0m\r\nThe door ended with exit code " + std::to_string(rc) + ".\r\n"))
            break;
    }
    if (stopping) send_all(c.fd, "\x1b[0m\r\nThe board is closing. Goodbye.\r\n");
    log(c, stopping ? "hostsim stopped" : "left");
    ::shutdown(c.fd, SHUT_RDWR);
    ::close(c.fd);
    fs::remove_all(dir, ec);
}

// A whole number within [low, high], or nothing.
bool parse_number(const std::string& s, long low, long high, int& out) {
    if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long v = std::stol(s);
    if (v < low || v > high) return false;
    out = static_cast<int>(v);
    return true;
}

[[noreturn]] void bad_option(const std::string& what) {
    std::fprintf(stderr, "hostsim: %s\n", what.c_str());
    usage();
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) bad_option(a + " needs a value");
            return argv[++i];
        };
        if (a == "--port") {
            std::string v = value();
            if (!parse_number(v, 0, 65535, o.port)) bad_option("not a port number (0-65535): " + v);
        } else if (a == "--bind") {
            o.bind = value();
        } else if (a == "--door") {
            o.door = value();
        } else if (a == "--host") {
            o.host = value();
        } else if (a == "--node") {
            std::string v = value();
            if (!parse_number(v, 1, 9, o.node)) bad_option("not a node number (1-9): " + v);
        } else if (a == "--charset") {
            o.charset = value();
            if (o.charset != "utf8" && o.charset != "cp437")
                bad_option("--charset is utf8 or cp437, not " + o.charset);
        } else if (a == "--once") {
            o.once = true;
        } else if (a == "--sysop-dir") {
            o.sysop_dir = value();
        } else if (a == "--door32") {
            o.door32 = true;
        } else if (a == "--web") {
            std::string v = value();
            size_t colon = v.rfind(':');
            o.web_bind = colon == std::string::npos ? "" : v.substr(0, colon);
            // An IPv6 address is written in brackets before its port.
            if (o.web_bind.size() > 2 && o.web_bind.front() == '[' && o.web_bind.back() == ']')
                o.web_bind = o.web_bind.substr(1, o.web_bind.size() - 2);
            std::string port = colon == std::string::npos ? v : v.substr(colon + 1);
            if (!parse_number(port, 0, 65535, o.web_port))
                bad_option("--web wants [HOST:]PORT, not " + v);
#if !HOSTSIM_WEB
            bad_option("--web: this hostsim was built without Boost.Beast");
#endif
        } else if (a == "--web-root") {
            o.web_root = value();
        } else {
            bad_option("unknown option: " + a);
        }
    }
    if (o.door.empty() || o.host.empty()) bad_option("--door and --host are needed");
    if (o.web_port >= 0 && o.web_bind.empty()) o.web_bind = o.bind;
    // door32 takes a socket to be telnet and a serial line to be a tty: a
    // browser's line is neither.
    if (o.web_port >= 0 && o.door32) bad_option("--web and --door32 do not go together");
    std::error_code ec;
    if (!fs::is_directory(o.host, ec)) bad_option("--host is not a directory: " + o.host);
    if (::access(o.door.c_str(), X_OK) != 0 || fs::is_directory(o.door, ec))
        bad_option("--door is not a program: " + o.door);
    return o;
}

std::string peer_address(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    char ip[INET_ADDRSTRLEN] = "?";
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

void on_child(int) {}

// A caller's process holds his connection and nothing of the others'.
void keep_only(int fd) {
    ::close_range(3, static_cast<unsigned>(fd) - 1, 0);
    ::close_range(static_cast<unsigned>(fd) + 1, ~0U, 0);
}

// The web side, when asked for: its process and the socket its callers are
// handed over on.
struct Web {
    pid_t pid = -1;
    int handoff = -1;
};

Web start_web([[maybe_unused]] const Options& o) {
    Web w;
#if HOSTSIM_WEB
    if (o.web_port < 0) return w;
    tools::web::Settings s;
    s.bind = o.web_bind;
    s.port = o.web_port;
    s.root = o.web_root.empty() ? tools::web::default_root() : o.web_root;
    tools::web::Server server;
    std::string err;
    if (!tools::web::start(s, server, err)) {
        std::fprintf(stderr, "hostsim: web page: %s\n", err.c_str());
        std::exit(1);
    }
    w.pid = server.pid;
    w.handoff = server.handoff;
#endif
    return w;
}

// The next browser caller from the web side: his line, or -1.
int take_web_caller([[maybe_unused]] Web& w, [[maybe_unused]] std::string& address) {
#if HOSTSIM_WEB
    int fd = tools::web::take_caller(w.handoff, address);
    if (fd == -1) {
        ::close(w.handoff);
        w.handoff = -1;
    }
    return fd;
#else
    return -1;
#endif
}

void on_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: waits end, and the loops look at stopping
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // A caller's process that ends wakes the listener, which reaps it.
    sa.sa_handler = on_child;
    ::sigaction(SIGCHLD, &sa, nullptr);
}

// The directory of the doors' sysop sockets, made (mode 0700) when it is
// not there; the sockets must be ours alone, as the door checks too.
// Answers what is wrong with it, or empty.
std::string prepare_sysop_dir(const Options& o) {
    const std::string& dir = o.sysop_dir;
    const size_t longest = sizeof(sockaddr_un::sun_path) - 1;
    if (sysop_socket(o, 9).size() > longest)
        return "the sysop socket directory's path is too long for a socket (" +
               std::to_string(longest) + " characters with /node9.sock): " + dir;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return "cannot use the sysop socket directory " + dir + ": " + std::strerror(errno);
        std::error_code ec;
        fs::path parent = fs::absolute(dir).parent_path();
        fs::create_directories(parent, ec);
        if (ec || ::mkdir(dir.c_str(), 0700) != 0 || ::stat(dir.c_str(), &st) != 0)
            return "cannot make the sysop socket directory " + dir + ": " +
                   (ec ? ec.message() : std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) return "the sysop socket directory is not a directory: " + dir;
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
        return "the sysop socket directory must be ours and writable by nobody else: " + dir;
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse_options(argc, argv);
    if (!o.sysop_dir.empty()) {
        if (std::string err = prepare_sysop_dir(o); !err.empty()) {
            std::fprintf(stderr, "hostsim: %s\n", err.c_str());
            return 1;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    on_signals();
    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(o.port));
    if (::inet_pton(AF_INET, o.bind.c_str(), &addr.sin_addr) != 1) {
        std::fprintf(stderr, "hostsim: not an IPv4 address: %s\n", o.bind.c_str());
        return 2;
    }
    if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(ls, SOMAXCONN) != 0) {
        std::fprintf(stderr, "hostsim: cannot listen on %s:%d: %s\n", o.bind.c_str(), o.port,
                     std::strerror(errno));
        return 1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
    std::fprintf(stderr, "hostsim: listening on %s:%d\n", o.bind.c_str(), ntohs(addr.sin_port));
    std::fflush(stderr);
    Web web = start_web(o);
    struct Busy {
        pid_t pid;
        int node;
    };
    std::vector<Busy> callers;
    // Callers told that all nodes are busy: what their client still sends
    // is read until it hangs up (or for a few seconds), so the closing
    // never resets the connection before he has read the news.
    struct Turned {
        int fd;
        std::chrono::steady_clock::time_point until;
    };
    std::vector<Turned> turned;
    while (!stopping) {
        // Finished callers are reaped at once: their end interrupts the poll.
        while (true) {
            pid_t done = ::waitpid(-1, nullptr, WNOHANG);
            if (done <= 0) break;
            if (done == web.pid) {
                std::fprintf(stderr, "hostsim: the web page's server ended\n");
                web.pid = -1;
            }
            std::erase_if(callers, [&](const Busy& b) { return b.pid == done; });
        }
        std::vector<pollfd> p{{ls, POLLIN, 0}, {web.handoff, POLLIN, 0}};
        for (const Turned& t : turned) p.push_back({t.fd, POLLIN, 0});
        if (::poll(p.data(), p.size(), 1000) < 0) continue;
        const auto now = std::chrono::steady_clock::now();
        for (size_t i = 2; i < p.size(); ++i) {
            char buf[512];
            Turned& t = turned[i - 2];
            if (p[i].revents && ::recv(t.fd, buf, sizeof buf, MSG_DONTWAIT) > 0 && now < t.until)
                continue;
            if (p[i].revents || now >= t.until) {
                ::close(t.fd);
                t.fd = -1;
            }
        }
        std::erase_if(turned, [](const Turned& t) { return t.fd < 0; });
        Caller c{-1, {}, o.node};
        if (p[0].revents & POLLIN) {
            c.fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
            if (c.fd >= 0) c.address = peer_address(c.fd);
        } else if (p[1].revents) {
            c.fd = take_web_caller(web, c.address);
            c.web = true;
        }
        const int fd = c.fd;
        if (fd < 0) continue;
        while (c.node <= 9 && std::any_of(callers.begin(), callers.end(),
                                          [&](const Busy& b) { return b.node == c.node; }))
            ++c.node;
        if (c.node > 9) {
            log(c, "all nodes busy");
            send_all(fd, "\r\nAll nodes are busy; call again later.\r\n");
            ::shutdown(fd, SHUT_WR);
            turned.push_back({fd, now + std::chrono::seconds(5)});
            continue;
        }
        if (o.once) {
            ::close(ls);
            serve(o, c);
            if (web.pid > 0) ::kill(web.pid, SIGTERM);
            return 0;
        }
        pid_t pid = ::fork();
        if (pid == 0) {
            keep_only(fd);
            serve(o, c);
            _exit(0);
        }
        if (pid > 0) callers.push_back({pid, c.node});
        ::close(fd);
    }
    for (const Turned& t : turned) ::close(t.fd);
    // Stopping: each caller's process cleans up after itself.
    if (web.pid > 0) callers.push_back({web.pid, 0});
    for (const Busy& b : callers) ::kill(b.pid, SIGTERM);
    for (const Busy& b : callers) ::waitpid(b.pid, nullptr, 0);
    std::fprintf(stderr, "hostsim: stopped\n");
    return 0;
}
