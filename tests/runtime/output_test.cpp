// The output path: what the caller's port receives and what the local
// screen shows for texts through output_text, the ANSI builders, carrier
// loss, a line that never drains, and the local-only status lines.
#include "runtime/output.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/door_pc.hpp"

using test_support::DoorPc;
using namespace runtime;

// Pipe and "@X" codes reach the caller as ANSI sequences and the local screen as attributes. The
// macro name works in lower case too. "\x1B[0;1;44m" needs no 37: the reset leaves light grey and
// bold brightens it, which gives attribute 0x1F.
TEST(OutputText, ExpandsSendsAndMirrorsTheSameBytes) {
    DoorPc t;
    t.open_caller_port();
    t.door.state.startup.ansi_output = true;
    t.door.drop.set_text(DropFileRecord::USER_NAME, "JOHN |15DOE@X1E");
    output_text(t.door, "|14Hi @username@!@X1F x");
    // Pipe codes before macros: the name's "|15" stays, its "@X1E" is expanded.
    EXPECT_EQ(t.line.take_received(), "\x1B[0;1;33mHi JOHN |15DOE\x1B[1;33;44m!\x1B[0;1;44m x");
    EXPECT_EQ(t.trimmed_row(1), "Hi JOHN |15DOE! x");
    // Columns count from 1: "Hi " fills 1 to 3 and the name with its kept "|15" fills 4 to 14, so
    // "!" is at 15, "x" at 17 and the cursor ends at 18.
    EXPECT_EQ(t.attr_at(1, 1), 0x0E);
    EXPECT_EQ(t.attr_at(15, 1), 0x1E);
    EXPECT_EQ(t.attr_at(17, 1), 0x1F);
    EXPECT_EQ(t.crt.wherex(), 18);
    output_line(t.door, "next");
    output_newline(t.door);
    EXPECT_EQ(t.line.take_received(), "next\r\n\r\n");
    EXPECT_EQ(t.crt.wherey(), 3);
    EXPECT_EQ(t.crt.wherex(), 1);
}

TEST(OutputText, WithoutAnsiCodesVanishAndCursorMovesStillGo) {
    DoorPc t;
    t.open_caller_port();
    output_text(t.door, "|07Hello@X1F");
    set_color(t.door, 15, 1);
    // The call takes the column first, the sequence has the row first: 5, 12 becomes "\x1B[12;5H".
    goto_xy(t.door, 5, 12);
    save_cursor(t.door);
    restore_cursor(t.door);
    EXPECT_EQ(t.line.take_received(), "Hello\x1B[12;5H\x1B[s\x1B[u");
    t.door.state.startup.ansi_output = true;
    set_color(t.door, 15, 1);
    // Adding 128 asks for blinking. This sequence has no leading 0, so the earlier bold carries
    // over: 0x80 blink, 0x70 grey background, 0x08 bold and 0x04 red make 0xFC.
    set_color(t.door, 128 + 4, 7);
    EXPECT_EQ(t.line.take_received(), "\x1B[0;1;37;44m\x1B[5;31;47m");
    EXPECT_EQ(t.crt.text_attr, 0xFC);  // bold stays from the sequence before
}

TEST(OutputText, ExpansionsAreCutAt255BeforeSending) {
    DoorPc t;
    t.open_caller_port();
    t.door.state.startup.ansi_output = true;
    // 240 characters and a 30-letter name would make 270, so the cut leaves 15 letters of the
    // name.
    t.door.drop.set_text(DropFileRecord::USER_NAME, std::string(30, 'N'));
    const std::string head(240, 'a');
    output_text(t.door, head + "@USERNAME@");
    EXPECT_EQ(t.line.take_received(), head + std::string(15, 'N'));
    // A full text has no room for the line end.
    output_line(t.door, std::string(255, 'b'));
    EXPECT_EQ(t.line.take_received(), std::string(255, 'b'));
    // After 254 characters one place is left, which takes the carriage return but not the line
    // feed.
    output_line(t.door, std::string(254, 'c'));
    EXPECT_EQ(t.line.take_received(), std::string(254, 'c') + "\r");
    // Codes at the very end of a full text.
    output_text(t.door, std::string(251, 'd') + "|15|15");
    EXPECT_EQ(t.line.take_received(), std::string(251, 'd') + "\x1B[0;");
}

TEST(OutputText, ClearScreenMacroClearsBothScreensAtOnce) {
    DoorPc t;
    t.open_caller_port();
    output_text(t.door, "old text");
    // The macro sends the sequence stored here, even with ANSI output off as in this test, and the
    // local screen obeys it too.
    t.door.state.startup.clear_screen_sequence = "\x1B[2J\x1B[H";
    output_text(t.door, "@CLS@Welcome");
    EXPECT_EQ(t.line.take_received(), "old text\x1B[2J\x1B[HWelcome");
    EXPECT_EQ(t.screen_text().substr(0, 8), "Welcome\n");
}

TEST(OutputText, LocalModeSendsNothing) {
    DoorPc t;
    t.make_local();
    t.line.set_carrier(false);  // nobody is asked about carrier
    output_text(t.door, "local @BAUD@");
    clear_screen(t.door);
    output_text(t.door, "again");
    EXPECT_EQ(t.line.received(), "");
    EXPECT_EQ(t.trimmed_row(1), "again");
}

TEST(OutputText, QuietModeSilencesOnlyTheLocalCopy) {
    DoorPc t;
    t.open_caller_port();
    t.door.state.startup.quiet_mode = true;
    // The literal is split because D is a hex digit: "\x07Ding" in one piece would be read as the
    // character 0x7D followed by "ing".
    output_text(t.door,
                "\x07"
                "Ding\x07");
    EXPECT_EQ(t.line.take_received(),
              "\x07"
              "Ding\x07");
    EXPECT_TRUE(t.speaker.tones().empty());
    EXPECT_EQ(t.trimmed_row(1), "Ding");
    t.door.state.startup.quiet_mode = false;
    output_text(t.door, "\x07");
    EXPECT_EQ(t.speaker.tones().size(), 3u);
}

TEST(OutputText, LostCarrierEndsWith99BeforeAnythingIsSent) {
    // The empty text is tried as well because the carrier is checked even when there is nothing to
    // send. A new DoorPc is needed per round, since the run before has ended its door.
    for (const char* text : {"", "hello"}) {
        DoorPc t;
        t.open_caller_port();
        t.line.set_carrier(false);
        int code = t.run_with_shutdown([&] {
            output_text(t.door, text);
            output_text(t.door, "never");
        });
        EXPECT_EQ(code, 99);
        EXPECT_EQ(t.line.received(), "");
        EXPECT_NE(t.screen_text().find("No carrier..., Exiting with error level 99.\n"),
                  std::string::npos);
    }
}

TEST(OutputText, ALineThatNeverDrainsIsALostCallAfterAMinute) {
    DoorPc t;
    t.open_caller_port();
    // This plays the file that start-up would have read; with drop_file_loaded set, shutdown
    // writes the record held in memory back over it.
    t.host.write("PCEDOOR.DA0", std::string(1704, '\0'));
    t.door.state.startup.drop_file_loaded = true;
    t.door.state.startup.time_tracking = false;
    t.door.drop.set_text(DropFileRecord::USER_NAME, "WRITTEN BACK");
    t.line.set_draining(false);
    const int64_t t0 = t.machine.clock().now_us();
    int sent = 0;
    int code = t.run_with_shutdown([&] {
        // The count goes up after a call returns. 62 calls put 4960 bytes into the ring; the 63rd
        // would bring it to 5040, over its 5000, so it waits and does not come back.
        for (;; ++sent) output_text(t.door, std::string(80, 'x'));
    });
    const int64_t waited = t.machine.clock().now_us() - t0;
    EXPECT_EQ(code, 99);
    EXPECT_EQ(sent, 62);  // 5000 bytes of ring, then the wait
    EXPECT_GE(waited, SEND_STALL_SECONDS * platform::Clock::US_PER_SECOND);
    EXPECT_LT(waited, (SEND_STALL_SECONDS + 2) * platform::Clock::US_PER_SECOND);
    EXPECT_NE(t.screen_text().find("No carrier..., Exiting with error level 99."),
              std::string::npos);
    // The caller's record still went back.
    std::string drop = t.host.read("PCEDOOR.DA0");
    ASSERT_EQ(drop.size(), 1704u);
    EXPECT_EQ(drop.substr(0, 13), "\x0CWRITTEN BACK");
}

TEST(OutputText, ALineThatDrainsSlowlyIsWaitedFor) {
    DoorPc t;
    t.open_caller_port();
    t.line.set_draining(false);
    output_text(t.door, std::string(250, 'x'));
    // With the first text this makes 20 x 250 = 5000 bytes, exactly the ring, so these calls
    // return at once and the single byte sent later finds it full.
    for (int i = 0; i < 19; ++i) output_text(t.door, std::string(250, 'y'));
    EXPECT_EQ(t.line.received(), "");
    // Let the line move 30 seconds into the wait: no lost call.
    int code = t.run_with_shutdown([&] {
        t.machine.clock().advance_us(30 * platform::Clock::US_PER_SECOND);
        t.line.set_draining(true);
        output_text(t.door, "z");
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(t.line.received().size(), 5001u);
}

TEST(LocalLines, WriteAtKeepsToTheStatusRows) {
    DoorPc t;
    t.open_caller_port();
    t.crt.gotoxy(10, 10);
    t.crt.text_attr = 0x07;
    // The numbers are foreground, background, column and row. Row 3, column 81 and column 0 lie
    // outside the two status rows, and such a write is dropped whole.
    local_write_at(t.door, 14, 1, 3, 3, "nowhere");
    local_write_at(t.door, 14, 1, 81, 1, "nowhere");
    local_write_at(t.door, 14, 1, 0, 2, "nowhere");
    EXPECT_EQ(t.screen_text(), std::string(25, '\n'));
    local_write_at(t.door, 14, 1, 75, 2, "status text");
    EXPECT_EQ(t.trimmed_row(2), std::string(74, ' ') + "status");
    EXPECT_EQ(t.attr_at(75, 2), 0x1E);
    EXPECT_EQ(t.trimmed_row(3), "");
    EXPECT_EQ(t.crt.wherex(), 10);
    EXPECT_EQ(t.crt.wherey(), 10);
    EXPECT_EQ(t.crt.text_attr, 0x07);
    EXPECT_EQ(t.line.received(), "");

    // On a monochrome display background 7 gives black on grey, and the other backgrounds tried
    // here give grey on black. On black, bit 3 of the foreground brightens; bit 7 blinks on both.
    // So 140, which is 128 + 12, on 0 gives 0x8F, while 143 on 7 gives 0xF0.
    struct Mono {
        uint8_t a, b, attr;
    } mono[] = {{4, 1, 0x07}, {9, 2, 0x0F},  {130, 3, 0x87}, {140, 0, 0x8F},
                {7, 0, 0x07}, {15, 7, 0x70}, {143, 7, 0xF0}};
    t.door.state.startup.mono_display = true;
    for (const Mono& m : mono) {
        local_write_at(t.door, m.a, m.b, 1, 1, "m");
        EXPECT_EQ(t.attr_at(1, 1), m.attr) << int(m.a) << "/" << int(m.b);
    }
}

TEST(LocalLines, CaretsSwitchTheHighlight) {
    DoorPc t;
    t.open_caller_port();
    DoorState& s = t.door.state;
    s.startup.bar_text_color = 0;
    s.startup.bar_highlight_color = 4;
    t.crt.text_attr = 0x70;
    t.crt.gotoxy(1, 5);
    // Twelve characters lie under a text of nine, so the row check also proves that the rest of
    // the row is blanked.
    t.crt.write("xxxxxxxxxxxx");
    t.crt.gotoxy(1, 5);
    // A caret is not printed but flips the highlight: "[" is plain, "F1" in columns 2 and 3 is
    // red, and "]" is plain again.
    caret_write(t.door, "[^F1^] Help");
    EXPECT_EQ(t.trimmed_row(5), "[F1] Help");
    EXPECT_EQ(t.attr_at(1, 5), 0x70);
    EXPECT_EQ(t.attr_at(2, 5), 0x74);
    EXPECT_EQ(t.attr_at(4, 5), 0x70);
    EXPECT_FALSE(s.output.caret_toggle);
    caret_write(t.door, "^one");
    EXPECT_TRUE(s.output.caret_toggle);
    EXPECT_EQ(t.crt.text_attr, 0x74);  // the highlight stays for later writes
}

TEST(LocalLines, TopLinesTakeTheirRowsAndGiveThemBack) {
    DoorPc t;
    t.open_caller_port();
    DoorState& s = t.door.state;
    s.startup.bar_text_color = 0;
    s.startup.bar_highlight_color = 4;
    s.startup.bar_background = 15;
    output_text(t.door, "\x1B[10;20Hhere");
    show_top_lines(t.door, "Line ^one^", "Line two");
    EXPECT_TRUE(s.output.top_lines_active);
    EXPECT_EQ(t.trimmed_row(1), "Line one");
    EXPECT_EQ(t.trimmed_row(2), "Line two");
    // Background 15 comes out as 7, because the top attribute bit means blinking: 0x70 and not
    // 0xF0.
    EXPECT_EQ(t.attr_at(1, 1), 0x70);
    EXPECT_EQ(t.attr_at(6, 1), 0x74);
    EXPECT_EQ(t.attr_at(80, 2), 0x70);
    EXPECT_EQ(t.crt.win_top(), 2);
    // The cursor is where it was on the screen, now counted from row 3.
    EXPECT_EQ(t.crt.wherex(), 24);
    EXPECT_EQ(t.crt.wherey(), 8);
    // A clear in the caller's text empties just the window below, so the top lines stay.
    output_text(t.door, "!\x1B[2J");
    EXPECT_EQ(t.trimmed_row(1), "Line one");
    show_top_lines(t.door, "Again", "");
    EXPECT_EQ(t.trimmed_row(1), "Again");
    EXPECT_EQ(t.crt.wherey(), 1);
    // Window row 1 is screen row 3, and the cursor keeps that place when the window grows back. A
    // second hide finds nothing to remove and must not move it again.
    hide_top_lines(t.door);
    EXPECT_FALSE(s.output.top_lines_active);
    EXPECT_EQ(t.trimmed_row(1), "");
    EXPECT_EQ(t.trimmed_row(2), "");
    EXPECT_EQ(t.crt.win_top(), 0);
    EXPECT_EQ(t.crt.wherey(), 3);
    hide_top_lines(t.door);
    EXPECT_EQ(t.crt.wherey(), 3);
}

TEST(Charset, AUtf8CallerGetsGlyphsAndBlockWritesStayBytes) {
    DoorPc t;
    t.make_remote();
    // Code page 437 as it is, then as UTF-8; the local screen keeps the bytes.
    output_text(t.door, "\xC4 ok \xB1");
    EXPECT_EQ(t.line.take_received(), "\xC4 ok \xB1");
    t.door.state.charset.utf8 = true;
    output_text(t.door, "\r\n\xC4 ok \xB1\x1B[0m");
    clear_screen(t.door);
    EXPECT_EQ(t.line.take_received(), "\r\n\u2500 ok \u2592\x1B[0m\x1B[2J\x1B[H");
    const uint8_t data[] = {0xC4, 0xFF, 0x80};
    uint16_t written = 0;
    // A block write enters below the text conversion, so even with UTF-8 on these three bytes must
    // arrive unchanged.
    t.comm.put_block(*t.door.state.startup.door_port, data, 3, written);
    t.machine.service();
    EXPECT_EQ(written, 3);
    EXPECT_EQ(t.line.take_received(), "\xC4\xFF\x80");
}
