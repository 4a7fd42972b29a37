// Ends from outside, end to end: the board, the system or the sysop sends
// the door a signal at the prompt, or the caller's own terminal hangs up.
// A hang-up of the line's terminal is a lost carrier (99, written back);
// any other of these signals ends the door as Ctrl-Break ends a DOS
// program: the drop file written back with the minutes used, the terminal
// as it was, and the process ended by that signal.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <termios.h>

#include <csignal>

#include "tests/e2e/support/page_checks.hpp"

namespace e2e {
namespace {

constexpr milliseconds PAGE_LIMIT{15000}, SHORT_LIMIT{5000};

bool have_tmux() {
    return std::system("command -v tmux >/dev/null 2>&1") == 0;
}

TEST(Signals, EachEndsTheDoorLikeCtrlBreakWithTheMinutesWrittenBack) {
    // SIGQUIT's usual end writes a core file; none is wanted here.
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // The clock runs 100 times as fast, so the minutes used show in the
    // drop file after a second or two.
    for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        TempDir tmp;
        HostDir host(tmp.path() / "host");
        DialledLine line;
        DumpedDoor door(host, line.com1(), {}, {"VORLIX_TIME_RATE=100"});
        Caller caller(line.answer());
        ASSERT_GE(caller.fd(), 0) << door.err();
        ASSERT_TRUE(caller.wait_for_text(PROMPT, PAGE_LIMIT))
            << caller.screen().text() << door.err();
        std::this_thread::sleep_for(milliseconds(1300));  // two minutes of the caller's
        ::kill(door.pid(), sig);
        auto rc = door.wait(SHORT_LIMIT);
        ASSERT_TRUE(rc.has_value()) << door.err();
        EXPECT_EQ(*rc, 128 + sig) << door.err();
        EXPECT_TRUE(host.drop_written_back());
        EXPECT_LT(host.drop().minutes_left(), MINUTES_LEFT);
        EXPECT_GE(host.drop().minutes_left(), MINUTES_LEFT - 4);
        // The end handlers ran to the last: the local screen was dumped.
        EXPECT_NE(door.err().find("Please press"), std::string::npos) << door.err();
    }
}

// While the door waits for its first caller on listen: it waits through
// the machine, so a signal ends it there just the same.
TEST(Signals, ASignalEndsTheWaitForTheFirstCaller) {
    TempDir tmp;
    HostDir host(tmp.path() / "host");
    int port = free_port();
    DumpedDoor door(host, "listen:127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(eventually(
        [&] { return door.err().find("waiting for a caller") != std::string::npos; }, SHORT_LIMIT))
        << door.err();
    ::kill(door.pid(), SIGTERM);
    auto rc = door.wait(SHORT_LIMIT);
    ASSERT_TRUE(rc.has_value()) << door.err();
    EXPECT_EQ(*rc, 128 + SIGTERM) << door.err();
    EXPECT_TRUE(host.drop_written_back());
}

TEST(Signals, SigtermOnTheSysopsTerminalRestoresIt) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir tmp;
    HostDir host(tmp.path() / "host");
    DialledLine line;
    fs::path pid_file = tmp.path() / "door.pid";
    std::string stty = "stty -g >" + shell_quote((tmp.path() / "before").string());
    std::string after = "stty -g >" + shell_quote((tmp.path() / "after").string());
    // The shell's own process becomes the door, so its pid is the door's.
    std::string command = "bash -c " + shell_quote("echo $$ >" + shell_quote(pid_file.string()) +
                                                   "; exec " + door_command());
    Tmux tmux(tmp.path(), door_environment(host, line.com1(), "tty", {"VORLIX_TIME_RATE=100"}),
              command, stty, after);
    Caller caller(line.answer());
    ASSERT_GE(caller.fd(), 0) << tmux.err();
    ASSERT_TRUE(caller.wait_for_text(PROMPT, PAGE_LIMIT)) << caller.screen().text() << tmux.err();
    ASSERT_TRUE(tmux.wait_for_text(PROMPT, SHORT_LIMIT)) << tmux.text();
    std::this_thread::sleep_for(milliseconds(1300));
    pid_t pid = std::atoi(read_file(pid_file).c_str());
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGTERM);
    auto rc = tmux.wait_exit(SHORT_LIMIT);
    ASSERT_TRUE(rc.has_value()) << tmux.text();
    EXPECT_EQ(*rc, 128 + SIGTERM) << tmux.err();
    EXPECT_TRUE(eventually([&] { return !read_file(tmp.path() / "after").empty(); }, SHORT_LIMIT));
    EXPECT_EQ(read_file(tmp.path() / "after"), read_file(tmp.path() / "before"));
    EXPECT_TRUE(host.drop_written_back());
    EXPECT_LT(host.drop().minutes_left(), MINUTES_LEFT);
}

// A stdio door on its caller's terminal (as under telnetd or sshd), which
// is the door's controlling terminal: the far side closing hangs it up.
TEST(Signals, HangUpOfTheLinesOwnTerminalIsALostCarrier) {
    TempDir tmp;
    HostDir host(tmp.path() / "host");
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    int err[2];
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    // A session of its own with the pty as its terminal, as a login gives.
    Child door({"/usr/bin/setsid", "--ctty", door_binary(), "-N1"},
               door_environment(host, "stdio", "dump"), fs::path(door_binary()).parent_path(),
               {{slave, 0}, {slave, 1}, {err[1], 2}});
    ::close(slave);
    ::close(err[1]);
    Caller caller(master);
    ASSERT_TRUE(caller.wait_for_text(PROMPT, PAGE_LIMIT)) << caller.screen().text();
    caller.close();
    auto rc = door.wait(SHORT_LIMIT);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 99);
    expect_written_back(host);
    ::close(err[0]);
}

}  // namespace
}  // namespace e2e
