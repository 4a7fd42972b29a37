// Running the built door as a host BBS runs it, for the end-to-end tests: a
// private host directory with the caller's drop file, the door as a child
// process or inside a detached tmux session (the sysop's terminal), and the
// caller's end of the line collected into a terminal screen. Every wait has
// a deadline, so a door that hangs fails the test instead of stopping it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/door.hpp"
#include "tests/support/files.hpp"
#include "tests/e2e/support/vterm_screen.hpp"

namespace e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using runtime::DropFileRecord;
using std::chrono::milliseconds;

// The text the page's prompt shows once its colour codes are taken out.
inline constexpr std::string_view PROMPT = "Please press <REtURN!>";
inline constexpr std::string_view TAG = "(Brumvale)";
// The sample caller's minutes left as the tests store them.
inline constexpr int16_t MINUTES_LEFT = 47;

// VORLIX_DOOR: another build of the door (a bench's before and after).
inline std::string door_binary() {
    if (const char* other = std::getenv("VORLIX_DOOR")) return other;
    return std::string(VORLIX_BINARY_DIR) + "/halvenor";
}
inline std::string tool_binary(const char* name) {
    return std::string(VORLIX_BINARY_DIR) + "/" + name;
}

// Whole files, by the names these tests use (tests/support/files.hpp).
inline std::string read_file(const fs::path& p) { return test_support::slurp(p); }
inline void write_file(const fs::path& p, std::string_view s) { test_support::spit(p, s); }

// Polls cond every few milliseconds until it holds or the time is up.
inline bool eventually(const std::function<bool()>& cond, milliseconds limit) {
    auto end = Clock::now() + limit;
    for (;;) {
        if (cond()) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

using test_support::TempDir;

// A private copy of the sample host directory, its node-1 drop file set up
// for a remote ANSI caller on COM1 through the UART driver.
class HostDir {
  public:
    explicit HostDir(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir_);
        fs::copy(fs::path(VORLIX_SOURCE_DIR) / "data" / "host", dir_,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        for (auto& e : fs::directory_iterator(dir_))
            if (strcasecmp(e.path().filename().c_str(), "PCEDOOR.DA1") == 0) drop_ = e.path();
        if (drop_.empty()) drop_ = dir_ / "PCEDOOR.DA1";
        DropFileRecord r = drop();
        r.set_u8(DropFileRecord::LOCAL_CALL, 0);
        r.set_u8(DropFileRecord::ANSI, 1);
        r.set_u8(DropFileRecord::COMM_PORT, 1);
        r.set_u8(DropFileRecord::COMM_DRIVER, 0);
        r.set_u8(DropFileRecord::NODE, 1);
        r.set_minutes_left(MINUTES_LEFT);
        set_drop(r);
    }
    const fs::path& path() const { return dir_; }
    DropFileRecord drop() const {
        DropFileRecord r;
        std::string b = read_file(drop_);
        std::memcpy(r.bytes, b.data(), std::min(b.size(), sizeof r.bytes));
        return r;
    }
    // Stores the record dated long ago, so a write-back shows in the date.
    void set_drop(const DropFileRecord& r) {
        write_file(drop_, std::string_view(reinterpret_cast<const char*>(r.bytes), sizeof r.bytes));
        utimbuf old{946684800, 946684800};  // 2000-01-01
        ::utime(drop_.c_str(), &old);
    }
    bool drop_written_back() const {
        struct stat st {};
        return ::stat(drop_.c_str(), &st) == 0 && st.st_mtime > 946684800;
    }

  private:
    fs::path dir_, drop_;
};

// The door's environment: what a host BBS gives it, and the machine's setup.
inline std::vector<std::string> door_environment(const HostDir& host, const std::string& com1,
                                                 const std::string& screen,
                                                 std::vector<std::string> more = {}) {
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",  "HOME=" + host.path().string(), "PCEXPRESS=" + host.path().string(),
        "VORLIX_COM1=" + com1, "VORLIX_SCREEN=" + screen,      "VORLIX_TIME=2026-03-14T15:09:26"};
    // A variable given again in more takes the place of the default.
    for (auto& m : more) {
        std::string name = m.substr(0, m.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        env.push_back(m);
    }
    return env;
}

// A child process; killed at destruction if still running.
class Child {
  public:
    // fds: (descriptor of ours, number in the child); everything else of
    // ours is closed in the child.
    Child(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& cwd,
          std::vector<std::pair<int, int>> fds) {
        std::vector<char*> av, ev;
        for (auto& a : argv) av.push_back(a.data());
        av.push_back(nullptr);
        for (auto& e : env) ev.push_back(e.data());
        ev.push_back(nullptr);
        std::string dir = cwd.string();
        // Without a line of its own there, standard input is a pipe that
        // never brings a key (never the test's terminal), standard output
        // goes nowhere.
        bool has_in = false, has_out = false;
        for (auto& f : fds) {
            has_in |= f.second == 0;
            has_out |= f.second == 1;
        }
        int keys[2] = {-1, -1};
        if (!has_in && ::pipe2(keys, O_CLOEXEC) == 0) {
            fds.emplace_back(keys[0], 0);
            no_keys_ = keys[1];
        }
        int null_fd = has_out ? -1 : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd >= 0) fds.emplace_back(null_fd, 1);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Moved out of the way first, so a target number never clobbers
            // a source still to come.
            std::vector<int> moved;
            for (auto& [from, to] : fds) moved.push_back(::fcntl(from, F_DUPFD, 100));
            for (size_t i = 0; i < fds.size(); ++i) ::dup2(moved[i], fds[i].second);
            for (int fd = 3; fd < 1024; ++fd) {
                bool wanted = false;
                for (auto& f : fds) wanted |= f.second == fd;
                if (!wanted) ::close(fd);
            }
            ::signal(SIGPIPE, SIG_DFL);
            if (::chdir(dir.c_str()) != 0) _exit(126);
            ::execve(av[0], av.data(), ev.data());
            _exit(127);
        }
        if (keys[0] >= 0) ::close(keys[0]);
        if (null_fd >= 0) ::close(null_fd);
    }
    ~Child() {
        if (pid_ > 0 && !code_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (no_keys_ >= 0) ::close(no_keys_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The exit code (128 + signal), or nothing when it still runs at the limit.
    std::optional<int> wait(milliseconds limit) {
        if (code_) return code_;
        auto end = Clock::now() + limit;
        for (;;) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return code_;
            }
            if (Clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(milliseconds(5));
        }
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int no_keys_ = -1;
    std::optional<int> code_;
};

// The door as a direct child of the test, its local screen kept in memory
// and written as text on standard error at the end (collected here).
class DumpedDoor {
  public:
    // line: (descriptor of ours, number in the door) for the line's ends.
    DumpedDoor(const HostDir& host, const std::string& com1,
               std::vector<std::pair<int, int>> line = {}, std::vector<std::string> more_env = {},
               std::vector<std::string> args = {"-N1"}) {
        int err[2];
        if (::pipe2(err, O_CLOEXEC) != 0) std::abort();
        err_ = err[0];
        line.emplace_back(err[1], 2);
        args.insert(args.begin(), door_binary());
        child_.emplace(std::move(args), door_environment(host, com1, "dump", std::move(more_env)),
                       fs::path(door_binary()).parent_path(), std::move(line));
        ::close(err[1]);
    }
    ~DumpedDoor() {
        child_.reset();
        ::close(err_);
    }
    DumpedDoor(const DumpedDoor&) = delete;
    DumpedDoor& operator=(const DumpedDoor&) = delete;

    std::optional<int> wait(milliseconds limit) { return child_->wait(limit); }
    pid_t pid() const { return child_->pid(); }
    // Everything the door wrote on standard error (once it has ended).
    std::string err() {
        char buf[4096];
        ssize_t n;
        int flags = ::fcntl(err_, F_GETFL);
        ::fcntl(err_, F_SETFL, flags | O_NONBLOCK);
        while ((n = ::read(err_, buf, sizeof buf)) > 0)
            err_text_.append(buf, static_cast<size_t>(n));
        return err_text_;
    }

  private:
    std::optional<Child> child_;
    int err_ = -1;
    std::string err_text_;
};

// Runs a command line and answers its standard output (tmux commands).
// The processes whose parent is pid (zombies included).
inline std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    for (auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and the read.
        std::string stat;
        try {
            stat = read_file(e.path() / "stat");
        } catch (const std::exception&) {
            continue;
        }
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid)
            out.push_back(std::atoi(e.path().filename().c_str()));
    }
    return out;
}

inline std::string command_output(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

inline std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The door's command line for a shell.
inline std::string door_command(const std::string& args = "-N1") {
    return shell_quote(door_binary()) + " " + args;
}

// The sysop's terminal: a detached tmux session of 80x25 (or more rows) with its own
// server, running a bash script in the door's directory. The exit code of
// the script's command lands in a file.
class Tmux {
  public:
    // before/after: bash lines around the command (the door, or a host
    // that starts it), whose standard error goes to a file (err()).
    Tmux(const fs::path& dir, const std::vector<std::string>& env, const std::string& command,
         const std::string& before = "", const std::string& after = "", int rows = 25)
        : dir_(dir), socket_(dir / "tmux.sock") {
        write_file(dir_ / "tmux.conf", "set -g status off\nset -g remain-on-exit on\n");
        std::string script =
            "cd " + shell_quote(fs::path(door_binary()).parent_path().string()) + "\n";
        for (auto& e : env) script += "export " + shell_quote(e) + "\n";
        script += before + "\n";
        script += command + " 2>" + shell_quote((dir_ / "door.err").string()) + "\n";
        script += "echo $? >" + shell_quote((dir_ / "rc.tmp").string()) + " && mv " +
                  shell_quote((dir_ / "rc.tmp").string()) + " " +
                  shell_quote((dir_ / "rc").string()) + "\n";
        // The pane stays as the door left it until the test is done.
        script += after + "\nsleep 60\n";
        write_file(dir_ / "run.sh", script);
        run("-f " + shell_quote((dir_ / "tmux.conf").string()) +
            " new-session -d -s door -x 80 -y " + std::to_string(rows) + " " +
            shell_quote("bash " + shell_quote((dir_ / "run.sh").string())));
    }
    ~Tmux() { run("kill-server"); }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    std::string capture() { return run("capture-pane -t door -e -p -N"); }
    // The pane as plain text, one line a row.
    std::string text() { return run("capture-pane -t door -p"); }
    bool wait_for_text(std::string_view want, milliseconds limit) {
        return eventually([&] { return text().find(want) != std::string::npos; }, limit);
    }
    void screen(VtermScreen& into) { into.feed_capture(capture()); }
    void send_keys(const std::string& keys) { run("send-keys -t door " + keys); }
    std::optional<int> exit_code() const {
        std::string s = read_file(dir_ / "rc");
        if (s.empty()) return std::nullopt;
        return std::atoi(s.c_str());
    }
    std::optional<int> wait_exit(milliseconds limit) {
        std::optional<int> rc;
        eventually([&] { return (rc = exit_code()).has_value(); }, limit);
        return rc;
    }
    std::string err() const { return read_file(dir_ / "door.err"); }

  private:
    std::string run(const std::string& args) const {
        return command_output("LANG=C.UTF-8 tmux -u -S " + shell_quote(socket_.string()) + " " +
                              args + " 2>/dev/null");
    }
    fs::path dir_, socket_;
};

// The caller's end of the line: what arrives goes into his terminal.
class Caller {
  public:
    // utf8: his terminal speaks UTF-8 (else code page 437).
    explicit Caller(int fd = -1, bool telnet = false, bool utf8 = false)
        : fd_(fd), telnet_(telnet), utf8_(utf8) {}
    ~Caller() { close(); }
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;

    void attach(int fd) { fd_ = fd; }
    int fd() const { return fd_; }
    // What his telnet client says when the door asks its terminal type: a
    // name; nothing (he refuses, the default); or, with silent, no answer
    // at all.
    void set_terminal_type(std::optional<std::string> type, bool silent = false) {
        terminal_type_ = std::move(type);
        silent_ = silent;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool send(std::string_view s) {
        while (!s.empty()) {
            ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == ENOTSOCK) n = ::write(fd_, s.data(), s.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            s.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    // Takes what arrives within wait; false at end of file. A screen the
    // door clears at once is still seen: what follows a clear is drawn by
    // the next call.
    bool pump(milliseconds wait = milliseconds(20)) {
        if (unseen_.empty()) {
            if (fd_ < 0 || eof_) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
            char buf[65536];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
            if (n <= 0) {
                eof_ = true;  // a pty's far side closing reads as EIO
                return false;
            }
            std::string_view in(buf, static_cast<size_t>(n));
            received_.append(in);
            unseen_ = telnet_ ? strip_telnet(in) : std::string(in);
            data_ += unseen_;
        }
        size_t clear = unseen_.find("\x1b[2J", 1);
        std::string data = unseen_.substr(0, clear);
        unseen_.erase(0, clear == std::string::npos ? unseen_.size() : clear);
        if (utf8_)
            screen_.feed_utf8(data);
        else
            screen_.feed_cp437(data);
        std::string answer = screen_.take_output();
        if (!answer.empty()) send(answer);
        return true;
    }
    // Reads until cond holds, the line ends or the time is up.
    bool wait_for(const std::function<bool()>& cond, milliseconds limit) {
        auto end = Clock::now() + limit;
        while (!cond()) {
            if (Clock::now() >= end) return false;
            if (!pump() && !cond()) return false;
        }
        return true;
    }
    bool wait_for_text(std::string_view s, milliseconds limit) {
        return wait_for([&] { return screen_.contains(s); }, limit);
    }
    // The far end closed the line within the time.
    bool wait_eof(milliseconds limit) {
        auto end = Clock::now() + limit;
        while ((!eof_ || !unseen_.empty()) && Clock::now() < end) pump();
        return eof_;
    }
    bool eof() const { return eof_; }
    const VtermScreen& screen() const { return screen_; }
    const std::string& received() const { return received_; }
    // The same without telnet's commands.
    const std::string& data() const { return data_; }

  private:
    // The data of a telnet stream (commands and subnegotiations dropped,
    // doubled 0xFF as one), carried across reads.
    std::string strip_telnet(std::string_view in) {
        std::string out;
        for (char ch : in) {
            auto c = static_cast<unsigned char>(ch);
            switch (tstate_) {
                case 0:
                    if (c == 255)
                        tstate_ = 1;
                    else
                        out += ch;
                    break;
                case 1:
                    if (c == 255) {
                        out += ch;
                        tstate_ = 0;
                    } else {
                        verb_ = c;
                        sub_.clear();
                        tstate_ = c == 250 ? 3 : (c >= 251 && c <= 254) ? 2 : 0;
                    }
                    break;
                case 2:
                    if (verb_ == 253 && c == 24) answer_terminal_type(false);
                    tstate_ = 0;
                    break;
                case 3:
                    if (c == 255)
                        tstate_ = 4;
                    else
                        sub_ += ch;
                    break;
                case 4:
                    if (c == 240 && sub_ == std::string({24, 1})) answer_terminal_type(true);
                    tstate_ = c == 240 ? 0 : 3;
                    break;
            }
        }
        return out;
    }

    // DO TERMINAL-TYPE (or, with send, its request) came.
    void answer_terminal_type(bool send_it) {
        if (silent_) return;
        if (!terminal_type_) {
            if (!send_it && !refused_) send(std::string({'\xFF', '\xFC', 24}));
            refused_ = true;
        } else if (!send_it) {
            if (!agreed_) send(std::string({'\xFF', '\xFB', 24}));
            agreed_ = true;
        } else if (agreed_) {
            send(std::string({'\xFF', '\xFA', 24, 0}) + *terminal_type_ + std::string({'\xFF', '\xF0'}));
        }
    }

    int fd_;
    bool telnet_;
    bool utf8_;
    std::optional<std::string> terminal_type_;
    bool silent_ = false, refused_ = false, agreed_ = false;
    uint8_t verb_ = 0;
    std::string sub_;
    int tstate_ = 0;
    bool eof_ = false;
    std::string received_, data_;
    std::string unseen_;  // read, not yet drawn
    VtermScreen screen_;
};

// Loopback sockets.
inline int listen_loopback(int& port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) {
        ::close(s);
        return -1;
    }
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
}
// A port nobody listens on just now.
inline int free_port() {
    int port = 0;
    int s = listen_loopback(port);
    if (s >= 0) ::close(s);
    return port;
}
inline int accept_within(int listener, milliseconds limit) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}
// Connects, trying again while nobody listens yet.
inline int connect_within(int port, milliseconds limit) {
    auto end = Clock::now() + limit;
    for (;;) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
        ::close(s);
        if (Clock::now() >= end) return -1;
        std::this_thread::sleep_for(milliseconds(20));
    }
}

// A tcp: line the test answers; the door dials it.
// A telnet client on a terminal of 80x25 that says it is term, calling
// port on loopback; the test reads the terminal's master. Killed at the end.
struct TelnetClient {
    pid_t pid = -1;
    int master = -1;
    TelnetClient(const std::string& port, const std::string& term) {
        winsize ws{};
        ws.ws_row = ROWS;
        ws.ws_col = COLS;
        pid = ::forkpty(&master, nullptr, nullptr, &ws);
        if (pid == 0) {
            std::string term_env = "TERM=" + term;
            char* env[] = {term_env.data(), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
            ::execle("/usr/bin/telnet", "telnet", "-8", "127.0.0.1", port.c_str(),
                     static_cast<char*>(nullptr), env);
            _exit(127);
        }
    }
    ~TelnetClient() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    TelnetClient(const TelnetClient&) = delete;
    TelnetClient& operator=(const TelnetClient&) = delete;
};

struct DialledLine {
    int listener = -1, port = 0;
    DialledLine() { listener = listen_loopback(port); }
    ~DialledLine() { ::close(listener); }
    std::string com1(const std::string& options = "") const {
        return "tcp:127.0.0.1:" + std::to_string(port) + options;
    }
    int answer() const {
        int fd = accept_within(listener, milliseconds(5000));
        int one = 1;
        if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }
};

}  // namespace e2e
