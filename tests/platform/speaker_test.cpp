// The PC speaker on timer channel 2 and port 0x61.
#include "platform/pc/speaker.hpp"

#include <gtest/gtest.h>

using namespace platform;

TEST(Speaker, SoundsOnlyWithGateAndDataBitsAndAWholeDivisor) {
    Machine m(Clock::virtual_at(Clock::make_us(1995, 3, 5, 12)));
    Speaker spk(m);
    int bells = 0;
    spk.set_bell([&] { ++bells; });
    m.outb(0x43, 0xB6);
    m.outb(0x42, 0x00);
    m.outb(0x61, 0x01);  // gate only: silent
    m.outb(0x42, 0x10);  // divisor 0x1000
    EXPECT_EQ(spk.hz(), 0u);
    m.outb(0x61, 0x03);
    EXPECT_EQ(spk.hz(), 291u);  // 1193182 / 4096
    // A new divisor in two bytes: no half-written tone in between.
    m.outb(0x43, 0xB6);
    m.outb(0x42, 0xA7);
    m.outb(0x42, 0x0B);  // 2983: 400 Hz
    m.clock().advance_us(1000);
    m.outb(0x61, 0x01);
    ASSERT_EQ(spk.tones().size(), 3u);
    EXPECT_EQ(spk.tones()[1].hz, 400u);
    EXPECT_EQ(spk.tones()[2].hz, 0u);
    EXPECT_EQ(spk.tones()[2].at_us - spk.tones()[1].at_us, 1000);
    EXPECT_EQ(bells, 1);
    // Other channels' control words leave channel 2 alone.
    m.outb(0x43, 0x36);
    m.outb(0x61, 0x03);
    EXPECT_EQ(spk.hz(), 400u);
    EXPECT_EQ(bells, 2);
    EXPECT_EQ(m.inb(0x61) & 0x03, 0x03);
}
