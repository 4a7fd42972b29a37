// The sysop's local screen beyond the plain console service: the ANSI
// interpreter that mirrors on it the very bytes the caller receives, cursor
// shapes and placement, the shift test, the local beep, a millisecond pause
// and text files opened with DOS sharing.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/dos/crt.hpp"
#include "platform/dos/dos.hpp"
#include "platform/pc/machine.hpp"
#include "platform/dos/rtl.hpp"
#include "platform/dos/text.hpp"

namespace console {

// The interpreter's memory between calls: a sequence cut off at the end of
// one text goes on with the next.
struct AnsiState {
    static constexpr int MAX_PENDING = 10;
    static constexpr int MAX_PARAMS = 5;
    static constexpr int MAX_DIGITS = 5;  // of a parameter; more are dropped
    // 0 normal, 1 after ESC, 2 after ESC [, 3 after ";", 4 inside digits.
    uint8_t parser = 0;
    platform::PText<MAX_PENDING> pending;
    platform::PText<MAX_DIGITS> param_text[MAX_PARAMS];
    int param[MAX_PARAMS] = {};
    bool defaulted[MAX_PARAMS] = {};
    int index = 1;  // 1-based
    bool reverse = false, bold = false, blink = false;
    int saved_x = 1, saved_y = 1;
    // The screen the erase sequences assume.
    int width = 80, height = 25;
};

struct ConsoleState {
    AnsiState ansi;
    // The last visible cursor shape set: "B", "U" or "H".
    char cursor_shape = 'U';
};

class LocalConsole {
  public:
    LocalConsole(platform::Machine& m, platform::Crt& crt);
    ~LocalConsole();
    LocalConsole(const LocalConsole&) = delete;
    LocalConsole& operator=(const LocalConsole&) = delete;

    // Takes DOS's fast console output, as a console driver such as ANSI.SYS
    // does, so that what a program the door runs writes to the console is
    // drawn through this interpreter too. Given back at the end.
    void install_console_output();

    platform::Crt& crt() { return crt_; }

    void reset_ansi_interpreter();
    void local_ansi_write(uint8_t c) {
        // Outside a sequence nothing is kept: a plain byte, the most of any
        // screen, goes straight on.
        if (state.ansi.parser == 0 && is_plain(c)) {
            state.ansi.pending.clear();
            crt_.write_char(c);
            return;
        }
        interpret(c);
    }
    void local_ansi_write_text(std::string_view text);
    // The same as local_ansi_write for each byte of text (a shown file's
    // bytes): plain stretches and whole sequences go at once.
    void local_ansi_write_run(std::string_view text);

    // "B" block, "U" underline, "H" half, "N" none (either case).
    void set_cursor_shape(char letter);
    void hide_cursor() { set_cursor_shape('N'); }
    void restore_cursor_shape() { set_cursor_shape(state.cursor_shape); }
    // The hardware cursor on page 0, 1-based, regardless of the window.
    void place_cursor(int column, int row);
    bool shift_pressed();
    void local_beep();
    void pause_ms(uint32_t ms);

    ConsoleState state;

  private:
    static constexpr uint8_t ESC = 0x1B, LF = 0x0A, FF = 0x0C, BEL = 0x07;
    // A byte the interpreter hands to the console as it is.
    static constexpr bool is_plain(uint8_t c) { return c != ESC && c != LF && c != FF && c != BEL; }

    static void console_output(void* ctx, platform::Regs& r);
    void interpret(uint8_t c);
    std::size_t whole_sequence(std::string_view text);
    std::size_t write_front(std::string_view text, bool by_char);
    void write_plain(uint8_t c);
    void write_line_ends(std::string_view crs_and_lfs);
    void flush_pending();
    // Takes the parameters from their texts, then performs the sequence.
    void execute(uint8_t final_char);
    void perform(uint8_t final_char);
    // The final bytes whose sequences are executed whole.
    static constexpr bool is_final(uint8_t c) {
        constexpr uint64_t FINALS = [] {
            uint64_t bits = 0;
            for (char f : std::string_view("ABCDHfJKmsuhl")) bits |= uint64_t{1} << (f - 'A');
            return bits;
        }();
        return c >= 'A' && c <= 'z' && (FINALS >> (c - 'A') & 1u);
    }
    void select_graphic_rendition();
    void move_to(int x, int y);
    void erase(int x1, int y1, int x2, int y2);

    platform::Machine& m_;
    platform::Crt& crt_;
    platform::Vector saved_console_output_{};
    bool console_output_installed_ = false;
};

}  // namespace console
