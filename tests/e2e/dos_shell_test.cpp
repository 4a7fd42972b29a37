// The sysop's DOS shell tried as a new sysop would: during a call Alt-J
// tells the caller, opens the host shell on the sysop's terminal with the
// two-line prompt, EXIT comes back with the page redrawn and "Thnx for
// waiting.", and the caller's line still works. The same with a headless
// screen and the keyboard on a pipe. And the shell is never the caller's:
// on a stdio line the sysop uses it from his socket while what the caller
// types runs nowhere, and on an fd: line nothing under it holds his socket.
#include <gtest/gtest.h>

#include "support/unix_socket.hpp"
#include "tests/e2e/support/page_checks.hpp"
#include "tests/e2e/support/shell_checks.hpp"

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

// The keyboard's pipe closes while the shell runs and nobody else can type:
// the shell reads what came, then the end of its input, and the door goes on.
TEST(DosShell, HeadlessTheShellEndsWhenTheKeyboardsPipeCloses) {
    HeadlessCall call;
    ASSERT_TRUE(call.ready()) << (call.door ? call.door->err() : "no pipe");
    DumpedDoor& door = *call.door;
    const fs::path mark = call.tmp.path() / "ran.txt";
    call.type("\x1bj" "echo ran >" + mark.string() + "\n");
    ::close(call.keys[1]);
    call.keys[1] = -1;
    ASSERT_TRUE(got(call.caller, LEFT)) << door.err();
    ASSERT_TRUE(got(call.caller, BACK)) << door.err();
    EXPECT_EQ(read_file(mark), "ran\n");
    call.caller.send("\r");
    EXPECT_EQ(door.wait(PAGE_LIMIT), std::optional<int>(0)) << door.err();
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

// The caller on the door's standard input and output (as under inetd), the
// sysop on the socket: after Alt-J the shell is the sysop's, drawn on his
// screen and fed by his keys; what the caller types meanwhile runs nowhere,
// and EXIT brings the page back.
TEST(DosShell, OnAStdioLineTheShellIsTheSysopsAndTheCallersCommandsRunNowhere) {
    TempDir tmp;
    HostDir host(tmp.path() / "host");
    const fs::path socket = tmp.path() / "sysop" / "node1.sock";
    fs::create_directory(socket.parent_path());
    fs::permissions(socket.parent_path(), fs::perms::owner_all);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    Caller caller(ends[0]);
    Child door({door_binary(), "-N1"},
               door_environment(host, "stdio", "headless",
                                {"VORLIX_SYSOP=unix:" + socket.string(),
                                 "TMPDIR=" + tmp.path().string()}),
               fs::path(door_binary()).parent_path(), {{ends[1], 0}, {ends[1], 1}});
    ::close(ends[1]);
    ASSERT_TRUE(caller.wait_for_text(PROMPT, PAGE_LIMIT)) << caller.screen().text();
    ASSERT_TRUE(eventually([&] { return fs::exists(socket); }, SHORT_LIMIT));
    Caller sysop(test_support::connect_unix(socket.string()), false, true);
    ASSERT_TRUE(sysop.wait_for_text(PROMPT, SHORT_LIMIT)) << sysop.screen().text();

    sysop.send("\x1bj");  // Alt-J
    ASSERT_TRUE(got(caller, LEFT));
    // The shell's prompt on the sysop's screen (its first line wrapped
    // after the door's text): its second line, the directory and ">".
    const std::string dir = fs::canonical(fs::path(door_binary()).parent_path()).string();
    EXPECT_TRUE(sysop.wait_for_text(dir + ">", SHORT_LIMIT)) << sysop.screen().text();
    EXPECT_TRUE(sysop.screen().contains("Type \"EXIT\" to return to V")) << sysop.screen().text();
    const fs::path mark = tmp.path() / "caller-was-here";
    // As his terminal ends a line (a shell reading the line would run it).
    caller.send("touch " + mark.string() + "; echo CALLER-$((6*7))\r\n");
    sysop.send("echo SYSOP-$((6*7))\r");
    EXPECT_TRUE(sysop.wait_for_text("SYSOP-42", SHORT_LIMIT)) << sysop.screen().text();
    caller.pump(milliseconds(200));
    EXPECT_EQ(caller.received().find("CALLER-42"), std::string::npos) << caller.received();
    EXPECT_FALSE(sysop.screen().contains("CALLER-42")) << sysop.screen().text();
    EXPECT_FALSE(fs::exists(mark));
    sysop.send("exit\r");
    ASSERT_TRUE(got(caller, BACK));
    // Back at the page: the caller's Enter ends it.
    EXPECT_FALSE(door.wait(milliseconds(0)).has_value());
    caller.send("\r");
    EXPECT_EQ(door.wait(PAGE_LIMIT), std::optional<int>(0));
    EXPECT_TRUE(host.drop_written_back());
}

// The caller's socket handed to the door as a descriptor: nothing the
// sysop's shell runs holds it, and a program left running in the background
// does not keep the caller connected once the door has ended.
TEST(DosShell, NothingUnderTheShellHoldsTheCallersSocketOnAnFdLine) {
    TempDir tmp;
    HostDir host(tmp.path() / "host");
    int port = 0;
    int listener = listen_loopback(port);
    Caller caller(connect_within(port, SHORT_LIMIT), true);
    int line = accept_within(listener, SHORT_LIMIT);
    ::close(listener);
    ASSERT_GE(line, 0);
    const std::string caller_socket = socket_link(line);
    int keys[2];
    ASSERT_EQ(::pipe2(keys, O_CLOEXEC), 0);
    DumpedDoor door(host, "fd:3,telnet", {{line, 3}, {keys[0], 0}},
                    {"TMPDIR=" + tmp.path().string()});
    ::close(line);
    ::close(keys[0]);
    auto type = [&](std::string_view s) {
        ASSERT_EQ(::write(keys[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
    };
    ASSERT_TRUE(caller.wait_for_text(PROMPT, PAGE_LIMIT)) << door.err();
    type("\x1bj");
    ASSERT_TRUE(got(caller, LEFT)) << door.err();
    pid_t job = expect_shell_holds_nothing_of_ours(type, tmp.path(), caller_socket);
    type("exit\n");
    ASSERT_TRUE(got(caller, BACK)) << door.err();
    caller.send("\r");
    EXPECT_EQ(door.wait(PAGE_LIMIT), std::optional<int>(0)) << door.err();
    // The job runs on, and the caller's line is closed all the same.
    EXPECT_EQ(::kill(job, 0), 0);
    EXPECT_TRUE(caller.wait_eof(milliseconds(3000)));
    if (job > 0) ::kill(job, SIGKILL);
    ::close(keys[1]);
}

}  // namespace
}  // namespace e2e
