/*
 * Starts a door for a remote caller and checks how its port is opened and closed, and how a failed
 * start ends. The drop file and the command line choose the case. They are written before the door
 * is reset, and carrier is changed after it. run_remote puts a test line behind the port, so the
 * line's own counters and signals can be compared with the door's state. The last test starts the
 * door without that line to reach the driver errors.
 */
#include <gtest/gtest.h>

#include "runtime/startup.hpp"
#include "support/door_pc.hpp"

namespace runtime {
namespace {

using test_support::DoorStartTest;

class DoorPort : public DoorStartTest {
  protected:
    // Starts the modules and puts the test line behind every port.
    int run_remote(const std::function<void()>& body = [] {}) {
        // The order matters: the modules are started first, then the test line is installed and
        // the door adopts it, and only then does door_init open the port. With the line installed
        // any later, the open would not reach it.
        return pc->run_program([&] {
            start_modules(pc->door);
            pc->line.install();
            pc->door.adopt_installed_layer();
            door_init(pc->door);
            body();
        });
    }
};

TEST_F(DoorPort, RemoteCallerGetsHisPortWithTheLinesRaised) {
    write_host_files(1, remote_caller(30));
    reset_door({"-N1"});
    bool dtr = false, rts = false;
    comm::PortRecord* port = nullptr;
    EXPECT_EQ(run_remote([&] {
                  port = pc->door.state.startup.door_port;
                  // The signals are sampled inside the run, while the port is open. After the run
                  // only the state at the close is left to look at.
                  dtr = pc->line.dtr();
                  rts = pc->line.rts();
              }),
              0)
        << pc->output();
    ASSERT_NE(port, nullptr);
    EXPECT_TRUE(pc->door.state.startup.uart_in_use);
    EXPECT_TRUE(dtr);
    EXPECT_TRUE(rts);
    EXPECT_EQ(pc->line.opens(), 1);
    // At the end the port is closed once and the caller stays on the line.
    EXPECT_EQ(pc->line.closes(), 1);
    EXPECT_TRUE(pc->line.dtr_at_close());
    EXPECT_EQ(pc->door.state.startup.door_port, nullptr);
    EXPECT_FALSE(pc->door.state.startup.carrier_check);
}

TEST_F(DoorPort, FossilCallerGetsTheFossilPortOptions) {
    DropFileRecord d = remote_caller(30);
    d.set_u8(DropFileRecord::COMM_DRIVER, DropFileRecord::DRIVER_FOSSIL);
    write_host_files(1, d);
    reset_door({"-N1"});
    uint16_t options = 0;
    EXPECT_EQ(run_remote([&] { options = pc->door.state.startup.door_port->options; }), 0) << pc->output();
    EXPECT_FALSE(pc->door.state.startup.uart_in_use);
    EXPECT_EQ(options & 0xA000, 0xA000);
    EXPECT_EQ(options & comm::PORT_DROP_ON_CLOSE, 0);
}

TEST_F(DoorPort, NoCarrierAtOpenEndsWith99UnlessCarrierIsNotChecked) {
    write_host_files(1, remote_caller(30));
    reset_door({"-N1"});
    // The carrier is set again after each reset_door, because the setting belongs to the line of
    // the current pc.
    pc->line.set_carrier(false);
    EXPECT_EQ(run_remote(), 99);
    EXPECT_EQ(pc->output(), "\r\nNo carrier...\x07\r\nError code: 99\r\n");

    // The same line without carrier now lets the program run to its end with 0, so -C is what
    // turns the check off.
    reset_door({"-N1", "-C"});
    pc->line.set_carrier(false);
    EXPECT_EQ(run_remote(), 0) << pc->output();
    EXPECT_EQ(pc->line.opens(), 1);
}

// Without a UART behind the port, or asking for a FOSSIL driver that is
// not resident, the port fails to open with the driver's status.
TEST_F(DoorPort, WithoutADriverThePortFailsToOpen) {
    struct Case {
        uint8_t driver;
        uint16_t status;
    };
    // Driver 0 leads to the UART status and DRIVER_FOSSIL to the FOSSIL one. The program runs
    // through run_door, since run_remote would put the test line behind the port and the open
    // would succeed.
    for (Case c : {Case{0, comm::NO_UART}, Case{DropFileRecord::DRIVER_FOSSIL, comm::NO_FOSSIL}}) {
        DropFileRecord d = remote_caller(30);
        d.set_u8(DropFileRecord::COMM_DRIVER, c.driver);
        write_host_files(1, d);
        reset_door({"-N1"});
        int code = run_door();
        EXPECT_EQ(code, c.status % 256);
        EXPECT_EQ(pc->output(), "\r\nFailed to open port...\x07\r\nError code: " +
                                    std::to_string(c.status % 256) + "\r\n");
    }
}

}  // namespace
}  // namespace runtime
