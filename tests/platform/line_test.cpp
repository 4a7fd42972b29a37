// The line backends under the UART: sockets, listen/tcp on loopback, stdio
// on pipes, a pty and a tty; carrier, hang-up, flow control.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "line_rig.hpp"
#include "platform/host/line_fd.hpp"

using namespace platform;
using namespace platform::uart_reg;
using platform::test::far_sees_eof;
using platform::test::LineRig;
using platform::test::read_far;
using platform::test::write_far;

namespace {

struct SocketPair {
    int door = -1, far = -1;
    SocketPair() {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        door = sv[0];
        far = sv[1];
    }
    ~SocketPair() {
        if (door >= 0) ::close(door);
        if (far >= 0) ::close(far);
    }
};

constexpr uint8_t UP = MCR_DTR | MCR_RTS | MCR_OUT2;

}  // namespace

TEST(FdLine, CarriesBytesBothWaysAndEofDropsCarrier) {
    SocketPair sp;
    LineRig r;
    Uart& u = r.attach(0, std::make_unique<FdLine>(sp.door, "COM1", false, nullptr));
    EXPECT_EQ(r.in(u, MSR) & 0xF0, MSR_CTS | MSR_DSR | MSR_DCD);
    write_far(sp.far, "hello, door");
    EXPECT_EQ(r.receive(u, 11), "hello, door");
    r.send(u, "hello, caller\xFF");
    EXPECT_EQ(read_far(sp.far, 14), "hello, caller\xFF");
    ::close(sp.far);
    sp.far = -1;
    uint8_t msr = r.wait_msr(u, MSR_DCD, 0);
    EXPECT_EQ(msr, MSR_DDCD | MSR_DCTS | MSR_DDSR);  // all three off, each a change
    r.send(u, "into the void");                      // no carrier: nothing blocks
    EXPECT_EQ(r.in(u, LSR) & LSR_TEMT, LSR_TEMT);
}

TEST(FdLine, TheDescriptorTheHostPassedOnReachesNoProgramWeRun) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);  // inherited: no close-on-exec
    {
        FdLine line(sv[0], "COM1", false, nullptr);
        EXPECT_TRUE(::fcntl(sv[0], F_GETFD) & FD_CLOEXEC);
    }
    ::close(sv[0]);
    ::close(sv[1]);
}

TEST(FdLine, DtrDropShutsTheCallDownButAPlainEndLeavesItUp) {
    {
        SocketPair sp;
        {
            LineRig r;
            Uart& u = r.attach(1, std::make_unique<FdLine>(sp.door, "COM2", false, nullptr));
            r.send(u, "bye");
            r.set_mcr(u, MCR_RTS | MCR_OUT2);
            EXPECT_EQ(r.in(u, MSR) & MSR_DCD, 0);
        }
        EXPECT_EQ(read_far(sp.far, 3), "bye");
        EXPECT_TRUE(far_sees_eof(sp.far));
        EXPECT_GE(::fcntl(sp.door, F_GETFD), 0);  // the host's descriptor is still its own
    }
    SocketPair sp;
    {
        LineRig r;
        Uart& u = r.attach(1, std::make_unique<FdLine>(sp.door, "COM2", false, nullptr));
        r.send(u, "page");
    }  // the program ends with DTR up
    EXPECT_EQ(read_far(sp.far, 4), "page");
    write_far(sp.door, "host again");  // the host goes on with its caller
    EXPECT_EQ(read_far(sp.far, 10), "host again");
}

TEST(FdLine, RtsLowHoldsTheFarEndAndNothingIsLost) {
    SocketPair sp;
    ::fcntl(sp.far, F_SETFL, O_NONBLOCK);
    LineRig r;
    Uart& u = r.attach(0, std::make_unique<FdLine>(sp.door, "COM1", false, nullptr));
    std::string data(1 << 20, 0);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
    size_t written = 0;
    auto feed = [&] {
        while (written < data.size()) {
            ssize_t w = ::write(sp.far, data.data() + written, data.size() - written);
            if (w <= 0) break;
            written += static_cast<size_t>(w);
        }
    };
    r.set_mcr(u, MCR_DTR | MCR_OUT2);  // RTS low
    feed();
    for (int i = 0; i < 20; ++i) r.m.idle();
    EXPECT_EQ(r.in(u, LSR) & LSR_DR, 0);  // held: not even the FIFO took any
    EXPECT_LT(written, data.size());      // the far end is blocked by the kernel's buffers
    r.set_mcr(u, UP);
    std::string got;
    got.reserve(data.size());
    for (int rounds = 0; got.size() < data.size() && rounds < 1'000'000; ++rounds) {
        feed();
        while (r.in(u, LSR) & LSR_DR) got += static_cast<char>(r.in(u, RBR));
        r.m.idle();
    }
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

TEST(FdLine, SendsNeverRaiseSigpipe) {
    SocketPair sp;
    LineRig r;
    Uart& u = r.attach(0, std::make_unique<FdLine>(sp.door, "COM1", false, nullptr));
    ::close(sp.far);
    sp.far = -1;
    r.send(u, std::string(100, 'x'));  // the process survives
    EXPECT_EQ(r.wait_msr(u, MSR_DCD, 0) & MSR_DCD, 0);
}

TEST(StdioLine, PipesAndAReaderThatWentAway) {
    int to_door[2], from_door[2];
    ASSERT_EQ(::pipe(to_door), 0);
    ASSERT_EQ(::pipe(from_door), 0);
    std::fflush(stdout);
    int saved_in = ::dup(0), saved_out = ::dup(1);
    ::dup2(to_door[0], 0);
    ::dup2(from_door[1], 1);
    ::close(to_door[0]);
    ::close(from_door[1]);
    std::string echoed, second;
    uint8_t msr = 0;
    {
        LineRig r;
        Uart& u = r.attach(0, std::make_unique<StdioLine>("COM1", false, nullptr));
        write_far(to_door[1], "key");
        echoed = r.receive(u, 3);
        r.send(u, "page");
        second = read_far(from_door[0], 4);
        ::close(from_door[0]);  // the reader is gone: a write must not kill us
        r.send(u, "more");
        msr = r.wait_msr(u, MSR_DCD, 0);
    }
    ::dup2(saved_in, 0);
    ::dup2(saved_out, 1);
    ::close(saved_in);
    ::close(saved_out);
    ::close(to_door[1]);
    EXPECT_EQ(echoed, "key");
    EXPECT_EQ(second, "page");
    EXPECT_EQ(msr & (MSR_DCD | MSR_DDCD), MSR_DDCD);
    EXPECT_EQ(::fcntl(0, F_GETFL) & O_NONBLOCK, 0);  // handed back as found
}

namespace {

int connect_to(uint16_t port) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        return -1;
    }
    return c;
}

}  // namespace

TEST(ListenLine, CallerAndAnswererOnOneMachine) {
    LineRig r;
    std::string error;
    auto listen = std::make_unique<ListenLine>("127.0.0.1", 0, "COM1", false, nullptr, &error);
    ASSERT_EQ(error, "");
    uint16_t port = listen->bound_port();
    Serial& s = r.serial;
    Uart& call = s.attach(1, std::make_unique<TcpLine>("127.0.0.1", port, "COM2", false, nullptr));
    r.out(call, FCR, 0x07);  // first use of COM2: it connects
    Uart& answer = s.attach(0, std::move(listen));
    r.out(answer, FCR, 0x07);  // first use of COM1: it accepts
    EXPECT_EQ(r.in(answer, MSR) & MSR_DCD, MSR_DCD);
    EXPECT_EQ(r.in(call, MSR) & MSR_DCD, MSR_DCD);
    r.send(call, "ATDT");
    EXPECT_EQ(r.receive(answer, 4), "ATDT");
    r.send(answer, "CONNECT");
    EXPECT_EQ(r.receive(call, 7), "CONNECT");

    // The answerer hangs up: the caller loses carrier.
    r.set_mcr(answer, MCR_RTS | MCR_OUT2);
    EXPECT_EQ(r.wait_msr(call, MSR_DCD, 0) & (MSR_DCD | MSR_DDCD), MSR_DDCD);
    EXPECT_EQ(r.in(answer, MSR) & MSR_DCD, 0);

    // With DTR up again, the next caller is answered.
    r.set_mcr(answer, UP);
    int c = connect_to(port);
    ASSERT_GE(c, 0);
    EXPECT_EQ(r.wait_msr(answer, MSR_DCD, MSR_DCD) & (MSR_DCD | MSR_DDCD), MSR_DCD | MSR_DDCD);
    write_far(c, "again");
    EXPECT_EQ(r.receive(answer, 5), "again");

    // He hangs up himself: carrier is lost, and whoever rings now is not
    // put into the call that ended, until the answerer has hung up too.
    ::close(c);
    EXPECT_EQ(r.wait_msr(answer, MSR_DCD, 0) & (MSR_DCD | MSR_DDCD), MSR_DDCD);
    int late = connect_to(port);
    EXPECT_EQ(r.wait_msr(answer, MSR_DCD, MSR_DCD, 20) & (MSR_DCD | MSR_DDCD), 0);
    r.set_mcr(answer, MCR_RTS | MCR_OUT2);
    r.set_mcr(answer, UP);
    EXPECT_EQ(r.wait_msr(answer, MSR_DCD, MSR_DCD) & MSR_DCD, MSR_DCD);
    ::close(late);
}

// The wait for the first caller is a wait of the machine: its devices move
// meanwhile (here one of them is the caller, who rings after a while).
TEST(ListenLine, TheFirstCallerIsAwaitedThroughTheMachine) {
    LineRig r;
    std::string error, said;
    auto listen = std::make_unique<ListenLine>(
        "127.0.0.1", 0, "COM1", false, [&](const std::string& m) { said += m; }, &error);
    ASSERT_EQ(error, "");
    struct LateCaller : Device {
        uint16_t port = 0;
        int services = 0, fd = -1;
        void service() override {
            if (++services == 50) fd = connect_to(port);
        }
    } late;
    late.port = listen->bound_port();
    r.m.add_device(&late);
    Uart& u = r.attach(0, std::move(listen));  // its first use waits here
    EXPECT_GE(late.services, 50);
    EXPECT_EQ(r.in(u, MSR) & MSR_DCD, MSR_DCD);
    EXPECT_EQ(said, "COM1: waiting for a caller on port " + std::to_string(late.port));
    write_far(late.fd, "hi");
    EXPECT_EQ(r.receive(u, 2), "hi");
    r.m.remove_device(&late);
    ::close(late.fd);
}

TEST(TcpLine, RefusedCallHasNoCarrier) {
    LineRig r;
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);  // a port nobody listens on
    Uart& u = r.attach(0, std::make_unique<TcpLine>("127.0.0.1", ntohs(a.sin_port), "COM1", false,
                                                    [&](const std::string& m) { r.reports += m; }));
    EXPECT_EQ(r.in(u, MSR) & MSR_DCD, 0);
    EXPECT_NE(r.reports.find("COM1: cannot connect"), std::string::npos);
}

TEST(PtyLine, CarrierIsTheFarSideBeingOpen) {
    LineRig r;
    std::string error, said;
    auto pty = std::make_unique<PtyLine>(
        "COM1", false, [&](const std::string& m) { said += m; }, &error);
    ASSERT_EQ(error, "");
    std::string name = pty->far_name();
    EXPECT_EQ(said, "COM1: pty " + name);  // told once, so a sysop can attach
    int far = ::open(name.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(far, 0);
    Uart& u = r.attach(0, std::move(pty));
    EXPECT_EQ(r.in(u, MSR) & MSR_DCD, MSR_DCD);
    write_far(far, "x\r\n");
    EXPECT_EQ(r.receive(u, 3), "x\r\n");  // raw: nothing translated
    r.send(u, "A\n");
    EXPECT_EQ(read_far(far, 2), "A\n");
    ::close(far);
    EXPECT_EQ(r.wait_msr(u, MSR_DCD, 0) & (MSR_DCD | MSR_DDCD), MSR_DDCD);
    far = ::open(name.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_EQ(r.wait_msr(u, MSR_DCD, MSR_DCD) & MSR_DCD, MSR_DCD);
    r.set_mcr(u, MCR_RTS | MCR_OUT2);  // DTR drop closes it
    EXPECT_TRUE(far_sees_eof(far));
    EXPECT_EQ(r.in(u, MSR) & MSR_DCD, 0);
    ::close(far);
}

// Until the sysop opens the far side the machine waits for it, its devices
// moving (one of them opens it after a while).
TEST(PtyLine, TheFarSideIsAwaitedThroughTheMachine) {
    LineRig r;
    std::string error;
    auto pty = std::make_unique<PtyLine>("COM1", false, nullptr, &error);
    ASSERT_EQ(error, "");
    struct LateSysop : Device {
        std::string name;
        int services = 0, fd = -1;
        void service() override {
            if (++services == 50) fd = ::open(name.c_str(), O_RDWR | O_NOCTTY);
        }
    } late;
    late.name = pty->far_name();
    r.m.add_device(&late);
    Uart& u = r.attach(0, std::move(pty));
    EXPECT_GE(late.services, 50);
    ASSERT_GE(late.fd, 0);
    EXPECT_EQ(r.in(u, MSR) & MSR_DCD, MSR_DCD);
    write_far(late.fd, "ok");
    EXPECT_EQ(r.receive(u, 2), "ok");
    r.m.remove_device(&late);
    ::close(late.fd);
}

TEST(TtyLine, APtyAsTheTtyTakesItsSpeedAndFollowsTheDivisor) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    std::string path = ::ptsname(master);
    {
        int s = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        termios t{};
        ::tcgetattr(s, &t);
        ::cfsetospeed(&t, B9600);
        ::cfsetispeed(&t, B9600);
        t.c_cflag |= HUPCL;
        ::tcsetattr(s, TCSANOW, &t);
        ::close(s);
    }
    int keep = ::open(path.c_str(), O_RDWR | O_NOCTTY);  // the host holds it too
    LineRig r;
    std::string error;
    Uart& u = r.attach(0, std::make_unique<TtyLine>(path, "COM1", false, nullptr, &error));
    ASSERT_EQ(error, "");
    EXPECT_EQ(u.divisor(), 12);  // 9600 as the host left it
    termios t{};
    ::tcgetattr(keep, &t);
    EXPECT_EQ(t.c_cflag & HUPCL, 0u);
    EXPECT_EQ(t.c_lflag & ICANON, 0u);
    EXPECT_EQ(r.in(u, MSR) & MSR_DCD, MSR_DCD);
    write_far(master, "ring");
    EXPECT_EQ(r.receive(u, 4), "ring");
    r.send(u, "ack");
    EXPECT_EQ(read_far(master, 3), "ack");
    r.out(u, LCR, LCR_DLAB | 0x1A);
    r.out(u, RBR, 48);
    r.out(u, IER, 0);
    r.out(u, LCR, 0x1A);
    ::tcgetattr(keep, &t);
    EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B2400));
    // (A pty keeps its frame at 8N1 whatever it is asked; a serial port takes it.)
    ::close(keep);
    ::close(master);
}
