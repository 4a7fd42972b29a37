// The local screen as the sysop sees it: the adapter's picture drawn on the
// real terminal (CP437 as UTF-8, PC attributes as SGR colours, the hardware
// cursor), only the cells that changed, at most every ~15 ms as the machine
// services it, and once more at the end. No alternate screen: when the program
// ends the last picture stays, with the shell's prompt on the line below.
//
// Or headless (kept in memory only), or dump: headless, and at the end the
// final screen as UTF-8 text on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pc/codepage.hpp"
#include "platform/pc/outside.hpp"
#include "platform/pc/picture.hpp"

namespace platform {

class Terminal;

enum class ScreenMode { tty, headless, dump };

// The screen mode when none is set: draw on the terminal when standard
// output is one and is not the caller's line; else dump, unless standard
// error is the caller's line (then headless). line_fds are the descriptors
// the caller's line uses.
ScreenMode default_screen_mode(int stdout_fd, int stderr_fd, std::span<const int> line_fds);

// What one terminal shows of the adapter's text memory, and the bytes that
// bring it up to date: only the cells that changed, CP437 as UTF-8, PC
// attributes as SGR colours, the hardware cursor; clipped to the
// terminal's size. The sysop's own terminal has one, and so has each
// terminal the screen is served to.
class ScreenPainter {
  public:
    // scroll_first: the first picture scrolls what the terminal showed into
    // its history instead of erasing it.
    explicit ScreenPainter(Picture& video, bool scroll_first = true)
        : video_(video), drawn_before_(!scroll_first) {}

    void set_terminal_size(int cols, int rows);
    // Redraws everything next time.
    void invalidate() {
        full_ = true;
        shown_cursor_valid_ = false;
    }
    void bell() { bell_ = true; }
    // Something would be sent.
    bool changed() const;
    // The bytes that bring the terminal up to date; what they draw counts
    // as shown.
    std::string render();
    // Colours, autowrap and the cursor put back, and the cursor on the line
    // below the picture.
    std::string exit_text() const;

  private:
    int last_used_row() const;
    static std::string sgr(uint8_t attr, bool mono, bool blink);
    // render's steps.
    void clear_terminal(std::string& out);
    void place_cursor(std::string& out, const std::string& body, int rows, int cols, bool all);

    Picture& video_;
    int term_cols_ = 80, term_rows_ = 50;
    bool full_ = true;
    bool drawn_before_;
    bool bell_ = false;
    std::vector<uint8_t> shown_;
    int shown_cols_ = 0, shown_rows_ = 0;
    uint8_t shown_mode_ = 0xFF;
    bool shown_blink_ = true;
    Picture::Cursor shown_cursor_{-1, -1, false, false};
    bool shown_cursor_valid_ = false;
};

// Host ns until the next picture may be drawn after one drawn at last
// (0: now): pictures come at most every Screen::REFRESH_INTERVAL.
int64_t refresh_due_ns(std::chrono::steady_clock::time_point last);

class Screen final : public Waitable {
  public:
    static constexpr std::chrono::milliseconds REFRESH_INTERVAL{15};

    // out_fd: the terminal (tty mode); err_fd: where dump mode writes the
    // final screen.
    Screen(Picture& video, ScreenMode mode, int out_fd = 1, int err_fd = 2);
    ~Screen() override;
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    ScreenMode mode() const { return mode_; }

    // Size changes and the continue after a stop come from here, and the
    // terminal is told how to leave the screen on an abnormal end.
    void set_terminal(Terminal* t);
    // The terminal's size; the picture is clipped to it.
    void set_terminal_size(int cols, int rows);

    // Refreshes when due.
    void service(const MachineTime& time, bool quiet) override;
    int64_t picture_due_ns() const override;

    // Draws what changed now (tty mode, until finished).
    void refresh();
    // The bytes the next refresh sends, as if sent (tests read these).
    std::string render();
    // Redraws everything at the next refresh.
    void invalidate() { painter_.invalidate(); }
    // Rings the terminal's bell with the next refresh.
    void bell() { painter_.bell(); }

    // Around a child program drawing on the same terminal: the picture
    // brought up to date and left as at the end, then drawn anew.
    void suspend();
    void resume();

    // The final refresh, then the cursor below the picture with colours
    // reset (tty), or the screen as text on err_fd (dump). Once.
    void finish();
    // The screen as UTF-8 lines without trailing blanks, nor trailing
    // empty lines.
    std::string text();

  private:
    void write_out(std::string_view bytes);

    Picture& video_;
    ScreenMode mode_;
    int out_fd_, err_fd_;
    Terminal* terminal_ = nullptr;
    bool finished_ = false;
    // What the terminal shows.
    ScreenPainter painter_;
    std::chrono::steady_clock::time_point last_refresh_{};
};

}  // namespace platform
