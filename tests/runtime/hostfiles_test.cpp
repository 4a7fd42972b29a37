/*
 * Tests how the door loads the host's drop file and configuration at start and stores them again
 * when the run ends. Each test writes the host files, calls reset_door with switches and then runs
 * a program body on the emulated PC; what is left on the host is compared once that run has
 * returned. The digit after -N picks the files, so -N3 works on PCEDOOR.DA3 and EXPRESS.CF3.
 * Sharing conflicts are staged with real DOS opens, and a hook on interrupt 21h records the opens
 * the door makes.
 */
#include "runtime/hostfiles.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/startup.hpp"
#include "support/door_pc.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;
using test_support::DoorStartTest;

// The helpers work through pc, so the tests call them only after reset_door. The hook keeps a
// plain pointer to the fixture as its context, which must stay valid as long as the vector is
// installed.
class HostFiles : public DoorStartTest {
  protected:
    // Opens a host file through DOS as another program would, with the
    // given open mode; the handle.
    uint16_t hold_file(const std::string& name, uint8_t mode) {
        // The path goes to 9000:0000 as a zero-terminated string because DOS function 3Dh takes
        // its name from DS:DX. Whatever was at that address is overwritten.
        std::string path = (host.path() / name).string();
        uint32_t at = platform::Machine::linear(0x9000, 0);
        for (std::size_t i = 0; i < path.size(); ++i)
            pc->machine.write8(at + static_cast<uint32_t>(i), path[i]);
        pc->machine.write8(at + static_cast<uint32_t>(path.size()), 0);
        platform::Regs r;
        r.ax = platform::dos_ax(platform::dos_fn::OPEN_FILE, mode);
        r.ds = 0x9000;
        r.dx = 0;
        pc->machine.intr(0x21, r);
        // Carry set means the open failed and AX is an error code, not a handle. The check is not
        // fatal, so the test would go on with that value.
        EXPECT_FALSE(r.carry) << "cannot hold " << name;
        return r.ax;
    }
    void release_file(uint16_t handle) {
        platform::Regs r;
        r.ax = platform::dos_ax(platform::dos_fn::CLOSE_HANDLE);
        r.bx = handle;
        pc->machine.intr(0x21, r);
    }

    // Records every DOS open (name and mode) from now on.
    void count_opens() {
        // Call this after hold_file if the holder's own open must not be counted, and once per
        // machine: a second call would save the spy as the previous handler, and it would then
        // call itself without end.
        opens_.clear();
        previous_int21_ = pc->machine.get_vector(0x21);
        pc->machine.set_vector(0x21, platform::Vector{&int21_spy, this});
    }
    int opens_of(const std::string& name) const {
        return static_cast<int>(open_modes_of(name).size());
    }
    std::vector<uint8_t> open_modes_of(const std::string& name) const {
        std::vector<uint8_t> modes;
        // Names are compared by their ending, since the door opens full paths while the tests give
        // bare file names. Modes come out in the order of the opens.
        for (const auto& [path, mode] : opens_)
            if (path.size() >= name.size() && path.substr(path.size() - name.size()) == name)
                modes.push_back(mode);
        return modes;
    }

  private:
    static void int21_spy(void* ctx, platform::Regs& r) {
        auto* self = static_cast<HostFiles*>(ctx);
        // The open is noted before it is passed on, so failed attempts count too, and AL still
        // holds the mode because the real handler has not yet put its result in AX.
        if (r.ah() == 0x3D) {
            std::string name;
            uint32_t at = platform::Machine::linear(r.ds, r.dx);
            // Stops at the terminating zero or after 256 characters, so a name without an end
            // cannot run on through memory.
            for (uint8_t c; (c = self->pc->machine.read8(at)) != 0 && name.size() < 256; ++at)
                name.push_back(static_cast<char>(c));
            self->opens_.emplace_back(name, r.al());
        }
        self->previous_int21_.fn(self->previous_int21_.ctx, r);
    }

    platform::Vector previous_int21_;
    std::vector<std::pair<std::string, uint8_t>> opens_;
};

TEST_F(HostFiles, ReadSetsTheFlagsAndStartsTheClock) {
    DropFileRecord d = remote_caller(42);
    write_host_files(3, d);
    // The clock stands one second before 14:26, so the expected start minute of 25 shows that
    // seconds are dropped and not rounded.
    reset_door({"-N3"}, host.path().string(), platform::Clock::make_us(2026, 3, 5, 14, 25, 59));
    pc->run_program([&] { parse_switches(pc->door); });
    const DoorState& s = pc->door.state;
    EXPECT_TRUE(s.startup.drop_file_loaded);
    EXPECT_TRUE(s.startup.config_loaded);
    EXPECT_TRUE(s.startup.ansi_output);
    EXPECT_FALSE(s.startup.local_mode);
    EXPECT_EQ(s.startup.time_limit, 42);
    EXPECT_EQ(s.startup.start_hour, 14);
    EXPECT_EQ(s.startup.start_minute, 25);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pc->door.drop.bytes), DropFileRecord::SIZE),
              host.read("PCEDOOR.DA3"));
    EXPECT_EQ(pc->door.config.board_name(), "Test Board");
}

TEST_F(HostFiles, WriteBackChangesOnlyTheMinutesLeft) {
    write_host_files(3, local_caller(42));
    const std::string drop_before = host.read("PCEDOOR.DA3");
    const std::string cfg_before = host.read("EXPRESS.CF3");
    reset_door({"-N3"}, host.path().string(), platform::Clock::make_us(2026, 3, 5, 14, 25, 0));
    EXPECT_EQ(pc->run_program([&] {
        door_init(pc->door);
        // 17 minutes pass in the call: of the 42 given, 42 - 17 = 25 must be left.
        pc->machine.clock().advance_us(17 * 60 * platform::Clock::US_PER_SECOND);
    }),
              0);
    std::string after = host.read("PCEDOOR.DA3");
    ASSERT_EQ(after.size(), drop_before.size());
    for (std::size_t i = 0; i < after.size(); ++i)
        if (i != 1317 && i != 1318) {
            ASSERT_EQ(after[i], drop_before[i]) << "byte " << i;
        }
    EXPECT_EQ(static_cast<uint8_t>(after[1317]), 25);
    EXPECT_EQ(static_cast<uint8_t>(after[1318]), 0);
    EXPECT_EQ(host.read("EXPRESS.CF3"), cfg_before);
}

TEST_F(HostFiles, WithTTheFilesGoBackAsTheyWere) {
    write_host_files(1, local_caller(-7));
    const std::string drop_before = host.read("PCEDOOR.DA1");
    reset_door({"-N1", "-T"});
    pc->run_program([&] {
        door_init(pc->door);
        // With -T even 90 minutes of use leave the stored minutes alone, and the negative limit of
        // -7 must survive the round trip unchanged.
        pc->machine.clock().advance_us(90 * 60 * platform::Clock::US_PER_SECOND);
    });
    EXPECT_EQ(host.read("PCEDOOR.DA1"), drop_before);
}

TEST_F(HostFiles, SysopChangesReachTheHost) {
    write_host_files(1, local_caller(30));
    const std::string before = host.read("PCEDOOR.DA1");
    reset_door({"-N1", "-T"});
    pc->run_program([&] {
        door_init(pc->door);
        pc->door.drop.set_security_level(static_cast<uint16_t>(pc->door.drop.security_level() + 5));
    });
    std::string after = host.read("PCEDOOR.DA1");
    // The level is stored low byte first at 1143. The casts to uint8_t keep a byte of 0x80 or more
    // from being sign-extended and spoiling the upper half.
    uint16_t level = static_cast<uint16_t>(static_cast<uint8_t>(after[1143]) |
                                           (static_cast<uint8_t>(after[1144]) << 8));
    EXPECT_EQ(level, local_caller(30).security_level() + 5);
    // Putting the two old bytes back lets one comparison of the whole file prove that nothing but
    // the level changed.
    after[1143] = before[1143];
    after[1144] = before[1144];
    EXPECT_EQ(after, before);
}

TEST_F(HostFiles, AFileHeldDenyingWriteMakesEveryAttemptFail) {
    write_host_files(1, remote_caller(30));
    const std::string before = host.read("PCEDOOR.DA1");
    reset_door({"-N1"});
    // Another program holds the drop file and lets nobody write it.
    uint16_t held = hold_file("PCEDOOR.DA1", 0x20);
    count_opens();
    pc->run_program([&] { door_init(pc->door); });
    // The door's read asks for write access as well, so a holder that denies writing blocks even
    // that. The count is taken after the run has ended, so it also shows that no write-back open
    // was added to the failed reads.
    EXPECT_EQ(opens_of("PCEDOOR.DA1"), HOST_FILE_ATTEMPTS);
    EXPECT_FALSE(pc->door.state.startup.drop_file_loaded);
    EXPECT_TRUE(pc->door.state.startup.local_mode);
    EXPECT_FALSE(pc->door.state.startup.carrier_check);
    release_file(held);
    EXPECT_EQ(host.read("PCEDOOR.DA1"), before);  // never written back
}

TEST_F(HostFiles, ShortAndMissingFiles) {
    // A drop file of 20 bytes: what is there is read, the rest stays zero,
    // and the write-back stores a whole record.
    DropFileRecord d = local_caller(30);
    host.write("PCEDOOR.DA1", std::string(reinterpret_cast<const char*>(d.bytes), 20));
    write_host_config(1);
    reset_door({"-N1", "-L"});
    EXPECT_EQ(pc->run_program([&] { door_init(pc->door); }), 0);
    EXPECT_TRUE(pc->door.state.startup.drop_file_loaded);
    // Only 19 characters of the name are expected from the 20 bytes; substr leaves a shorter name
    // whole.
    EXPECT_EQ(pc->door.drop.user_name(), d.user_name().view().substr(0, 19));
    EXPECT_EQ(host.read("PCEDOOR.DA1").size(), DropFileRecord::SIZE);

    // No files at all: empty record, local, nothing written.
    host.remove("PCEDOOR.DA1");
    host.remove("EXPRESS.CF1");
    // No -L this time, so local mode must follow from the absent drop file alone.
    reset_door({"-N1"});
    EXPECT_EQ(pc->run_program([&] { door_init(pc->door); }), 0);
    EXPECT_FALSE(pc->door.state.startup.drop_file_loaded);
    EXPECT_TRUE(pc->door.state.startup.local_mode);
    EXPECT_EQ(pc->door.drop.user_name(), "");
    EXPECT_FALSE(host.exists("PCEDOOR.DA1"));
}

// A host file that is there but cannot be opened, at the start or for the
// write-back, is told in one line that names it and the reason; the door
// goes on as it would without the file, and its exit code stays.
TEST_F(HostFiles, EachFileThatCannotBeOpenedIsToldInOneLine) {
    const std::string dir = host.path().string() + "/";
    const std::string runs_local = "; the door runs locally\n";
    const std::string lost =
        "; the caller's minutes and the sysop's changes of this call are lost\n";
    struct Case {
        const char* name;
        std::string file;
        std::function<void(const std::string&)> spoil;
        bool during_call;  // spoiled after the door has read it
        std::string told;
    };
    // Mode 0x10 is read access that denies all sharing, so any other open of the file is refused
    // while the handle stays open.
    auto held = [this](const std::string& f) { hold_file(f, 0x10); };
    auto read_only = [this](const std::string& f) {
        // Removing the write permission is enough to make the initial read fail too, because the
        // door opens the file for reading and writing.
        fs::permissions(host.path() / f, fs::perms::owner_read | fs::perms::group_read);
    };
    auto fifo = [this](const std::string& f) {
        // mkfifo fails if the name exists, so the regular file has to go first.
        host.remove(f);
        ASSERT_EQ(::mkfifo((host.path() / f).c_str(), 0600), 0);
    };
    const Case cases[] = {
        {"held", "PCEDOOR.DA1", held, false,
         "cannot read the drop file " + dir + "PCEDOOR.DA1 (in use by another program)" +
             runs_local},
        {"read_only", "PCEDOOR.DA1", read_only, false,
         "cannot read the drop file " + dir + "PCEDOOR.DA1 (access denied)" + runs_local},
        {"fifo", "PCEDOOR.DA1", fifo, false,
         "cannot read the drop file " + dir + "PCEDOOR.DA1 (not a regular file)" + runs_local},
        {"config_fifo", "EXPRESS.CF1", fifo, false,
         "cannot read the host configuration " + dir + "EXPRESS.CF1 (not a regular file)" +
             runs_local},
        {"held_at_end", "PCEDOOR.DA1", held, true,
         "cannot write back the drop file " + dir + "PCEDOOR.DA1 (in use by another program)" +
             lost},
        {"read_only_at_end", "PCEDOOR.DA1", read_only, true,
         "cannot write back the drop file " + dir + "PCEDOOR.DA1 (access denied)" + lost},
        {"fifo_at_end", "PCEDOOR.DA1", fifo, true,
         "cannot write back the drop file " + dir + "PCEDOOR.DA1 (not a regular file)" + lost},
        {"config_at_end", "EXPRESS.CF1", read_only, true,
         "cannot write back the host configuration " + dir +
             "EXPRESS.CF1 (access denied); it stays as it was\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_host_files(1, local_caller(30));
        reset_door({"-N1"});
        // Early cases spoil the file before the program starts, late ones inside it once the door
        // has loaded both files. The late ones therefore fail only at the write-back.
        if (!c.during_call) c.spoil(c.file);
        ::testing::internal::CaptureStderr();
        // A sysop's quit: its exit code is the one the door ends with.
        int code = run_door([&] {
            // Both files are loaded exactly in the late cases; in an early case the spoiled one is
            // missing, which makes the conjunction false.
            EXPECT_EQ(
                pc->door.state.startup.drop_file_loaded && pc->door.state.startup.config_loaded,
                c.during_call);
            if (c.during_call) c.spoil(c.file);
            pc->rtl.halt(1);
        });
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, 1);
        // Comparing the whole of stderr also rules out a second message, such as one about the
        // write-back of a file that was never read.
        EXPECT_EQ(err, "vorlix: " + c.told);
        EXPECT_TRUE(pc->door.state.startup.local_mode);
        pc.reset();
        // Gives the rights back and removes the file, so that write_host_files in the next case
        // does not meet a read-only file or a FIFO.
        fs::permissions(host.path() / c.file, fs::perms::owner_all);
        host.remove(c.file);
    }
}

TEST_F(HostFiles, WriteBackHoldsTheFileExclusively) {
    write_host_files(1, local_caller(30));
    reset_door({"-N1"});
    count_opens();
    pc->run_program([&] { door_init(pc->door); });
    // Read shared (deny write), written back exclusively (deny all).
    EXPECT_EQ(open_modes_of("PCEDOOR.DA1"), (std::vector<uint8_t>{0x22, 0x12}));
    EXPECT_EQ(open_modes_of("EXPRESS.CF1"), (std::vector<uint8_t>{0x22, 0x12}));
}

}  // namespace
}  // namespace runtime
