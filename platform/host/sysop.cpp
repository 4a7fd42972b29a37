#include "platform/host/sysop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace platform {

namespace {

constexpr size_t READ_CHUNK = 256;
// Moves the cursor as far as the terminal lets it and asks where it is.
constexpr std::string_view SIZE_QUERY = "\x1b" "7\x1b[999;999H\x1b[6n\x1b" "8";

std::string user_name(uid_t uid) {
    passwd pw{}, *found = nullptr;
    char buf[1024];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
        return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
    return "uid " + std::to_string(uid);
}

std::string parent_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether nobody but the door's user and root could change a link (its
// stat) in the directory at dir_fd: it is theirs, and so is the directory,
// which others either cannot write or, being sticky, cannot take it from.
bool link_is_safe(int dir_fd, const struct stat& link) {
    struct stat ds {};
    auto trusted = [](uid_t uid) { return uid == ::geteuid() || uid == 0; };
    return ::fstat(dir_fd, &ds) == 0 && trusted(link.st_uid) && trusted(ds.st_uid) &&
           (!(ds.st_mode & (S_IWGRP | S_IWOTH)) || (ds.st_mode & S_ISVTX));
}

// Opens the directory dir without letting the kernel follow a link: each
// component is opened in the one before it, and each symbolic link met is
// followed here only when nobody but the door's user or root could change
// it. The descriptor, or -1 with why.
int open_directory(const std::string& dir, std::string& why) {
    int fd = ::open(dir.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        why = dir + ": " + std::strerror(errno);
        return -1;
    }
    std::vector<std::string> rest;  // the components still to go, the next last
    auto push_path = [&rest](const std::string& p) {
        std::vector<std::string> parts;
        for (size_t at = 0; at <= p.size();) {
            size_t slash = p.find('/', at);
            if (slash == std::string::npos) slash = p.size();
            if (slash > at) parts.push_back(p.substr(at, slash - at));
            at = slash + 1;
        }
        rest.insert(rest.end(), parts.rbegin(), parts.rend());
    };
    push_path(dir);
    std::string walked = dir.starts_with('/') ? "" : ".";
    auto failed = [&](int err) {
        why = err == ENOENT    ? "no such directory: " + dir
              : err == ENOTDIR ? "not a directory: " + dir
                               : dir + ": " + std::strerror(err);
    };
    int links = 0;
    while (!rest.empty()) {
        std::string part = std::move(rest.back());
        rest.pop_back();
        if (part == ".") continue;
        struct stat st {};
        if (::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            failed(errno);
            break;
        }
        walked += "/" + part;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = ::readlinkat(fd, part.c_str(), target, sizeof target - 1);
            if (!link_is_safe(fd, st) || n <= 0 || ++links > 40) {
                why =
                    "the directory is reached through a symbolic link that another user could "
                    "change: " +
                    walked;
                break;
            }
            std::string to(target, static_cast<size_t>(n));
            // Named from here on by where it leads.
            walked = to.starts_with('/') || parent_of(walked) == "/" ? "" : parent_of(walked);
            if (to.starts_with('/')) {
                ::close(fd);
                fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (fd < 0) break;
            }
            push_path(to);
            continue;
        }
        // Opened as what was looked at: a link put there meanwhile fails.
        int next = ::openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int err = errno;
        ::close(fd);
        fd = next;
        if (fd < 0) {
            failed(err);
            break;
        }
    }
    if (!why.empty() || fd < 0) {
        if (fd >= 0) ::close(fd);
        if (why.empty()) why = "no such directory: " + dir;
        return -1;
    }
    return fd;
}

// Runs f (a call on a name in the current directory) with the directory at
// dir_fd current, and the current one back after: a socket is bound and
// reached by a name relative to the descriptor checked, never by the path
// again. The result, or -1 with errno set when the directories cannot be
// changed.
template <class F>
int in_directory(int dir_fd, F f) {
    int here = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (here < 0) return -1;
    int result = -1, err = 0;
    if (::fchdir(dir_fd) == 0) {
        result = f();
        err = errno;
        if (::fchdir(here) != 0) result = -1;
    } else {
        err = errno;
    }
    ::close(here);
    errno = err;
    return result;
}

bool send_now(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::send(fd, s.data(), s.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// A size report in s at 0: ESC [ 8 ; rows ; cols t, or (when asked) the
// cursor position report ESC [ row ; col R. Answers the bytes it takes, 0
// when s is no such report, or -1 when s may still grow into one.
struct SizeReport {
    int used = 0;
    int cols = 0, rows = 0;
};
SizeReport size_report(std::string_view s, bool asked) {
    SizeReport r;
    if (s.empty() || s[0] != '\x1b') return r;
    if (s.size() < 2) return SizeReport{-1};
    if (s[1] != '[') return r;
    int params[3] = {0, 0, 0};
    int count = 1;
    for (size_t i = 2; i < s.size(); ++i) {
        char c = s[i];
        if (c >= '0' && c <= '9') {
            if (params[count - 1] > 99999) return r;
            params[count - 1] = params[count - 1] * 10 + (c - '0');
        } else if (c == ';') {
            if (++count > 3) return r;
        } else if (c == 't' && count == 3 && params[0] == 8) {
            return SizeReport{static_cast<int>(i + 1), params[2], params[1]};
        } else if (c == 'R' && count == 2 && asked && params[0] > 1) {
            // Row 1 would be Shift-F3 and its kin (CSI 1;m R); the answer
            // from row 999 is never that.
            return SizeReport{static_cast<int>(i + 1), params[1], params[0]};
        } else {
            return r;
        }
    }
    return SizeReport{-1};
}

}  // namespace

SysopSocket::SysopSocket(Picture& video, KeyFeed& keyboard, std::string path)
    : video_(video), keyboard_(keyboard), path_(std::move(path)) {
    if (!make_socket()) return;
    start_watcher();
}

SysopSocket::~SysopSocket() {
    finish();
}

bool SysopSocket::make_socket() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    name_ = name_of(path_);
    if (path_.empty() || path_.size() >= sizeof addr.sun_path || name_.empty()) {
        error_ = "VORLIX_SYSOP: the socket path must have 1 to " +
                 std::to_string(sizeof addr.sun_path - 1) + " characters: " + path_;
        return false;
    }
    // Nobody else may put or take files beside the socket, or its mode
    // would prove nothing; the directory checked is the one bound in, held
    // by a descriptor, whatever happens to the path meanwhile.
    std::string dir = parent_of(path_);
    std::string why;
    dir_fd_ = open_directory(dir, why);
    if (dir_fd_ < 0) {
        error_ = "VORLIX_SYSOP: " + why;
        return false;
    }
    struct stat ds {};
    if (::fstat(dir_fd_, &ds) != 0 || ds.st_uid != ::geteuid() ||
        (ds.st_mode & (S_IWGRP | S_IWOTH))) {
        error_ = "VORLIX_SYSOP: the directory must be the door's own and writable by nobody else: " +
                 dir;
        return false;
    }
    std::memcpy(addr.sun_path, name_.c_str(), name_.size() + 1);
    const auto* sa = reinterpret_cast<sockaddr*>(&addr);

    struct stat fs {};
    if (::fstatat(dir_fd_, name_.c_str(), &fs, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(fs.st_mode)) {
            error_ = "VORLIX_SYSOP: not a socket, left alone: " + path_;
            return false;
        }
        // A socket nobody answers on is left over from a door that died
        // before it could remove it.
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool live = probe >= 0 &&
                    in_directory(dir_fd_, [&] { return ::connect(probe, sa, sizeof addr); }) == 0;
        if (probe >= 0) ::close(probe);
        if (live) {
            error_ = "VORLIX_SYSOP: another program serves this socket: " + path_;
            return false;
        }
        ::unlinkat(dir_fd_, name_.c_str(), 0);
    }

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error_ = "VORLIX_SYSOP: " + std::string(std::strerror(errno));
        return false;
    }
    // The file is made without any access for others from the start.
    mode_t old = ::umask(0177);
    int b = in_directory(dir_fd_, [&] { return ::bind(fd, sa, sizeof addr); });
    int bind_errno = errno;
    ::umask(old);
    if (b != 0 || ::fchmodat(dir_fd_, name_.c_str(), 0600, 0) != 0 || ::listen(fd, 4) != 0) {
        error_ = "VORLIX_SYSOP: cannot serve " + path_ + ": " +
                 std::strerror(b != 0 ? bind_errno : errno);
        if (b == 0) ::unlinkat(dir_fd_, name_.c_str(), 0);
        ::close(fd);
        return false;
    }
    if (::fstatat(dir_fd_, name_.c_str(), &fs, AT_SYMLINK_NOFOLLOW) == 0) {
        dev_ = fs.st_dev;
        ino_ = fs.st_ino;
    }
    listen_fd_ = fd;
    return true;
}

void SysopSocket::start_watcher() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(p[0]);
        ::close(p[1]);
        return;
    }
    if (pid == 0) {
        // Out of the program's session, so the signals meant for it (a
        // Ctrl-C, a hang-up) do not end the watcher first; it holds nothing
        // of the program's but the pipe.
        ::setsid();
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_IGN);
        // It keeps the pipe and the socket's directory, nothing else.
        const int keep[2] = {std::min(p[0], dir_fd_), std::max(p[0], dir_fd_)};
        if (keep[0] > 0) ::close_range(0, static_cast<unsigned>(keep[0] - 1), 0);
        if (keep[1] > keep[0] + 1)
            ::close_range(static_cast<unsigned>(keep[0] + 1), static_cast<unsigned>(keep[1] - 1),
                          0);
        ::close_range(static_cast<unsigned>(keep[1] + 1), ~0U, 0);
        char c;
        while (::read(p[0], &c, 1) < 0 && errno == EINTR) {
        }
        remove_file();
        _exit(0);
    }
    ::close(p[0]);
    watcher_fd_ = p[1];
    watcher_ = pid;
}

void SysopSocket::remove_file() {
    struct stat fs {};
    if (::fstatat(dir_fd_, name_.c_str(), &fs, AT_SYMLINK_NOFOLLOW) == 0 && fs.st_dev == dev_ &&
        fs.st_ino == ino_)
        ::unlinkat(dir_fd_, name_.c_str(), 0);
}

void SysopSocket::finish() {
    if (finished_) return;
    finished_ = true;
    if (client_fd_ >= 0) {
        refresh();
        out_ += painter_->exit_text();
        out_ += "\r\nvorlix: the door has ended.\r\n";
        // A last try of bounded length: the program is ending.
        pollfd p{client_fd_, POLLOUT, 0};
        while (!out_.empty() && ::poll(&p, 1, 200) > 0) {
            ssize_t n = ::send(client_fd_, out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) break;
            out_.erase(0, static_cast<size_t>(n));
        }
        detach();
    }
    if (listen_fd_ >= 0) {
        remove_file();
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
    if (dir_fd_ >= 0) {
        ::close(dir_fd_);
        dir_fd_ = -1;
    }
    if (watcher_fd_ >= 0) {
        ::close(watcher_fd_);
        watcher_fd_ = -1;
        // It ends at once now; no zombie is left behind.
        while (::waitpid(watcher_, nullptr, 0) < 0 && errno == EINTR) {
        }
        watcher_ = -1;
    }
}

void SysopSocket::refuse(int fd, const std::string& why) {
    send_now(fd, "vorlix: " + why + "\r\n");
    ::close(fd);
}

void SysopSocket::accept_one() {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        refuse(fd, "refused: the peer's user cannot be told");
        return;
    }
    if (cred.uid != ::geteuid() && cred.uid != 0) {
        refuse(fd, "refused: " + user_name(cred.uid) + " is neither the door's user nor root");
        return;
    }
    if (client_fd_ >= 0) read_keys();  // he may have left meanwhile
    if (client_fd_ >= 0) {
        refuse(fd, "refused: a sysop is attached already: " + user_name(client_uid_) + ", pid " +
                       std::to_string(client_pid_));
        return;
    }
    client_fd_ = fd;
    client_uid_ = cred.uid;
    client_pid_ = cred.pid;
    feed_ = keyboard_.open_feed();
    painter_ = std::make_unique<ScreenPainter>(video_, false);
    painter_->set_terminal_size(video_.cols(), video_.rows());
    out_.clear();
    held_.clear();
    out_ += SIZE_QUERY;
    asked_size_ = true;
    refresh();
}

void SysopSocket::detach() {
    if (client_fd_ < 0) return;
    take_keys({}, true);
    keyboard_.close_feed(feed_);
    ::close(client_fd_);
    client_fd_ = -1;
    painter_.reset();
    out_.clear();
    held_.clear();
}

void SysopSocket::take_keys(std::string_view bytes, bool flush_held) {
    std::string in = held_;
    in.append(bytes);
    // Held bytes that waited their time are decided, as the key parser
    // would after the same wait.
    const bool decide = flush_held && !held_.empty();
    held_.clear();
    std::string keys;
    size_t i = 0;
    while (i < in.size()) {
        if (in[i] != '\x1b') {
            keys += in[i++];
            continue;
        }
        SizeReport r = size_report(std::string_view(in).substr(i), asked_size_);
        if (r.used > 0) {
            painter_->set_terminal_size(r.cols, r.rows);
            // Once answered, the same form is a key again.
            if (in[i + static_cast<size_t>(r.used) - 1] == 'R') asked_size_ = false;
            i += static_cast<size_t>(r.used);
        } else if (r.used < 0 && !flush_held) {
            held_ = in.substr(i);
            held_since_us_ = now_us_;
            break;
        } else {
            keys += in[i++];
        }
    }
    if (!keys.empty()) keyboard_.feed(feed_, keys, decide);
}

void SysopSocket::read_keys() {
    char buf[READ_CHUNK];
    for (;;) {
        ssize_t n = ::recv(client_fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            take_keys(std::string_view(buf, static_cast<size_t>(n)), false);
            if (static_cast<size_t>(n) < sizeof buf) return;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        detach();  // he has gone: the door goes on
        return;
    }
}

void SysopSocket::refresh() {
    if (client_fd_ < 0) return;
    if (bell_) painter_->bell();
    bell_ = false;
    if (out_.size() > MAX_PENDING) {
        // His terminal took nothing for a long while: what it missed is
        // drawn anew once it moves.
        out_.clear();
        painter_->invalidate();
        return;
    }
    out_ += painter_->render();
    last_refresh_ = std::chrono::steady_clock::now();
    flush();
}

void SysopSocket::flush() {
    while (client_fd_ >= 0 && !out_.empty()) {
        ssize_t n = ::send(client_fd_, out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            out_.erase(0, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            detach();
            return;
        }
    }
}

void SysopSocket::service(const MachineTime& time, bool) {
    if (finished_ || listen_fd_ < 0) return;
    now_us_ = time.now_us();
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {client_fd_, POLLIN, 0}};
    int n = ::poll(p, client_fd_ >= 0 ? 2 : 1, 0);
    // The sysop's keys first: one who left just before another came is
    // gone by the time the newcomer is let in.
    if (n > 0 && client_fd_ >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) read_keys();
    if (n > 0 && (p[0].revents & POLLIN)) accept_one();
    if (client_fd_ < 0) return;
    if (client_fd_ >= 0 && !held_.empty() && now_us_ - held_since_us_ >= KeyParser::ESC_WAIT_US)
        take_keys({}, true);
    if (client_fd_ < 0) return;
    flush();
    auto now = std::chrono::steady_clock::now();
    if (now - last_refresh_ >= Screen::REFRESH_INTERVAL && (painter_->changed() || bell_))
        refresh();
}

void SysopSocket::wait_handles(WaitList& handles) const {
    if (finished_ || listen_fd_ < 0) return;
    handles.push_back({listen_fd_, true, false});
    if (client_fd_ >= 0) handles.push_back({client_fd_, true, !out_.empty()});
}

int64_t SysopSocket::next_event_us() const {
    if (client_fd_ < 0) return INT64_MAX;
    int64_t t = INT64_MAX;
    if (!held_.empty()) t = held_since_us_ + KeyParser::ESC_WAIT_US;
    return t;
}

int64_t SysopSocket::picture_due_ns() const {
    if (client_fd_ < 0 || !(painter_->changed() || bell_)) return -1;
    return refresh_due_ns(last_refresh_);
}

}  // namespace platform
