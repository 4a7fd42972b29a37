/*
 * Places and answers TCP calls, handing each connected socket to attach(), after which StreamLine
 * carries the bytes. Connecting and accepting do not block: open() starts the work, wait_handles()
 * names the descriptor to wait on, and service() picks up the result. The dialling side walks a
 * resolved address list until one address answers; the listening side binds in its constructor and
 * uses a flag to decide whether the next caller is taken. Sockets are attached as owned, so
 * release() closes them.
 */
#include "platform/host/line_fd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/host/line_detail.hpp"

namespace platform {

using line_detail::errno_text;

// ---------------------------------------------------------------------------
// tcp:HOST:PORT

TcpLine::TcpLine(std::string host, uint16_t port, std::string name, bool telnet,
                 SerialReport report)
    : StreamLine(std::move(name), telnet, std::move(report)), host_(std::move(host)), port_(port) {}

// Covers an end in mid-dial; a socket already attached is closed by the base destructor through
// release().
TcpLine::~TcpLine() {
    if (connecting_fd_ >= 0) ::close(connecting_fd_);
    if (addresses_) ::freeaddrinfo(addresses_);
}

void TcpLine::open() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (int e = ::getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &addresses_);
        e != 0) {
        addresses_ = nullptr;
        report("cannot resolve " + where() + ": " + gai_strerror(e));
        return;
    }
    next_ = addresses_;
    why_ = "no address";
    try_next();
}

// The call is placed without waiting; the machine services the line until
// it is answered or refused, address by address.
void TcpLine::try_next() {
    // next_ is the resume point: a refusal seen here moves on within the loop, one seen later by
    // service() comes back in through next_.
    for (; next_; next_ = next_->ai_next) {
        int fd = ::socket(next_->ai_family, next_->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          next_->ai_protocol);
        if (fd < 0) continue;
        int r = ::connect(fd, next_->ai_addr, next_->ai_addrlen);
        if (r == 0) {
            answered(fd);
            return;
        }
        if (errno == EINPROGRESS || errno == EINTR) {
            connecting_fd_ = fd;
            // Step on before returning, or a later failure would dial the same address again. With
            // two addresses, a refusal of the first leaves next_ at the second; after the second
            // it is null and the failure is reported.
            next_ = next_->ai_next;
            return;
        }
        why_ = errno_text();
        ::close(fd);
    }
    report("cannot connect to " + where() + ": " + why_);
    done_dialling();
}

void TcpLine::answered(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The address list is finished with once a call is up; clearing next_ too leaves no pointer
    // into the freed list.
    done_dialling();
    attach(fd, fd, true);
}

void TcpLine::done_dialling() {
    if (addresses_) ::freeaddrinfo(addresses_);
    addresses_ = next_ = nullptr;
}

void TcpLine::service() {
    StreamLine::service();
    if (connecting_fd_ < 0) return;
    pollfd p{connecting_fd_, POLLOUT, 0};
    // A pending connect turns writable, or reports an error, when it is decided; until then there
    // is nothing to do.
    if (::poll(&p, 1, 0) <= 0) return;
    int fd = connecting_fd_, err = 0;
    // Cleared before the outcome is handled, because try_next() may store a new pending socket
    // here.
    connecting_fd_ = -1;
    socklen_t len = sizeof err;
    // Being writable does not mean connected: SO_ERROR holds the result of the connect, 0 for
    // success.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
        answered(fd);
        return;
    }
    why_ = std::strerror(err ? err : errno);
    ::close(fd);
    try_next();
}

void TcpLine::wait_handles(WaitList& handles, bool want_input) const {
    if (connecting_fd_ >= 0)
        handles.push_back({connecting_fd_, false, true});
    else
        StreamLine::wait_handles(handles, want_input);
}

// The base shuts the socket down and marks the line unconnected, so release() closes it without
// draining a second time.
void TcpLine::hang_up() {
    StreamLine::hang_up();
    release();
}

// ---------------------------------------------------------------------------
// listen:[HOST:]PORT

ListenLine::ListenLine(const std::string& host, uint16_t port, std::string name, bool telnet,
                       SerialReport report, std::string* error)
    : StreamLine(std::move(name), telnet, std::move(report)) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    std::string where = (host.empty() ? "*" : host) + ":" + std::to_string(port);
    if (int e = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(port).c_str(),
                              &hints, &res);
        e != 0) {
        if (error) *error = "cannot resolve " + where + ": " + gai_strerror(e);
        return;
    }
    std::string why = "no address";
    // The first address that both binds and listens wins. If none does, listen_fd_ stays -1 and
    // open() and answer() do nothing.
    for (addrinfo* a = res; a && listen_fd_ < 0; a = a->ai_next) {
        // Non-blocking: callers are taken as the machine services the line.
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          a->ai_protocol);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 4) == 0) {
            listen_fd_ = fd;
        } else {
            why = errno_text();
            ::close(fd);
        }
    }
    ::freeaddrinfo(res);
    if (listen_fd_ < 0) {
        if (error) *error = "cannot listen on " + where + ": " + why;
        return;
    }
    // Ask the kernel for the port actually bound: when 0 was requested it chose one itself.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    bound_port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

ListenLine::~ListenLine() {
    release();
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

void ListenLine::answer() {
    if (!answering_ || connected_ || listen_fd_ < 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        // No caller yet, or one who gave up before being accepted: answering_ stays set and the
        // next service() tries again. Other errors stop the answering.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
            errno == ECONNABORTED)
            return;
        report("cannot accept a caller: " + errno_text());
        answering_ = waiting_ = false;
        return;
    }
    // Our own socket: blocking flags do not matter, calls use MSG_DONTWAIT.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    attach(fd, fd, true);
    // One caller uses up the permission to answer; set_outputs() grants it again.
    answering_ = waiting_ = false;
}

void ListenLine::open() {
    if (listen_fd_ < 0) return;
    answering_ = true;
    answer();
    if (connected_) return;
    // Still false here if accept failed for good, which answer() has already reported.
    if (answering_) {
        waiting_ = true;
        report("waiting for a caller on port " + std::to_string(bound_port_));
    }
}

void ListenLine::service() {
    answer();
    StreamLine::service();
}

void ListenLine::wait_handles(WaitList& handles, bool want_input) const {
    StreamLine::wait_handles(handles, want_input);
    // The listening socket turns readable when a caller is queued. It is left out when no caller
    // may be taken, since a queued one would wake the wait again and again.
    if (answering_ && !connected_ && listen_fd_ >= 0) handles.push_back({listen_fd_, true, false});
}

void ListenLine::set_outputs(bool dtr, bool rts) {
    // Raising DTR after a hang-up puts the line back on auto-answer.
    if (!dtr_ && dtr && !connected_) answering_ = true;
    // Must come after the test above, as it overwrites the dtr_ that shows the rising edge.
    StreamLine::set_outputs(dtr, rts);
}

void ListenLine::hang_up() {
    StreamLine::hang_up();
    release();
}

}  // namespace platform
