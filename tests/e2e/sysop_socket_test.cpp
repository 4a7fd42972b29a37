// The sysop at a door that runs headless during a telnet call: he attaches
// to its socket (VORLIX_SYSOP), sees the page exactly as the caller does
// (both rendered by libvterm), detaches and comes back to the same screen,
// a second sysop is refused meanwhile, his Enter is the local keyboard's;
// and the socket file is gone after every end: a normal one, the caller's
// hang-up, SIGTERM. The sysop tool, run in tmux as a sysop would, draws the
// same page; the hot keys work through the socket; and the socket serves
// alongside a tty screen too.
#include <gtest/gtest.h>
#include <sys/un.h>

#include "support/unix_socket.hpp"
#include "tests/e2e/support/page_checks.hpp"

namespace e2e {
namespace {

constexpr milliseconds LIMIT{15000};
using test_support::connect_unix;

// A telnet call to the door: the caller's end, and the door with its local
// screen kept in memory and served on the sysop socket.
struct HeadlessCall {
    TempDir tmp;
    HostDir host{tmp.path() / "host"};
    fs::path socket = tmp.path() / "sysop" / "node1.sock";
    Caller caller{-1, true};
    std::optional<Child> door;

    HeadlessCall() {
        fs::create_directory(tmp.path() / "sysop");
        fs::permissions(tmp.path() / "sysop", fs::perms::owner_all);
        int port = 0;
        int listener = listen_loopback(port);
        caller.attach(connect_within(port, LIMIT));
        int line = accept_within(listener, LIMIT);
        ::close(listener);
        door.emplace(std::vector<std::string>{door_binary(), "-N1"},
                     door_environment(host, "fd:3,telnet", "headless",
                                      {"VORLIX_SYSOP=unix:" + socket.string()}),
                     fs::path(door_binary()).parent_path(),
                     std::vector<std::pair<int, int>>{{line, 3}});
        ::close(line);
    }
    bool socket_gone() {
        return eventually([&] { return !fs::exists(fs::symlink_status(socket)); }, LIMIT);
    }
};

TEST(SysopSocket, SysopSeesTheCallersPageComesBackToItAndEndsItWithEnter) {
    HeadlessCall call;
    ASSERT_TRUE(call.caller.wait_for_text(PROMPT, LIMIT)) << call.caller.screen().text();
    ASSERT_TRUE(eventually([&] { return fs::exists(call.socket); }, LIMIT));

    auto attach_and_compare = [&](const char* when) {
        SCOPED_TRACE(when);
        auto sysop = std::make_unique<Caller>(connect_unix(call.socket.string()), false, true);
        EXPECT_GE(sysop->fd(), 0);
        std::string diff;
        EXPECT_TRUE(eventually(
            [&] {
                sysop->pump(milliseconds(5));
                call.caller.pump(milliseconds(1));
                diff = differences(call.caller.screen(), sysop->screen());
                return diff.empty();
            },
            milliseconds(5000)))
            << diff << "sysop:\n"
            << sysop->screen().text();
        expect_page_content(sysop->screen(), call.host);
        return sysop;
    };
    // The sysop's libvterm sees the page in UTF-8; the caller's in code
    // page 437, as the door sends it.
    {
        auto sysop = attach_and_compare("first attach");
        // One at a time: the second is told who is there.
        Caller second(connect_unix(call.socket.string()));
        EXPECT_TRUE(second.wait_eof(LIMIT));
        EXPECT_TRUE(second.received().starts_with(
            "vorlix: refused: a sysop is attached already: "))
            << second.received();
    }
    // He detached; the door runs on, and shows him the same page again.
    auto sysop = attach_and_compare("attached again");
    EXPECT_FALSE(call.door->wait(milliseconds(0)).has_value());

    sysop->send("\r");
    auto rc = call.door->wait(LIMIT);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 0);
    EXPECT_TRUE(sysop->wait_eof(LIMIT));
    EXPECT_NE(sysop->received().find("vorlix: the door has ended."), std::string::npos);
    expect_written_back(call.host);
    EXPECT_TRUE(call.socket_gone());
}

// Where text stands on a screen: (row, column), or (-1, -1).
std::pair<int, int> find_text(const VtermScreen& s, std::string_view text) {
    for (int r = 0; r < ROWS; ++r) {
        size_t at = s.row_text(r).find(text);
        if (at != std::string::npos) return {r, static_cast<int>(at)};
    }
    return {-1, -1};
}

// The sysop's hot keys through the socket: the status bar's page 2, the
// caller's level raised, a chat whose two sides stand in their colours on
// both screens; the screen as it was when he comes back; the new level in
// the drop file at the end.
TEST(SysopSocket, SysopKeysReachTheDoorStatusBarLevelAndChat) {
    HeadlessCall call;
    const VtermScreen& caller = call.caller.screen();
    ASSERT_TRUE(call.caller.wait_for_text(PROMPT, LIMIT)) << caller.text();
    ASSERT_TRUE(eventually([&] { return fs::exists(call.socket); }, LIMIT));
    auto sysop = std::make_unique<Caller>(connect_unix(call.socket.string()), false, true);
    ASSERT_TRUE(sysop->wait_for_text(PROMPT, LIMIT)) << sysop->screen().text();
    auto both_show = [&](std::string_view text) {
        return eventually(
            [&] {
                call.caller.pump(milliseconds(2));
                sysop->pump(milliseconds(2));
                return caller.contains(text) && sysop->screen().contains(text);
            },
            LIMIT);
    };

    sysop->send("\x1bOQ");  // F2
    ASSERT_TRUE(sysop->wait_for_text("LvL [ 20]", LIMIT)) << sysop->screen().text();
    EXPECT_EQ(sysop->screen().row_text(0).find(" LvL [ 20]"), 0u) << sysop->screen().text();
    EXPECT_NE(sysop->screen().row_text(1).find(" Min ["), std::string::npos);
    sysop->send("\x1b[5;2~");  // Shift-PgUp
    ASSERT_TRUE(sysop->wait_for_text("LvL [ 25]", LIMIT)) << sysop->screen().text();
    call.caller.pump(milliseconds(50));
    EXPECT_FALSE(caller.contains("LvL")) << caller.text();  // the bar is the sysop's alone

    sysop->send("\x1b" "c");  // Alt-C
    call.caller.pump(milliseconds(200));
    sysop->send("Hej");
    ASSERT_TRUE(both_show("Hej")) << caller.text() << sysop->screen().text();
    call.caller.send("Tjena");
    ASSERT_TRUE(both_show("Tjena")) << caller.text() << sysop->screen().text();
    for (const VtermScreen* s : {&caller, &sysop->screen()}) {
        auto [hr, hc] = find_text(*s, "Hej");
        auto [tr, tc] = find_text(*s, "Tjena");
        EXPECT_EQ(s->cell(hr, hc).fg, 11) << s->text();  // the sysop's side in yellow
        EXPECT_EQ(s->cell(tr, tc).fg, 14) << s->text();  // the caller's in cyan
    }
    // Esc ends the chat: its echo is the chat's last word. (A key of the
    // caller's right after it would be taken for the rest of a sequence.)
    sysop->send("\x1b");
    ASSERT_TRUE(call.caller.wait_for([&] { return call.caller.received().ends_with("\x1b"); },
                                     LIMIT));

    // Detached and back: the same screen.
    sysop->pump(milliseconds(50));
    sysop->close();
    auto again = std::make_unique<Caller>(connect_unix(call.socket.string()), false, true);
    ASSERT_TRUE(again->wait_for_text("Tjena", LIMIT)) << again->screen().text();
    std::string diff;
    EXPECT_TRUE(eventually(
        [&] {
            again->pump(milliseconds(5));
            diff = differences(sysop->screen(), again->screen());
            return diff.empty();
        },
        milliseconds(3000)))
        << diff << again->screen().text();

    call.caller.send("\r");
    auto rc = call.door->wait(LIMIT);
    ASSERT_TRUE(rc.has_value()) << caller.text();
    EXPECT_EQ(*rc, 0);
    EXPECT_EQ(call.host.drop().security_level(), 25);
    EXPECT_TRUE(call.socket_gone());
}

TEST(SysopSocket, TheSocketFileGoesAtAHangUpAndAtSigterm) {
    for (bool hang_up : {true, false}) {
        SCOPED_TRACE(hang_up ? "hang-up" : "SIGTERM");
        HeadlessCall call;
        ASSERT_TRUE(call.caller.wait_for_text(PROMPT, LIMIT)) << call.caller.screen().text();
        Caller sysop(connect_unix(call.socket.string()), false, true);
        ASSERT_GE(sysop.fd(), 0);
        ASSERT_TRUE(sysop.wait_for_text(PROMPT, LIMIT)) << sysop.screen().text();
        if (hang_up)
            call.caller.close();
        else
            ::kill(call.door->pid(), SIGTERM);
        auto rc = call.door->wait(LIMIT);
        ASSERT_TRUE(rc.has_value());
        EXPECT_EQ(*rc, hang_up ? 99 : 128 + SIGTERM);
        EXPECT_TRUE(call.socket_gone());
        EXPECT_TRUE(sysop.wait_eof(LIMIT));
    }
}

TEST(SysopSocket, TheSysopToolInATerminalDrawsThePage) {
    HeadlessCall call;
    ASSERT_TRUE(call.caller.wait_for_text(PROMPT, LIMIT)) << call.caller.screen().text();
    ASSERT_TRUE(eventually([&] { return fs::exists(call.socket); }, LIMIT));
    TempDir term;
    Tmux tmux(term.path(), {"PATH=/usr/bin:/bin"},
              shell_quote(tool_binary("sysop")) + " " + shell_quote(call.socket.string()));
    std::string diff;
    EXPECT_TRUE(eventually(
        [&] {
            call.caller.pump(milliseconds(1));
            VtermScreen local;
            tmux.screen(local);
            diff = differences(call.caller.screen(), local);
            return diff.empty();
        },
        milliseconds(5000)))
        << diff << tmux.capture();
    // Ctrl-\ leaves the door running.
    tmux.send_keys("C-\\\\");
    auto rc = tmux.wait_exit(LIMIT);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 0);
    EXPECT_FALSE(call.door->wait(milliseconds(200)).has_value());
    call.caller.send("\r");
    rc = call.door->wait(LIMIT);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 0);
    EXPECT_TRUE(call.socket_gone());
}

// The sysop tool says what is wrong: its usage, a path that is no socket,
// a socket nobody serves, and the refusal while another sysop is attached,
// which ends with the door's line alone.
TEST(SysopSocket, TheSysopToolSaysWhatIsWrong) {
    HeadlessCall call;
    ASSERT_TRUE(call.caller.wait_for_text(PROMPT, LIMIT)) << call.caller.screen().text();
    ASSERT_TRUE(eventually([&] { return fs::exists(call.socket); }, LIMIT));
    fs::path plain = call.tmp.path() / "plain", stale = call.tmp.path() / "stale.sock";
    write_file(plain, "x");
    {
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, stale.c_str(), sizeof a.sun_path - 1);
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(s);
    }
    Caller first(connect_unix(call.socket.string()), false, true);
    ASSERT_TRUE(first.wait_for_text(PROMPT, LIMIT));
    std::string me = command_output("id -un");
    me.pop_back();
    const std::string usage =
        "usage: sysop SOCKET   (attaches this terminal to the door serving SOCKET; Ctrl-\\ "
        "detaches)\n";
    struct Case {
        std::string args, out;
        int rc;
    } cases[] = {
        {"", usage, 2},
        {"--help", usage, 0},
        {"-x", "sysop: unknown option: -x\n" + usage, 2},
        {plain.string(), "sysop: not a socket: " + plain.string() + "\n", 1},
        {stale.string(), "sysop: no door is serving this socket: " + stale.string() + "\n", 1},
        {(call.tmp.path() / "none").string(),
         "sysop: cannot attach to " + (call.tmp.path() / "none").string() +
             ": No such file or directory\n",
         1},
        {call.socket.string(),
         "vorlix: refused: a sysop is attached already: " + me + " (uid " +
             std::to_string(::getuid()) + "), pid " + std::to_string(::getpid()) + "\r\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string out = command_output(shell_quote(tool_binary("sysop")) + " " +
                                         (c.args.empty() ? "" : shell_quote(c.args)) +
                                         " </dev/null 2>&1; echo rc=$?");
        EXPECT_EQ(out, c.out + "rc=" + std::to_string(c.rc) + "\n");
    }
}

// With the local screen on a terminal too (a local call in tmux), the
// socket shows the same screen, and the sysop's Enter from there ends it.
TEST(SysopSocket, ServesTheSameScreenAsTheTtyScreen) {
    TempDir tmp;
    HostDir host(tmp.path() / "host");
    DropFileRecord r = host.drop();
    r.set_u8(DropFileRecord::LOCAL_CALL, 1);
    host.set_drop(r);
    fs::path socket = tmp.path() / "sysop" / "s.sock";
    fs::create_directory(socket.parent_path());
    fs::permissions(socket.parent_path(), fs::perms::owner_all);
    Tmux tmux(tmp.path(),
              door_environment(host, "", "tty", {"VORLIX_SYSOP=unix:" + socket.string()}),
              door_command());
    ASSERT_TRUE(tmux.wait_for_text(PROMPT, LIMIT)) << tmux.capture() << tmux.err();
    Caller sysop(connect_unix(socket.string()), false, true);
    ASSERT_GE(sysop.fd(), 0);
    std::string diff;
    EXPECT_TRUE(eventually(
        [&] {
            sysop.pump(milliseconds(5));
            VtermScreen local;
            tmux.screen(local);
            diff = differences(local, sysop.screen());
            return diff.empty();
        },
        milliseconds(5000)))
        << diff << tmux.capture() << sysop.screen().text();
    sysop.send("\r");
    auto rc = tmux.wait_exit(LIMIT);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 0);
    EXPECT_TRUE(eventually([&] { return !fs::exists(socket); }, LIMIT));
}

// A socket the door cannot serve is said in one line, and the door runs on.
TEST(SysopSocket, ASettingTheDoorCannotUseIsReportedAndTheDoorRunsOn) {
    TempDir tmp;
    HostDir host(tmp.path() / "host");
    fs::create_directory(tmp.path() / "open");
    fs::permissions(tmp.path() / "open", fs::perms::all);
    struct Case {
        std::string value, says;
    } cases[] = {
        {"tcp:127.0.0.1:9", "vorlix: VORLIX_SYSOP: expected unix:PATH: tcp:127.0.0.1:9\n"},
        {"unix:" + (tmp.path() / "open" / "s.sock").string(),
         "vorlix: VORLIX_SYSOP: the directory must be the door's own and writable by nobody "
         "else: " + (tmp.path() / "open").string() + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        DumpedDoor door(host, "", {}, {"VORLIX_SYSOP=" + c.value}, {"-?"});
        auto rc = door.wait(LIMIT);
        ASSERT_TRUE(rc.has_value());
        EXPECT_EQ(*rc, 0);
        EXPECT_TRUE(door.err().starts_with(c.says)) << door.err();
        EXPECT_NE(door.err().find("Valid command line switches"), std::string::npos);
    }
}

}  // namespace
}  // namespace e2e
