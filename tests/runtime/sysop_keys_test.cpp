// The sysop's hot keys: the whole key table with and without Shift, the
// bounds of the level and the time, the marks and their sounds, the ends of
// a call, chat, the file-name prompt and the screen-lines switch.
#include "runtime/sysop_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/input.hpp"
#include "runtime/output.hpp"
#include "runtime/startup.hpp"
#include "runtime/status_bar.hpp"
#include "support/door_pc.hpp"

namespace {

using platform::dos_ax;
using platform::KB_LEFT_SHIFT;
using platform::KB_RIGHT_SHIFT;
using platform::PcKey;
using runtime::DropFileRecord;
using test_support::DoorPc;
using namespace runtime;
namespace dos_fn = platform::dos_fn;
namespace dos_al = platform::dos_al;

// The machine's clock counts microseconds, so this is one millisecond.
constexpr int64_t MS = 1000;
// Outside the range of a DOS exit code, which is one byte.
constexpr int NO_END = -1;

// The BIOS form of a folded key code: an extended key's scan code.
PcKey extended(uint8_t code, uint8_t shift = 0) {
    // Code 202, for one, becomes scan code 74. The character byte 0 marks the key as extended.
    return PcKey{0, static_cast<uint8_t>(code - 128), shift};
}
PcKey typed(char c) {
    return PcKey{static_cast<uint8_t>(c), 0, 0};
}

// A door with a remote caller, whose line shows what is sent. Time tracking is off because several
// tests set the limit to 0 or below, which must not end the call in between. Colours 5 and 6 are
// the ones the chat uses for the sysop and the caller.
struct KeysTest : ::testing::Test {
    DoorPc pc;
    void SetUp() override {
        pc.make_remote();
        pc.door.state.startup.time_tracking = false;
        pc.door.config.set_text(HostConfigRecord::BOARD_NAME, "Brumvale BBS", 30);
        pc.door.config.set_color(5, "\x1B[1;33m");
        pc.door.config.set_color(6, "\x1B[1;36m");
    }
    // Types the key at the local keyboard and offers it to the handler as
    // the wait does: read, then handled with the key's own Shift state.
    // The exit code when the key ended the program, else NO_END; `taken`
    // says whether the handler took it. The characters of `then` are typed
    // right after the key.
    int press(PcKey k, std::string_view then = {}, bool* taken = nullptr) {
        pc.keyboard.push_key(k);
        // Typed ahead, because chat and the file-name prompt keep reading keys inside the handler
        // and would find none later.
        type_local(then);
        bool t = false;
        int code = NO_END;
        try {
            uint8_t key = read_local_key(pc.door);
            t = handle_sysop_key(pc.door, key);
        } catch (const platform::HaltUnwind& h) {
            // A halt leaves the program as this exception. The handler has not returned then, so
            // the key is counted as taken by hand.
            code = h.code;
            t = true;
        }
        if (taken) *taken = t;
        return code;
    }
    bool taken(PcKey k) {
        bool t = false;
        press(k, {}, &t);
        return t;
    }
    void type_local(std::string_view s) {
        for (char c : s) pc.keyboard.push_key(typed(c));
    }
    uint16_t level() { return pc.door.drop.security_level(); }
};

// --- the table ------------------------------------------------------------------

TEST_F(KeysTest, EveryKeyOfTheTableWithAndWithoutShift) {
    // Without Shift the cursor and editing keys belong to the application. Alt-C, T, Q, H and L
    // are left out here, as they wait for more keys or end the call.
    struct Case {
        uint8_t key;
        bool needs_shift;
    };
    const Case table[] = {
        {KEY_F1, false},     {KEY_F1 + 1, false}, {KEY_F1 + 2, false}, {KEY_F1 + 3, false},
        {KEY_F1 + 4, false}, {KEY_F1 + 5, false}, {KEY_F1 + 6, false}, {KEY_F1 + 7, false},
        {KEY_F1 + 8, false}, {KEY_F10, false},    {KEY_INSERT, true},  {KEY_DELETE, true},
        {KEY_HOME, true},    {KEY_END, true},     {KEY_PGUP, true},    {KEY_PGDN, true},
        {KEY_UP, true},      {KEY_DOWN, true},    {KEY_RIGHT, true},   {KEY_LEFT, true},
        {KEY_ALT_G, false},  {KEY_ALT_S, false},  {KEY_ALT_J, false},
    };
    for (const Case& c : table) {
        for (uint8_t shift : {uint8_t{0}, KB_LEFT_SHIFT, KB_RIGHT_SHIFT}) {
            SCOPED_TRACE(testing::Message() << "key " << int(c.key) << " shift " << int(shift));
            // Either Shift key is enough, and keys that do not need it are taken with it as well.
            EXPECT_EQ(taken(extended(c.key, shift)), !c.needs_shift || shift != 0);
        }
    }
    // Keys outside the table go to the application, also with Shift; so
    // do characters, and the Shift keys' neighbours in the table's codes.
    for (uint8_t code : {uint8_t{KEY_F10 + 1}, uint8_t{202}, uint8_t{204}, uint8_t{206},
                         uint8_t{212}, uint8_t{145}, uint8_t{186}}) {
        for (uint8_t shift : {uint8_t{0}, KB_LEFT_SHIFT}) {
            SCOPED_TRACE(testing::Message() << "key " << int(code) << " shift " << int(shift));
            EXPECT_FALSE(taken(extended(code, shift)));
        }
    }
    for (char c : std::string("aQ \r\x1B")) EXPECT_FALSE(taken(typed(c))) << int(c);
}

TEST_F(KeysTest, KeysThatTakeTheirTimeOrEndTheCall) {
    // Chat and the file prompt need a key to finish; the three ends give
    // their exit codes.
    EXPECT_EQ(press(extended(KEY_ALT_C), "\x1B"), NO_END);
    bool t = false;
    EXPECT_EQ(press(extended(KEY_ALT_T), "\x1B", &t), NO_END);
    EXPECT_TRUE(t);
    EXPECT_EQ(press(extended(KEY_ALT_Q)), 1);
    pc.line.set_carrier(true);
    EXPECT_EQ(press(extended(KEY_ALT_H)), 0);
    EXPECT_EQ(press(extended(KEY_ALT_L)), 0);
}

TEST_F(KeysTest, InsertWithoutShiftReachesTheApplication) {
    pc.keyboard.push_key(extended(KEY_INSERT));
    uint8_t got = 0;
    // get_key offers a local key to the handler first and returns it if the handler does not take
    // it.
    EXPECT_EQ(pc.run([&] { got = get_key(pc.door); }), 0);
    EXPECT_EQ(got, KEY_INSERT);
    EXPECT_EQ(pc.door.drop.vip(), 0);
}

TEST_F(KeysTest, SysopKeysOffSendsEveryKeyToTheApplication) {
    pc.door.state.watchdog.sysop_keys_off = true;
    pc.keyboard.push_key(extended(KEY_F1));
    uint8_t got = 0;
    EXPECT_EQ(pc.run([&] { got = get_key(pc.door); }), 0);
    // With the handler at work, F1 would have drawn the bar and not come back from get_key.
    EXPECT_EQ(got, KEY_F1);
    EXPECT_FALSE(pc.door.state.output.top_lines_active);
}

TEST_F(KeysTest, FunctionKeysShowThePagesAndF10RemovesTheBar) {
    for (int page = 1; page <= 9; ++page) {
        press(extended(static_cast<uint8_t>(KEY_F1 + page - 1)));
        EXPECT_EQ(pc.door.state.bar.bar_page, page);
        EXPECT_TRUE(pc.door.state.output.top_lines_active);
        // The expected text is built without drawing. Its carets are marks that take no place on
        // the screen, so they are dropped before comparing.
        BarLines want = bar_page_lines(pc.door, static_cast<uint8_t>(page));
        std::string shown;
        for (char c : want.line1.view())
            if (c != '^') shown += c;
        EXPECT_EQ(pc.row_text(1).substr(0, shown.size()), shown) << page;
    }
    press(extended(KEY_F10));
    EXPECT_FALSE(pc.door.state.output.top_lines_active);
    // F10 keeps the page number, which is how a later prompt can bring the same page back.
    EXPECT_EQ(pc.door.state.bar.bar_page, 9);
    EXPECT_EQ(pc.line.take_received(), "");  // the bar is never sent
}

// --- the caller's account --------------------------------------------------------

TEST_F(KeysTest, SecurityLevelStepsOfFiveWithinTheByte) {
    struct Case {
        uint16_t from;
        uint8_t key;
        uint16_t to;
    };
    // 253 + 5 stops at 255. From 65535 a 16-bit sum would wrap round to 4, and the result must
    // still be 255. A level over a byte's range, such as 300, goes to 255 upwards but to 0
    // downwards, not to 295.
    const Case cases[] = {
        {20, KEY_PGUP, 25}, {253, KEY_PGUP, 255}, {255, KEY_PGUP, 255}, {300, KEY_PGUP, 255},
        {20, KEY_PGDN, 15}, {300, KEY_PGDN, 0},   {3, KEY_PGDN, 0},     {5, KEY_PGDN, 0},
        {0, KEY_PGDN, 0},   {65535, KEY_PGUP, 255},
    };
    for (const Case& c : cases) {
        pc.door.drop.set_security_level(c.from);
        press(extended(c.key, KB_LEFT_SHIFT));
        EXPECT_EQ(level(), c.to) << c.from << " key " << int(c.key);
    }
}

TEST_F(KeysTest, TimeLimitWithinZeroTo999) {
    struct Case {
        int16_t from;
        uint8_t key;
        int16_t to;
    };
    // Whatever falls outside is brought to the nearer end: 1440 + 1 gives 999, and -5 + 1 gives 0,
    // not -4. 32767 + 1 and -32768 - 5 do not fit 16 bits, so the sum has to be made in a wider
    // type before it is compared.
    const Case cases[] = {
        {30, KEY_UP, 31},     {30, KEY_DOWN, 29},   {30, KEY_RIGHT, 35}, {30, KEY_LEFT, 25},
        {1440, KEY_UP, 999},  {998, KEY_RIGHT, 999}, {-5, KEY_DOWN, 0},  {-5, KEY_UP, 0},
        {3, KEY_LEFT, 0},     {0, KEY_DOWN, 0},     {32767, KEY_UP, 999}, {-32768, KEY_LEFT, 0},
    };
    for (const Case& c : cases) {
        pc.door.state.startup.time_limit = c.from;
        press(extended(c.key, KB_RIGHT_SHIFT));
        EXPECT_EQ(pc.door.state.startup.time_limit, c.to) << c.from << " key " << int(c.key);
    }
}

TEST_F(KeysTest, LevelAndTimeAreRedrawnInPlaceOnPageTwoWithAClick) {
    pc.door.drop.set_security_level(20);
    // The machine's clock starts at noon, so no time has passed and the minutes left equal the
    // limit.
    pc.door.state.startup.start_hour = 12;
    pc.door.state.startup.time_limit = 30;
    press(extended(KEY_F1 + 1));
    pc.speaker.clear_tones();
    press(extended(KEY_PGUP, KB_LEFT_SHIFT));
    // Position 6 of the row is column 7, where page 2 has the level's field of three places; the
    // time has the same columns in row 2.
    EXPECT_EQ(pc.row_text(1).substr(6, 3), " 25");
    EXPECT_EQ(pc.attr_at(7, 1), 0x74);
    // The click: 200 Hz for 5 ms.
    ASSERT_EQ(pc.speaker.tones().size(), 2u);
    EXPECT_EQ(pc.speaker.tones()[0].hz, 200u);
    EXPECT_EQ(pc.speaker.tones()[1].hz, 0u);
    EXPECT_EQ(pc.speaker.tones()[1].at_us - pc.speaker.tones()[0].at_us, 5 * MS);

    press(extended(KEY_LEFT, KB_LEFT_SHIFT));
    EXPECT_EQ(pc.row_text(2).substr(6, 3), " 25");
    // On another page nothing is drawn, but the value changes.
    press(extended(KEY_F1));
    const std::string row1 = pc.row_text(1);
    press(extended(KEY_PGUP, KB_LEFT_SHIFT));
    EXPECT_EQ(pc.row_text(1), row1);
    EXPECT_EQ(level(), 30);
}

TEST_F(KeysTest, TakingTimeAwayDoesNotEndTheCallAtOnce) {
    // On here, unlike in the fixture, since the time check is what could end the call.
    pc.door.state.startup.time_tracking = true;
    pc.door.state.startup.start_hour = 11;
    pc.door.state.startup.start_minute = 58;
    pc.door.state.startup.time_limit = 3;
    press(extended(KEY_F1 + 1));
    // 1 minute left, minus 5 (the limit stops at 0): the bar shows -2 and
    // the wait goes on.
    pc.keyboard.push_key(extended(KEY_LEFT, KB_LEFT_SHIFT));
    // The x comes 10 ms later, so the wait has to go round with the time already overrun before it
    // can return.
    pc.keyboard.push_key(typed('x'), pc.now() + 10 * MS);
    uint8_t got = 0;
    EXPECT_EQ(pc.run([&] { got = get_key(pc.door); }), 0);
    EXPECT_EQ(got, 'x');
    EXPECT_EQ(pc.door.state.startup.time_limit, 0);
    EXPECT_EQ(minutes_left(pc.door), -2);
    EXPECT_EQ(pc.row_text(2).substr(5, 5), "[ -2]");
}

TEST_F(KeysTest, VipMarkTogglesWithItsMarkAndAClick) {
    press(extended(KEY_F1));
    pc.speaker.clear_tones();
    press(extended(KEY_INSERT, KB_LEFT_SHIFT));
    EXPECT_EQ(pc.door.drop.vip(), 1);
    EXPECT_EQ(pc.char_at(78, 1), 0x04);
    // 0xFA is the blink bit, background 7 and bright green; 0x70, when the mark is gone, is the
    // bar's plain colour.
    EXPECT_EQ(pc.attr_at(78, 1), 0xFA);
    EXPECT_EQ(pc.speaker.tones().size(), 2u);
    press(extended(KEY_INSERT, KB_LEFT_SHIFT));
    EXPECT_EQ(pc.door.drop.vip(), 0);
    EXPECT_EQ(pc.char_at(78, 1), ' ');
    EXPECT_EQ(pc.attr_at(78, 1), 0x70);
}

TEST_F(KeysTest, KillMarkSweepsDownWhenSetAndUpWhenCleared) {
    press(extended(KEY_F1 + 1));
    for (bool set : {true, false}) {
        pc.speaker.clear_tones();
        const int64_t start = pc.now();
        press(extended(KEY_DELETE, KB_LEFT_SHIFT));
        EXPECT_EQ(pc.door.drop.kill_user(), set ? 1 : 0);
        EXPECT_EQ(pc.char_at(62, 2), set ? 0x04 : ' ');
        // The 1.19 MHz timer's divisor gives some 300 distinct tones on
        // the way, each within a few hertz of the step's, then silence.
        const auto& tones = pc.speaker.tones();
        // The divisors run from about 1193182 / 4000 = 298 to 1193182 / 2000 = 597, so many
        // neighbouring steps give the same tone and do not appear as a new entry.
        ASSERT_GT(tones.size(), 250u);
        // Two neighbouring divisors near 4000 Hz lie some 13 Hz apart, hence the margin of 8.
        EXPECT_NEAR(tones.front().hz, set ? 4000 : 2000, 8);
        EXPECT_NEAR(tones[tones.size() - 2].hz, set ? 2000 : 4000, 8);
        for (std::size_t i = 1; i + 1 < tones.size(); ++i)
            EXPECT_TRUE(set ? tones[i].hz < tones[i - 1].hz : tones[i].hz > tones[i - 1].hz) << i;
        EXPECT_EQ(tones.back().hz, 0u);
        // From 2000 to 4000 Hz, both included, are 2001 steps, which at 1 ms each give this lower
        // bound.
        EXPECT_GE(pc.now() - start, 2001 * MS);
        EXPECT_LT(pc.now() - start, 2100 * MS);
    }
}

TEST_F(KeysTest, ShiftHomeRingsTheCallersBell) {
    press(extended(KEY_HOME, KB_LEFT_SHIFT));
    EXPECT_EQ(pc.line.take_received(), "\x07");
}

TEST_F(KeysTest, AltSClearsBothScreens) {
    output_text(pc.door, "hello");
    pc.line.take_received();
    press(extended(KEY_ALT_S));
    EXPECT_EQ(pc.line.take_received(), pc.door.state.startup.clear_screen_sequence.str());
    EXPECT_EQ(pc.trimmed_row(1), "");
}

TEST_F(KeysTest, AltGSendsEightToTwentyTwoHighCharacters) {
    std::vector<bool> lengths(23);
    for (int i = 0; i < 200; ++i) {
        press(extended(KEY_ALT_G));
        std::string got = pc.line.take_received();
        // Must stop the test, not just fail it: a longer text would index past the end of lengths.
        ASSERT_GE(got.size(), 8u);
        ASSERT_LE(got.size(), 22u);
        lengths[got.size()] = true;
        for (char c : got) {
            EXPECT_GE(static_cast<uint8_t>(c), 33);
            EXPECT_LE(static_cast<uint8_t>(c), 254);
        }
    }
    // With 15 lengths equally likely, 200 tries miss a given one about once in a million runs, so
    // both ends can be demanded.
    EXPECT_TRUE(lengths[8] && lengths[22]);
}

namespace {

// The DOS standard handles of the door on host files for a while, as a
// shell's redirection would put them.
struct StandardFiles {
    DoorPc& pc;
    // Duplicates of the door's own handles 0 to 2, kept open until the destructor puts them back.
    uint16_t kept[3] = {};
    platform::Regs dos(uint16_t ax, platform::Regs r = {}) {
        r.ax = ax;
        pc.machine.intr(0x21, r);
        return r;
    }
    StandardFiles(DoorPc& p, const std::string& in, const std::string& out) : pc(p) {
        // Handle 1 creates the output file and handle 2 then opens the same one, so the order of
        // the loop matters.
        const std::string names[3] = {in, out, out};
        for (uint16_t h = 0; h < 3; ++h) {
            std::string path = (pc.host.path() / names[h]).string();
            for (size_t i = 0; i < path.size(); ++i)
                pc.machine.poke8(0x9F00, static_cast<uint16_t>(i), path[i]);
            // DOS wants the path at DS:DX, ended by a zero byte; DX stays 0, the start of the
            // segment the path was written to.
            pc.machine.poke8(0x9F00, static_cast<uint16_t>(path.size()), 0);
            platform::Regs r;
            r.ds = 0x9F00;
            platform::Regs o = dos(h == 0   ? dos_ax(dos_fn::OPEN_FILE, dos_al::OPEN_READ)
                                   : h == 1 ? dos_ax(dos_fn::CREATE_FILE)
                                            : dos_ax(dos_fn::OPEN_FILE, dos_al::OPEN_WRITE),
                                   r);
            if (h == 2)
                dos(dos_ax(dos_fn::SEEK_HANDLE, dos_al::SEEK_FROM_END), (r = {}, r.bx = o.ax, r));
            // The old handle is duplicated before the next call takes its number away, since
            // forcing a duplicate onto h closes what h stood for.
            platform::Regs d;
            d.bx = h;
            kept[h] = dos(dos_ax(dos_fn::DUPLICATE_HANDLE), d).ax;
            platform::Regs f;
            f.bx = o.ax;
            f.cx = h;
            dos(dos_ax(dos_fn::FORCE_DUPLICATE), f);
            // After the forced duplicate, h refers to the open file by itself, so the first handle
            // can go.
            platform::Regs c;
            c.bx = o.ax;
            dos(dos_ax(dos_fn::CLOSE_HANDLE), c);
        }
    }
    // The same two steps turned round: each kept duplicate goes back onto its number, then is
    // closed.
    ~StandardFiles() {
        for (uint16_t h = 0; h < 3; ++h) {
            platform::Regs f;
            f.bx = kept[h];
            f.cx = h;
            dos(dos_ax(dos_fn::FORCE_DUPLICATE), f);
            platform::Regs c;
            c.bx = kept[h];
            dos(dos_ax(dos_fn::CLOSE_HANDLE), c);
        }
    }
};

// Sees the EXEC call go by: what the door looked like while the child ran.
struct WhileTheChildRuns {
    DoorPc& pc;
    // The interrupt 0x21 service found at construction. Calls are passed on to it, and the
    // destructor puts it back.
    platform::Vector dos;
    std::function<void()> then;
    explicit WhileTheChildRuns(DoorPc& p) : pc(p), dos(p.machine.get_vector(0x21)) {
        p.machine.set_vector(0x21, {&WhileTheChildRuns::service, this});
    }
    ~WhileTheChildRuns() { pc.machine.set_vector(0x21, dos); }
    static void service(void* ctx, platform::Regs& r) {
        auto* w = static_cast<WhileTheChildRuns*>(ctx);
        // AH 0x4B is the DOS EXEC call. The check comes before the call is passed on, so then runs
        // when the door has made its preparations and the child has not started yet.
        if (r.ah() == 0x4B && w->then) w->then();
        w->dos.fn(w->dos.ctx, r);
    }
};

}  // namespace

TEST_F(KeysTest, TheDosShellRunsWithThePortPutAsideAndThrowsAwayWhatWasTyped) {
    pc.host.write("SHELL.IN", "echo in the shell $PWD\nEXIT\n");
    bool ran = false;
    // Points into the machine's memory, where the record can be overwritten; port_before is a copy
    // outside it.
    const auto* port = reinterpret_cast<const char*>(pc.door.state.startup.door_port);
    const std::string port_before(port, sizeof(comm::PortRecord));
    {
        // Ahead of the execution module's start, as DOS is at the door's.
        WhileTheChildRuns spy(pc);
        pc.door.exec.init();
        // Destroyed before spy, so its handle calls still pass through the hook, and both are gone
        // when the checks begin.
        StandardFiles files(pc, "SHELL.IN", "SHELL.OUT");
        // Free blocks are those with owner 0 in the DOS memory chain. A block has a header of one
        // paragraph, so its contents begin at seg + 1 and run for size times 16 bytes.
        spy.then = [&] {
            ran = true;
            EXPECT_FALSE(pc.line.active());
            // The door's memory is given up: what is free now is anybody's.
            for (const platform::McbInfo& b : pc.dos.memory_chain())
                if (b.owner == 0) std::memset(pc.machine.mem(b.seg + 1, 0), 0xCC, b.size * 16u);
            // The record has changed, so it lay in memory the door gave up. Only a copy put aside
            // can bring it back.
            EXPECT_NE(std::string(port, sizeof(comm::PortRecord)), port_before);
            // Typed meanwhile, on both sides.
            pc.keyboard.push_key(typed('x'));
            pc.line.feed("yz");
        };
        EXPECT_EQ(press(extended(KEY_ALT_J)), NO_END);
    }
    EXPECT_TRUE(ran);
    // The port record came back (it was overwritten meanwhile): its sizes
    // as they were, and the caller's texts went through it.
    const comm::PortRecord& after = *pc.door.state.startup.door_port;
    comm::PortRecord before;
    std::memcpy(static_cast<void*>(&before), port_before.data(), sizeof before);
    EXPECT_EQ(after.in_size, before.in_size);
    EXPECT_EQ(after.out_size, before.out_size);
    EXPECT_EQ(after.options, before.options);
    EXPECT_TRUE(pc.line.active());
    EXPECT_EQ(pc.line.deactivations(), 1);
    EXPECT_EQ(pc.line.take_received(), "SysOp has left the building...Thnx for waiting.");
    // Neither the x nor the yz typed during the shell is left to read.
    EXPECT_FALSE(runtime::key_available(pc.door));
    std::string out = pc.host.read("SHELL.OUT");
    EXPECT_NE(out.find("in the shell " + std::filesystem::canonical(pc.host.path()).string()),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Type \"EXIT\" to return to Vorlix Version 2.66\n"), std::string::npos)
        << out;
}

// --- ends of the call ----------------------------------------------------------------

TEST_F(KeysTest, QuitTellsTheCallerCountsDownAndKeepsTheLine) {
    pc.door.drop.set_security_level(20);
    // As the door's opening leaves the port: DTR stays up at its close.
    pc.comm.clear_port_options(*pc.door.state.startup.door_port, comm::PORT_DROP_ON_CLOSE);
    const int64_t start = pc.now();
    // Shutdown is part of this run because the port is closed there, and the state of DTR at the
    // close is what is looked at.
    int code = pc.run_with_shutdown([&] {
        pc.keyboard.push_key(extended(KEY_ALT_Q));
        get_key(pc.door);
    });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(pc.line.take_received(),
              "\x1B[0;1;37;40m" + pc.door.state.startup.clear_screen_sequence.str() +
                  "\x07\r\nThe Sysop is throwing you uut of the door!\r\n"
                  "Standby as control returns to Brumvale BBS\r\n5 4 3 2 1 Poff!");
    EXPECT_GE(pc.now() - start, 1000 * MS);
    // 0 means DTR has not been dropped; after a hang-up the time of the drop stands here.
    EXPECT_EQ(pc.timed.dtr_dropped_at, 0);
    EXPECT_TRUE(pc.line.dtr_at_close());
}

TEST_F(KeysTest, HangUpDropsTheLine) {
    int code = pc.run_with_shutdown([&] {
        pc.keyboard.push_key(extended(KEY_ALT_H));
        get_key(pc.door);
    });
    EXPECT_EQ(code, 0);
    EXPECT_NE(pc.timed.dtr_dropped_at, 0);
}

TEST_F(KeysTest, LockOutSetsLevelZeroShowsTheScreenAndHangsUp) {
    pc.door.config.set_text(HostConfigRecord::DISPLAY_DIR, pc.host.path().string() + "/");
    pc.host.write("LOCKOUT.ASC", "You are locked out.");
    pc.door.drop.set_security_level(20);
    int code = pc.run([&] {
        pc.keyboard.push_key(extended(KEY_ALT_L));
        get_key(pc.door);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(level(), 0);
    EXPECT_NE(pc.line.take_received().find("You are locked out."), std::string::npos);
    EXPECT_NE(pc.timed.dtr_dropped_at, 0);
}

// --- chat ------------------------------------------------------------------------------

TEST_F(KeysTest, ChatEchoesEachSideInItsColourUntilEsc) {
    pc.door.config.set_text(HostConfigRecord::DISPLAY_DIR, pc.host.path().string() + "/");
    pc.host.write("CHATSTART.ASC", "[chat]");
    pc.host.write("CHATEND.ASC", "(end)");
    // The caller's keys come 100 ms later, when the sysop's typed-ahead keys are done, which fixes
    // the order of the echoes.
    pc.timed.feed_at(pc.now() + 100 * MS, "yo\x1B");
    EXPECT_EQ(press(extended(KEY_ALT_C), "hi\b\r"), NO_END);
    const std::string Y = "\x1B[1;33m", C = "\x1B[1;36m";
    // An echo has its side's colour in front. Backspace sends one step left and a blank, then the
    // colour and a step back, so the i is wiped on the caller's screen too. Enter sends a whole
    // line end before its coloured echo, and the caller's closing ESC is echoed like the other
    // keys.
    EXPECT_EQ(pc.line.take_received(), "[chat]\r\n" + Y + "h" + Y + "i" + "\x1B[1D " + Y + "\b" +
                                           "\r\n" + Y + "\r" + C + "y" + C + "o" + C + "\x1B" +
                                           "(end)\r\n");
    // "h" stays, "i" was rubbed out; the caller's line below in cyan.
    EXPECT_EQ(pc.trimmed_row(1), "[chat]");
    EXPECT_EQ(pc.trimmed_row(2), "h");
    EXPECT_EQ(pc.attr_at(1, 2), 0x0E);
    EXPECT_EQ(pc.row_text(3).substr(0, 2), "yo");
    EXPECT_EQ(pc.attr_at(1, 3), 0x0B);
}

TEST_F(KeysTest, ChatEndsWithTheLocalEscAndTheCallersBackspaceRubsOut) {
    pc.timed.feed_at(pc.now() + 10 * MS, "ab\x08");
    pc.keyboard.push_key(extended(KEY_ALT_C));
    // Well after the caller's keys, or get_key would take it for the
    // start of a sequence that goes on with them.
    pc.keyboard.push_key(typed('\x1B'), pc.now() + 1000 * MS);
    // Called without press, which types its keys at once and could not hold the ESC back.
    EXPECT_EQ(pc.run([&] { handle_sysop_key(pc.door, read_local_key(pc.door)); }), 0);
    EXPECT_EQ(pc.trimmed_row(1), "a");
    // No end text is shown here, so the echoed ESC is the last byte sent.
    EXPECT_EQ(pc.line.take_received().back(), '\x1B');
}

// DEL, what most clients send for Backspace, rubs out as Backspace does,
// from either side.
TEST_F(KeysTest, ChatTakesDelAsBackspaceFromEitherSide) {
    pc.door.config.set_text(HostConfigRecord::DISPLAY_DIR, pc.host.path().string() + "/");
    pc.timed.feed_at(pc.now() + 100 * MS, "yoz\x7F\x1B");
    EXPECT_EQ(press(extended(KEY_ALT_C), "hix\x7F\r"), NO_END);
    const std::string Y = "\x1B[1;33m", C = "\x1B[1;36m";
    // DEL sends "\b" in its echo and not its own code, so the result is the same as for Backspace.
    EXPECT_EQ(pc.line.take_received(), Y + "h" + Y + "i" + Y + "x" + "\x1B[1D " + Y + "\b" +
                                           "\r\n" + Y + "\r" + C + "y" + C + "o" + C + "z" +
                                           "\x1B[1D " + C + "\b" + C + "\x1B");
    EXPECT_EQ(pc.trimmed_row(1), "hi");
    EXPECT_EQ(pc.trimmed_row(2).substr(0, 2), "yo");
    EXPECT_EQ(pc.trimmed_row(2).find('z'), std::string::npos) << pc.trimmed_row(2);
}

TEST_F(KeysTest, CarrierLossInChatEndsWith99) {
    pc.timed.carrier_off_at(pc.now() + 100 * MS);
    // No key is typed: the wait inside the chat has to notice the loss by itself, and 99 is its
    // exit code.
    EXPECT_EQ(press(extended(KEY_ALT_C)), 99);
}

// --- the file-name prompt ------------------------------------------------------------

TEST_F(KeysTest, PromptEditsTheNameAndPutsThePageBack) {
    press(extended(KEY_F1 + 2));
    type_local("ab");
    pc.keyboard.push_key(typed('\b'));
    pc.keyboard.push_key(extended(KEY_ALT_Q));  // extended keys are nothing here
    pc.keyboard.push_key(PcKey{0x9A, 0, 0});     // 154, the last that counts
    pc.keyboard.push_key(PcKey{0x9B, 0, 0});     // 155: nothing
    pc.keyboard.push_key(typed('\t'));
    pc.keyboard.push_key(typed('\r'));
    std::string row1, row2;
    Text got;
    pc.keyboard.push_key(typed('x'));  // read by nobody: the prompt has ended
    got = prompt_file_name(pc.door, "[ ^Name?^ ]");
    // The b is rubbed out and the tab ignored, which leaves a and character 154.
    EXPECT_EQ(got, "a\x9A");
    EXPECT_EQ(pc.door.state.bar.bar_page, 3);
    EXPECT_EQ(pc.row_text(1).substr(0, 10), " UL Week [");
    EXPECT_EQ(pc.keyboard.buffered(), 1);
}

TEST_F(KeysTest, PromptRowsAndTheCursorOnTheField) {
    pc.crt.gotoxy(4, 12);
    pc.keyboard.push_key(typed('z'));
    bool checked = false;
    // Look at the screen while the prompt waits for its next key.
    pc.keyboard.push_key(typed('\x1B'), pc.now() + 100 * MS);
    // Looks at the screen from inside the wait, as the machine calls its devices while time goes
    // on.
    struct Peek : platform::Device {
        DoorPc& pc;
        bool& checked;
        Peek(DoorPc& p, bool& c) : pc(p), checked(c) { pc.machine.add_device(this); }
        ~Peek() override { pc.machine.remove_device(this); }
        void service() override {
            // Due at 50 ms: the z typed at once is on the screen by then, and the ESC at 100 ms
            // has not come. checked keeps it to one look.
            if (checked || pc.now() < 50 * MS + test_support::noon()) return;
            checked = true;
            std::string rule(80, '\xC4');
            std::string title = "[ Name? ]";
            // 80 - 11 characters of rule, 34 before and 35 after; the
            // carets count in the length, not on the screen.
            std::string row1 = " " + std::string(34, '\xC4') + title + std::string(35, '\xC4');
            EXPECT_EQ(pc.row_text(1), row1 + " ");
            // The field has 76 places: the z, then 75 filler dots. With the brackets and blanks
            // that makes 80 columns.
            EXPECT_EQ(pc.row_text(2), " [z" + std::string(75, '\xFA') + "] ");
            EXPECT_EQ(pc.attr_at(3, 2), 0x74);
            EXPECT_EQ(pc.attr_at(4, 2), 0x74);
            EXPECT_EQ(pc.video.cursor().row, 1);
            EXPECT_EQ(pc.video.cursor().col, 3);
        }
    } peek(pc, checked);
    Text got = prompt_file_name(pc.door, "[ ^Name?^ ]");
    // Without this the test would pass even if the look had not taken place.
    EXPECT_TRUE(checked);
    EXPECT_EQ(got, "");
    // No page drawn yet: the prompt's rows stay; the cursor is back.
    EXPECT_EQ(pc.door.state.bar.bar_page, 0);
    EXPECT_EQ(pc.row_text(2).substr(0, 3), " [z");
    // The window starts two rows lower once the top lines are taken, so screen row 12 is row 10 of
    // the window.
    EXPECT_EQ(pc.crt.wherey(), 10);
    EXPECT_EQ(pc.crt.wherex(), 4);
}

TEST_F(KeysTest, PromptTakesAtMost76Characters) {
    type_local(std::string(80, 'n') + "\r");
    Text got = prompt_file_name(pc.door, "x");
    EXPECT_EQ(got.str(), std::string(76, 'n'));
}

TEST_F(KeysTest, PromptAfterF10BringsTheBarBack) {
    press(extended(KEY_F1));
    press(extended(KEY_F10));
    type_local("\x1B");
    prompt_file_name(pc.door, "x");
    // F10 had removed the bar but kept page 1, which the prompt draws again when it ends.
    EXPECT_TRUE(pc.door.state.output.top_lines_active);
    EXPECT_EQ(pc.row_text(1).substr(0, 7), " User [");
}

TEST_F(KeysTest, TypeFileShowsAnExistingFileWithTheMorePrompt) {
    pc.host.write("NOTES.TXT", "line one\r\nline two\r\n");
    std::filesystem::create_directory(pc.host.path() / "SUBDIR");
    press(extended(KEY_F1));
    for (const char* name : {"NOTES.TXT", "notes.txt"}) {
        press(extended(KEY_ALT_T), std::string(name) + "\r");
        EXPECT_EQ(pc.line.take_received(), "\r\nline one\r\nline two\r\n") << name;
    }
    for (const char* name : {"SUBDIR", "MISSING.TXT", "*.TXT", "NOTES.?XT", ""}) {
        press(extended(KEY_ALT_T), std::string(name) + "\r");
        EXPECT_EQ(pc.line.take_received(), "") << name;
        EXPECT_EQ(pc.row_text(1).substr(0, 7), " User [") << name;
    }
    // ESC drops the name although it is a valid one.
    press(extended(KEY_ALT_T), "NOTES.TXT\x1B");
    EXPECT_EQ(pc.line.take_received(), "");
}

TEST_F(KeysTest, PlainFileTest) {
    pc.host.write("A.TXT", "a");
    std::filesystem::create_directory(pc.host.path() / "D");
    EXPECT_TRUE(names_plain_file(pc.door, "A.TXT"));
    EXPECT_TRUE(names_plain_file(pc.door, (pc.host.path() / "A.TXT").string()));
    EXPECT_FALSE(names_plain_file(pc.door, "D"));
    // A DOS search for "A.*" would find A.TXT, so wildcards have to be refused and not just looked
    // up.
    EXPECT_FALSE(names_plain_file(pc.door, "A.*"));
    EXPECT_FALSE(names_plain_file(pc.door, "?.TXT"));
    EXPECT_FALSE(names_plain_file(pc.door, ""));
}

// --- the screen lines -----------------------------------------------------------------

struct ScreenLinesCase {
    platform::Adapter adapter;
    // Rows expected after the switch; 25 where the adapter has no taller screen.
    int tall_rows;
};

// Each case builds its own machine, since the adapter has to be chosen at construction, which the
// KeysTest fixture does not offer.
class ScreenLines : public ::testing::TestWithParam<ScreenLinesCase> {};

TEST_P(ScreenLines, ShiftEndSwitchesAndRedrawsTheBar) {
    DoorPc::Setup setup;
    setup.adapter = GetParam().adapter;
    DoorPc pc(setup);
    pc.make_local();
    if (GetParam().adapter == platform::Adapter::mono) pc.door.state.startup.mono_display = true;
    // The BIOS keeps the current video mode at 0040:0049; the second switch must come back to it.
    const int mode = pc.machine.peek8(0x40, 0x49);
    pc.crt.text_attr = 0x1E;
    show_bar_page(pc.door, 2);
    auto shift_end = [&] {
        pc.keyboard.push_key(extended(KEY_END, KB_LEFT_SHIFT));
        handle_sysop_key(pc.door, read_local_key(pc.door));
    };
    shift_end();
    EXPECT_EQ(pc.video.rows(), GetParam().tall_rows);
    EXPECT_EQ(pc.door.state.hotkeys.tall_screen, GetParam().tall_rows > 25);
    EXPECT_EQ(pc.crt.text_attr, 0x1E);
    // Counted from 0: rows 0 and 1 belong to the bar, so the window runs from 2 to the last row.
    EXPECT_EQ(pc.crt.win_top(), 2);
    EXPECT_EQ(pc.crt.win_bottom(), GetParam().tall_rows - 1);
    EXPECT_EQ(pc.row_text(1).substr(0, 6), " LvL [");
    shift_end();
    EXPECT_EQ(pc.video.rows(), 25);
    EXPECT_EQ(pc.machine.peek8(0x40, 0x49), mode);
    EXPECT_FALSE(pc.door.state.hotkeys.tall_screen);
    EXPECT_EQ(pc.crt.win_bottom(), 24);
    EXPECT_EQ(pc.row_text(1).substr(0, 6), " LvL [");
    // Without the bar the window is the whole screen.
    show_bar_page(pc.door, 10);
    shift_end();
    EXPECT_EQ(pc.crt.win_top(), 0);
    EXPECT_EQ(pc.crt.win_bottom(), GetParam().tall_rows - 1);
    EXPECT_EQ(pc.trimmed_row(1), "");
}

// Characters of 8 lines give 400 / 8 = 50 rows on VGA and 350 / 8 = 43 on EGA. CGA and mono stay
// at 25.
INSTANTIATE_TEST_SUITE_P(Adapters, ScreenLines,
                         ::testing::Values(ScreenLinesCase{platform::Adapter::vga, 50},
                                           ScreenLinesCase{platform::Adapter::ega, 43},
                                           ScreenLinesCase{platform::Adapter::cga, 25},
                                           ScreenLinesCase{platform::Adapter::mono, 25}));

TEST_F(KeysTest, AHotKeyRestartsTheInactivityPeriod) {
    pc.door.state.watchdog.inactivity_limit = 180;
    const int64_t start = pc.now();
    // F1 at 170 s: the 180 seconds count again from there.
    pc.keyboard.push_key(extended(KEY_F1), start + 170 * 1000 * MS);
    // The F1 is taken by the handler, so get_key ends here through the inactivity limit, at 170 +
    // 180 = 350 seconds. Without the restart it would end at 180.
    int code = pc.run([&] { get_key(pc.door); });
    EXPECT_EQ(code, 0);
    EXPECT_GE(pc.now() - start, 350 * 1000 * MS);
}

}  // namespace
