// The telnet option of a line: negotiation, commands out of the input even
// when split across reads, CR NUL, and 0xFF doubled on output.
#include "platform/host/telnet.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "line_rig.hpp"
#include "platform/host/line_fd.hpp"

using namespace platform;
using platform::test::LineRig;
using platform::test::read_far;
using platform::test::write_far;

namespace {

constexpr char IAC = '\xFF', DONT = '\xFE', DO = '\xFD', WONT = '\xFC', WILL = '\xFB', SB = '\xFA',
               SE = '\xF0';
const std::string OFFERS = {IAC, WILL, 0, IAC, WILL, 3, IAC, WILL, 1, IAC, DO, 0, IAC, DO, 3};

std::string as_text(const std::vector<RxChar>& v) {
    std::string s;
    for (RxChar c : v) s += static_cast<char>(c.byte);
    return s;
}

struct Decoded {
    std::string data, reply;
};

Decoded feed(Telnet& t, const std::string& in) {
    std::vector<RxChar> data;
    std::vector<uint8_t> reply;
    t.decode(reinterpret_cast<const uint8_t*>(in.data()), in.size(), data, reply);
    return {as_text(data), std::string(reply.begin(), reply.end())};
}

}  // namespace

TEST(Telnet, AnswersTheUsualNegotiationWithoutLooping) {
    Telnet t;
    std::vector<uint8_t> start;
    t.start(start);
    EXPECT_EQ(std::string(start.begin(), start.end()), OFFERS);
    struct Case {
        std::string in, reply;
    };
    for (const Case& k : std::vector<Case>{
             {{IAC, DO, 0}, ""},                  // agrees to our WILL BINARY
             {{IAC, WILL, 0}, ""},                // and to our DO BINARY
             {{IAC, DO, 1}, ""},                  // echo: agreed
             {{IAC, WILL, 3}, ""},                // suppress go-ahead
             {{IAC, DO, 24}, {IAC, WONT, 24}},    // terminal type: not offered
             {{IAC, WILL, 31}, {IAC, DONT, 31}},  // window size: not wanted
             {{IAC, DO, 0}, ""},                  // said again: no change, no answer
             {{IAC, DONT, 1}, {IAC, WONT, 1}},    // echo off
             {{IAC, DO, 1}, {IAC, WILL, 1}},      // and on again, at his request
             {{IAC, WONT, 0}, {IAC, DONT, 0}},
         }) {
        SCOPED_TRACE(testing::PrintToString(k.in));
        Decoded d = feed(t, k.in);
        EXPECT_EQ(d.data, "");
        EXPECT_EQ(d.reply, k.reply);
    }
    EXPECT_TRUE(t.local_enabled(Telnet::OPT_BINARY));
    EXPECT_TRUE(t.local_enabled(Telnet::OPT_ECHO));
    EXPECT_FALSE(t.remote_enabled(Telnet::OPT_BINARY));
    EXPECT_TRUE(t.remote_enabled(Telnet::OPT_SGA));
}

TEST(Telnet, StripsCommandsAlsoWhenSplitAcrossReads) {
    const std::string in = std::string("a") + IAC + DO + '\x18' + "b" + IAC + SB + '\x18' + '\x00' +
                           "xterm" + IAC + SE + "c" + IAC + IAC + "d\r" + '\0' + "e\r\n" + IAC +
                           '\xF1' /* NOP */ + "f" + IAC + '\xF3' /* BREAK */;
    const std::string want = std::string("abc\xFF") + "d\re\r\nf" + '\0';
    Telnet whole;
    Decoded all = feed(whole, in);
    EXPECT_EQ(all.data, want);
    EXPECT_EQ(all.reply, std::string({IAC, WONT, 24}));
    Telnet bytewise;
    std::string data, reply;
    for (char c : in) {
        Decoded d = feed(bytewise, std::string(1, c));
        data += d.data;
        reply += d.reply;
    }
    EXPECT_EQ(data, want);
    EXPECT_EQ(reply, all.reply);
    // The break arrives as a break, not as a NUL character.
    std::vector<RxChar> v;
    std::vector<uint8_t> r;
    const uint8_t brk[] = {0xFF, 0xF3};
    bytewise.decode(brk, 2, v, r);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].errors, RX_BREAK);
}

TEST(Telnet, OverASocketLine) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    {
        LineRig r;
        Uart& u = r.attach(0, std::make_unique<FdLine>(sv[0], "COM1", true, nullptr));
        EXPECT_EQ(read_far(sv[1], OFFERS.size()), OFFERS);  // offered at first use
        // A command split over two writes, with the machine running between.
        write_far(sv[1], std::string("ok") + IAC);
        EXPECT_EQ(r.receive(u, 2), "ok");
        write_far(sv[1], std::string({DO, 24}) + "\r" + '\0' + "!");
        EXPECT_EQ(r.receive(u, 2), "\r!");
        EXPECT_EQ(read_far(sv[1], 3), std::string({IAC, WONT, 24}));
        // 8-bit data passes: 0xFF is doubled on the wire.
        r.send(u, "\x18\xFF\x01");
        EXPECT_EQ(read_far(sv[1], 4), "\x18\xFF\xFF\x01");
    }
    ::close(sv[0]);
    ::close(sv[1]);
}

// A caller who floods requests and never reads his answers is held like a
// sender of data: the line stops reading while the answers cannot leave,
// and once he reads, every request gets its answer.
TEST(Telnet, RequestsWhoseAnswersCannotLeaveHoldTheCaller) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    {
        LineRig r;
        r.attach(0, std::make_unique<FdLine>(sv[0], "COM1", true, nullptr));
        EXPECT_EQ(read_far(sv[1], OFFERS.size()), OFFERS);
        std::string chunk;
        for (int i = 0; i < 1365; ++i) chunk += std::string({IAC, DO, 99});
        const size_t MOST = 16u << 20;
        size_t sent = 0;
        int refused = 0;
        while (sent < MOST && refused < 50) {
            ssize_t n = ::send(sv[1], chunk.data(), chunk.size() - sent % 3, MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                refused = 0;
                // Whole commands only, so the count of answers is exact.
                while (sent % 3) {
                    ssize_t m = ::send(sv[1], chunk.data() + sent % 3, 3 - sent % 3, 0);
                    if (m > 0) sent += static_cast<size_t>(m);
                }
            } else {
                ++refused;
            }
            for (int i = 0; i < 4; ++i) r.m.idle();
        }
        EXPECT_LT(sent, MOST);  // held, not read into memory without end
        // He reads at last: an answer for every request, in order.
        std::string answers;
        const std::string wont = {IAC, WONT, 99};
        for (int rounds = 0; answers.size() < sent && rounds < 100000; ++rounds) {
            char buf[65536];
            ssize_t n = ::recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) answers.append(buf, static_cast<size_t>(n));
            r.m.idle();
        }
        ASSERT_EQ(answers.size(), sent);
        for (size_t i = 0; i < answers.size(); i += 3)
            ASSERT_EQ(answers.compare(i, 3, wont), 0) << i;
    }
    ::close(sv[0]);
    ::close(sv[1]);
}
