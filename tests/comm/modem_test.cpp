// The modem hang-up over the UART driver: DTR drops for its ticks on the
// line itself; the record comes from the heap and goes back to it.
#include "comm/modem.hpp"

#include <gtest/gtest.h>

#include "comm/comm_stack.hpp"
#include "uart_pc.hpp"

using namespace comm;
using uart_test::UartPc;

namespace {

struct ModemTest : ::testing::Test {
    UartPc pc;
    std::shared_ptr<uart_test::Far> far = pc.attach(1);
    PortRecord* port = nullptr;

    void SetUp() override {
        pc.dev().dev_open(port, 1, 5000, 5000);
        ASSERT_EQ(pc.status(), 0);
    }
};

}  // namespace

TEST_F(ModemTest, HangUpHoldsDtrLowForItsTicks) {
    for (bool dtr_before : {true, false}) {
        SCOPED_TRACE(dtr_before);
        pc.comm.set_dtr(*port, dtr_before);
        ModemRecord* modem = nullptr;
        modem_init(pc.comm, modem, *port);
        ASSERT_EQ(pc.status(), 0);
        ASSERT_NE(modem, nullptr);
        EXPECT_EQ(modem->port, port);
        EXPECT_EQ(modem->connect_rate, 0);
        modem->connect_rate = 28800;
        int hangups = far->hangups;
        auto& changes = pc.lines[1]->changes;
        changes.clear();

        modem_hang_up(pc.comm, modem);
        EXPECT_EQ(pc.status(), 0);
        EXPECT_EQ(modem->connect_rate, 0);
        EXPECT_TRUE(far->dtr);
        EXPECT_TRUE(far->rts);
        EXPECT_EQ(far->hangups, hangups + (dtr_before ? 1 : 0));
        // The line saw DTR low for the ticks, then high; RTS never moved.
        ASSERT_EQ(changes.size(), dtr_before ? 2u : 1u);
        if (dtr_before) {
            EXPECT_FALSE(changes[0].dtr);
            EXPECT_TRUE(changes[0].rts);
            // Counted in whole ticks from the one the drop fell in.
            uint32_t held = changes[1].tick - changes[0].tick;
            EXPECT_GE(held, uint32_t(HANGUP_DTR_TICKS));
            EXPECT_LE(held, uint32_t(HANGUP_DTR_TICKS) + 1);
        }
        EXPECT_TRUE(changes.back().dtr);
        EXPECT_TRUE(changes.back().rts);
        modem_done(pc.comm, modem);
        EXPECT_EQ(modem, nullptr);
    }
}

TEST_F(ModemTest, RecordFromTheHeapAndBack) {
    uint32_t free_before = pc.rtl.mem_avail();
    ModemRecord* modem = nullptr;
    modem_init(pc.comm, modem, *port);
    EXPECT_LT(pc.rtl.mem_avail(), free_before);
    modem_done(pc.comm, modem);
    EXPECT_EQ(pc.rtl.mem_avail(), free_before);
    modem_done(pc.comm, modem);  // an empty handle is left alone
    EXPECT_EQ(modem, nullptr);
    modem_hang_up(pc.comm, nullptr);  // no record, nothing to hang up
    EXPECT_EQ(pc.status(), 0);

    // Without memory: 8 goes through the port's error routine.
    uint16_t hooked = 0;
    port->hook_owner = &hooked;
    port->error_hook = [](void* owner, uint16_t& code) { *static_cast<uint16_t*>(owner) = code; };
    pc.rtl.init_heap(0x20000, 0x20000);
    modem_init(pc.comm, modem, *port);
    EXPECT_EQ(modem, nullptr);
    EXPECT_EQ(pc.status(), OUT_OF_MEMORY);
    EXPECT_EQ(hooked, OUT_OF_MEMORY);
}
