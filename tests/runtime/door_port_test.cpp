#include <gtest/gtest.h>

#include "runtime/startup.hpp"
#include "support/test_line.hpp"
#include "tests/runtime/door_fixture.hpp"

namespace runtime {
namespace {

using testing_support::DoorFixture;

class DoorPort : public DoorFixture {
  protected:
    // Starts the modules and puts the test line behind every port.
    int run_remote(const std::function<void()>& body = [] {}) {
        line_ = std::make_unique<test_support::TestLine>(door().comm);
        return run_door([&] {
            start_modules(door());
            line_->install();
            door().adopt_installed_layer();
            door_init(door());
            body();
        });
    }
    void TearDown() override {
        line_.reset();
        DoorFixture::TearDown();
    }
    std::unique_ptr<test_support::TestLine> line_;
};

TEST_F(DoorPort, RemoteCallerGetsHisPortWithTheLinesRaised) {
    write_host_files(1, remote_caller(30));
    reset_door({"-N1"});
    bool dtr = false, rts = false;
    comm::PortRecord* port = nullptr;
    EXPECT_EQ(run_remote([&] {
                  port = door().state.door_port;
                  dtr = line_->dtr();
                  rts = line_->rts();
              }),
              0)
        << output();
    ASSERT_NE(port, nullptr);
    EXPECT_TRUE(door().state.uart_in_use);
    EXPECT_TRUE(dtr);
    EXPECT_TRUE(rts);
    EXPECT_EQ(line_->opens(), 1);
    // At the end the port is closed once and the caller stays on the line.
    EXPECT_EQ(line_->closes(), 1);
    EXPECT_TRUE(line_->dtr_at_close());
    EXPECT_EQ(door().state.door_port, nullptr);
    EXPECT_FALSE(door().state.carrier_check);
}

TEST_F(DoorPort, FossilCallerGetsTheFossilPortOptions) {
    DropFileRecord d = remote_caller(30);
    d.set_u8(DropFileRecord::COMM_DRIVER, DropFileRecord::DRIVER_FOSSIL);
    write_host_files(1, d);
    reset_door({"-N1"});
    uint16_t options = 0;
    EXPECT_EQ(run_remote([&] { options = door().state.door_port->options; }), 0) << output();
    EXPECT_FALSE(door().state.uart_in_use);
    EXPECT_EQ(options & 0xA000, 0xA000);
    EXPECT_EQ(options & comm::PORT_DROP_ON_CLOSE, 0);
}

TEST_F(DoorPort, NoCarrierAtOpenEndsWith99UnlessCarrierIsNotChecked) {
    write_host_files(1, remote_caller(30));
    reset_door({"-N1"});
    line_ = nullptr;
    int code = run_door([&] {
        start_modules(door());
        line_ = std::make_unique<test_support::TestLine>(door().comm);
        line_->install();
        line_->set_carrier(false);
        door().adopt_installed_layer();
        door_init(door());
    });
    EXPECT_EQ(code, 99);
    EXPECT_EQ(output(), "\r\nNo carrier...\x07\r\nError code: 99\r\n");

    reset_door({"-N1", "-C"});
    code = run_door([&] {
        start_modules(door());
        line_ = std::make_unique<test_support::TestLine>(door().comm);
        line_->install();
        line_->set_carrier(false);
        door().adopt_installed_layer();
        door_init(door());
    });
    EXPECT_EQ(code, 0) << output();
    EXPECT_EQ(line_->opens(), 1);
}

// Without a UART behind the port, or asking for a FOSSIL driver that is
// not resident, the port fails to open with the driver's status.
TEST_F(DoorPort, WithoutADriverThePortFailsToOpen) {
    struct Case {
        uint8_t driver;
        uint16_t status;
    };
    for (Case c : {Case{0, comm::NO_UART}, Case{DropFileRecord::DRIVER_FOSSIL, comm::NO_FOSSIL}}) {
        DropFileRecord d = remote_caller(30);
        d.set_u8(DropFileRecord::COMM_DRIVER, c.driver);
        write_host_files(1, d);
        reset_door({"-N1"});
        int code = run_door([&] {
            start_modules(door());
            door_init(door());
        });
        EXPECT_EQ(code, c.status % 256);
        EXPECT_EQ(output(), "\r\nFailed to open port...\x07\r\nError code: " +
                                std::to_string(c.status % 256) + "\r\n");
    }
}

}  // namespace
}  // namespace runtime
