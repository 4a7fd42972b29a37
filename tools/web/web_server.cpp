// hostsim's web side (see web_server.hpp). libwebsockets does the HTTP,
// the WebSocket handshake and the framing (masking, pings, close); this file
// decides who may connect and moves bytes between a WebSocket and its line.
#include "tools/web/web_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libwebsockets.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "tools/web/web_checks.hpp"

namespace fs = std::filesystem;

namespace tools::web {
namespace {

// A frame from the browser carries keys or a Z-Modem reply; the page sends
// at most 4 KB at a time. Anything bigger is not our page.
constexpr size_t FRAME_LIMIT = 64 * 1024;
// Door to browser: one read of the line, one binary frame.
constexpr size_t CHUNK = 16 * 1024;
// Browser to door, when the line is slow to take it; reading from the
// browser stops meanwhile, so this never holds much more than a frame.
constexpr size_t BACKLOG_LIMIT = FRAME_LIMIT + CHUNK;

volatile sig_atomic_t stopping = 0;
lws_context* context = nullptr;

void on_stop(int) {
    stopping = 1;
    if (context) lws_cancel_service(context);
}

void log_line(int level, const char* line) {
    // lws ends its lines itself; a refused stranger is not worth a line.
    if (level & LLL_ERR) std::fprintf(stderr, "hostsim: web: %s", line);
}

// One browser caller: his WebSocket and the line to his door. Either side
// may go first; the session goes with the last of them.
struct Session {
    lws* ws = nullptr;
    lws* line = nullptr;
    int line_fd = -1;
    unsigned char out[LWS_PRE + CHUNK];  // door to browser, waiting to be sent
    size_t out_len = 0;
    std::string backlog;  // browser to door, what the line did not take yet
    std::string last;     // door to browser, what was left on the line when it closed
    bool line_gone = false;
};

struct Board {
    int handoff = -1;
    int callers_limit = 9;
    int callers = 0;
};
Board board;

// The caller's address as the log shows a telnet caller's.
std::string address_of(lws* wsi) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    char ip[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (::getpeername(lws_get_socket_fd(wsi), reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        if (a.ss_family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&a);
            ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
            port = ntohs(in->sin_port);
        } else if (a.ss_family == AF_INET6) {
            auto* in = reinterpret_cast<sockaddr_in6*>(&a);
            ::inet_ntop(AF_INET6, &in->sin6_addr, ip, sizeof ip);
            port = ntohs(in->sin6_port);
        }
    }
    return std::string(ip) + ":" + std::to_string(port);
}

std::string header(lws* wsi, lws_token_indexes h) {
    int n = lws_hdr_total_length(wsi, h);
    if (n <= 0 || n > 1024) return {};
    std::string s(static_cast<size_t>(n) + 1, '\0');
    if (lws_hdr_copy(wsi, s.data(), n + 1, h) < 0) return {};
    s.resize(static_cast<size_t>(n));
    return s;
}

// Hands the caller's end of a new line to the main loop with his address.
bool hand_over(int fd, const std::string& address) {
    msghdr m{};
    iovec iov{const_cast<char*>(address.data()), address.size()};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ssize_t n;
    do n = ::sendmsg(board.handoff, &m, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(address.size());
}

// A new WebSocket: a line for it, the far end to the board, this end
// watched here.
bool open_line(lws* ws, Session& s) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) return false;
    // The door's end blocks, as a connection handed to a door does.
    ::fcntl(sv[1], F_SETFL, ::fcntl(sv[1], F_GETFL) & ~O_NONBLOCK);
    const bool handed = hand_over(sv[1], address_of(ws) + " (web)");
    ::close(sv[1]);
    if (!handed) {
        ::close(sv[0]);
        return false;
    }
    lws_adopt_desc_t d{};
    d.vh = lws_get_vhost(ws);
    d.type = LWS_ADOPT_RAW_FILE_DESC;
    d.fd.filefd = sv[0];
    d.vh_prot_name = "hostsim-line";
    d.opaque = &s;
    s.line = lws_adopt_descriptor_vhost_via_info(&d);  // closes the fd on failure
    if (!s.line) return false;
    s.line_fd = sv[0];
    return true;
}

// What the line did not take yet, as much as it takes now; false when the
// line is gone.
bool flush_backlog(Session& s) {
    while (!s.backlog.empty()) {
        ssize_t n = ::write(s.line_fd, s.backlog.data(), s.backlog.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) return false;
        s.backlog.erase(0, static_cast<size_t>(n));
    }
    if (s.ws) lws_rx_flow_control(s.ws, s.backlog.empty());
    if (!s.backlog.empty()) lws_callback_on_writable(s.line);
    return true;
}

void forget(Session* s) {
    if (!s->ws && !s->line) delete s;
}

int close_with(lws* wsi, lws_close_status status, const char* why) {
    lws_close_reason(wsi, status, reinterpret_cast<unsigned char*>(const_cast<char*>(why)),
                     std::strlen(why));
    return -1;
}

int on_websocket(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
    Session** slot = static_cast<Session**>(user);
    switch (reason) {
        case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION: {
            // The page's own origin only: another site's page must not dial
            // the board with its visitor's browser.
            Refusal r = check_upgrade(header(wsi, WSI_TOKEN_GET_URI), header(wsi, WSI_TOKEN_HOST),
                                      header(wsi, WSI_TOKEN_ORIGIN), board.callers,
                                      board.callers_limit);
            if (r != Refusal::NONE) {
                std::fprintf(stderr, "hostsim: web: %s refused: %s\n", address_of(wsi).c_str(),
                             refusal_text(r));
                return 1;
            }
            return 0;
        }
        case LWS_CALLBACK_ESTABLISHED: {
            auto* s = new Session;
            s->ws = wsi;
            *slot = s;
            ++board.callers;
            if (!open_line(wsi, *s)) {
                s->line = nullptr;
                return close_with(wsi, LWS_CLOSE_STATUS_GOINGAWAY, "the board is not answering");
            }
            return 0;
        }
        case LWS_CALLBACK_RECEIVE: {
            Session* s = *slot;
            if (!s) return -1;
            if (!lws_frame_is_binary(wsi))
                return close_with(wsi, LWS_CLOSE_STATUS_UNACCEPTABLE_OPCODE, "binary frames only");
            if (len + lws_remaining_packet_payload(wsi) > FRAME_LIMIT)
                return close_with(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE, "frame too large");
            if (s->line_gone) return 0;
            if (s->backlog.size() + len > BACKLOG_LIMIT)
                return close_with(wsi, LWS_CLOSE_STATUS_POLICY_VIOLATION, "too much at once");
            s->backlog.append(static_cast<const char*>(in), len);
            if (!flush_backlog(*s)) {
                s->line_gone = true;
                s->backlog.clear();
                lws_callback_on_writable(wsi);
            }
            return 0;
        }
        case LWS_CALLBACK_SERVER_WRITEABLE: {
            Session* s = *slot;
            if (!s) return -1;
            if (!s->out_len && !s->last.empty()) {
                s->out_len = std::min(s->last.size(), CHUNK);
                std::memcpy(s->out + LWS_PRE, s->last.data(), s->out_len);
                s->last.erase(0, s->out_len);
            }
            if (s->out_len) {
                size_t n = s->out_len;
                s->out_len = 0;
                if (lws_write(wsi, s->out + LWS_PRE, n, LWS_WRITE_BINARY) < static_cast<int>(n))
                    return -1;
                if (s->line) lws_rx_flow_control(s->line, 1);
                if (!s->last.empty() || s->line_gone) lws_callback_on_writable(wsi);
                return 0;
            }
            // The door hung up: the page hears it as a close.
            if (s->line_gone) return close_with(wsi, LWS_CLOSE_STATUS_NORMAL, "");
            return 0;
        }
        case LWS_CALLBACK_CLOSED: {
            Session* s = *slot;
            if (!s) return 0;
            *slot = nullptr;
            --board.callers;
            s->ws = nullptr;
            // The caller hung up: his line closes, and his door sees it.
            if (s->line) lws_set_timeout(s->line, PENDING_TIMEOUT_KILLED_BY_PARENT, LWS_TO_KILL_ASYNC);
            forget(s);
            return 0;
        }
        default:
            return lws_callback_http_dummy(wsi, reason, user, in, len);
    }
}

int on_line(lws* wsi, lws_callback_reasons reason, void*, void*, size_t) {
    Session* s = static_cast<Session*>(lws_get_opaque_user_data(wsi));
    if (!s) return 0;
    switch (reason) {
        case LWS_CALLBACK_RAW_RX_FILE: {
            if (s->out_len) {
                lws_rx_flow_control(wsi, 0);
                return 0;
            }
            ssize_t n = ::read(s->line_fd, s->out + LWS_PRE, CHUNK);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
            if (n <= 0) return -1;
            s->out_len = static_cast<size_t>(n);
            // One frame in flight: the line waits until it is sent.
            lws_rx_flow_control(wsi, 0);
            if (s->ws) lws_callback_on_writable(s->ws);
            return 0;
        }
        case LWS_CALLBACK_RAW_WRITEABLE_FILE:
            if (!flush_backlog(*s)) return -1;
            return 0;
        case LWS_CALLBACK_RAW_CLOSE_FILE:
            // A hang-up may come with the door's last words still on the
            // line (a busy board's message, a goodbye): they go out first.
            while (s->ws && s->line_fd >= 0 && s->last.size() < FRAME_LIMIT) {
                char buf[4096];
                ssize_t n = ::read(s->line_fd, buf, sizeof buf);
                if (n <= 0) break;
                s->last.append(buf, static_cast<size_t>(n));
            }
            lws_set_opaque_user_data(wsi, nullptr);
            s->line = nullptr;
            s->line_fd = -1;
            s->line_gone = true;
            if (s->ws) lws_callback_on_writable(s->ws);
            forget(s);
            return 0;
        default:
            return 0;
    }
}

const lws_protocols protocols[] = {
    {"halvenor", on_websocket, sizeof(Session*), 4096, 0, nullptr, 0},
    {"hostsim-line", on_line, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// A caller's browser answers pings; one that has stopped answering for
// this long is a dropped line.
const lws_retry_bo_t keepalive = {nullptr, 0, 0, 30, 60, 0};

// Runs the server until told to stop; the board hears of it on handoff.
[[noreturn]] void serve(const Settings& st, int handoff) {
    board.handoff = handoff;
    board.callers_limit = st.callers;
    auto report = [&](const std::string& s) {
        ::send(handoff, s.data(), s.size(), MSG_NOSIGNAL);
    };
    lws_set_log_level(LLL_ERR, log_line);
    lws_http_mount mount{};
    mount.mountpoint = "/";
    mount.mountpoint_len = 1;
    const std::string root = fs::absolute(st.root).string();
    mount.origin = root.c_str();
    mount.def = "index.html";
    mount.origin_protocol = LWSMPRO_FILE;
    lws_context_creation_info info{};
    info.iface = st.bind.c_str();
    info.port = st.port;
    info.protocols = protocols;
    info.mounts = &mount;
    info.options = LWS_SERVER_OPTION_DISABLE_IPV6;
    info.vhost_name = "hostsim";
    // Bounds on what strangers can make us hold: descriptors, the headers
    // of a handshake, how long it may take.
    info.fd_limit_per_thread = 1024;
    info.max_http_header_data = 4096;
    info.max_http_header_pool = 64;
    info.timeout_secs = 10;
    info.keepalive_timeout = 5;
    info.retry_and_idle_policy = &keepalive;
    context = lws_create_context(&info);
    if (!context) {
        report("cannot listen on " + st.bind + ":" + std::to_string(st.port));
        _exit(1);
    }
    lws_vhost* vh = lws_get_vhost_by_name(context, "hostsim");
    const int port = vh ? lws_get_vhost_listen_port(vh) : st.port;
    report("ok");
    std::fprintf(stderr, "hostsim: web page on http://%s:%d/\n", st.bind.c_str(), port);
    std::fflush(stderr);
    while (!stopping)
        if (lws_service(context, 0) < 0) break;
    lws_context_destroy(context);
    _exit(0);
}

}  // namespace

bool start(const Settings& s, Server& out, std::string& err) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(s.root) / "index.html", ec) ||
        !fs::is_regular_file(fs::path(s.root) / "xterm.js", ec)) {
        err = "no web page in " + s.root + " (make web installs it)";
        return false;
    }
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        err = std::strerror(errno);
        return false;
    }
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        err = std::strerror(errno);
        ::close(sv[0]);
        ::close(sv[1]);
        return false;
    }
    if (pid == 0) {
        ::close(sv[0]);
        // Only what the web side needs: no other caller's connection.
        ::close_range(3, static_cast<unsigned>(sv[1]) - 1, 0);
        ::close_range(static_cast<unsigned>(sv[1]) + 1, ~0U, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) _exit(0);
        struct sigaction sa {};
        sa.sa_handler = on_stop;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGINT, &sa, nullptr);
        ::sigaction(SIGTERM, &sa, nullptr);
        ::signal(SIGCHLD, SIG_DFL);
        serve(s, sv[1]);
    }
    ::close(sv[1]);
    char answer[256];
    ssize_t n;
    do n = ::recv(sv[0], answer, sizeof answer - 1, 0);
    while (n < 0 && errno == EINTR);
    if (n == 2 && std::memcmp(answer, "ok", 2) == 0) {
        out.pid = pid;
        out.handoff = sv[0];
        return true;
    }
    err = n > 0 ? std::string(answer, static_cast<size_t>(n)) : "the web side did not start";
    ::close(sv[0]);
    ::waitpid(pid, nullptr, 0);
    return false;
}

int take_caller(int handoff, std::string& address) {
    char buf[128];
    iovec iov{buf, sizeof buf};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n;
    do n = ::recvmsg(handoff, &m, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return -1;
    int fd = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    address.assign(buf, static_cast<size_t>(n));
    return fd >= 0 ? fd : NOTHING;
}

std::string default_root() {
    std::error_code ec;
    return (fs::read_symlink("/proc/self/exe", ec).parent_path() / "web").string();
}

}  // namespace tools::web
