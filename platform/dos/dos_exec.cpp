// DOS EXEC (4Bh) over fork/exec, and the child's return code (4Dh).
//
// The child is a host process. Its standard input, output and error are the
// host files behind DOS handles 0-2 at the moment of the call, so what the
// caller redirected with 45h/46h is what the child reads and writes. The
// environment block becomes its environment (PATH back to a ":"-list), the
// command tail its arguments, the current directory of the current drive its
// working directory. It holds nothing else of ours: every descriptor above
// its standard ones is closed before it runs.
//
// The console is the local one, never the caller's: a handle on the
// caller's line goes to the console instead. On the sysop's terminal the
// child gets that terminal's foreground while the machine stands still.
// Without one it runs on a pseudo-terminal of its own while the machine
// goes on: what it writes reaches the local screen through the fast console
// output (INT 29h), what the local keyboard gives (INT 16h) is typed for it.
//
// Z:\COMMAND.COM is the host shell: "/C command" runs the command; without
// it the shell is interactive, its prompt made from PROMPT, and EXIT leaves
// it as on DOS. A .BAT runs as a shell script; a host executable runs
// directly; a DOS binary (or anything else the host cannot run) is refused
// with error 11, invalid format.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/pc/codepage.hpp"
#include "platform/dos/dos.hpp"
#include "platform/pc/children.hpp"

namespace platform {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The command tail as arguments: blanks separate, double quotes group.
std::vector<std::string> split_tail(std::string_view tail) {
    std::vector<std::string> args;
    std::string cur;
    bool in_word = false, quoted = false;
    for (char c : tail) {
        if (c == '"') {
            quoted = !quoted;
            in_word = true;
        } else if (is_blank(c) && !quoted) {
            if (in_word) args.push_back(cur);
            cur.clear();
            in_word = false;
        } else {
            cur.push_back(c);
            in_word = true;
        }
    }
    if (in_word) args.push_back(cur);
    return args;
}

// A word the shell takes as it is.
std::string shell_quote(std::string_view s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q.push_back(c);
    }
    return q + "'";
}

bool has_extension(std::string_view path, const char* ext) {
    size_t n = std::strlen(ext);
    return path.size() >= n && strncasecmp(path.data() + path.size() - n, ext, n) == 0;
}

// DOS's PROMPT codes as the host shell's prompt.
std::string prompt_to_ps1(std::string_view prompt) {
    std::string ps1;
    for (size_t i = 0; i < prompt.size(); ++i) {
        char c = prompt[i];
        if (c != '$' || i + 1 == prompt.size()) {
            // The shell expands its prompt: keep a "$" or "\" of the text as it is.
            if (c == '$' || c == '\\' || c == '`') ps1.push_back('\\');
            ps1.push_back(c);
            continue;
        }
        switch (std::tolower(static_cast<unsigned char>(prompt[++i]))) {
            case '_': ps1 += '\n'; break;
            case 'p': ps1 += "${PWD}"; break;
            case 'g': ps1 += '>'; break;
            case 'l': ps1 += '<'; break;
            case 'b': ps1 += '|'; break;
            case 'q': ps1 += '='; break;
            case '$': ps1 += "\\$"; break;
            case 'e': ps1 += '\x1B'; break;
            default: break;  // codes the host shell has no match for
        }
    }
    return ps1;
}

// The screen's size as the BIOS keeps it, for a child's terminal.
constexpr uint16_t BDA_SEG = 0x40, BDA_COLS = 0x4A, BDA_LAST_ROW = 0x84;

// How long a child that is to end may take before it is killed.
constexpr auto END_GRACE = std::chrono::seconds(2);

uint16_t exec_error(int e) {
    switch (e) {
        case ENOENT: return DOS_FILE_NOT_FOUND;
        case ENOTDIR: return DOS_PATH_NOT_FOUND;
        case EACCES:
        case EPERM: return DOS_ACCESS_DENIED;
        case ENOMEM:
        case E2BIG: return DOS_INSUFFICIENT_MEMORY;
        default: return DOS_BAD_FORMAT;
    }
}

// The 4Dh word of a child's end: its exit code, or how a signal ended it
// (Ctrl-C for an interrupt or quit, else as a critical error would).
uint16_t return_code_of(int status) {
    if (WIFEXITED(status)) return static_cast<uint16_t>(WEXITSTATUS(status));
    int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (sig == SIGINT || sig == SIGQUIT) return CHILD_CTRL_C << 8;
    return static_cast<uint16_t>((CHILD_CRITICAL_ERROR << 8) | (sig & 0xFF));
}

// Gives the terminal's foreground to a process group, as a shell with job
// control does (a background process may do it once SIGTTOU is ignored).
void give_terminal(int fd, pid_t group) {
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTTOU, &ignore, &old);
    ::tcsetpgrp(fd, group);
    ::sigaction(SIGTTOU, &old, nullptr);
}

}  // namespace

std::string Dos::shell_rc_file() {
    if (!shell_rc_.empty()) return shell_rc_;
    const char* tmp = ::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorlix-shell-XXXXXX";
    int fd = ::mkstemp(path.data());
    if (fd < 0) return {};
    // EXIT leaves the shell, as DOS users type it.
    static const char RC[] = "EXIT() { exit \"$@\"; }\nExit() { exit \"$@\"; }\n";
    bool ok = ::write(fd, RC, sizeof RC - 1) == static_cast<ssize_t>(sizeof RC - 1);
    ::close(fd);
    if (!ok) {
        ::unlink(path.c_str());
        return {};
    }
    shell_rc_ = path;
    return shell_rc_;
}

std::vector<std::string> Dos::child_environment(uint16_t env_seg, bool interactive_shell) {
    std::vector<std::string> env;
    uint32_t lin = Machine::linear(env_seg, 0);
    std::string prompt;
    bool has_prompt = false;
    for (uint32_t i = 0; i < ENV_LIMIT;) {
        std::string s;
        while (i < ENV_LIMIT && m_.read8(lin + i))
            s.push_back(static_cast<char>(m_.read8(lin + i++)));
        ++i;
        if (s.empty()) break;
        // A variable the environment holds cut goes to the child whole, as
        // the host has it.
        auto whole = cut_variables_.find(s);
        const bool cut = whole != cut_variables_.end();
        if (cut) s = whole->second;
        if (strncasecmp(s.c_str(), "PATH=", 5) == 0) {
            if (!cut) std::replace(s.begin() + 5, s.end(), ';', ':');
        } else if (strncasecmp(s.c_str(), "PROMPT=", 7) == 0) {
            prompt = s.substr(7);
            has_prompt = true;
        } else if (interactive_shell && (s.rfind("PS1=", 0) == 0 || s.rfind("ENV=", 0) == 0)) {
            continue;  // ours below
        }
        env.push_back(std::move(s));
    }
    if (interactive_shell) {
        if (has_prompt) env.push_back("PS1=" + prompt_to_ps1(prompt));
        std::string rc = shell_rc_file();
        if (!rc.empty()) env.push_back("ENV=" + rc);
    }
    return env;
}

uint16_t Dos::plan_child(std::string_view dos_path, std::string_view tail, ChildPlan& plan) {
    char letter;
    if (uint16_t e = path_drive(dos_path, letter)) return e;
    Resolved res = resolve(dos_path);
    if (!res.exists) return res.error ? res.error : DOS_FILE_NOT_FOUND;
    if (res.virtual_root) return DOS_FILE_NOT_FOUND;
    const std::string& shell = config_.shell;
    if (letter == 'Z') {
        // The command interpreter: "/C command" after any other switches
        // (/E:size, /P ... mean nothing to the host shell), else the shell.
        std::string_view t = trim_blanks(tail);
        while (t.size() >= 2 && t[0] == '/') {
            if ((t[1] == 'c' || t[1] == 'C') && (t.size() == 2 || is_blank(t[2]))) {
                plan.argv = {shell, "-c", host_command(trim_blanks(t.substr(2)))};
                return 0;
            }
            size_t end = 1;
            while (end < t.size() && !is_blank(t[end]) && t[end] != '/') ++end;
            t = trim_blanks(t.substr(end));
        }
        plan.argv = {shell, "-i"};
        plan.interactive_shell = true;
        return 0;
    }
    std::vector<std::string> args = split_tail(tail);
    if (has_extension(dos_path, ".BAT")) {
        plan.argv = {shell, res.host};
    } else {
        // A DOS program image cannot run here; nor can a file the host
        // does not take as a program.
        char magic[2] = {};
        int fd = dos_detail::open_regular(res.host, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return dos_detail::from_errno(errno);
        ssize_t n = ::read(fd, magic, 2);
        ::close(fd);
        bool dos_image = n == 2 && ((magic[0] == 'M' && magic[1] == 'Z') ||
                                    (magic[0] == 'Z' && magic[1] == 'M'));
        if (dos_image || ::access(res.host.c_str(), X_OK) != 0) return DOS_BAD_FORMAT;
        plan.argv = {res.host};
    }
    plan.argv.insert(plan.argv.end(), args.begin(), args.end());
    return 0;
}

std::string Dos::host_command(std::string_view command) {
    // A first word that names an existing file by its DOS path is given to
    // the shell as the host file (a .BAT as a script of the shell).
    size_t end = 0;
    while (end < command.size() && !is_blank(command[end])) ++end;
    std::string_view first = command.substr(0, end);
    bool dos_form = first.find('\\') != std::string_view::npos ||
                    (first.size() >= 2 && first[1] == ':');
    if (!dos_form) return std::string(command);
    Resolved res = resolve(first);
    if (!res.exists || res.virtual_root || res.host.empty()) return std::string(command);
    std::string word = shell_quote(res.host);
    if (has_extension(first, ".BAT")) word = shell_quote(config_.shell) + " " + word;
    return word + std::string(command.substr(end));
}

std::string Dos::host_cwd() const {
    const Drive* d = drive_of(current_drive_);
    if (!d || d->root.empty()) return config_.cwd;
    std::string cwd = d->root;
    std::string rest = d->cwd;
    std::replace(rest.begin(), rest.end(), '\\', '/');
    if (!rest.empty()) cwd += (cwd.back() == '/' ? "" : "/") + rest;
    return cwd;
}

void Dos::child_standard_fds(bool on_pty, int console_fd, int null_fd, int fds[3]) const {
    auto on_line = [&](int fd) {
        for (int l : line_fds_)
            if (l == fd || children_->same_file(l, fd)) return true;
        return false;
    };
    for (int h = 0; h < 3; ++h) {
        int s = sft_of(static_cast<uint16_t>(h));
        int fd = s < 0 ? -1 : sft_[s].fd;
        bool console = s >= 0 && sft_[s].device && !sft_[s].null_device;
        // The console is the child's terminal; a handle on the caller's
        // line (the door's own standard ones, on a stdio line) never
        // reaches it.
        if ((on_pty && console) || (fd >= 0 && on_line(fd))) fd = console_fd;
        fds[h] = fd >= 0 ? fd : null_fd;
    }
}

namespace {

// The forked side: the child's process group (or session on its own
// terminal), its standard handles, nothing else of ours, the signals as a
// new program expects them, then the program. Only calls that are safe
// after fork.
[[noreturn]] void become_child(const ChildHost& host, int own_terminal, const int (&std_fds)[3],
                               int report, const std::string& cwd, std::vector<char*>& argv,
                               std::vector<char*>& envp) {
    // A process group of its own, so that an end reaches all it starts; on
    // its own terminal, a session.
    if (own_terminal >= 0)
        host.take_terminal(own_terminal);
    else
        ::setpgid(0, 0);
    int moved[3];
    for (int h = 0; h < 3; ++h) moved[h] = ::fcntl(std_fds[h], F_DUPFD_CLOEXEC, 10);
    for (int h = 0; h < 3; ++h) ::dup2(moved[h], h);
    // Nothing of ours beyond its standard handles (the report pipe closes
    // itself at the exec).
    host.close_descriptors_from(3, report);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGCHLD,
                    SIGWINCH, SIGCONT})
        ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::chdir(cwd.c_str()) != 0) {
        // The door's directory is gone: the child starts where it can.
    }
    ::execve(argv[0], argv.data(), envp.data());
    int e = errno;
    [[maybe_unused]] ssize_t n = ::write(report, &e, sizeof e);
    ::_exit(127);
}

}  // namespace

uint16_t Dos::run_child(const ChildPlan& plan, const std::vector<std::string>& env) {
    // The devices pass on what they hold (a line's buffered output) before
    // the machine stands still for as long as the child runs.
    m_.service();
    // Everything the child needs is made before fork: after it, only calls
    // that are safe there.
    std::vector<char*> argv, envp;
    for (auto& a : plan.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::string cwd = host_cwd();
    // Without the host's help the child could take what is ours along.
    if (!children_) return DOS_INSUFFICIENT_MEMORY;
    const ChildHost& host = *children_;
    int tty = console_ ? console_->terminal_fd() : -1;
    // No terminal to hand over: the child gets one of its own, the size of
    // the screen.
    bool on_pty = console_ && tty < 0;
    std::unique_ptr<ChildPty> pty;
    if (on_pty) {
        int cols = m_.peek16(BDA_SEG, BDA_COLS), rows = m_.peek8(BDA_SEG, BDA_LAST_ROW) + 1;
        std::string why;
        pty = host.make_terminal(cols ? cols : 80, rows > 1 ? rows : 25, &why);
        if (!pty) return not_started(plan.argv[0], why, DOS_INSUFFICIENT_MEMORY);
    }
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int std_fds[3];
    child_standard_fds(on_pty, on_pty ? pty->childs() : tty >= 0 ? tty : null_fd, null_fd,
                       std_fds);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        int e = errno;
        if (null_fd >= 0) ::close(null_fd);
        return not_started(plan.argv[0], std::strerror(e), DOS_INSUFFICIENT_MEMORY);
    }
    if (console_ && !on_pty) console_->hand_over();

    pid_t pid = ::fork();
    if (pid == 0)
        become_child(host, on_pty ? pty->childs() : -1, std_fds, report[1], cwd, argv, envp);
    ::close(report[1]);
    if (null_fd >= 0) ::close(null_fd);
    if (pty) pty->close_childs();
    if (pid < 0) {
        int e = errno;
        ::close(report[0]);
        if (console_ && !on_pty) console_->take_back();
        return not_started(plan.argv[0], std::strerror(e), DOS_INSUFFICIENT_MEMORY);
    }
    if (!on_pty) ::setpgid(pid, pid);
    if (tty >= 0) give_terminal(tty, pid);
    int exec_errno = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &exec_errno, sizeof exec_errno);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    int status = on_pty ? wait_child_on_pty(pid, *pty) : wait_child(pid);
    if (tty >= 0) give_terminal(tty, ::getpgrp());
    if (console_ && !on_pty) console_->take_back();
    if (got == sizeof exec_errno)
        return not_started(plan.argv[0], std::strerror(exec_errno), exec_error(exec_errno));
    child_return_code_ = return_code_of(status);
    return 0;
}

uint16_t Dos::not_started(const std::string& program, const std::string& why, uint16_t code) {
    if (report_) report_(program + ": not started: " + why);
    return code;
}

namespace {

// The bytes a terminal sends for the PC's extended keys (by scan code).
struct KeyBytes {
    uint8_t scan;
    const char* bytes;
};
constexpr KeyBytes EXTENDED_KEYS[] = {
    {0x48, "\x1B[A"},   {0x50, "\x1B[B"},   {0x4D, "\x1B[C"},   {0x4B, "\x1B[D"},
    {0x47, "\x1B[H"},   {0x4F, "\x1B[F"},   {0x52, "\x1B[2~"},  {0x53, "\x1B[3~"},
    {0x49, "\x1B[5~"},  {0x51, "\x1B[6~"},  {0x3B, "\x1BOP"},   {0x3C, "\x1BOQ"},
    {0x3D, "\x1BOR"},   {0x3E, "\x1BOS"},   {0x3F, "\x1B[15~"}, {0x40, "\x1B[17~"},
    {0x41, "\x1B[18~"}, {0x42, "\x1B[19~"}, {0x43, "\x1B[20~"}, {0x44, "\x1B[21~"},
};
constexpr uint8_t SCAN_BACKSPACE = 0x0E;

// A key word of INT 16h as a terminal would send it (nothing for a key it
// has no bytes for, such as Alt with a letter).
void append_key_bytes(uint16_t key, std::string& out) {
    uint8_t ascii = static_cast<uint8_t>(key), scan = static_cast<uint8_t>(key >> 8);
    if (ascii == 0 || (ascii == 0xE0 && scan != 0)) {
        for (const KeyBytes& k : EXTENDED_KEYS)
            if (k.scan == scan) out += k.bytes;
    } else if (ascii == 0x08 && scan == SCAN_BACKSPACE) {
        out += '\x7F';  // the erase character a terminal's line discipline expects
    } else if (ascii >= 0x80) {
        out += cp437_utf8(ascii);
    } else {
        out += static_cast<char>(ascii);
    }
}

// The process groups a child on its own terminal may have made: its own and
// the terminal's foreground job.
void signal_groups(pid_t pid, pid_t foreground, int sig) {
    ::kill(-pid, sig);
    if (foreground > 0 && foreground != pid) ::kill(-foreground, sig);
}

// idle() watches the child's terminal and its end.
class ChildWatch : public Device {
  public:
    ChildWatch(int pty, int pidfd) : pty_(pty), pidfd_(pidfd) {}
    void wait_handles(WaitList& handles) override {
        if (pty_ >= 0) handles.push_back({pty_, true, false});
        if (pidfd_ >= 0) handles.push_back({pidfd_, true, false});
    }
    void terminal_closed() { pty_ = -1; }

  private:
    int pty_, pidfd_;
};

}  // namespace

// The child on a terminal of its own while the machine goes on: what it
// writes goes through the console output to the local screen, what the local
// keyboard gives is typed for it. An end asked for from outside meanwhile
// goes to the child first and waits for it; the door ends once it is back.
int Dos::wait_child_on_pty(int pid, ChildPty& pty) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ChildWatch watch(pty.ours(), pidfd);
    struct Session {
        Machine& m;
        ChildWatch& w;
        int pidfd;
        Session(Machine& machine, ChildWatch& watch, int fd) : m(machine), w(watch), pidfd(fd) {
            m.add_device(&w);
            m.hold_ends(true);
        }
        ~Session() {
            m.hold_ends(false);
            m.remove_device(&w);
            if (pidfd >= 0) ::close(pidfd);
        }
    } session(m_, watch, pidfd);

    Utf8Reader utf8;
    std::string output, typed;
    auto show = [&] {
        for (char ch : output) {
            int c = utf8.feed(static_cast<uint8_t>(ch));
            if (c == Utf8Reader::MORE) continue;
            Regs r;
            r.ax = static_cast<uint16_t>(c == Utf8Reader::NONE ? '?' : c);
            m_.intr(FAST_CONSOLE_OUTPUT, r);
        }
        output.clear();
    };
    bool open = true, ending = false, input_ended = false;
    auto ended_at = std::chrono::steady_clock::now();
    int status = 0;
    for (;;) {
        if (open && !pty.read_output(output)) {
            open = false;
            watch.terminal_closed();
        }
        show();
        // Keys only as the terminal takes them; the rest wait in the BIOS.
        Regs r;
        while (typed.empty()) {
            r.ax = 0x1100;
            m_.intr(0x16, r);
            if (r.zero) break;
            r.ax = 0x1000;
            m_.intr(0x16, r);
            append_key_bytes(r.ax, typed);
        }
        if (typed.empty() && !input_ended && console_->keyboard_gone()) {
            // The first ends a line typed without its Enter, the second is
            // the end of the input.
            typed = "\x04\x04";
            input_ended = true;
        }
        if (open) typed.erase(0, pty.type(typed));
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR)) break;
        if (!ending && m_.end_requested()) {
            // The child and its jobs, as a hang-up would end them; what
            // still runs after a grace time is killed.
            pid_t fg = pty.foreground();
            for (int sig : {SIGHUP, SIGTERM, SIGCONT}) signal_groups(pid, fg, sig);
            ending = true;
            ended_at = std::chrono::steady_clock::now();
        }
        if (ending && std::chrono::steady_clock::now() - ended_at > END_GRACE)
            signal_groups(pid, pty.foreground(), SIGKILL);
        m_.idle();
    }
    // Its last words.
    if (open) pty.read_output(output);
    show();
    return status;
}

// Waits for the child's end. An end asked for from outside meanwhile (the
// wake descriptor becomes readable and the end check says so) goes to the
// child first; the door ends after it, once it is back.
int Dos::wait_child(int pid) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool ended = false;
    std::chrono::steady_clock::time_point ended_at;
    int status = 0;
    for (;;) {
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR)) break;
        pollfd fds[2] = {{pidfd, POLLIN, 0}, {end_wake_fd_, POLLIN, 0}};
        bool watch_end = end_wake_fd_ >= 0 && end_child_ && !ended;
        // Without a process descriptor (an old kernel), a look every 50 ms.
        int n = ::poll(pidfd >= 0 ? fds : fds + 1, (pidfd >= 0 ? 1 : 0) + (watch_end ? 1 : 0),
                       pidfd >= 0 && !ended ? -1 : 50);
        if (n > 0 && watch_end && (fds[1].revents & POLLIN) && end_child_()) {
            // The child and whatever it started, as a hang-up would end
            // them (an interactive shell ignores SIGTERM); what still runs
            // after a grace time is killed.
            ::kill(-pid, SIGHUP);
            ::kill(-pid, SIGTERM);
            ::kill(-pid, SIGCONT);
            ended = true;
            ended_at = std::chrono::steady_clock::now();
        }
        if (ended && std::chrono::steady_clock::now() - ended_at > END_GRACE) ::kill(-pid, SIGKILL);
    }
    if (pidfd >= 0) ::close(pidfd);
    return status;
}

void Dos::exec(Regs& r) {
    // Only load-and-execute: the door neither loads overlays nor debugs.
    if (r.al() != 0) return fail(r, DOS_INVALID_FUNCTION);
    std::string path = read_asciiz(r.ds, r.dx);
    uint16_t env_seg = m_.peek16(r.es, r.bx);
    uint16_t tail_off = m_.peek16(r.es, static_cast<uint16_t>(r.bx + 2));
    uint16_t tail_seg = m_.peek16(r.es, static_cast<uint16_t>(r.bx + 4));
    uint8_t count = std::min<uint8_t>(m_.peek8(tail_seg, tail_off), 127);
    std::string tail;
    for (uint16_t i = 0; i < count; ++i) {
        char c = static_cast<char>(m_.peek8(tail_seg, static_cast<uint16_t>(tail_off + 1 + i)));
        if (c == '\r') break;
        tail.push_back(c);
    }
    if (env_seg == 0) env_seg = Psp(m_, psp_).environment();  // the child inherits ours

    ChildPlan plan;
    if (uint16_t e = plan_child(path, tail, plan)) return fail(r, e);
    std::vector<std::string> env = child_environment(env_seg, plan.interactive_shell);
    if (uint16_t e = run_child(plan, env)) return fail(r, e);
    ok(r);
}

// Read once, as DOS gives it: a second call answers 0.
void Dos::child_return_code(Regs& r) {
    r.ax = child_return_code_;
    child_return_code_ = 0;
}

}  // namespace platform
