// A caller with a real telnet client, through the host-BBS simulator: he
// starts the door from the host's menu, sees the page exactly as the sysop
// does (the simulator and the door run on a tmux pane), leaves it with
// Enter and is back at the menu, twice in a row, then says goodbye.
#include <gtest/gtest.h>
#include <pty.h>

#include "tests/e2e/support/page_checks.hpp"

namespace e2e {
namespace {

constexpr milliseconds LIMIT{10000};

size_t count(const std::string& s, std::string_view what) {
    size_t n = 0;
    for (size_t p = 0; (p = s.find(what, p)) != std::string::npos; p += what.size()) ++n;
    return n;
}

TEST(RemoteHostsim, TelnetCallerRunsTheDoorTwiceAndLeaves) {
    TempDir tmp;
    Tmux host(tmp.path(),
              {"PATH=/usr/bin:/bin", "VORLIX_SCREEN=tty", "VORLIX_TIME=2026-03-14T15:09:26"},
              shell_quote(tool_binary("hostsim")) + " --port 0 --once --door " +
                  shell_quote(door_binary()) + " --host " +
                  shell_quote(std::string(VORLIX_SOURCE_DIR) + "/data/host"));
    std::string port;
    const std::string_view LISTENING = "listening on 127.0.0.1:";
    ASSERT_TRUE(eventually(
        [&] {
            std::string log = host.err();
            size_t at = log.find(LISTENING), end = log.find('\n', at);
            if (at == std::string::npos || end == std::string::npos) return false;
            port = log.substr(at + LISTENING.size(), end - at - LISTENING.size());
            return true;
        },
        LIMIT))
        << host.err();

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
    const VtermScreen& s = telnet.screen();
    ASSERT_TRUE(telnet.wait_for_text("[D]oor  [G]oodbye:", LIMIT)) << s.text();

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        telnet.send("D");
        ASSERT_TRUE(telnet.wait_for_text(PROMPT, LIMIT)) << s.text() << host.err();
        std::string diff;
        EXPECT_TRUE(eventually(
            [&] {
                telnet.pump(milliseconds(5));
                VtermScreen local;
                host.screen(local);
                diff = differences(local, s);
                return diff.empty();
            },
            milliseconds(3000)))
            << diff << "local:\n"
            << host.capture() << "caller:\n"
            << s.text();
        EXPECT_EQ(s.text_at(3, 14, 15), "Marta Lindqvist") << s.text();
        telnet.send("\r");
        ASSERT_TRUE(telnet.wait_for_text("The door ended with exit code 0.", LIMIT)) << s.text();
        EXPECT_EQ(s.row_text(0), TAG) << s.text();
        EXPECT_TRUE(telnet.wait_for_text("[D]oor  [G]oodbye:", LIMIT)) << s.text();
        EXPECT_FALSE(telnet.eof());
        VtermScreen local;
        host.screen(local);
        EXPECT_EQ(local.row_text(0), TAG) << host.capture();
    }
    telnet.send("G");
    EXPECT_TRUE(telnet.wait_for_text("Goodbye.", LIMIT)) << s.text();
    EXPECT_TRUE(telnet.wait_eof(LIMIT));
    auto rc = host.wait_exit(LIMIT);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 0);
    EXPECT_EQ(count(host.err(), "door ended with exit code 0"), 2u) << host.err();
}

}  // namespace
}  // namespace e2e
