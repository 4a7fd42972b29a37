// Files sent by the door's Z-Modem sender to lrzsz's rz on real lines: a
// socket, the telnet option, a pty; with rz escaping every control
// character; through a relay that corrupts bytes; cancelled from the local
// keyboard and by the receiver. Every file is compared byte for byte, with
// its name and modification time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <random>

#include "comm/zmodem.hpp"
#include "tests/e2e/support/rz_line.hpp"

namespace e2e {
namespace {

constexpr milliseconds RZ_LIMIT{30000};
// An even number of seconds: DOS keeps file times to two seconds.
constexpr time_t FILE_TIME = 1797940800;  // 22 December 2026, 12:00:00

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

void write_dated(const fs::path& p, const std::string& bytes) {
    write_file(p, bytes);
    utimbuf t{FILE_TIME, FILE_TIME};
    ::utime(p.c_str(), &t);
}

time_t mtime_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mtime;
}

::testing::AssertionResult same_file(const fs::path& got, const std::string& want) {
    if (!fs::exists(got)) return ::testing::AssertionFailure() << got << " did not arrive";
    std::string bytes = read_file(got);
    if (bytes != want)
        return ::testing::AssertionFailure()
               << got << ": " << bytes.size() << " bytes, want " << want.size();
    if (mtime_of(got) != FILE_TIME)
        return ::testing::AssertionFailure() << got << ": time " << mtime_of(got);
    return ::testing::AssertionSuccess();
}

// A UART whose characters leave at the programmed rate (115200 bps).
platform::UartConfig paced() {
    platform::UartConfig c;
    c.pace = true;
    return c;
}

struct RzTest : ::testing::Test {
    TempDir tmp;
    fs::path source = tmp.path() / "files";
    fs::path inbox = tmp.path() / "inbox";
    void SetUp() override {
        fs::create_directories(source);
        fs::create_directories(inbox);
    }
    std::string rz_log() { return read_file(inbox / "rz.log"); }
};

TEST_F(RzTest, FilesOfEverySizeArriveWithTheirNamesInLowerCaseAndTheirTimes) {
    const std::size_t sizes[] = {0, 1, 1023, 1024, 1025, 8191, 8192, 8193, 3 * 1024 * 1024 + 7};
    std::vector<std::string> contents;
    for (std::size_t n : sizes) {
        contents.push_back(random_bytes(n, static_cast<unsigned>(n)));
        write_dated(source / ("Size" + std::to_string(n) + ".BIN"), contents.back());
    }
    SocketPair line;
    LineDoor door(LineDoor::fd_line(line.a));
    line.a = -1;
    int sent = 0;
    door.run([&] {
        for (std::size_t n : sizes) {
            auto rz = start_receiver(inbox, line.b);
            fs::path file = source / ("Size" + std::to_string(n) + ".BIN");
            EXPECT_TRUE(runtime::send_file(door.door, file.string())) << n << rz_log();
            EXPECT_EQ(rz->wait(RZ_LIMIT), 0) << n << rz_log();
            ++sent;
        }
    });
    ASSERT_EQ(sent, 9);
    for (std::size_t k = 0; k < std::size(sizes); ++k)
        EXPECT_TRUE(same_file(inbox / ("size" + std::to_string(sizes[k]) + ".bin"), contents[k]));
}

TEST_F(RzTest, AMaskSendsEveryMatchingFileInOneBatch) {
    std::map<std::string, std::string> files = {
        {"alpha.dat", random_bytes(5000, 1)}, {"beta.dat", random_bytes(70000, 2)}, {"gamma.dat", ""}};
    for (auto& [name, bytes] : files) write_dated(source / name, bytes);
    write_dated(source / "other.txt", "not this one");
    SocketPair line;
    LineDoor door(LineDoor::fd_line(line.a));
    line.a = -1;
    auto rz = start_receiver(inbox, line.b);
    bool ok = false;
    door.run([&] { ok = runtime::send_file(door.door, (source / "*.dat").string()); });
    EXPECT_TRUE(ok) << rz_log();
    EXPECT_EQ(rz->wait(RZ_LIMIT), 0) << rz_log();
    for (auto& [name, bytes] : files) EXPECT_TRUE(same_file(inbox / name, bytes));
    EXPECT_FALSE(fs::exists(inbox / "other.txt"));
}

// Bare control bytes on the line from the first data header to the
// closing one (ZDLE aside).
int bare_controls(const std::string& line) {
    // The data header's type, 10, is a control character itself.
    std::size_t from = std::min(line.find("*\x18" "C\x18J"), line.find("*\x18" "C\x0A"));
    std::size_t to = line.find("**\x18" "B08");
    if (from == std::string::npos || to == std::string::npos) return -1;
    int bare = 0;
    for (std::size_t i = from; i < to; ++i) {
        auto b = static_cast<uint8_t>(line[i]);
        bare += (b & 0x60) == 0 && b != 0x18;
    }
    return bare;
}

TEST_F(RzTest, RzAskingForEveryControlCharacterEscapedGetsThem) {
    std::string data;
    for (int i = 0; i < 50000; ++i) data += static_cast<char>(i * 7);
    write_dated(source / "ctl.bin", data);
    for (bool escaped : {false, true}) {
        SCOPED_TRACE(escaped);
        fs::remove(inbox / "ctl.bin");
        SocketPair door_side, rz_side;
        Relay relay(door_side.b, rz_side.a);
        LineDoor door(LineDoor::fd_line(door_side.a));
        door_side.a = -1;
        auto rz = start_receiver(inbox, rz_side.b, escaped ? std::vector<std::string>{"-e"}
                                                           : std::vector<std::string>{});
        bool ok = false;
        door.run([&] { ok = runtime::send_file(door.door, (source / "ctl.bin").string()); });
        EXPECT_TRUE(ok) << rz_log();
        EXPECT_EQ(rz->wait(RZ_LIMIT), 0) << rz_log();
        EXPECT_TRUE(same_file(inbox / "ctl.bin", data));
        int bare = bare_controls(relay.sent_to_b());
        if (escaped)
            EXPECT_EQ(bare, 0);
        else
            EXPECT_GT(bare, 1000);
    }
}

TEST_F(RzTest, OverTheTelnetOptionTheFileArrivesWhole) {
    std::string data = random_bytes(300000, 5) + std::string(3000, '\xFF');
    write_dated(source / "telnet.bin", data);
    SocketPair door_side, rz_side;
    Relay relay(door_side.b, rz_side.a, telnet_decoder(), telnet_encoder());
    LineDoor door(LineDoor::fd_line(door_side.a, true));
    door_side.a = -1;
    auto rz = start_receiver(inbox, rz_side.b);
    bool ok = false;
    door.run([&] { ok = runtime::send_file(door.door, (source / "telnet.bin").string()); });
    EXPECT_TRUE(ok) << rz_log();
    EXPECT_EQ(rz->wait(RZ_LIMIT), 0) << rz_log();
    EXPECT_TRUE(same_file(inbox / "telnet.bin", data));
}

TEST_F(RzTest, OnAPtyTheFileArrivesWhole) {
    int master = -1, slave = -1;
    char name[128];
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    ::close(slave);
    std::string data = random_bytes(500000, 6);
    write_dated(source / "pty.bin", data);
    std::string error;
    auto line = std::make_unique<platform::TtyLine>(name, "COM1", false, nullptr, &error);
    ASSERT_TRUE(error.empty()) << error;
    LineDoor door(std::move(line));
    auto rz = start_receiver(inbox, master);
    bool ok = false;
    door.run([&] { ok = runtime::send_file(door.door, (source / "pty.bin").string()); });
    EXPECT_TRUE(ok) << rz_log();
    EXPECT_EQ(rz->wait(RZ_LIMIT), 0) << rz_log();
    ::close(master);
    EXPECT_TRUE(same_file(inbox / "pty.bin", data));
}

// Sends with the sender's record in reach: its final status, the block
// sizes before each step and the errors counted.
struct Observed {
    uint16_t status = 0;
    uint16_t total_errors = 0;
    std::vector<uint16_t> block_sizes;
    static void hook(void* self, comm::ProtocolHandle h) {
        auto& sizes = static_cast<Observed*>(self)->block_sizes;
        if (sizes.empty() || sizes.back() != (**h).block_size) sizes.push_back((**h).block_size);
    }
};

Observed send_observed(LineDoor& door, const std::string& mask) {
    Observed o;
    comm::CommStack& cs = door.door.comm;
    comm::ZmodemRecord* z = nullptr;
    comm::zmodem_init(cs, z, door.port());
    if (!z) {
        o.status = cs.get_comm_status();
        return o;
    }
    z->protocol->user_hook = {&Observed::hook, &o};
    comm::set_file_mask(comm::handle_of(z), mask);
    comm::zmodem_send(cs, *z);
    o.status = cs.get_comm_status();
    o.total_errors = z->protocol->total_errors;
    comm::zmodem_done(cs, z);
    return o;
}

// Paced at 115200 bps, as a modem line. A restart throws away what waits in
// the port and sends four subpackets at half the size; with the door's
// 5000-byte output buffer they are queued at once, so the size is back to
// full before the receiver can complain again (the scripted receiver's
// test shows the halving down to 256).
TEST_F(RzTest, ALineThatCorruptsBytesCostsRestartsButNoData) {
    std::string data = random_bytes(60000, 7);
    write_dated(source / "noisy.bin", data);
    SocketPair door_side, rz_side;
    auto flips = std::make_shared<int>(0);
    Relay relay(door_side.b, rz_side.a, bit_flipper(12, 2500, 50000, flips));
    LineDoor door(LineDoor::fd_line(door_side.a), paced());
    door_side.a = -1;
    // rz's own time-out (a damaged data header) in 3 s, not 10.
    auto rz = start_receiver(inbox, rz_side.b, {"-t", "30"});
    Observed o;
    door.run([&] { o = send_observed(door, (source / "noisy.bin").string()); });
    EXPECT_EQ(o.status, 0) << rz_log();
    EXPECT_EQ(rz->wait(RZ_LIMIT), 0) << rz_log();
    EXPECT_TRUE(same_file(inbox / "noisy.bin", data));
    EXPECT_GE(*flips, 5);
    EXPECT_GE(o.total_errors, 3);
    // Halved, and back to full size.
    auto low = std::find(o.block_sizes.begin(), o.block_sizes.end(), 512);
    ASSERT_NE(low, o.block_sizes.end());
    EXPECT_NE(std::find(low, o.block_sizes.end(), 1024), o.block_sizes.end());
}

TEST_F(RzTest, EscAtTheLocalKeyboardCancelsAndRzStops) {
    std::string data = random_bytes(2000000, 8);
    write_dated(source / "long.bin", data);
    SocketPair line;
    // At 115200 bps the file takes minutes; the sysop stops it after one
    // second.
    LineDoor door(LineDoor::fd_line(line.a), paced());
    line.a = -1;
    auto rz = start_receiver(inbox, line.b);
    bool ok = true;
    uint16_t status = 0;
    auto started = Clock::now();
    door.run([&] {
        door.keyboard.push_key(platform::PcKey{27, 0x01, 0}, door.machine.clock().now_us() + 1000000);
        ok = runtime::send_file(door.door, (source / "long.bin").string());
        status = door.door.comm.get_comm_status();
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(status, comm::TRANSFER_CANCELLED);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
    auto rc = rz->wait(RZ_LIMIT);
    ASSERT_TRUE(rc.has_value());
    EXPECT_NE(*rc, 0) << rz_log();
    EXPECT_LT(fs::exists(inbox / "long.bin") ? fs::file_size(inbox / "long.bin") : 0, data.size());
}

TEST_F(RzTest, ARzThatIsStoppedCancelsTheTransfer) {
    std::string data = random_bytes(2000000, 9);
    write_dated(source / "long.bin", data);
    SocketPair line;
    LineDoor door(LineDoor::fd_line(line.a), paced());
    line.a = -1;
    auto rz = start_receiver(inbox, line.b);
    std::thread interrupt([&] {
        // Once the data flows (rz has made the file), rz is stopped; it
        // sends its cancel sequence as it goes.
        eventually([&] { return fs::exists(inbox / "long.bin"); }, milliseconds(20000));
        std::this_thread::sleep_for(milliseconds(500));
        ::kill(rz->pid(), SIGINT);
    });
    uint16_t status = 0;
    door.run([&] {
        runtime::send_file(door.door, (source / "long.bin").string());
        status = door.door.comm.get_comm_status();
    });
    interrupt.join();
    EXPECT_EQ(status, comm::TRANSFER_CANCELLED) << rz_log();
}

TEST_F(RzTest, TheClosingOoIsOnTheLineBeforeThePortCloses) {
    write_dated(source / "small.bin", "a small file");
    SocketPair line;
    LineDoor door(LineDoor::fd_line(line.a));
    line.a = -1;
    auto rz = start_receiver(inbox, line.b);
    door.run([&] { runtime::send_file(door.door, (source / "small.bin").string()); });
    // The program has ended and its port is closed: rz got its "OO" and
    // ends at once instead of waiting for it.
    // (Without it, rz asks three times, ten seconds each.)
    auto rc = rz->wait(milliseconds(8000));
    ASSERT_TRUE(rc.has_value()) << rz_log();
    EXPECT_EQ(*rc, 0);
    EXPECT_TRUE(same_file(inbox / "small.bin", "a small file"));
}

}  // namespace
}  // namespace e2e
