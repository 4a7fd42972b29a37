// The FOSSIL device layer over the resident driver's INT 14h service, with
// loop lines whose far ends the test holds behind COM2 and COM3.
#include "comm/fossil_driver.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "comm/comm_stack.hpp"
#include "platform/pc.hpp"
#include "platform/pc/fossil.hpp"
#include "platform/pc/line.hpp"

namespace comm {
namespace {

using Far = platform::LoopLine::Far;

// Drives the FOSSIL device layer through a CommStack against a simulated resident driver, and
// checks the port record, the status word and what reaches the far ends. A call passes from the
// stack or its device layer to the INT 14h vector, where a spy notes AX and normally hands the
// registers on to the driver. The fixture brings up the heap, then the stack, the attached lines
// and last the spy, so calls made before that are not noted. Bytes travel to and from the far ends
// while the machine idles, which is why tests call run() between sending and looking.
struct FossilPc {
    explicit FossilPc(bool resident = true)
        : pc(platform::PcSetup{.fossil = resident}),
          machine(pc.machine),
          rtl(pc.rtl),
          comm(machine, rtl),
          fossil(pc.fossil) {
        // The heap has to exist before a port is opened, because port records are allocated from
        // it.
        rtl.init_heap(0x10000, 0x90000);
        comm.init({&comm::FOSSIL_DRIVER, &comm::UART_DRIVER});
        comm.install_driver(FOSSIL_DRIVER);
        com2 = attach(1, {.in_size = 4096, .out_size = 100, .baud = 2400});
        com3 = attach(2, {});
        // Without a resident driver the vector is left untouched. A spy installed there would
        // answer the interrupt and spoil the test of a missing driver.
        if (resident) {
            // Every call is noted on its way to the driver.
            machine.set_vector(FOSSIL_INTERRUPT, platform::Vector{&spy, this});
        }
    }
    std::shared_ptr<Far> attach(int port, platform::FossilConfig c) {
        auto line = std::make_unique<platform::LoopLine>();
        // The far end is fetched before the line is moved into the driver; after the move the
        // local pointer is null. Shared ownership lets the test keep its end while the driver owns
        // the line.
        auto far = line->far();
        fossil.attach(port, std::move(line), c);
        return far;
    }
    static void spy(void* ctx, platform::Regs& r) {
        auto* pc = static_cast<FossilPc*>(ctx);
        // AX is noted before the call is passed on, since the driver returns its result in the
        // same register. The high byte is the function, the low byte its argument.
        pc->calls.push_back(r.ax);
        // A refused rate call is still noted but never reaches the driver, so the registers go
        // back to the caller exactly as they came.
        if (!(pc->refuse_line && r.ah() == fossil_fn::SET_RATE)) pc->fossil.call(r);
    }
    // The AL of each call of function fn since the last look.
    std::vector<uint8_t> take_calls(uint8_t fn) {
        std::vector<uint8_t> al;
        for (uint16_t ax : calls)
            if ((ax >> 8) == fn) al.push_back(static_cast<uint8_t>(ax));
        // The whole record is emptied, including calls of other functions. A test that needs two
        // functions from the same stretch cannot fetch them with two calls of this method.
        calls.clear();
        return al;
    }
    PortRecord* open(uint8_t com_index) {
        PortRecord* p = nullptr;
        dev().dev_open(p, com_index, 5000, 5000);
        return p;
    }
    DeviceLayer& dev() { return comm.dev(); }
    uint16_t status() const { return comm.get_comm_status(); }
    void run(int n = 3) {
        for (int i = 0; i < n; ++i) machine.idle();
    }

    // Members are built in declaration order: the references below bind to parts of pc, and comm
    // is constructed from two of them. Moving pc further down would hand comm references into an
    // object not yet built.
    platform::Pc pc;
    platform::Machine& machine;
    platform::Rtl& rtl;
    CommStack comm;
    platform::Fossil& fossil;
    std::shared_ptr<Far> com2, com3;
    std::vector<uint16_t> calls;
    bool refuse_line = false;
};

TEST(FossilDriver, WithoutAResidentDriverNothingOpens) {
    FossilPc pc(false);
    PortRecord* p = pc.open(1);
    EXPECT_EQ(pc.status(), NO_FOSSIL);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(pc.comm.port_entry(FOSSIL_TABLE_FIRST), nullptr);
}

TEST(FossilDriver, OpensPortsWithoutRingsInTheFossilEntriesAndClosesThemOnTheLine) {
    FossilPc pc;
    PortRecord* p = pc.open(1);
    ASSERT_EQ(pc.status(), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->options, FOSSIL_DEFAULT_OPTIONS);
    // The 5000-byte sizes asked for in open() are not used here. Both sizes read 0xFFFF and there
    // is no input ring, as the buffering is the driver's.
    EXPECT_EQ(p->in_size, 0xFFFF);
    EXPECT_EQ(p->out_size, 0xFFFF);
    EXPECT_EQ(p->in_buffer, nullptr);
    EXPECT_FALSE(p->own_buffers);
    EXPECT_FALSE(p->buffered_output);
    EXPECT_TRUE(p->transmitter_idle);
    EXPECT_EQ(p->xon_char, 0x11);
    EXPECT_EQ(p->xoff_char, 0x13);
    EXPECT_EQ(p->com_index, 1);
    // The line as the driver found it.
    EXPECT_EQ(p->baud, 2400);
    EXPECT_EQ(p->parity, PARITY_NONE);
    EXPECT_EQ(p->data_bits, 8);
    EXPECT_EQ(p->stop_bits, 1);
    EXPECT_EQ(p->table_index, 9);
    EXPECT_EQ(pc.comm.port_entry(9), p);

    PortRecord* q = pc.open(2);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->table_index, 10);
    EXPECT_EQ(q->baud, 38400);
    EXPECT_EQ(pc.open(0), nullptr);  // nothing behind COM1
    EXPECT_EQ(pc.status(), NO_FOSSIL);

    // Closing clears the caller's pointer and frees the table entry, yet DTR stays up with the
    // default options, so the caller at the far end is not hung up.
    pc.dev().dev_close(p);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(pc.comm.port_entry(9), nullptr);
    EXPECT_TRUE(pc.com2->dtr);
    EXPECT_EQ(pc.com2->hangups, 0);
    // The end of the program closes what is left.
    pc.comm.close_all_ports();
    EXPECT_EQ(pc.comm.port_entry(10), nullptr);
}

TEST(FossilDriver, LineSettingsGoThroughFunctionZeroOrAreRefused) {
    FossilPc pc;
    PortRecord* p = pc.open(1);
    ASSERT_NE(p, nullptr);
    // Discards what opening the port sent, so that the next look sees only the calls made by this
    // test.
    pc.take_calls(fossil_fn::SET_RATE);

    pc.dev().dev_set_line(*p, 38400, PARITY_EVEN, 8, 1);
    EXPECT_EQ(pc.status(), 0);
    // 0x3B is 001 11 0 11 in binary: rate code 1 for 38400, even parity, one stop bit, eight data
    // bits. The next setting gives 0x26, or 001 00 1 10: the same rate code, no parity, two stop
    // bits, seven data bits.
    EXPECT_EQ(pc.take_calls(fossil_fn::SET_RATE), std::vector<uint8_t>{0x3B});
    EXPECT_EQ(pc.com2->bps, 38400u);
    EXPECT_EQ(p->baud, 38400);
    EXPECT_EQ(p->parity, PARITY_EVEN);
    pc.dev().dev_set_line(*p, 0, PARITY_NONE, 7, 2);  // keeps the rate
    EXPECT_EQ(pc.take_calls(fossil_fn::SET_RATE), std::vector<uint8_t>{0x26});
    EXPECT_EQ(p->baud, 38400);

    struct Case {
        int32_t baud;
        uint8_t parity;
        uint16_t code;
    };
    // These four are turned down before the driver is called: no rate call is noted, and the
    // record keeps the 38400 that is still in force on the line.
    for (Case c : {Case{57600, PARITY_NONE, BAD_BAUD_RATE}, Case{110, PARITY_NONE, BAD_BAUD_RATE},
                   Case{9600, PARITY_MARK, PARITY_NOT_SUPPORTED},
                   Case{9600, PARITY_SPACE, PARITY_NOT_SUPPORTED}}) {
        pc.dev().dev_set_line(*p, c.baud, c.parity, 8, 1);
        EXPECT_EQ(pc.status(), c.code) << c.baud;
        EXPECT_TRUE(pc.take_calls(fossil_fn::SET_RATE).empty());
        EXPECT_EQ(p->baud, 38400);
    }
    // Here the request itself is valid and the refusal comes from the driver's side. The record
    // must still keep the old rate, because it is updated only when the line has really changed.
    pc.refuse_line = true;
    pc.dev().dev_set_line(*p, 9600, PARITY_NONE, 8, 1);
    EXPECT_EQ(pc.status(), FOSSIL_LINE_REFUSED);
    EXPECT_EQ(p->baud, 38400);
    pc.refuse_line = false;

    // Opening with a line the driver cannot take leaves no port behind.
    PortRecord* q = nullptr;
    // The rate is refused in the middle of opening, so the caller's pointer stays null and entry
    // 10 stays empty. The second attempt on the same COM port then succeeds, which shows that the
    // failed one did not leave it occupied.
    pc.dev().dev_open_with_line(q, 2, 57600, PARITY_NONE, 8, 1, 5000, 5000, 0x0077);
    EXPECT_EQ(pc.status(), BAD_BAUD_RATE);
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(pc.comm.port_entry(10), nullptr);
    pc.dev().dev_open_with_line(q, 2, 19200, PARITY_ODD, 8, 1, 5000, 5000, 0x0077);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->options, 0x0077);
    EXPECT_EQ(pc.com3->bps, 19200u);
    // 0x0B is the line control value for eight data bits, one stop bit and odd parity: 3 for the
    // data bits plus 8 for parity enabled, with the even-parity bit clear.
    EXPECT_EQ(pc.com3->lcr, 0x0B);
}

TEST(FossilDriver, BytesBothWaysWithTheirFailures) {
    FossilPc pc;
    PortRecord* p = pc.open(1);
    ASSERT_NE(p, nullptr);
    CommStack& cs = pc.comm;

    EXPECT_TRUE(pc.dev().dev_transmit_ready(*p));
    cs.put_string(*p, "Welcome");
    EXPECT_EQ(pc.status(), 0);
    pc.run();
    EXPECT_EQ(pc.com2->take(), "Welcome");
    EXPECT_TRUE(cs.carrier_detect(*p));
    cs.drain_output(*p, 0);  // nothing of the port's own to wait for
    EXPECT_EQ(pc.status(), 0);

    uint8_t b = 0;
    EXPECT_FALSE(pc.dev().dev_char_ready(*p));
    // Reading with nothing waiting does not block. It reports the error and sets the byte to 0xFF,
    // so only the status tells this apart from a real 0xFF.
    pc.dev().dev_get_char(*p, b);
    EXPECT_EQ(pc.status(), REPORTED + NO_CHAR_WAITING);
    EXPECT_EQ(b, 0xFF);
    pc.dev().dev_peek_char(*p, b, 1);
    EXPECT_EQ(pc.status(), REPORTED + NO_CHAR_WAITING);

    pc.com2->send("yn");
    pc.run();
    // Only the next byte can be looked at. Position 2 is refused although two bytes are waiting,
    // and a successful peek leaves its byte in place: 'y' is read again below.
    pc.dev().dev_peek_char(*p, b, 2);
    EXPECT_EQ(pc.status(), REPORTED + INVALID_ARGUMENT);
    EXPECT_EQ(b, 0xFF);
    pc.dev().dev_peek_char(*p, b, 1);
    EXPECT_EQ(pc.status(), 0);
    EXPECT_EQ(b, 'y');
    EXPECT_TRUE(pc.dev().dev_char_ready(*p));
    pc.dev().dev_get_char(*p, b);
    EXPECT_EQ(b, 'y');
    pc.dev().dev_get_char(*p, b);
    EXPECT_EQ(b, 'n');
    EXPECT_EQ(pc.status(), 0);

    pc.com2->send("zz");
    pc.run();
    cs.flush_input(*p);
    EXPECT_FALSE(pc.dev().dev_char_ready(*p));

    pc.com2->signals.dcd = false;
    EXPECT_FALSE(cs.carrier_detect(*p));
}

TEST(FossilDriver, OutputRoomReadsAllOrNothingByDefault) {
    FossilPc pc;
    PortRecord* p = pc.open(1);  // the driver's output buffer holds 100
    ASSERT_NE(p, nullptr);
    CommStack& cs = pc.comm;
    // With this option cleared, a send into a full buffer is refused instead of waited for. The
    // far end takes nothing at this point, so the overflow below depends on it.
    cs.clear_port_options(*p, PORT_FOSSIL_WAIT_SEND);
    pc.com2->capacity = 0;  // the far end takes nothing

    cs.put_string(*p, std::string(9, 'a'));
    // By default the answer is only whether there is plenty of room. Nine bytes of 100 leave 91
    // and read as 0xFFFF; the tenth leaves 90 and reads as 0. The count of waiting bytes stays
    // exact.
    EXPECT_EQ(cs.output_free(*p), 0xFFFF);  // 91 % free
    EXPECT_EQ(cs.output_count(*p), 9);
    cs.put_string(*p, "a");
    EXPECT_EQ(cs.output_free(*p), 0);  // 90 % free
    // A long text goes in byte by byte until the driver refuses.
    cs.put_string(*p, std::string(150, 'b'));
    // Ten bytes were already held, so 90 of the 150 go in before the refusal. Those 90 are kept
    // and sent later; the other 60 are lost to the caller.
    EXPECT_EQ(pc.status(), REPORTED + BUFFER_FULL);
    EXPECT_EQ(cs.output_count(*p), 100);
    pc.com2->capacity = SIZE_MAX;
    pc.run();
    EXPECT_EQ(pc.com2->take(), std::string(10, 'a') + std::string(90, 'b'));

    // Exact counts on request, with the empty buffer's missing byte made good.
    cs.set_port_options(*p, PORT_FOSSIL_EXACT_FREE);
    EXPECT_EQ(cs.output_free(*p), 100);
    cs.put_string(*p, "c");  // the far end takes it at once
    // Setting the capacity to what the far end already holds leaves it no room, so "d" stays in
    // the driver's buffer as the single waiting byte.
    pc.com2->capacity = pc.com2->from_uart.size();
    cs.put_string(*p, "d");
    EXPECT_EQ(cs.output_free(*p), 100);  // 99 read as the full buffer
    EXPECT_EQ(cs.output_count(*p), 0);   // one byte read as none
    // Without this option the driver's figure is taken as it stands, and the one waiting byte
    // shows up again: 99 free, 1 used.
    cs.clear_port_options(*p, PORT_FOSSIL_ONE_SHORT);
    EXPECT_EQ(cs.output_free(*p), 99);
    EXPECT_EQ(cs.output_count(*p), 1);
    cs.flush_output(*p);
    EXPECT_EQ(cs.output_count(*p), 0);

    uint16_t in_free, out_free, in_used, out_used;
    pc.com2->send("xyz");
    pc.run();
    pc.dev().dev_buffer_status(*p, in_free, out_free, in_used, out_used);
    EXPECT_EQ(in_free, 4093);
    EXPECT_EQ(in_used, 3);
}

TEST(FossilDriver, ModemLinesAndFlowControlReachTheDriver) {
    FossilPc pc;
    PortRecord* p = pc.open(1);
    ASSERT_NE(p, nullptr);
    CommStack& cs = pc.comm;

    cs.set_dtr(*p, true);
    cs.set_rts(*p, true);
    EXPECT_EQ(p->modem_control, MCR_DTR | MCR_RTS);
    // Dropping DTR counts as a hang-up at the far end and clears only its own bit in the record;
    // RTS stays set.
    cs.set_dtr(*p, false);
    EXPECT_EQ(pc.com2->hangups, 1);
    EXPECT_EQ(p->modem_control, MCR_RTS);
    cs.set_dtr(*p, true);
    EXPECT_TRUE(pc.com2->dtr);
    bool dtr = false, rts = false;
    // The lines cannot be read back through this interface. The call reports that and still
    // answers true for both, so a caller must look at the status before relying on them.
    pc.dev().dev_get_modem(*p, dtr, rts);
    EXPECT_EQ(pc.status(), REPORTED + FOSSIL_NOT_SUPPORTED);
    EXPECT_TRUE(dtr && rts);

    pc.take_calls(fossil_fn::FLOW_CONTROL);
    cs.enable_hw_flow(*p, 4000, 500, 0x02);  // RTS without CTS
    EXPECT_EQ(pc.status(), INVALID_ARGUMENT);
    EXPECT_EQ(pc.dev().dev_hw_flow_state(*p), 0);
    cs.enable_hw_flow(*p, 4000, 500, 10);
    EXPECT_EQ(pc.status(), 0);
    EXPECT_EQ(pc.dev().dev_hw_flow_state(*p), 1);
    pc.dev().dev_sw_flow(*p, true, 0, 0, 0x03);
    EXPECT_EQ(pc.dev().dev_sw_flow_state(*p), 1);
    pc.dev().dev_hw_flow(*p, false, 0, 0, 0);
    pc.dev().dev_sw_flow(*p, false, 0, 0, 0);
    EXPECT_EQ(pc.dev().dev_sw_flow_state(*p), 0);
    // Each change sends the combined flow mask, not just the part that changed: 0x02 for hardware
    // flow, 0x0B with software flow added, 0x09 once hardware flow is off, then 0. The refused
    // request above sent nothing.
    EXPECT_EQ(pc.take_calls(fossil_fn::FLOW_CONTROL), (std::vector<uint8_t>{0x02, 0x0B, 0x09, 0}));

    // Hardware flow in force: the driver holds output while CTS is low.
    cs.enable_hw_flow(*p, 4000, 500, 10);
    pc.com2->signals.cts = false;
    cs.put_string(*p, "held");
    pc.run();
    EXPECT_EQ(pc.com2->take(), "");
    pc.com2->signals.cts = true;
    pc.run();
    EXPECT_EQ(pc.com2->take(), "held");
}

TEST(FossilDriver, WhatTheInterfaceDoesNotOfferIsSaidSo) {
    FossilPc pc;
    PortRecord* p = pc.open(1);
    ASSERT_NE(p, nullptr);
    pc.dev().dev_send_break(*p);
    EXPECT_EQ(pc.status(), REPORTED + FOSSIL_NOT_SUPPORTED);
    // The status is cleared between requests so that each expected error must come from its own
    // call and not be left over from the one before.
    pc.comm.set_comm_status(0);
    pc.dev().dev_sw_flow_chars(*p, 0x11, 0x13, true);
    EXPECT_EQ(pc.status(), REPORTED + FOSSIL_NOT_SUPPORTED);
    pc.comm.set_comm_status(0);
    pc.dev().dev_set_port_address(1, 0x2F8, 3, 0x0B);
    EXPECT_EQ(pc.status(), REPORTED + FOSSIL_NOT_SUPPORTED);

    // Suspending and resuming around a child program leaves the driver be.
    pc.comm.set_comm_status(0);
    // The record is emptied and later checked as a whole, without a function filter, so a driver
    // call of any kind during the four steps would fail the test.
    pc.calls.clear();
    UartState st;
    pc.dev().dev_save_state(*p, st);
    pc.dev().dev_deactivate(*p, true);
    pc.dev().dev_restore_state(*p, st);
    pc.dev().dev_activate(*p, true);
    EXPECT_TRUE(pc.calls.empty());
    EXPECT_EQ(pc.status(), 0);
}

}  // namespace
}  // namespace comm
