// Keys from both sides and the call's watchdog, on a virtual clock.
#include "runtime/input.hpp"

#include <gtest/gtest.h>

#include <string>

#include "runtime/output.hpp"
#include "support/door_pc.hpp"

namespace {

using platform::PcKey;
using runtime::get_key;
using test_support::DoorPc;

constexpr int64_t S = 1'000'000;  // µs in a second

// --- folding of the local keyboard's extended keys ---------------------------

TEST(ReadLocalKey, FoldsEveryRangeOfScanCodes) {
    struct Case {
        uint8_t scan, code;
    };
    // The first and last scan code of every folded range, the neighbours
    // that stay bare, and the two ends of the byte.
    const Case cases[] = {
        {15, 143}, {16, 144},  {25, 153},  {30, 158},  {38, 166},  {44, 172},  {50, 178}, {59, 187},
        {68, 196}, {71, 199},  {72, 200},  {73, 201},  {75, 203},  {77, 205},  {79, 207}, {83, 211},
        {84, 212}, {127, 255}, {128, 134}, {132, 138}, {133, 139}, {140, 146}, {1, 1},    {14, 14},
        {26, 26},  {29, 29},   {39, 39},   {43, 43},   {51, 51},   {58, 58},   {69, 69},  {70, 70},
        {74, 74},  {76, 76},   {78, 78},   {141, 141}, {160, 160}, {255, 255},
    };
    for (const Case& c : cases) EXPECT_EQ(runtime::fold_scan_code(c.scan), c.code) << int(c.scan);
}

TEST(ReadLocalKey, ReadsCharactersAndFoldedKeysThroughTheBios) {
    DoorPc pc;
    pc.keyboard.push_key(PcKey{'a', 0x1E, 0});
    pc.keyboard.push_key(PcKey{0, 0x48, 0});     // Up
    pc.keyboard.push_key(PcKey{0, 0x85, 0});     // F11
    pc.keyboard.push_key(PcKey{0, 0x0E, 0x08});  // Alt-Backspace: bare scan code
    pc.keyboard.push_key(PcKey{0xE0, 0x48, 0});  // a character 224 is a character
    EXPECT_EQ(runtime::read_local_key(pc.door), 'a');
    EXPECT_EQ(runtime::read_local_key(pc.door), runtime::KEY_UP);
    EXPECT_EQ(runtime::read_local_key(pc.door), 139);
    EXPECT_EQ(runtime::read_local_key(pc.door), 14);
    EXPECT_EQ(runtime::read_local_key(pc.door), 224);
    EXPECT_FALSE(runtime::local_key_waiting(pc.door));
}

// --- the caller's keys ----------------------------------------------------------

struct LineFixture : ::testing::Test {
    DoorPc pc;
    void SetUp() override {
        pc.make_remote();
        pc.door.state.startup.time_tracking = false;
    }
    // The key get_key returns, run as the program (a watchdog end would
    // give the exit code instead).
    int key(uint8_t& got) {
        return pc.run([&] { got = get_key(pc.door); });
    }
};

TEST_F(LineFixture, CursorSequencesAndALoneEscGiveTheirCodes) {
    struct Case {
        const char* bytes;
        uint8_t code;
    };
    const Case cases[] = {
        {"\x1B[A", 200}, {"\x1B[a", 200}, {"\x1B[B", 208}, {"\x1B[C", 205},
        {"\x1B[D", 203}, {"\x1B[H", 199}, {"\x1B[K", 207}, {"\x1B[k", 207},
        {"\x1B[x", 'x'}, {"\x1Bx", 'x'},  {"\x1B", 27},    {"q", 'q'},
    };
    for (const Case& c : cases) {
        pc.line.feed(c.bytes);
        uint8_t got = 0;
        EXPECT_EQ(key(got), 0);
        EXPECT_EQ(got, c.code) << c.bytes + 1;
        runtime::discard_input(pc.door);
    }
}

TEST_F(LineFixture, AUtf8CallersKeysComeAsCodePage437WholeOrInPieces) {
    pc.door.state.charset.utf8 = true;
    uint8_t got = 0;
    // A character CP437 lacks is no key; the next one is.
    pc.line.feed("\xE2\x82\xAC\xC3\xA9");
    EXPECT_EQ(key(got), 0);
    EXPECT_EQ(got, 0x82);
    // The box line in three reads, a cursor key after it.
    pc.line.feed("\xE2");
    pc.timed.feed_at(pc.now() + 100'000, "\x94");
    pc.timed.feed_at(pc.now() + 200'000, "\x80\x1B[A");
    EXPECT_EQ(key(got), 0);
    EXPECT_EQ(got, 0xC4);
    EXPECT_EQ(key(got), 0);
    EXPECT_EQ(got, runtime::KEY_UP);
}

TEST_F(LineFixture, ASequenceSplitOverTheLineArrivesWhole) {
    // The rest of the sequence comes 150 ms after the Esc: after the time
    // slice given up on the pass that read the Esc (up to the second tick
    // from noon), and so after the quick polls, but inside the window.
    pc.line.feed("\x1B");
    pc.timed.feed_at(pc.now() + 150'000, "[A");
    uint8_t got = 0;
    EXPECT_EQ(key(got), 0);
    EXPECT_EQ(got, runtime::KEY_UP);

    // Half a second later is past the window: the Esc stands alone and the
    // rest comes as the characters it is.
    pc.line.feed("\x1B");
    pc.timed.feed_at(pc.now() + 500'000, "[A");
    EXPECT_EQ(key(got), 0);
    EXPECT_EQ(got, 27);
    EXPECT_EQ(key(got), 0);
    EXPECT_EQ(got, '[');
}

TEST_F(LineFixture, AZeroByteIsNeverAKey) {
    pc.line.feed(std::string("\0", 1));
    pc.timed.feed_at(pc.now() + 5 * S, "z");
    uint8_t got = 0;
    EXPECT_EQ(key(got), 0);
    EXPECT_EQ(got, 'z');
}

TEST_F(LineFixture, TellsWhichSideTheKeyCameFrom) {
    uint8_t got = 0;
    pc.keyboard.push_key(PcKey{'L', 0x26, 0x02});
    EXPECT_EQ(key(got), 0);
    EXPECT_EQ(got, 'L');
    EXPECT_FALSE(pc.door.state.watchdog.key_from_caller);
    pc.line.feed("r");
    EXPECT_EQ(key(got), 0);
    EXPECT_EQ(got, 'r');
    EXPECT_TRUE(pc.door.state.watchdog.key_from_caller);
}

TEST_F(LineFixture, DiscardInputEmptiesBothSides) {
    pc.keyboard.push_key(PcKey{'a', 0x1E, 0});
    pc.keyboard.push_key(PcKey{'b', 0x30, 0});
    pc.line.feed("xyz");
    pc.machine.service();
    ASSERT_TRUE(runtime::key_available(pc.door));
    runtime::discard_input(pc.door);
    EXPECT_FALSE(runtime::key_available(pc.door));
}

TEST(KeysInLocalMode, TheLineIsNotRead) {
    DoorPc pc;
    pc.make_remote();
    pc.make_local();
    pc.door.state.startup.time_tracking = false;
    pc.line.feed("c");
    pc.line.set_carrier(false);
    pc.keyboard.push_key(PcKey{'k', 0x25, 0}, pc.now() + 3 * S);
    EXPECT_FALSE(runtime::key_available(pc.door));
    uint8_t got = 0;
    EXPECT_EQ(pc.run([&] { got = get_key(pc.door); }), 0);
    EXPECT_EQ(got, 'k');
}

// --- the watchdog ----------------------------------------------------------------

struct Watchdog : LineFixture {
    // Where the cursor waits, so the warning line's place can be checked.
    void place_cursor() { runtime::goto_xy(pc.door, 10, 12); }
};

TEST_F(Watchdog, WarnsAt120IdleSecondsOnTheLineAboveAndEndsAt180) {
    const int64_t start = pc.now();
    place_cursor();
    pc.line.take_received();
    int code = pc.run([&] { get_key(pc.door); });
    EXPECT_EQ(code, 0);
    // Idle seconds are counted to the nearest whole one, so the 180th is
    // full half a second early; the hang-up then holds DTR low 8 ticks.
    const int64_t ended = pc.now() - start;
    EXPECT_GE(ended, 179 * S + S / 2);
    EXPECT_LE(ended, 181 * S);

    const std::string sent = pc.line.received();
    const std::string warning =
        "\x1B[1A\x07\x07Warning: Inactivity timeout in 60 sec.\x1B[1B\x1B[38D";
    EXPECT_EQ(sent.rfind(warning, 0), 0u) << sent;
    EXPECT_NE(sent.find("\x0D\x0A\x1B[0;37mVorlix: Inactivity occured at 12:02:59 on Tuesday "
                        "December 22, 2026."),
              std::string::npos)
        << sent;
    // Locally: the warning on row 11 from column 10.
    EXPECT_EQ(pc.row_text(11).substr(9, 38), "Warning: Inactivity timeout in 60 sec.");
}

TEST_F(Watchdog, TheWarningComesAt120SecondsAndLeavesTheCursorWhereItWas) {
    uint8_t got = 0;
    place_cursor();
    pc.timed.feed_at(pc.now() + 119 * S, "a");
    EXPECT_EQ(key(got), 0);
    EXPECT_EQ(pc.line.received().find("Warning"), std::string::npos);

    place_cursor();
    pc.timed.feed_at(pc.now() + 121 * S, "b");
    EXPECT_EQ(key(got), 0);
    EXPECT_EQ(got, 'b');
    EXPECT_NE(pc.line.received().find("Warning: Inactivity timeout in 60 sec."), std::string::npos);
    EXPECT_EQ(pc.crt.wherex(), 10);
    EXPECT_EQ(pc.crt.wherey(), 12);
}

TEST_F(Watchdog, ShowsTheTimeoutScreenBeforeTheInactivityLine) {
    pc.host.write("TIMEOUT.ANS", "\x1B[2JGone idle");
    pc.door.config.set_text(runtime::HostConfigRecord::DISPLAY_DIR, pc.host.path().string() + "/");
    EXPECT_EQ(pc.run([&] { get_key(pc.door); }), 0);
    const std::string sent = pc.line.received();
    size_t screen = sent.find("\x1B[2JGone idle\x0D\x0A");
    size_t line = sent.find("Vorlix: Inactivity occured at ");
    ASSERT_NE(screen, std::string::npos) << sent;
    EXPECT_LT(screen, line);
}

TEST_F(Watchdog, AKeyAfterTheInactivityLimitDoesNotSaveTheCall) {
    pc.timed.feed_at(pc.now() + 180 * S, "k");
    EXPECT_EQ(pc.run([&] { get_key(pc.door); }), 0);
    EXPECT_NE(pc.line.received().find("Inactivity occured"), std::string::npos);
}

TEST_F(Watchdog, EndingTheCallHangsUpForEightTicks) {
    pc.comm.set_dtr(*pc.door.state.startup.door_port, true);
    pc.machine.service();
    EXPECT_EQ(pc.run([&] { runtime::end_call(pc.door); }), 0);
    pc.machine.service();
    ASSERT_NE(pc.timed.dtr_dropped_at, 0);
    EXPECT_TRUE(pc.line.dtr());
    // 8 ticks of 54.9 ms, give or take the tick the drop fell in.
    int64_t low = pc.timed.dtr_raised_at - pc.timed.dtr_dropped_at;
    EXPECT_GE(low, 7 * 54'926);
    EXPECT_LE(low, 9 * 54'926);
}

// A slow line still holds the farewell when the call ends: the hang-up
// waits until it has left, but not for ever on a line that takes nothing.
TEST_F(Watchdog, EndingTheCallLetsTheFarewellLeaveFirst) {
    struct LateLine : platform::Device {
        test_support::TestLine* line = nullptr;
        int64_t at = 0;
        platform::Machine* m = nullptr;
        void service() override {
            if (at && m->clock().now_us() >= at) {
                line->set_draining(true);
                at = 0;
            }
        }
        int64_t next_event_us() const override { return at ? at : INT64_MAX; }
    };
    for (int64_t after : {int64_t{3} * S, int64_t{0}}) {
        SCOPED_TRACE(after);
        pc.line.take_received();
        pc.line.set_draining(false);
        LateLine late;
        late.line = &pc.line;
        late.at = after ? pc.now() + after : 0;
        late.m = &pc.machine;
        pc.machine.add_device(&late);
        const int64_t start = pc.now();
        runtime::output_text(pc.door, "Your time limit has expired, please call back tomorrow.");
        EXPECT_EQ(pc.run([&] { runtime::end_call(pc.door); }), 0);
        pc.machine.remove_device(&late);
        pc.machine.service();
        if (after) {
            // Sent whole, then the line dropped.
            EXPECT_EQ(pc.line.received(), "Your time limit has expired, please call back tomorrow.");
            EXPECT_GE(pc.timed.dtr_dropped_at, start + after);
            EXPECT_LT(pc.timed.dtr_dropped_at, start + after + S);
        } else {
            EXPECT_GE(pc.timed.dtr_dropped_at, start + runtime::FAREWELL_SECONDS * S - S);
            EXPECT_LT(pc.timed.dtr_dropped_at, start + runtime::FAREWELL_SECONDS * S + S);
        }
        pc.line.set_draining(true);
    }
}

TEST_F(Watchdog, CarrierLostWhileWaitingEndsWith99) {
    pc.timed.carrier_off_at(pc.now() + 30 * S);
    pc.line.take_received();
    EXPECT_EQ(pc.run([&] { get_key(pc.door); }), 99);
    EXPECT_EQ(pc.line.received(), "");
    bool shown = false;
    for (int row = 1; row <= 25; ++row)
        shown |= pc.row_text(row).find("No carrier..., Exiting with error level 99.") !=
                 std::string::npos;
    EXPECT_TRUE(shown);
}

// The time limit, with the caller's time counted from noon.
struct TimeLimit : Watchdog {
    void SetUp() override {
        Watchdog::SetUp();
        pc.door.state.startup.time_tracking = true;
        pc.door.state.startup.drop_file_loaded = true;
        pc.door.state.startup.start_hour = 12;
        pc.door.state.startup.start_minute = 0;
    }
};

TEST_F(TimeLimit, TwoMinuteWarningComesOncePerRun) {
    pc.door.state.startup.time_limit = 2;
    uint8_t got = 0;
    pc.timed.feed_at(pc.now() + 5 * S, "a");
    EXPECT_EQ(key(got), 0);
    const std::string warning =
        "\x1B[1A\x07\x07Warning: Less then 2 minutes remaining for this call.\x1B[1B\x1B[53D";
    EXPECT_EQ(pc.line.take_received(), warning);
    pc.timed.feed_at(pc.now() + 5 * S, "b");
    EXPECT_EQ(key(got), 0);
    EXPECT_EQ(got, 'b');
    EXPECT_EQ(pc.line.take_received(), "");
}

TEST_F(TimeLimit, EndsAtExactlyZeroMinutesLeft) {
    pc.door.state.startup.time_limit = 1;
    const int64_t start = pc.now();
    EXPECT_EQ(pc.run([&] { get_key(pc.door); }), 0);
    // At the first tick of 12:01, then 8 ticks of hang-up.
    EXPECT_GE(pc.now() - start, 60 * S);
    EXPECT_LE(pc.now() - start, 61 * S);
    EXPECT_EQ(pc.line.received(),
              "\x1B[0;37;40m\x0D\x0AYour time limit has expired, please call back tomorrow.");
}

TEST_F(TimeLimit, AKeyAtTheLimitDoesNotSaveTheCall) {
    pc.door.state.startup.time_limit = 1;
    uint8_t got = 0;
    pc.timed.feed_at(pc.now() + 59 * S, "a");
    EXPECT_EQ(key(got), 0);
    EXPECT_EQ(got, 'a');
    pc.timed.feed_at(pc.now() + 1 * S, "b");
    EXPECT_EQ(key(got), 0);
    EXPECT_NE(pc.line.received().find("Your time limit has expired"), std::string::npos);
}

TEST(NoDropFile, NoTimeLimitEndsTheCallEvenInItsFirstMinuteAfterMidnight) {
    // Without a drop file the caller's time is all 0: at 00:00 minutes_left
    // is exactly 0, and afterwards below 0. Neither ends the run.
    DoorPc::Setup midnight;
    midnight.start_us = platform::Clock::make_us(2026, 12, 22, 0, 0, 5);
    DoorPc pc(midnight);
    pc.make_local();
    ASSERT_FALSE(pc.door.state.startup.drop_file_loaded);
    ASSERT_TRUE(pc.door.state.startup.time_tracking);
    ASSERT_EQ(runtime::minutes_left(pc.door), 0);
    uint8_t got = 0;
    pc.keyboard.push_key(platform::PcKey{'n', 0x31, 0}, pc.now() + 150 * S);
    EXPECT_EQ(pc.run([&] { got = get_key(pc.door); }), 0);
    EXPECT_EQ(got, 'n');
    EXPECT_GE(pc.now(), platform::Clock::make_us(2026, 12, 22, 0, 2, 35));
    EXPECT_EQ(pc.screen_text().find("time limit"), std::string::npos);
}

}  // namespace
