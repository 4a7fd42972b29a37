// INT 15h and INT 2Fh: the time-slice releases, the wait in microseconds,
// the configuration table and the model byte, and the multiplex chain.
#include "platform/pc/bios.hpp"

#include <gtest/gtest.h>

using namespace platform;

namespace {

constexpr int64_t START = 795'000'000'000'000;

struct CountingDevice : Device {
    int serviced = 0;
    void service() override { ++serviced; }
};

class BiosTest : public testing::Test {
  protected:
    BiosTest() : m(Clock::virtual_at(START)), bios(m) {}

    Regs call(uint8_t n, uint16_t ax) {
        Regs r;
        r.ax = ax;
        m.intr(n, r);
        return r;
    }

    Machine m;
    Bios bios;
};

}  // namespace

TEST_F(BiosTest, ConfigurationTableAndModelByte) {
    bios.install();
    EXPECT_EQ(m.peek8(0xF000, 0xFFFE), 0xFC);
    Regs r;
    r.ax = 0xC000;
    r.carry = true;  // preset as a caller would find it on failure
    m.intr(0x15, r);
    EXPECT_FALSE(r.carry);
    EXPECT_EQ(r.ah(), 0);
    EXPECT_EQ(r.es, 0xF000);
    EXPECT_EQ(r.bx, 0xE6F5);
    EXPECT_EQ(m.peek16(r.es, r.bx), 8);                               // table length
    EXPECT_EQ(m.peek8(r.es, static_cast<uint16_t>(r.bx + 2)), 0xFC);  // model
    EXPECT_EQ(m.peek8(r.es, static_cast<uint16_t>(r.bx + 3)), 0x01);  // submodel
    EXPECT_EQ(m.peek8(r.es, static_cast<uint16_t>(r.bx + 3)) & 0x80, 0);

    // Another machine: the model byte and the table follow.
    bios.install(0xF8, 0x09);
    EXPECT_EQ(m.peek8(0xF000, 0xFFFE), 0xF8);
    EXPECT_EQ(m.peek8(0xF000, 0xE6F5 + 2), 0xF8);
    EXPECT_EQ(m.peek8(0xF000, 0xE6F5 + 3), 0x09);
}

TEST_F(BiosTest, UnknownInt15FunctionsFail) {
    bios.install();
    for (uint16_t ax : {0x4F00, 0x8700, 0x1001, 0xC100}) {
        Regs r = call(0x15, ax);
        EXPECT_TRUE(r.carry) << ax;
        EXPECT_EQ(r.ah(), 0x86) << ax;
    }
}

TEST_F(BiosTest, BothTimeSliceReleasesIdleTheMachine) {
    bios.install();
    CountingDevice dev;
    m.add_device(&dev);

    int64_t before = m.clock().now_us();
    Regs r = call(0x15, 0x1000);
    EXPECT_FALSE(r.carry);
    EXPECT_GT(dev.serviced, 0);
    // A slice lasts to the second tick boundary.
    EXPECT_EQ(m.clock().now_us(), Machine::next_tick_us(Machine::next_tick_us(before)));

    dev.serviced = 0;
    before = m.clock().now_us();
    r = call(0x2F, 0x1680);
    EXPECT_EQ(r.al(), 0);
    EXPECT_GT(dev.serviced, 0);
    EXPECT_EQ(m.clock().now_us(), Machine::next_tick_us(Machine::next_tick_us(before)));
    m.remove_device(&dev);
}

TEST_F(BiosTest, TheWaitInMicrosecondsIdlesTheMachineForItsLength) {
    bios.install();
    CountingDevice dev;
    m.add_device(&dev);
    for (uint32_t us : {1000u, 100'000u, 70'000'000u}) {
        dev.serviced = 0;
        int64_t before = m.clock().now_us();
        Regs r;
        r.set_ah(0x86);
        r.cx = static_cast<uint16_t>(us >> 16);
        r.dx = static_cast<uint16_t>(us);
        r.carry = true;
        m.intr(0x15, r);
        EXPECT_FALSE(r.carry) << us;
        EXPECT_EQ(m.clock().now_us(), before + us) << us;
        EXPECT_GT(dev.serviced, 0) << us;
    }
    m.remove_device(&dev);
}

TEST_F(BiosTest, MultiplexChainsToTheDriverBelow) {
    // Nothing below: other calls come back with AL as it was.
    {
        Bios alone(m);
        alone.install();
        EXPECT_EQ(call(0x2F, 0x4300).al(), 0x00);
        EXPECT_EQ(call(0x2F, 0x1234).al(), 0x34);
    }
    EXPECT_FALSE(m.get_vector(0x2F));  // put back as found

    // A driver already on the multiplex keeps answering its own calls.
    static int below_calls = 0;
    m.set_vector(0x2F, Vector{[](void*, Regs& r) {
                                  ++below_calls;
                                  if (r.ax == 0x4300) r.set_al(0x80);
                              },
                              nullptr});
    bios.install();
    EXPECT_EQ(call(0x2F, 0x4300).al(), 0x80);
    EXPECT_EQ(call(0x2F, 0x1680).al(), 0x00);
    EXPECT_EQ(below_calls, 1);  // the release is answered here
}

// A door polling for keys through the time-slice release wakes at most ten
// times a second, and always within a tick of any tick boundary, so a
// deadline counted in ticks is seen at most a tick late.
TEST_F(BiosTest, PollingForKeysWakesAtMostTenTimesASecond) {
    bios.install();
    const int64_t start = m.clock().now_us();
    int64_t last = start;
    int wakes = 0;
    while (m.clock().now_us() < start + 10 * Clock::US_PER_SECOND) {
        call(0x15, 0x1000);
        int64_t now = m.clock().now_us();
        EXPECT_LE(now, Machine::next_tick_us(Machine::next_tick_us(last)));
        last = now;
        ++wakes;
    }
    EXPECT_LE(wakes, 100);
    EXPECT_GE(wakes, 90);  // and the slices end: about nine a second
}
