// The sysop's DOS shell tried as a new sysop would: during a call Alt-J
// tells the caller, opens the host shell on the sysop's terminal with the
// two-line prompt, EXIT comes back with the page redrawn and "Thnx for
// waiting.", and the caller's line still works. The same with a headless
// screen and the keyboard on a pipe.
#include <gtest/gtest.h>

#include "tests/e2e/support/page_checks.hpp"

namespace e2e {
namespace {

constexpr milliseconds PAGE_LIMIT{15000}, SHORT_LIMIT{5000};
constexpr std::string_view LEFT = "SysOp has left the building...";
constexpr std::string_view BACK = "Thnx for waiting.";
constexpr std::string_view SHELL_PROMPT = "Type \"EXIT\" to return to Vorlix Version 2.66";

// The caller's line carried the text (the screen may have wrapped it).
bool got(Caller& caller, std::string_view text) {
    return caller.wait_for(
        [&] { return caller.received().find(text) != std::string::npos; }, SHORT_LIMIT);
}

bool have_tmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

TEST(DosShell, AltJOnTheSysopsTerminalAndBackWithEXIT) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir tmp;
    HostDir host(tmp.path() / "host");
    int port = 0;
    int listener = listen_loopback(port);
    Caller caller;
    Tmux tmux(tmp.path(),
              door_environment(host, "tcp:127.0.0.1:" + std::to_string(port), "tty",
                               {"TMPDIR=" + tmp.path().string()}),
              door_command());
    caller.attach(accept_within(listener, SHORT_LIMIT));
    ::close(listener);
    ASSERT_GE(caller.fd(), 0) << tmux.err();
    ASSERT_TRUE(caller.wait_for_text(PROMPT, PAGE_LIMIT)) << tmux.err();
    ASSERT_TRUE(tmux.wait_for_text(PROMPT, SHORT_LIMIT)) << tmux.text();

    tmux.send_keys("M-j");
    ASSERT_TRUE(got(caller, LEFT)) << tmux.err();
    // The shell's prompt, two lines: the text, then the directory and ">",
    // on the door's standard error (a file here, as the harness starts it).
    const std::string dir = fs::canonical(fs::path(door_binary()).parent_path()).string();
    ASSERT_TRUE(eventually(
        [&] {
            return tmux.err().find(std::string(SHELL_PROMPT) + "\n" + dir + ">") !=
                   std::string::npos;
        },
        SHORT_LIMIT))
        << tmux.err();
    tmux.send_keys("'echo shell-says-hi' Enter");
    ASSERT_TRUE(tmux.wait_for_text("\nshell-says-hi", SHORT_LIMIT)) << tmux.text();
    // The caller types while the sysop is away: thrown away.
    caller.send("q");
    tmux.send_keys("EXIT Enter");
    ASSERT_TRUE(got(caller, BACK)) << tmux.err();
    // The whole page is drawn again over the shell's lines.
    ASSERT_TRUE(eventually(
        [&] {
            std::string t = tmux.text();
            return t.find("shell-says-hi") == std::string::npos &&
                   t.find(PROMPT) != std::string::npos;
        },
        SHORT_LIMIT))
        << tmux.text();
    EXPECT_EQ(tmux.exit_code(), std::nullopt);  // the "q" did not end the page
    // The caller's line still works: his Enter ends the page.
    caller.send("\r");
    EXPECT_EQ(tmux.wait_exit(PAGE_LIMIT), std::optional<int>(0)) << tmux.err();
    EXPECT_TRUE(host.drop_written_back());
}

// A call to a door with a headless screen whose keyboard is a pipe the
// test writes to; the caller has seen the page's prompt.
struct HeadlessCall {
    TempDir tmp;
    HostDir host{tmp.path() / "host"};
    int keys[2] = {-1, -1};
    std::optional<DumpedDoor> door;
    Caller caller;

    HeadlessCall() {
        int port = 0;
        int listener = listen_loopback(port);
        if (::pipe2(keys, O_CLOEXEC) != 0) return;
        door.emplace(host, "tcp:127.0.0.1:" + std::to_string(port),
                     std::vector<std::pair<int, int>>{{keys[0], 0}},
                     std::vector<std::string>{"TMPDIR=" + tmp.path().string()});
        ::close(keys[0]);
        caller.attach(accept_within(listener, SHORT_LIMIT));
        ::close(listener);
    }
    ~HeadlessCall() {
        if (keys[1] >= 0) ::close(keys[1]);
    }
    // The page's prompt reached the caller.
    bool ready() {
        return door && caller.fd() >= 0 && caller.wait_for_text(PROMPT, PAGE_LIMIT);
    }
    void type(std::string_view s) {
        ASSERT_EQ(::write(keys[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
};

TEST(DosShell, HeadlessTheShellReadsTheKeyboardsPipe) {
    HeadlessCall call;
    ASSERT_TRUE(call.ready()) << (call.door ? call.door->err() : "no pipe");
    DumpedDoor& door = *call.door;
    call.type("\x1Bj");  // Alt-J
    ASSERT_TRUE(got(call.caller, LEFT)) << door.err();
    // The shell reads what is typed next, in the door's current directory.
    const fs::path door_dir = fs::path(door_binary()).parent_path();
    const fs::path mark = call.tmp.path() / "where.txt";
    call.type("pwd >" + mark.string() + "\nexit\n");
    ASSERT_TRUE(got(call.caller, BACK)) << door.err();
    EXPECT_EQ(read_file(mark), fs::canonical(door_dir).string() + "\n");
    call.caller.send("\r");
    auto rc = door.wait(PAGE_LIMIT);
    ASSERT_TRUE(rc.has_value()) << door.err();
    EXPECT_EQ(*rc, 0) << door.err();
}

// A board ending the door while the sysop's shell runs: the shell ends
// first, then the door, with the drop file written back.
TEST(DosShell, SigtermWhileTheShellRunsEndsTheShellThenTheDoor) {
    HeadlessCall call;
    ASSERT_TRUE(call.ready()) << (call.door ? call.door->err() : "no pipe");
    DumpedDoor& door = *call.door;
    call.type("\x1Bj");
    ASSERT_TRUE(got(call.caller, LEFT)) << door.err();
    // The shell's own child notes its pid, then waits.
    const fs::path mark = call.tmp.path() / "shell.pid";
    call.type("echo $$ >" + mark.string() + "; sleep 30\n");
    ASSERT_TRUE(eventually([&] { return !read_file(mark).empty(); }, SHORT_LIMIT)) << door.err();
    const pid_t shell = std::atoi(read_file(mark).c_str());
    ::kill(door.pid(), SIGTERM);
    auto rc = door.wait(SHORT_LIMIT);
    ASSERT_TRUE(rc.has_value()) << door.err();
    EXPECT_EQ(*rc, 128 + SIGTERM) << door.err();
    EXPECT_NE(::kill(shell, 0), 0);  // the shell went first
    EXPECT_TRUE(call.host.drop_written_back());
}

}  // namespace
}  // namespace e2e
