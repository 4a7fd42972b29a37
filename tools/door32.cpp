// door32: starts the door the way Linux boards start their doors, from a
// DOOR32.SYS and the caller's line inherited as a descriptor.
//
//   door32 [--door PROGRAM] [--host DIRECTORY] [--name real|handle]
//          [--ttype-wait MS] DOOR32.SYS [DOOR SWITCHES...]
//
// It reads DOOR32.SYS (the name found without regard to case), makes a
// private host directory (a copy of --host when given) with the drop file
// and host configuration of that node built from it, starts the door there
// with the caller's line (VORLIX_COM1=fd:N,telnet for a socket, fd:N for a
// serial tty, none for a local call) and ends with the door's exit code,
// the directory removed. DOOR32.SYS has no write-back: the board keeps its
// own accounts, so nothing of the call goes back into it.
//
// The door is halvenor beside this program unless --door says otherwise.
// The page shows the user's real name (line 6), or his handle (line 7)
// with --name handle. When the board leaves VORLIX_CHARSET unset and the
// caller is on telnet, the door asks his terminal type itself; --ttype-wait 0
// keeps it from asking (code page 437).
//
// A tool beside the door, not part of it: it talks to Linux directly.
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tools/common/host_fields.hpp"

namespace fs = std::filesystem;

namespace {

enum class Comm { local = 0, serial = 1, telnet = 2 };

struct Door32 {
    Comm comm = Comm::local;
    int handle = -1;
    long baud = 0;
    std::string software;
    long record = 0;
    std::string real_name, handle_name;
    long level = 0;
    long minutes = 0;
    long emulation = 0;
    long node = 0;
};

struct Options {
    std::string door;
    std::string host;
    bool show_handle = false;
    int ttype_wait_ms = 1000;
    std::string drop_path;
    std::vector<std::string> door_args;
};

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "door32: %s\n", why.c_str());
    std::exit(2);
}

[[noreturn]] void usage() {
    fail("usage: door32 [--door PROGRAM] [--host DIRECTORY] [--name real|handle] "
         "[--ttype-wait MS] DOOR32.SYS [DOOR SWITCHES...]");
}

// A command line we cannot take: what is wrong with it, then the usage.
[[noreturn]] void bad_option(const std::string& why) {
    std::fprintf(stderr, "door32: %s\n", why.c_str());
    usage();
}

// The entry of dir whose name equals name without regard to case.
std::optional<fs::path> find_nocase(const fs::path& dir, const std::string& name) {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir.empty() ? fs::path(".") : dir, ec))
        if (strcasecmp(e.path().filename().c_str(), name.c_str()) == 0) return e.path();
    return std::nullopt;
}

// The DOOR32.SYS named: as given, else the same name in another case, or
// door32.sys in a directory given instead of a file.
fs::path locate(const std::string& given) {
    fs::path p(given);
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
        if (auto f = find_nocase(p, "door32.sys")) return *f;
        fail("no door32.sys in " + given);
    }
    if (fs::exists(p, ec)) return p;
    if (auto f = find_nocase(p.parent_path(), p.filename().string())) return *f;
    return p;
}

const char* const LINE_NAMES[] = {
    "the comm type",  "the comm handle", "the baud rate",     "the board's software name",
    "the user's record number", "the user's real name", "the user's handle",
    "the security level", "the minutes left", "the emulation", "the node number"};

// A value as an error line shows it: at most 60 characters, so that a line
// of a megabyte does not flood the board's log; no UTF-8 character is split.
std::string shown(const std::string& s) {
    constexpr size_t MOST = 60;
    if (s.size() <= MOST) return s;
    size_t cut = MOST;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return s.substr(0, cut) + "\u2026";
}

long number(const std::vector<std::string>& lines, int n, long lo, long hi) {
    std::string s = lines[static_cast<size_t>(n - 1)];
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    size_t start = s.find_first_not_of(" \t");
    s = start == std::string::npos ? "" : s.substr(start);
    char* end = nullptr;
    errno = 0;
    long v = s.empty() ? 0 : std::strtol(s.c_str(), &end, 10);
    std::string where = "DOOR32.SYS line " + std::to_string(n) + " (" + LINE_NAMES[n - 1] + ")";
    if (s.empty() || *end != '\0' || errno == ERANGE)
        fail(where + " is not a number: \"" + shown(s) + "\"");
    if (v < lo || v > hi)
        fail(where + " must be " + std::to_string(lo) + " to " + std::to_string(hi) + ": " +
             shown(s));
    return v;
}

Door32 read_door32(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path.string() + ": " + std::strerror(errno));
    std::vector<std::string> lines;
    std::string line;
    while (lines.size() < 11 && std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    if (lines.size() < 11)
        fail("DOOR32.SYS line " + std::to_string(lines.size() + 1) + " (" +
             LINE_NAMES[lines.size()] + ") is missing in " + path.string());
    Door32 d;
    d.comm = static_cast<Comm>(number(lines, 1, 0, 2));
    d.handle = static_cast<int>(number(lines, 2, 0, INT32_MAX));
    d.baud = number(lines, 3, 0, INT32_MAX);
    d.software = lines[3];
    d.record = number(lines, 5, 0, INT32_MAX);
    d.real_name = lines[5];
    d.handle_name = lines[6];
    d.level = number(lines, 8, 0, 65535);
    d.minutes = number(lines, 9, -32768, 32767);
    d.emulation = number(lines, 10, 0, 255);
    d.node = number(lines, 11, 0, 255);
    if (d.comm != Comm::local) {
        struct stat st {};
        std::string where = "DOOR32.SYS line 2 (the comm handle): " + std::to_string(d.handle);
        if (::fstat(d.handle, &st) != 0) fail(where + " is not an open descriptor");
        if (d.comm == Comm::telnet && !S_ISSOCK(st.st_mode)) fail(where + " is not a socket");
        if (d.comm == Comm::serial && ::isatty(d.handle) != 1) fail(where + " is not a tty");
    }
    return d;
}

// ---------------------------------------------------------------------------
// The private host directory.

std::string file_of(const fs::path& dir, const std::string& name) {
    if (auto f = find_nocase(dir, name)) return f->string();
    return (dir / name).string();
}

// Answers an error, or empty.
std::string write_host_files(const fs::path& dir, const Door32& d, int digit, bool show_handle) {
    using tools::escape;
    const tools::Kind& drop = *tools::find_kind("drop");
    const tools::Kind& config = *tools::find_kind("config");
    std::vector<tools::Assignment> drop_fields = {
        {"user_name", escape(show_handle ? d.handle_name : d.real_name)},
        {"security_level", std::to_string(d.level)},
        {"minutes_left", std::to_string(d.minutes)},
        {"ansi", d.emulation >= 1 ? "1" : "0"},
        {"local_call", d.comm == Comm::local ? "1" : "0"},
        {"comm_port", "1"},
        {"comm_driver", "0"},
        {"node", std::to_string(d.node)},
        {"connect_rate", std::to_string(d.baud)},
        {"lock_rate", std::to_string(d.baud)},
    };
    std::string drop_file = file_of(dir, "PCEDOOR.DA" + std::to_string(digit));
    std::string config_file = file_of(dir, "EXPRESS.CF" + std::to_string(digit));
    std::vector<tools::Assignment> config_fields;
    // A board name from the copied configuration stays; else the board's
    // software stands for it.
    runtime::HostConfigRecord c;
    tools::read_record(config_file, c);
    if (c.text(runtime::HostConfigRecord::BOARD_NAME).empty())
        config_fields.push_back({"board_name", escape(d.software)});
    std::vector<std::string> notes;
    for (auto [kind, file, fields] : {std::tuple{&drop, drop_file, drop_fields},
                                      std::tuple{&config, config_file, config_fields}}) {
        std::string err = tools::set_fields(*kind, file, 1, fields, &notes);
        if (!err.empty()) return err;
    }
    for (const std::string& n : notes) std::fprintf(stderr, "door32: %s\n", n.c_str());
    return {};
}

fs::path make_host_dir(const std::string& copy_of) {
    std::string t = (fs::temp_directory_path() / "door32.XXXXXX").string();
    if (!::mkdtemp(t.data())) fail("cannot make a host directory: " + std::string(std::strerror(errno)));
    fs::path dir = t;
    if (!copy_of.empty()) {
        std::error_code ec;
        fs::copy(copy_of, dir, fs::copy_options::recursive, ec);
        if (ec) {
            fs::remove_all(dir, ec);
            fail("cannot copy the host directory " + copy_of);
        }
    }
    return dir;
}

fs::path own_directory(const char* argv0) {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) self = fs::absolute(argv0);
    return self.parent_path();
}

// ---------------------------------------------------------------------------
// The door's run.

volatile sig_atomic_t g_child = 0;

void pass_on(int sig) {
    if (g_child > 0) ::kill(g_child, sig);
}

int run_door(const Options& o, const Door32& d, const fs::path& dir, int digit) {
    std::string door = fs::absolute(o.door).string();
    std::vector<std::string> args = {door, "-N" + std::to_string(digit)};
    args.insert(args.end(), o.door_args.begin(), o.door_args.end());
    // The board's signals to us (a stop of the board, a hang-up) are the
    // door's. A terminal's Ctrl-C or Ctrl-\ reaches the door by itself (it is
    // in our process group); we wait for its end.
    for (int sig : {SIGTERM, SIGHUP}) {
        struct sigaction sa {};
        sa.sa_handler = pass_on;
        sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, nullptr);
    }
    for (int sig : {SIGINT, SIGQUIT}) ::signal(sig, SIG_IGN);
    pid_t pid = ::fork();
    if (pid < 0) fail("cannot start the door: " + std::string(std::strerror(errno)));
    if (pid == 0) {
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::signal(sig, SIG_DFL);
        ::setenv("PCEXPRESS", dir.c_str(), 1);
        if (d.comm == Comm::local) {
            ::unsetenv("VORLIX_COM1");
        } else {
            int flags = ::fcntl(d.handle, F_GETFD);
            ::fcntl(d.handle, F_SETFD, flags & ~FD_CLOEXEC);
            std::string com =
                "fd:" + std::to_string(d.handle) + (d.comm == Comm::telnet ? ",telnet" : "");
            ::setenv("VORLIX_COM1", com.c_str(), 1);
        }
        if (::chdir(fs::path(door).parent_path().c_str()) != 0) _exit(127);
        std::vector<char*> av;
        for (auto& a : args) av.push_back(a.data());
        av.push_back(nullptr);
        ::execv(door.c_str(), av.data());
        std::fprintf(stderr, "door32: cannot run %s: %s\n", door.c_str(), std::strerror(errno));
        _exit(127);
    }
    g_child = pid;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    g_child = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Options parse(int argc, char** argv) {
    Options o;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) bad_option(a + " needs a value");
            return argv[++i];
        };
        if (a == "--door")
            o.door = value();
        else if (a == "--host")
            o.host = value();
        else if (a == "--name") {
            std::string v = value();
            if (v != "real" && v != "handle")
                bad_option("--name is real or handle, not \"" + v + "\"");
            o.show_handle = v == "handle";
        } else if (a == "--ttype-wait") {
            std::string v = value();
            if (v.empty() || v.size() > 5 ||
                v.find_first_not_of("0123456789") != std::string::npos || std::stoi(v) > 60000)
                bad_option("--ttype-wait is a number of milliseconds from 0 to 60000, not \"" + v +
                           "\"");
            o.ttype_wait_ms = std::stoi(v);
        } else if (a.starts_with("--"))
            bad_option("unknown option: " + a);
        else
            break;
    }
    if (i >= argc) bad_option("the DOOR32.SYS to start the door from is missing");
    o.drop_path = argv[i++];
    for (; i < argc; ++i) o.door_args.emplace_back(argv[i]);
    if (o.door.empty()) o.door = (own_directory(argv[0]) / "halvenor").string();
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    Options o = parse(argc, argv);
    Door32 d = read_door32(locate(o.drop_path));
    // The door's files name their node with one digit; a board's node above
    // 9 keeps its number in the drop file.
    int digit = d.node <= 9 ? static_cast<int>(d.node) : 0;
    // Left unset, the door asks a telnet caller's terminal type itself.
    if (o.ttype_wait_ms <= 0 && !std::getenv("VORLIX_CHARSET"))
        ::setenv("VORLIX_CHARSET", "cp437", 1);
    fs::path dir = make_host_dir(o.host);
    std::error_code ec;
    if (std::string err = write_host_files(dir, d, digit, o.show_handle); !err.empty()) {
        fs::remove_all(dir, ec);
        fail(err);
    }
    int rc = run_door(o, d, dir, digit);
    fs::remove_all(dir, ec);
    return rc;
}
