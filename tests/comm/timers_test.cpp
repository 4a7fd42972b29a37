// Tick timers across midnight, and the waits in ticks and milliseconds.
#include <gtest/gtest.h>

#include "comm/comm_stack.hpp"
#include "support/test_line.hpp"

using namespace comm;
using test_support::set_tick_count;
using test_support::TestPc;

TEST(TickConversions, UseTheTickRateOf1675Per92Seconds) {
    // The rate is 1675 / 92, about 18.207 ticks a second: 60 seconds make 1092.4 and 3600 make
    // 65543.5, both given without the fraction.
    EXPECT_EQ(seconds_to_ticks(1), 18);
    EXPECT_EQ(seconds_to_ticks(60), 1092);
    EXPECT_EQ(seconds_to_ticks(3600), 65543);
    // Seconds are rounded to the nearest: 9 ticks are 0.49 seconds and give 0, while 10 ticks are
    // 0.55 and give 1.
    EXPECT_EQ(ticks_to_seconds(9), 0);
    EXPECT_EQ(ticks_to_seconds(10), 1);
    EXPECT_EQ(ticks_to_seconds(1092), 60);
}

TEST(TickTimer, NeverRunsLongerThanADay) {
    TestPc pc;
    TickTimer t;
    // A longer request is cut to TICKS_PER_DAY.
    pc.comm.start_timer(t, 2'000'000);
    EXPECT_EQ(t.expiry, t.start + TICKS_PER_DAY);
    pc.comm.start_timer(t, -5);  // taken as it is
    EXPECT_EQ(t.expiry, t.start - 5);
}

TEST(TickTimer, ExpiresAcrossMidnight) {
    TestPc pc;
    TickTimer t;
    // A day has 1573040 ticks. A count below the start means midnight has passed, so a day is
    // added: 90 becomes 1573130, equal to the expiry and not yet beyond it, and 91 is the first to
    // expire.
    set_tick_count(pc.machine, 1573030);
    pc.comm.start_timer(t, 100);
    EXPECT_EQ(t.expiry, 1573130);
    set_tick_count(pc.machine, 10);  // after midnight: 10 + a day is not beyond the expiry
    EXPECT_FALSE(pc.comm.timer_expired(t));
    set_tick_count(pc.machine, 90);
    EXPECT_FALSE(pc.comm.timer_expired(t));
    set_tick_count(pc.machine, 91);
    EXPECT_TRUE(pc.comm.timer_expired(t));

    // First tested only after midnight.
    set_tick_count(pc.machine, 1573000);
    pc.comm.start_timer(t, 20);
    // Counts as 1573045, beyond the expiry of 1573020, though the timer was never tested before
    // midnight.
    set_tick_count(pc.machine, 5);
    EXPECT_TRUE(pc.comm.timer_expired(t));
}

TEST(TickTimer, ElapsedTimeCountsOnOverMidnight) {
    TestPc pc;
    TickTimer t;
    set_tick_count(pc.machine, 1573000);
    pc.comm.start_timer(t, 1000);
    set_tick_count(pc.machine, 40);
    // 40 + 1573040 - 1573000 = 80.
    EXPECT_EQ(pc.comm.elapsed_ticks(t), 80);
    set_tick_count(pc.machine, 1092 - 40);  // a minute after the start
    EXPECT_EQ(pc.comm.elapsed_seconds(t), 60);
}

TEST(TickTimer, StartedWithZeroTicksExpiresWhenTheCountMovesOn) {
    TestPc pc;
    TickTimer t;
    set_tick_count(pc.machine, 5000);
    // The expiry equals the start, and a timer expires only beyond its expiry, so it is still
    // running within the same tick.
    pc.comm.start_timer(t, 0);
    EXPECT_FALSE(pc.comm.timer_expired(t));
    set_tick_count(pc.machine, 5001);
    EXPECT_TRUE(pc.comm.timer_expired(t));
}

TEST(Delays, WaitTheirLengthOnTheMachineClock) {
    TestPc pc;
    auto& clock = pc.machine.clock();
    int64_t t0 = clock.now_us();
    // Lengths of zero or less return at once, without moving the clock.
    pc.comm.delay_ms(0);
    pc.comm.delay_ticks(0);
    pc.comm.delay_ticks(-5);
    EXPECT_EQ(clock.now_us(), t0);

    // Millisecond waits are exact to the microsecond and not rounded to whole ticks.
    pc.comm.delay_ms(50);
    EXPECT_EQ(clock.now_us(), t0 + 50'000);
    pc.comm.delay_ms(1);
    EXPECT_EQ(clock.now_us(), t0 + 51'000);

    int32_t ticks = pc.comm.tick_count();
    pc.comm.delay_ticks(3);
    // Expired means the count has gone beyond start + 3.
    EXPECT_EQ(pc.comm.tick_count(), ticks + 4);
}

TEST(Delays, DelayTicksEndsAfterMidnight) {
    TestPc pc;
    set_tick_count(pc.machine, TICKS_PER_DAY - 2);
    pc.comm.delay_ticks(5);
    // The start is 1573038 and the expiry 1573043, beyond the end of the day. After midnight, 3
    // counts as 1573043 and is not yet past it, so the wait ends at 4.
    EXPECT_EQ(pc.comm.tick_count(), 4);
}
