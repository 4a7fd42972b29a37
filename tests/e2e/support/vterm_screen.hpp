// A caller's terminal for the end-to-end tests: libvterm, 80x25, fed with
// the bytes the door sent (code page 437, turned into UTF-8 the way a
// CP437 terminal shows them) or with the UTF-8 a real terminal shows (a
// tmux pane's capture). Cells compare by character and by colour as a PC
// would name it, so bold-plus-colour and bright colours are the same cell.
#pragma once

#include <iconv.h>
#include <vterm.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace e2e {

constexpr int ROWS = 25, COLS = 80;

// UTF-8 of each code page 437 byte from 0x80 up, from the C library's own
// tables (not the door's).
inline const std::array<std::string, 128>& cp437_high() {
    static const std::array<std::string, 128> table = [] {
        std::array<std::string, 128> t;
        iconv_t cd = ::iconv_open("UTF-8", "CP437");
        for (int i = 0; i < 128; ++i) {
            char in = static_cast<char>(0x80 + i);
            char out[8];
            char* ip = &in;
            char* op = out;
            size_t il = 1, ol = sizeof out;
            if (cd != reinterpret_cast<iconv_t>(-1) &&
                ::iconv(cd, &ip, &il, &op, &ol) != size_t(-1))
                t[i].assign(out, static_cast<size_t>(op - out));
            else
                t[i] = "?";
        }
        if (cd != reinterpret_cast<iconv_t>(-1)) ::iconv_close(cd);
        return t;
    }();
    return table;
}

inline std::string cp437_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80)
            out += ch;
        else
            out += cp437_high()[c - 0x80];
    }
    return out;
}

// A code point appended to s in UTF-8.
inline void append_utf8(std::string& s, uint32_t cp) {
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

struct Cell {
    uint32_t ch = ' ';   // first code point; blank as ' '
    int fg = 7, bg = 0;  // 0-15 in ANSI order (bold folds into the bright half)
    bool operator==(const Cell&) const = default;
};

class VtermScreen {
  public:
    VtermScreen() {
        vt_ = vterm_new(ROWS, COLS);
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        vterm_screen_reset(screen_, 1);
        vterm_output_set_callback(vt_, &VtermScreen::on_output, this);
    }
    ~VtermScreen() { vterm_free(vt_); }
    VtermScreen(const VtermScreen&) = delete;
    VtermScreen& operator=(const VtermScreen&) = delete;

    void feed_utf8(std::string_view s) {
        if (!s.empty()) vterm_input_write(vt_, s.data(), s.size());
    }
    void feed_cp437(std::string_view s) { feed_utf8(cp437_to_utf8(s)); }

    // A tmux capture (lines of UTF-8 with SGR) drawn from the top left.
    void feed_capture(std::string_view capture) {
        feed_utf8("\x1b[H\x1b[2J\x1b[0m");
        std::string s;
        int line = 0;
        for (size_t i = 0; i < capture.size() && line < ROWS; ++i) {
            if (capture[i] == '\n') {
                if (++line < ROWS) s += "\r\n";
            } else {
                s += capture[i];
            }
        }
        feed_utf8(s);
    }

    Cell cell(int row, int col) const {
        VTermScreenCell c{};
        vterm_screen_get_cell(screen_, VTermPos{row, col}, &c);
        Cell out;
        out.ch = c.chars[0] ? c.chars[0] : ' ';
        out.fg = colour(c.fg, 7);
        out.bg = colour(c.bg, 0);
        if (c.attrs.bold && out.fg < 8) out.fg += 8;
        if (c.attrs.reverse) std::swap(out.fg, out.bg);
        return out;
    }

    // Row as UTF-8, trailing blanks cut.
    std::string row_text(int row) const {
        std::string s;
        for (int c = 0; c < COLS; ++c) append_utf8(s, cell(row, c).ch);
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }
    // n cells from (row, col) as UTF-8.
    std::string text_at(int row, int col, int n) const {
        std::string s;
        for (int c = col; c < col + n && c < COLS; ++c) append_utf8(s, cell(row, c).ch);
        return s;
    }
    std::string text() const {
        std::string s;
        for (int r = 0; r < ROWS; ++r) s += row_text(r) + "\n";
        while (s.size() >= 2 && s[s.size() - 1] == '\n' && s[s.size() - 2] == '\n') s.pop_back();
        return s;
    }
    bool contains(std::string_view needle) const {
        return text().find(needle) != std::string::npos;
    }
    // Nothing but blanks outside the given rows.
    bool blank_except_row(int keep) const {
        for (int r = 0; r < ROWS; ++r)
            if (r != keep && !row_text(r).empty()) return false;
        return true;
    }

    // What the terminal answers (cursor reports and the like), for the far end.
    std::string take_output() { return std::exchange(output_, {}); }

  private:
    static void on_output(const char* s, size_t len, void* user) {
        static_cast<VtermScreen*>(user)->output_.append(s, len);
    }
    static int colour(const VTermColor& c, int dflt) {
        if (VTERM_COLOR_IS_DEFAULT_FG(&c) || VTERM_COLOR_IS_DEFAULT_BG(&c)) return dflt;
        if (VTERM_COLOR_IS_INDEXED(&c))
            return c.indexed.idx < 16 ? c.indexed.idx : 100 + c.indexed.idx;
        return 1000 +
               (c.rgb.red << 16 | c.rgb.green << 8 | c.rgb.blue);  // never equal to a PC colour
    }
    VTerm* vt_;
    VTermScreen* screen_;
    std::string output_;
};

// Two cells look the same: same character and colours, except that a
// blank's foreground cannot be seen.
inline bool looks_same(const Cell& a, const Cell& b) {
    if (a.ch == ' ' && b.ch == ' ') return a.bg == b.bg;
    return a == b;
}

// The cells where two screens look different, described for a failure
// message (empty when they look the same); at most a few are listed.
inline std::string differences(const VtermScreen& want, const VtermScreen& got, int limit = 8) {
    std::string out;
    int n = 0;
    for (int r = 0; r < ROWS; ++r)
        for (int c = 0; c < COLS; ++c) {
            Cell a = want.cell(r, c), b = got.cell(r, c);
            if (looks_same(a, b)) continue;
            if (n++ < limit)
                out += "row " + std::to_string(r + 1) + " col " + std::to_string(c + 1) + ": U+" +
                       std::to_string(a.ch) + " " + std::to_string(a.fg) + "/" +
                       std::to_string(a.bg) + " vs U+" + std::to_string(b.ch) + " " +
                       std::to_string(b.fg) + "/" + std::to_string(b.bg) + "\n";
        }
    if (n > limit) out += std::to_string(n - limit) + " more\n";
    return out;
}

}  // namespace e2e
