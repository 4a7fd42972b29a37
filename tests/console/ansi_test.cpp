// The local ANSI interpreter on a fresh machine's text screen: what each
// sequence does to the cells and the cursor, what is written out
// literally, and that no byte stream writes outside the window.
#include "console/ansi.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "console/console.hpp"
#include "tests/console/local_screen.hpp"
#include "platform/dos/dos.hpp"
#include "platform/pc/speaker.hpp"
#include "platform/pc/video.hpp"
#include "support/files.hpp"

using console::LocalConsole;
using platform::Regs;

namespace {

// Google Test builds a new fixture for each test, so every TEST_F here starts on its own machine
// with a cleared screen, attribute 0x07 and the cursor at column 1, row 1. Tests set `crt`
// directly and feed `con`, which draws through that same Crt.
class LocalScreen : public ::testing::Test, public console_tests::LocalScreenPc {
  protected:
    void feed(std::string_view s) { con.local_ansi_write_text(s); }
    std::string row_text(int row, int from = 1, int to = 80) {
        std::string s;
        for (int c = from; c <= to; ++c) s += static_cast<char>(ch(c, row));
        return s;
    }
    // Positions go through gotoxy, so this covers the whole screen while the window is the full 80
    // by 25; tests call it before narrowing the window. The cells take the current text attribute,
    // and the last cell keeps what it had.
    void fill(char c) {
        for (int r = 1; r <= 25; ++r) {
            crt.gotoxy(1, r);
            for (int x = 1; x <= 80; ++x) {
                if (r == 25 && x == 80) break;  // no scroll
                crt.write_char(static_cast<uint8_t>(c));
            }
        }
    }
    // Column first, then row, counted from the window's corner: under window(1, 3, 80, 25) row 1
    // here is screen row 3, while row_text() and ch() count from the top of the screen.
    std::pair<int, int> cursor() { return {crt.wherex(), crt.wherey()}; }
};

}  // namespace

// The expected strings stop before the final `m`, so a background can be joined on: attribute 14
// (bright 8 plus colour 6) gives ESC[0;1;33, and ";44" may follow. Blinking attributes start with
// 5 in place of 0.
TEST(AnsiColours, ForegroundAndBackgroundSequences) {
    struct Case {
        uint8_t attr;
        const char* seq;
    } cases[] = {
        {7, "\x1B[0;37"},    {9, "\x1B[0;1;34"},  {15, "\x1B[0;1;37"},  {1, "\x1B[0;34"},
        {14, "\x1B[0;1;33"}, {11, "\x1B[0;1;36"}, {0, "\x1B[0;30"},     {4, "\x1B[0;31"},
        {6, "\x1B[0;33"},    {128, "\x1B[5;30"},  {143, "\x1B[5;1;37"}, {140, "\x1B[5;1;31"},
    };
    for (const Case& c : cases) EXPECT_EQ(console::ansi_foreground(c.attr), c.seq) << int(c.attr);
    EXPECT_EQ(console::ansi_background(1, true), ";44");
    EXPECT_EQ(console::ansi_background(4, false), "\x1B[41");
    EXPECT_EQ(console::ansi_background(6, false), "\x1B[43");
}

TEST_F(LocalScreen, CursorMoves) {
    struct Case {
        const char* seq;
        std::pair<int, int> at;  // from column 10, row 10
    } cases[] = {
        {"\x1B[1;1H", {1, 1}},     {"\x1B[H", {1, 1}},
        {"\x1B[0A", {10, 9}},      {"\x1B[A", {10, 9}},
        {"\x1B[3B", {10, 13}},     {"\x1B[5C", {15, 10}},
        {"\x1B[4D", {6, 10}},      {"\x1B[;5H", {5, 1}},
        {"\x1B[12;40f", {40, 12}}, {"\x1B[20A", {10, 1}},   // below 1 becomes 1
        {"\x1B[99B", {10, 10}},    {"\x1B[80C", {10, 10}},  // past the window: stays
        {"\x1B[20D", {1, 10}},     {"\x1B[0;0H", {1, 1}},
        {"\x1B[26;1H", {10, 10}},  {"\x1B[?25h\x1B[=7l", {10, 10}},
    };
    for (const Case& c : cases) {
        crt.gotoxy(10, 10);
        feed(c.seq);
        // The failure message skips the ESC byte, so a terminal showing it doesn't act on the
        // sequence.
        EXPECT_EQ(cursor(), c.at) << c.seq + 1;
        // A sequence that is obeyed, or swallowed like the private ones, must leave no character
        // behind on the starting row.
        EXPECT_EQ(row_text(10, 1, 20), std::string(20, ' ')) << c.seq + 1;
    }
}

TEST_F(LocalScreen, SaveAndRestoreCursor) {
    feed("\x1B[u");
    EXPECT_EQ(cursor(), std::make_pair(1, 1));  // initially column 1, row 1
    // Saves column 33, row 7, then moves away and writes a character, so the restore has a real
    // distance to cover.
    feed("\x1B[7;33H\x1B[s\x1B[20;2Hx\x1B[u");
    EXPECT_EQ(cursor(), std::make_pair(33, 7));
}

TEST_F(LocalScreen, Erasing) {
    struct Case {
        const char* seq;
        // A from_row of 0 marks a sequence that must clear nothing.
        int from_col, from_row, to_col, to_row;  // the cleared range
    } cases[] = {
        {"\x1B[2J", 1, 1, 80, 25}, {"\x1B[J", 1, 1, 80, 25}, {"\x1B[0J", 10, 5, 80, 25},
        {"\x1B[1J", 1, 1, 10, 5},  {"\x1B[K", 1, 5, 80, 5},  {"\x1B[0K", 10, 5, 80, 5},
        {"\x1B[1K", 1, 5, 10, 5},  {"\x1B[2K", 1, 5, 80, 5}, {"\x1B[3J", 0, 0, 0, 0},
        {"\x1B[5K", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        fill('#');
        crt.gotoxy(10, 5);
        // Set after fill(), so cleared cells, which must carry 0x1E, differ from the filled ones
        // in colour as well as in character.
        crt.text_attr = 0x1E;
        feed(c.seq);
        // Of these sequences, the two that clear the whole screen also send the cursor home; the
        // others must leave it at column 10, row 5.
        bool whole = std::string(c.seq) == "\x1B[2J" || std::string(c.seq) == "\x1B[J";
        EXPECT_EQ(cursor(), whole ? std::make_pair(1, 1) : std::make_pair(10, 5)) << c.seq + 1;
        for (int r = 1; r <= 25; ++r) {
            for (int x = 1; x <= 80; ++x) {
                if (r == 25 && x == 80) continue;
                // Puts cells in reading order, as columns stay below 100. For ESC[0J the range
                // runs from 510 to 2580: column 9 of row 5 (509) is kept, column 1 of row 6 (601)
                // is cleared.
                auto pos = r * 100 + x;
                bool cleared = c.from_row && pos >= c.from_row * 100 + c.from_col &&
                               pos <= c.to_row * 100 + c.to_col;
                ASSERT_EQ(ch(x, r), cleared ? ' ' : '#') << c.seq + 1 << " at " << x << "," << r;
                if (cleared) {
                    ASSERT_EQ(attr(x, r), 0x1E) << c.seq + 1;
                }
            }
        }
    }
}

TEST_F(LocalScreen, ErasingStaysInsideTheWindow) {
    fill('#');
    crt.window(1, 3, 80, 25);  // the status lines above
    // Window row 22 is screen row 24, so both partial erases have rows to clear before the full
    // one.
    crt.gotoxy(5, 22);
    feed("\x1B[0J");
    feed("\x1B[1J");
    feed("\x1B[2J");
    EXPECT_EQ(row_text(1), std::string(80, '#'));
    EXPECT_EQ(row_text(2), std::string(80, '#'));
    EXPECT_EQ(row_text(3), std::string(80, ' '));
    EXPECT_EQ(row_text(25, 1, 79), std::string(79, ' '));
}

// Each case gives the attribute before and after. ESC[31m on 0x1F keeps background 1 and replaces
// the whole foreground nibble with 4, giving 0x14; reverse swaps the nibbles, so 0x1E becomes
// 0xE1.
TEST_F(LocalScreen, GraphicRendition) {
    struct Case {
        const char* seq;
        uint8_t start, attr;
    } cases[] = {
        {"\x1B[0;1;33;44m", 0x07, 0x1E},
        {"\x1B[m", 0x07, 0x0F},  // a bare ESC[m counts as 1: bold
        {"\x1B[0m", 0x4F, 0x07},
        {"\x1B[31m", 0x1F, 0x14},  // the old foreground, intensity too, is dropped
        {"\x1B[42m", 0x9E, 0x2E},  // the old background and blink are dropped
        {"\x1B[5m", 0x07, 0x87},
        {"\x1B[8m", 0x1E, 0x00},
        {"\x1B[7m", 0x1E, 0xE1},
        {"\x1B[7m\x1B[27m", 0x1E, 0x1E},
        {"\x1B[7m\x1B[0m", 0x1E, 0x07},
        {"\x1B[7m\x1B[32m", 0x07, 0x20},  // colours set under reverse land swapped
        {"\x1B[0;99;37;40m", 0x1E, 0x07},
    };
    for (const Case& c : cases) {
        // Ends any reverse mode left by the case before. It also sets the attribute to 0x07, so
        // the starting value has to be assigned after it.
        feed("\x1B[0m");
        crt.text_attr = c.start;
        feed(c.seq);
        EXPECT_EQ(crt.text_attr, c.attr) << c.seq + 1;
        crt.gotoxy(1, 1);
        feed("x");
        EXPECT_EQ(attr(1, 1), c.attr) << c.seq + 1;
    }
    // Reverse stays on between sequences until reset.
    feed("\x1B[0m\x1B[7m");
    EXPECT_EQ(crt.text_attr, 0x70);
    feed("\x1B[0m");
    EXPECT_EQ(crt.text_attr, 0x07);
    EXPECT_FALSE(con.state.ansi.reverse);
}

// In the six-parameter case the ten characters kept are ESC, [ and "1;2;3;4;". The "5;" that
// follows is lost, and "6m" then arrives as ordinary text.
TEST_F(LocalScreen, WhatIsWrittenOutLiterally) {
    struct Case {
        const char* seq;
        const char* shown;
    } cases[] = {
        {"\x1B"
         "x!",
         "\x1Bx!"},
        {"\x1B[1;;5H", "\x1B[1;;5H"},
        {"\x1B[1;2;3;4;5;6m", "\x1B[1;2;3;4;6m"},  // ten characters kept, then plain text
        {"\x1B[5z", "\x1B[5z"},
        {"\x1B[123456789012Z", "\x1B[12345678"},  // only ten pending characters
    };
    for (const Case& c : cases) {
        crt.clrscr();
        feed(c.seq);
        std::string want = c.shown;
        // Compares as many columns as the expected text has, starting at column 1, where clrscr
        // left the cursor.
        EXPECT_EQ(row_text(1, 1, static_cast<int>(want.size())), want) << c.seq + 1;
        // Zero means no sequence is pending, so the next byte is read as text again.
        EXPECT_EQ(con.state.ansi.parser, 0);
    }
}

TEST_F(LocalScreen, ControlsAndLineFeedColours) {
    crt.text_attr = 0x1F;
    crt.gotoxy(1, 25);
    feed("bottom\n");
    EXPECT_EQ(row_text(24, 1, 6), "bottom");
    // The new line keeps the foreground of 0x1F but loses its blue background, while the current
    // attribute stays as set.
    EXPECT_EQ(attr(1, 25), 0x0F);  // the scrolled-in line is black
    EXPECT_EQ(crt.text_attr, 0x1F);
    EXPECT_EQ(cursor(), std::make_pair(7, 25));  // LF alone keeps the column
    feed("\r\x0C");
    EXPECT_EQ(cursor(), std::make_pair(1, 1));
    EXPECT_EQ(row_text(24, 1, 6), "      ");
}

// One colour sequence is split inside both of its numbers, 33 and 44, so the parser state and the
// digits read so far must survive from call to call.
TEST_F(LocalScreen, StateLivesBetweenCalls) {
    crt.gotoxy(10, 10);
    feed("\x1B");
    feed("[");
    feed("3");
    feed("3;4");
    EXPECT_EQ(con.state.ansi.parser, 4);
    feed("4mX");
    EXPECT_EQ(attr(10, 10), 0x16);  // brown on blue
    EXPECT_EQ(ch(10, 10), 'X');
    for (char c : std::string("\x1B[2;3H")) con.local_ansi_write(static_cast<uint8_t>(c));
    EXPECT_EQ(cursor(), std::make_pair(3, 2));
}

TEST_F(LocalScreen, CursorShapePlacementAndShift) {
    std::vector<Regs> calls;
    // Replaces the video interrupt with a recorder that stores a copy of the registers at each
    // call. `calls` must outlive its use, as the handler holds a pointer to it.
    m.set_vector(
        0x10,
        {[](void* ctx, Regs& r) { static_cast<std::vector<Regs>*>(ctx)->push_back(r); }, &calls});
    con.set_cursor_shape('b');
    con.hide_cursor();
    con.restore_cursor_shape();
    con.set_cursor_shape('x');
    con.set_cursor_shape('H');
    con.set_cursor_shape('u');
    // Six calls make five interrupts: the unknown shape 'x' makes none. Restoring after the hide
    // repeats the 'b' shape, so hiding must not overwrite the remembered one.
    ASSERT_EQ(calls.size(), 5u);
    // CH holds the first scan line and CL the last; 0x2000 sets the bit in CH that hides the
    // cursor.
    uint16_t want[] = {0x0007, 0x2000, 0x0007, 0x0407, 0x0607};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(calls[i].ah(), 1);
        EXPECT_EQ(calls[i].cx, want[i]) << i;
    }
    EXPECT_EQ(con.state.cursor_shape, 'U');
    calls.clear();
    con.place_cursor(5, 12);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].ah(), 2);
    EXPECT_EQ(calls[0].bh(), 0);
    // DH is the row and DL the column, both from 0: row 12 becomes 0x0B, column 5 becomes 0x04.
    EXPECT_EQ(calls[0].dx, 0x0B04);

    // The BIOS keyboard flags at 0040:0017 hold the two Shift keys in bits 0 and 1. Ctrl (0x04)
    // and Alt (0x08) must not count, and 0x13 adds Scroll Lock to both Shifts.
    for (uint8_t flags : {0x00, 0x04, 0x08}) {
        m.poke8(0x40, 0x17, flags);
        EXPECT_FALSE(con.shift_pressed());
    }
    for (uint8_t flags : {0x01, 0x02, 0x03, 0x13}) {
        m.poke8(0x40, 0x17, flags);
        EXPECT_TRUE(con.shift_pressed());
    }
}

TEST_F(LocalScreen, RandomBytesStayInsideTheWindow) {
    // The fixed seed gives the same bytes on each run, so a failing round can be repeated.
    std::mt19937 rng(4);
    const std::string alphabet = "\x1B[;0123456789?=HfABCDJKmsuhl\n\r\x08\x0C\x07 x";
    for (int round = 0; round < 200; ++round) {
        crt.direct_video = round % 2 == 0;  // and through the BIOS
        fill('#');
        crt.window(1, 3, 80, 25);
        uint32_t before_end = 0;
        // The 80 by 25 screen takes 4000 bytes; the sum over the 96 after it shows a write past
        // the last cell.
        for (int i = 4000; i < 4096; ++i) before_end += m.peek8(0xB800, i);
        std::string s;
        for (int i = 0; i < 400; ++i) {
            // About two bytes in three come from the alphabet, so real sequences form; the rest
            // may be any value.
            s += (rng() % 3) ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng());
        }
        feed(s);
        ASSERT_EQ(row_text(1), std::string(80, '#')) << round;
        ASSERT_EQ(row_text(2), std::string(80, '#')) << round;
        auto [x, y] = cursor();
        ASSERT_GE(x, 1);
        ASSERT_LE(x, 80);
        ASSERT_GE(y, 1);
        // Screen rows 3 to 25 make a window of 23 rows.
        ASSERT_LE(y, 23);
        uint32_t after_end = 0;
        for (int i = 4000; i < 4096; ++i) after_end += m.peek8(0xB800, i);
        ASSERT_EQ(before_end, after_end);
        // fill() needs the full window again, and the random bytes may have ended inside a
        // sequence that would swallow the next round's start.
        crt.window(1, 1, 80, 25);
        con.reset_ansi_interpreter();
    }
}

TEST_F(LocalScreen, PauseWaitsOnTheMachine) {
    int64_t t0 = m.clock().now_us();
    // The wait is measured on the machine's own clock, in microseconds.
    con.pause_ms(50);
    EXPECT_GE(m.clock().now_us() - t0, 50'000);
}

TEST_F(LocalScreen, BellsBeepTwoTones) {
    // A BEL in text and one inside a sequence written out literally.
    feed(
        "a\x07"
        "b\x1B\x07");
    const int64_t t0 = speaker.tones().at(0).at_us;
    using Tone = platform::Speaker::Tone;
    // Each bell is 400 for 150 ms, 300 for 100 ms, then off; the second starts at the very moment
    // the first ends.
    std::vector<Tone> want = {{t0, 400},           {t0 + 150'000, 300}, {t0 + 250'000, 0},
                              {t0 + 250'000, 400}, {t0 + 400'000, 300}, {t0 + 500'000, 0}};
    EXPECT_EQ(speaker.tones(), want);
    EXPECT_EQ(row_text(1, 1, 3), "ab\x1B");
}

TEST(LocalScreenStreams, HowATextIsCutDoesNotMatter) {
    // The same bytes whole, in random pieces and byte by byte draw the same.
    struct Pc : console_tests::LocalScreenPc {
        // Everything the variants must agree on: characters and attributes of all 2000 cells, then
        // the cursor and the current attribute.
        std::vector<uint8_t> cells() {
            const uint8_t* p = m.mem(0xB800, 0);
            std::vector<uint8_t> v(p, p + 4000);
            v.push_back(static_cast<uint8_t>(crt.wherex()));
            v.push_back(static_cast<uint8_t>(crt.wherey()));
            v.push_back(crt.text_attr);
            return v;
        }
    };
    std::mt19937 rng(7);
    // ESC and [ are repeated to make complete sequences more likely.
    const std::string alphabet = "\x1B\x1B\x1B[[[;;0123456789?=HfABCDJKmsuhlz\n\r x";
    // First the edges of a whole sequence: a sixth digit, empty and too
    // many parameters, private marks, a move past the screen.
    const std::vector<std::string> edges = {
        "\x1B[1234567;44mX",
        "\x1B[;;mX",
        "\x1B[;5mX",
        "\x1B[1;2;3;4;5;6mX",
        "\x1B[=5h\x1B[?25lX",
        "\x1B[000005CX",
        "\x1B[0;1;37;44mX\x1B[2J\x1B[5;5HY",
    };
    // The listed edge cases come first, one a round, then 100 rounds of random text.
    for (std::size_t round = 0; round < 100 + edges.size(); ++round) {
        std::string s;
        if (round < edges.size()) s = edges[round];
        while (round >= edges.size() && s.size() < 300) s += alphabet[rng() % alphabet.size()];
        Pc whole, pieces, bytes, runs;
        whole.con.local_ansi_write_text(s);
        for (std::size_t i = 0; i < s.size();) {
            std::size_t n = 1 + rng() % 12;
            // substr() cuts the last piece at the end of the text, so `n` may reach past it.
            pieces.con.local_ansi_write_text(std::string_view(s).substr(i, n));
            i += n;
        }
        for (char c : s) bytes.con.local_ansi_write(static_cast<uint8_t>(c));
        {
            // As a shown file draws it: runs of its bytes, the cursor held.
            platform::Crt::CursorHold hold(runs.crt);
            for (std::size_t i = 0; i < s.size();) {
                std::size_t n = 1 + rng() % 40;
                runs.con.local_ansi_write_run(std::string_view(s).substr(i, n));
                i += n;
            }
        }
        ASSERT_EQ(whole.cells(), bytes.cells()) << round;
        ASSERT_EQ(pieces.cells(), bytes.cells()) << round;
        ASSERT_EQ(runs.cells(), bytes.cells()) << round;
        // The hold has ended with its block, so the video cursor must by now stand where
        // byte-by-byte writing leaves it.
        ASSERT_EQ(runs.video.cursor().col, bytes.video.cursor().col) << round;
        ASSERT_EQ(runs.video.cursor().row, bytes.video.cursor().row) << round;
    }
}
