// The door's remote start and end over its own UART driver: the chip model
// on COM2 with a loop line whose far end is the caller.
#include <gtest/gtest.h>

#include <memory>

#include "comm/comm_stack.hpp"
#include "comm/uart_driver.hpp"
#include "platform/pc/serial.hpp"
#include "runtime/output.hpp"
#include "runtime/startup.hpp"
#include "support/door_pc.hpp"

namespace runtime {
namespace {

using test_support::DoorStartTest;

constexpr uint16_t COM2 = 0x2F8;

void host_handler(void*, platform::Regs&) {}
const platform::Vector HOST_VECTOR{&host_handler, nullptr};

class DoorUart : public DoorStartTest {
  protected:
    // A new door whose COM2 is a 16550A at 2400 bps, as the host left it.
    void reset_remote(bool with_uart = true) {
        write_host_files(1, remote_caller(30));
        reset_door({"-N1"});
        serial_ = std::make_unique<platform::Serial>(pc->machine, false, [](const std::string&) {});
        if (with_uart) {
            auto line = std::make_unique<platform::LoopLine>();
            far_ = line->far();
            serial_->attach(1, std::move(line),
                            platform::UartConfig{platform::UartType::uart16550A, 2400, false});
        }
        pc->machine.set_vector(0x0B, HOST_VECTOR);
    }
    uint8_t reg(uint8_t r) { return pc->machine.inb(COM2 + r); }
    std::unique_ptr<platform::Serial> serial_;
    std::shared_ptr<platform::LoopLine::Far> far_;
};

TEST_F(DoorUart, TheCallerGetsTheTextAndStaysOnTheLineAfterwards) {
    reset_remote();
    uint8_t key = 0;
    bool fifo = false, rts_flow = false;
    EXPECT_EQ(run_door([&] {
                  comm::CommStack& cs = pc->door.comm;
                  comm::PortRecord& port = *pc->door.state.startup.door_port;
                  fifo = comm::fifo_on(cs, COM2);
                  rts_flow = port.rx_flow_mask == comm::MCR_RTS;
                  output_text(pc->door, "Hello from the door");
                  far_->send("\r");
                  while (!cs.dev().dev_char_ready(port)) pc->machine.idle();
                  cs.dev().dev_get_char(port, key);
              }),
              0)
        << pc->output();
    EXPECT_EQ(key, '\r');
    EXPECT_TRUE(fifo);
    EXPECT_TRUE(rts_flow);
    EXPECT_NE(far_->take().find("Hello from the door"), std::string::npos);
    // Closed: the caller is still on the line, the chip and the vector are
    // the host's again.
    EXPECT_TRUE(far_->dtr);
    EXPECT_EQ(far_->hangups, 0);
    EXPECT_EQ(pc->machine.get_vector(0x0B), HOST_VECTOR);
    EXPECT_EQ(serial_->uart(1)->divisor(), 48);
    EXPECT_EQ(reg(comm::uart_reg::IER), 0);
    EXPECT_EQ(reg(comm::uart_reg::MCR) & comm::MCR_OUT2, 0);
    EXPECT_EQ(pc->door.comm.port_entry(1), nullptr);
    EXPECT_EQ(pc->door.modem, nullptr);
}

TEST_F(DoorUart, NoUartOnThePortFailsTheOpen) {
    reset_remote(false);
    EXPECT_EQ(run_door(), comm::NO_UART % 256);
    EXPECT_NE(pc->output().find("Failed to open port..."), std::string::npos) << pc->output();
}

TEST_F(DoorUart, NoCarrierAtTheOpenEndsWith99) {
    reset_remote();
    far_->signals.dcd = false;
    EXPECT_EQ(run_door(), 99);
    EXPECT_NE(pc->output().find("No carrier..."), std::string::npos) << pc->output();
    EXPECT_EQ(pc->machine.get_vector(0x0B), HOST_VECTOR);
    EXPECT_EQ(pc->door.comm.port_entry(1), nullptr);
}

}  // namespace
}  // namespace runtime
