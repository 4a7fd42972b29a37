// The UART driver's data path against the chip model: the rings, the
// interrupt handler, XON/XOFF and hardware flow control, line errors and
// overflow, and floods over the loop line.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "comm/comm_stack.hpp"
#include "comm/uart_driver.hpp"
#include "uart_pc.hpp"

using namespace comm;
using platform::UartConfig;
using platform::UartType;
using uart_test::UartPc;

namespace {

constexpr uint16_t COM2 = 0x2F8;
constexpr char XON = 0x11, XOFF = 0x13;

struct UartIsrTest : ::testing::Test {
    UartPc pc;
    std::shared_ptr<uart_test::Far> far;
    PortRecord* port = nullptr;

    void open(uint16_t in = 5000, uint16_t out = 5000, UartConfig config = {}) {
        far = pc.attach(1, config);
        if (uart_type(pc.comm, COM2, false) == UART_16550A) set_fifo(pc.comm, COM2, true, 8);
        pc.dev().dev_open(port, 1, in, out);
        ASSERT_EQ(pc.status(), 0);
        ASSERT_NE(port, nullptr);
    }
    uint8_t get() {
        uint8_t b = 0;
        pc.dev().dev_get_char(*port, b);
        return b;
    }
    // What the chip has sent once the machine has serviced it.
    std::string sent_now() {
        pc.machine.service();
        return far->take();
    }
    // The caller types n bytes and the machine takes them in.
    void type(size_t n, char c = 'x') {
        far->send(std::string(n, c));
        pc.settle(*far);
    }
};

// The n-th byte of a flood: a sequence that does not repeat within a ring.
uint8_t flood_byte(uint64_t n) {
    return static_cast<uint8_t>((n * 2654435761u) >> 13);
}

}  // namespace

TEST_F(UartIsrTest, BytesBothWaysOnEveryType) {
    for (UartType t :
         {UartType::uart8250, UartType::uart16450, UartType::uart16550, UartType::uart16550A}) {
        SCOPED_TRACE(static_cast<int>(t));
        UartPc fresh;
        auto f = fresh.attach(1, UartConfig{t, {}, false});
        PortRecord* p = nullptr;
        fresh.dev().dev_open(p, 1, 100, 100);
        ASSERT_EQ(fresh.status(), 0);
        EXPECT_EQ(p->no_ier_rearm, t == UartType::uart8250);
        std::string text(300, '\0');
        for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i);
        // More than the output ring: written as the transmitter takes it.
        size_t sent = 0;
        while (sent < text.size()) {
            if (fresh.dev().dev_transmit_ready(*p)) {
                fresh.dev().dev_put_char(*p, static_cast<uint8_t>(text[sent++]));
                ASSERT_EQ(fresh.status(), 0);
            } else {
                fresh.machine.idle();
            }
        }
        fresh.run();
        EXPECT_EQ(f->take(), text);
        EXPECT_EQ(p->out_count, 0);
        EXPECT_TRUE(p->transmitter_idle);
        EXPECT_EQ(fresh.reg(COM2, comm::uart_reg::IER), 0x0D);

        f->send("the caller types");
        fresh.settle(*f);
        EXPECT_EQ(fresh.read_all(*p), "the caller types");
        fresh.dev().dev_close(p);
    }
}

// Sits between the bus and a chip and notes what is written to it.
struct IoSpy : platform::IoHandler {
    platform::IoHandler* chip = nullptr;
    std::vector<std::pair<uint8_t, uint8_t>> writes;  // register, value
    uint8_t io_in(uint16_t port) override { return chip->io_in(port); }
    void io_out(uint16_t port, uint8_t value) override {
        writes.push_back({static_cast<uint8_t>(port & 7), value});
        chip->io_out(port, value);
    }
};

TEST_F(UartIsrTest, TheHandlerReArmsTheChipUnlessItIsAn8250) {
    for (UartType t : {UartType::uart8250, UartType::uart16450, UartType::uart16550A}) {
        SCOPED_TRACE(static_cast<int>(t));
        UartPc fresh;
        auto f = fresh.attach(1, UartConfig{t, {}, false});
        PortRecord* p = nullptr;
        fresh.dev().dev_open(p, 1, 100, 100);
        ASSERT_EQ(fresh.status(), 0);
        IoSpy spy;
        spy.chip = &fresh.uart(1);
        fresh.machine.map_io(COM2, 8, &spy);
        f->send("x");
        fresh.settle(*f);
        EXPECT_EQ(fresh.read_all(*p), "x");
        using Writes = std::vector<std::pair<uint8_t, uint8_t>>;
        if (t == UartType::uart8250)
            EXPECT_EQ(spy.writes, Writes{});
        else
            EXPECT_EQ(spy.writes, (Writes{{uart_reg::IER, 0}, {uart_reg::IER, 0x0D}}));
        fresh.machine.map_io(COM2, 8, &fresh.uart(1));
    }
}

TEST_F(UartIsrTest, ReadingPeekingAndTheCounts) {
    open(16, 32);
    uint8_t b = 0;
    pc.dev().dev_get_char(*port, b);
    EXPECT_EQ(b, 0xFF);
    EXPECT_EQ(pc.status(), NO_CHAR_WAITING);

    // The ring wraps: start it near its end.
    type(12);
    for (int i = 0; i < 12; ++i) get();
    far->send("abcdefgh");
    pc.run();
    EXPECT_TRUE(pc.dev().dev_char_ready(*port));
    struct Case {
        uint16_t n;
        uint8_t b;
        uint16_t status;
    };
    for (Case c : {Case{1, 'a', 0}, Case{5, 'e', 0}, Case{8, 'h', 0},
                   Case{9, 0xFF, NO_CHAR_WAITING}, Case{0, 0xFF, REPORTED + INVALID_ARGUMENT},
                   Case{17, 0xFF, REPORTED + INVALID_ARGUMENT}}) {
        SCOPED_TRACE(c.n);
        pc.dev().dev_peek_char(*port, b, c.n);
        EXPECT_EQ(b, c.b);
        EXPECT_EQ(pc.status(), c.status);
    }
    uint16_t in_free, out_free, in_used, out_used;
    pc.comm.put_string(*port, "xyz");
    pc.dev().dev_buffer_status(*port, in_free, out_free, in_used, out_used);
    EXPECT_EQ(in_used, 8);
    EXPECT_EQ(in_free, 8);
    EXPECT_EQ(out_used + out_free, 32);
    EXPECT_EQ(pc.read_all(*port), "abcdefgh");
    EXPECT_EQ(sent_now(), "xyz");
}

TEST_F(UartIsrTest, XoffOnceAtTheThresholdAndXonOnceBelowIt) {
    open();
    pc.dev().dev_sw_flow(*port, true, 4000, 500, 0x01);
    ASSERT_EQ(pc.status(), 0);
    type(4000);
    EXPECT_EQ(port->in_count, 4000);
    EXPECT_EQ(far->take(), "");
    type(1);  // arrives while 4000 wait
    EXPECT_EQ(far->take(), std::string(1, XOFF));
    EXPECT_EQ(pc.dev().dev_sw_flow_state(*port), 3);
    type(200);  // a caller who does not listen gets no second XOFF
    EXPECT_EQ(far->take(), "");
    EXPECT_EQ(port->in_count, 4201);

    while (port->in_count > 500) get();
    EXPECT_EQ(far->take(), "");
    get();  // 499 waiting
    EXPECT_EQ(port->in_count, 499);
    EXPECT_EQ(sent_now(), std::string(1, XON));
    while (port->in_count > 0) get();
    EXPECT_EQ(far->take(), "");
    EXPECT_EQ(pc.dev().dev_sw_flow_state(*port), 1);
}

TEST_F(UartIsrTest, FlowThresholdsAndOptionsAreChecked) {
    open(1000, 1000);
    struct Case {
        bool hw;
        uint16_t high, low, options, status;
    };
    for (Case c : {Case{false, 1000, 10, 1, 0}, Case{false, 1001, 10, 1, REPORTED + OUT_OF_RANGE},
                   Case{false, 500, 501, 1, REPORTED + OUT_OF_RANGE},
                   Case{false, 9, 9, 1, REPORTED + OUT_OF_RANGE},
                   Case{false, 9, 9, 2, 0},  // obeying the caller needs no thresholds
                   Case{true, 0, 0, 0, REPORTED + INVALID_ARGUMENT}, Case{true, 1000, 10, 2, 0},
                   Case{true, 1001, 10, 2, REPORTED + OUT_OF_RANGE},
                   Case{true, 10, 9, 1, REPORTED + OUT_OF_RANGE}, Case{true, 0, 0, 8, 0}}) {
        SCOPED_TRACE(testing::Message()
                     << c.hw << " " << c.high << "/" << c.low << " " << c.options);
        if (c.hw)
            pc.dev().dev_hw_flow(*port, true, c.high, c.low, c.options);
        else
            pc.dev().dev_sw_flow(*port, true, c.high, c.low, c.options);
        EXPECT_EQ(pc.status(), c.status);
    }
    // The masks and levels of the door's call, and of active-low lines.
    pc.comm.enable_hw_flow(*port, 4000 / 5, 500 / 5, 10);
    EXPECT_EQ(port->rx_flow_mask, MCR_RTS);
    EXPECT_EQ(port->rx_active_levels, MCR_RTS);
    EXPECT_EQ(port->tx_flow_mask, MSR_CTS);
    EXPECT_EQ(port->tx_active_levels, MSR_CTS);
    pc.comm.enable_hw_flow(*port, 800, 100, 0xF5);
    EXPECT_EQ(port->rx_flow_mask, MCR_DTR);
    EXPECT_EQ(port->rx_active_levels, 0);
    EXPECT_EQ(port->tx_flow_mask, MSR_DSR);
    EXPECT_EQ(port->tx_active_levels, 0);
    EXPECT_EQ(pc.dev().dev_hw_flow_state(*port), 1);
    pc.dev().dev_hw_flow(*port, false, 0, 0, 0);
    EXPECT_EQ(pc.dev().dev_hw_flow_state(*port), 0);
}

TEST_F(UartIsrTest, AReceivedXoffHoldsTheTransmitterUntilXon) {
    open();
    pc.dev().dev_sw_flow(*port, true, 0, 0, 0x02);
    far->send(std::string(1, XOFF));
    pc.run();
    EXPECT_EQ(pc.dev().dev_sw_flow_state(*port), 2);
    pc.comm.put_string(*port, "held");
    pc.run();
    EXPECT_EQ(far->take(), "");
    EXPECT_EQ(port->tx_blocked, 2);
    far->send("a" + std::string(1, XON) + "b");
    pc.run();
    EXPECT_EQ(far->take(), "held");
    EXPECT_EQ(pc.read_all(*port), "ab");  // the flow characters are not stored

    // The sysop's resume releases it too, and new characters take over.
    far->send(std::string(1, XOFF));
    pc.run();
    pc.comm.put_string(*port, "more");
    pc.dev().dev_sw_flow_chars(*port, 'Q', 'S', true);
    pc.run();
    EXPECT_EQ(far->take(), "more");
    far->send("S");
    pc.run();
    pc.comm.put_string(*port, "x");
    EXPECT_EQ(far->take(), "");
    pc.dev().dev_sw_flow_chars(*port, 'Z', 'Z', false);  // equal characters are ignored
    EXPECT_EQ(port->xon_char, 'Q');
    far->send("Q");
    pc.run();
    EXPECT_EQ(far->take(), "x");
}

TEST_F(UartIsrTest, CtsHoldsTheTransmitter) {
    open();
    pc.comm.enable_hw_flow(*port, 4000, 500, 10);
    far->signals.cts = false;
    pc.run();
    EXPECT_FALSE(port->modem_status & MSR_CTS);
    EXPECT_TRUE(port->modem_status & MSR_DCTS);  // kept for the foreground
    pc.comm.put_string(*port, "wait for CTS");
    pc.run();
    EXPECT_EQ(far->take(), "");
    EXPECT_EQ(pc.dev().dev_hw_flow_state(*port), 2);
    far->signals.cts = true;
    pc.run();
    EXPECT_EQ(far->take(), "wait for CTS");
    EXPECT_EQ(pc.dev().dev_hw_flow_state(*port), 1);
}

// A line that takes nothing (a caller who never reads) holds the handler's
// wait for the transmitter only for its bound: a modem-status interrupt,
// which sends the next byte, still returns, and nothing is lost.
TEST_F(UartIsrTest, TheHandlersWaitForAFullLineIsBounded) {
    open();
    far->capacity = 0;
    pc.comm.put_string(*port, "held back");
    pc.run();
    EXPECT_EQ(far->take(), "");
    int32_t before = static_cast<int32_t>(pc.machine.ticks());
    far->signals.dsr = false;  // a modem-status interrupt with bytes queued
    pc.machine.service();
    EXPECT_TRUE(port->modem_status & MSR_DDSR);
    EXPECT_LE(static_cast<int32_t>(pc.machine.ticks()) - before, uart::TX_WAIT_TICKS + 1);
    far->capacity = SIZE_MAX;
    pc.run();
    EXPECT_EQ(far->take(), "held back");
}

TEST_F(UartIsrTest, CarrierChangesReachTheForeground) {
    open();
    ASSERT_TRUE(pc.comm.carrier_detect(*port));
    far->signals.dcd = false;
    pc.run();
    EXPECT_TRUE(pc.comm.read_modem_status(*port, 0xF0) & MSR_DDCD);
    EXPECT_FALSE(port->modem_status & MSR_DDCD);  // taken
    EXPECT_FALSE(pc.comm.carrier_detect(*port));
}

TEST_F(UartIsrTest, LineErrorsAndOverflowAreReportedOnTheNextRead) {
    struct Case {
        uint8_t errors;
        uint16_t status;
    };
    for (UartType t : {UartType::uart16450, UartType::uart16550A}) {
        for (Case c :
             {Case{platform::RX_OVERRUN, OVERRUN_ERROR}, Case{platform::RX_PARITY, PARITY_ERROR},
              Case{platform::RX_FRAMING, FRAMING_ERROR},
              Case{platform::RX_PARITY | platform::RX_FRAMING, PARITY_ERROR}}) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(t) << " " << int(c.errors));
            UartPc fresh;
            auto f = fresh.attach(1, UartConfig{t, {}, false});
            if (t == UartType::uart16550A) set_fifo(fresh.comm, COM2, true, 8);
            PortRecord* p = nullptr;
            fresh.dev().dev_open(p, 1, 10, 10);
            ASSERT_EQ(fresh.status(), 0);
            f->send_error('e', c.errors);
            f->send("fine");
            fresh.settle(*f);
            uint8_t b = 0;
            fresh.dev().dev_get_char(*p, b);
            EXPECT_EQ(b, 'e');
            EXPECT_EQ(fresh.status(), REPORTED + c.status);
            fresh.dev().dev_get_char(*p, b);
            EXPECT_EQ(b, 'f');
            EXPECT_EQ(fresh.status(), 0);

            // Twelve into a ring of ten: two are lost, and a line error goes
            // first.
            EXPECT_EQ(fresh.read_all(*p), "ine");
            f->send_error('!', c.errors);
            f->send(std::string(11, 'o'));
            fresh.settle(*f);
            EXPECT_EQ(p->overflow_count, 2);
            fresh.dev().dev_get_char(*p, b);
            EXPECT_EQ(b, '!');
            EXPECT_EQ(fresh.status(), REPORTED + c.status);
            fresh.dev().dev_get_char(*p, b);
            EXPECT_EQ(fresh.status(), REPORTED + BUFFER_FULL);
            EXPECT_EQ(p->overflow_count, 0);
            fresh.dev().dev_get_char(*p, b);
            EXPECT_EQ(fresh.status(), 0);
        }
    }
}

TEST_F(UartIsrTest, BreaksBothWays) {
    open();
    far->send_error(0, platform::RX_BREAK);
    pc.run();
    EXPECT_TRUE(port->break_received);
    pc.dev().dev_send_break(*port);
    EXPECT_EQ(pc.status(), 0);
    EXPECT_EQ(pc.lines[1]->breaks, 1);
    EXPECT_FALSE(far->brk);
    EXPECT_EQ(far->take(), std::string(1, '\0'));
}

TEST_F(UartIsrTest, FlushingInputReleasesTheCaller) {
    open(100, 100);
    pc.comm.enable_hw_flow(*port, 50, 20, 0x02);
    pc.dev().dev_sw_flow(*port, true, 60, 20, 0x01);
    type(70);
    EXPECT_TRUE(port->rx_held);
    EXPECT_FALSE(far->rts);
    EXPECT_EQ(far->take(), std::string(1, XOFF));
    pc.comm.set_comm_status(1234);
    pc.comm.flush_input(*port);
    EXPECT_EQ(pc.status(), 1234);  // flushing leaves the status alone
    EXPECT_EQ(port->in_count, 0);
    EXPECT_FALSE(port->rx_held);
    EXPECT_TRUE(far->rts);
    pc.run();
    EXPECT_EQ(far->take(), std::string(1, XON));

    far->capacity = 0;
    pc.comm.put_string(*port, "never sent");
    pc.comm.flush_output(*port);
    EXPECT_EQ(pc.comm.output_count(*port), 0);
}

// A caller who sends without pause: with RTS flow control the door takes
// every byte in order however slowly it reads.
TEST_F(UartIsrTest, TenMegabyteFloodWithRtsFlowControlLosesNothing) {
    open();
    pc.comm.enable_hw_flow(*port, 4000, 500, 10);
    constexpr uint64_t TOTAL = 10u << 20;
    uint64_t sent = 0, received = 0;
    int holds = 0;
    bool was_held = false;
    uint8_t b = 0;
    while (received < TOTAL) {
        while (sent < TOTAL && far->to_uart.size() < 256)
            far->to_uart.push_back({flood_byte(sent++), 0});
        pc.machine.idle();
        // Reads come in bursts, slower than the line on the whole.
        if (port->rx_held != was_held) {
            was_held = port->rx_held;
            if (was_held) ++holds;
        }
        int burst = port->rx_held ? 4000 : 12;
        for (int i = 0; i < burst && pc.dev().dev_char_ready(*port); ++i) {
            pc.dev().dev_get_char(*port, b);
            ASSERT_EQ(pc.status(), 0) << received;
            ASSERT_EQ(b, flood_byte(received)) << received;
            ++received;
        }
    }
    EXPECT_EQ(port->overflow_count, 0);
    EXPECT_GT(holds, 10);
    EXPECT_FALSE(port->rx_held);
    EXPECT_TRUE(far->rts);
    // And the door keeps working.
    pc.comm.put_string(*port, "still here");
    EXPECT_EQ(sent_now(), "still here");
}

// Without flow control the ring overflows; every lost byte is counted and
// the loss is reported.
TEST_F(UartIsrTest, FloodWithoutFlowControlCountsTheOverflow) {
    open(500, 500);
    constexpr uint64_t TOTAL = 1u << 20;
    uint64_t sent = 0, received = 0, lost = 0;
    int reports = 0;
    uint8_t b = 0;
    for (int quiet = 0; quiet < 8;) {
        while (sent < TOTAL && far->to_uart.size() < 256)
            far->to_uart.push_back({flood_byte(sent++), 0});
        pc.machine.idle();
        // The handler stays out while the counts are taken.
        pc.machine.cli();
        lost += port->overflow_count;
        bool any = false;
        for (int i = 0; i < 12 && pc.dev().dev_char_ready(*port); ++i) {
            pc.dev().dev_get_char(*port, b);
            if (pc.status() == REPORTED + BUFFER_FULL)
                ++reports;
            else
                ASSERT_EQ(pc.status(), 0);
            ++received;
            any = true;
        }
        pc.machine.sti();
        quiet = (sent == TOTAL && far->to_uart.empty() && !any) ? quiet + 1 : 0;
    }
    lost += port->overflow_count;
    EXPECT_EQ(received + lost, TOTAL);
    EXPECT_GT(lost, TOTAL / 8);  // it reads three bytes for every four that come
    EXPECT_GT(reports, 0);
}

// On a chip that sends at its programmed rate, output leaves one byte per
// transmitter-empty interrupt and takes the line's time.
TEST_F(UartIsrTest, PacedOutputTakesTheLinesTime) {
    open(5000, 5000, UartConfig{UartType::uart16550A, 9600, true});
    std::string text;
    for (int i = 0; i < 960; ++i) text += static_cast<char>('A' + i % 26);
    int64_t start = pc.machine.clock().now_us();
    uint16_t written = 0;
    pc.comm.put_block(*port, reinterpret_cast<const uint8_t*>(text.data()), 960, written);
    ASSERT_EQ(written, 960);
    EXPECT_GT(port->out_count, 900);  // queued, not sent at once
    pc.comm.drain_output(*port, 100);
    EXPECT_EQ(pc.status(), 0);
    while (!pc.comm.transmitter_empty(*port)) pc.machine.idle();
    int64_t took = pc.machine.clock().now_us() - start;
    EXPECT_EQ(far->take(), text);
    // 960 ten-bit characters at 9600 bps: one second.
    EXPECT_GE(took, 1'000'000);
    EXPECT_LT(took, 1'000'000 + 60'000);
}

// At full speed the transmitter never waits for the next tick: 32 KB queued
// as fast as the ring takes them, with the foreground waiting through the
// machine, leave in the line's own time.
// The host's time passes while the machine services its devices: a device
// that takes a few microseconds of it each time, and now and then, as a host
// that wakes the program late, a few characters' time.
struct SlowDevice : platform::Device {
    explicit SlowDevice(platform::Machine& machine) : m(machine) { m.add_device(this); }
    ~SlowDevice() override { m.remove_device(this); }
    void service() override { m.clock().advance_us(++calls % 5 == 0 ? 250 : 9); }
    platform::Machine& m;
    int calls = 0;
};

TEST_F(UartIsrTest, PacedOutputKeepsTheLineBusyAtFullSpeed) {
    open(5000, 5000, UartConfig{UartType::uart16550A, 115200, true});
    // Serviced after the chip, so a character can finish between the chip's
    // service and the machine's look at what comes next.
    SlowDevice slow(pc.machine);
    constexpr size_t TOTAL = 32768;
    std::string text;
    for (size_t i = 0; i < TOTAL; ++i) text += static_cast<char>(flood_byte(i));
    int64_t start = pc.machine.clock().now_us();
    size_t sent = 0;
    for (int round = 0; sent < TOTAL; ++round) {
        // Blocks and single characters, as the door writes them.
        size_t n = round % 3 == 0 ? std::min<size_t>(700, TOTAL - sent) : 1;
        while (pc.comm.output_free(*port) < n) pc.machine.idle();
        if (n == 1) {
            pc.comm.put_string(*port, text.substr(sent, 1));
        } else {
            uint16_t written = 0;
            pc.comm.put_block(*port, reinterpret_cast<const uint8_t*>(text.data() + sent),
                              static_cast<uint16_t>(n), written);
            ASSERT_EQ(written, n);
        }
        ASSERT_EQ(pc.status(), 0);
        sent += n;
    }
    while (port->out_count > 0 || !pc.comm.transmitter_empty(*port)) pc.machine.idle();
    int64_t took = pc.machine.clock().now_us() - start;
    EXPECT_EQ(far->take(), text);
    const int64_t line_time = static_cast<int64_t>(TOTAL) * 10 * 1'000'000 / 115200;
    EXPECT_GT(took, line_time - line_time / 100);
    EXPECT_LT(took, line_time + line_time / 100) << "took " << took << " µs";
}

// The transmitter finishes its character when the machine services the chip:
// meanwhile the program queues in the ring, and the handler's loop then
// drains the ring in one interrupt, a byte for each transmitter-empty cause.
TEST_F(UartIsrTest, TheHandlerDrainsTheRingInOneInterruptPerService) {
    open();
    struct Count {
        platform::Vector entry;
        int calls = 0;
    } count{pc.machine.get_vector(0x0B)};
    pc.machine.set_vector(0x0B, platform::Vector{[](void* c, platform::Regs& r) {
                                                     auto* k = static_cast<Count*>(c);
                                                     ++k->calls;
                                                     k->entry.fn(k->entry.ctx, r);
                                                 },
                                                 &count});
    const std::string text(3000, 'q');
    pc.comm.put_string(*port, text);
    ASSERT_EQ(pc.status(), 0);
    EXPECT_LE(far->from_uart.size(), 2u);  // nothing has left but what the chip took
    EXPECT_GT(port->out_count, 2990);
    int before = count.calls;
    pc.machine.service();
    EXPECT_EQ(far->take(), text);
    EXPECT_EQ(port->out_count, 0);
    EXPECT_LE(count.calls - before, 2);  // the drain, and the re-armed cause it leaves
    EXPECT_TRUE(port->transmitter_idle);
    EXPECT_EQ(pc.reg(COM2, comm::uart_reg::IER), comm::uart_reg::IER_RX_LINE_MODEM);
}

// Paced, the machine wakes for the transmitter in bursts: every wait ends at
// most a burst apart while the line is busy, and the characters keep the
// programmed rate exactly.
TEST_F(UartIsrTest, PacedOutputLeavesInBurstsAtTheExactRate) {
    open(5000, 5000, UartConfig{UartType::uart16550A, 115200, true});
    constexpr size_t N = 2000;
    pc.comm.put_string(*port, std::string(N, 'p'));
    int64_t start = pc.machine.clock().now_us(), last = start, longest = 0;
    int waits = 0;
    while (far->from_uart.size() < N && waits < 100000) {
        pc.machine.idle();
        int64_t now = pc.machine.clock().now_us();
        longest = std::max(longest, now - last);
        last = now;
        ++waits;
    }
    int64_t line_time = static_cast<int64_t>(N) * 10 * 1'000'000 / 115200;  // 173.6 ms
    EXPECT_EQ(far->from_uart.size(), N);
    EXPECT_LE(longest, platform::Uart::PACE_BURST_US + 87);
    EXPECT_LE(waits, line_time / 1000 + 10);  // not a wake-up for each character
    EXPECT_NEAR(last - start, line_time, platform::Uart::PACE_BURST_US + 87);
    // Each character left at its own time: the last one when the line is done.
    while (!pc.comm.transmitter_empty(*port)) pc.machine.idle();
    EXPECT_NEAR(pc.machine.clock().now_us() - start, line_time, platform::Uart::PACE_BURST_US + 87);
}
