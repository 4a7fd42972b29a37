// The UART model on the machine's bus: registers per chip type, interrupt
// identification and its delivery through the 8259, FIFOs, loopback, flow
// and pacing, and the COM table made from the settings.
#include "platform/pc/uart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dos/rtl.hpp"
#include "platform/pc.hpp"

using namespace platform;
using namespace platform::uart_reg;

namespace {

constexpr uint16_t BASE = 0x2F8;  // COM2, IRQ 3, vector 0Bh

struct Com2 {
    Machine m{Clock::virtual_at(Clock::make_us(1995, 3, 5, 12, 0, 0))};
    Serial serial{m};
    std::shared_ptr<LoopLine::Far> far;
    Uart* uart = nullptr;

    explicit Com2(UartConfig config = {}) {
        auto line = std::make_unique<LoopLine>();
        far = line->far();
        uart = &serial.attach(1, std::move(line), config);
    }
    uint8_t in(uint8_t reg) { return m.inb(BASE + reg); }
    void out(uint8_t reg, uint8_t v) { m.outb(BASE + reg, v); }
};

// A handler on IRQ 3 that records each identification it finds and clears
// the cause the way a driver does.
struct Recorder {
    Com2* c;
    std::vector<uint8_t> ids;
    int calls = 0;
    std::string received;
};

void on_irq3(void* ctx, Regs&) {
    auto* r = static_cast<Recorder*>(ctx);
    ++r->calls;
    for (;;) {
        uint8_t id = r->c->in(IIR)&0x0F;
        if (id & 1) break;
        r->ids.push_back(id);
        if (id == IIR_RLS) r->c->in(LSR);
        if (id == IIR_RDA || id == IIR_CTI)
            while (r->c->in(LSR)&LSR_DR) r->received += static_cast<char>(r->c->in(RBR));
        if (id == IIR_MS) r->c->in(MSR);
        if (id == IIR_THRE) r->c->out(IER, r->c->in(IER) & ~0x02);
    }
    r->c->m.outb(0x20, 0x20);  // EOI
}

void install(Com2& c, Recorder& r) {
    r.c = &c;
    c.m.set_vector(0x0B, Vector{on_irq3, &r});
    c.m.outb(0x21, c.m.inb(0x21) & ~0x08);  // unmask IRQ 3
}

}  // namespace

TEST(Uart, PowersOnAsTheHostLeftTheLine) {
    Com2 c(UartConfig{UartType::uart16550A, 2400, false});
    EXPECT_EQ(c.in(MCR), MCR_DTR | MCR_RTS);
    EXPECT_EQ(c.in(LCR), 0x03);
    EXPECT_EQ(c.in(LSR), LSR_THRE | LSR_TEMT);
    EXPECT_EQ(c.in(IIR), IIR_NO_INT);
    EXPECT_EQ(c.uart->divisor(), 48);
    EXPECT_TRUE(c.far->dtr && c.far->rts);
    EXPECT_EQ(c.far->bps, 2400u);  // the line is set to the chip's rate at first use
    Com2 d;
    EXPECT_EQ(d.uart->divisor(), 1);  // 115200 without a setting
}

TEST(Uart, RegistersPerChipType) {
    struct Case {
        UartType type;
        bool scratch;
        uint8_t fifo_bits;
    };
    for (Case k : {Case{UartType::uart8250, false, 0x00}, Case{UartType::uart16450, true, 0x00},
                   Case{UartType::uart16550, true, 0x80}, Case{UartType::uart16550A, true, 0xC0}}) {
        SCOPED_TRACE(static_cast<int>(k.type));
        Com2 c(UartConfig{k.type, {}, false});
        c.out(SCR, 0xF0);
        EXPECT_EQ(c.in(SCR) == 0xF0, k.scratch);
        c.out(FCR, 0xC1);
        EXPECT_EQ(c.in(IIR)&0xC0, k.fifo_bits);
        c.out(FCR, 0x00);
        EXPECT_EQ(c.in(IIR)&0xC0, 0);
        // Bits that do not exist read 0 (the presence test relies on it).
        c.out(IER, 0xFF);
        c.out(MCR, 0xFF & ~MCR_LOOP);
        EXPECT_EQ(c.in(IER), 0x0F);
        EXPECT_EQ(c.in(IIR)&0x30, 0);
        EXPECT_EQ(c.in(MCR), 0x0F);
        // The divisor latch sits behind DLAB.
        c.out(LCR, LCR_DLAB | 0x03);
        c.out(RBR, 0x0C);
        c.out(IER, 0x00);
        EXPECT_EQ(c.in(RBR), 0x0C);
        EXPECT_EQ(c.in(IER), 0x00);
        c.out(LCR, 0x1B);  // 8 data, even parity
        EXPECT_EQ(c.in(IER), 0x0F);
        EXPECT_EQ(c.uart->divisor(), 12);
        EXPECT_EQ(c.far->bps, 9600u);
        EXPECT_EQ(c.far->lcr, 0x1B);
    }
}

TEST(Uart, LineAndModemStatusClearOnRead) {
    Com2 c;
    EXPECT_EQ(c.in(MSR), MSR_CTS | MSR_DSR | MSR_DCD);  // first use: the line as found
    c.far->send_error('A', RX_PARITY);
    c.m.service();
    EXPECT_EQ(c.in(LSR), LSR_DR | LSR_PE | LSR_THRE | LSR_TEMT);
    EXPECT_EQ(c.in(LSR), LSR_DR | LSR_THRE | LSR_TEMT);  // the error was shown once
    EXPECT_EQ(c.in(RBR), 'A');

    c.far->signals.dcd = false;
    c.far->signals.ri = true;
    c.m.service();
    EXPECT_EQ(c.in(MSR), MSR_CTS | MSR_DSR | MSR_RI | MSR_DDCD);
    EXPECT_EQ(c.in(MSR), MSR_CTS | MSR_DSR | MSR_RI);
    c.far->signals.ri = false;  // the ring ends: trailing edge
    c.far->signals.cts = false;
    c.m.service();
    EXPECT_EQ(c.in(MSR), MSR_DSR | MSR_TERI | MSR_DCTS);
    EXPECT_EQ(c.in(MSR), MSR_DSR);
}

TEST(Uart, FifoErrorsShowWithTheirCharacter) {
    Com2 c;
    c.out(FCR, 0x07);  // FIFOs on, cleared, trigger 1 (and the port's first use)
    c.far->send("ab");
    c.far->send_error(0, RX_BREAK);
    c.far->send_error('x', RX_FRAMING);
    c.m.service();
    uint8_t lsr = c.in(LSR);
    EXPECT_EQ(lsr & (LSR_DR | LSR_BI | LSR_FE | LSR_FIFO_ERROR), LSR_DR | LSR_FIFO_ERROR);
    EXPECT_EQ(c.in(RBR), 'a');
    EXPECT_EQ(c.in(RBR), 'b');
    EXPECT_EQ(c.in(LSR) & (LSR_BI | LSR_FE | LSR_FIFO_ERROR), LSR_BI | LSR_FIFO_ERROR);
    EXPECT_EQ(c.in(RBR), 0);
    EXPECT_EQ(c.in(LSR) & (LSR_BI | LSR_FE | LSR_FIFO_ERROR), LSR_FE | LSR_FIFO_ERROR);
    EXPECT_EQ(c.in(RBR), 'x');
    EXPECT_EQ(c.in(LSR)&0x9F, 0);
}

TEST(Uart, InterruptIdentificationPriorities) {
    Com2 c;
    c.m.cli();
    c.out(MCR, MCR_DTR | MCR_RTS | MCR_OUT2);
    c.out(IER, 0x0F);  // THR is empty: the transmitter interrupt is raised
    c.far->send_error('z', RX_OVERRUN);
    c.far->signals.dsr = false;
    c.m.service();
    EXPECT_TRUE(c.uart->irq_level());
    EXPECT_EQ(c.in(IIR), IIR_RLS);
    c.in(LSR);
    EXPECT_EQ(c.in(IIR), IIR_RDA);
    c.in(RBR);
    EXPECT_EQ(c.in(IIR), IIR_THRE);  // this read clears it
    EXPECT_EQ(c.in(IIR), IIR_MS);
    c.in(MSR);
    EXPECT_EQ(c.in(IIR), IIR_NO_INT);
    EXPECT_FALSE(c.uart->irq_level());
}

TEST(Uart, InterruptsReachThePicAsEdgesGatedByOut2) {
    Com2 c;
    Recorder r;
    install(c, r);
    c.out(IER, 0x01);
    c.far->send("hi");
    c.m.service();
    EXPECT_EQ(r.calls, 0);  // OUT2 off: the card keeps the line low
    c.out(MCR, MCR_DTR | MCR_RTS | MCR_OUT2);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.received, "h");
    c.m.service();
    EXPECT_EQ(r.received, "hi");

    // The transmitter interrupt: raised by enabling it with THR empty,
    // cleared by reading IIR, raised again when THR empties after a write.
    r.ids.clear();
    c.out(IER, 0x03);
    EXPECT_EQ(r.ids, std::vector<uint8_t>{IIR_THRE});
    c.out(THR, 'o');
    c.m.service();  // the character leaves
    EXPECT_EQ(c.far->take(), "o");
    EXPECT_EQ(c.in(IIR)&0x0F, IIR_NO_INT);  // the handler turned it off
    c.out(IER, 0x01);
    c.m.cli();
    c.out(IER, 0x03);
    c.out(THR, 'k');  // writing THR clears it; the byte leaves and THR empties again
    EXPECT_EQ(c.in(IIR), IIR_THRE);
    EXPECT_EQ(c.in(IIR), IIR_NO_INT);
    int before = r.calls;
    c.m.sti();  // the edge was latched by the 8259
    EXPECT_EQ(r.calls, before + 1);
}

TEST(Uart, EdgeTriggeredLineNeedsTheIerRearm) {
    Com2 c;
    c.out(MCR, MCR_DTR | MCR_RTS | MCR_OUT2);
    c.m.outb(0x21, c.m.inb(0x21) & ~0x08);
    int calls = 0;
    struct Ctx {
        Com2* c;
        int* calls;
    } ctx{&c, &calls};
    // A handler that takes only one byte: the line stays high, so without a
    // fresh edge no new interrupt comes.
    c.m.set_vector(0x0B, Vector{[](void* p, Regs&) {
                                    auto* x = static_cast<Ctx*>(p);
                                    ++*x->calls;
                                    x->c->in(RBR);
                                    x->c->m.outb(0x20, 0x20);
                                },
                                &ctx});
    c.out(FCR, 0x01);
    c.far->send("abc");
    c.m.service();
    c.out(IER, 0x01);
    EXPECT_EQ(calls, 1);
    c.m.service();
    EXPECT_EQ(calls, 1);
    c.out(IER, 0x00);  // the re-arm at the end of a driver's handler
    c.out(IER, 0x01);
    EXPECT_EQ(calls, 2);
}

TEST(Uart, FifoTriggerLevelsAndCharacterTimeout) {
    for (auto [fcr, level] : {std::pair{0x01, 1}, {0x41, 4}, {0x81, 8}, {0xC1, 14}}) {
        SCOPED_TRACE(level);
        Com2 c;
        c.out(FCR, static_cast<uint8_t>(fcr));
        c.out(IER, 0x01);
        c.far->send(std::string(level - 1, 'x'));
        c.m.service();
        if (level > 1) {
            EXPECT_EQ(c.in(IIR)&0x0F, IIR_NO_INT);
        }
        c.far->send("y");
        c.m.service();
        EXPECT_EQ(c.in(IIR)&0x0F, IIR_RDA);
    }
    Com2 c;
    c.out(FCR, 0x81);
    c.out(IER, 0x01);
    c.far->send("abc");
    c.m.service();
    EXPECT_EQ(c.in(IIR), 0xC0 | IIR_NO_INT);
    int64_t t0 = c.m.clock().now_us();
    c.m.idle();  // the timeout is a timed event: the virtual clock goes to it
    EXPECT_LT(c.m.clock().now_us() - t0, 400);  // four characters at 115200
    EXPECT_EQ(c.in(IIR), 0xC0 | IIR_CTI);
    EXPECT_EQ(c.in(RBR), 'a');
    EXPECT_EQ(c.in(IIR), 0xC0 | IIR_NO_INT);  // reading restarts the timer
}

TEST(Uart, FifoTakesSixteenAndLeavesTheRestWithTheFarEnd) {
    Com2 c;
    c.out(FCR, 0x01);
    c.far->send(std::string(20, 'q'));
    c.m.service();
    EXPECT_EQ(c.far->to_uart.size(), 4u);
    EXPECT_EQ(c.in(LSR)&LSR_OE, 0);
    // Without FIFOs the holding register takes one.
    c.out(FCR, 0x00);
    c.m.service();
    EXPECT_EQ(c.far->to_uart.size(), 3u);
}

TEST(Uart, RtsLowHoldsTheFarEnd) {
    Com2 c;
    c.out(MCR, MCR_DTR | MCR_OUT2);
    c.far->send("wait");
    c.m.service();
    EXPECT_EQ(c.in(LSR)&LSR_DR, 0);
    EXPECT_FALSE(c.far->rts);
    c.out(MCR, MCR_DTR | MCR_RTS | MCR_OUT2);
    c.m.service();
    EXPECT_EQ(c.in(RBR), 'w');
}

TEST(Uart, LoopbackTurnsOutputsBackInside) {
    Com2 c;
    c.out(MCR, MCR_LOOP | MCR_RTS | MCR_OUT1);
    EXPECT_EQ(c.in(MSR)&0xF0, MSR_CTS | MSR_RI);
    c.out(MCR, MCR_LOOP | MCR_DTR | MCR_OUT2);
    EXPECT_EQ(c.in(MSR), MSR_DSR | MSR_DCD | MSR_DCTS | MSR_DDSR | MSR_TERI | MSR_DDCD);
    c.out(THR, 0x5A);
    EXPECT_EQ(c.in(LSR)&LSR_DR, LSR_DR);
    c.out(THR, 0x33);  // not read: overrun, the newer character kept
    EXPECT_EQ(c.in(LSR) & (LSR_DR | LSR_OE), LSR_DR | LSR_OE);
    EXPECT_EQ(c.in(RBR), 0x33);
    c.out(LCR, 0x43);  // break comes back too
    EXPECT_EQ(c.in(LSR)&LSR_BI, LSR_BI);
    c.out(LCR, 0x03);
    c.in(RBR);
    c.out(MCR, MCR_DTR | MCR_RTS);
    c.m.service();
    // The line saw nothing of it, and its DTR never dropped.
    EXPECT_EQ(c.far->take(), "");
    EXPECT_FALSE(c.far->brk);
    EXPECT_EQ(c.far->hangups, 0);
    EXPECT_EQ(c.in(MSR)&0xF0, MSR_CTS | MSR_DSR | MSR_DCD);
}

TEST(Uart, BackPressureKeepsTheTransmitterBusy) {
    Com2 c;
    c.far->capacity = 2;
    c.out(FCR, 0x01);
    for (char ch : std::string("abcdef")) c.out(THR, static_cast<uint8_t>(ch));
    c.m.service();
    EXPECT_EQ(c.far->take(), "ab");
    EXPECT_EQ(c.in(LSR) & (LSR_THRE | LSR_TEMT), 0);
    c.far->capacity = 100;
    c.m.service();
    EXPECT_EQ(c.far->take(), "cdef");
    EXPECT_EQ(c.in(LSR) & (LSR_THRE | LSR_TEMT), LSR_THRE | LSR_TEMT);
}

TEST(Uart, DtrDropAndBreakReachTheLine) {
    Com2 c;
    c.out(MCR, MCR_RTS | MCR_OUT2);
    EXPECT_EQ(c.far->hangups, 1);
    c.out(MCR, MCR_DTR | MCR_RTS | MCR_OUT2);
    EXPECT_TRUE(c.far->dtr);
    c.out(LCR, 0x43);
    EXPECT_TRUE(c.far->brk);
    c.out(LCR, 0x03);
    EXPECT_FALSE(c.far->brk);
}

TEST(Uart, PacedOutputLeavesAtTheProgrammedRate) {
    Com2 c(UartConfig{UartType::uart16550A, {}, true});
    EXPECT_EQ(c.uart->char_time_ns(), 86'805);  // 10 bits at 115200
    int64_t t0 = c.m.clock().now_us();
    for (int i = 0; i < 1000; ++i) {
        while (!(c.in(LSR)&LSR_THRE)) {
        }
        c.out(THR, static_cast<uint8_t>('0' + i % 10));
    }
    while (!(c.in(LSR)&LSR_TEMT)) {
    }
    int64_t elapsed = c.m.clock().now_us() - t0;
    EXPECT_EQ(c.far->from_uart.size(), 1000u);
    EXPECT_NEAR(elapsed, 86'806, 200);  // 1000 characters in 86.8 ms of machine time
    // 2400 bps, 7E1: ten bits of 416.7 µs.
    c.out(LCR, LCR_DLAB | 0x1A);
    c.out(RBR, 48);
    c.out(IER, 0);
    c.out(LCR, 0x1A);
    EXPECT_EQ(c.uart->char_time_ns(), 4'166'666);
    t0 = c.m.clock().now_us();
    c.out(THR, 'x');
    while (!(c.in(LSR)&LSR_TEMT)) {
    }
    EXPECT_NEAR(c.m.clock().now_us() - t0, 4167, 2);
}

// A halt from the transmitter's handler, played at a past moment of the
// line, leaves the machine and the transmitter in the line's present: an
// interrupt-driven send afterwards keeps the programmed rate.
TEST(Uart, AHaltInTheTransmitterHandlerLeavesTheLineOnTime) {
    Com2 c(UartConfig{UartType::uart16550A, {}, true});
    Rtl rtl(c.m);
    struct Ctx {
        Com2* c;
        Rtl* rtl;
        int calls = 0;
        bool halt = true;
        int left = 0;
    } ctx{&c, &rtl};
    c.m.set_vector(0x0B, Vector{[](void* p, Regs&) {
                                    auto* x = static_cast<Ctx*>(p);
                                    ++x->calls;
                                    x->c->in(IIR);
                                    if (x->halt) x->rtl->halt(1);
                                    if (x->left > 0 && --x->left >= 0) x->c->out(THR, 'x');
                                    if (x->left == 0) x->c->out(IER, 0);
                                    x->c->m.outb(0x20, 0x20);
                                },
                                &ctx});
    c.m.outb(0x21, c.m.inb(0x21) & ~0x08);
    c.out(MCR, MCR_DTR | MCR_RTS | MCR_OUT2);
    int code = rtl.run([&] {
        c.out(THR, 'a');
        c.out(THR, 'b');
        c.out(IER, 0x02);
        for (;;) c.in(LSR);  // until the handler halts
    });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(ctx.calls, 1);
    for (int i = 0; i < 100 && !(c.in(LSR) & LSR_TEMT); ++i) c.m.idle();
    ASSERT_TRUE(c.in(LSR) & LSR_TEMT);
    ctx.halt = false;
    ctx.left = 100;
    c.out(IER, 0x02);  // the handler sends them all
    // Woken late, 10 ms on: every moment the holding register emptied is
    // played with the handler run at it, so all 100 have left at once.
    c.m.clock().advance_us(10'000);
    c.m.service();
    EXPECT_EQ(ctx.left, 0);
    EXPECT_EQ(c.far->from_uart.size(), 102u);
}

// The program has ended with its last characters still in the chip: they
// reach the caller before the line goes, however slow the line.
TEST(Uart, ClosingFinishesTheHoldingAndShiftRegisters) {
    for (bool pace : {false, true}) {
        Com2 c(UartConfig{UartType::uart16550A, 2400, pace});
        c.far->capacity = 0;  // nothing leaves while the program runs
        c.out(FCR, 0x01);
        for (char ch : std::string("\x1B[0;35m")) c.out(THR, static_cast<uint8_t>(ch));
        c.m.service();
        EXPECT_EQ(c.far->from_uart.size(), 0u);
        c.far->capacity = SIZE_MAX;
        c.serial.detach(1);
        EXPECT_EQ(c.far->take(), "\x1B[0;35m") << pace;
    }
}

TEST(Serial, PortsComeFromTheSettings) {
    PcSettings ps;
    ps.com[0] = "fd:0,uart=16450,baud=9600";
    ps.com[2] = "carrier-pigeon";
    ps.com[4] = "fd:1,uart=8250";
    PcSetup setup = PcSetup::from_settings(ps);
    EXPECT_EQ(setup.line_fds, (std::vector<int>{0, 1}));
    setup.process_console = false;  // the test's own terminal stays as it is
    setup.screen = ScreenMode::headless;
    Pc pc(std::move(setup));
    Machine& m = pc.machine;
    Serial& s = pc.serial;
    ASSERT_EQ(pc.setting_errors().size(), 1u);
    EXPECT_NE(pc.setting_errors()[0].find("VORLIX_COM3"), std::string::npos);
    ASSERT_NE(s.uart(0), nullptr);
    EXPECT_EQ(s.uart(0)->base(), 0x3F8);
    EXPECT_EQ(s.uart(0)->type(), UartType::uart16450);
    EXPECT_EQ(s.uart(0)->divisor(), 12);
    EXPECT_EQ(s.uart(4)->base(), 0x4220);
    EXPECT_EQ(s.uart(2), nullptr);
    EXPECT_EQ(m.inb(0x3E8 + 7), 0xFF);  // nothing answers where no device is
    EXPECT_EQ(m.inb(0x2F8 + 5), 0xFF);
    s.detach(0);
    EXPECT_EQ(m.inb(0x3F8 + 5), 0xFF);

    Serial alt(m, true, [](const std::string&) {});
    EXPECT_EQ(alt.address(2).base, 0x3220);
    EXPECT_EQ(alt.address(3).irq, 3);
    EXPECT_EQ(s.address(2).irq, 4);
    EXPECT_EQ(s.address(7).base, 0x5228);
}

TEST(Serial, SettingSyntax) {
    struct Case {
        const char* text;
        bool ok;
    };
    for (Case k : {Case{"listen:2323", true},
                   {"listen:127.0.0.1:2323,telnet", true},
                   {"tcp:bbs.example:23,telnet,pace", true},
                   {"tcp:23", false},
                   {"fd:5,uart=16550", true},
                   {"fd:x", false},
                   {"stdio,baud=2400", true},
                   {"stdio,baud=0", false},
                   {"tty:/dev/ttyS0", true},
                   {"tty:", false},
                   {"pty", true},
                   {"pty,uart=16750", false},
                   {"stdio,flow", false},
                   {"listen:99999", false},
                   {"listen:2323,irq=5", true},
                   {"listen:2323,irq=15", true},
                   {"listen:2323,irq=2", false},
                   {"listen:2323,irq=16", false},
                   {"listen:2323,base=0x2E8", true},
                   {"listen:2323,base=3f8", true},
                   {"listen:2323,base=0x3F9", false},
                   {"listen:2323,base=", false},
                   {"listen:2323,base=0x10000", false}}) {
        SCOPED_TRACE(k.text);
        std::string error;
        auto s = parse_port_setting(k.text, &error);
        EXPECT_EQ(s.has_value(), k.ok);
        EXPECT_EQ(error.empty(), k.ok);
    }
    auto s = parse_port_setting("listen:[::1]:2323,telnet,uart=8250,baud=2400,pace", nullptr);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->kind, PortSetting::Kind::listen);
    EXPECT_EQ(s->host, "::1");
    EXPECT_EQ(s->port, 2323);
    EXPECT_TRUE(s->telnet && s->uart.pace);
    EXPECT_EQ(s->uart.type, UartType::uart8250);
    EXPECT_EQ(s->uart.baud, 2400u);
}

// A card set elsewhere (a host configured for IRQ 5 at 0x2E8) sits and
// interrupts where its options say; a port without a device tells the
// sysop once, when a program first looks for it there.
TEST(Serial, ACardSetElsewhereAndAPortWithoutADevice) {
    PcSetup setup;
    std::string told;
    setup.serial_report = [&](const std::string& line) { told += line + "\n"; };
    Pc pc(std::move(setup));
    Machine& m = pc.machine;
    auto s = parse_port_setting("fd:0,irq=5,base=0x2E8", nullptr);
    ASSERT_TRUE(s);
    auto line = std::make_unique<LoopLine>();
    auto far = line->far();
    Uart& u = pc.serial.attach(0, std::move(line), s->uart, s->base, s->irq);
    EXPECT_EQ(u.base(), 0x2E8);
    EXPECT_EQ(pc.serial.address(0).irq, 5);
    m.outb(0x2E8 + MCR, MCR_DTR | MCR_RTS | MCR_OUT2);
    m.outb(0x2E8 + IER, 0x01);
    far->send("x");
    m.service();
    EXPECT_TRUE(m.pic().master.lines & 0x20);  // IRQ 5
    EXPECT_FALSE(m.pic().master.lines & 0x10);

    EXPECT_EQ(told, "");
    EXPECT_EQ(m.inb(0x2F8 + LSR), 0xFF);  // COM2: nothing there
    m.outb(0x2F8 + IER, 0);
    EXPECT_EQ(told, "COM2: the program uses this port, but VORLIX_COM2 is not set\n");
    pc.serial.detach(0);
    EXPECT_EQ(m.inb(0x3F8 + LSR), 0xFF);  // COM1 back where it was, empty
    EXPECT_EQ(pc.serial.address(0).irq, 4);
}

TEST(Serial, SharedIrqStaysHighWhileAnyCardDrivesIt) {
    Machine m(Clock::virtual_at(0));
    Serial s(m);
    auto a = std::make_unique<LoopLine>();
    auto b = std::make_unique<LoopLine>();
    auto fa = a->far(), fb = b->far();
    s.attach(1, std::move(a));  // COM2, IRQ 3
    s.attach(3, std::move(b));  // COM4, IRQ 3
    for (uint16_t base : {0x2F8, 0x2E8}) {
        m.outb(base + MCR, MCR_DTR | MCR_RTS | MCR_OUT2);
        m.outb(base + IER, 0x01);
    }
    fa->send("a");
    fb->send("b");
    m.service();
    EXPECT_TRUE(m.pic().master.lines & 0x08);
    m.inb(0x2F8);
    EXPECT_TRUE(m.pic().master.lines & 0x08);
    m.inb(0x2E8);
    EXPECT_FALSE(m.pic().master.lines & 0x08);
}
