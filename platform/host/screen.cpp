/*
 * Turns the adapter's character cells into terminal escape sequences and decides when to send
 * them. Screen::service picks up size changes and resumes, asks the painter whether anything
 * differs, and calls refresh, which writes what render returns. The painter compares the live
 * picture with its own copy of the last one rendered, so bytes from render must be delivered: they
 * already count as shown. finish() ends this once, leaving the terminal ready for the shell or
 * writing the text dump.
 */
#include "platform/host/screen.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/host/terminal.hpp"
#include "platform/pc/codepage.hpp"

namespace platform {

namespace {

// PC colour 0-7 to the ANSI colour digit.
constexpr char ANSI_DIGIT[] = "04261537";

// CP437 draws nothing for any of these three codes.
bool blank(uint8_t ch) {
    return ch == 0 || ch == ' ' || ch == 0xFF;
}

// PC positions count from 0 and the terminal's from 1, so row 0, column 0 becomes 1;1.
void move_to(std::string& out, int row, int col) {
    out += "\x1b[";
    out += std::to_string(row + 1);
    out += ';';
    out += std::to_string(col + 1);
    out += 'H';
}

// Device and inode together identify a file, so two descriptors opened separately on one terminal
// still match. If either cannot be examined they count as different.
bool same_file(int a, int b) {
    struct stat sa {
    }, sb{};
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

ScreenMode default_screen_mode(int stdout_fd, int stderr_fd, std::span<const int> line_fds) {
    auto is_line = [&](int fd) {
        return std::any_of(line_fds.begin(), line_fds.end(),
                           [&](int l) { return l == fd || same_file(fd, l); });
    };
    if (::isatty(stdout_fd) == 1 && !is_line(stdout_fd)) return ScreenMode::tty;
    return is_line(stderr_fd) ? ScreenMode::headless : ScreenMode::dump;
}

void ScreenPainter::set_terminal_size(int cols, int rows) {
    // At least one column and one row, because render converts the width less one to an unsigned
    // size, which would wrap for a width of zero.
    cols = std::max(cols, 1);
    rows = std::max(rows, 1);
    if (cols == term_cols_ && rows == term_rows_) return;
    term_cols_ = cols;
    term_rows_ = rows;
    full_ = true;
}

// The order matters: memcmp is reached only when the dimensions equal the shown ones, so both
// buffers have the same length. Before the first render full_ is set and the empty copy is never
// compared.
bool ScreenPainter::changed() const {
    if (full_ || bell_) return true;
    if (video_.cols() != shown_cols_ || video_.rows() != shown_rows_ ||
        video_.mode() != shown_mode_ || video_.blink_enabled() != shown_blink_)
        return true;
    Picture::Cursor c = video_.cursor();
    if (!shown_cursor_valid_ || c.col != shown_cursor_.col || c.row != shown_cursor_.row ||
        c.visible != shown_cursor_.visible || c.block != shown_cursor_.block)
        return true;
    return std::memcmp(shown_.data(), video_.display_cells(), shown_.size()) != 0;
}

// Each sequence starts with a reset, so it does not depend on the colours before it. In colour,
// 0x1E gives foreground 14 and background 1, that is 0;93;44.
std::string ScreenPainter::sgr(uint8_t attr, bool mono, bool blink) {
    bool blinking = blink && (attr & 0x80);
    std::string s = "\x1b[0;";
    if (mono) {
        // The monochrome card: reverse, invisible, underlined, bright.
        uint8_t base = attr & 0x77;
        if (base == 0x70)
            s += "30;47";
        else if (base == 0)
            s += "30;40";
        else
            s += (attr & 0x08) ? "97;40" : "37;40";
        if (base != 0x70 && base != 0 && (attr & 0x07) == 1) s += ";4";
    } else {
        int fg = attr & 0x0F;
        // Bit 7 means blinking or a bright background, depending on the adapter's setting. For
        // 0x9F the background is 1 with blinking on (44, plus 5) and 9 with it off (104).
        int bg = (attr >> 4) & (blink ? 0x07 : 0x0F);
        s += fg < 8 ? '3' : '9';
        s += ANSI_DIGIT[fg & 7];
        s += ';';
        s += bg < 8 ? "4" : "10";
        s += ANSI_DIGIT[bg & 7];
    }
    if (blinking) s += ";5";
    s += 'm';
    return s;
}

void ScreenPainter::clear_terminal(std::string& out) {
    // The first picture scrolls what the terminal showed into its history
    // instead of erasing it.
    if (!drawn_before_) {
        // Newlines scroll only from the bottom row, so the cursor goes there first; one per
        // terminal row then moves every old line off the top.
        move_to(out, term_rows_ - 1, 0);
        out.append(static_cast<size_t>(term_rows_), '\n');
        drawn_before_ = true;
    }
    // No autowrap: a cell in the last column must not scroll the terminal.
    // Erased in grey on black, the PC's blank.
    out += "\x1b[0m\x1b[?7l";
    out += sgr(0x07, false, false);
    out += "\x1b[H\x1b[2J";
}

// The changed cells in out, the cursor hidden while they are drawn, then the
// cursor where the PC has it (its shape when that changed).
void ScreenPainter::place_cursor(std::string& out, const std::string& body, int rows, int cols,
                                 bool all) {
    Picture::Cursor cur = video_.cursor();
    bool cursor_changed = !shown_cursor_valid_ || cur.col != shown_cursor_.col ||
                          cur.row != shown_cursor_.row || cur.visible != shown_cursor_.visible ||
                          cur.block != shown_cursor_.block;
    if (!body.empty() || cursor_changed || all) {
        // The cursor may sit in a part of the picture that the terminal is too small to show; it
        // is hidden then.
        bool show = cur.visible && cur.row < rows && cur.col < cols;
        if (!body.empty()) out += "\x1b[?25l";  // no cursor flying over the cells
        out += body;
        if (show) {
            if (!shown_cursor_valid_ || cur.block != shown_cursor_.block || all)
                out += cur.block ? "\x1b[1 q" : "\x1b[3 q";  // the PC's cursor blinks
            move_to(out, cur.row, cur.col);
            out += "\x1b[?25h";
        } else {
            out += "\x1b[?25l";
        }
        shown_cursor_ = cur;
        shown_cursor_valid_ = true;
    }
}

// Draws cells into body first and puts the result together in place_cursor, which needs to know
// whether any cell was drawn. Only the top left part that fits the terminal is drawn, but the
// whole picture is remembered.
std::string ScreenPainter::render() {
    const int vcols = video_.cols(), vrows = video_.rows();
    const int cols = std::min(vcols, term_cols_), rows = std::min(vrows, term_rows_);
    const bool mono = video_.mode() == 7, blink = video_.blink_enabled();
    const uint8_t* cells = video_.display_cells();
    const size_t bytes = static_cast<size_t>(vcols * vrows * 2);

    std::string out;
    // Erasing is needed only for a full redraw or a new picture size. A changed mode or blink
    // setting rewrites every cell in place without erasing.
    const bool cleared = full_ || vcols != shown_cols_ || vrows != shown_rows_;
    if (cleared) clear_terminal(out);
    // The same bytes mean other colours after these change.
    const bool all = cleared || video_.mode() != shown_mode_ || blink != shown_blink_;

    std::string body;
    int at_row = -1, at_col = -1, at_attr = -1;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            size_t i = static_cast<size_t>((r * vcols + c) * 2);
            uint8_t ch = cells[i], attr = cells[i + 1];
            // Indexing shown_ is valid here because a new picture size sets all, so this
            // comparison runs only when the copy has the same layout.
            if (!all && shown_[i] == ch && shown_[i + 1] == attr) continue;
            if (cleared && blank(ch) && attr == 0x07) continue;  // as the terminal was erased
            // Moves and colours are sent only when they differ from where the last cell left the
            // terminal: a run of neighbouring changed cells with one attribute costs one move and
            // one colour sequence.
            if (r != at_row || c != at_col) move_to(body, r, c);
            if (attr != at_attr) body += sgr(attr, mono, blink);
            at_attr = attr;
            // Invisible text on the monochrome card is sent as spaces, so the characters do not
            // reach the terminal at all.
            if (mono && (attr & 0x77) == 0)
                body += ' ';
            else
                body += cp437_utf8(ch);
            at_row = r;
            // At the last column the terminal's cursor stays put.
            at_col = c + 1 < term_cols_ ? c + 1 : -1;
        }
    }
    // A terminal too small for the picture says so on its last row, over
    // what it cannot show whole anyway.
    if ((cols < vcols || rows < vrows) && (cleared || !body.empty())) {
        std::string notice = "vorlix: this terminal is " + std::to_string(term_cols_) + "x" +
                             std::to_string(term_rows_) + "; the screen needs " +
                             std::to_string(vcols) + "x" + std::to_string(vrows);
        // Cut to one less than the width, so the text never fills the last column.
        notice.resize(std::min(notice.size(), static_cast<size_t>(term_cols_ - 1)));
        move_to(body, term_rows_ - 1, 0);
        body += "\x1b[0;7m" + notice + "\x1b[K";
        at_attr = -1;
    }
    // Includes the cells outside the terminal, because changed() compares the full picture;
    // otherwise a clipped change would be reported forever.
    shown_.assign(cells, cells + bytes);
    shown_cols_ = vcols;
    shown_rows_ = vrows;
    shown_mode_ = video_.mode();
    shown_blink_ = blink;

    place_cursor(out, body, rows, cols, all);
    full_ = false;
    if (bell_) out += '\a';
    bell_ = false;
    return out;
}

// Looks at the picture last rendered, not the live one, because that is what the terminal holds.
// Returns -1 when nothing is visible, which makes exit_text start at row 0.
int ScreenPainter::last_used_row() const {
    const int vcols = shown_cols_;
    const int rows = std::min(shown_rows_, term_rows_), cols = std::min(shown_cols_, term_cols_);
    for (int r = rows - 1; r >= 0; --r)
        for (int c = 0; c < cols; ++c) {
            size_t i = static_cast<size_t>((r * vcols + c) * 2);
            // A blank with a background is seen too.
            if (!blank(shown_[i]) || (shown_[i + 1] & 0x70)) return r;
        }
    return -1;
}

std::string ScreenPainter::exit_text() const {
    std::string s = "\x1b[0m\x1b[?7h\x1b[0 q\x1b[?25h";
    // The line below the picture, or the cursor's line when the program
    // left it further down, as a PC's prompt would come there.
    int row = last_used_row() + 1;
    int rows = std::min(shown_rows_, term_rows_);
    if (shown_cursor_valid_ && shown_cursor_.visible && shown_cursor_.row < rows)
        row = std::max(row, shown_cursor_.row);
    // With the last text on row 10 and the cursor on row 12, row 12 is used. When the picture
    // fills a 24-row terminal, row is 24, and the newline on the last row scrolls to make a free
    // line.
    if (row < term_rows_) {
        move_to(s, row, 0);
    } else {
        move_to(s, term_rows_ - 1, 0);
        s += "\r\n";
    }
    return s;
}

Screen::Screen(Picture& video, ScreenMode mode, int out_fd, int err_fd)
    : video_(video), mode_(mode), out_fd_(out_fd), err_fd_(err_fd), painter_(video) {
    if (mode_ == ScreenMode::tty)
        if (auto s = terminal_size(out_fd_)) set_terminal_size(s->cols, s->rows);
}

Screen::~Screen() {
    finish();
}

void Screen::set_terminal(Terminal* t) {
    terminal_ = t;
    if (!t) return;
    if (auto s = t->size()) set_terminal_size(s->cols, s->rows);
    // Handed over at once, so that an exit text exists even before the first picture is drawn.
    if (mode_ == ScreenMode::tty && !finished_) t->set_exit_text(painter_.exit_text());
}

void Screen::set_terminal_size(int cols, int rows) {
    painter_.set_terminal_size(cols, rows);
}

void Screen::service(const MachineTime&, bool) {
    if (mode_ != ScreenMode::tty || finished_) return;
    if (terminal_) {
        if (Terminal::take_resized())
            if (auto s = terminal_->size()) set_terminal_size(s->cols, s->rows);
        // After a stop the shell has drawn over the picture.
        if (Terminal::take_resumed()) painter_.invalidate();
    }
    auto now = std::chrono::steady_clock::now();
    // Tested before changed(), which may have to compare the whole cell memory.
    if (now - last_refresh_ < REFRESH_INTERVAL) return;
    if (painter_.changed()) refresh();
}

// With 10 ms gone since the last picture, 5,000,000 ns remain; once the interval has passed the
// negative rest becomes 0.
int64_t refresh_due_ns(std::chrono::steady_clock::time_point last) {
    auto left = Screen::REFRESH_INTERVAL - (std::chrono::steady_clock::now() - last);
    return std::max<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count(), 0);
}

// Returns -1 when no picture is waiting, as distinct from 0, which means one is due now.
int64_t Screen::picture_due_ns() const {
    if (mode_ != ScreenMode::tty || finished_ || !painter_.changed()) return -1;
    return refresh_due_ns(last_refresh_);
}

std::string Screen::render() {
    if (mode_ != ScreenMode::tty || finished_) return {};
    std::string out = painter_.render();
    // The right exit position depends on the picture, so it is renewed with each one that produces
    // output.
    if (terminal_ && !out.empty()) terminal_->set_exit_text(painter_.exit_text());
    return out;
}

void Screen::refresh() {
    if (mode_ != ScreenMode::tty) return;
    write_out(render());
    // Taken after the write, so a slow terminal gets the full interval once it has accepted the
    // bytes.
    last_refresh_ = std::chrono::steady_clock::now();
}

void Screen::suspend() {
    if (mode_ != ScreenMode::tty || finished_) return;
    // Must come first: exit_text works from the last rendered picture.
    refresh();
    write_out(painter_.exit_text());
}

void Screen::resume() {
    painter_.invalidate();
}

void Screen::finish() {
    if (finished_) return;
    if (mode_ == ScreenMode::tty) {
        refresh();
        write_out(painter_.exit_text());
        if (terminal_) terminal_->set_exit_text({});
    } else if (mode_ == ScreenMode::dump) {
        std::string t = text();
        int fd = out_fd_;
        // write_out knows only out_fd_, so the error descriptor takes its place for this one call.
        out_fd_ = err_fd_;
        write_out(t);
        out_fd_ = fd;
    }
    // Set only at the end, because render returns nothing once it is set and the final refresh
    // would be lost.
    finished_ = true;
}

// Empty rows are held back until a later row has text, so rows A, empty, B, empty give A, an empty
// line and B. A wholly blank screen gives an empty string.
std::string Screen::text() {
    const int vcols = video_.cols(), vrows = video_.rows();
    const uint8_t* cells = video_.display_cells();
    std::string out, pending_lines;
    for (int r = 0; r < vrows; ++r) {
        int end = vcols;
        while (end > 0 && blank(cells[(r * vcols + end - 1) * 2])) --end;
        if (end == 0) {
            pending_lines += '\n';
            continue;
        }
        out += pending_lines;
        pending_lines.clear();
        for (int c = 0; c < end; ++c) {
            uint8_t ch = cells[(r * vcols + c) * 2];
            // Codes 0 and 0xFF inside a row become plain spaces, which keeps the columns aligned.
            out += blank(ch) ? std::string_view(" ") : cp437_utf8(ch);
        }
        out += '\n';
    }
    return out;
}

// Continues after partial writes and interruptions. On a full non-blocking descriptor it waits up
// to 1000 ms for room; any other error abandons the rest.
void Screen::write_out(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(out_fd_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{out_fd_, POLLOUT, 0};
            if (::poll(&p, 1, 1000) <= 0) return;  // a terminal that takes nothing: drop the frame
        } else {
            return;
        }
    }
}

}  // namespace platform
