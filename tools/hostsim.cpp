// hostsim: a small host BBS for trying the door as a caller would.
//
// It listens on a TCP port (loopback unless told otherwise) and gives each
// telnet caller a one-line menu. "D" writes the caller's drop file into a
// private copy of the sample host directory, marked remote with ANSI on
// COM1, and starts the door with COM1 behind the caller's own connection
// (VORLIX_COM1=fd:N,telnet). When the door ends, the caller is back at the
// menu with the door's exit code shown; "G" says goodbye.
//
//   hostsim [--port 2323] [--bind 127.0.0.1] --door build/halvenor --host data/host
//           [--node 1] [--once] [--sysop-dir DIR] [--door32]
//
// Each caller has a node of his own, from --node up to 9; a caller who
// finds them all busy is told so. --sysop-dir DIR serves each door's local
// screen and keyboard on DIR/nodeN.sock (VORLIX_SYSOP) and says where, per
// caller. --door32 starts the door as a DOOR32.SYS board does: a door32.sys
// naming the caller's socket, and the door32 launcher beside hostsim.
//
// This is a tool beside the door, not part of it: it talks to Linux
// directly.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <algorithm>
#include <string>
#include <vector>

#include "tools/common/host_fields.hpp"

namespace fs = std::filesystem;

namespace {

struct Options {
    int port = 2323;
    std::string bind = "127.0.0.1";
    std::string door;
    std::string host;
    int node = 1;
    bool once = false;  // serve one caller, then stop (tests)
    std::string sysop_dir;
    bool door32 = false;
};

void usage() {
    std::fprintf(stderr,
                 "usage: hostsim --door PROGRAM --host DIRECTORY [--port N] [--bind ADDRESS]"
                 " [--node 1..9] [--once] [--sysop-dir DIR] [--door32]\n");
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

// Reads one key of the caller, skipping telnet commands and line-end
// padding; -1 when he has gone.
int read_key(int fd) {
    enum { DATA, IAC, OPTION, SUB, SUB_IAC } state = DATA;
    for (;;) {
        unsigned char c;
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        switch (state) {
            case DATA:
                if (c == 255)
                    state = IAC;
                else if (c != 0 && c != '\n')
                    return c;
                break;
            case IAC:
                if (c == 255) return 255;
                state = c == 250 ? SUB : (c >= 251 && c <= 254) ? OPTION : DATA;
                break;
            case OPTION:
                state = DATA;
                break;
            case SUB:
                if (c == 255) state = SUB_IAC;
                break;
            case SUB_IAC:
                state = c == 240 ? DATA : SUB;
                break;
        }
    }
}

// The node's host file named prefix + node; made from the sample's file of
// another node when the sample has none for this one.
fs::path node_file(const fs::path& dir, const std::string& prefix, int node) {
    std::string want = prefix + std::to_string(node);
    fs::path other;
    for (auto& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (strcasecmp(name.c_str(), want.c_str()) == 0) return e.path();
        if (name.size() == want.size() && strncasecmp(name.c_str(), prefix.c_str(), prefix.size()) == 0)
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
    std::string err = tools::set_fields(*tools::find_kind("drop"), drop.string(), 0,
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

// Runs the door for the caller on fd; answers its exit code, or -1.
int run_door(const Options& o, const fs::path& dir, int fd, int node) {
    if (!prepare_drop_file(dir, node)) return -1;
    if (o.door32 && !write_door32(dir, node, fd)) return -1;
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The door inherits the connection; everything else it needs comes
        // from its environment, like a door started by a real host.
        int flags = ::fcntl(fd, F_GETFD);
        ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
        if (!std::getenv("VORLIX_SCREEN")) ::setenv("VORLIX_SCREEN", "headless", 1);
        std::string sysop = sysop_socket(o, node);
        if (!sysop.empty()) ::setenv("VORLIX_SYSOP", ("unix:" + sysop).c_str(), 1);
        // The sysop's keyboard is the simulator's own business, not the door's.
        int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, 0);
        std::string door = fs::absolute(o.door).string();
        if (o.door32) {
            // As a DOOR32.SYS board: the launcher finds the rest in door32.sys.
            std::string self = fs::read_symlink("/proc/self/exe").parent_path() / "door32";
            std::string sys = (dir / "door32.sys").string();
            ::execl(self.c_str(), self.c_str(), "--door", door.c_str(), "--host", dir.c_str(),
                    sys.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        std::string com = "fd:" + std::to_string(fd) + ",telnet";
        ::setenv("VORLIX_COM1", com.c_str(), 1);
        ::setenv("PCEXPRESS", dir.c_str(), 1);
        if (::chdir(fs::path(door).parent_path().c_str()) != 0) _exit(127);
        std::string n = "-N" + std::to_string(node);
        ::execl(door.c_str(), door.c_str(), n.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One caller, from connect to goodbye.
void serve(const Options& o, int fd, int node) {
    std::string tmpl = (fs::temp_directory_path() / "hostsim.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    fs::path dir = tmpl;
    std::error_code ec;
    fs::copy(o.host, dir, fs::copy_options::recursive, ec);
    // Character at a time, and we echo.
    const unsigned char negotiate[] = {255, 251, 1, 255, 251, 3, 255, 253, 3};
    send_all(fd, std::string_view(reinterpret_cast<const char*>(negotiate), sizeof negotiate));
    send_all(fd, "\r\nWelcome to the Halvenor test board.\r\n");
    for (;;) {
        send_all(fd, "\r\n[D]oor  [G]oodbye: ");
        int k = read_key(fd);
        if (k < 0) break;
        if (k == 'g' || k == 'G') {
            send_all(fd, "G\r\nGoodbye.\r\n");
            break;
        }
        if (k != 'd' && k != 'D') continue;
        send_all(fd, "D\r\n");
        if (std::string sysop = sysop_socket(o, node); !sysop.empty()) {
            std::fprintf(stderr, "hostsim: node %d: sysop socket %s\n", node, sysop.c_str());
            std::fflush(stderr);
        }
        int rc = run_door(o, dir, fd, node);
        std::fprintf(stderr, "hostsim: door ended with exit code %d\n", rc);
        if (!send_all(fd, "\x1b[0m\r\nThe door ended with exit code " + std::to_string(rc) +
                              ".\r\n"))
            break;
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    fs::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--port")
            o.port = std::atoi(value().c_str());
        else if (a == "--bind")
            o.bind = value();
        else if (a == "--door")
            o.door = value();
        else if (a == "--host")
            o.host = value();
        else if (a == "--node")
            o.node = std::atoi(value().c_str());
        else if (a == "--once")
            o.once = true;
        else if (a == "--sysop-dir")
            o.sysop_dir = value();
        else if (a == "--door32")
            o.door32 = true;
        else {
            usage();
            return 2;
        }
    }
    if (o.door.empty() || o.host.empty() || o.node < 1 || o.node > 9 || o.port < 0 ||
        o.port > 65535) {
        usage();
        return 2;
    }
    if (!o.sysop_dir.empty()) {
        // The doors' sockets must be ours alone.
        std::error_code ec;
        fs::create_directories(o.sysop_dir, ec);
        ::chmod(o.sysop_dir.c_str(), 0700);
    }
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGCHLD, SIG_DFL);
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
    if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 8) != 0) {
        std::fprintf(stderr, "hostsim: cannot listen on %s:%d: %s\n", o.bind.c_str(), o.port,
                     std::strerror(errno));
        return 1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
    std::fprintf(stderr, "hostsim: listening on %s:%d\n", o.bind.c_str(), ntohs(addr.sin_port));
    std::fflush(stderr);
    std::map<pid_t, int> busy;  // callers' processes and their nodes
    for (;;) {
        int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        // Callers whose doors have ended free their nodes.
        pid_t done;
        while ((done = ::waitpid(-1, nullptr, WNOHANG)) > 0) busy.erase(done);
        int node = o.node;
        while (node <= 9 && std::any_of(busy.begin(), busy.end(),
                                        [&](const auto& b) { return b.second == node; }))
            ++node;
        if (node > 9) {
            send_all(fd, "\r\nAll nodes are busy; call again later.\r\n");
            ::close(fd);
            continue;
        }
        if (o.once) {
            ::close(ls);
            serve(o, fd, node);
            return 0;
        }
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ls);
            serve(o, fd, node);
            _exit(0);
        }
        if (pid > 0) busy[pid] = node;
        ::close(fd);
    }
}
