// The door's remote start and end through a resident FOSSIL driver: the
// drop file asks for one (comm driver 3), and the caller is a loop line
// behind the driver's COM2.
#include <gtest/gtest.h>

#include <memory>

#include "comm/comm_stack.hpp"
#include "comm/fossil_driver.hpp"
#include "platform/pc/fossil.hpp"
#include "runtime/input.hpp"
#include "runtime/output.hpp"
#include "runtime/startup.hpp"
#include "support/door_pc.hpp"

namespace runtime {
namespace {

using test_support::DoorStartTest;

// Each test first calls reset_remote, which fills both members. The tests act as the caller
// through far_ and look at the door through pc.
class DoorFossil : public DoorStartTest {
  protected:
    void reset_remote(bool resident = true) {
        DropFileRecord d = remote_caller(30);
        d.set_u8(DropFileRecord::COMM_DRIVER, DropFileRecord::DRIVER_FOSSIL);
        write_host_files(1, d);
        reset_door({"-N1"});
        // This has to follow reset_door, because the driver is built on the machine of the door
        // under test.
        fossil_ = std::make_unique<platform::Fossil>(pc->machine);
        auto line = std::make_unique<platform::LoopLine>();
        // The far end is fetched before the move, since line is empty afterwards. From here on
        // far_ is the test's only way to the caller's side.
        far_ = line->far();
        fossil_->attach(1, std::move(line));
        // With resident false the driver object and its line exist but the driver is not
        // installed, which is the case of a host without a FOSSIL.
        if (resident) fossil_->install();
    }
    std::unique_ptr<platform::Fossil> fossil_;
    std::shared_ptr<platform::LoopLine::Far> far_;
};

TEST_F(DoorFossil, TheCallerGetsTheTextAndStaysOnTheLineAfterwards) {
    reset_remote();
    uint8_t key = 0;
    uint16_t options = 0;
    uint8_t entry = 0;
    bool hw_flow = false;
    EXPECT_EQ(run_door([&] {
                  // The port's facts are copied into locals while the program runs, because
                  // door_port is null again once run_door returns.
                  comm::PortRecord& port = *pc->door.state.startup.door_port;
                  options = port.options;
                  entry = port.table_index;
                  hw_flow = pc->door.comm.dev().dev_hw_flow_state(port) == 1;
                  output_text(pc->door, "Hello from the door");
                  // The caller's answer is sent before get_key, so the wait for a key has
                  // something to find.
                  far_->send("\r");
                  key = get_key(pc->door);
              }),
              0)
        << pc->output();
    EXPECT_FALSE(pc->door.state.startup.uart_in_use);
    EXPECT_EQ(key, '\r');
    // Comparing with the mask itself demands both bits, 15 and 13. A plain nonzero test would pass
    // with one of them.
    EXPECT_EQ(options & 0xA000, 0xA000);
    EXPECT_EQ(options & comm::PORT_DROP_ON_CLOSE, 0);
    EXPECT_EQ(entry, comm::FOSSIL_TABLE_FIRST);
    EXPECT_TRUE(hw_flow);
    pc->machine.service();
    EXPECT_NE(far_->take().find("Hello from the door"), std::string::npos);
    // Closed: the caller is still on the line for the host.
    EXPECT_TRUE(far_->dtr);
    EXPECT_EQ(far_->hangups, 0);
    EXPECT_EQ(pc->door.state.startup.door_port, nullptr);
    EXPECT_EQ(pc->door.comm.port_entry(comm::FOSSIL_TABLE_FIRST), nullptr);
    EXPECT_EQ(pc->door.modem, nullptr);
}

TEST_F(DoorFossil, CarrierLostWhileWaitingEndsWith99) {
    reset_remote();
    EXPECT_EQ(run_door([&] {
                  output_text(pc->door, "Still there?");
                  // Carrier drops only after the text has been written, so it is the wait in
                  // get_key that has to notice the loss and end the program with 99.
                  far_->signals.dcd = false;
                  get_key(pc->door);
              }),
              99)
        << pc->output();
    EXPECT_EQ(pc->door.comm.port_entry(comm::FOSSIL_TABLE_FIRST), nullptr);
}

TEST_F(DoorFossil, OutputGoesOnWhileTheDriverHasRoomForAByte) {
    // The caller's modem takes nothing for a while: the driver's buffer
    // fills past the tenth at which its free-space count reads 0, and the
    // door still writes on as long as the driver takes bytes.
    reset_remote();
    const std::string text(2000, 'x');
    int64_t waited = -1;
    uint8_t key = 0;
    EXPECT_EQ(run_door([&] {
                  // With no capacity the far end takes nothing, so the ten pieces of 200 bytes
                  // have to stay on the door's side of the line.
                  far_->capacity = 0;
                  const int64_t start = pc->now();
                  for (int i = 0; i < 10; ++i) output_text(pc->door, text.substr(0, 200));
                  waited = pc->now() - start;
                  // The count is read while the line is still blocked. It is 0 although all 2000
                  // bytes were accepted, so a count of 0 must not be taken as a full buffer.
                  EXPECT_EQ(pc->door.comm.output_free(*pc->door.state.startup.door_port), 0);
                  far_->capacity = SIZE_MAX;
                  far_->send("\r");
                  key = get_key(pc->door);
              }),
              0)
        << pc->output();
    EXPECT_LT(waited, platform::Clock::US_PER_SECOND);
    EXPECT_EQ(key, '\r');
    pc->machine.service();
    // Searching for the whole run of 2000 characters shows that nothing was lost or put between
    // the pieces.
    EXPECT_NE(far_->take().find(text), std::string::npos);
}

TEST_F(DoorFossil, WithoutAResidentDriverThePortFailsToOpen) {
    reset_remote(false);
    // An exit code is one byte, so the driver's status arrives modulo 256, both as the code and in
    // the message.
    constexpr int CODE = comm::NO_FOSSIL % 256;
    EXPECT_EQ(run_door(), CODE);
    EXPECT_EQ(pc->output(),
              "\r\nFailed to open port...\x07\r\nError code: " + std::to_string(CODE) + "\r\n");
    EXPECT_FALSE(far_->opened);
}

TEST_F(DoorFossil, NoCarrierAtTheOpenEndsWith99) {
    reset_remote();
    // This must come after reset_remote, which creates the far end. The carrier is then already
    // missing when the door opens the port.
    far_->signals.dcd = false;
    EXPECT_EQ(run_door(), 99);
    EXPECT_NE(pc->output().find("No carrier..."), std::string::npos) << pc->output();
    EXPECT_EQ(pc->door.comm.port_entry(comm::FOSSIL_TABLE_FIRST), nullptr);
}

}  // namespace
}  // namespace runtime
