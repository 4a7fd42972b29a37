// The local screen on the sysop's terminal: glyphs, colours, the cursor,
// redrawing only what changed, the picture left behind, the dump, and the
// terminal put back on every end.
#include "platform/host/screen.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "platform/dos/crt.hpp"
#include "platform/pc/machine.hpp"
#include "platform/pc/video.hpp"
#include "platform/pc/speaker.hpp"
#include "platform/host/terminal.hpp"
#include "platform/pc/video.hpp"

using namespace platform;

namespace {

// Just enough of a terminal to check what the renderer sent: CUP, ED 2,
// SGR (remembered per cell), UTF-8 text without wrapping. Counts the cells
// written.
struct MiniTerm {
    // glyph and sgr run in parallel, row by row: cell (r, c) is at r * cols + c. A glyph is a
    // whole UTF-8 sequence, and an empty sgr entry marks a cell written without colours or not at
    // all.
    int cols, rows;
    std::vector<std::string> glyph;
    std::vector<std::string> sgr;
    std::string cur_sgr;
    // Position counts from 0, unlike CUP. The tests set written back to 0 to count the cells of
    // one redraw.
    int row = 0, col = 0, written = 0;
    bool cursor_visible = true;

    MiniTerm(int c = 80, int r = 25) : cols(c), rows(r), glyph(c * r, " "), sgr(c * r) {}

    // State is kept between calls, so successive redraws can be fed in turn, but an escape
    // sequence or a UTF-8 character must be complete within one string.
    void feed(const std::string& s) {
        for (size_t i = 0; i < s.size();) {
            unsigned char b = s[i];
            if (b == 0x1B && i + 1 < s.size() && s[i + 1] == '[') {
                // A control sequence runs up to its first byte from 0x40 to 0x7E. In "\x1b[4;6H"
                // the parameters are "4;6" and the final byte is H.
                size_t j = i + 2;
                while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E)) ++j;
                std::string params = s.substr(i + 2, j - i - 2);
                char f = s[j];
                if (f == 'H') {
                    // A bare H means home, so both default to 1.
                    int r = 1, c = 1;
                    if (!params.empty()) sscanf(params.c_str(), "%d;%d", &r, &c);
                    row = r - 1;
                    col = c - 1;
                } else if (f == 'J') {
                    std::fill(glyph.begin(), glyph.end(), " ");
                } else if (f == 'm') {
                    // Kept as text and replacing the last one whole, not merged with it; the tests
                    // therefore compare exact strings such as "0;93;44".
                    cur_sgr = params;
                } else if (f == 'l' && params == "?25") {
                    cursor_visible = false;
                } else if (f == 'h' && params == "?25") {
                    cursor_visible = true;
                }
                i = j + 1;
                continue;
            }
            // Control bytes, line feeds and the bell included, are dropped without moving the
            // cursor.
            if (b < 0x20) {
                ++i;
                continue;
            }
            // The lead byte gives the length: the smiling face starts with 0xE2, so three bytes
            // fill one cell.
            size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
            EXPECT_TRUE(row >= 0 && row < rows && col >= 0 && col < cols) << row << "," << col;
            // The expectation above does not stop the test, so this keeps a bad position from
            // indexing outside the vectors.
            if (row >= 0 && row < rows && col >= 0 && col < cols) {
                glyph[row * cols + col] = s.substr(i, n);
                sgr[row * cols + col] = cur_sgr;
                ++written;
            }
            // The cursor stays in the last column, so any further glyph overwrites that cell and
            // still counts as written.
            if (col < cols - 1) ++col;
            i += n;
        }
    }
    std::string line(int r) const {
        std::string s;
        for (int c = 0; c < cols; ++c) s += glyph[r * cols + c];
        // On a blank line nothing is found, and npos + 1 wraps to 0, which gives an empty string.
        return s.substr(0, s.find_last_not_of(' ') + 1);
    }
};

struct Pc {
    // Tests that take the output from render() leave both descriptors at -1; the others pass pipe
    // ends.
    explicit Pc(Adapter a = Adapter::vga, ScreenMode mode = ScreenMode::tty, int out = -1,
                int err = -1)
        : video(m, a), screen(video, mode, out, err) {}
    // The order matters: video is built on the machine, the screen on video, and the attachment on
    // both, so it also goes first at the end.
    Machine m{Clock::virtual_at(Clock::make_us(1995, 3, 5, 12))};
    Video video;
    Screen screen;
    Attached on{m, screen};

    // Writes straight into text memory, character byte first and attribute byte after it. Column
    // 10 of row 5 is at (5 * 80 + 10) * 2 = 820. A string that passes column 79 runs on into the
    // next row.
    void put(int col, int row, std::string_view s, uint8_t attr) {
        for (char c : s) {
            m.poke8(video.segment(), static_cast<uint16_t>((row * 80 + col) * 2),
                    static_cast<uint8_t>(c));
            m.poke8(video.segment(), static_cast<uint16_t>((row * 80 + col) * 2 + 1), attr);
            ++col;
        }
    }
    void bios(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
        Crt::video_bios(m, ax, bx, cx, dx);
    }
};

// Reads until end of file or an error. On a pipe whose writer is still open this would block, so
// such tests set O_NONBLOCK first, and the empty pipe then ends the loop.
std::string read_all(int fd) {
    std::string s;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        s.append(buf, static_cast<size_t>(n));
    }
    return s;
}

}  // namespace

TEST(Cp437, GlyphsAreTheCodePagesInUtf8) {
    struct Case {
        uint8_t b;
        const char* utf8;
    } cases[] = {
        {0x00, " "},  {0x01, "☺"}, {0x03, "♥"}, {0x0F, "☼"}, {0x1A, "→"},      {0x41, "A"},
        {0x5C, "\\"}, {0x7F, "⌂"}, {0x80, "Ç"}, {0x9E, "₧"}, {0xB1, "▒"},      {0xB3, "│"},
        {0xC4, "─"},  {0xC9, "╔"}, {0xCD, "═"}, {0xDB, "█"}, {0xE1, "ß"},      {0xE6, "µ"},
        {0xF9, "∙"},  {0xFA, "·"}, {0xFB, "√"}, {0xFE, "■"}, {0xFF, "\u00A0"},
    };
    for (const Case& c : cases) EXPECT_EQ(cp437_utf8(c.b), c.utf8) << int(c.b);
    // Every byte has its own glyph (the blank is NUL and space alike).
    std::set<std::string_view> seen;
    for (int i = 0; i < 256; ++i) seen.insert(cp437_utf8(static_cast<uint8_t>(i)));
    // 0xFF is a no-break space, distinct from the plain blank, so only NUL and space coincide: 256
    // - 1.
    EXPECT_EQ(seen.size(), 255u);
}

TEST(Screen, RedrawsOnlyTheCellsThatChanged) {
    Pc pc;
    pc.put(0, 0, "Hello", 0x07);
    pc.put(10, 5, "\xC9\xCD\xBB", 0x1E);
    MiniTerm t;
    t.feed(pc.screen.render());
    EXPECT_EQ(t.line(0), "Hello");
    EXPECT_EQ(t.line(5), "          ╔═╗");
    // The low four bits of 0x1E are 14, yellow, which is 93; the high bits are 1, blue, which is
    // 44. DOS and SGR number red and blue the other way round.
    EXPECT_EQ(t.sgr[5 * 80 + 11], "0;93;44");

    EXPECT_EQ(pc.screen.render(), "");  // nothing changed, nothing sent
    t.written = 0;
    pc.put(1, 0, "a", 0x07);
    // The bottom right corner, where a real terminal might wrap or scroll.
    pc.put(79, 24, "z", 0x4F);
    t.feed(pc.screen.render());
    EXPECT_EQ(t.written, 2);
    EXPECT_EQ(t.line(0), "Hallo");
    EXPECT_EQ(t.glyph[24 * 80 + 79], "z");
    EXPECT_EQ(t.sgr[24 * 80 + 79], "0;97;41");
    // Same byte, new colour: redrawn too.
    t.written = 0;
    pc.put(0, 0, "H", 0x0A);
    t.feed(pc.screen.render());
    EXPECT_EQ(t.written, 1);
    EXPECT_EQ(t.sgr[0], "0;92;40");
}

TEST(Screen, AttributesBecomeSgr) {
    // Bit 7 of an attribute depends on the mode: with blinking on, 0x8F gives 5 for blink over
    // black; with it off, the background becomes bright, 100. On the mono adapter 0x01 means
    // underline, not blue.
    struct Case {
        Adapter a;
        bool blink;
        uint8_t attr;
        const char* sgr;
    } cases[] = {
        {Adapter::vga, true, 0x07, "0;37;40"},    {Adapter::vga, true, 0x1F, "0;97;44"},
        {Adapter::vga, true, 0x8F, "0;97;40;5"},  {Adapter::vga, false, 0x8F, "0;97;100"},
        {Adapter::vga, true, 0x6C, "0;91;43"},    {Adapter::mono, true, 0x70, "0;30;47"},
        {Adapter::mono, true, 0x01, "0;37;40;4"}, {Adapter::mono, true, 0x0F, "0;97;40"},
        {Adapter::mono, true, 0x87, "0;37;40;5"},
    };
    for (const Case& c : cases) {
        Pc pc(c.a);
        // BIOS function 1003h with BL 0 turns blinking off, and must run before the redraw that is
        // checked.
        if (!c.blink) pc.bios(0x1003, 0x0000);
        pc.put(3, 2, "X", c.attr);
        MiniTerm t;
        t.feed(pc.screen.render());
        EXPECT_EQ(t.sgr[2 * 80 + 3], c.sgr) << int(c.attr);
    }
}

TEST(Screen, ShowsTheHardwareCursorAndClipsToTheTerminal) {
    Pc pc;
    pc.screen.set_terminal_size(40, 10);
    pc.put(0, 0, std::string(80, 'x'), 0x07);
    pc.put(0, 20, "below", 0x07);
    // DH is the row and DL the column, counted from 0: row 3, column 5 becomes "4;6" in the
    // terminal's count from 1.
    pc.bios(0x0200, 0, 0, 0x0305);
    MiniTerm t(40, 10);
    std::string out = pc.screen.render();
    t.feed(out);  // MiniTerm fails on any cell outside 40x10
    EXPECT_EQ(t.line(0), std::string(40, 'x'));
    EXPECT_TRUE(t.cursor_visible);
    EXPECT_NE(out.find("\x1b[4;6H\x1b[?25h"), std::string::npos);
    EXPECT_NE(out.find("\x1b[3 q"), std::string::npos);  // underline

    // Bit 5 of the start line in CH hides the cursor. No cell has changed, so the hide sequence is
    // all that is sent.
    pc.bios(0x0100, 0, 0x2000);
    out = pc.screen.render();
    EXPECT_EQ(out, "\x1b[?25l");
    pc.bios(0x0100, 0, 0x0007);
    out = pc.screen.render();
    EXPECT_NE(out.find("\x1b[1 q"), std::string::npos);  // block
    EXPECT_NE(out.find("\x1b[?25h"), std::string::npos);
    // A cursor outside the terminal is not shown.
    pc.bios(0x0200, 0, 0, 0x1000);
    EXPECT_EQ(pc.screen.render(), "\x1b[?25l");
}

TEST(Screen, ATerminalTooSmallSaysTheSizeItNeeds) {
    Pc pc;
    pc.screen.set_terminal_size(60, 20);
    pc.put(0, 0, "page", 0x07);
    MiniTerm t(60, 20);
    t.feed(pc.screen.render());
    EXPECT_EQ(t.line(19), "vorlix: this terminal is 60x20; the screen needs 80x25");
    EXPECT_EQ(t.line(0), "page");
    // Each redraw keeps it; a terminal of the full size has none.
    pc.put(0, 19, "row 20", 0x07);
    t.feed(pc.screen.render());
    EXPECT_EQ(t.line(19), "vorlix: this terminal is 60x20; the screen needs 80x25");
    pc.screen.set_terminal_size(80, 25);
    // A fresh terminal has none of the earlier output, so finding the older row here proves that
    // the size change made everything go out again.
    MiniTerm big;
    big.feed(pc.screen.render());
    EXPECT_EQ(big.line(19), "row 20");
    EXPECT_EQ(big.line(24), "");
}

TEST(Screen, ModeSwitchRedrawsEverything) {
    Pc pc;
    pc.put(0, 0, "x", 0x07);
    // Drawn once and dropped, so the x can only reach the terminal below if the mode switch forces
    // a full redraw.
    pc.screen.render();
    pc.bios(0x1112, 0);  // 50 rows
    pc.put(0, 49, "last", 0x07);
    MiniTerm t(80, 50);
    std::string out = pc.screen.render();
    EXPECT_NE(out.find("\x1b[2J"), std::string::npos);
    t.feed(out);
    EXPECT_EQ(t.line(0), "x");
    EXPECT_EQ(t.line(49), "last");
}

TEST(Screen, FinishLeavesThePictureWithTheCursorBelowIt) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::fcntl(p[0], F_SETFL, ::fcntl(p[0], F_GETFL) | O_NONBLOCK);
    {
        Pc pc(Adapter::vga, ScreenMode::tty, p[1]);
        pc.put(0, 0, "top", 0x07);
        pc.m.idle();  // the machine's wait draws
        // This also empties the pipe, so the output read at the end lacks "top".
        EXPECT_NE(read_all(p[0]).find("top"), std::string::npos);
        pc.put(0, 6, "seventh row", 0x07);
        pc.bios(0x0200, 0, 0, 0x0200);
        pc.screen.finish();
        pc.put(0, 8, "after", 0x07);  // nothing more is drawn
        pc.screen.refresh();
    }
    ::close(p[1]);
    std::string out = read_all(p[0]);
    ::close(p[0]);
    MiniTerm t;
    t.feed(out);
    EXPECT_EQ(t.line(6), "seventh row");
    EXPECT_EQ(t.line(8), "");
    // The line below the picture; the cursor (row 3) was above it.
    const std::string tail = "\x1b[0m\x1b[?7h\x1b[0 q\x1b[?25h\x1b[8;1H";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    EXPECT_EQ(out.find("\x1b[?1049h"), std::string::npos);  // no alternate screen

    // A picture down to the terminal's last line: the prompt scrolls in below.
    ASSERT_EQ(::pipe(p), 0);
    {
        Pc pc(Adapter::vga, ScreenMode::tty, p[1]);
        pc.screen.set_terminal_size(80, 25);
        pc.put(0, 24, "bottom", 0x07);
        pc.screen.finish();
    }
    ::close(p[1]);
    out = read_all(p[0]);
    ::close(p[0]);
    EXPECT_EQ(out.substr(out.size() - 9), "\x1b[25;1H\r\n");
}

TEST(Screen, SuspendParksBelowThePictureAndResumeRedrawsIt) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::fcntl(p[0], F_SETFL, ::fcntl(p[0], F_GETFL) | O_NONBLOCK);
    Pc pc(Adapter::vga, ScreenMode::tty, p[1]);
    pc.put(0, 2, "door", 0x07);
    pc.screen.suspend();
    std::string out = read_all(p[0]);
    // Nothing had been drawn yet, so suspend itself must send the pending changes before it moves
    // the cursor.
    EXPECT_NE(out.find("door"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 6), "\x1b[4;1H");
    pc.screen.resume();
    MiniTerm t;
    // Without the resume this would be empty, as no cell has changed since the last drawing.
    t.feed(pc.screen.render());  // everything again, over what the child left
    EXPECT_EQ(t.line(2), "door");
    ::close(p[0]);
    ::close(p[1]);
}

TEST(Screen, DumpWritesTheFinalScreenAsText) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    {
        Pc pc(Adapter::vga, ScreenMode::dump, out[1], p[1]);
        pc.put(0, 1, "\xDA\xC4\xBF  ", 0x07);
        pc.put(0, 3, "Vorlix \x01", 0x1F);
        pc.m.idle();
        pc.screen.finish();
        pc.screen.finish();  // once
    }
    ::close(p[1]);
    ::close(out[1]);
    // Rows above the last used one keep their line even when blank, trailing blanks and the rows
    // below are dropped, and the colours leave no trace. The write ends had to be closed first, or
    // this read would wait for more.
    EXPECT_EQ(read_all(p[0]), "\n┌─┐\n\nVorlix ☺\n");
    EXPECT_EQ(read_all(out[0]), "");  // nothing on the terminal side
    ::close(p[0]);
    ::close(out[0]);

    Pc headless(Adapter::vga, ScreenMode::headless);
    headless.put(0, 0, "x", 0x07);
    // Headless mode draws nothing, but the picture can still be asked for as text.
    EXPECT_EQ(headless.screen.render(), "");
    EXPECT_EQ(headless.screen.text(), "x\n");
}

TEST(Screen, SpeakerBeepRingsTheBellOnce) {
    Pc pc;
    Speaker spk(pc.m);
    spk.set_bell([&] { pc.screen.bell(); });
    // Sends the first full picture, so that later output holds the bell alone.
    pc.screen.render();
    auto tone = [&](uint16_t divisor) {
        // 0xB6 sets timer channel 2 to a square wave and expects the divisor's low byte, then its
        // high byte. The two low bits of port 0x61 then connect the timer to the speaker. Divisor
        // 2983 gives 1193182 / 2983, about 400 Hz.
        pc.m.outb(0x43, 0xB6);
        pc.m.outb(0x42, static_cast<uint8_t>(divisor));
        pc.m.outb(0x42, static_cast<uint8_t>(divisor >> 8));
        pc.m.outb(0x61, 0x03);
    };
    tone(2983);
    // The pitch changes without a silence between, so both tones are one beep and ring once.
    tone(3977);
    pc.m.outb(0x61, 0);
    EXPECT_EQ(pc.screen.render(), "\a");
    EXPECT_EQ(pc.screen.render(), "");
}

TEST(Screen, DefaultModeFollowsWhatTheOutputsAre) {
    int master, slave;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int pipe_a[2], pipe_b[2], sock[2];
    ASSERT_EQ(::pipe(pipe_a), 0);
    ASSERT_EQ(::pipe(pipe_b), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sock), 0);
    // Another number for the same terminal: comparing descriptor numbers would not show that
    // stdout is the caller's line.
    int slave_dup = ::dup(slave);
    std::vector<int> socket_line{sock[0]}, tty_line{slave_dup}, none{};
    // Terminal on stdout, the caller on a socket: draw.
    EXPECT_EQ(default_screen_mode(slave, pipe_b[1], socket_line), ScreenMode::tty);
    EXPECT_EQ(default_screen_mode(slave, pipe_b[1], none), ScreenMode::tty);
    // stdout is the caller's tty (another descriptor of it): dump to stderr.
    EXPECT_EQ(default_screen_mode(slave, pipe_b[1], tty_line), ScreenMode::dump);
    // stdout a pipe: dump, unless stderr is the line.
    EXPECT_EQ(default_screen_mode(pipe_a[1], pipe_b[1], none), ScreenMode::dump);
    // A dump on stderr would reach the caller here, so nothing is shown at all.
    EXPECT_EQ(default_screen_mode(pipe_a[1], slave, tty_line), ScreenMode::headless);
    EXPECT_EQ(default_screen_mode(pipe_a[1], sock[0], socket_line), ScreenMode::headless);
    for (int fd :
         {master, slave, slave_dup, pipe_a[0], pipe_a[1], pipe_b[0], pipe_b[1], sock[0], sock[1]})
        ::close(fd);
}

namespace {

// Runs body in a child with a raw Terminal on a fresh pty; gives the wait
// status, what the pty showed, and whether its modes came back.
struct ChildRun {
    int status = 0;
    std::string shown;
    bool canonical_after = false;
};

template <class F>
ChildRun run_on_pty(F body) {
    // The parent keeps its own slave descriptor open, so it can read the terminal's modes after
    // the child has gone. The modes belong to the pty, not to a process.
    ChildRun res;
    int master, slave;
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(master);
        Terminal term(slave, slave);
        // Each failure in the child has its own exit status, which the parent can tell from the
        // expected one: 90 for no raw mode, 91 for flags still set.
        if (!term.enter_raw()) ::_exit(90);
        termios t{};
        ::tcgetattr(slave, &t);
        if (t.c_lflag & (ICANON | ECHO)) ::_exit(91);
        term.set_exit_text("<bye>");
        // The body must end the process itself; coming back from it gives 92.
        body(term);
        ::_exit(92);
    }
    ::waitpid(pid, &res.status, 0);
    termios t{};
    ::tcgetattr(slave, &t);
    res.canonical_after = t.c_lflag & ICANON;
    ::close(slave);
    int fl = ::fcntl(master, F_GETFL);
    ::fcntl(master, F_SETFL, fl | O_NONBLOCK);
    res.shown = read_all(master);
    ::close(master);
    return res;
}

}  // namespace

TEST(Terminal, ModesComeBackOnEveryEnd) {
    // std::exit does not destroy local objects, so the Terminal's destructor plays no part and the
    // modes must come back by way of the exit handling.
    ChildRun by_exit = run_on_pty([](Terminal&) { std::exit(3); });
    ASSERT_TRUE(WIFEXITED(by_exit.status));
    EXPECT_EQ(WEXITSTATUS(by_exit.status), 3);
    EXPECT_TRUE(by_exit.canonical_after);
    EXPECT_NE(by_exit.shown.find("<bye>"), std::string::npos);

    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        ChildRun r = run_on_pty([sig](Terminal&) {
            ::raise(sig);
            ::_exit(93);  // not reached: the default action ends the process
        });
        // The parent must see a death by the signal itself, so putting the modes back may not turn
        // it into an ordinary exit.
        ASSERT_TRUE(WIFSIGNALED(r.status)) << sig << " status " << r.status;
        EXPECT_EQ(WTERMSIG(r.status), sig);
        EXPECT_TRUE(r.canonical_after) << sig;
        EXPECT_NE(r.shown.find("<bye>"), std::string::npos) << sig;
    }

    // Pausing must give line mode and resuming raw mode again. The second restore must do nothing,
    // and since _exit runs no destructors or exit handlers, restore alone accounts for the result.
    ChildRun by_scope = run_on_pty([](Terminal& t) {
        int fd = t.in_fd();
        termios m{};
        t.pause();
        ::tcgetattr(fd, &m);
        if (!(m.c_lflag & ICANON)) ::_exit(94);
        t.resume();
        ::tcgetattr(fd, &m);
        if (m.c_lflag & ICANON) ::_exit(95);
        t.restore();
        t.restore();
        ::_exit(0);
    });
    ASSERT_TRUE(WIFEXITED(by_scope.status));
    EXPECT_EQ(WEXITSTATUS(by_scope.status), 0);
    EXPECT_TRUE(by_scope.canonical_after);
    EXPECT_EQ(by_scope.shown.find("<bye>"), by_scope.shown.rfind("<bye>"));  // once
}

TEST(Terminal, StopPutsTheModesBackAndContinueTakesRawAgain) {
    int master, slave;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(master);
        // Its own process group, so the stop is not dropped as orphaned.
        ::setpgid(0, 0);
        Terminal term(slave, slave);
        if (!term.enter_raw()) ::_exit(90);
        term.set_exit_text("<stop>");
        ::raise(SIGTSTP);
        // Runs only after the parent's SIGCONT. The status is 0 only if raw mode is back and the
        // resume was noted.
        termios t{};
        ::tcgetattr(slave, &t);
        bool raw_again = !(t.c_lflag & ICANON);
        ::_exit(raw_again && Terminal::take_resumed() ? 0 : 91);
    }
    int status = 0;
    // WUNTRACED makes the wait return at the stop. The parent must see it before it reads the
    // modes and sends SIGCONT.
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    termios t{};
    ::tcgetattr(slave, &t);
    // Checked while the child is stopped, when a shell would have the terminal.
    EXPECT_TRUE(t.c_lflag & ICANON);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    EXPECT_NE(read_all(master).find("<stop>"), std::string::npos);
    ::kill(pid, SIGCONT);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::close(master);
    ::close(slave);
}

TEST(Terminal, RawModeNeedsATerminal) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // A pipe has no modes and no size, so raw mode is refused and the size is empty rather than a
    // guess.
    Terminal t(p[0], p[1]);
    EXPECT_FALSE(t.input_is_terminal());
    EXPECT_FALSE(t.enter_raw());
    EXPECT_FALSE(t.size().has_value());
    ::close(p[0]);
    ::close(p[1]);

    int master, slave;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    winsize ws{};
    // Set through the master and read through the slave, since both ends share one window size.
    ws.ws_col = 132;
    ws.ws_row = 43;
    ::ioctl(master, TIOCSWINSZ, &ws);
    Terminal tty(slave, slave);
    ASSERT_TRUE(tty.size().has_value());
    EXPECT_EQ(tty.size()->cols, 132);
    EXPECT_EQ(tty.size()->rows, 43);
    ::close(master);
    ::close(slave);
}
