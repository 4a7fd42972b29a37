// The port object over the test line: writes into the output ring, timed
// waits, the error routine, modem lines, options and the closing of ports
// at program end.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "comm/comm_stack.hpp"
#include "comm/fossil_driver.hpp"
#include "support/test_line.hpp"

using namespace comm;
using test_support::TestPc;

namespace {

// Exercises the port operations of a CommStack over a test line that can be told to stop draining,
// drop CTS or lose carrier. Output goes from put_string or put_block into the port's ring and from
// there to the line, so tests stop the draining first when they want to see the ring fill. The
// fixture opens a port per test and reads results through a reference to the stack's status word,
// which shows the outcome of the latest operation. The ProgramEnd tests instead run a program body
// to its end and check which ports the exit handling closes.
struct PortTest : ::testing::Test {
    TestPc pc;
    PortRecord* port = nullptr;
    uint16_t& status = pc.comm.state().comm_status;

    void open(uint16_t out_size = 5000) {
        pc.comm.dev().dev_open(port, 1, 5000, out_size);
        ASSERT_EQ(status, 0);
        ASSERT_NE(port, nullptr);
    }
    // Moves the (empty) ring's positions to index at.
    void ring_at(uint16_t at) {
        // The line must still be draining here: the dots go in and straight out again, which moves
        // both ring positions forward and leaves the ring empty. They are then thrown away so that
        // received() later shows only the test's own bytes.
        std::string fill(at, '.');
        pc.comm.put_string(*port, fill);
        ASSERT_EQ(status, 0);
        pc.line.take_received();
    }
};

}  // namespace

TEST_F(PortTest, PutStringWritesWhatFitsOnlyWithThePartialOption) {
    open(10);
    pc.line.set_draining(false);
    pc.comm.put_string(*port, "12345");
    ASSERT_EQ(pc.comm.output_free(*port), 5);

    // Without the option a string goes in whole or not at all: ten bytes do not fit into five
    // free, so the count stays at 5.
    pc.comm.clear_port_options(*port, PORT_WRITE_PARTIAL);
    pc.comm.put_string(*port, "abcdefghij");
    EXPECT_EQ(status, REPORTED + BUFFER_FULL);
    EXPECT_EQ(pc.comm.output_count(*port), 5);

    pc.comm.set_port_options(*port, PORT_WRITE_PARTIAL);
    pc.comm.put_string(*port, "abcdefghij");
    // With the option set the error is still reported, although "abcde" was stored. The status
    // alone does not tell how much went in; the count does.
    EXPECT_EQ(status, REPORTED + BUFFER_FULL);  // from the sixth byte
    EXPECT_EQ(pc.comm.output_count(*port), 10);
    pc.line.set_draining(true);
    EXPECT_EQ(pc.line.received(), "12345abcde");
}

TEST_F(PortTest, PutBlockWrapsTheRingInTwoMoves) {
    open(128);
    ring_at(100);
    pc.line.set_draining(false);
    std::vector<uint8_t> block(100);
    std::iota(block.begin(), block.end(), uint8_t{0});
    uint16_t written = 0;
    // From index 100 the ring has 28 bytes left to its end, so bytes 0 to 27 go to 100..127 and
    // the other 72, bytes 28 to 99, to 0..71. That puts the head at index 72.
    pc.comm.put_block(*port, block.data(), 100, written);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(written, 100);
    EXPECT_EQ(port->out_count, 100);
    EXPECT_EQ(port->out_head, port->out_buffer + 72);
    EXPECT_EQ(port->out_buffer[127], 27);  // the first move ends the ring
    EXPECT_EQ(port->out_buffer[0], 28);    // the second starts it
    pc.line.set_draining(true);
    EXPECT_EQ(pc.line.received(), std::string(block.begin(), block.end()));
}

TEST_F(PortTest, PutBlockRefusesOrCutsToTheFreeSpace) {
    open(64);
    pc.line.set_draining(false);
    std::vector<uint8_t> block(80, 'x');
    // Starts at 99 to prove that the count is set to zero even when the call is refused for an
    // empty block.
    uint16_t written = 99;
    pc.comm.put_block(*port, block.data(), 0, written);
    EXPECT_EQ(status, REPORTED + INVALID_ARGUMENT);
    EXPECT_EQ(written, 0);

    pc.comm.clear_port_options(*port, PORT_WRITE_PARTIAL);
    pc.comm.put_block(*port, block.data(), 80, written);
    EXPECT_EQ(status, REPORTED + BUFFER_FULL);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(port->out_count, 0);

    pc.comm.set_port_options(*port, PORT_WRITE_PARTIAL);
    // A block cut to the free space counts as success, unlike put_string, which reports a full
    // buffer. A caller has to compare written with the length it asked for: here 64 of 80.
    pc.comm.put_block(*port, block.data(), 80, written);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(written, 64);
    EXPECT_EQ(port->out_head, port->out_buffer);  // full, wrapped to the start
}

TEST_F(PortTest, PutBlockGoesBytewiseOnAPortWithoutRings) {
    open(64);
    // This flag decides the path: when it is off, put_block hands the bytes over one at a time
    // instead of copying into the ring.
    port->own_buffers = false;  // as on a FOSSIL port
    const uint8_t data[] = {'h', 'e', 'l', 'l', 'o'};
    uint16_t written = 0;
    pc.comm.put_block(*port, data, 5, written);
    EXPECT_EQ(written, 5);
    EXPECT_EQ(pc.line.received(), "hello");

    pc.line.set_draining(false);
    std::vector<uint8_t> block(70, 'y');
    pc.comm.put_block_bytewise(*port, block.data(), 70, written);
    EXPECT_EQ(status, REPORTED + BUFFER_FULL);
    EXPECT_EQ(written, 64);  // the bytes taken before the refusal
}

TEST_F(PortTest, DrainOutputTimesOutAfterItsTicks) {
    open();
    pc.line.set_draining(false);
    pc.comm.put_string(*port, "held");
    int32_t t0 = pc.comm.tick_count();
    pc.comm.drain_output(*port, 0);
    // The wait ends once more ticks than the limit have passed. A limit of 0 therefore costs one
    // tick and a limit of 18 costs 19, which puts the clock at t0 + 20.
    EXPECT_EQ(status, REPORTED + TIME_OUT);
    EXPECT_EQ(pc.comm.tick_count(), t0 + 1);

    pc.comm.drain_output(*port, 18);
    EXPECT_EQ(status, REPORTED + TIME_OUT);
    EXPECT_EQ(pc.comm.tick_count(), t0 + 1 + 19);

    pc.line.set_draining(true);
    pc.comm.drain_output(*port, 18);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(pc.comm.tick_count(), t0 + 20);  // nothing to wait for
}

TEST_F(PortTest, AnAbortCheckEndsAWait) {
    open();
    pc.line.set_draining(false);
    pc.comm.put_string(*port, "held");
    struct Sysop {
        int asked = 0;
        // True on the third question only. The wait asks repeatedly, so it ends after a few
        // passes, long before its 1000 ticks are over.
        bool check() { return ++asked == 3; }
    } sysop;
    pc.comm.set_abort_check(*port, member_proc<&Sysop::check>(&sysop));
    int32_t t0 = pc.comm.tick_count();
    pc.comm.drain_output(*port, 1000);
    EXPECT_EQ(status, REPORTED + ABORTED);
    EXPECT_EQ(sysop.asked, 3);
    EXPECT_LT(pc.comm.tick_count() - t0, 5);

    // With plain codes (a Z-Modem batch) the status shows the base code.
    port->plain_codes = true;
    // The counter has to go back to zero: check() compares for exactly 3, so going on from 3 it
    // would never answer true and the wait would run into its time-out.
    sysop.asked = 0;
    pc.comm.drain_output(*port, 1000);
    EXPECT_EQ(status, ABORTED);
}

TEST_F(PortTest, TheErrorRoutineCallsTheHookButKeepsItsCode) {
    open();
    struct Hook {
        std::vector<uint16_t> codes;
        static void hook(void* owner, uint16_t& code) {
            static_cast<Hook*>(owner)->codes.push_back(code);
            // Written through the reference to show that a hook cannot change the outcome: the
            // status keeps the code that was reported.
            code = 1;
        }
    } hook;
    pc.comm.report_error(*port, 12923);  // the default hook does nothing
    EXPECT_EQ(status, 12923);
    port->error_hook = &Hook::hook;
    port->hook_owner = &hook;
    pc.comm.report_error(*port, 18904);
    EXPECT_EQ(status, 18904);
    port->plain_codes = true;
    pc.comm.report_error(*port, 12921);
    // With plain codes the status is 10000 lower, 2921 for 12921, while the hook is still given
    // the full code.
    EXPECT_EQ(status, 2921);
    EXPECT_EQ(hook.codes, (std::vector<uint16_t>{18904, 12921}));
}

TEST_F(PortTest, ModemLinesAndStatus) {
    open();
    EXPECT_TRUE(pc.comm.carrier_detect(*port));
    pc.comm.set_dtr(*port, false);
    EXPECT_FALSE(pc.line.dtr());
    EXPECT_TRUE(pc.line.rts());  // kept as it was
    pc.comm.set_rts(*port, false);
    pc.comm.set_dtr(*port, true);
    EXPECT_TRUE(pc.line.dtr());
    EXPECT_FALSE(pc.line.rts());

    pc.line.set_carrier(false);
    uint8_t ms = pc.comm.read_modem_status(*port, 0xF0);
    // The returned value still has the change bit for carrier, but the copy kept in the port has
    // gone through the mask 0xF0, which removes the four change bits. Code that needs to see a
    // change must use the return value.
    EXPECT_EQ(ms & (MSR_DCD | MSR_DDCD), MSR_DDCD);
    EXPECT_EQ(port->modem_status & 0x0F, 0);  // change bits taken off by the mask
    EXPECT_FALSE(pc.comm.carrier_detect(*port));

    EXPECT_TRUE(pc.comm.transmitter_empty(*port));
    pc.line.set_draining(false);
    pc.comm.put_string(*port, "x");
    EXPECT_FALSE(pc.comm.transmitter_empty(*port));
}

TEST_F(PortTest, HardwareFlowHoldsOutputWhileCtsIsOff) {
    open();
    pc.comm.enable_hw_flow(*port, 4000, 500, 10);
    EXPECT_EQ(status, 0);
    pc.line.set_cts(false);
    pc.comm.put_string(*port, "wait");
    EXPECT_EQ(pc.line.received(), "");
    EXPECT_EQ(pc.comm.output_count(*port), 4);
    // Raising CTS is enough to send the four waiting bytes; no further write is needed to restart
    // the output.
    pc.line.set_cts(true);
    EXPECT_EQ(pc.line.received(), "wait");
    pc.comm.flush_output(*port);
    pc.line.feed("ab");
    pc.comm.flush_input(*port);
    EXPECT_FALSE(pc.comm.dev().dev_char_ready(*port));
}

TEST_F(PortTest, OptionOperationsLeaveTheInternalBitAlone) {
    open();
    EXPECT_TRUE(pc.comm.port_options_set(*port, UART_DEFAULT_OPTIONS));
    pc.comm.set_port_options(*port, 0xA000 | PORT_SECOND_PIC);
    // 0xA000 is added to the 0x0077 already there, while the second-PIC bit in the same request is
    // dropped.
    EXPECT_EQ(port->options, 0xA077);
    pc.comm.clear_port_options(*port, 0xFFFF);
    EXPECT_EQ(port->options, 0);
    // The bit is written directly because the option calls filter it out. Clearing it through them
    // has no effect either.
    port->options = PORT_SECOND_PIC;
    pc.comm.clear_port_options(*port, PORT_SECOND_PIC);
    EXPECT_EQ(port->options, PORT_SECOND_PIC);
    // One of the two bits is present and the answer is still false, so a single match is not
    // enough.
    EXPECT_FALSE(pc.comm.port_options_set(*port, PORT_SECOND_PIC | PORT_DROP_ON_CLOSE));
}

TEST(ProgramEnd, ClosesEveryPortLeftOpenAndChainsThePreviousHandler) {
    platform::Pc pc(platform::PcSetup{});
    platform::Machine& m = pc.machine;
    platform::Rtl& rtl = pc.rtl;
    rtl.init_heap(0x10000, 0x90000);
    std::vector<std::string> ran;
    struct Earlier {
        std::vector<std::string>* ran;
        static void fn(void* ctx) { static_cast<Earlier*>(ctx)->ran->push_back("earlier"); }
    } earlier{&ran};
    // Set before the stack is created, so that the stack finds it as the previous handler and can
    // chain to it. Assigned afterwards, it would replace the stack's own handler and the ports
    // would stay open.
    rtl.exit_proc = {&Earlier::fn, &earlier};

    CommStack cs(m, rtl);
    cs.init({&comm::FOSSIL_DRIVER, &comm::UART_DRIVER});
    test_support::TestLine line(cs);
    line.install();
    // Measured after the stack and the line are set up, so the comparison at the end covers only
    // what the open port took from the heap.
    uint32_t free_before = rtl.mem_avail();

    int code = rtl.run([&] {
        PortRecord* port = nullptr;
        cs.dev().dev_open_with_line(port, 1, 2400, PARITY_NONE, 8, 1, 5000, 5000,
                                    UART_DEFAULT_OPTIONS & ~PORT_DROP_ON_CLOSE);
        ASSERT_EQ(cs.get_comm_status(), 0);
        EXPECT_EQ(cs.port_entry(port->table_index), port);
        // Leaves the body without closing the port, whose only pointer is a local variable. The
        // exit handling has to find the port through the port table.
        rtl.halt(99);  // carrier lost, say
    });
    EXPECT_EQ(code, 99);
    EXPECT_EQ(line.closes(), 1);
    EXPECT_EQ(line.port(), nullptr);
    EXPECT_TRUE(line.dtr_at_close());  // the caller stays on the line
    for (int i = 1; i <= PORT_TABLE_SIZE; ++i) EXPECT_EQ(cs.port_entry(i), nullptr);
    EXPECT_EQ(rtl.mem_avail(), free_before);
    EXPECT_EQ(ran, (std::vector<std::string>{"earlier"}));
}

TEST(ProgramEnd, APortClosedByTheProgramIsNotClosedAgain) {
    TestPc pc;
    PortRecord* port = nullptr;
    pc.rtl.run([&] {
        // Closing empties the table entry, so the exit handling finds nothing to close and the
        // line sees one close, not two.
        pc.comm.dev().dev_open(port, 0, 100, 100);
        pc.comm.dev().dev_close(port);
    });
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(pc.line.closes(), 1);
}
