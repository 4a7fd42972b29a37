// The text console service of the usual PC kind, as a program's run-time
// library gives it: a window, a current text attribute, a cursor relative to
// the window, writing with wrap and scroll inside the window, clear screen
// and clear to end of line, text modes, direct video writes or writes through
// the video BIOS, speaker tones and a millisecond delay.
//
// It reaches the machine only as a PC program would: text memory, the BIOS
// data area, INT 10h, the timer and speaker ports and idle().
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/pc/machine.hpp"
#include "platform/dos/rtl.hpp"

namespace platform {

class Crt : public TextSink {
  public:
    // Text modes for text_mode(); FONT8X8 added gives 43 (EGA) or 50 (VGA)
    // rows.
    static constexpr uint16_t BW80 = 2, CO80 = 3, MONO = 7, FONT8X8 = 256;

    explicit Crt(Machine& m);
    Crt(const Crt&) = delete;
    Crt& operator=(const Crt&) = delete;

    // Reads the mode, size and cursor from the BIOS data area and resets the
    // window to the whole screen (the library's start-up).
    void init();

    // Window corners, 1-based screen coordinates, inclusive. A window that
    // does not fit the screen is ignored. The cursor goes to its top left.
    void window(int x1, int y1, int x2, int y2);
    // The window as 0-based (column, row) corners, like WindMin/WindMax.
    int win_left() const { return left_; }
    int win_top() const { return top_; }
    int win_right() const { return right_; }
    int win_bottom() const { return bottom_; }

    uint8_t text_attr = 0x07;
    // false: every write goes through INT 10h (the "-D" choice).
    bool direct_video = true;

    // Cursor relative to the window, 1-based; a target outside the window
    // is ignored, not clamped.
    void gotoxy(int x, int y);
    int wherex();
    int wherey();

    void clrscr();  // the window, in text_attr; cursor to its top left
    void clreol();  // from the cursor to the window's right edge

    // Writes bytes as a console does: CR, LF, BS and BEL are controls, every
    // other byte a character in text_attr; wraps at the window's right edge
    // and scrolls the window up at its bottom.
    void write(std::string_view bytes);
    void write_char(uint8_t c);
    // The same as write_char for each byte. Under a CursorHold, writing
    // directly, the characters up to the window's right edge go into text
    // memory at once.
    void write_chars(std::string_view bytes);

    // While a CursorHold lives, a character written directly moves the
    // cursor in the BIOS data area only; the CRT controller catches up when
    // the last hold ends, at the next placement through the BIOS, or at
    // sync_cursor(). A text shown byte by byte then programs the controller
    // once, not once a byte, as a program writing text memory does.
    class CursorHold {
      public:
        explicit CursorHold(Crt& crt) : crt_(crt) { ++crt_.cursor_holds_; }
        ~CursorHold() {
            if (--crt_.cursor_holds_ == 0) crt_.sync_cursor();
        }
        CursorHold(const CursorHold&) = delete;
        CursorHold& operator=(const CursorHold&) = delete;

      private:
        Crt& crt_;
    };
    // Puts the controller's cursor where the data area has it, if it is
    // behind. Through the BIOS, so it is safe while a halt unwinds.
    void sync_cursor();
    void write_text(std::string_view bytes) override { write(bytes); }

    // Sets a text mode through the video BIOS and resets the window.
    void text_mode(uint16_t mode);
    uint16_t last_mode() const { return last_mode_; }
    int screen_cols();
    int screen_rows();

    // INT 10h with these registers, as a program calls the video BIOS;
    // answers the registers it gave back.
    static Regs video_bios(Machine& m, uint16_t ax, uint16_t bx = 0, uint16_t cx = 0,
                           uint16_t dx = 0);

    // A wait of ms milliseconds through the machine's idle().
    void delay(uint32_t ms);
    // The PC speaker through timer channel 2.
    void sound(uint16_t hz);
    void nosound();

  private:
    // The cursor of page 0, in screen cells: read where the BIOS keeps it
    // when writing directly, else asked of the video BIOS; placed through
    // the BIOS.
    void get_cursor(int& col, int& row);
    void put_cursor(int col, int row);
    // Clears (lines 0) or scrolls up a region through the video BIOS.
    void scroll_region(int lines, int left, int top, int right, int bottom);
    // One character at (col, row), advancing with wrap and scroll.
    void put_char(uint8_t c, int& col, int& row);
    // The cell of (col, row) in text memory; null off the screen.
    uint8_t* cell_at(int col, int row);
    // Its cell in text memory, when (col, row) is on the screen.
    void store_cell(uint8_t c, int col, int row);
    // write_chars under a hold: characters from the cursor on, at most to
    // the window's right edge, none a control; answers how many it took.
    std::size_t store_stretch(std::string_view bytes);
    // write_char's rarer ways: a control or a write through the BIOS, and
    // the wrap at the window's right edge after a direct write there.
    [[gnu::noinline]] void write_one(uint8_t c);
    [[gnu::noinline]] void end_of_row(int was_col, int was_row);
    [[gnu::noinline]] void new_line(int& row);
    // The controller's cursor after a direct write from (was_col, was_row)
    // to where the data area has it now (wherever it was, if held back).
    [[gnu::noinline]] void move_crtc_cursor(int was_col, int was_row);

    Machine& m_;
    int cursor_holds_ = 0;
    bool cursor_behind_ = false;  // the controller's cursor lags the data area's
    int left_ = 0, top_ = 0, right_ = 79, bottom_ = 24;
    uint16_t last_mode_ = CO80;
};

}  // namespace platform
