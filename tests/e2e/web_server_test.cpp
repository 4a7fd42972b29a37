// hostsim's web side against clients that are not our page: a broken
// handshake, another site's origin, frames no browser sends, a frame that
// announces a gigabyte, and ten thousand connections opened and dropped.
// Each is refused or closed cleanly, the board's memory stays flat and no
// door is left running.
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <atomic>
#include <thread>

#include "tests/e2e/support/web_board.hpp"
#include "tools/web/web_checks.hpp"

namespace e2e {
namespace {

// Upper bound for a single wait, not a pause: until_closed returns as soon as the server closes,
// so only a failing wait in it uses up the whole ten seconds.
constexpr milliseconds LIMIT{10000};

using tools::web::check_upgrade;
using tools::web::Refusal;

TEST(WebChecks, OnlyOurOwnPageMayOpenTheLine) {
    struct Case {
        const char *path, *host, *origin;
        int callers;
        Refusal want;
    } cases[] = {
        {"/line", "127.0.0.1:8023", "http://127.0.0.1:8023", 0, Refusal::NONE},
        {"/line", "Board.Example:80", "HTTP://board.example:80", 15, Refusal::NONE},
        {"/line", "127.0.0.1:8023", "http://127.0.0.1:8023", 16, Refusal::FULL},
        {"/", "127.0.0.1:8023", "http://127.0.0.1:8023", 0, Refusal::PATH},
        {"/line/", "127.0.0.1:8023", "http://127.0.0.1:8023", 0, Refusal::PATH},
        {"/line", "127.0.0.1:8023", "", 0, Refusal::ORIGIN},
        {"/line", "127.0.0.1:8023", "null", 0, Refusal::ORIGIN},
        {"/line", "127.0.0.1:8023", "http://evil.example", 0, Refusal::ORIGIN},
        {"/line", "127.0.0.1:8023", "https://127.0.0.1:8023", 0, Refusal::ORIGIN},
        {"/line", "127.0.0.1:8023", "http://127.0.0.1:8023/", 0, Refusal::ORIGIN},
        {"/line", "127.0.0.1:8023", "http://127.0.0.1:80234", 0, Refusal::ORIGIN},
        {"/line", "", "http://", 0, Refusal::ORIGIN},
        // A Host that would make the comparison mean another origin.
        {"/line", "a/b", "http://a/b", 0, Refusal::ORIGIN},
        {"/line", "a@b", "http://a@b", 0, Refusal::ORIGIN},
    };
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it; the message
    // names the row by its inputs.
    for (const Case& c : cases)
        EXPECT_EQ(check_upgrade(c.path, c.host, c.origin, c.callers, 16), c.want)
            << c.path << " " << c.host << " " << c.origin;
}

// A request target becomes a bare file name or nothing. The query and fragment are cut off first
// ("/page.css?v=2#top" gives "page.css") and "/" stands for index.html. A second slash, a leading
// dot, a backslash or a percent sign yields nullopt; escapes are refused, not decoded.
TEST(WebChecks, ThePageServesItsOwnFilesByPlainNamesOnly) {
    struct Case {
        const char* target;
        std::optional<std::string> want;
    } cases[] = {
        {"/", "index.html"},
        {"/?reload=1", "index.html"},
        {"/xterm.js", "xterm.js"},
        {"/page.css?v=2#top", "page.css"},
        {"/DejaVuSansMono.ttf", "DejaVuSansMono.ttf"},
        {"", std::nullopt},
        {"xterm.js", std::nullopt},
        {"/../etc/passwd", std::nullopt},
        {"/..", std::nullopt},
        {"/.hidden", std::nullopt},
        {"/web-npm/node_modules", std::nullopt},
        {"/%2e%2e/etc", std::nullopt},
        {"//etc/passwd", std::nullopt},
        {"/a\\b", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(tools::web::page_file_name(c.target), c.want) << c.target;
    // Length is bounded too: 64 harmless letters are already too many.
    EXPECT_EQ(tools::web::page_file_name("/" + std::string(64, 'a')), std::nullopt);
    // The explicit length of 4 keeps the NUL and the "y" in the view. Built from a plain C string
    // it would end at "/x" and the NUL would never be tested.
    EXPECT_EQ(tools::web::page_file_name(std::string_view("/x\0y", 4)), std::nullopt);
}

// Opens a blocking TCP connection to the loopback address. The caller owns the descriptor and must
// close it; -1 means no connection was made, and nothing is left open then.
int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Declared ahead because until_closed answers a close frame with both functions. The default for
// claimed stands in this declaration of frame, so the definition below must not repeat it.
bool send_str(int fd, std::string_view s);
std::string frame(unsigned char opcode, std::string_view payload, bool masked,
                  uint64_t claimed = UINT64_MAX);

// What the server says until it closes; nothing when it still holds the
// connection open at the limit. Its close frame is answered with ours, as
// a browser does.
std::optional<std::string> until_closed(int fd, milliseconds limit) {
    std::string got;
    bool answered = false;
    // One deadline for the whole wait: a server that keeps sending small pieces does not extend
    // it.
    auto end = Clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        // A timeout and an interrupted poll both go round again; the check at the top of the loop
        // decides whether time is up.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // An orderly close and a reset both count as closed. The result may then be an empty
        // string, which is different from nullopt, the answer for a connection still open.
        if (n <= 0) return got;
        got.append(buf, static_cast<size_t>(n));
        const size_t z = got.size();
        // Looks for a close frame with a two-byte status at the end of what has arrived: 88 02 03
        // e8, for example, is answered with a masked close carrying 03 e8. The size test comes
        // first because the indexes count back from the end.
        if (!answered && z >= 4 && got[z - 4] == '\x88' && got[z - 3] == '\x02') {
            send_str(fd, frame(8, got.substr(z - 2), true));
            answered = true;
        }
    }
}

std::string upgrade(int port, const std::string& origin, const std::string& path = "/line") {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    return "GET " + path + " HTTP/1.1\r\nHost: " + host +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Protocol: halvenor\r\nOrigin: " +
           origin + "\r\n\r\n";
}

// A client frame: fin, opcode, masked or not, and a length that may claim
// more than the bytes that follow.
std::string frame(unsigned char opcode, std::string_view payload, bool masked,
                  uint64_t claimed) {
    // UINT64_MAX means "tell the truth" and takes the payload's size. Any other value goes into
    // the header as it is, while only the real payload is appended: 4096 bytes can claim 1 << 30.
    uint64_t len = claimed == UINT64_MAX ? payload.size() : claimed;
    // The high bit marks the final fragment, so opcode 8 gives the byte 0x88.
    std::string f(1, static_cast<char>(0x80 | opcode));
    const unsigned char mask_bit = masked ? 0x80 : 0;
    // WebSocket has three length forms, all big-endian: up to 125 in the second byte itself, 126
    // followed by two bytes, 127 followed by eight. A masked payload of 13 bytes gives 0x8d; a
    // masked one of 4096 gives fe 10 00.
    if (len < 126) {
        f += static_cast<char>(mask_bit | len);
    } else if (len < 65536) {
        f += static_cast<char>(mask_bit | 126);
        f += static_cast<char>(len >> 8);
        f += static_cast<char>(len);
    } else {
        f += static_cast<char>(mask_bit | 127);
        for (int i = 7; i >= 0; --i) f += static_cast<char>(len >> (8 * i));
    }
    // A fixed key will do, since it travels in the frame and the server undoes the XOR with it.
    // "D" (0x44) goes out as 0x56. Unmasked frames carry no key and leave the payload unchanged.
    const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked) f.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < payload.size(); ++i)
        f += static_cast<char>(payload[i] ^ (masked ? key[i % 4] : 0));
    return f;
}

bool send_str(int fd, std::string_view s) {
    // MSG_NOSIGNAL matters because the server may already have closed: the send then fails with an
    // error instead of SIGPIPE ending the test program. A partial send counts as failure.
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// Resident memory from the VmRSS line of /proc; the 6 skips "VmRSS:", and atol passes over the
// blanks and stops at the unit. Returns -1 when there is no such line.
long rss_kb(pid_t pid) {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = s.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(s.c_str() + at + 6);
}

// hostsim and its web side together.
long board_rss_kb(WebBoard& board) {
    // Pages shared between the processes are counted once for each of them, so the sum is useful
    // for comparing two moments, not as an absolute size. Callers' processes are counted as well,
    // so they have to be gone before measuring.
    long kb = rss_kb(board.pid());
    for (pid_t c : children_of(board.pid())) kb += rss_kb(c);
    return kb;
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave only the helper and the test would run on.
#define NEED_WEB_PAGE()                                                              \
    do {                                                                             \
        if (std::string why = web_page_missing(); !why.empty()) GTEST_SKIP() << why; \
    } while (0)

TEST(WebServer, WhatIsNotOurPageIsRefusedOrClosed) {
    NEED_WEB_PAGE();
    WebBoard board;
    const int port = board.port();
    ASSERT_GT(port, 0) << board.log();
    const std::string ours = "http://127.0.0.1:" + std::to_string(port);
    struct Case {
        const char* what;
        // What is sent once the menu has arrived; empty when the handshake itself is to be
        // refused.
        std::string handshake, then;
        bool upgraded;       // the handshake itself is fine
    } cases[] = {
        {"malformed handshake", "GET /line HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Key: !\r\n\r\n",
         "", false},
        {"not HTTP at all", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) +
                                std::string(300, '\xff'),
         "", false},
        {"headers without end", "GET / HTTP/1.1\r\nX: " + std::string(100000, 'a'), "", false},
        {"another site's page", upgrade(port, "http://evil.example"), "", false},
        {"no origin", upgrade(port, ""), "", false},
        {"another path", upgrade(port, ours, "/admin"), "", false},
        {"unmasked client frame", upgrade(port, ours), frame(2, "D", false), true},
        {"a frame of 1 GB", upgrade(port, ours), frame(2, std::string(4096, 'x'), true, 1u << 30),
         true},
        {"a text frame", upgrade(port, ours), frame(1, "D", true), true},
        {"a close", upgrade(port, ours), frame(8, "\x03\xe8", true), true},
    };
    // All rows use the same board one after the other, so each also shows that the board outlived
    // the rows before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_str(fd, c.handshake));
        if (!c.then.empty()) {
            // The page's menu first: the line is up.
            std::string got;
            eventually(
                [&] {
                    // Reads without waiting, so that eventually can try again and keep its own
                    // time limit. The handshake's answer and the menu may come in separate pieces,
                    // hence the text is gathered in got across the calls.
                    char buf[4096];
                    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                    if (n > 0) got.append(buf, static_cast<size_t>(n));
                    return got.find("[D]oor") != std::string::npos;
                },
                LIMIT);
            EXPECT_NE(got.find("HTTP/1.1 101"), std::string::npos) << got;
            EXPECT_NE(got.find("[D]oor  [G]oodbye:"), std::string::npos) << got;
            send_str(fd, c.then);
        }
        auto rest = until_closed(fd, LIMIT);
        ::close(fd);
        ASSERT_TRUE(rest.has_value()) << "still open";
        // For a refused handshake rest is the server's whole answer, possibly empty. For the other
        // rows the 101 was already read into got above.
        if (!c.upgraded) {
            EXPECT_EQ(rest->find("HTTP/1.1 101"), std::string::npos) << *rest;
        }
    }
    // A ping is answered with its payload, and the line stays.
    {
        int fd = connect_to(port);
        ASSERT_TRUE(send_str(fd, upgrade(port, ours)));
        std::string got;
        EXPECT_TRUE(eventually(
            [&] {
                char buf[4096];
                ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) got.append(buf, static_cast<size_t>(n));
                return got.find("[D]oor  [G]oodbye:") != std::string::npos;
            },
            LIMIT))
            << got;
        // The comparison below is exact, so the handshake and the menu must be out of the buffer
        // before the ping goes out.
        got.clear();
        send_str(fd, frame(9, "are you there", true));
        EXPECT_TRUE(eventually(
            [&] {
                char buf[4096];
                ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) got.append(buf, static_cast<size_t>(n));
                // Two header bytes and the 13 bytes of "are you there".
                return got.size() >= 15;
            },
            LIMIT));
        // 0x8a is a final frame with opcode 10, a pong; 0x0d is the length 13 with the mask bit
        // clear, as a server must send it.
        EXPECT_EQ(got, std::string("\x8a\x0d", 2) + "are you there");
        // The caller says goodbye: the board's last words, then a close.
        send_str(fd, frame(2, "G", true));
        auto rest = until_closed(fd, LIMIT);
        ::close(fd);
        ASSERT_TRUE(rest.has_value());
        EXPECT_NE(rest->find("Goodbye."), std::string::npos) << *rest;
        EXPECT_NE(rest->find("\x88"), std::string::npos) << "no close frame";
    }
    // Nobody got as far as a door; the callers' processes are gone.
    EXPECT_TRUE(eventually([&] { return children_of(board.pid()).size() == 1; }, LIMIT))
        << board.log();
    EXPECT_EQ(board.log().find("door started"), std::string::npos) << board.log();
    EXPECT_NE(board.log().find("refused: not our page's origin"), std::string::npos)
        << board.log();
}

// Connections opened and dropped in every state the web side can see them
// in, from many threads at once: the board's memory before and after, and
// every caller's process gone.
TEST(WebServer, TenThousandConnectionsOpenedAndDroppedLeaveNothingBehind) {
    NEED_WEB_PAGE();
    // In the sanitizer build, freed memory is handed back at once rather
    // than kept aside, so the board's memory shows what it holds.
    WebBoard board({}, {"ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0"});
    const int port = board.port();
    ASSERT_GT(port, 0) << board.log();
    const std::string ours = "http://127.0.0.1:" + std::to_string(port);
    const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string ws = upgrade(port, ours);
    // Makes the connections numbered from to from + n - 1 out of eight threads and returns how
    // many failed: no connection, or no byte of the page where one was asked for. The number alone
    // decides how a connection behaves, so each round has the same mix.
    auto round = [&](int from, int n) {
        std::atomic<int> next{from}, failed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                // Taking the number and advancing the counter is one atomic step, so no number is
                // used twice. Each thread runs the counter one past the end before it stops, which
                // does no harm because the counter belongs to this round.
                for (int i; (i = next++) < from + n;) {
                    int fd = connect_to(port);
                    if (fd < 0) {
                        ++failed;
                        continue;
                    }
                    char buf[4096];
                    switch (i % 8) {
                        case 0:  // nothing said
                            break;
                        case 1:  // half a request line
                            send_str(fd, "GET / HT");
                            break;
                        case 2:  // the page, read in part
                        case 3:
                        case 4:
                            send_str(fd, get);
                            // Waits for the first bytes only and then drops the rest. It also
                            // shows that the server still answers while the other threads open and
                            // drop connections.
                            if (::recv(fd, buf, sizeof buf, 0) <= 0) ++failed;
                            break;
                        case 5:  // a handshake cut short
                            send_str(fd, ws.substr(0, ws.size() / 2));
                            break;
                        case 6:  // a refused one
                            send_str(fd, upgrade(port, "http://evil.example"));
                            break;
                        case 7:  // a caller who hangs up at once
                            // Just one number in 64 (7, 71, 135 and so on) sends the full
                            // handshake; the other numbers here say nothing, like case 0. Of the
                            // 10000 in the main round that makes 156.
                            if (i % 64 == 7) send_str(fd, ws);
                            break;
                    }
                    // Dropped, not closed: a reset.
                    linger l{1, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                    ::close(fd);
                }
            });
        // The threads use this call's counters by reference, so they must all have ended before it
        // returns.
        for (auto& t : threads) t.join();
        return failed.load();
    };
    // The one child that stays is the web side itself. Memory is read only after this, or callers
    // still on their way out would be counted.
    auto settled = [&] {
        return eventually([&] { return children_of(board.pid()).size() == 1; }, LIMIT);
    };
    // A first round brings the pools to their size.
    EXPECT_EQ(round(0, 1000), 0);
    ASSERT_TRUE(settled());
    const long before = board_rss_kb(board);
    auto t0 = Clock::now();
    // The numbers go on from 1000, a multiple of 8, with the same mix as the first round.
    EXPECT_EQ(round(1000, 10000), 0);
    const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
    EXPECT_TRUE(settled()) << "callers' processes left: " << children_of(board.pid()).size() - 1;
    const long after = board_rss_kb(board);
    std::printf("10000 connections in %lld ms; the board's memory %ld KB before, %ld KB after\n",
                static_cast<long long>(ms), before, after);
    // 1024 KB over 10000 connections is about 105 bytes each, so even a small leak on every
    // connection would show. The difference is signed: memory that shrank passes.
    EXPECT_LT(after - before, 1024) << before << " KB before, " << after << " KB after";
    EXPECT_EQ(board.log().find("door started"), std::string::npos);
    // Still serving.
    int fd = connect_to(port);
    // "Connection: close" is needed because HTTP/1.1 connections stay open by default, and
    // until_closed gives back the page only once the server has closed.
    ASSERT_TRUE(send_str(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    auto page = until_closed(fd, LIMIT);
    ::close(fd);
    EXPECT_TRUE(page && page->find("200 OK") != std::string::npos);
}

}  // namespace
}  // namespace e2e
