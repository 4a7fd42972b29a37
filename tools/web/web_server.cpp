// hostsim's web side (see web_server.hpp). Boost.Beast does the HTTP, the
// WebSocket handshake and the framing (masking, pings, close, the frame
// size bound); this file decides who may connect, serves the page's few
// files and moves bytes between a WebSocket and its line. One thread: the
// web side's process runs one asio loop.
#include "tools/web/web_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <utility>
// (asio of Boost 1.74 leaves <utility> to its user)
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tools/web/web_checks.hpp"

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = beast::error_code;

namespace tools::web {
namespace {

// A frame from the browser carries keys or a Z-Modem reply; the page sends
// at most 4 KB at a time. Anything bigger is not our page.
constexpr size_t FRAME_LIMIT = 64 * 1024;
// Door to browser: one read of the line, one binary frame.
constexpr size_t CHUNK = 16 * 1024;
// Bounds on what strangers can make us hold: connections that have not
// become a caller yet, a request's header, how long a request may take.
constexpr int CONNECTIONS_LIMIT = 256;
constexpr size_t HEADER_LIMIT = 8 * 1024;
constexpr auto REQUEST_TIME = std::chrono::seconds(10);

struct Board {
    int handoff = -1;
    int callers_limit = 16;
    int callers = 0;
    int connections = 0;
    fs::path root;
};
Board board;

void log_line(const std::string& s) {
    std::fprintf(stderr, "hostsim: web: %s\n", s.c_str());
    std::fflush(stderr);
}

std::string address_of(const tcp::socket& s) {
    error_code ec;
    auto ep = s.remote_endpoint(ec);
    if (ec) return "?";
    return ep.address().to_string() + ":" + std::to_string(ep.port());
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

// A new line: the board gets the far end, this end is returned (or -1).
int open_line(const std::string& address) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    const bool handed = hand_over(sv[1], address + " (web)");
    ::close(sv[1]);
    if (!handed) {
        ::close(sv[0]);
        return -1;
    }
    return sv[0];
}

// One browser caller: his WebSocket and the line to his door, each read in
// a loop of its own; whichever side goes first takes the other with it.
class Call : public std::enable_shared_from_this<Call> {
  public:
    Call(tcp::socket socket, std::string address)
        : ws_(std::move(socket)), line_(ws_.get_executor()), address_(std::move(address)) {}
    ~Call() {
        if (counted_) --board.callers;
    }

    void start(http::request<http::empty_body> req) {
        // The browser answers pings; one that stops answering is a dropped line.
        websocket::stream_base::timeout t{};
        t.handshake_timeout = REQUEST_TIME;
        t.idle_timeout = std::chrono::seconds(60);
        t.keep_alive_pings = true;
        ws_.set_option(t);
        ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
            res.set(http::field::sec_websocket_protocol, "halvenor");
        }));
        ws_.read_message_max(FRAME_LIMIT);
        ws_.binary(true);
        ws_.auto_fragment(false);
        beast::get_lowest_layer(ws_).expires_never();
        ++board.callers;
        counted_ = true;
        ws_.async_accept(req, [self = shared_from_this()](error_code ec) {
            if (!ec) self->on_open();
        });
    }

  private:
    void on_open() {
        int fd = open_line(address_);
        if (fd < 0) {
            close_with(websocket::close_code::going_away);
            return;
        }
        line_.assign(fd);
        read_browser();
        read_line();
    }

    // Browser to door: a frame's bytes, written before the next is read.
    void read_browser() {
        ws_.async_read(in_, [self = shared_from_this()](error_code ec, size_t) {
            if (ec) return self->hang_up();
            if (!self->ws_.got_binary()) return self->close_with(websocket::close_code::unknown_data);
            net::async_write(self->line_, self->in_.data(), [self](error_code wrote, size_t n) {
                self->in_.consume(n);
                if (wrote) return self->close_with(websocket::close_code::normal);
                self->read_browser();
            });
        });
    }

    // Door to browser: each read of the line one binary frame.
    void read_line() {
        line_.async_read_some(net::buffer(out_), [self = shared_from_this()](error_code ec, size_t n) {
            // The door's side hung up: the page hears it as a close.
            if (ec) return self->close_with(websocket::close_code::normal);
            self->writing_ = true;
            self->ws_.async_write(net::buffer(self->out_.data(), n), [self](error_code sent, size_t) {
                self->writing_ = false;
                if (sent) return self->hang_up();
                if (self->close_code_) return self->close_with(*self->close_code_);
                self->read_line();
            });
        });
    }

    // A close frame, once, when no frame is being written.
    void close_with(websocket::close_code code) {
        if (closing_) return;
        if (writing_) {
            close_code_ = code;
            return;
        }
        closing_ = true;
        ws_.async_close(code, [self = shared_from_this()](error_code) { self->hang_up(); });
    }

    // The caller has gone: his line closes, and his door sees it.
    void hang_up() {
        error_code ec;
        line_.close(ec);
    }

    websocket::stream<beast::tcp_stream> ws_;
    net::posix::stream_descriptor line_;
    std::string address_;
    beast::flat_buffer in_;
    std::array<char, CHUNK> out_;
    bool writing_ = false, closing_ = false, counted_ = false;
    std::optional<websocket::close_code> close_code_;
};

std::string_view plain(beast::string_view s) {
    return {s.data(), s.size()};
}

const char* content_type(const fs::path& p) {
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".ttf", "font/ttf"},
        {".png", "image/png"},
    };
    for (auto& [ext, type] : types)
        if (p.extension() == ext) return type;
    return "application/octet-stream";
}

std::optional<fs::path> page_file(std::string_view target) {
    auto name = page_file_name(target);
    if (!name) return std::nullopt;
    fs::path p = board.root / *name;
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    return p;
}

// One connection until it asks for the WebSocket or leaves: requests for
// the page's files, one after another.
class Visit : public std::enable_shared_from_this<Visit> {
  public:
    explicit Visit(tcp::socket socket) : stream_(std::move(socket)) { ++board.connections; }
    ~Visit() { --board.connections; }

    void read() {
        parser_.emplace();
        parser_->header_limit(HEADER_LIMIT);
        parser_->body_limit(0);
        stream_.expires_after(REQUEST_TIME);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](error_code ec, size_t) {
                             if (ec) return self->leave();
                             self->on_request();
                         });
    }

  private:
    void on_request() {
        http::request<http::empty_body> req = parser_->release();
        if (websocket::is_upgrade(req)) {
            const std::string address = address_of(stream_.socket());
            Refusal r = check_upgrade(plain(req.target()), plain(req[http::field::host]),
                                      plain(req[http::field::origin]), board.callers,
                                      board.callers_limit);
            if (r != Refusal::NONE) {
                log_line(address + " refused: " + refusal_text(r));
                return answer(req, r == Refusal::FULL ? http::status::service_unavailable
                                   : r == Refusal::PATH ? http::status::not_found
                                                        : http::status::forbidden,
                              refusal_text(r), false);
            }
            // From here the connection is a caller's: no request timer.
            std::make_shared<Call>(stream_.release_socket(), address)->start(std::move(req));
            return;
        }
        if (req.method() != http::verb::get)
            return answer(req, http::status::method_not_allowed, "GET only", false);
        auto file = page_file(plain(req.target()));
        if (!file) return answer(req, http::status::not_found, "not here", req.keep_alive());
        http::file_body::value_type body;
        error_code ec;
        body.open(file->c_str(), beast::file_mode::scan, ec);
        if (ec) return answer(req, http::status::not_found, "not here", req.keep_alive());
        const auto size = body.size();
        auto res = std::make_shared<http::response<http::file_body>>(
            std::piecewise_construct, std::make_tuple(std::move(body)),
            std::make_tuple(http::status::ok, req.version()));
        res->set(http::field::content_type, content_type(*file));
        res->set(http::field::cache_control, "no-cache");
        res->content_length(size);
        res->keep_alive(req.keep_alive());
        send(res);
    }

    void answer(const http::request<http::empty_body>& req, http::status status,
                const char* text, bool keep_alive) {
        auto res = std::make_shared<http::response<http::string_body>>(status, req.version());
        res->set(http::field::content_type, "text/plain; charset=utf-8");
        res->keep_alive(keep_alive);
        res->body() = std::string(text) + "\n";
        res->prepare_payload();
        send(res);
    }

    template <class Response>
    void send(std::shared_ptr<Response> res) {
        http::async_write(stream_, *res, [self = shared_from_this(), res](error_code ec, size_t) {
            if (ec || !res->keep_alive()) return self->leave();
            self->read();
        });
    }

    void leave() {
        error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
};

class Listener {
  public:
    Listener(net::io_context& io, tcp::acceptor& acceptor) : io_(io), acceptor_(acceptor), pause_(io) {}
    void accept() {
        acceptor_.async_accept(io_, [this](error_code ec, tcp::socket socket) {
            if (ec) {
                // Out of descriptors, say: a moment's pause, not a busy loop.
                pause_.expires_after(std::chrono::milliseconds(100));
                pause_.async_wait([this](error_code) { accept(); });
                return;
            }
            if (board.connections < CONNECTIONS_LIMIT)
                std::make_shared<Visit>(std::move(socket))->read();
            accept();
        });
    }

  private:
    net::io_context& io_;
    tcp::acceptor& acceptor_;
    net::steady_timer pause_;
};

// Runs the server until told to stop; the board hears first whether it
// listens.
[[noreturn]] void serve(const Settings& st, int handoff) {
    board.handoff = handoff;
    board.callers_limit = st.callers;
    board.root = fs::absolute(st.root);
    auto report = [&](const std::string& s) { ::send(handoff, s.data(), s.size(), MSG_NOSIGNAL); };
    net::io_context io(1);
    tcp::acceptor acceptor(io);
    error_code ec;
    const auto address = net::ip::make_address(st.bind, ec);
    tcp::endpoint ep(address, static_cast<unsigned short>(st.port));
    if (!ec) acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(64, ec);
    if (ec) {
        report("cannot listen on " + st.bind + ":" + std::to_string(st.port) + ": " + ec.message());
        _exit(1);
    }
    const int port = acceptor.local_endpoint().port();
    report("ok");
    const std::string host = address.is_v6() ? "[" + st.bind + "]" : st.bind;
    std::fprintf(stderr, "hostsim: web page on http://%s:%d/\n", host.c_str(), port);
    std::fflush(stderr);
    net::signal_set stop(io, SIGINT, SIGTERM);
    stop.async_wait([&](error_code, int) { io.stop(); });
    Listener listener(io, acceptor);
    listener.accept();
    io.run();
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
    const fs::path here = fs::read_symlink("/proc/self/exe", ec).parent_path();
    // Built: beside hostsim in the build tree; installed: PREFIX/share.
    const fs::path installed = here.parent_path() / "share" / "halvenor" / "web";
    if (!fs::exists(here / "web" / "index.html", ec) && fs::exists(installed / "index.html", ec))
        return installed.string();
    return (here / "web").string();
}

}  // namespace tools::web
