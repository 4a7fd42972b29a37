// The telnet option of a line: negotiation, commands out of the input even
// when split across reads, CR NUL, and 0xFF doubled on output.
#include "platform/host/telnet.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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

// Two ends that talk: what each sends is fed to the other until both are
// quiet; the count of rounds is bounded, so a loop fails instead of hanging.
struct Pair {
    Telnet a, b;
    std::vector<uint8_t> to_a, to_b;
    std::string data_a, data_b;
    int rounds = 0;
    bool settle(int most = 50) {
        for (rounds = 0; (!to_a.empty() || !to_b.empty()) && rounds < most; ++rounds) {
            std::vector<uint8_t> in_a, in_b;
            in_a.swap(to_a);
            in_b.swap(to_b);
            std::vector<RxChar> da, db;
            a.decode(in_a.data(), in_a.size(), da, to_b);
            b.decode(in_b.data(), in_b.size(), db, to_a);
            data_a += as_text(da);
            data_b += as_text(db);
        }
        return to_a.empty() && to_b.empty();
    }
};

TEST(Telnet, TwoEndsAgreeAndFallQuiet) {
    Pair p;
    p.a.start(p.to_b);
    p.b.start(p.to_a);
    p.a.ask_terminal_type(p.to_b);
    p.b.ask_terminal_type(p.to_a);
    ASSERT_TRUE(p.settle());
    EXPECT_LE(p.rounds, 3);
    for (Telnet* t : {&p.a, &p.b}) {
        EXPECT_TRUE(t->local_enabled(Telnet::OPT_BINARY));
        EXPECT_TRUE(t->remote_enabled(Telnet::OPT_BINARY));
        EXPECT_TRUE(t->remote_enabled(Telnet::OPT_SGA));
        EXPECT_FALSE(t->remote_enabled(Telnet::OPT_ECHO));  // neither echoes for the other
        // Neither says its terminal type: each question is settled by the refusal.
        EXPECT_FALSE(t->terminal_type_pending());
        EXPECT_EQ(t->terminal_type(), "");
    }
    EXPECT_EQ(p.data_a + p.data_b, "");
    // Each option turned off from one end, both ways: one exchange, then
    // every further request that would change nothing, to either end, goes
    // unanswered and the pair falls quiet at once.
    for (uint8_t opt : {uint8_t{0}, uint8_t{1}, uint8_t{3}, uint8_t{24}, uint8_t{31}}) {
        SCOPED_TRACE(int(opt));
        p.to_a.insert(p.to_a.end(), {Telnet::IAC, Telnet::WONT, opt, Telnet::IAC, Telnet::DONT, opt});
        ASSERT_TRUE(p.settle());
        EXPECT_LE(p.rounds, 3);
        for (std::vector<uint8_t>* to : {&p.to_a, &p.to_b}) {
            to->insert(to->end(), {Telnet::IAC, Telnet::WONT, opt, Telnet::IAC, Telnet::DONT, opt});
            ASSERT_TRUE(p.settle());
            EXPECT_EQ(p.rounds, 1) << "a request that changes nothing was answered";
        }
        for (Telnet* t : {&p.a, &p.b}) {
            EXPECT_FALSE(t->local_enabled(opt));
            EXPECT_FALSE(t->remote_enabled(opt));
        }
    }
}

// A request that does not change an option is not answered, whatever its
// state: a refused option stays refused without an answer to its WONT.
TEST(Telnet, NoAnswerToARequestThatChangesNothing) {
    Telnet t;
    std::vector<uint8_t> start;
    t.start(start);
    struct Case {
        std::string in, reply;
    };
    for (const Case& k : std::vector<Case>{
             {{IAC, WONT, 0}, ""},                // refuses our DO BINARY: no answer
             {{IAC, WONT, 0}, ""},                // and again: already off
             {{IAC, DONT, 1}, ""},                // refuses our WILL ECHO
             {{IAC, DONT, 1}, ""},                // again
             {{IAC, WONT, 31}, ""},               // never on
             {{IAC, DONT, 31}, ""},
             {{IAC, WILL, 0}, {IAC, DO, 0}},      // changes his mind: agreed, once
             {{IAC, WILL, 0}, ""},
             {{IAC, WONT, 0}, {IAC, DONT, 0}},    // and off again, once
             {{IAC, WONT, 0}, ""},
         }) {
        SCOPED_TRACE(testing::PrintToString(k.in));
        EXPECT_EQ(feed(t, k.in).reply, k.reply);
    }
}

TEST(Telnet, AsksTheTerminalTypeWithoutLosingAKey) {
    const std::string ask = {IAC, DO, 24, IAC, SB, 24, 1, IAC, SE};
    const std::string again = {IAC, SB, 24, 1, IAC, SE};
    auto is = [](const std::string& name) {
        return std::string({IAC, SB, 24, 0}) + name + std::string({IAC, SE});
    };
    struct Case {
        const char* what;
        std::vector<std::string> answers;  // fed one by one
        std::string reply;                 // what we answer to all of them
        std::string type, data;
        bool pending;
    };
    for (const Case& k : std::vector<Case>{
             {"agrees, then says", {{IAC, WILL, 24}, is("XTERM-256COLOR")}, again, "XTERM-256COLOR", "", false},
             {"had agreed before: only says", {is("ANSI")}, "", "ANSI", "", false},
             {"refuses", {{IAC, WONT, 24}}, "", "", "", false},
             {"keys around the answer", {"a", {IAC, WILL, 24}, "b" + is("vt100") + "c\r"}, again, "vt100", "abc\r", false},
             {"keys only", {"x"}, "", "", "x", true},
             {"a type too long is cut", {is(std::string(100, 'L'))}, "", std::string(Telnet::TTYPE_MAX, 'L'), "", false},
         }) {
        SCOPED_TRACE(k.what);
        Telnet t;
        std::vector<uint8_t> out;
        t.ask_terminal_type(out);
        EXPECT_EQ(std::string(out.begin(), out.end()), ask);
        EXPECT_TRUE(t.terminal_type_pending());
        std::string reply, data;
        for (const std::string& a : k.answers) {
            Decoded d = feed(t, a);
            reply += d.reply;
            data += d.data;
        }
        EXPECT_EQ(reply, k.reply);
        EXPECT_EQ(data, k.data);
        EXPECT_EQ(t.terminal_type(), k.type);
        EXPECT_EQ(t.terminal_type_pending(), k.pending);
        // A second answer changes nothing.
        feed(t, is("OTHER"));
        if (!k.pending) {
            EXPECT_EQ(t.terminal_type(), k.type);
        }
    }
}

TEST(Telnet, TerminalTypesThatSpeakUtf8) {
    for (const char* t : {"XTERM-256COLOR", "xterm", "screen.xterm-256color", "tmux-256color",
                          "linux", "PuTTY", "VT100", "vt220", "rxvt-unicode", "foo-utf8"})
        EXPECT_TRUE(speaks_utf8(t)) << t;
    for (const char* t : {"ANSI", "ansi-bbs", "SyncTERM", "NetRunner", "", "dumb", "unknown"})
        EXPECT_FALSE(speaks_utf8(t)) << t;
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

// Asked on its line, the terminal type is waited for a bounded while; keys
// that come before or with the answer are kept for the chip.
TEST(Telnet, TheLineWaitsForTheTerminalTypeAndKeepsTheKeys) {
    struct Case {
        const char* what;
        std::string answer;
        std::string told;
    };
    for (const Case& k : std::vector<Case>{
             {"answers", std::string("ab") + IAC + WILL + '\x18' + "c" + IAC + SB + '\x18' + '\0' +
                             "xterm" + IAC + SE + "d",
              "xterm"},
             {"refuses", std::string("ab") + IAC + WONT + '\x18' + "cd", ""},
             {"says nothing", "abcd", ""},
         }) {
        SCOPED_TRACE(k.what);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        {
            FdLine line(sv[0], "COM1", true, nullptr);
            std::vector<std::string> told;
            line.ask_terminal_type([&](const std::string& t) { told.push_back(t); });
            line.open();
            EXPECT_TRUE(line.waiting());
            EXPECT_EQ(read_far(sv[1], OFFERS.size() + 9),
                      OFFERS + std::string({IAC, DO, 24, IAC, SB, 24, 1, IAC, SE}));
            write_far(sv[1], k.answer);
            auto start = std::chrono::steady_clock::now();
            while (line.waiting() &&
                   std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
                line.service();
                ::usleep(2000);
            }
            auto took = std::chrono::steady_clock::now() - start;
            EXPECT_FALSE(line.waiting());
            EXPECT_EQ(told, std::vector<std::string>{k.told});
            if (!k.told.empty() || k.answer.find('\xFC') != std::string::npos)
                EXPECT_LT(took, std::chrono::milliseconds(500));  // not the whole wait
            else
                EXPECT_GE(took, std::chrono::milliseconds(StreamLine::TERMINAL_TYPE_WAIT_MS - 50));
            std::string keys;
            uint8_t b, e;
            while (line.read(b, e)) keys += static_cast<char>(b);
            EXPECT_EQ(keys, "abcd");
        }
        ::close(sv[0]);
        ::close(sv[1]);
    }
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
