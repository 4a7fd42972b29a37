// The UART driver's set-up against the chip model: types, FIFOs, opening and
// its failures, line settings, modem lines, suspension, closing and the
// addresses of the ports.
#include "comm/uart_driver.hpp"

#include <gtest/gtest.h>

#include "comm/comm_stack.hpp"
#include "comm/modem.hpp"
#include "uart_pc.hpp"

using namespace comm;
using namespace comm::uart_reg;
using platform::UartConfig;
using platform::UartType;
using uart_test::UartPc;

namespace {

// COM2's base address. Port numbers passed to attach() and dev_open() count from 0, so the 1 used
// throughout these tests means the chip at this address, while port_entry() and handler_slot count
// from 1.
constexpr uint16_t COM2 = 0x2F8;

// What was on the IRQ 3 vector before the door came.
void host_handler(void*, platform::Regs&) {}
// The handler does nothing because the tests merely compare it: finding this value on the vector
// again shows that the driver put back what it had displaced.
const platform::Vector HOST_VECTOR{&host_handler, nullptr};

// A test attaches its chip before calling open(), since opening a port without a UART fails.
// Failed assertions inside open() end that helper alone, not the test that called it.
struct UartDriverTest : ::testing::Test {
    UartPc pc;
    PortRecord* port = nullptr;

    void open(int com = 1, uint16_t in = 5000, uint16_t out = 5000) {
        pc.dev().dev_open(port, static_cast<uint8_t>(com), in, out);
        ASSERT_EQ(pc.status(), 0);
        ASSERT_NE(port, nullptr);
    }
    // The divisor latches share their addresses with the data register and IER, so they appear
    // only while DLAB is set. LCR is put back afterwards, or later reads of IER would return the
    // divisor's high byte. A divisor of 11520 is 0x2D00: 0x00 comes from DLL and 0x2D from DLM.
    uint16_t divisor(uint16_t base = COM2) {
        uint8_t lcr = pc.reg(base, LCR);
        pc.set_reg(base, LCR, lcr | LCR_DLAB);
        uint16_t d = static_cast<uint16_t>(pc.reg(base, DLL) | pc.reg(base, DLM) << 8);
        pc.set_reg(base, LCR, lcr);
        return d;
    }
};

// The configuration service of INT 15h, for a machine that answers the
// probe for the alternative COM3/COM4 addresses.
void config_service(void* ctx, platform::Regs& r) {
    // The context is the machine itself, handed over as the second half of the vector. The service
    // leaves a table in ROM space whose first word is the length 8, followed by the model and
    // submodel bytes, and returns its address in ES:BX with carry clear for success. It answers
    // whatever function is asked for.
    auto* m = static_cast<platform::Machine*>(ctx);
    m->poke16(0xF000, 0xE6F5, 8);
    m->poke8(0xF000, 0xE6F7, 0xFC);  // an AT of a later submodel
    m->poke8(0xF000, 0xE6F8, 0x04);
    r.es = 0xF000;
    r.bx = 0xE6F5;
    r.carry = false;
}

}  // namespace

// Both values of the last argument to uart_type() must give the same answer on each model. The
// second half opens a port with no chip behind it and checks that the failure costs no heap, table
// entry or handler slot.
TEST_F(UartDriverTest, TellsTheFourTypesAndAMissingUart) {
    struct Case {
        UartType model;
        uint8_t type;
        const char* name;
    };
    for (Case c : {Case{UartType::uart8250, UART_8250B, "8250B"},
                   Case{UartType::uart16450, UART_16450, "8250A/16450"},
                   Case{UartType::uart16550, UART_16550, "16550"},
                   Case{UartType::uart16550A, UART_16550A, "16550A"}}) {
        SCOPED_TRACE(c.name);
        pc.attach(1, UartConfig{c.model, {}, false});
        EXPECT_EQ(uart_type(pc.comm, COM2, true), c.type);
        EXPECT_EQ(uart_type(pc.comm, COM2, false), c.type);
        EXPECT_STREQ(uart_type_name(c.type), c.name);
        EXPECT_FALSE(fifo_on(pc.comm, COM2));  // the probe leaves the FIFOs off as found
    }
    EXPECT_EQ(uart_type(pc.comm, 0x3F8, true), UART_NONE);  // nothing on COM1
    EXPECT_STREQ(uart_type_name(UART_NONE), "No UART");

    // Taken just before the failing open, so an equal figure afterwards means that nothing stayed
    // allocated.
    uint32_t free_before = pc.rtl.mem_avail();
    pc.dev().dev_open(port, 0, 5000, 5000);
    EXPECT_EQ(pc.status(), NO_UART);
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(pc.rtl.mem_avail(), free_before);
    EXPECT_EQ(pc.comm.port_entry(1), nullptr);
    EXPECT_FALSE(pc.comm.state().uart.slot_in_use[0]);
}

TEST_F(UartDriverTest, FifoTriggerLevels) {
    auto far = pc.attach(1);
    // The trigger shows as the count at which the chip asks for service.
    struct Case {
        uint8_t level;
        size_t trigger;
    };
    // The chip offers triggers of 1, 4, 8 and 14 only, so a requested level is rounded down to the
    // nearest of them: 7 gives 4, 13 gives 8, and 200 is held at 14. Levels below 4, including 0,
    // give 1.
    for (Case c : {Case{0, 1}, Case{3, 1}, Case{4, 4}, Case{7, 4}, Case{8, 8}, Case{13, 8},
                   Case{14, 14}, Case{200, 14}}) {
        SCOPED_TRACE(int(c.level));
        set_fifo(pc.comm, COM2, true, c.level);
        EXPECT_TRUE(fifo_on(pc.comm, COM2));
        // Received data is the only interrupt enabled, so IIR can report nothing else. No port is
        // open here, hence no handler empties the FIFO between the two reads of IIR.
        pc.set_reg(COM2, IER, 0x01);
        // One byte short of the trigger must leave no interrupt pending, and the next byte must
        // raise it. For level 13 that is 7 bytes, then the eighth.
        far->send(std::string(c.trigger - 1, 'x'));
        pc.machine.service();
        EXPECT_EQ(pc.reg(COM2, IIR) & 0x0F, 0x01);
        far->send("x");
        pc.machine.service();
        // 0xC0 says that the FIFOs are on and 0x04 that received data has reached the trigger. The
        // check above masks the high half away because it wants just the "nothing pending" bit.
        EXPECT_EQ(pc.reg(COM2, IIR), 0xC4);
        set_fifo(pc.comm, COM2, false, 0);  // also empties them
        EXPECT_FALSE(fifo_on(pc.comm, COM2));
        pc.set_reg(COM2, IER, 0);
    }
}

TEST_F(UartDriverTest, TheDoorsFifoSetUpSurvivesTheOpen) {
    auto far = pc.attach(1);
    ASSERT_EQ(uart_type(pc.comm, COM2, false), UART_16550A);
    ASSERT_FALSE(fifo_on(pc.comm, COM2));
    // The trigger is chosen before the port is opened, and the open has to leave it alone. Had the
    // open reset it to 1, the seven bytes sent below would already be in the ring.
    set_fifo(pc.comm, COM2, true, 8);
    open();
    EXPECT_TRUE(fifo_on(pc.comm, COM2));
    // Both top bits set is how a 16550A reports enabled FIFOs, so the saved state shows that they
    // were on when the port was opened.
    EXPECT_EQ(port->saved_state.fifo_state & 0xC0, 0xC0);
    far->send("1234567");
    pc.machine.service();
    EXPECT_EQ(port->in_count, 0);  // below the trigger of 8, and no time has passed
    far->send("8");
    pc.machine.service();
    EXPECT_EQ(port->in_count, 8);
}

TEST_F(UartDriverTest, OpenKeepsTheLineAndConnectsTheInterrupt) {
    auto far = pc.attach(1, UartConfig{UartType::uart16550A, 2400, false});
    pc.machine.set_vector(0x0B, HOST_VECTOR);
    // 0x1A is 0x02 for 7 data bits, 0x08 for parity on and 0x10 for even; bit 2 stays clear for 1
    // stop bit. The open must decode these from the chip, since the test passes it no line
    // settings.
    pc.set_reg(COM2, LCR, 0x1A);  // 7 data bits, even parity, 1 stop bit
    open();
    EXPECT_EQ(port->base, COM2);
    EXPECT_EQ(port->com_index, 1);
    EXPECT_EQ(port->irq, 3);
    // IRQs 0 to 7 sit on vectors from 0x08, so IRQ 3 gives 0x0B.
    EXPECT_EQ(port->vector, 0x0B);
    EXPECT_EQ(port->baud, 2400);
    EXPECT_EQ(port->parity, PARITY_EVEN);
    EXPECT_EQ(port->data_bits, 7);
    EXPECT_EQ(port->stop_bits, 1);
    EXPECT_EQ(port->options, UART_DEFAULT_OPTIONS);
    EXPECT_EQ(port->xon_char, 0x11);
    EXPECT_EQ(port->xoff_char, 0x13);
    EXPECT_TRUE(port->own_buffers && port->buffered_output && port->transmitter_idle);
    EXPECT_FALSE(port->no_ier_rearm);
    EXPECT_EQ(port->table_index, 1);
    // Slot numbers start at 1 and the driver's arrays at 0: slot 1 is slot_in_use[0] and entry[0]
    // below.
    EXPECT_EQ(port->handler_slot, 1);
    EXPECT_EQ(pc.comm.port_entry(1), port);
    EXPECT_TRUE(pc.comm.state().uart.slot_in_use[0]);
    EXPECT_EQ(port->in_end - port->in_buffer, 5000);

    EXPECT_EQ(pc.machine.get_vector(0x0B), pc.comm.state().uart.entry[0]);
    EXPECT_EQ(port->saved_state.vector, HOST_VECTOR);
    EXPECT_EQ(pc.machine.inb(PIC1_MASK) & 0x08, 0);  // IRQ 3 unmasked
    // 0x0D enables received data (1), line status (4) and modem status (8). The transmitter-empty
    // bit (2) is off because nothing is queued yet.
    EXPECT_EQ(pc.reg(COM2, IER), 0x0D);
    // On a PC, OUT2 gates the chip's interrupt onto the bus, so the driver needs it besides the
    // two modem lines.
    EXPECT_EQ(pc.reg(COM2, MCR), MCR_OUT2 | MCR_DTR | MCR_RTS);
    EXPECT_EQ(pc.reg(COM2, LCR), 0x1A);
    EXPECT_EQ(divisor(), 48);
    EXPECT_TRUE(far->dtr && far->rts);
    EXPECT_EQ(far->hangups, 0);
    // OUT2 is absent here: the state was saved before the driver changed the register, which lets
    // a close bring back the earlier value.
    EXPECT_EQ(port->saved_state.mcr, MCR_DTR | MCR_RTS);
    EXPECT_EQ(port->saved_state.divisor_low, 48);
}

TEST_F(UartDriverTest, BufferSizesAndComPortNumbers) {
    pc.attach(1);
    uint32_t free_before = pc.rtl.mem_avail();
    struct Case {
        uint16_t in, out, status;
    };
    // Each ring may be 10 to 65521 bytes. The cases step just outside and exactly onto both
    // limits, for input and output separately.
    for (Case c :
         {Case{9, 5000, OUT_OF_RANGE}, Case{5000, 9, OUT_OF_RANGE}, Case{65522, 5000, OUT_OF_RANGE},
          Case{5000, 65522, OUT_OF_RANGE}, Case{10, 10, 0}, Case{65521, 65521, 0}}) {
        SCOPED_TRACE(testing::Message() << c.in << "/" << c.out);
        pc.dev().dev_open(port, 1, c.in, c.out);
        EXPECT_EQ(pc.status(), c.status);
        EXPECT_EQ(port != nullptr, c.status == 0);
        if (port) {
            EXPECT_EQ(port->in_size, c.in);
            EXPECT_EQ(port->out_end - port->out_buffer, c.out);
        }
        // This also runs after a refused open, when port is null, so closing a null port has to be
        // harmless. Either way the heap must return to its starting size.
        pc.dev().dev_close(port);
        EXPECT_EQ(port, nullptr);
        EXPECT_EQ(pc.rtl.mem_avail(), free_before);
    }
    pc.dev().dev_open(port, 8, 5000, 5000);  // there is no COM9
    EXPECT_EQ(pc.status(), NO_UART);
    EXPECT_EQ(pc.rtl.mem_avail(), free_before);
}

TEST_F(UartDriverTest, AllocationFailuresReleaseWhatWasTaken) {
    pc.attach(1);
    // The heap hands out blocks in multiples of 8, so the record's size is rounded up: a record of
    // 100 bytes would take 104.
    const uint32_t record = (sizeof(PortRecord) + 7) / 8 * 8;
    const uint32_t org = 0x20000;
    // Room for: nothing, the record, the record and the input ring.
    for (uint32_t room : {record - 8, record + 16 - 8, record + 32 - 8}) {
        SCOPED_TRACE(room);
        pc.rtl.init_heap(org, org + room);
        pc.dev().dev_open(port, 1, 16, 16);
        EXPECT_EQ(pc.status(), OUT_OF_MEMORY);
        EXPECT_EQ(port, nullptr);
        EXPECT_EQ(pc.rtl.mem_avail(), room);
        EXPECT_EQ(pc.comm.port_entry(1), nullptr);
        EXPECT_FALSE(pc.comm.state().uart.slot_in_use[0]);
    }
    // An exact fit must succeed, which shows that opening takes the record and the two rings and
    // nothing more.
    pc.rtl.init_heap(org, org + record + 32);
    pc.dev().dev_open(port, 1, 16, 16);
    EXPECT_EQ(pc.status(), 0);
    pc.dev().dev_close(port);
    EXPECT_EQ(pc.rtl.mem_avail(), record + 32);
}

// Slots and table entries are handed out from the lowest free one, so opening in order gives port
// com the number com + 1. With eight taken, a further open fails for want of an entry and must
// leave the heap as it was.
TEST_F(UartDriverTest, EightPortsAtOnceEachInItsOwnSlot) {
    PortRecord* ports[9] = {};
    for (int com = 0; com < 8; ++com) {
        pc.attach(com);
        pc.dev().dev_open(ports[com], static_cast<uint8_t>(com), 100, 100);
        ASSERT_EQ(pc.status(), 0);
        EXPECT_EQ(ports[com]->handler_slot, com + 1);
        EXPECT_EQ(pc.comm.port_entry(com + 1), ports[com]);
    }
    uint32_t free_before = pc.rtl.mem_avail();
    pc.dev().dev_open(ports[8], 1, 100, 100);
    EXPECT_EQ(pc.status(), NO_PORT_ENTRY);
    EXPECT_EQ(ports[8], nullptr);
    EXPECT_EQ(pc.rtl.mem_avail(), free_before);
    for (int com = 7; com >= 0; --com) pc.dev().dev_close(ports[com]);
    for (bool used : pc.comm.state().uart.slot_in_use) EXPECT_FALSE(used);
}

TEST_F(UartDriverTest, BaudRatesAndDivisors) {
    auto far = pc.attach(1, UartConfig{UartType::uart16550A, 9600, false});
    open();
    struct Case {
        int32_t baud;
        uint16_t status, divisor;
    };
    // The divisor is 115200 divided by the rate, so 2400 gives 48 and 10 gives 11520. The order
    // matters: a refused rate must leave the previous divisor in place, and 0 means "keep the
    // rate", so those rows repeat the divisor of the row before.
    for (Case c : {Case{2400, 0, 48}, Case{9, REPORTED + BAD_BAUD_RATE, 48}, Case{115200, 0, 1},
                   Case{115201, REPORTED + BAD_BAUD_RATE, 1}, Case{10, 0, 11520}, Case{0, 0, 11520},
                   Case{19200, 0, 6}}) {
        SCOPED_TRACE(c.baud);
        pc.dev().dev_set_line(*port, c.baud, PARITY_NONE, 8, 1);
        EXPECT_EQ(pc.status(), c.status);
        EXPECT_EQ(divisor(), c.divisor);
        // The same value read past the registers, straight from the chip model.
        EXPECT_EQ(pc.uart(1).divisor(), c.divisor);
    }
    EXPECT_EQ(far->bps, 115200u / 6);  // the line follows the chip
    EXPECT_EQ(port->baud, 19200);
}

TEST_F(UartDriverTest, LineSettingsRoundTripThroughTheChip) {
    pc.attach(1);
    open();
    struct Case {
        uint8_t parity, data_bits, stop_bits, lcr;
    };
    // The low two bits hold the data bits less 5, 0x04 asks for the longer stop, and parity takes
    // the bits from 0x08 up. Even parity, 7 bits and 2 stops make 0x18 + 0x02 + 0x04 = 0x1E; mark,
    // 6 bits and 1 stop make 0x28 + 0x01 = 0x29.
    for (Case c : {Case{PARITY_NONE, 8, 1, 0x03}, Case{PARITY_ODD, 7, 1, 0x0A},
                   Case{PARITY_EVEN, 7, 2, 0x1E}, Case{PARITY_MARK, 6, 1, 0x29},
                   Case{PARITY_SPACE, 5, 2, 0x3C}}) {
        SCOPED_TRACE(int(c.lcr));
        pc.dev().dev_set_line(*port, 0, c.parity, c.data_bits, c.stop_bits);  // the frame only
        EXPECT_EQ(pc.status(), 0);
        EXPECT_EQ(pc.reg(COM2, LCR), c.lcr);
        EXPECT_EQ(port->line_control, c.lcr);
        EXPECT_EQ(divisor(), 1);
        // Wiping the record's copies means that the values returned below can have come only from
        // the chip.
        port->parity = port->data_bits = port->stop_bits = 0;
        int32_t baud = 0;
        uint8_t parity = 0, data = 0, stop = 0;
        pc.dev().dev_get_line(*port, baud, parity, data, stop, true);
        EXPECT_EQ(baud, 115200);
        EXPECT_EQ(parity, c.parity);
        EXPECT_EQ(data, c.data_bits);
        EXPECT_EQ(stop, c.stop_bits);
    }
    // A divisor of 0 counts as the top rate.
    pc.set_reg(COM2, LCR, LCR_DLAB);
    // DLAB was set just above, so these two writes reach the divisor rather than the transmitter
    // and IER. Writing 0x03 to LCR then ends the access. A plain division by this 0 would fail,
    // which is why the case is tested.
    pc.set_reg(COM2, DLL, 0);
    pc.set_reg(COM2, DLM, 0);
    pc.set_reg(COM2, LCR, 0x03);
    int32_t baud = 0;
    uint8_t parity, data, stop;
    pc.dev().dev_get_line(*port, baud, parity, data, stop, true);
    EXPECT_EQ(baud, 115200);
    // Not from the hardware: the stored values.
    port->baud = 1234;
    // The chip still holds the zero divisor, which reads as 115200, so 1234 proves that the chip
    // was not consulted.
    pc.dev().dev_get_line(*port, baud, parity, data, stop, false);
    EXPECT_EQ(baud, 1234);
}

TEST_F(UartDriverTest, ModemLines) {
    auto far = pc.attach(1);
    open();
    // DTR comes first and RTS second. OUT2 has to survive the change, or the port would stop
    // interrupting.
    pc.dev().dev_set_modem(*port, false, true);
    EXPECT_EQ(pc.reg(COM2, MCR), MCR_OUT2 | MCR_RTS);
    EXPECT_FALSE(far->dtr);
    EXPECT_TRUE(far->rts);
    bool dtr = true, rts = false;
    // Written behind the driver's back: dev_get_modem() must read the chip and also refresh the
    // record's copy, modem_control.
    pc.set_reg(COM2, MCR, MCR_OUT2 | MCR_DTR);
    pc.dev().dev_get_modem(*port, dtr, rts);
    EXPECT_TRUE(dtr);
    EXPECT_FALSE(rts);
    EXPECT_EQ(port->modem_control, MCR_OUT2 | MCR_DTR);
    pc.comm.set_rts(*port, true);
    EXPECT_EQ(pc.reg(COM2, MCR), MCR_OUT2 | MCR_DTR | MCR_RTS);
}

TEST_F(UartDriverTest, OpenWithLineSetsTheLineAndTheOptions) {
    auto far = pc.attach(1);
    // The options 0x0044 include 0x0040, which keeps DTR and RTS up while the port is opened; the
    // second open below leaves that bit out.
    pc.dev().dev_open_with_line(port, 1, 2400, PARITY_NONE, 8, 1, 100, 100, 0x0044);
    ASSERT_EQ(pc.status(), 0);
    EXPECT_EQ(divisor(), 48);
    EXPECT_EQ(port->options, 0x0044);
    EXPECT_EQ(pc.reg(COM2, MCR), MCR_OUT2 | MCR_DTR | MCR_RTS);
    pc.dev().dev_close(port);

    pc.dev().dev_open_with_line(port, 1, 2400, PARITY_NONE, 8, 1, 100, 100, 0x0004);
    ASSERT_EQ(pc.status(), 0);
    EXPECT_FALSE(far->dtr);  // without 0x0040 the lines drop
    pc.dev().dev_close(port);

    uint32_t free_before = pc.rtl.mem_avail();
    pc.machine.set_vector(0x0B, HOST_VECTOR);
    // A rate of 9 is below the lowest accepted one. The failure must undo everything an open
    // takes: the memory, the table entry and the interrupt vector, which was set to the host's
    // just above so that its return can be seen.
    pc.dev().dev_open_with_line(port, 1, 9, PARITY_NONE, 8, 1, 100, 100, 0x0044);
    EXPECT_EQ(pc.status(), REPORTED + BAD_BAUD_RATE);
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(pc.rtl.mem_avail(), free_before);
    EXPECT_EQ(pc.comm.port_entry(1), nullptr);
    EXPECT_EQ(pc.machine.get_vector(0x0B), HOST_VECTOR);
}

TEST_F(UartDriverTest, SuspendAndResume) {
    auto far = pc.attach(1, UartConfig{UartType::uart16550A, 19200, false});
    pc.machine.set_vector(0x0B, HOST_VECTOR);
    open();
    pc.dev().dev_set_line(*port, 38400, PARITY_NONE, 8, 1);
    // The caller's side is slow: output waits in the ring.
    far->capacity = 0;
    pc.comm.put_string(*port, "queued");
    ASSERT_GT(port->out_count, 0);

    UartState saved;
    // The state is saved before the port is deactivated, because deactivating clears IER and OUT2
    // and a later save would record them cleared. Coming back runs in matching order: registers
    // first, then the interrupt.
    pc.dev().dev_save_state(*port, saved);
    pc.dev().dev_deactivate(*port, true);
    EXPECT_EQ(pc.machine.get_vector(0x0B), HOST_VECTOR);
    EXPECT_NE(pc.machine.inb(PIC1_MASK) & 0x08, 0);
    EXPECT_EQ(pc.reg(COM2, IER), 0);
    EXPECT_EQ(pc.reg(COM2, MCR) & MCR_OUT2, 0);
    EXPECT_TRUE(far->dtr);  // the caller stays on the line meanwhile

    // The child program sets the chip up its own way.
    far->capacity = SIZE_MAX;
    // The child leaves 9600 bps (115200 / 12) with 8 data bits and even parity, so both the
    // divisor and LCR differ from what the resume must bring back.
    pc.set_reg(COM2, LCR, LCR_DLAB);
    pc.set_reg(COM2, DLL, 12);
    pc.set_reg(COM2, LCR, 0x1B);
    pc.run();
    std::string got = far->take();
    // "queued" has six characters. Fewer than six arriving shows that at least one stayed in the
    // ring while the driver was detached.
    EXPECT_LT(got.size(), 6u);  // what the chip held left; the ring waits

    pc.dev().dev_restore_state(*port, saved);
    pc.dev().dev_activate(*port, true);
    EXPECT_EQ(pc.machine.get_vector(0x0B), pc.comm.state().uart.entry[0]);
    // 115200 / 38400, the rate set before the suspension rather than the chip's first 19200 or the
    // child's 9600.
    EXPECT_EQ(divisor(), 3);
    EXPECT_EQ(pc.reg(COM2, LCR), 0x03);
    EXPECT_EQ(pc.reg(COM2, MCR), MCR_OUT2 | MCR_DTR | MCR_RTS);
    EXPECT_EQ(pc.machine.inb(PIC1_MASK) & 0x08, 0);
    // The rest of the output goes on at once: it leaves with the next service.
    pc.machine.service();
    // Joining what left during and after the suspension shows that no character was lost, repeated
    // or sent out of order.
    EXPECT_EQ(got + far->take(), "queued");
    EXPECT_EQ(port->out_count, 0);
    EXPECT_EQ(pc.reg(COM2, IER), 0x0D);
    far->send("back");
    pc.run();
    EXPECT_EQ(pc.read_all(*port), "back");
}

TEST_F(UartDriverTest, CloseRestoresWhatTheOptionsAsk) {
    struct Case {
        uint16_t options;
        bool registers_back, dtr_after;
    };
    // The cases differ in two bits. 0x0010 brings back the registers found at the open, and 0x0020
    // drops DTR and RTS, which the caller sees as a hang-up. 0x0057 has the first alone, 0x0067
    // the second alone, 0x0077 both and 0x0047 neither.
    for (Case c : {Case{0x0077, true, false}, Case{0x0057, true, true}, Case{0x0047, false, true},
                   Case{0x0067, false, false}}) {
        SCOPED_TRACE(c.options);
        UartPc fresh;
        auto far = fresh.attach(1, UartConfig{UartType::uart16550A, 2400, false});
        fresh.machine.set_vector(0x0B, HOST_VECTOR);
        PortRecord* p = nullptr;
        fresh.dev().dev_open(p, 1, 100, 100);
        ASSERT_EQ(fresh.status(), 0);
        fresh.dev().dev_set_line(*p, 19200, PARITY_EVEN, 7, 1);
        // Clearing the defaults first leaves exactly the options of the case, since setting
        // options adds bits to those already there.
        fresh.comm.clear_port_options(*p, 0xFFFF);
        fresh.comm.set_port_options(*p, c.options);
        fresh.dev().dev_close(p);
        EXPECT_EQ(fresh.status(), 0);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(fresh.comm.port_entry(1), nullptr);
        // The vector, IER and OUT2 are put back whatever the options say: a vector left behind
        // would point at the driver after the port is gone.
        EXPECT_EQ(fresh.machine.get_vector(0x0B), HOST_VECTOR);
        EXPECT_EQ(fresh.reg(COM2, IER), 0);
        EXPECT_EQ(fresh.reg(COM2, MCR) & MCR_OUT2, 0);
        // 48 is the 2400 bps found at the open and 6 the 19200 set since. LCR tells the same
        // story: 0x03 before, 0x1A for 7 bits with even parity.
        EXPECT_EQ(fresh.uart(1).divisor(), c.registers_back ? 48 : 6);
        EXPECT_EQ(fresh.reg(COM2, LCR), c.registers_back ? 0x03 : 0x1A);
        EXPECT_EQ(far->dtr, c.dtr_after);
        EXPECT_EQ(far->rts, c.dtr_after);
        EXPECT_EQ(far->hangups, c.dtr_after ? 0 : 1);
    }
}

TEST_F(UartDriverTest, ProgramEndClosesAPortLeftOpen) {
    auto far = pc.attach(1, UartConfig{UartType::uart16550A, 2400, false});
    pc.machine.set_vector(0x0B, HOST_VECTOR);
    // halt() ends the program inside run() with the port still open, so whatever closes it must
    // happen before run() returns the exit code. The checks afterwards go through the stack and
    // the chip, not through the port pointer.
    int code = pc.rtl.run([&] {
        open();
        pc.comm.clear_port_options(*port, PORT_DROP_ON_CLOSE);
        pc.dev().dev_set_line(*port, 115200, PARITY_NONE, 8, 1);
        pc.rtl.halt(3);
    });
    EXPECT_EQ(code, 3);
    EXPECT_EQ(pc.comm.port_entry(1), nullptr);
    EXPECT_EQ(pc.machine.get_vector(0x0B), HOST_VECTOR);
    EXPECT_EQ(pc.uart(1).divisor(), 48);
    EXPECT_EQ(pc.reg(COM2, IER), 0);
    // An exact comparison: the modem lines are still up and OUT2 is off again.
    EXPECT_EQ(pc.reg(COM2, MCR), MCR_DTR | MCR_RTS);
    EXPECT_TRUE(far->dtr);
    EXPECT_FALSE(pc.comm.state().uart.slot_in_use[0]);
}

TEST(UartAddresses, Com3ByTheMachineProbeTheModeAndTheSetAddress) {
    {
        UartPc pc(true);  // COM3 sits at the alternative address on this machine
        pc.machine.set_vector(0x15, {&config_service, &pc.machine});
        ASSERT_TRUE(pc.comm.machine_probe());
        pc.attach(2);
        // Where the door looks for the chip before it opens the port.
        EXPECT_EQ(uart_port_base(pc.comm, 2), 0x3220);
        // Index 8 would be a ninth port; an address of 0 stands for none.
        EXPECT_EQ(uart_port_base(pc.comm, 8), 0);
        PortRecord* port = nullptr;
        pc.dev().dev_open(port, 2, 100, 100);
        ASSERT_EQ(pc.status(), 0);
        EXPECT_EQ(port->base, 0x3220);
        EXPECT_EQ(port->irq, 3);
        EXPECT_EQ(port->vector, 0x0B);
        pc.dev().dev_close(port);
    }
    {
        UartPc pc;
        pc.machine.set_vector(0x15, {&config_service, &pc.machine});
        pc.attach(2);
        // The mode is set before the open, which is when the address is worked out. It outranks
        // the probe, although this machine has the same configuration service as the one above.
        pc.comm.state().uart.com34_address_mode = COM34_STANDARD;
        PortRecord* port = nullptr;
        pc.dev().dev_open(port, 2, 100, 100);
        ASSERT_EQ(pc.status(), 0);
        EXPECT_EQ(port->base, 0x3E8);
        EXPECT_EQ(port->irq, 4);
        EXPECT_EQ(port->vector, 0x0C);
        pc.dev().dev_close(port);

        // Given addresses are used as they are.
        pc.dev().dev_set_port_address(2, 0x3E8, 5, 0);
        EXPECT_EQ(pc.comm.state().uart.com34_address_mode, COM34_AS_SET);
        pc.dev().dev_open(port, 2, 100, 100);
        ASSERT_EQ(pc.status(), 0);
        EXPECT_EQ(port->base, 0x3E8);
        EXPECT_EQ(port->irq, 5);
        EXPECT_EQ(port->vector, 0x0D);
        EXPECT_EQ(pc.machine.inb(PIC1_MASK) & 0x20, 0);
        pc.dev().dev_close(port);
        EXPECT_NE(pc.machine.inb(PIC1_MASK) & 0x20, 0);
    }
}

TEST(UartAddresses, SetPortAddressFillsTheMissingHalf) {
    UartPc pc;
    UartDriverState& d = pc.comm.state().uart;
    struct Case {
        uint8_t com;
        uint16_t base;
        uint8_t irq, vector;
        uint16_t want_base;
        uint8_t want_irq, want_vector;
    };
    // A zero means "not given". A missing base keeps the port's preset one, and a missing IRQ or
    // vector is worked out from the other: IRQ 7 gives 0x08 + 7 = 0x0F, IRQ 10 gives 0x70 + 2 =
    // 0x72, and vector 0x75 gives back 8 + 5 = 13. In the last case both are given and used
    // unchanged.
    for (Case c : {Case{0, 0, 7, 0, 0x3F8, 7, 0x0F}, Case{1, 0x2E0, 10, 0, 0x2E0, 10, 0x72},
                   Case{4, 0, 0, 0x0D, 0x4220, 5, 0x0D}, Case{5, 0, 0, 0x75, 0x4228, 13, 0x75},
                   Case{6, 0, 4, 0x0C, 0x5220, 4, 0x0C}}) {
        SCOPED_TRACE(int(c.com));
        pc.dev().dev_set_port_address(c.com, c.base, c.irq, c.vector);
        EXPECT_EQ(pc.status(), 0);
        EXPECT_EQ(d.base[c.com], c.want_base);
        EXPECT_EQ(d.irq[c.com], c.want_irq);
        EXPECT_EQ(d.vector[c.com], c.want_vector);
    }
    EXPECT_EQ(d.com34_address_mode, COM34_PROBE);  // only COM3 and COM4 change it
}

TEST(UartAddresses, AnIrqOnTheSecondController) {
    UartPc pc;
    pc.attach(1);
    pc.dev().dev_set_port_address(1, 0, 10, 0);
    PortRecord* port = nullptr;
    // Everything on the first controller is masked, so the open itself has to unmask IRQ 2,
    // through which the second controller's interrupts arrive.
    pc.machine.outb(PIC1_MASK, 0xFF);
    pc.dev().dev_open(port, 1, 100, 100);
    ASSERT_EQ(pc.status(), 0);
    EXPECT_EQ(port->vector, 0x72);
    EXPECT_TRUE(port->options & PORT_SECOND_PIC);
    EXPECT_EQ(pc.machine.inb(PIC2_MASK) & 0x04, 0);  // IRQ 10
    EXPECT_EQ(pc.machine.inb(PIC1_MASK) & 0x04, 0);  // the cascade
    EXPECT_EQ(pc.machine.get_vector(0x72), pc.comm.state().uart.entry[0]);
    // The option operations cannot take the bit away.
    pc.comm.clear_port_options(*port, PORT_SECOND_PIC);
    // This bit records how the port is wired rather than a choice of the program, so clearing it
    // has no effect and closing can still mask IRQ 10 on the right controller.
    EXPECT_TRUE(port->options & PORT_SECOND_PIC);
    pc.dev().dev_close(port);
    EXPECT_NE(pc.machine.inb(PIC2_MASK) & 0x04, 0);
}

// The door's own use of the port from opening to the end of the call: the
// caller is left on the line, the chip and the vector as the host had them.
TEST_F(UartDriverTest, TheDoorsOpenAndCloseLeaveTheCallerOnTheLine) {
    auto far = pc.attach(1, UartConfig{UartType::uart16550A, 19200, false});
    pc.machine.set_vector(0x0B, HOST_VECTOR);

    // The FIFOs are set up before the port is opened, and only if a chip is there and they are not
    // already on.
    if (!fifo_on(pc.comm, COM2) && uart_type(pc.comm, COM2, false) != UART_NONE)
        set_fifo(pc.comm, COM2, true, 8);
    pc.dev().dev_open(port, 1, 5000, 5000);
    ASSERT_EQ(pc.status(), 0);
    ASSERT_TRUE(pc.comm.carrier_detect(*port));
    pc.comm.set_dtr(*port, true);
    pc.comm.set_rts(*port, true);
    // The receiver holds the caller off near 4000 of the ring's 5000 bytes and lets go near 500.
    // Option 10 selects RTS for that and CTS for the output.
    pc.comm.enable_hw_flow(*port, 4000, 500, 10);
    ASSERT_EQ(pc.status(), 0);
    ModemRecord* modem = nullptr;
    modem_init(pc.comm, modem, *port);
    ASSERT_NE(modem, nullptr);
    // With this option left on, closing would drop DTR and hang up on the caller.
    if (pc.comm.port_options_set(*port, PORT_DROP_ON_CLOSE))
        pc.comm.clear_port_options(*port, PORT_DROP_ON_CLOSE);

    pc.comm.put_string(*port, "\x1B[2JHello, caller");
    far->send("\r");
    pc.run();
    uint8_t key = 0;
    pc.dev().dev_get_char(*port, key);
    EXPECT_EQ(key, '\r');

    // Output still queued has to leave before the close releases the ring. Without a carrier there
    // is nobody to wait for, so the drain is skipped.
    if (pc.comm.carrier_detect(*port) && !pc.comm.transmitter_empty(*port))
        pc.comm.drain_output(*port, 10);
    pc.comm.flush_input(*port);
    pc.dev().dev_close(port);
    // The modem record is released after its port has been closed, and the pointer must come back
    // null.
    modem_done(pc.comm, modem);

    EXPECT_EQ(far->take(), "\x1B[2JHello, caller");
    EXPECT_TRUE(far->dtr);
    EXPECT_EQ(far->hangups, 0);
    EXPECT_EQ(pc.machine.get_vector(0x0B), HOST_VECTOR);
    // 115200 / 19200, the rate the host had set before the door opened the port.
    EXPECT_EQ(pc.uart(1).divisor(), 6);
    EXPECT_EQ(pc.reg(COM2, IER), 0);
    EXPECT_EQ(modem, nullptr);
}
