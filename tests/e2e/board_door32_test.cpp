// The host-BBS simulator as a DOOR32.SYS board with sysop sockets: a real
// telnet client calls, starts the door from the menu (through door32, with
// his socket inherited), the simulator says where the door's sysop socket
// is, and the sysop attached there sees what the caller sees. The caller's
// Enter brings him back to the menu.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/un.h>

#include "tests/e2e/support/page_checks.hpp"

namespace e2e {
namespace {

// Bounds each wait on its own, not the test as a whole.
constexpr milliseconds LIMIT{15000};

std::string after(const std::string& log, std::string_view label) {
    size_t at = log.find(label), end = log.find('\n', at);
    if (at == std::string::npos || end == std::string::npos) return {};
    return log.substr(at + label.size(), end - at - label.size());
}

TEST(BoardDoor32, TelnetCallerAndTheSysopAtHisDoorSeeTheSamePage) {
    TempDir tmp;
    fs::path log = tmp.path() / "hostsim.log", sockets = tmp.path() / "sysop";
    int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(log_fd, 0);
    Child board({tool_binary("hostsim"), "--port", "0", "--once", "--door32", "--sysop-dir",
                 sockets.string(), "--door", door_binary(), "--host",
                 std::string(VORLIX_SOURCE_DIR) + "/data/host"},
                {"PATH=/usr/bin:/bin", "TMPDIR=" + tmp.path().string(),
                 "VORLIX_TIME=2026-03-14T15:09:26"},
                tmp.path(), {{log_fd, 2}});
    ::close(log_fd);
    // Port 0 lets the system choose a free port, so the number can only be learned from the log.
    std::string port;
    ASSERT_TRUE(eventually(
        [&] { return !(port = after(read_file(log), "listening on 127.0.0.1:")).empty(); }, LIMIT))
        << read_file(log);

    // The size is set before the fork, so telnet finds it on its terminal from the start.
    winsize ws{};
    ws.ws_row = ROWS;
    ws.ws_col = COLS;
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char* env[] = {const_cast<char*>("TERM=ansi"), const_cast<char*>("PATH=/usr/bin:/bin"),
                       nullptr};
        ::execle("/usr/bin/telnet", "telnet", "-8", "127.0.0.1", port.c_str(),
                 static_cast<char*>(nullptr), env);
        // Reached only if exec fails; _exit keeps the forked copy from running the test program's
        // exit handlers.
        _exit(127);
    }
    // Runs on early ASSERT returns too. Until waitpid collects the child its pid can't be reused,
    // so the kill is harmless if telnet has already ended.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{pid};
    Caller telnet(master);
    // A reference to the live screen, so later checks see whatever has been pumped since.
    const VtermScreen& s = telnet.screen();
    ASSERT_TRUE(telnet.wait_for_text("[D]oor  [G]oodbye:", LIMIT)) << s.text();
    telnet.send("D");
    ASSERT_TRUE(telnet.wait_for_text(PROMPT, LIMIT)) << s.text() << read_file(log);
    // Read once without polling: the line must be complete in the log by the time the prompt
    // shows.
    std::string socket = after(read_file(log), "node 1: sysop socket ");
    ASSERT_EQ(socket, (sockets / "node1.sock").string()) << read_file(log);

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The zeroed struct and the size less one keep the path terminated.
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    Caller sysop(fd, false, true);
    std::string diff;
    // Both ends are pumped on every try, since a screen advances only as its bytes are read.
    EXPECT_TRUE(eventually(
        [&] {
            sysop.pump(milliseconds(5));
            telnet.pump(milliseconds(1));
            diff = differences(s, sysop.screen());
            return diff.empty();
        },
        milliseconds(5000)))
        << diff << "sysop:\n"
        << sysop.screen().text() << "caller:\n"
        << s.text();
    // Two equally wrong screens would also match, so one known value is checked.
    EXPECT_EQ(s.text_at(3, 14, 15), "Marta Lindqvist") << s.text();

    telnet.send("\r");
    ASSERT_TRUE(telnet.wait_for_text("The door ended with exit code 0.", LIMIT)) << s.text();
    EXPECT_TRUE(sysop.wait_eof(LIMIT));
    // Checked once, after the sysop's end of file, with no further wait.
    EXPECT_FALSE(fs::exists(socket));
    telnet.send("G");
    EXPECT_TRUE(telnet.wait_eof(LIMIT));
    auto rc = board.wait(LIMIT);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 0);
}

}  // namespace
}  // namespace e2e
