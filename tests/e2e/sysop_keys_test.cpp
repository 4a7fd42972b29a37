// The sysop at the keyboard of the built door, on a tmux pane, with a
// remote caller on a telnet line whose screen libvterm renders: the status
// bar pages and what stays below them, the file prompt and the More prompt
// on both sides, the screen lines, the written-back changes, the three ends
// of a call, and chat with both sides' keys in their colours.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/support/page_checks.hpp"

namespace e2e {
namespace {

using runtime::HostConfigRecord;

constexpr milliseconds LIMIT{10000};

std::vector<std::string> pane_rows(Tmux& pane) {
    std::vector<std::string> rows;
    std::istringstream in(pane.text());
    for (std::string l; std::getline(in, l);) rows.push_back(l);
    return rows;
}

// Row r (1-based) of the sysop's pane.
std::string pane_row(Tmux& pane, int r) {
    std::vector<std::string> rows = pane_rows(pane);
    return r >= 1 && r <= static_cast<int>(rows.size()) ? rows[r - 1] : std::string();
}

bool starts(const std::string& s, std::string_view with) {
    return s.rfind(with, 0) == 0;
}

// The cell of text on a screen, and its colour.
struct Spot {
    int row = -1, col = -1;
};
Spot find(const VtermScreen& s, std::string_view text) {
    for (int r = 0; r < ROWS; ++r) {
        size_t at = s.row_text(r).find(text);
        if (at != std::string::npos) return {r, static_cast<int>(at)};
    }
    return {};
}

// One call: the host directory with the sysop's prepared screens, the door
// on a tmux pane, the caller on its telnet line.
struct SysopCall {
    TempDir tmp;
    HostDir host{tmp.path() / "host"};
    DropFileRecord before;
    Caller caller{-1, true};
    std::optional<Tmux> pane;

    // line: "listen" (the door's own socket) or "fd" (a host shell holds
    // the connection as descriptor 3 and greets the caller afterwards).
    explicit SysopCall(const std::string& line = "listen", int rows = 25,
                       std::vector<std::string> env = {}) {
        HostConfigRecord c = config();
        c.set_text(HostConfigRecord::DISPLAY_DIR, host.path().string() + "/");
        write_file(host.path() / "EXPRESS.CF1",
                   std::string_view(reinterpret_cast<const char*>(c.bytes), sizeof c.bytes));
        write_file(host.path() / "CHATSTART.ASC", "-- chat starts --\r\n");
        // The Esc that ends a chat is echoed before this screen: its colour
        // sequence makes the pair a sequence the caller's terminal reads over.
        write_file(host.path() / "CHATEND.ASC", "\x1B[0m-- chat ends --\r\n");
        write_file(host.path() / "LOCKOUT.ASC", "You are locked out.\r\n");
        before = host.drop();

        env.push_back("TERM=xterm");
        int port = 0, listener = -1;
        std::string com1, pre, post;
        if (line == "fd") {
            listener = listen_loopback(port);
            com1 = "fd:3,telnet";
            pre = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port);
            post = "IFS= read -r -n 1 -t 20 -u 3 key\nprintf 'back at the host\\r\\n' >&3";
        } else {
            port = free_port();
            com1 = "listen:127.0.0.1:" + std::to_string(port) + ",telnet";
        }
        pane.emplace(tmp.path(), door_environment(host, com1, "tty", env), door_command(), pre,
                     post, rows);
        if (listener >= 0) {
            caller.attach(accept_within(listener, LIMIT));
            ::close(listener);
        } else {
            caller.attach(connect_within(port, LIMIT));
        }
    }

    HostConfigRecord config() const {
        HostConfigRecord c;
        std::string b = read_file(host.path() / "EXPRESS.CF1");
        std::memcpy(c.bytes, b.data(), std::min(b.size(), sizeof c.bytes));
        return c;
    }

    // Both screens show the page and its prompt.
    ::testing::AssertionResult page_shown() {
        if (caller.fd() < 0) return ::testing::AssertionFailure() << "no line: " << pane->err();
        if (!caller.wait_for_text(PROMPT, LIMIT))
            return ::testing::AssertionFailure() << "caller:\n" << caller.screen().text();
        if (!pane->wait_for_text(PROMPT, LIMIT))
            return ::testing::AssertionFailure() << "sysop:\n" << pane->text();
        return ::testing::AssertionSuccess();
    }
    bool row_starts(int r, std::string_view with) {
        return eventually([&] { return starts(pane_row(*pane, r), with); }, LIMIT);
    }
    void keys(const std::string& k) { pane->send_keys(k); }
    void type(const std::string& text) { pane->send_keys("-l " + shell_quote(text)); }
    // The caller's screen has had time to take everything in.
    void settle() { caller.pump(milliseconds(200)); }
};

TEST(SysopKeys, BarPagesPromptsAndScreenLinesOnTheSysopsTerminal) {
    SysopCall call("listen", 50);
    ASSERT_TRUE(call.page_shown());
    call.settle();
    const std::string received = call.caller.received();
    // The statistics page below the bar's rows, as the caller sees it.
    std::vector<std::string> page;
    for (int r = 3; r <= 25; ++r) page.push_back(call.caller.screen().row_text(r - 1));

    struct Page {
        const char* key;
        const char* row1;
        const char* row2;
    };
    const Page pages[] = {
        {"F1", " User [", " Comment ["},
        {"F2", " LvL [", " Min ["},
        {"F3", " UL Week [", " DL Week ["},
        {"F4", " Baud rate  [", " Lock rate ["},
        {"F5", " Alt: [C]hat    Send [G]arbage", "      [T]ype File"},
        {"F6", " Shift: [\u2191] Inc Time 1 Min", "        [\u2193] Dec Time 1 Min"},
        {"F7", " Shift: [Insert] Toggle Vip  User", "        [Delete] Toggle Kill User"},
        {"F8", " [F1]..[F4] Information", " [F7] Help: Ins/Home/Del/End Keys"},
        {"F9", " [Halvenor] your own account statistics", " \u2500\u2500[Vorlix 2.66 door kit"},
    };
    for (const Page& p : pages) {
        call.keys(p.key);
        EXPECT_TRUE(call.row_starts(1, p.row1)) << p.key << ":\n" << call.pane->text();
        EXPECT_TRUE(starts(pane_row(*call.pane, 2), p.row2)) << p.key << ":\n" << call.pane->text();
        for (int r = 3; r <= 25; ++r)
            EXPECT_EQ(pane_row(*call.pane, r), page[r - 3]) << p.key << " row " << r;
    }
    call.settle();
    EXPECT_EQ(call.caller.received(), received) << "the bar is never sent";

    // In the bar's colours: black on light grey, the fields in red.
    call.keys("F1");
    ASSERT_TRUE(call.row_starts(1, " User ["));
    VtermScreen bar;
    call.pane->screen(bar);
    EXPECT_EQ(bar.cell(0, 1).fg, 0);
    EXPECT_EQ(bar.cell(0, 1).bg, 7);
    EXPECT_EQ(bar.cell(0, 7).fg, 1) << "the name, highlighted";
    EXPECT_EQ(bar.cell(0, 7).bg, 7);
    EXPECT_EQ(bar.cell(1, 79).bg, 7) << "the whole row";

    call.keys("F10");
    EXPECT_TRUE(eventually([&] { return pane_row(*call.pane, 1).empty(); }, LIMIT))
        << call.pane->text();
    EXPECT_EQ(pane_row(*call.pane, 2), "");
    EXPECT_EQ(pane_row(*call.pane, 3), page[0]);

    // The level in place on page 2.
    const uint16_t level = call.before.security_level();
    call.keys("F2");
    ASSERT_TRUE(call.row_starts(1, " LvL ["));
    call.keys("S-PPage");
    char want[16];
    std::snprintf(want, sizeof want, " LvL [%3d]", std::min(level + 5, 255));
    EXPECT_TRUE(call.row_starts(1, want)) << call.pane->text();

    // The file prompt in the bar, then the file with the More prompt on
    // both sides.
    std::string notes;
    for (int i = 1; i <= 30; ++i) notes += "note line " + std::to_string(i) + "\r\n";
    write_file(call.host.path() / "NOTES.TXT", notes);
    call.keys("M-t");
    EXPECT_TRUE(eventually(
        [&] {
            return pane_row(*call.pane, 1).find(
                       "[ Enter path + filename to display or Esc to quit ]") != std::string::npos;
        },
        LIMIT))
        << call.pane->text();
    EXPECT_TRUE(starts(pane_row(*call.pane, 2), " [\u00b7\u00b7\u00b7\u00b7")) << call.pane->text();
    call.type((call.host.path() / "NOTES.TXT").string());
    call.keys("Enter");
    EXPECT_TRUE(call.caller.wait_for_text("More [Y/n] >", LIMIT)) << call.caller.screen().text();
    EXPECT_TRUE(call.caller.screen().contains("note line 1"));
    EXPECT_TRUE(call.pane->wait_for_text("More [Y/n] >", LIMIT)) << call.pane->text();
    EXPECT_TRUE(call.row_starts(1, " LvL [")) << "the page is back after the prompt";
    call.caller.send("n");
    // The More prompt throws away keys typed meanwhile: wait for its end.
    ASSERT_TRUE(call.caller.wait_for(
        [&] {
            const std::string& r = call.caller.received();
            return r.size() > 2 && r.compare(r.size() - 14, 14, "More [Y/n] >\r\n") == 0;
        },
        LIMIT));

    // 50 lines and back: the bar drawn again each time; the file shown
    // after the switch (a line end and 30 lines from row 3) reaches row 30
    // only on the tall screen.
    call.keys("S-End");
    EXPECT_TRUE(call.row_starts(1, " LvL [")) << call.pane->text();
    call.keys("M-t");
    ASSERT_TRUE(call.row_starts(1, " \u2500")) << call.pane->text();
    call.type((call.host.path() / "NOTES.TXT").string());
    call.keys("Enter");
    ASSERT_TRUE(call.pane->wait_for_text("More [Y/n] >", LIMIT)) << call.pane->text();
    call.caller.send("\r");
    EXPECT_TRUE(call.pane->wait_for_text("note line 30", LIMIT)) << call.pane->text();
    EXPECT_TRUE(eventually([&] { return starts(pane_row(*call.pane, 30), "note line"); }, LIMIT))
        << call.pane->text();
    call.keys("S-End");
    EXPECT_TRUE(eventually([&] { return pane_row(*call.pane, 30).empty(); }, LIMIT))
        << call.pane->text();
    EXPECT_TRUE(call.row_starts(1, " LvL [")) << call.pane->text();

    call.caller.send("\r");
    EXPECT_EQ(call.pane->wait_exit(LIMIT), std::optional<int>(0)) << call.pane->err() << " rc " << call.pane->exit_code().value_or(-1);
}

TEST(SysopKeys, AHotKeyRestartsTheCallersInactivityPeriod) {
    // 20 machine seconds a second: the 120-second warning is 6 s away.
    SysopCall call("listen", 25, {"VORLIX_TIME_RATE=20"});
    ASSERT_TRUE(call.page_shown());
    const auto shown = Clock::now();
    std::this_thread::sleep_until(shown + milliseconds(3000));  // 60 s idle
    call.keys("F1");
    // Without the key the warning came at 6 s; now it comes near 9 s.
    std::this_thread::sleep_until(shown + milliseconds(7000));
    call.settle();
    EXPECT_FALSE(call.caller.screen().contains("Inactivity timeout"))
        << call.caller.screen().text();
    EXPECT_TRUE(call.caller.wait_for_text("Inactivity timeout", milliseconds(8000)));
    EXPECT_GE(Clock::now() - shown, milliseconds(8000));
    call.caller.send("\r");
    EXPECT_EQ(call.pane->wait_exit(LIMIT), std::optional<int>(0)) << call.pane->err() << " rc " << call.pane->exit_code().value_or(-1);
}

TEST(SysopKeys, TheWrittenBackDropFileHoldsOnlyTheSysopsChanges) {
    SysopCall call;
    ASSERT_TRUE(call.page_shown());
    const uint16_t level = call.before.security_level();
    call.keys("S-PPage S-PPage S-PPage");  // + 15
    call.keys("S-NPage");                  // - 5
    call.keys("S-IC S-DC");                // VIP and kill marks on
    call.keys("S-Up S-Up S-Right S-Down");
    // What the keys sent; then the caller ends the page.
    call.keys("F2");
    char want[16];
    std::snprintf(want, sizeof want, " LvL [%3d]", level + 10);
    EXPECT_TRUE(call.row_starts(1, want)) << call.pane->text();
    ASSERT_TRUE(eventually(
        [&] { return pane_row(*call.pane, 2).find("Kill User [\u2666]") != std::string::npos; },
        milliseconds(15000)))
        << call.pane->text();
    call.caller.send("\r");
    EXPECT_EQ(call.pane->wait_exit(LIMIT), std::optional<int>(0)) << call.pane->err() << " rc " << call.pane->exit_code().value_or(-1);

    DropFileRecord got = call.host.drop();
    std::vector<size_t> changed;
    for (size_t i = 0; i < DropFileRecord::SIZE; ++i)
        if (got.bytes[i] != call.before.bytes[i]) changed.push_back(i);
    for (size_t i : changed) {
        EXPECT_TRUE(i == DropFileRecord::SECURITY_LEVEL || i == DropFileRecord::SECURITY_LEVEL + 1 ||
                    i == DropFileRecord::VIP || i == DropFileRecord::KILL_USER ||
                    i == DropFileRecord::MINUTES_LEFT || i == DropFileRecord::MINUTES_LEFT + 1)
            << "byte " << i << " changed";
    }
    EXPECT_EQ(got.security_level(), level + 10);
    EXPECT_EQ(got.vip(), 1);
    EXPECT_EQ(got.kill_user(), 1);
    // 47 minutes and 1 + 1 + 5 - 1 more, less a minute the clock may have
    // turned meanwhile.
    EXPECT_LE(got.minutes_left(), MINUTES_LEFT + 6);
    EXPECT_GE(got.minutes_left(), MINUTES_LEFT + 5);
}

TEST(SysopKeys, LockOutWritesLevelZeroShowsItsScreenAndHangsUp) {
    SysopCall call;
    ASSERT_TRUE(call.page_shown());
    call.keys("M-l");
    EXPECT_TRUE(call.caller.wait_for_text("You are locked out.", LIMIT))
        << call.caller.screen().text() << call.pane->text() << call.pane->err() << " rc " << call.pane->exit_code().value_or(-1);
    EXPECT_TRUE(call.caller.wait_eof(LIMIT));
    EXPECT_EQ(call.pane->wait_exit(LIMIT), std::optional<int>(0)) << call.pane->err() << " rc " << call.pane->exit_code().value_or(-1);
    EXPECT_TRUE(call.pane->wait_for_text("You are locked out.", LIMIT));
    EXPECT_EQ(call.host.drop().security_level(), 0);
    EXPECT_TRUE(call.host.drop_written_back());
}

TEST(SysopKeys, QuitEndsWithOneAndKeepsTheLine) {
    SysopCall call("fd");
    ASSERT_TRUE(call.page_shown());
    const auto pressed = Clock::now();
    call.keys("M-q");
    EXPECT_TRUE(call.caller.wait_for_text("Poff!", LIMIT)) << call.caller.screen().text();
    EXPECT_GE(Clock::now() - pressed, milliseconds(900));  // five pauses of 200 ms
    // The three lines in order, one a row, after the cleared screen.
    const VtermScreen& s = call.caller.screen();
    const Spot out = find(s, "The Sysop is throwing you uut of the door!");
    ASSERT_GE(out.row, 0) << s.text();
    EXPECT_EQ(out.col, 0);
    EXPECT_EQ(s.row_text(out.row + 1),
              "Standby as control returns to " + std::string(call.config().board_name().view()))
        << s.text();
    EXPECT_EQ(s.row_text(out.row + 2), "5 4 3 2 1 Poff!") << s.text();
    for (int r = 0; r < ROWS; ++r)
        if (r < out.row || r > out.row + 2) {
            EXPECT_EQ(s.row_text(r), "") << s.text();
        }
    EXPECT_EQ(call.pane->wait_exit(LIMIT), std::optional<int>(1)) << call.pane->err() << " rc " << call.pane->exit_code().value_or(-1);
    call.caller.send("h");
    EXPECT_TRUE(call.caller.wait_for_text("back at the host", LIMIT)) << s.text();
    EXPECT_FALSE(call.caller.eof());
    EXPECT_TRUE(call.host.drop_written_back());
}

TEST(SysopKeys, HangUpEndsWithZeroAndDropsTheLine) {
    SysopCall call("fd");
    ASSERT_TRUE(call.page_shown());
    call.keys("M-h");
    EXPECT_TRUE(call.caller.wait_eof(LIMIT));
    EXPECT_EQ(call.pane->wait_exit(LIMIT), std::optional<int>(0)) << call.pane->err() << " rc " << call.pane->exit_code().value_or(-1);
    EXPECT_FALSE(call.caller.screen().contains("back at the host"));
    EXPECT_TRUE(call.host.drop_written_back());
}

// --- chat ----------------------------------------------------------------------

TEST(SysopKeys, ChatShowsEachSideInItsColourOnBothScreens) {
    SysopCall call;
    ASSERT_TRUE(call.page_shown());
    call.keys("M-c");
    ASSERT_TRUE(call.caller.wait_for_text("-- chat starts --", LIMIT))
        << call.caller.screen().text();
    // The sysop types "hix", rubs out the x; the caller "yoz" and rubs
    // out the z; then the caller's Esc ends it.
    call.type("hix");
    call.keys("BSpace");
    ASSERT_TRUE(call.caller.wait_for([&] { return find(call.caller.screen(), "hi ").row >= 0 ||
                                                  find(call.caller.screen(), "hi").row >= 0; },
                                     LIMIT));
    call.keys("Enter");
    call.settle();
    call.caller.send("yoz\x08");
    call.settle();
    call.caller.send("\x1b");
    ASSERT_TRUE(call.caller.wait_for_text("-- chat ends --", LIMIT)) << call.caller.screen().text();

    VtermScreen local;
    ASSERT_TRUE(eventually(
        [&] {
            call.pane->screen(local);
            return local.contains("-- chat ends --");
        },
        LIMIT))
        << call.pane->capture();
    for (const VtermScreen* s : {&call.caller.screen(), static_cast<const VtermScreen*>(&local)}) {
        Spot hi = find(*s, "hi"), yo = find(*s, "yo");
        ASSERT_GE(hi.row, 0) << s->text();
        ASSERT_GE(yo.row, 0) << s->text();
        EXPECT_EQ(yo.row, hi.row + 1) << s->text();
        // Rubbed out on both screens (what ends the chat is written where
        // the caller's z was).
        EXPECT_EQ(s->text_at(hi.row, hi.col, 3), "hi ") << s->text();
        EXPECT_EQ(s->row_text(yo.row).find('z'), std::string::npos) << s->text();
        // Yellow for the sysop, cyan for the caller (as ANSI numbers them).
        EXPECT_EQ(s->cell(hi.row, hi.col).fg, 11) << s->text();
        EXPECT_EQ(s->cell(yo.row, yo.col).fg, 14) << s->text();
    }

    // A second chat, ended by the sysop's Esc.
    call.keys("M-c");
    ASSERT_TRUE(eventually([&] {
        call.caller.pump();
        return call.caller.received().rfind("-- chat starts --") >
               call.caller.received().find("-- chat ends --");
    }, LIMIT));
    call.keys("Escape");
    EXPECT_TRUE(eventually([&] {
        call.caller.pump();
        const std::string& r = call.caller.received();
        return r.rfind("-- chat ends --") > r.rfind("-- chat starts --");
    }, LIMIT)) << call.caller.screen().text();
    call.caller.send("\r");
    EXPECT_EQ(call.pane->wait_exit(LIMIT), std::optional<int>(0)) << call.pane->err() << " rc " << call.pane->exit_code().value_or(-1);
}

TEST(SysopKeys, CarrierLossDuringChatEndsWith99) {
    SysopCall call;
    ASSERT_TRUE(call.page_shown());
    call.keys("M-c");
    ASSERT_TRUE(call.caller.wait_for_text("-- chat starts --", LIMIT));
    call.caller.close();
    EXPECT_EQ(call.pane->wait_exit(LIMIT), std::optional<int>(99)) << call.pane->err() << " rc " << call.pane->exit_code().value_or(-1);
    EXPECT_TRUE(call.host.drop_written_back());
}

}  // namespace
}  // namespace e2e
