// The sysop's real terminal: raw input for the local keyboard, its size for
// the screen renderer, and putting it back as it was on every end of the
// program — a normal return, exit(), a halt unwinding to the top, and the
// signals that end or stop a process (the signal is then raised again with
// its default action, so the shell sees the usual outcome).
//
// Only one terminal can be in raw mode at a time: the signal handlers need
// a process-wide place to find what to restore.
#pragma once

#include <termios.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct TerminalSize {
    int cols, rows;
};
// The window size of the terminal on fd, if it is one.
std::optional<TerminalSize> terminal_size(int fd);

class Terminal {
  public:
    // in_fd: where the sysop's keys come from; out_fd: where the screen is
    // drawn. Neither is closed.
    explicit Terminal(int in_fd = 0, int out_fd = 1);
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    int in_fd() const { return in_fd_; }
    int out_fd() const { return out_fd_; }
    bool input_is_terminal() const;
    bool output_is_terminal() const;

    // Raw input: no echo, no line editing, no CR/LF translation, no flow
    // control; keep_signals leaves Ctrl-C and Ctrl-Z to the kernel. Output
    // processing stays, so stray text still starts its lines at the left.
    // False when the input is not a terminal or another Terminal is raw.
    bool enter_raw(bool keep_signals = false);
    bool raw() const { return raw_; }
    // Around a child program on the same terminal: the modes as they were
    // before raw mode, then raw again (the restore slot is kept).
    void pause();
    void resume();
    // Leaves raw mode, writes the exit text and gives the restore slot
    // back; safe to call twice.
    void restore();

    // Bytes written to the output at every end (and on a stop), after the
    // terminal modes are restored: the screen's way of putting colours and
    // the cursor back (at most 255 bytes). Takes the restore slot even
    // without raw input; false when another Terminal has it.
    bool set_exit_text(std::string_view text);

    // The output's size, else the input's.
    std::optional<TerminalSize> size() const;

    // Set when the terminal was resized / the program continued after a
    // stop; reading clears them.
    static bool take_resized();
    static bool take_resumed();

  private:
    int in_fd_, out_fd_;
    // Takes the process-wide restore slot; false when another has it.
    bool arm();

    bool raw_ = false;
};

}  // namespace platform
