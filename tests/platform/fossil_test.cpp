// The resident FOSSIL driver's INT 14h service over a loop line whose far
// end the test holds: detection, bytes both ways, line settings, the driver
// information block, buffer limits, flow control, DTR and carrier loss.
#include "platform/pc/fossil.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace platform;
using namespace platform::fossil_fn;

namespace {

struct Rig {
    Machine m{Clock::virtual_at(Clock::make_us(1995, 3, 5, 12, 0, 0))};
    Fossil fossil{m};
    std::shared_ptr<LoopLine::Far> far;

    explicit Rig(FossilConfig config = {}, bool resident = true) {
        auto line = std::make_unique<LoopLine>();
        far = line->far();
        fossil.attach(1, std::move(line), config);
        if (resident) fossil.install();
    }
    Regs call(uint8_t fn, uint8_t al = 0, uint16_t port = 1) {
        Regs r;
        r.ax = static_cast<uint16_t>((fn << 8) | al);
        r.dx = port;
        m.intr(0x14, r);
        return r;
    }
    void run(int n = 3) {
        for (int i = 0; i < n; ++i) m.idle();
    }
    std::string receive_all() {
        std::string s;
        while (call(STATUS).ah() & FOSSIL_DATA_READY)
            s += static_cast<char>(call(RECEIVE_WAIT).al());
        return s;
    }
};

TEST(Fossil, AnswersItsSignatureOnlyWhenResidentAndForItsPorts) {
    Rig absent({}, false);
    EXPECT_EQ(absent.call(INIT).ax, 0x0400);
    EXPECT_FALSE(absent.far->opened);

    Rig rig;
    EXPECT_EQ(rig.call(INIT, 0, 0).ax, 0x0400);  // COM1: no line behind it
    EXPECT_EQ(rig.call(INIT, 0, 8).ax, 0x0400);
    rig.far->dtr = false;
    EXPECT_EQ(rig.call(INIT).ax, Fossil::SIGNATURE);
    EXPECT_TRUE(rig.far->opened);
    EXPECT_TRUE(rig.far->dtr);  // initialising raises DTR
}

TEST(Fossil, MovesBytesBothWaysAndReportsStatus) {
    Rig rig;
    rig.call(INIT);
    Regs r = rig.call(STATUS);
    EXPECT_EQ(r.ah(), FOSSIL_ROOM | FOSSIL_OUT_EMPTY);
    EXPECT_EQ(r.al(), FOSSIL_CTS | FOSSIL_DSR | FOSSIL_DCD);

    for (char c : std::string("Hi there")) rig.call(SEND_WAIT, static_cast<uint8_t>(c));
    EXPECT_EQ(rig.call(SEND_NO_WAIT, '!').ax, 1);
    rig.run();
    EXPECT_EQ(rig.far->take(), "Hi there!");

    EXPECT_EQ(rig.call(PEEK).ax, 0xFFFF);
    rig.far->send("key");
    rig.far->send_error('x', RX_PARITY);
    rig.run();
    EXPECT_EQ(rig.call(PEEK).ax, 'k');
    EXPECT_EQ(rig.call(PEEK).ax, 'k');  // a peek takes nothing
    r = rig.call(STATUS);
    EXPECT_EQ(r.ah() & (FOSSIL_DATA_READY | RX_PARITY), FOSSIL_DATA_READY | RX_PARITY);
    EXPECT_EQ(rig.call(STATUS).ah() & RX_PARITY, 0);  // errors are shown once
    EXPECT_EQ(rig.receive_all(), "keyx");

    rig.far->send("typed ahead");
    rig.run();
    rig.call(PURGE_INPUT);
    EXPECT_EQ(rig.call(PEEK).ax, 0xFFFF);
}

TEST(Fossil, SetsTheLineAndDescribesItselfInTheInformationBlock) {
    Rig rig({.in_size = 1000, .out_size = 2000, .baud = 2400});
    rig.call(INIT);
    EXPECT_EQ(rig.far->bps, 2400u);  // the rate asked for at power-on

    auto info = [&] {
        for (uint16_t i = 0; i < 21; ++i) rig.m.poke8(0x5000, i, 0xFF);
        Regs r;
        r.set_ah(DRIVER_INFO);
        r.cx = 21;
        r.dx = 1;
        r.es = 0x5000;
        r.di = 0;
        rig.m.intr(0x14, r);
        EXPECT_EQ(r.ax, Fossil::INFO_SIZE);
        return r;
    };
    info();
    EXPECT_EQ(rig.m.peek16(0x5000, 0), Fossil::INFO_SIZE);
    EXPECT_EQ(rig.m.peek8(0x5000, 2), Fossil::SPEC_VERSION);
    EXPECT_EQ(rig.m.peek8(0x5000, 18) >> 5, 5);  // 2400
    EXPECT_EQ(rig.m.peek8(0x5000, 19), 0xFF);    // only the block's own bytes
    uint16_t name_off = rig.m.peek16(0x5000, 4), name_seg = rig.m.peek16(0x5000, 6);
    std::string name;
    for (uint16_t i = 0; uint8_t c = rig.m.peek8(name_seg, name_off + i); ++i) name += char(c);
    EXPECT_EQ(name, Fossil::NAME);

    // 38400 bps, even parity, 8 data bits, 1 stop bit.
    Regs r = rig.call(SET_RATE, 0x3B);
    EXPECT_NE(r.ax, 0x003B);  // answered with the port's status
    EXPECT_EQ(rig.far->bps, 38400u);
    EXPECT_EQ(rig.far->lcr, 0x1B);
    rig.call(SET_RATE, 0x8A);  // 1200 bps, odd parity, 7 data bits, 1 stop bit
    EXPECT_EQ(rig.far->bps, 1200u);
    EXPECT_EQ(rig.far->lcr, 0x0A);

    rig.far->capacity = 0;  // the far end takes nothing for now
    rig.far->send("abc");
    rig.run();
    for (int i = 0; i < 5; ++i) rig.call(SEND_NO_WAIT, 'z');
    info();
    EXPECT_EQ(rig.m.peek8(0x5000, 18), 0x8A);
    EXPECT_EQ(rig.m.peek16(0x5000, 8), 1000);
    EXPECT_EQ(rig.m.peek16(0x5000, 10), 997);
    EXPECT_EQ(rig.m.peek16(0x5000, 12), 2000);
    EXPECT_EQ(rig.m.peek16(0x5000, 14), 1995);
}

TEST(Fossil, AFullOutputBufferRefusesWithoutWaitingAndPurges) {
    Rig rig({.in_size = 64, .out_size = 8, .baud = {}});
    rig.call(INIT);
    rig.far->capacity = 0;
    int taken = 0;
    while (rig.call(SEND_NO_WAIT, 'q').ax == 1 && taken < 100) ++taken;
    EXPECT_EQ(taken, 8);
    EXPECT_EQ(rig.call(STATUS).ah() & (FOSSIL_ROOM | FOSSIL_OUT_EMPTY), 0);
    rig.far->capacity = 4;
    rig.run();
    EXPECT_EQ(rig.far->take(), "qqqq");
    EXPECT_EQ(rig.call(STATUS).ah() & (FOSSIL_ROOM | FOSSIL_OUT_EMPTY), FOSSIL_ROOM);
    rig.call(PURGE_OUTPUT);
    rig.far->capacity = SIZE_MAX;
    rig.run();
    EXPECT_EQ(rig.far->take(), "");
    EXPECT_EQ(rig.call(STATUS).ah() & FOSSIL_OUT_EMPTY, FOSSIL_OUT_EMPTY);
}

TEST(Fossil, FlowControlHoldsEitherSideAndLosesNothing) {
    Rig rig({.in_size = 16, .out_size = 64, .baud = {}});
    rig.call(INIT);

    // Hardware: CTS low holds our output; a filling input buffer drops RTS.
    rig.call(FLOW_CONTROL, FOSSIL_FLOW_CTS_RTS);
    rig.far->signals.cts = false;
    rig.call(SEND_WAIT, 'a');
    rig.run();
    EXPECT_EQ(rig.far->take(), "");
    rig.far->signals.cts = true;
    rig.run();
    EXPECT_EQ(rig.far->take(), "a");

    std::string sent;
    for (int i = 0; i < 40; ++i) sent += static_cast<char>('A' + i % 26);
    rig.far->send(sent);
    rig.run();
    EXPECT_FALSE(rig.far->rts);
    EXPECT_EQ(rig.far->to_uart.size(), 40u - 12u);  // held back at three quarters
    std::string got;
    for (int rounds = 0; got.size() < sent.size() && rounds < 100; ++rounds) {
        got += rig.receive_all();
        rig.run(1);
    }
    EXPECT_EQ(got, sent);
    EXPECT_TRUE(rig.far->rts);

    // Software: XOFF from the far end holds our output until XON; neither
    // reaches the input. Our own XOFF goes out when the input fills.
    rig.call(FLOW_CONTROL, FOSSIL_FLOW_OBEY_XON | FOSSIL_FLOW_SEND_XON);
    rig.far->send("\x13");
    rig.run();
    rig.call(SEND_WAIT, 'b');
    rig.run();
    EXPECT_EQ(rig.far->take(), "");
    rig.far->send("\x11");
    rig.run();
    EXPECT_EQ(rig.far->take(), "b");
    EXPECT_EQ(rig.call(PEEK).ax, 0xFFFF);

    rig.far->send(std::string(12, 'x'));
    rig.run();
    EXPECT_EQ(rig.far->take(), "\x13");
    EXPECT_EQ(rig.receive_all(), std::string(12, 'x'));
    rig.run();
    EXPECT_EQ(rig.far->take(), "\x11");
}

TEST(Fossil, DtrHangsUpAndNoWaitOutlivesTheCarrier) {
    Rig rig;
    rig.call(INIT);
    rig.call(SET_DTR, 0);
    EXPECT_EQ(rig.far->hangups, 1);
    EXPECT_FALSE(rig.far->dtr);
    rig.call(SET_DTR, 1);
    EXPECT_TRUE(rig.far->dtr);
    rig.call(BREAK, 1);
    EXPECT_TRUE(rig.far->brk);
    rig.call(BREAK, 0);

    // The caller is gone: receiving gives up, and output held by CTS drains
    // away instead of keeping a waiting sender for ever.
    rig.call(FLOW_CONTROL, FOSSIL_FLOW_CTS_RTS);
    rig.far->signals = {false, false, false, false};
    EXPECT_EQ(rig.call(STATUS).al() & FOSSIL_DCD, 0);
    EXPECT_EQ(rig.call(RECEIVE_WAIT).ah(), FOSSIL_TIME_OUT);
    for (int i = 0; i < 5000; ++i) rig.call(SEND_WAIT, 'x');
    rig.call(FLUSH_OUTPUT);
    EXPECT_EQ(rig.call(STATUS).ah() & FOSSIL_OUT_EMPTY, FOSSIL_OUT_EMPTY);
}

TEST(Fossil, OutputQueuedAtTheEndStillReachesTheLine) {
    std::shared_ptr<LoopLine::Far> far;
    {
        Rig rig;
        far = rig.far;
        rig.call(INIT);
        rig.call(SEND_NO_WAIT, 'z');
        far->capacity = far->from_uart.size();  // nothing more moves before the end
        rig.call(SEND_NO_WAIT, 'y');
        far->capacity = SIZE_MAX;
    }
    EXPECT_EQ(far->take(), "zy");
}

}  // namespace
