#include "console/console.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "console/ansi.hpp"

namespace console {

using platform::Regs;

LocalConsole::LocalConsole(platform::Machine& m, platform::Crt& crt)
    : m_(m), crt_(crt) {
    reset_ansi_interpreter();
}

LocalConsole::~LocalConsole() {
    if (console_output_installed_) m_.set_vector(platform::FAST_CONSOLE_OUTPUT, saved_console_output_);
}

void LocalConsole::install_console_output() {
    if (console_output_installed_) return;
    saved_console_output_ = m_.get_vector(platform::FAST_CONSOLE_OUTPUT);
    m_.set_vector(platform::FAST_CONSOLE_OUTPUT, {&LocalConsole::console_output, this});
    console_output_installed_ = true;
}

void LocalConsole::console_output(void* ctx, Regs& r) {
    static_cast<LocalConsole*>(ctx)->local_ansi_write(r.al());
}

// Clears only what belongs to the sequence being read. index counts from 1, so it is both the
// number of parameters and, less 1, the slot being filled.
void LocalConsole::reset_ansi_interpreter() {
    AnsiState& a = state.ansi;
    a.parser = 0;
    a.pending.clear();
    a.index = 1;
    for (int i = 0; i < AnsiState::MAX_PARAMS; ++i) {
        a.param_text[i].clear();
        a.param[i] = 0;
        a.defaulted[i] = false;
    }
}

void LocalConsole::write_plain(uint8_t c) {
    switch (c) {
        case LF:
            write_line_ends("\n");
            break;
        case FF:
            crt_.clrscr();
            break;
        case BEL:
            local_beep();
            break;
        default:
            crt_.write_char(c);
    }
}

void LocalConsole::write_line_ends(std::string_view crs_and_lfs) {
    // A line opened by scrolling comes in black, whatever the colour (a CR
    // takes no colour at all).
    uint8_t saved = crt_.text_attr;
    crt_.text_attr = saved & 0x0F;
    crt_.write(crs_and_lfs);
    crt_.text_attr = saved;
}

void LocalConsole::flush_pending() {
    // Copy first: a beep or a write must not see a half-reset state.
    platform::PText<AnsiState::MAX_PENDING> p = state.ansi.pending;
    // FF and BEL still act; other bytes, ESC among them, go out as characters. The parser state is
    // untouched, so the reset that follows each use is needed.
    for (std::size_t i = 0; i < p.size(); ++i) {
        uint8_t c = p[i];
        if (c == FF) {
            crt_.clrscr();
        } else if (c == BEL) {
            local_beep();
        } else {
            crt_.write_char(c);
        }
    }
}

void LocalConsole::interpret(uint8_t c) {
    AnsiState& a = state.ansi;
    // parser is 0 outside a sequence, 1 after ESC, 2 after ESC [, 3 after a semicolon and 4 after
    // a digit.
    if (a.parser == 0) {
        if (c == ESC) {
            a.pending = "\x1B";
            a.parser = 1;
            return;
        }
        a.pending.clear();
        write_plain(c);
        return;
    }
    if (static_cast<int>(a.pending.size()) < AnsiState::MAX_PENDING) a.pending.push_back(c);
    switch (a.parser) {
        case 1:
            if (c == '[') {
                a.parser = 2;
                return;
            }
            flush_pending();
            reset_ansi_interpreter();
            return;
        default:
            break;
    }
    // Inside ESC [.
    if (c >= '0' && c <= '9') {
        a.param_text[a.index - 1].push_back(c);  // a sixth digit is dropped
        a.parser = 4;
    } else if (c == '=' || c == '?') {
        // private-mode marks: ignored
    } else if (c == ';') {
        // An empty parameter between two semicolons, or one more than MAX_PARAMS, ends the
        // sequence. A leading semicolon passes, as the state is still 2 then: ESC [;5H means row
        // 1, column 5.
        if (a.parser == 3 || a.index == AnsiState::MAX_PARAMS) {
            flush_pending();
            reset_ansi_interpreter();
            return;
        }
        a.parser = 3;
        ++a.index;
    } else {
        execute(c);
        reset_ansi_interpreter();
    }
}

std::size_t LocalConsole::whole_sequence(std::string_view text) {
    // ESC [ params final, all in this text, of the plain kind: executed at
    // once, its numbers taken as they come, as the byte-by-byte parser would
    // take them (a sixth digit dropped). Anything else (cut off, written out
    // literally) answers 0 and goes byte by byte.
    AnsiState& a = state.ansi;
    if (text.size() < 3 || text[1] != '[') return 0;
    std::fill(std::begin(a.param), std::end(a.param), 1);
    std::fill(std::begin(a.defaulted), std::end(a.defaulted), true);
    int index = 0, digits = 0;  // digits of the parameter at index
    uint8_t parser = 2;
    for (std::size_t j = 2; j < text.size(); ++j) {
        const char c = text[j];
        if (c >= '0' && c <= '9') {
            if (digits == 0) {
                a.param[index] = 0;
                a.defaulted[index] = false;
            }
            if (digits < AnsiState::MAX_DIGITS) {
                a.param[index] = a.param[index] * 10 + (c - '0');
                ++digits;
            }
            parser = 4;
        } else if (c == '=' || c == '?') {
            // ignored, as byte by byte
        } else if (c == ';') {
            if (parser == 3 || index + 1 == AnsiState::MAX_PARAMS) return 0;
            parser = 3;
            ++index;
            digits = 0;
        } else {
            if (!is_final(static_cast<uint8_t>(c))) return 0;
            a.index = index + 1;
            perform(static_cast<uint8_t>(c));
            // The parameters are dead until the next sequence sets them all:
            // only the index is the interpreter's state between sequences.
            a.index = 1;
            return j + 1;
        }
    }
    return 0;
}

void LocalConsole::local_ansi_write_text(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (state.ansi.parser == 0) {
            // Line ends, CR LF the most of them, go to the console in one
            // write; so do plain runs.
            std::size_t k = i;
            while (k < text.size() && (text[k] == '\r' || text[k] == '\n')) ++k;
            if (text.substr(i, k - i).find('\n') != std::string_view::npos) {
                state.ansi.pending.clear();
                write_line_ends(text.substr(i, k - i));
                i = k;
                continue;
            }
        }
        i += write_front(text.substr(i), false);
    }
}

void LocalConsole::local_ansi_write_run(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) i += write_front(text.substr(i), true);
}

std::size_t LocalConsole::write_front(std::string_view text, bool by_char) {
    // Outside a sequence, plain runs go to the console in one write (by_char:
    // each byte as write_char draws it) and a whole sequence is executed at
    // once; anything else goes byte by byte.
    if (state.ansi.parser == 0) {
        const std::size_t j =
            platform::find_below(text, 0x1C, [](uint8_t c) { return !is_plain(c); });
        if (j > 0) {
            state.ansi.pending.clear();
            if (by_char) {
                crt_.write_chars(text.substr(0, j));
            } else {
                crt_.write(text.substr(0, j));
            }
            return j;
        }
        if (static_cast<uint8_t>(text[0]) == ESC) {
            if (std::size_t n = whole_sequence(text)) {
                state.ansi.pending.clear();
                return n;
            }
        }
    }
    local_ansi_write(static_cast<uint8_t>(text[0]));
    return 1;
}

void LocalConsole::move_to(int x, int y) {
    // Below 1 becomes 1; outside the window the console leaves the cursor.
    crt_.gotoxy(std::max(x, 1), std::max(y, 1));
}

void LocalConsole::erase(int x1, int y1, int x2, int y2) {
    const AnsiState& a = state.ansi;
    int cx = crt_.wherex(), cy = crt_.wherey();
    int win_w = crt_.win_right() - crt_.win_left() + 1;
    int win_h = crt_.win_bottom() - crt_.win_top() + 1;
    // Lines past the window are not there to clear.
    for (int y = std::max(y1, 1); y <= std::min(y2, win_h); ++y) {
        // Only the first line starts at x1 and only the last stops at x2; lines between are
        // cleared whole. With the cursor at column 10, row 3, ESC [1J clears rows 1 and 2 and
        // columns 1 to 10 of row 3.
        int from = y == y1 ? x1 : 1;
        int to = y == y2 ? x2 : a.width;
        if (from > win_w || from > to) continue;
        crt_.gotoxy(from, y);
        if (to >= a.width || to >= win_w) {
            crt_.clreol();
        } else {
            for (int x = from; x <= to; ++x) crt_.write_char(' ');
        }
    }
    crt_.gotoxy(cx, cy);
}

void LocalConsole::select_graphic_rendition() {
    AnsiState& a = state.ansi;
    auto swap = [](uint8_t v) { return static_cast<uint8_t>((v << 4) | (v >> 4)); };
    uint8_t attr = crt_.text_attr;
    for (int i = 0; i < a.index; ++i) {
        // Colours are set on the unreversed attribute, so the swap is undone here and made again
        // at the end of the pass. From 07, ESC [7;31m goes to 70, back to 07, then 04, and ends as
        // 40.
        if (a.reverse) attr = swap(attr);
        uint8_t fg = attr & 0x0F, bg = attr & 0xF0;
        int v = a.param[i];
        if (v == 0) {
            attr = 7;
            a.reverse = a.bold = a.blink = false;
        } else if (v == 1 || v == 4) {
            a.bold = true;
        } else if (v == 5 || v == 6) {
            a.blink = true;
        } else if (v == 7) {
            a.reverse = true;
        } else if (v == 27) {
            a.reverse = false;
        } else if (v == 8) {
            attr = 0;
        } else if (v >= 30 && v <= 37) {
            attr = static_cast<uint8_t>(bg | pc_colour_of_ansi(v - 30));
        } else if (v >= 40 && v <= 47) {
            attr = static_cast<uint8_t>((pc_colour_of_ansi(v - 40) << 4) | fg);
        }
        if (a.reverse) attr = swap(attr);
        // A colour case clears the bright or blink bit in the half it replaces, so the flags put
        // them back. They stay set until a parameter 0.
        if (a.bold) attr |= 0x08;
        if (a.blink) attr |= 0x80;
    }
    crt_.text_attr = attr;
}

void LocalConsole::execute(uint8_t f) {
    AnsiState& a = state.ansi;
    for (int i = 0; i < AnsiState::MAX_PARAMS; ++i) {
        const auto& t = a.param_text[i];
        if (t.empty()) {
            a.param[i] = 1;
            a.defaulted[i] = true;
        } else {
            int v = 0;
            for (std::size_t k = 0; k < t.size(); ++k) v = v * 10 + (t[k] - '0');
            a.param[i] = v;
            a.defaulted[i] = false;
        }
    }
    perform(f);
}

void LocalConsole::perform(uint8_t f) {
    AnsiState& a = state.ansi;
    if (a.defaulted[0] && (f == 'J' || f == 'K')) a.param[0] = 2;
    if (a.param[0] == 0 && f >= 'A' && f <= 'D') a.param[0] = 1;
    const int n = a.param[0], m = a.param[1];
    if (f == 'm') {
        select_graphic_rendition();
        return;
    }
    if (f == 'H' || f == 'f') {
        move_to(m, n);
        return;
    }
    const int x = crt_.wherex(), y = crt_.wherey();
    switch (f) {
        case 'A':
            move_to(x, y - n);
            break;
        case 'B':
            move_to(x, y + n);
            break;
        case 'C':
            move_to(x + n, y);
            break;
        case 'D':
            move_to(x - n, y);
            break;
        case 'J':
            if (n == 0) {
                erase(x, y, a.width, a.height);
            } else if (n == 1) {
                erase(1, 1, x, y);
            } else if (n == 2) {
                crt_.clrscr();
            }
            break;
        case 'K':
            if (n == 0) {
                erase(x, y, a.width, y);
            } else if (n == 1) {
                erase(1, y, x, y);
            } else if (n == 2) {
                erase(1, y, a.width, y);
            }
            break;
        case 'h':
        case 'l':
            break;  // screen modes: nothing to do on a PC screen
        case 's':
            a.saved_x = x;
            a.saved_y = y;
            break;
        case 'u':
            move_to(a.saved_x, a.saved_y);
            break;
        default:
            flush_pending();
    }
}

void LocalConsole::set_cursor_shape(char letter) {
    uint8_t start, end;
    char up = (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 32) : letter;
    switch (up) {
        case 'B':
            start = 0, end = 7;
            break;
        case 'U':
            start = 6, end = 7;
            break;
        case 'H':
            start = 4, end = 7;
            break;
        case 'N':
            start = 0x20, end = 0;
            break;
        default:
            return;
    }
    Regs r;
    // BIOS video interrupt 10h, function 1: CH and CL take the first and last scan line of the
    // cursor. Bit 5 of CH, 20 hex, hides it.
    r.ax = 0x0100;
    r.set_ch(start);
    r.set_cl(end);
    m_.intr(0x10, r);
    // Hiding is not recorded, so cursor_shape keeps the last visible shape.
    if (up != 'N') state.cursor_shape = up;
}

void LocalConsole::place_cursor(int column, int row) {
    Regs r;
    r.ax = 0x0200;
    r.bx = 0;
    // The BIOS counts rows and columns from 0 on the whole screen, not within the console's
    // window.
    r.set_dh(static_cast<uint8_t>(row - 1));
    r.set_dl(static_cast<uint8_t>(column - 1));
    m_.intr(0x10, r);
}

bool LocalConsole::shift_pressed() {
    return (m_.peek8(0x40, 0x17) & 0x03) != 0;
}

void LocalConsole::local_beep() {
    crt_.sound(400);
    crt_.delay(150);
    crt_.sound(300);
    crt_.delay(100);
    // The speaker sounds until told to stop. The two tones hold the caller for 150 + 100 = 250 ms.
    crt_.nosound();
}

void LocalConsole::pause_ms(uint32_t ms) {
    crt_.delay(ms);
}

}  // namespace console
