// The sysop's status bar: every page's two rows cell by cell with their
// colours, against accounts with the narrowest and the widest values, the
// marks, and how the bar takes its rows from the text window and gives
// them back.
#include "runtime/status_bar.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/output.hpp"
#include "support/door_pc.hpp"

namespace {

using runtime::DropFileRecord;
using runtime::show_bar_page;
using test_support::DoorPc;

// The bar's colours as start-up leaves them: black, and red for the
// highlighted parts, on light grey.
constexpr uint8_t TEXT = 0x70, HIGH = 0x74;

// A row as the sysop should see it: pieces of text, each plain or
// highlighted; the rest of the 80 columns blank in the plain colour.
struct Piece {
    std::string text;
    // The default lets a plain piece be written as its text alone.
    bool high = false;
};
using Row = std::vector<Piece>;

// Cuts a longer text as well as filling a shorter one, so the result has exactly n characters.
std::string pad(std::string s, std::size_t n) {
    s.resize(n, ' ');
    return s;
}
// Unlike pad, this leaves a longer text whole, as the bar does with a number wider than its field.
std::string right(const std::string& s, std::size_t n) {
    return s.size() >= n ? s : std::string(n - s.size(), ' ') + s;
}

struct Mark {
    int column;
    uint8_t ch, attr;
};

// Builds the wanted row as two 80-byte strings, one of characters and one of attributes, and
// compares both with the screen cell by cell, so blanks and their colours count too. The last two
// parameters replace the colours for the monochrome case.
void expect_row(DoorPc& pc, int row, const Row& want, std::vector<Mark> marks = {},
                uint8_t text = TEXT, uint8_t high = HIGH) {
    std::string chars;
    std::string attrs;
    for (const Piece& p : want) {
        chars += p.text;
        attrs += std::string(p.text.size(), static_cast<char>(p.high ? high : text));
    }
    ASSERT_LE(chars.size(), 80u) << "row " << row;
    chars = pad(chars, 80);
    attrs.resize(80, static_cast<char>(text));
    // Marks go in after the padding, since they replace a cell at a fixed column, counted from 1,
    // whatever the pieces put there.
    for (const Mark& m : marks) {
        chars[m.column - 1] = static_cast<char>(m.ch);
        attrs[m.column - 1] = static_cast<char>(m.attr);
    }
    for (int c = 1; c <= 80; ++c) {
        EXPECT_EQ(pc.char_at(c, row), static_cast<uint8_t>(chars[c - 1]))
            << "row " << row << " column " << c << "\n  got  [" << pc.row_text(row) << "]\n  want ["
            << chars << "]";
        EXPECT_EQ(pc.attr_at(c, row), static_cast<uint8_t>(attrs[c - 1]))
            << "row " << row << " column " << c;
    }
}

// The narrowest account: every text empty, every number 0.
void narrowest(DropFileRecord& d) {
    d.clear();
}

// The widest: texts past their widths, every number at its longest.
void widest(DropFileRecord& d) {
    d.clear();
    d.set_text(DropFileRecord::USER_NAME, std::string(40, 'N'));  // cut to its 30
    d.set_text(DropFileRecord::USER_LOCATION, "Vastervik, Smaland, Sweden and beyond");
    d.set_text(DropFileRecord::COMMENT, std::string(50, 'c'));
    d.set_security_level(65535);
    d.set_u16(DropFileRecord::FILES_UPLOADED, 65535);
    // Written as a subtraction because 2147483648 does not fit an int, so the minus sign could not
    // be put in front of it.
    d.set_i32(DropFileRecord::BYTES_UPLOADED, -2147483647 - 1);
    d.set_u16(DropFileRecord::MESSAGES_POSTED, 65535);
    d.set_u16(DropFileRecord::CALLS, 65535);
    d.set_u16(DropFileRecord::FILES_DOWNLOADED, 65535);
    // Chosen just short of -3 million to show which way the division rounds.
    d.set_i32(DropFileRecord::BYTES_DOWNLOADED, -2999999);
    d.set_u16(DropFileRecord::MESSAGES_RECEIVED, 65535);
    for (std::size_t off : {DropFileRecord::BYTES_UPLOADED_WEEK, DropFileRecord::BYTES_UPLOADED_MONTH,
                            DropFileRecord::BYTE_CREDIT, DropFileRecord::BYTES_DOWNLOADED_WEEK,
                            DropFileRecord::BYTES_DOWNLOADED_MONTH})
        d.set_i32(off, -2147483647 - 1);
    d.set_i16(DropFileRecord::FILE_CREDIT, -32768);
    d.set_i32(DropFileRecord::CONNECT_RATE, 115200);
    d.set_i32(DropFileRecord::LOCK_RATE, 115200);
    d.set_u16(DropFileRecord::BEST_UPLOAD_CPS, 11520);
    // One less than the upload figure, so a bar that mixed up the two would fail.
    d.set_u16(DropFileRecord::BEST_DOWNLOAD_CPS, 11519);
    d.set_text(DropFileRecord::LAST_DATE, "12-24-26");
    d.set_text(DropFileRecord::FIRST_DATE, "01-02-91");
    d.set_text(DropFileRecord::LAST_TIME, "23:59:59");
    d.set_text(DropFileRecord::BIRTH_DATE, "07-04-1976");
    d.set_u8(DropFileRecord::VIP, 1);
    d.set_u8(DropFileRecord::KILL_USER, 1);
    d.set_u8(DropFileRecord::CHAT_REQUEST, 1);
}

struct BarTest : ::testing::Test {
    DoorPc pc;
    // Local mode leaves the caller's line out of these tests, which look at the screen alone.
    void SetUp() override { pc.make_local(); }
    void show(int page) { show_bar_page(pc.door, static_cast<uint8_t>(page)); }
};

TEST_F(BarTest, AccountPageWithNarrowestValues) {
    narrowest(pc.door.drop);
    show(1);
    // An empty text still fills its 30 columns with blanks in the highlight colour, which keeps
    // the brackets in place.
    expect_row(pc, 1, {{" User ["}, {pad("", 30), true}, {"]["}, {pad("", 30), true}, {"]  Vip [ ]"}});
    expect_row(pc, 2, {{" Comment ["}, {pad("", 45), true}, {"]  Help F5-F8   Chat [ ]"}});
    EXPECT_EQ(pc.door.state.bar.bar_page, 1);
}

TEST_F(BarTest, AccountPageWithWidestValuesAndItsMarks) {
    widest(pc.door.drop);
    show(1);
    // The bar cuts the location to 30 characters, ending after "and". The mark's attribute is
    // 0xFA, blinking bright green on grey; column 78 is the blank between the brackets after
    // "Vip".
    expect_row(pc, 1,
               {{" User ["}, {std::string(30, 'N'), true}, {"]["},
                {"Vastervik, Smaland, Sweden and", true}, {"]  Vip [ ]"}},
               {{78, 0x04, 0x7A | 0x80}});
    // The chat mark falls in the same column one row down: 10 columns of label, 45 of comment and
    // 22 of fixed text come before it. Its 0xFC is blinking bright red.
    expect_row(pc, 2, {{" Comment ["}, {std::string(45, 'c'), true}, {"]  Help F5-F8   Chat [ ]"}},
               {{78, 0x04, 0x7C | 0x80}});
}

TEST_F(BarTest, ShortNameIsPaddedSoTheLocationKeepsItsColumn) {
    pc.door.drop.set_text(DropFileRecord::USER_NAME, "Marta");
    pc.door.drop.set_text(DropFileRecord::USER_LOCATION, "Oslo");
    show(1);
    expect_row(pc, 1, {{" User ["}, {pad("Marta", 30), true}, {"]["}, {pad("Oslo", 30), true},
                       {"]  Vip [ ]"}});
}

TEST_F(BarTest, TransferPageWithNarrowestValues) {
    narrowest(pc.door.drop);
    pc.door.state.startup.time_limit = 0;  // minutes left: 0 at noon from 12:00
    pc.door.state.startup.start_hour = 12;
    show(2);
    // Numbers are right-aligned, the level in three columns and the counters in five.
    expect_row(pc, 1, {{" LvL ["}, {"  0", true}, {"] UL(#/Mb) ["}, {"    0", true}, {"/"},
                       {"    0", true}, {"] Posted  ["}, {"    0", true}, {"] Calls ["},
                       {"    0", true}, {"]"}});
    expect_row(pc, 2, {{" Min ["}, {"  0", true}, {"] DL(#/Mb) ["}, {"    0", true}, {"/"},
                       {"    0", true}, {"] Recived ["}, {"    0", true}, {"] Kill User [ ]"}});
}

TEST_F(BarTest, TransferPageWithWidestValues) {
    widest(pc.door.drop);
    pc.door.state.startup.time_limit = 0;
    pc.door.state.startup.start_hour = 10;  // two hours ago by the clock: -120 left
    show(2);
    // A number wider than its field pushes the rest right; the kill mark
    // keeps its column.
    expect_row(pc, 1, {{" LvL ["}, {"65535", true}, {"] UL(#/Mb) ["}, {"65535", true}, {"/"},
                       {"-2147", true}, {"] Posted  ["}, {"65535", true}, {"] Calls ["},
                       {"65535", true}, {"]"}});
    // "-120" is one column wider than its field. -2999999 bytes show as -2 and not -3, because the
    // division drops the remainder towards zero.
    expect_row(pc, 2,
               {{" Min ["}, {"-120", true}, {"] DL(#/Mb) ["}, {"65535", true}, {"/"},
                {"   -2", true}, {"] Recived ["}, {"65535", true}, {"] Kill User [ ]"}},
               {{62, 0x04, 0x7C | 0x80}});
}

TEST_F(BarTest, MegabytesDropTheRemainder) {
    pc.door.drop.set_i32(DropFileRecord::BYTES_UPLOADED, 2999999);
    pc.door.drop.set_i32(DropFileRecord::BYTES_DOWNLOADED, 1000000);
    // With the start hour at the clock's noon no time has been used, so the minutes fit their
    // three columns and do not push the megabytes on row 2 out of place.
    pc.door.state.startup.start_hour = 12;
    show(2);
    // 27 columns come before the field: 6 of label, 3 of level, 12 of label, 5 of count and the
    // slash. A megabyte here is 1000000 bytes, so 2999999 shows as 2.
    EXPECT_EQ(pc.row_text(1).substr(27, 5), "    2");
    EXPECT_EQ(pc.row_text(2).substr(27, 5), "    1");
}

TEST_F(BarTest, BytesPageRowsLineUp) {
    for (bool wide : {false, true}) {
        wide ? widest(pc.door.drop) : narrowest(pc.door.drop);
        show(3);
        // The lowest 32-bit value has 11 characters, exactly the field, so narrow and wide
        // accounts give the same columns. The file credit is a 16-bit value but is padded to 11 as
        // well, which keeps the two rows in line.
        const std::string n = wide ? "-2147483648" : right("0", 11);
        const std::string credit = wide ? right("-32768", 11) : right("0", 11);
        expect_row(pc, 1, {{" UL Week ["}, {n, true}, {"]      UL Month ["}, {n, true},
                           {"]      Byte Cred ["}, {n, true}, {"]"}});
        expect_row(pc, 2, {{" DL Week ["}, {n, true}, {"]      DL Month ["}, {n, true},
                           {"]      File Cred ["}, {credit, true}, {"]"}});
    }
}

TEST_F(BarTest, RatesAndDatesPage) {
    narrowest(pc.door.drop);
    show(4);
    // The rates and speeds are padded, but the dates are not: an empty one leaves its brackets
    // side by side.
    expect_row(pc, 1, {{" Baud rate  ["}, {"    0", true}, {"] Top UL CPS ["}, {"   0", true},
                       {"] Lastdate ["}, {"] First date ["}, {"]"}});
    expect_row(pc, 2, {{" Lock rate ["}, {"     0", true}, {"] Top DL CPS ["}, {"   0", true},
                       {"] Lasttime ["}, {"] Birthdate  ["}, {"]"}});
    widest(pc.door.drop);
    show(4);
    // 72 columns come before the first date, so seven of its eight characters fit up to column 79
    // and the closing bracket is lost. Column 80 stays blank.
    expect_row(pc, 1, {{" Baud rate  ["}, {"115200", true}, {"] Top UL CPS ["}, {"11520", true},
                       {"] Lastdate ["}, {"12-24-26", true}, {"] First date ["},
                       {"01-02-9", true}});
    // Too long for the row: cut at column 79, so nothing runs into the row
    // below.
    expect_row(pc, 2, {{" Lock rate ["}, {"115200", true}, {"] Top DL CPS ["}, {"11519", true},
                       {"] Lasttime ["}, {"23:59:59", true}, {"] Birthdate  ["}, {"07-04-19", true}});
}

TEST_F(BarTest, HelpPagesShowTheirKeysHighlighted) {
    struct Case {
        int page;
        Row row1, row2;
    };
    // On page 6, \x18, \x19, \x1A and \x1B are the up, down, right and left arrows of code page
    // 437. The last is also the escape character, so the bar has to store it as a glyph and not
    // take it as the start of a sequence.
    const Case cases[] = {
        {5,
         {{" Alt: ["}, {"C", true}, {"]hat    Send ["}, {"G", true}, {"]arbage    ["}, {"H", true},
          {"]ang Up    ["}, {"Q", true}, {"]uit Door    Clean ["}, {"S", true}, {"]creen"}},
         {{"      ["}, {"T", true}, {"]ype File    ["}, {"Z", true}, {"]end File  ["}, {"J", true},
          {"]ump 2 Dos ["}, {"L", true}, {"]ockout"}}},
        {6,
         {{" Shift: ["}, {"\x18", true}, {"] Inc Time 1 Min    ["}, {"\x1A", true},
          {"] Inc Time 5 Min    To Inc Acx 5 ["}, {"Page Up", true}, {"]"}},
         {{"        ["}, {"\x19", true}, {"] Dec Time 1 Min    ["}, {"\x1B", true},
          {"] Dec Time 5 Min    To Dec Acx 5 ["}, {"Page Down", true}, {"]"}}},
        {7,
         {{" Shift: ["}, {"Insert", true}, {"] Toggle Vip  User    ["}, {"Home", true},
          {"] Will Send Bell To Wpke User Up ;)"}},
         {{"        ["}, {"Delete", true}, {"] Toggle Kill User    ["}, {"End", true},
          {"]  Toggle 25/43/50 Screen Lines Mode"}}},
        {8,
         {{" ["}, {"F1", true}, {"]..["}, {"F4", true}, {"] Information  ["}, {"F5", true},
          {"] Help: Alt Keys  ["}, {"F6", true}, {"] Help: Arrow/PgUp/PgDn Keys"}},
         {{" ["}, {"F7", true}, {"] Help: Ins/Home/Del/End Keys  ["}, {"F9", true},
          {"] About Door  ["}, {"F10", true}, {"] Removes The Bar"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        // The pages follow one another on the same screen, so what a longer page left behind would
        // fail the blank cells of a shorter one.
        show(c.page);
        expect_row(pc, 1, c.row1);
        expect_row(pc, 2, c.row2);
        EXPECT_EQ(pc.door.state.bar.bar_page, c.page);
    }
}

TEST_F(BarTest, AboutPageHasTheApplicationsLineAndTheKitsBanner) {
    const Row banner = {{" \xC4\xC4["}, {"Vorlix 2.66", true}, {" door kit by "},
                        {"the Vorlix team", true}, {" \xFA each call ends where it should]\xC4\xC4"}};
    show(9);
    expect_row(pc, 1, {});  // an empty line unless the application sets it
    expect_row(pc, 2, banner);
    // Carets in the application's text switch the highlight and are not shown, so "ours" starts at
    // the column where its caret would be.
    pc.door.state.bar.about_text = " A door of ^ours^";
    show(9);
    expect_row(pc, 1, {{" A door of "}, {"ours", true}});
    expect_row(pc, 2, banner);
}

TEST_F(BarTest, MonochromeColoursAndTheBlinkingWhiteVipMark) {
    pc.door.state.startup.mono_display = true;
    pc.door.state.startup.bar_text_color = 0;
    // The highlight is the same as the text here, so both parts of the row come out as 0x70 and
    // the pieces are not marked as high.
    pc.door.state.startup.bar_highlight_color = 0;
    pc.door.drop.set_text(DropFileRecord::USER_NAME, "Marta");
    pc.door.drop.set_u8(DropFileRecord::VIP, 1);
    show(1);
    // 0x8F is blinking bright white on black, which makes the mark stand out from a row that is
    // black on grey.
    expect_row(pc, 1, {{" User ["}, {pad("Marta", 30)}, {"]["}, {pad("", 30)}, {"]  Vip [ ]"}},
               {{78, 0x04, 0x8F}}, 0x70, 0x70);
}

TEST_F(BarTest, TheBarTakesTwoRowsAndGivesThemBack) {
    // "below" fills columns 5 to 9 of row 10, which leaves the cursor at column 10; the bar must
    // change its row number and not its column.
    pc.crt.gotoxy(5, 10);
    runtime::output_text(pc.door, "below");
    show(10);  // hidden already: nothing happens
    EXPECT_FALSE(pc.door.state.output.top_lines_active);
    EXPECT_EQ(pc.trimmed_row(1), "");

    show(1);
    EXPECT_TRUE(pc.door.state.output.top_lines_active);
    // The cursor stays where it was on the screen, now window row 8.
    EXPECT_EQ(pc.crt.wherey(), 8);
    EXPECT_EQ(pc.crt.wherex(), 10);
    EXPECT_EQ(pc.crt.win_top(), 2);
    EXPECT_EQ(pc.trimmed_row(10), "    below");

    // Page 10 removes the bar: both rows are blanked, the window covers the full screen again and
    // the cursor is counted from the top, back at row 10.
    show(10);
    EXPECT_FALSE(pc.door.state.output.top_lines_active);
    EXPECT_EQ(pc.trimmed_row(1), "");
    EXPECT_EQ(pc.trimmed_row(2), "");
    EXPECT_EQ(pc.crt.win_top(), 0);
    EXPECT_EQ(pc.crt.wherey(), 10);
    EXPECT_EQ(pc.door.state.bar.bar_page, 1);  // removing the bar keeps the page

    show(1);
    EXPECT_TRUE(pc.door.state.output.top_lines_active);
    EXPECT_EQ(pc.row_text(1).substr(0, 7), " User [");

    // Pages 1 to 9 have contents and 10 hides the bar; numbers outside that range are ignored and
    // leave the page as it was.
    for (int other : {0, 11, 255}) {
        show(other);
        EXPECT_EQ(pc.door.state.bar.bar_page, 1) << other;
    }
}

TEST_F(BarTest, MarksAreRedrawnOnlyWhereTheirPageIsShown) {
    // With page 2 up, column 78 of row 1 belongs to that page. Drawing the vip mark there would
    // spoil it, so the redraw has to look at the page first.
    show(2);
    pc.door.drop.set_vip(1);
    runtime::redraw_vip_mark(pc.door);  // page 1 is not in the bar
    EXPECT_EQ(pc.char_at(78, 1), ' ');
    pc.door.drop.set_kill_user(1);
    runtime::redraw_kill_mark(pc.door);
    EXPECT_EQ(pc.char_at(62, 2), 0x04);
    EXPECT_EQ(pc.attr_at(62, 2), 0xFC);
    // Clearing the flag must restore the colour as well as the blank, or a blinking red attribute
    // would stay in the cell.
    pc.door.drop.set_kill_user(0);
    runtime::redraw_kill_mark(pc.door);
    EXPECT_EQ(pc.char_at(62, 2), ' ');
    EXPECT_EQ(pc.attr_at(62, 2), TEXT);
}

}  // namespace
