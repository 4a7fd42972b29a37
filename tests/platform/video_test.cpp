// The display adapter: text memory, the BIOS data area and INT 10h, per card.
#include "platform/pc/video.hpp"

#include <gtest/gtest.h>

#include "platform/dos/crt.hpp"
#include "platform/pc/speaker.hpp"

using namespace platform;

namespace {

struct Pc {
    explicit Pc(Adapter a = Adapter::vga) : video(m, a) {}
    Machine m{Clock::virtual_at(Clock::make_us(1995, 3, 5, 12))};
    Video video;

    Regs call(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
        return Crt::video_bios(m, ax, bx, cx, dx);
    }
    void put(int col, int row, const char* s, uint8_t attr) {
        call(0x0200, 0, 0, static_cast<uint16_t>(row << 8 | col));
        for (; *s; ++s) {
            call(static_cast<uint16_t>(0x0900 | static_cast<uint8_t>(*s)), attr, 1);
            call(0x0200, 0, 0, static_cast<uint16_t>(row << 8 | ++col));
        }
    }
    std::string row_text(int row) {
        std::string s;
        for (int c = 0; c < video.cols(); ++c) s += static_cast<char>(video.char_at(c, row));
        return s.substr(0, s.find_last_not_of(' ') + 1);
    }
};

}  // namespace

TEST(Video, PowersOnInTheCardsTextModeWithItsDataArea) {
    struct Case {
        Adapter a;
        uint8_t mode;
        uint16_t seg, crtc;
        uint8_t rows_minus_1, height;
    } cases[] = {
        {Adapter::vga, 3, 0xB800, 0x3D4, 24, 16},
        {Adapter::ega, 3, 0xB800, 0x3D4, 24, 14},
        {Adapter::cga, 3, 0xB800, 0x3D4, 0, 0},  // the CGA BIOS leaves the EGA fields alone
        {Adapter::mono, 7, 0xB000, 0x3B4, 0, 0},
    };
    for (const Case& c : cases) {
        Pc pc(c.a);
        SCOPED_TRACE(static_cast<int>(c.a));
        EXPECT_EQ(pc.m.peek8(0x40, 0x49), c.mode);
        EXPECT_EQ(pc.m.peek16(0x40, 0x4A), 80);
        EXPECT_EQ(pc.m.peek16(0x40, 0x4C), 4096);
        EXPECT_EQ(pc.m.peek16(0x40, 0x63), c.crtc);
        EXPECT_EQ(pc.m.peek8(0x40, 0x84), c.rows_minus_1);
        EXPECT_EQ(pc.m.peek16(0x40, 0x85), c.height);
        EXPECT_EQ(pc.video.segment(), c.seg);
        EXPECT_EQ(pc.m.peek16(0x40, 0x10) & 0x30, c.mode == 7 ? 0x30 : 0x20);
        // Cleared to grey spaces.
        EXPECT_EQ(pc.m.peek16(c.seg, 0), 0x0720);
        EXPECT_EQ(pc.m.peek16(c.seg, 3998), 0x0720);
        Regs r = pc.call(0x0F00);
        EXPECT_EQ(r.al(), c.mode);
        EXPECT_EQ(r.ah(), 80);
    }
}

TEST(Video, EightByEightFontGivesFiftyOrFortyThreeRowsWhereTheCardHasIt) {
    struct Case {
        Adapter a;
        int rows;
        bool ega_info, combination;
    } cases[] = {
        {Adapter::vga, 50, true, true},
        {Adapter::ega, 43, true, false},
        {Adapter::cga, 25, false, false},
        {Adapter::mono, 25, false, false},
    };
    for (const Case& c : cases) {
        Pc pc(c.a);
        SCOPED_TRACE(static_cast<int>(c.a));
        Regs info = pc.call(0x1200, 0x0010, 0xFFFF);
        EXPECT_EQ(info.cx != 0xFFFF, c.ega_info);
        Regs dcc = pc.call(0x1A00);
        EXPECT_EQ(dcc.al() == 0x1A, c.combination);

        pc.call(0x1112, 0);
        EXPECT_EQ(pc.video.rows(), c.rows);
        if (c.ega_info) {
            EXPECT_EQ(pc.m.peek8(0x40, 0x84), c.rows - 1);
            EXPECT_EQ(pc.m.peek16(0x40, 0x85), 8);
            EXPECT_EQ(pc.m.peek16(0x40, 0x4C), (80 * c.rows * 2 + 255) & ~255);
            Regs f = pc.call(0x1130, 0);
            EXPECT_EQ(f.dl(), c.rows - 1);
            EXPECT_EQ(f.cx, 8);
        }
        // Back to 25 rows: 8x16 on a VGA, 8x14 on an EGA, a mode set anywhere.
        pc.call(c.a == Adapter::vga ? 0x1114 : 0x1111, 0);
        EXPECT_EQ(pc.video.rows(), 25);
        pc.call(0x1112, 0);
        pc.call(pc.video.mode());
        EXPECT_EQ(pc.video.rows(), 25);
    }
}

TEST(Video, VgaWithThreeHundredFiftyLinesGivesFortyThreeRows) {
    Pc pc;
    EXPECT_EQ(pc.call(0x1201, 0x0030).al(), 0x12);
    pc.call(0x0003);
    EXPECT_EQ(pc.video.char_height(), 14);
    pc.call(0x1112, 0);
    EXPECT_EQ(pc.video.rows(), 43);
}

TEST(Video, CursorPositionAndShapeThroughTheBios) {
    Pc pc;
    pc.call(0x0200, 0, 0, 0x0C05);  // row 12, column 5
    EXPECT_EQ(pc.m.peek16(0x40, 0x50), 0x0C05);
    Regs r = pc.call(0x0300);
    EXPECT_EQ(r.dx, 0x0C05);
    EXPECT_EQ(r.cx, 0x0607);
    Video::Cursor c = pc.video.cursor();
    EXPECT_EQ(c.col, 5);
    EXPECT_EQ(c.row, 12);
    EXPECT_TRUE(c.visible);
    EXPECT_FALSE(c.block);

    pc.call(0x0100, 0, 0x0007);  // block
    EXPECT_EQ(pc.m.peek16(0x40, 0x60), 0x0007);
    EXPECT_TRUE(pc.video.cursor().block);
    pc.call(0x0100, 0, 0x2000);  // off
    EXPECT_EQ(pc.m.peek8(0x40, 0x61), 0x20);
    EXPECT_FALSE(pc.video.cursor().visible);
    pc.call(0x0100, 0, 0x0607);
    EXPECT_TRUE(pc.video.cursor().visible);

    // The CRT controller's registers are the hardware cursor.
    pc.m.outb(0x3D4, 0x0E);
    EXPECT_EQ(pc.m.inb(0x3D5), (12 * 80 + 5) >> 8);
    pc.m.outb(0x3D4, 0x0F);
    pc.m.outb(0x3D5, 0);  // cell 12*80 - high byte 3 -> 768: row 9, col 48
    EXPECT_EQ(pc.video.cursor().row, 768 / 80);
}

TEST(Video, WritesReadsAndScrollsWindows) {
    Pc pc;
    pc.call(0x0200, 0, 0, 0x0100);
    pc.call(0x0941, 0x001E, 3);  // "AAA" yellow on blue, cursor stays
    EXPECT_EQ(pc.m.peek16(0x40, 0x50), 0x0100);
    pc.call(0x0A42, 0, 1);  // "B" keeps the attribute
    EXPECT_EQ(pc.row_text(1), "BAA");
    EXPECT_EQ(pc.video.attr_at(0, 1), 0x1E);
    EXPECT_EQ(pc.call(0x0800).ax, 0x1E42);

    pc.put(0, 2, "abcde", 0x07);
    pc.put(0, 3, "vwxyz", 0x07);
    // Scroll rows 1-3, columns 0-3 up one, blank in 0x4F.
    pc.call(0x0601, 0x4F00, 0x0100, 0x0303);
    EXPECT_EQ(pc.row_text(1), "abcd");
    EXPECT_EQ(pc.row_text(2), "vwxye");
    EXPECT_EQ(pc.row_text(3), "    z");
    EXPECT_EQ(pc.video.attr_at(0, 3), 0x4F);
    EXPECT_EQ(pc.video.attr_at(4, 3), 0x07);
    // Down two in the same box.
    pc.call(0x0702, 0x0700, 0x0100, 0x0303);
    EXPECT_EQ(pc.row_text(1), "");
    EXPECT_EQ(pc.row_text(2), "    e");
    EXPECT_EQ(pc.row_text(3), "abcdz");
    // AL = 0 clears; a corner beyond the screen is cut to it.
    pc.call(0x0600, 0x0700, 0x0000, 0xFFFF);
    for (int r = 0; r < 25; ++r) EXPECT_EQ(pc.row_text(r), "");
    // A count running past the page stops at its end.
    pc.call(0x0200, 0, 0, 0x184F);
    pc.call(0x0958, 0x0007, 500);
    EXPECT_EQ(pc.video.char_at(79, 24), 'X');
    EXPECT_EQ(pc.m.peek8(0xB800, 4096), ' ');  // page 1 untouched
}

TEST(Video, WholeRowScrollsMoveOnlyTheirRows) {
    Pc pc;
    const std::string pad(75, ' ');
    const char* rows[] = {"above", "one", "two", "three", "four", "below"};
    // From column 76: "above", "three" and "below" run onto the next row.
    for (int r = 0; r < 6; ++r) pc.put(76, 4 + r, rows[r], 0x07);
    // Rows 5-8, every column: up one, blank in 0x1F.
    pc.call(0x0601, 0x1F00, 0x0500, 0x084F);
    EXPECT_EQ(pc.row_text(4), " " + pad + "abov");
    EXPECT_EQ(pc.row_text(5), " " + pad + "two");
    EXPECT_EQ(pc.row_text(6), " " + pad + "thre");
    EXPECT_EQ(pc.row_text(7), "e" + pad + "four");
    EXPECT_EQ(pc.row_text(8), "");
    EXPECT_EQ(pc.video.attr_at(0, 8), 0x1F);
    EXPECT_EQ(pc.video.attr_at(79, 8), 0x1F);
    EXPECT_EQ(pc.row_text(9), " " + pad + "belo");
    // Down two over the same rows.
    pc.call(0x0702, 0x0700, 0x0500, 0x084F);
    EXPECT_EQ(pc.row_text(5), "");
    EXPECT_EQ(pc.row_text(6), "");
    EXPECT_EQ(pc.row_text(7), " " + pad + "two");
    EXPECT_EQ(pc.row_text(8), " " + pad + "thre");
    EXPECT_EQ(pc.row_text(9), " " + pad + "belo");
    EXPECT_EQ(pc.row_text(10), "w");
}

TEST(Video, TeletypeWrapsScrollsAndBeeps) {
    Pc pc;
    Speaker spk(pc.m);
    pc.call(0x0200, 0, 0, 0x174E);  // row 23, column 78
    pc.put(0, 24, "bottom", 0x1F);
    pc.call(0x0200, 0, 0, 0x174E);
    for (char c : std::string("abc\r\nd")) pc.call(static_cast<uint16_t>(0x0E00 | c));
    // "ab" at the end of row 23, "c" wrapped over row 24, CR LF scrolled
    // in a line of the attribute under the cursor.
    EXPECT_EQ(pc.row_text(22).substr(78), "ab");
    EXPECT_EQ(pc.row_text(23), "cottom");
    EXPECT_EQ(pc.row_text(24), "d");
    EXPECT_EQ(pc.video.attr_at(40, 24), 0x1F);
    EXPECT_EQ(pc.call(0x0300).dx, 0x1801);
    pc.call(0x0E08);
    EXPECT_EQ(pc.call(0x0300).dx, 0x1800);

    int64_t t0 = pc.m.clock().now_us();
    pc.call(0x0E07);
    ASSERT_EQ(spk.tones().size(), 2u);
    EXPECT_NEAR(spk.tones()[0].hz, 896, 1);
    EXPECT_EQ(spk.tones()[1].hz, 0u);
    EXPECT_GT(spk.tones()[1].at_us, t0);
    EXPECT_EQ(pc.call(0x0300).dx, 0x1800);  // BEL does not move the cursor
}

TEST(Video, MonochromeTextMemoryIsAtB000) {
    Pc pc(Adapter::mono);
    pc.put(0, 0, "Hi", 0x70);
    EXPECT_EQ(pc.m.peek8(0xB000, 0), 'H');
    EXPECT_EQ(pc.m.peek8(0xB000, 3), 0x70);
    EXPECT_EQ(pc.video.cursor().row, 0);
    pc.call(0x0003);  // the card has mode 7 only
    EXPECT_EQ(pc.m.peek8(0x40, 0x49), 7);
    EXPECT_TRUE(pc.m.inb(0x3DA) == 0xFF);  // no colour card on the bus

    Pc vga;
    vga.call(0x0007);
    EXPECT_EQ(vga.video.segment(), 0xB000);
    EXPECT_EQ(vga.m.peek16(0x40, 0x63), 0x3B4);
    EXPECT_EQ(vga.m.peek16(0x40, 0x60), 0x0B0C);
}

TEST(Video, PagesAndRetraceStatus) {
    Pc pc;
    pc.call(0x0200, 0x0100, 0, 0x0203);  // page 1 cursor
    pc.call(0x0958, 0x0107, 1);
    EXPECT_EQ(pc.m.peek8(0xB800, 4096 + (2 * 80 + 3) * 2), 'X');
    EXPECT_EQ(pc.video.char_at(3, 2), ' ');  // page 0 on display
    pc.call(0x0501);
    EXPECT_EQ(pc.m.peek8(0x40, 0x62), 1);
    EXPECT_EQ(pc.video.char_at(3, 2), 'X');
    EXPECT_EQ(pc.call(0x0F00).bh(), 1);
    // Retrace bits change between reads, so a wait on them ends.
    uint8_t a = pc.m.inb(0x3DA), b = pc.m.inb(0x3DA);
    EXPECT_NE(a & 0x08, b & 0x08);
}
