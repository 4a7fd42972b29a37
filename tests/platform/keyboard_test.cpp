// The keyboard: the BIOS buffer in the data area, the shift flags kept per
// key, INT 16h and its wait, and the sources (script, pipe).
#include "platform/host/key_input.hpp"
#include "platform/host/outside.hpp"
#include "platform/pc/keyboard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

using namespace platform;

namespace {

constexpr int64_t START = 795'000'000'000'000;  // some day in 1995, local time

class KeyboardTest : public testing::Test {
  protected:
    KeyboardTest() : m(Clock::virtual_at(START), &host_outside()), kb(m) { kb.install(); }

    Regs int16(uint8_t ah, uint16_t cx = 0) {
        Regs r;
        r.set_ah(ah);
        r.cx = cx;
        m.intr(0x16, r);
        return r;
    }
    uint16_t read() { return int16(0x00).ax; }
    uint8_t flags() { return m.peek8(0x40, 0x17); }

    Machine m;
    Keyboard kb;
};

}  // namespace

TEST_F(KeyboardTest, BufferLivesInTheDataAreaWrapsAndDropsWhenFull) {
    EXPECT_EQ(m.peek16(0x40, 0x1A), 0x1E);
    EXPECT_EQ(m.peek16(0x40, 0x1C), 0x1E);
    // Fill and empty it twice, so the pointers wrap at 003Dh.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 15; ++i) EXPECT_EQ(int16(0x05, 0x1E61 + i).al(), 0) << i;
        EXPECT_EQ(int16(0x05, 0x2C7A).al(), 1);  // the sixteenth is dropped
        EXPECT_EQ(kb.buffered(), 15);
        for (int i = 0; i < 15; ++i) EXPECT_EQ(read(), 0x1E61 + i);
        EXPECT_EQ(kb.buffered(), 0);
    }
    EXPECT_EQ(m.peek16(0x40, 0x1A), 0x1E + 2 * (30 % 16));
    EXPECT_EQ(m.peek16(0x40, 0x1A), m.peek16(0x40, 0x1C));

    // The words sit where a PC program looks for them, and setting the head
    // to the tail empties the buffer.
    int16(0x05, 0x1071);
    uint16_t at = m.peek16(0x40, 0x1A);
    EXPECT_EQ(m.peek16(0x40, at), 0x1071);
    m.poke16(0x40, 0x1A, m.peek16(0x40, 0x1C));
    EXPECT_TRUE(int16(0x01).zero);
}

TEST_F(KeyboardTest, TypedKeysWaitForRoomInsteadOfBeingLost) {
    std::string script;
    for (int i = 0; i < 26; ++i) script += static_cast<char>('a' + i);
    kb.push_bytes(script);
    m.service();
    EXPECT_EQ(kb.buffered(), 15);
    for (int i = 0; i < 26; ++i) EXPECT_EQ(read() & 0xFF, 'a' + i);
}

TEST_F(KeyboardTest, FlagsShowTheShiftStateOfEachKey) {
    m.poke8(0x40, 0x17, KB_NUM_LOCK);
    kb.push_bytes("\x1b[1;2A");  // Shift-Up
    kb.push_bytes("a");
    kb.push_bytes("\x1b[1;7P");  // Ctrl-Alt-F1
    m.service();

    EXPECT_EQ(read(), 0x4800);
    EXPECT_EQ(flags(), KB_NUM_LOCK | KB_LEFT_SHIFT);
    EXPECT_EQ(int16(0x02).al(), KB_NUM_LOCK | KB_LEFT_SHIFT);  // asking changes nothing
    EXPECT_EQ(flags(), KB_NUM_LOCK | KB_LEFT_SHIFT);

    EXPECT_EQ(read(), 0x1E61);
    EXPECT_EQ(flags(), KB_NUM_LOCK);

    Regs peek = int16(0x01);  // the next key is down while it waits
    EXPECT_FALSE(peek.zero);
    EXPECT_EQ(peek.ax, 0x6800);
    EXPECT_EQ(flags(), KB_NUM_LOCK | KB_CTRL | KB_ALT);
    EXPECT_EQ(read(), 0x6800);
    Regs ext = int16(0x12);
    EXPECT_EQ(ext.ah() & 0x03, 0x03);  // left Ctrl and left Alt held
    EXPECT_EQ(m.peek8(0x40, 0x18) & 0x03, 0x03);

    // Insert flips the insert state as it comes in.
    kb.push_bytes("\x1b[2~");
    m.service();
    EXPECT_EQ(flags() & KB_INSERT, KB_INSERT);
    EXPECT_EQ(read(), 0x5200);
    EXPECT_EQ(flags(), KB_NUM_LOCK | KB_INSERT);

    EXPECT_TRUE(int16(0x01).zero);  // nothing waits: every key is up
    EXPECT_EQ(flags(), KB_NUM_LOCK | KB_INSERT);
    EXPECT_EQ(m.peek8(0x40, 0x18) & 0x03, 0);
}

TEST_F(KeyboardTest, ReadWaitsThroughIdleUntilAKeyArrives) {
    kb.push_key(PcKey{0, 0x3B, 0}, START + 5 * Clock::US_PER_SECOND);
    EXPECT_TRUE(int16(0x01).zero);
    EXPECT_EQ(read(), 0x3B00);
    EXPECT_EQ(m.clock().now_us(), START + 5 * Clock::US_PER_SECOND);
}

TEST_F(KeyboardTest, LoneEscIsDecidedOnTheMachineClock) {
    kb.push_bytes("\x1b", START);
    kb.push_bytes("[A", START + 10'000);
    EXPECT_EQ(read(), 0x4800);  // one key: Up
    EXPECT_EQ(m.clock().now_us(), START + 10'000);

    int64_t t = START + Clock::US_PER_SECOND;
    kb.push_bytes("\x1b", t);
    kb.push_bytes("[A", t + 100'000);
    EXPECT_EQ(read(), 0x011B);  // Esc, as soon as its wait ran out
    EXPECT_EQ(m.clock().now_us(), t + KeyParser::ESC_WAIT_US);
    EXPECT_EQ(read(), 0x1A5B);
    EXPECT_EQ(read(), 0x1E41);
    EXPECT_TRUE(kb.sources_ended());
}

TEST_F(KeyboardTest, PipeSourceReadsToEndOfFileAndThenRests) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    kb.add_source(std::make_unique<FdKeySource>(fds[0]));
    ASSERT_EQ(write(fds[1], "\x1b[1;", 4), 4);
    m.service();
    EXPECT_TRUE(int16(0x01).zero);  // half a sequence: nothing yet
    ASSERT_EQ(write(fds[1], "2Ax\x1b", 4), 4);
    close(fds[1]);

    int64_t before = m.clock().now_us();
    EXPECT_EQ(read(), 0x4800);
    EXPECT_EQ(flags() & KB_MODIFIERS, KB_LEFT_SHIFT);
    EXPECT_EQ(read(), 0x2D78);
    EXPECT_EQ(read(), 0x011B);  // end of file decides the Esc without a wait
    EXPECT_EQ(m.clock().now_us(), before);
    EXPECT_TRUE(kb.sources_ended());

    // Ended: nothing to watch, and idle waits for the next tick as usual.
    WaitList watched;
    kb.wait_handles(watched);
    EXPECT_TRUE(watched.empty());
    m.idle();
    EXPECT_EQ(m.clock().now_us(), Machine::next_tick_us(before));
    EXPECT_TRUE(int16(0x01).zero);
    close(fds[0]);
}

TEST_F(KeyboardTest, ASourceIsNotReadWhileTheBufferIsFull) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    kb.add_source(std::make_unique<FdKeySource>(fds[0]));
    // A sequence across the boundary of the first read, then plenty more.
    std::string many = std::string(63, 'z') + "\x1b[A" + std::string(100, 'z');
    ASSERT_EQ(write(fds[1], many.data(), many.size()), static_cast<ssize_t>(many.size()));
    close(fds[1]);
    for (int i = 0; i < 5; ++i) m.idle();  // time passes while nobody reads keys
    WaitList watched;
    kb.wait_handles(watched);
    EXPECT_TRUE(watched.empty());  // keys wait for room: no wake-ups for the pipe
    std::vector<uint16_t> got;
    while (!int16(0x01).zero) got.push_back(read());
    ASSERT_EQ(got.size(), 164u);
    EXPECT_EQ(got[62], 0x2C7A);
    EXPECT_EQ(got[63], 0x4800);  // the sequence held together over the pause
    EXPECT_EQ(got[163], 0x2C7A);
    close(fds[0]);
}

TEST_F(KeyboardTest, TerminalSourceReadsARawTtyUntilItHangsUp) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int tty = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(tty, &t), 0);
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(tty, TCSANOW, &t), 0);
    kb.add_source(std::make_unique<FdKeySource>(tty));

    // What a terminal sends for Alt-x, Ctrl-Shift-F5, Enter.
    const char typed[] = "\x1bx\x1b[15;6~\r";
    ASSERT_EQ(write(master, typed, sizeof typed - 1), static_cast<ssize_t>(sizeof typed - 1));
    EXPECT_EQ(read(), 0x2D00);
    EXPECT_EQ(flags() & KB_MODIFIERS, KB_ALT);
    EXPECT_EQ(read(), 0x6200);
    EXPECT_EQ(flags() & KB_MODIFIERS, KB_CTRL | KB_LEFT_SHIFT);
    EXPECT_EQ(read(), 0x1C0D);

    // The far side goes away: the source ends instead of waking idle forever.
    close(master);
    for (int i = 0; i < 100 && !kb.sources_ended(); ++i) m.idle();
    EXPECT_TRUE(kb.sources_ended());
    WaitList watched;
    kb.wait_handles(watched);
    EXPECT_TRUE(watched.empty());
    close(tty);
}

TEST_F(KeyboardTest, RemovesItselfAndGivesBackTheVector) {
    Vector before = m.get_vector(0x16);
    {
        Keyboard other(m);
        other.install();
        EXPECT_NE(m.get_vector(0x16), before);
    }
    EXPECT_EQ(m.get_vector(0x16), before);
    m.idle();  // the machine holds no dangling device
}
