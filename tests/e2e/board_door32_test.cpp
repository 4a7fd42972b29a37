// The host-BBS simulator as a DOOR32.SYS board with sysop sockets: a real
// telnet client calls, starts the door from the menu (through door32, with
// his socket inherited), the simulator says where the door's sysop socket
// is, and the sysop attached there sees what the caller sees. The caller's
// Enter brings him back to the menu. And make demo-remote, as the README
// gives it.
#include <gtest/gtest.h>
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

// The caller at the board's menu starts the door; answers the sysop
// socket the board's log then names for node 1.
std::string start_door(Caller& telnet, const std::function<std::string()>& log) {
    const VtermScreen& s = telnet.screen();
    EXPECT_TRUE(telnet.wait_for_text("[D]oor  [G]oodbye:", LIMIT)) << s.text();
    telnet.send("D");
    EXPECT_TRUE(telnet.wait_for_text(PROMPT, LIMIT)) << s.text() << log();
    return after(log(), "node 1: sysop socket ");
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
    std::string port;
    ASSERT_TRUE(eventually(
        [&] { return !(port = after(read_file(log), "listening on 127.0.0.1:")).empty(); }, LIMIT))
        << read_file(log);

    TelnetClient client(port, "ansi");
    ASSERT_GE(client.pid, 0);
    Caller telnet(client.master);
    const VtermScreen& s = telnet.screen();
    std::string socket = start_door(telnet, [&] { return read_file(log); });
    ASSERT_EQ(socket, (sockets / "node1.sock").string()) << read_file(log);

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    Caller sysop(fd, false, true);
    std::string diff;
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
    EXPECT_EQ(s.text_at(3, 14, 15), "Marta Lindqvist") << s.text();

    telnet.send("\r");
    ASSERT_TRUE(telnet.wait_for_text("The door ended with exit code 0.", LIMIT)) << s.text();
    EXPECT_TRUE(sysop.wait_eof(LIMIT));
    EXPECT_FALSE(fs::exists(socket));
    telnet.send("G");
    EXPECT_TRUE(telnet.wait_eof(LIMIT));
    auto rc = board.wait(LIMIT);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 0);
}

// make demo-remote as the README gives it (on a free port): the sockets
// are in a directory of their own, made for the run with mode 0700 and
// gone after it; the sysop tool on the socket hostsim names shows the
// caller's page; Ctrl-C on the board tells the caller it is closing.
TEST(DemoRemote, TheSysopSeesTheCallersPageAndCtrlCClosesTheBoard) {
    TempDir tmp;
    fs::create_directory(tmp.path() / "t");
    Tmux board(tmp.path(), {"PATH=/usr/bin:/bin", "TMPDIR=" + (tmp.path() / "t").string()},
               "make -s --no-print-directory -o all -C " + shell_quote(VORLIX_SOURCE_DIR) +
                   " demo-remote PORT=0 BUILD=" + shell_quote(VORLIX_BINARY_DIR));
    std::string port;
    ASSERT_TRUE(eventually(
        [&] { return !(port = after(board.err(), "listening on 127.0.0.1:")).empty(); }, LIMIT))
        << board.err() << board.capture();
    TelnetClient client(port, "ansi");
    ASSERT_GE(client.pid, 0);
    Caller telnet(client.master);
    const VtermScreen& s = telnet.screen();
    fs::path socket = start_door(telnet, [&] { return board.err(); });
    ASSERT_EQ(socket.parent_path().parent_path(), tmp.path() / "t") << board.err();
    struct stat st {};
    ASSERT_EQ(::stat(socket.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    TempDir term;
    Tmux sysop(term.path(), {"PATH=/usr/bin:/bin"},
               shell_quote(tool_binary("sysop")) + " " + shell_quote(socket.string()));
    std::string diff;
    EXPECT_TRUE(eventually(
        [&] {
            telnet.pump(milliseconds(1));
            VtermScreen seen;
            sysop.screen(seen);
            diff = differences(s, seen);
            return diff.empty();
        },
        milliseconds(5000)))
        << diff << sysop.capture() << sysop.err();
    EXPECT_EQ(s.text_at(3, 14, 15), "Marta Lindqvist") << s.text();

    board.send_keys("C-c");
    EXPECT_TRUE(telnet.wait_for_text("The board is closing. Goodbye.", LIMIT)) << s.text();
    EXPECT_TRUE(telnet.wait_eof(LIMIT));
    EXPECT_TRUE(eventually(
        [&] { return board.err().find("hostsim: stopped\n") != std::string::npos; }, LIMIT))
        << board.err();
    EXPECT_TRUE(eventually([&] { return fs::is_empty(tmp.path() / "t"); }, LIMIT));
}

}  // namespace
}  // namespace e2e
