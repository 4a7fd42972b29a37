// The console service: window, cursor, writing with wrap and scroll, both
// ways of reaching the screen, text modes, the delay and the speaker.
#include "platform/dos/crt.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/pc.hpp"
#include "platform/pc/speaker.hpp"
#include "platform/pc/video.hpp"

using namespace platform;

namespace {

struct CrtPc {
    explicit CrtPc(Adapter a = Adapter::vga) : pc(PcSetup{.adapter = a}) {}
    platform::Pc pc;
    Machine& m = pc.machine;
    Video& video = pc.video;
    Speaker& speaker = pc.speaker;
    Crt& crt = pc.crt;

    std::string row_text(int row) {
        std::string s;
        for (int c = 0; c < video.cols(); ++c) s += static_cast<char>(video.char_at(c, row));
        return s.substr(0, s.find_last_not_of(' ') + 1);
    }
    std::vector<uint8_t> cells() {
        const uint8_t* p = video.display_cells();
        return {p, p + video.rows() * video.cols() * 2};
    }
};

// Counts the INT 10h calls by function, then hands them on.
struct Int10Spy {
    explicit Int10Spy(Machine& machine) : m(machine), prev(m.get_vector(0x10)) {
        m.set_vector(0x10, Vector{&Int10Spy::hook, this});
    }
    ~Int10Spy() { m.set_vector(0x10, prev); }
    static void hook(void* ctx, Regs& r) {
        auto* s = static_cast<Int10Spy*>(ctx);
        ++s->calls[r.ah()];
        s->prev.fn(s->prev.ctx, r);
    }
    Machine& m;
    Vector prev;
    int calls[256] = {};
};

void window_script(Crt& crt) {
    crt.text_attr = 0x1E;
    crt.window(11, 5, 20, 7);  // 10 columns, 3 rows
    crt.clrscr();
    crt.write("0123456789ABC\r\n");  // wraps after 10
    crt.write("xy\bz\r\n");
    crt.write("last\nmore");  // LF only: same column, scrolls
}

}  // namespace

TEST(Crt, WritesWrapAndScrollInsideTheWindowOnBothPaths) {
    CrtPc direct, bios;
    bios.crt.direct_video = false;
    window_script(direct.crt);
    window_script(bios.crt);
    for (CrtPc* pc : {&direct, &bios}) {
        SCOPED_TRACE(pc->crt.direct_video ? "direct" : "bios");
        EXPECT_EQ(pc->row_text(3), "");
        // Two scrolls took "0123456789" and "ABC" away; LF keeps the column.
        EXPECT_EQ(pc->row_text(4), "          xz");
        EXPECT_EQ(pc->row_text(5), "          last");
        EXPECT_EQ(pc->row_text(6), "              more");
        EXPECT_EQ(pc->row_text(7), "");
        EXPECT_EQ(pc->video.attr_at(10, 6), 0x1E);
        EXPECT_EQ(pc->video.attr_at(9, 6), 0x07);
        EXPECT_EQ(pc->video.attr_at(20, 6), 0x07);
        EXPECT_EQ(pc->crt.wherex(), 9);  // after "more" at column 5 of the next line
        EXPECT_EQ(pc->crt.wherey(), 3);
    }
    EXPECT_EQ(direct.cells(), bios.cells());
    EXPECT_EQ(direct.video.cursor().col, bios.video.cursor().col);
    EXPECT_EQ(direct.video.cursor().row, bios.video.cursor().row);
}

TEST(Crt, AHeldCursorCatchesUpAtTheEndOfTheHoldAndAtEveryWait) {
    CrtPc pc;
    auto controller = [&] { return std::pair{pc.video.cursor().col, pc.video.cursor().row}; };
    pc.crt.gotoxy(1, 3);
    {
        Crt::CursorHold hold(pc.crt);
        for (int i = 0; i < 85; ++i) pc.crt.write_char('x');
        // The data area is exact; the controller waits.
        EXPECT_EQ(pc.crt.wherex(), 6);
        EXPECT_EQ(pc.crt.wherey(), 4);
        EXPECT_EQ(controller(), std::pair(0, 2));
        { Crt::CursorHold inner(pc.crt); }
        EXPECT_EQ(controller(), std::pair(0, 2));  // not the last hold
        pc.crt.write("ab");                          // through the BIOS
        EXPECT_EQ(controller(), std::pair(7, 3));
        pc.crt.write_char('y');
        EXPECT_EQ(controller(), std::pair(7, 3));
        pc.crt.delay(1);  // the sysop sees the screen as it stands
        EXPECT_EQ(controller(), std::pair(8, 3));
        pc.crt.write_char('z');
    }
    EXPECT_EQ(controller(), std::pair(9, 3));
    EXPECT_EQ(pc.row_text(3), "xxxxxabyz");
    // Without a hold each character moves it.
    pc.crt.write_char('w');
    EXPECT_EQ(controller(), std::pair(10, 3));
}

TEST(Crt, HeldStretchesDrawAsCharacterByCharacter) {
    // Windows narrow and wide, the cursor inside and past the right edge,
    // controls among the characters, wraps and scrolls: write_chars under a
    // hold leaves the cells, the data area and, once the hold ends, the
    // controller as write_char does byte by byte.
    struct Case {
        int x1, y1, x2, y2;
        uint16_t cursor;  // row and column for the BIOS, 0-based
        const char* text;
    } cases[] = {
        {1, 1, 80, 25, 0x0000, "plain text"},
        {11, 5, 20, 7, 0x0000, "wraps after ten columns and scrolls the window up"},
        {11, 5, 20, 7, 0x0519, "starts past the right edge"},
        {1, 3, 80, 25, 0x0000, "on the status row\r\b\bback, \x07and on"},
        {1, 1, 80, 25, 0x184E, "the last cell of the screen, then a scroll"},
        {70, 1, 80, 2, 0x0145, "xy\bz\r\nnext"},
    };
    for (const Case& c : cases) {
        CrtPc held, bytes;
        for (CrtPc* pc : {&held, &bytes}) {
            pc->crt.text_attr = 0x1E;
            pc->crt.write(std::string(300, '#'));
            pc->crt.window(c.x1, c.y1, c.x2, c.y2);
            Crt::video_bios(pc->m, 0x0200, 0, 0, c.cursor);
        }
        {
            Crt::CursorHold hold(held.crt);
            held.crt.write_chars(c.text);
        }
        for (const char* p = c.text; *p; ++p) bytes.crt.write_char(static_cast<uint8_t>(*p));
        SCOPED_TRACE(c.text);
        EXPECT_EQ(held.cells(), bytes.cells());
        EXPECT_EQ(held.m.peek16(0x40, 0x50), bytes.m.peek16(0x40, 0x50));
        EXPECT_EQ(held.video.cursor().col, bytes.video.cursor().col);
        EXPECT_EQ(held.video.cursor().row, bytes.video.cursor().row);
    }
}

TEST(Crt, GotoxyOutsideTheWindowIsIgnored) {
    CrtPc pc;
    pc.crt.window(11, 5, 20, 7);
    pc.crt.gotoxy(3, 2);
    for (auto [x, y] : {std::pair{11, 1}, {0, 1}, {1, 0}, {1, 4}, {-5, 2}}) {
        pc.crt.gotoxy(x, y);
        EXPECT_EQ(pc.crt.wherex(), 3);
        EXPECT_EQ(pc.crt.wherey(), 2);
    }
    pc.crt.gotoxy(10, 3);
    EXPECT_EQ(pc.video.cursor().col, 19);
    EXPECT_EQ(pc.video.cursor().row, 6);
    // A window that does not fit the screen is ignored too.
    pc.crt.window(1, 1, 81, 25);
    EXPECT_EQ(pc.crt.win_left(), 10);
    pc.crt.window(5, 3, 4, 3);
    EXPECT_EQ(pc.crt.win_top(), 4);
}

TEST(Crt, ClearsStayInsideTheWindow) {
    CrtPc pc;
    pc.crt.text_attr = 0x07;
    for (int i = 0; i < 25; ++i) pc.crt.write(std::string(80, '#'));
    pc.crt.window(11, 5, 20, 7);
    pc.crt.text_attr = 0x4F;
    pc.crt.gotoxy(4, 2);
    pc.crt.clreol();
    EXPECT_EQ(pc.row_text(5), std::string(13, '#') + std::string(7, ' ') + std::string(60, '#'));
    EXPECT_EQ(pc.video.attr_at(13, 5), 0x4F);
    EXPECT_EQ(pc.video.attr_at(20, 5), 0x07);
    EXPECT_EQ(pc.crt.wherex(), 4);  // the cursor stays
    pc.crt.clrscr();
    for (int row = 4; row <= 6; ++row)
        EXPECT_EQ(pc.row_text(row),
                  std::string(10, '#') + std::string(10, ' ') + std::string(60, '#'));
    EXPECT_EQ(pc.row_text(3), std::string(80, '#'));
    EXPECT_EQ(pc.row_text(7), std::string(80, '#'));
    EXPECT_EQ(pc.crt.wherex(), 1);
    EXPECT_EQ(pc.crt.wherey(), 1);
}

TEST(Crt, WritesAtACursorPlacedOutsideTheWindow) {
    // The status rows: the window below them, the cursor placed on row 1
    // through the BIOS, the text written and the rest of the row cleared.
    CrtPc pc;
    pc.crt.write("under");
    pc.crt.window(1, 3, 80, 25);
    Crt::video_bios(pc.m, 0x0200, 0, 0, 0x0000);
    pc.crt.text_attr = 0x70;
    pc.crt.write("bar");
    pc.crt.clreol();
    EXPECT_EQ(pc.row_text(0), "bar");
    EXPECT_EQ(pc.video.attr_at(79, 0), 0x70);
    EXPECT_EQ(pc.row_text(2), "");
}

TEST(Crt, BiosWritesGoThroughTheInt10Vector) {
    for (bool direct : {true, false}) {
        CrtPc pc;
        pc.crt.direct_video = direct;
        Int10Spy spy(pc.m);
        pc.crt.write("hello");
        pc.crt.write_char('!');
        EXPECT_EQ(spy.calls[0x09], direct ? 0 : 6);
        // Writing directly, the cursor is the data area's and the
        // controller's: no BIOS round trip for it either.
        EXPECT_EQ(spy.calls[0x02] + spy.calls[0x03], direct ? 0 : 10);
        EXPECT_EQ(pc.row_text(0), "hello!");
        EXPECT_EQ(pc.video.cursor().col, 6);
        // Scrolls and clears go through the BIOS either way.
        pc.crt.clrscr();
        EXPECT_EQ(spy.calls[0x06], 1);
    }
}

TEST(Crt, MonochromeScreenIsAtB000) {
    for (bool direct : {true, false}) {
        CrtPc pc(Adapter::mono);
        pc.crt.direct_video = direct;
        pc.crt.text_attr = 0x70;
        pc.crt.write("Hi");
        EXPECT_EQ(pc.m.peek16(0xB000, 0), 0x7048);
        EXPECT_EQ(pc.m.peek16(0xB800, 0), 0);
    }
}

TEST(Crt, TextModeSwitchesRowsByCardAndKeepsTheColour) {
    struct Case {
        Adapter a;
        int tall;
    } cases[] = {{Adapter::vga, 50}, {Adapter::ega, 43}, {Adapter::cga, 25}, {Adapter::mono, 25}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.a));
        CrtPc pc(c.a);
        uint16_t normal = c.a == Adapter::mono ? Crt::MONO : Crt::CO80;
        pc.crt.write("x");
        pc.crt.window(1, 3, 80, 20);
        pc.crt.text_attr = 0x1E;
        pc.crt.text_mode(normal | Crt::FONT8X8);
        EXPECT_EQ(pc.crt.screen_rows(), c.tall);
        EXPECT_EQ(pc.crt.win_bottom(), c.tall - 1);
        EXPECT_EQ(pc.crt.win_top(), 0);
        EXPECT_EQ(pc.crt.text_attr, 0x1E);
        EXPECT_EQ(pc.row_text(0), "");  // the switch clears
        EXPECT_EQ(pc.crt.last_mode(), normal | (c.tall > 25 ? Crt::FONT8X8 : 0));
        pc.crt.gotoxy(1, c.tall);
        pc.crt.write("\r\n");  // scrolls the whole tall screen
        EXPECT_EQ(pc.crt.wherey(), c.tall);
        pc.crt.text_mode(normal);
        EXPECT_EQ(pc.crt.screen_rows(), 25);
        EXPECT_EQ(pc.crt.last_mode(), normal);
    }
}

TEST(Crt, DelayWaitsExactlyOnTheClock) {
    CrtPc pc;
    int64_t t0 = pc.m.clock().now_us();
    pc.crt.delay(50);
    EXPECT_EQ(pc.m.clock().now_us() - t0, 50'000);
    pc.crt.delay(0);
    EXPECT_EQ(pc.m.clock().now_us() - t0, 50'000);
    pc.crt.delay(1000);
    EXPECT_EQ(pc.m.clock().now_us() - t0, 1'050'000);
}

TEST(Crt, BeepOfTwoTonesIsOneRunOfSpeakerEvents) {
    CrtPc pc;
    int bells = 0;
    pc.speaker.set_bell([&] { ++bells; });
    int64_t t0 = pc.m.clock().now_us();
    pc.crt.sound(400);
    pc.crt.delay(150);
    pc.crt.sound(300);
    pc.crt.delay(100);
    pc.crt.nosound();
    std::vector<Speaker::Tone> want = {{t0, 400}, {t0 + 150'000, 300}, {t0 + 250'000, 0}};
    EXPECT_EQ(pc.speaker.tones(), want);
    EXPECT_EQ(bells, 1);
    pc.crt.sound(200);
    pc.crt.delay(5);
    pc.crt.nosound();
    EXPECT_EQ(bells, 2);
    EXPECT_EQ(pc.speaker.hz(), 0u);
    // The other bits of port 0x61 are left as they were.
    pc.m.outb(0x61, 0x0C);
    pc.crt.sound(1000);
    pc.crt.nosound();
    EXPECT_EQ(pc.m.inb(0x61) & 0x0F, 0x0C);
}
