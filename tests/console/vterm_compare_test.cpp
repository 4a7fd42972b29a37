// The local screen against a real terminal emulator: the same byte streams
// drawn by the local ANSI interpreter and by libvterm give the same cells
// (character and colour) and the same cursor, except for the differences
// the door makes on purpose, listed in one table with their reasons.
#include <gtest/gtest.h>
#include <vterm.h>

#include <string>
#include <vector>

#include "console/ansi.hpp"
#include "console/console.hpp"
#include "tests/console/local_screen.hpp"
#include "platform/pc/speaker.hpp"
#include "platform/pc/video.hpp"

namespace {

// These must match the local text screen, because compare walks both screens with the same bounds.
constexpr int ROWS = 25, COLS = 80;

// What the local screen does differently from a VT terminal, each with the
// terminal bytes that draw the same picture there.
struct Difference {
    // The exact bytes as the local interpreter gets them. terminal_form searches for this
    // spelling, so the same effect written differently is not translated.
    std::string ours;
    std::string terminal;
    const char* reason;
};

// The table serves twice: terminal_form translates with it, and the last test draws each entry. It
// is built once and lives until the program ends, so pointers to its entries stay valid.
const std::vector<Difference>& intended_differences() {
    static const std::vector<Difference> table = {
        {"\x1B[m", "\x1B[1m",
         "A bare ESC[m counts as one parameter of 1 and turns bold on, as door texts "
         "written for PC terminals expect."},
        {"\x1B[J", "\x1B[2J\x1B[H",
         "A bare ESC[J erases the whole screen, not only below the cursor."},
        {"\x1B[2J", "\x1B[2J\x1B[H",
         "Clearing the screen puts the cursor at the top left, as the PC console's clear does."},
        {"\x1B[1;7m", "\x1B[1;5;7m",
         "Bold before reverse in one sequence: the colours are swapped with the bright bit, "
         "which lands in the blink bit (a PC attribute holds reverse only as swapped colours)."},
        {"\x1B[K", "\x1B[2K", "A bare ESC[K erases the whole line, not only right of the cursor."},
        {"\x1B[s",
         "\x1B"
         "7",
         "ESC[s saves the cursor (the terminal reads it as a margin command and saves with ESC "
         "7)."},
        {"\x1B[u",
         "\x1B"
         "8",
         "ESC[u restores the cursor saved by ESC[s (the terminal's ESC 8)."},
        {"\x0C", "\x1B[2J\x1B[H", "A form feed clears the screen, as on the PC console."},
        {"\x1B[30B", "",
         "A move that would leave the window is ignored: the PC console does not clamp it."},
        {"\x1B[90C", "", "Likewise to the right."},
        {std::string(80, '=') + "\r\n", std::string(80, '=') + "\r\n\n",
         "Writing column 80 moves the cursor to the next line at once; the terminal waits "
         "for the next character, so CR LF after a full line opens one more line here."},
        {"\x1B[44m\x1B[25;1H\n", "\x1B[44m\x1B[25;1H\x1B[49m\n\x1B[44m",
         "A line opened by scrolling is black whatever the current background."},
    };
    return table;
}

// The terminal's bytes for a stream of ours: each intended difference
// replaced by its terminal form (longest match first).
std::string terminal_form(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const Difference* best = nullptr;
        for (const Difference& d : intended_differences()) {
            // Near the end of s the comparison sees fewer characters than the entry has, so a
            // cut-off sequence does not match.
            if (s.compare(i, d.ours.size(), d.ours) == 0 &&
                (!best || d.ours.size() > best->ours.size()))
                best = &d;
        }
        if (best) {
            out += best->terminal;
            // Scanning resumes after the matched bytes and the replacement is not searched again.
            // ESC[2J is replaced by a text that itself contains ESC[2J, so a second look would
            // never finish.
            i += best->ours.size();
        } else {
            out += s[i++];
        }
    }
    return out;
}

struct Cell {
    uint8_t ch, attr;
};

// A terminal cell as a PC attribute: reverse swaps the two colours, bold
// and blink add their bits, as the local interpreter keeps them.
Cell vterm_cell(VTermScreen* screen, int row, int col) {
    VTermScreenCell c;
    vterm_screen_get_cell(screen, VTermPos{row, col}, &c);
    // Default colours become 7 on 0, the PC's grey on black. Indexed ones are put in PC order, so
    // terminal colour 1, red, becomes 4, and indexes from 8 up keep the bright bit.
    auto colour = [](const VTermColor& v, bool is_default, int dflt) {
        if (is_default || !VTERM_COLOR_IS_INDEXED(&v)) return dflt;
        int idx = v.indexed.idx;
        return console::pc_colour_of_ansi(idx & 7) | (idx >= 8 ? 8 : 0);
    };
    int fg = colour(c.fg, VTERM_COLOR_IS_DEFAULT_FG(&c.fg), 7);
    // The background has three bits in a PC attribute, and the bit above them is blink.
    int bg = colour(c.bg, VTERM_COLOR_IS_DEFAULT_BG(&c.bg), 0) & 7;
    auto a = static_cast<uint8_t>((bg << 4) | fg);
    // The swap has to come before the bold and blink bits are added. Grey on black with reverse
    // and blink goes 0x07, 0x70, 0xF0; with blink added first, the swap would move it into the
    // intensity bit.
    if (c.attrs.reverse) a = static_cast<uint8_t>((a << 4) | (a >> 4));
    if (c.attrs.bold) a |= 0x08;
    if (c.attrs.blink) a |= 0x80;
    uint32_t ch = c.chars[0];
    // The terminal reports a cell that was never written as character 0, where PC video memory
    // holds a space.
    return {static_cast<uint8_t>(ch == 0 ? ' ' : ch), a};
}

class AgainstVterm : public ::testing::Test, public console_tests::LocalScreenPc {
  protected:
    AgainstVterm() {
        vt = vterm_new(ROWS, COLS);
        // With UTF-8 off the terminal takes each byte as one character, as the local screen does.
        vterm_set_utf8(vt, 0);
        screen = vterm_obtain_screen(vt);
        // The screen layer needs this reset before it is used.
        vterm_screen_reset(screen, 1);
    }
    // Freeing the terminal also frees the screen obtained from it.
    ~AgainstVterm() override { vterm_free(vt); }

    // Draws s on both and compares every cell and the cursor. A blank
    // cell's foreground cannot be seen, so only its background counts.
    void compare(const std::string& s, const std::string& label) {
        // The local side gets the bytes as they are and the terminal gets the translated form.
        // Neither is cleared first, so repeated calls within one test continue from the same
        // picture and cursor.
        con.local_ansi_write_text(s);
        std::string t = terminal_form(s);
        vterm_input_write(vt, t.data(), t.size());
        int mismatches = 0;
        for (int r = 0; r < ROWS; ++r) {
            for (int c = 0; c < COLS; ++c) {
                Cell want = vterm_cell(screen, r, c);
                uint8_t ch = LocalScreenPc::ch(c + 1, r + 1);
                uint8_t at = attr(c + 1, r + 1);
                bool same = ch == want.ch &&
                            (ch == ' ' ? (at & 0xF0) == (want.attr & 0xF0) : at == want.attr);
                // All mismatches are counted but five at most are reported, so one shifted line
                // does not flood the output.
                if (!same && ++mismatches <= 5) {
                    ADD_FAILURE() << label << ": cell " << c + 1 << "," << r + 1 << " local '" << ch
                                  << "'/" << std::hex << int(at) << " terminal '" << want.ch << "'/"
                                  << int(want.attr);
                }
            }
        }
        VTermPos pos;
        vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
        // The terminal counts rows and columns from 0, the PC console from 1.
        EXPECT_EQ(crt.wherex(), pos.col + 1) << label;
        EXPECT_EQ(crt.wherey(), pos.row + 1) << label;
    }

    VTerm* vt = nullptr;
    VTermScreen* screen = nullptr;
};

// 24 lines of 79 characters (no wrap), each line its own letter and colour.
std::string filled_screen() {
    std::string s = "\x1B[H";
    for (int r = 0; r < 24; ++r) {
        s += "\x1B[0;3" + std::to_string(r % 8) + ";4" + std::to_string((r + 3) % 8) + "m";
        s += std::string(79, static_cast<char>('a' + r));
        s += "\r\n";
    }
    // The last line end leaves the cursor on row 25 without scrolling, and the reset keeps the
    // line colours out of what the caller adds.
    return s + "\x1B[0m";
}

std::string menu_art() {
    std::string s = "\x1B[2J\x1B[1;1H\x1B[0;1;37;44m";
    // A corner, 40 dashes and a corner make 42 columns, which is why the right-hand bars below are
    // placed at column 42.
    s += "+" + std::string(40, '-') + "+";
    for (int r = 2; r <= 10; ++r) {
        s += "\x1B[" + std::to_string(r) + ";1H|\x1B[" + std::to_string(r) + ";42H|";
        // Each row ends by switching back to bright white on blue, so the next row's bars get the
        // frame's colour after the item text changed it.
        s += "\x1B[" + std::to_string(r) + ";4H\x1B[0;33m[\x1B[1;37m" + static_cast<char>('A' + r) +
             "\x1B[0;33m] \x1B[36mMenu item " + std::to_string(r) + "\x1B[0;1;37;44m";
    }
    s += "\x1B[11;1H+" + std::string(40, '-') + "+\x1B[0m\r\n\r\n";
    s += "\x1B[1;32mCommand? \x1B[0m";
    return s;
}

}  // namespace

TEST_F(AgainstVterm, TextAndLineEnds) {
    // After the CR the X replaces the first blank, then the backspace steps back onto it and Y
    // replaces the X.
    compare("Hello, world\r\nSecond line\r\n\r\n   indented\rX\x08Y", "text");
}

TEST_F(AgainstVterm, Colours) {
    compare(
        "\x1B[0;1;33;44mYellow on blue\x1B[0m plain \x1B[31mred\x1B[1mbright\x1B[32mgreen"
        "\x1B[0;5;36mblink\x1B[0;7mreverse\x1B[27mback\x1B[1;7mboth\x1B[0m"
        "\x1B[40;37mx\x1B[47;30my\x1B[0;1;5;35;46mz",
        "colours");
}

TEST_F(AgainstVterm, CursorMoves) {
    // The moves all stay inside the screen, where both sides agree. G is put in column 79 because
    // a character in column 80 would bring in the different wrapping.
    compare(
        "\x1B[5;10HA\x1B[2BB\x1B[3CC\x1B[2AD\x1B[4DE\x1B[HF\x1B[25;79HG\x1B[12;40fH"
        "\x1B[0AI\x1B[0BJ\x1B[;5HK\x1B[3;H",
        "moves");
}

TEST_F(AgainstVterm, Erasing) {
    const char* erases[] = {"\x1B[0K", "\x1B[1K", "\x1B[2K", "\x1B[0J",
                            "\x1B[1J", "\x1B[2J", "\x1B[K",  "\x1B[J"};
    for (const char* e : erases) {
        // The red background is set before the erase, so cleared cells must take the current
        // colour on both sides. The star then shows where the cursor was left.
        compare(filled_screen() + "\x1B[12;30H\x1B[1;33;41m" + e + "*", e + 1);
    }
}

TEST_F(AgainstVterm, WrappingAndScrolling) {
    // The 85 letters wrap after column 80 and leave five on the next row. The 20 letters from
    // column 70 split into 11 and 9.
    compare(std::string(85, 'w') + "|\x1B[3;70H" + std::string(20, 'r') + "\x1B[0m", "wrap");
    std::string lines;
    // Forty lines on 25 rows force scrolling. The background stays at its default, so the lines
    // opened at the bottom are black on both sides.
    for (int i = 0; i < 40; ++i)
        lines += "\x1B[3" + std::to_string(i % 8) + "mline " + std::to_string(i) + "\r\n";
    compare(lines, "scroll");
}

TEST_F(AgainstVterm, MenuPage) {
    compare(menu_art(), "menu");
}

TEST_F(AgainstVterm, EveryIntendedDifferenceDrawsTheSame) {
    for (const Difference& d : intended_differences()) {
        ASSERT_NE(std::string(d.reason), "");
        // The text after each entry shows the cursor and colour it leaves behind. Entries share
        // one pair of screens and run in table order, so ESC[u restores the position that the
        // entry before it saved.
        compare(filled_screen() + "\x1B[10;1H" + d.ours + "#after", d.reason);
    }
}
