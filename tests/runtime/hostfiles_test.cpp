#include "runtime/hostfiles.hpp"

#include <gtest/gtest.h>

#include "runtime/startup.hpp"
#include "tests/runtime/door_fixture.hpp"

namespace runtime {
namespace {

using testing_support::DoorFixture;

class HostFiles : public DoorFixture {};

TEST_F(HostFiles, ReadSetsTheFlagsAndStartsTheClock) {
    DropFileRecord d = remote_caller(42);
    write_host_files(3, d);
    reset_door({"-N3"}, dir(), platform::Clock::make_us(2026, 3, 5, 14, 25, 59));
    run_door([&] { parse_switches(door()); });
    const DoorState& s = door().state;
    EXPECT_TRUE(s.drop_file_loaded);
    EXPECT_TRUE(s.config_loaded);
    EXPECT_TRUE(s.ansi_output);
    EXPECT_FALSE(s.local_mode);
    EXPECT_EQ(s.time_limit, 42);
    EXPECT_EQ(s.start_hour, 14);
    EXPECT_EQ(s.start_minute, 25);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(door().drop.bytes), DropFileRecord::SIZE),
              file_bytes("PCEDOOR.DA3"));
    EXPECT_EQ(door().config.board_name(), "Test Board");
}

TEST_F(HostFiles, WriteBackChangesOnlyTheMinutesLeft) {
    write_host_files(3, local_caller(42));
    const std::string drop_before = file_bytes("PCEDOOR.DA3");
    const std::string cfg_before = file_bytes("EXPRESS.CF3");
    reset_door({"-N3"}, dir(), platform::Clock::make_us(2026, 3, 5, 14, 25, 0));
    EXPECT_EQ(run_door([&] {
                  door_init(door());
                  machine().clock().advance_us(17 * 60 * platform::Clock::US_PER_SECOND);
              }),
              0);
    std::string after = file_bytes("PCEDOOR.DA3");
    ASSERT_EQ(after.size(), drop_before.size());
    for (std::size_t i = 0; i < after.size(); ++i)
        if (i != 1317 && i != 1318) {
            ASSERT_EQ(after[i], drop_before[i]) << "byte " << i;
        }
    EXPECT_EQ(static_cast<uint8_t>(after[1317]), 25);
    EXPECT_EQ(static_cast<uint8_t>(after[1318]), 0);
    EXPECT_EQ(file_bytes("EXPRESS.CF3"), cfg_before);
}

TEST_F(HostFiles, WithTTheFilesGoBackAsTheyWere) {
    write_host_files(1, local_caller(-7));
    const std::string drop_before = file_bytes("PCEDOOR.DA1");
    reset_door({"-N1", "-T"});
    run_door([&] {
        door_init(door());
        machine().clock().advance_us(90 * 60 * platform::Clock::US_PER_SECOND);
    });
    EXPECT_EQ(file_bytes("PCEDOOR.DA1"), drop_before);
}

TEST_F(HostFiles, SysopChangesReachTheHost) {
    write_host_files(1, local_caller(30));
    const std::string before = file_bytes("PCEDOOR.DA1");
    reset_door({"-N1", "-T"});
    run_door([&] {
        door_init(door());
        door().drop.set_security_level(static_cast<uint16_t>(door().drop.security_level() + 5));
    });
    std::string after = file_bytes("PCEDOOR.DA1");
    uint16_t level = static_cast<uint16_t>(static_cast<uint8_t>(after[1143]) |
                                           (static_cast<uint8_t>(after[1144]) << 8));
    EXPECT_EQ(level, local_caller(30).security_level() + 5);
    after[1143] = before[1143];
    after[1144] = before[1144];
    EXPECT_EQ(after, before);
}

TEST_F(HostFiles, AFileHeldDenyingWriteMakesEveryAttemptFail) {
    write_host_files(1, remote_caller(30));
    const std::string before = file_bytes("PCEDOOR.DA1");
    reset_door({"-N1"});
    // Another program holds the drop file and lets nobody write it.
    uint16_t held = hold_file("PCEDOOR.DA1", 0x20);
    count_opens();
    run_door([&] { door_init(door()); });
    EXPECT_EQ(opens_of("PCEDOOR.DA1"), HOST_FILE_ATTEMPTS);
    EXPECT_FALSE(door().state.drop_file_loaded);
    EXPECT_TRUE(door().state.local_mode);
    EXPECT_FALSE(door().state.carrier_check);
    release_file(held);
    EXPECT_EQ(file_bytes("PCEDOOR.DA1"), before);  // never written back
}

TEST_F(HostFiles, ShortAndMissingFiles) {
    // A drop file of 20 bytes: what is there is read, the rest stays zero,
    // and the write-back stores a whole record.
    DropFileRecord d = local_caller(30);
    write_file("PCEDOOR.DA1", std::string(reinterpret_cast<const char*>(d.bytes), 20));
    write_host_config(1);
    reset_door({"-N1", "-L"});
    EXPECT_EQ(run_door([&] { door_init(door()); }), 0);
    EXPECT_TRUE(door().state.drop_file_loaded);
    EXPECT_EQ(door().drop.user_name(), d.user_name().view().substr(0, 19));
    EXPECT_EQ(file_bytes("PCEDOOR.DA1").size(), DropFileRecord::SIZE);

    // No files at all: empty record, local, nothing written.
    remove_file("PCEDOOR.DA1");
    remove_file("EXPRESS.CF1");
    reset_door({"-N1"});
    EXPECT_EQ(run_door([&] { door_init(door()); }), 0);
    EXPECT_FALSE(door().state.drop_file_loaded);
    EXPECT_TRUE(door().state.local_mode);
    EXPECT_EQ(door().drop.user_name(), "");
    EXPECT_FALSE(file_exists("PCEDOOR.DA1"));
}

TEST_F(HostFiles, WriteBackHoldsTheFileExclusively) {
    write_host_files(1, local_caller(30));
    reset_door({"-N1"});
    count_opens();
    run_door([&] { door_init(door()); });
    // Read shared (deny write), written back exclusively (deny all).
    EXPECT_EQ(open_modes_of("PCEDOOR.DA1"), (std::vector<uint8_t>{0x22, 0x12}));
    EXPECT_EQ(open_modes_of("EXPRESS.CF1"), (std::vector<uint8_t>{0x22, 0x12}));
}

}  // namespace
}  // namespace runtime
