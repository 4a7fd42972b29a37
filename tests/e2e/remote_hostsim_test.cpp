// A caller with a real telnet client, through the host-BBS simulator: he
// starts the door from the host's menu, sees the page, leaves it with Enter
// and is back at the menu, twice in a row, then says goodbye.
#include <gtest/gtest.h>
#include <pty.h>

#include "tests/e2e/support/page_checks.hpp"

namespace e2e {
namespace {

constexpr milliseconds LIMIT{10000};

// Reads lines of a descriptor until one holds what is sought.
std::string read_until(int fd, std::string_view want, std::string& all, milliseconds limit) {
    auto end = Clock::now() + limit;
    while (all.find(want) == std::string::npos && Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[1024];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        all.append(buf, static_cast<size_t>(n));
    }
    return all;
}

TEST(RemoteHostsim, TelnetCallerRunsTheDoorTwiceAndLeaves) {
    TempDir tmp;
    int err[2];
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    Child hostsim({tool_binary("hostsim"), "--port", "0", "--door", door_binary(), "--host",
                   std::string(VORLIX_SOURCE_DIR) + "/data/host", "--once"},
                  {"PATH=/usr/bin:/bin", "VORLIX_TIME=2026-03-14T15:09:26"}, tmp.path(),
                  {{err[1], 2}});
    ::close(err[1]);
    std::string log;
    read_until(err[0], "\n", log, LIMIT);
    auto at = log.find("listening on 127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << log;
    std::string port = log.substr(at + 23, log.find('\n', at) - at - 23);

    // telnet on a terminal of 80x25 whose screen the test reads.
    winsize ws{};
    ws.ws_row = ROWS;
    ws.ws_col = COLS;
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char* env[] = {const_cast<char*>("TERM=xterm"), const_cast<char*>("PATH=/usr/bin:/bin"),
                       nullptr};
        ::execle("/usr/bin/telnet", "telnet", "-8", "127.0.0.1", port.c_str(),
                 static_cast<char*>(nullptr), env);
        _exit(127);
    }
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{pid};
    Caller telnet(master);
    ASSERT_TRUE(telnet.wait_for_text("[D]oor  [G]oodbye:", LIMIT)) << telnet.screen().text();

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        telnet.send("D");
        ASSERT_TRUE(telnet.wait_for_text(PROMPT, LIMIT)) << telnet.screen().text();
        const VtermScreen& s = telnet.screen();
        std::string row = s.row_text(3);
        EXPECT_NE(row.find("Marta Lindqvist"), std::string::npos) << s.text();
        telnet.send("\r");
        ASSERT_TRUE(telnet.wait_for_text("The door ended with exit code 0.", LIMIT)) << s.text();
        EXPECT_EQ(s.row_text(0), TAG) << s.text();
        EXPECT_TRUE(telnet.wait_for_text("[D]oor  [G]oodbye:", LIMIT)) << s.text();
        EXPECT_FALSE(telnet.eof());
    }
    telnet.send("G");
    EXPECT_TRUE(telnet.wait_for_text("Goodbye.", LIMIT)) << telnet.screen().text();
    EXPECT_TRUE(telnet.wait_eof(LIMIT));
    auto rc = hostsim.wait(LIMIT);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 0);
    read_until(err[0], "\xff", log, milliseconds(200));
    ::close(err[0]);
    size_t ends = 0;
    for (size_t p = 0; (p = log.find("door ended with exit code 0", p)) != std::string::npos; ++p)
        ++ends;
    EXPECT_EQ(ends, 2u) << log;
}

}  // namespace
}  // namespace e2e
