// The whole door sending a file: the caller has the statistics page, the
// sysop presses Alt-Z at the local keyboard and types a Linux path to a file
// outside the door's directory, the caller's rz receives it, and the door
// goes on to its normal end when the caller presses Enter; byte for byte
// also when the caller's terminal speaks UTF-8 (nothing sent is converted),
// with the file's time whatever the door's zone. A caller who hangs up in
// the middle ends the door; a receiver that makes no progress gives the
// door back to the caller.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <thread>

#include "tests/e2e/support/page_checks.hpp"
#include "tests/e2e/support/rz_line.hpp"

namespace e2e {
namespace {

constexpr milliseconds PAGE_LIMIT{15000}, RZ_WAIT{30000};

struct AltZ : ::testing::TestWithParam<const char*> {};

TEST_P(AltZ, TheSysopSendsAFileAndTheDoorGoesOn) {
    TempDir tmp;
    HostDir host(tmp.path() / "host");
    fs::path outside = tmp.path() / "downloads";
    fs::path inbox = tmp.path() / "inbox";
    fs::create_directories(outside);
    fs::create_directories(inbox);
    std::mt19937 rng(11);
    std::string data(400000, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    write_file(outside / "Report.Zip", data);

    SocketPair line;
    int keys[2];
    ASSERT_EQ(::pipe2(keys, O_CLOEXEC), 0);
    // The door's zone is not UTC (and half an hour off a whole one).
    DumpedDoor door(host, "fd:3", {{line.b, 3}, {keys[0], 0}}, {GetParam(), "TZ=XST-5:30"});
    ::close(keys[0]);
    int caller_fd = line.a;
    line.a = -1;  // the caller closes it
    Caller caller(caller_fd);
    ASSERT_TRUE(caller.wait_for_text(PROMPT, PAGE_LIMIT)) << caller.screen().text() << door.err();

    // From here the caller's end belongs to rz until it is done.
    auto rz = start_receiver(inbox, caller_fd);
    std::string typed = "\x1bz" + (outside / "Report.Zip").string() + "\r";
    ASSERT_EQ(::write(keys[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    auto rc = rz->wait(RZ_WAIT);
    ASSERT_TRUE(rc.has_value()) << read_file(inbox / "rz.log");
    EXPECT_EQ(*rc, 0) << read_file(inbox / "rz.log");
    EXPECT_EQ(read_file(inbox / "report.zip"), data);
    // rz sets the moment the door announced: the file's own.
    struct stat sent {}, got {};
    ASSERT_EQ(::stat((outside / "Report.Zip").c_str(), &sent), 0);
    ASSERT_EQ(::stat((inbox / "report.zip").c_str(), &got), 0);
    EXPECT_EQ(got.st_mtime, sent.st_mtime);

    // The door is still there: the caller's Enter ends it as usual.
    ASSERT_TRUE(caller.send("\r"));
    auto end = door.wait(milliseconds(10000));
    ::close(keys[1]);
    ASSERT_TRUE(end.has_value()) << door.err();
    EXPECT_EQ(*end, 0) << door.err();
    EXPECT_TRUE(host.drop_written_back());
}

INSTANTIATE_TEST_SUITE_P(Charsets, AltZ,
                         ::testing::Values("VORLIX_CHARSET=cp437", "VORLIX_CHARSET=utf8"));

// The door on a socket line with the page up, and a 2 MB file for the
// sysop to send with Alt-Z.
struct SendingDoor {
    TempDir tmp;
    HostDir host{tmp.path() / "host"};
    fs::path file = tmp.path() / "big.bin";
    fs::path inbox = tmp.path() / "inbox";
    SocketPair line;
    int keys[2] = {-1, -1};
    std::optional<DumpedDoor> door;
    Caller caller;

    explicit SendingDoor(const std::string& com1, std::vector<std::string> env = {}) {
        fs::create_directories(inbox);
        std::mt19937 rng(5);
        std::string data(2000000, '\0');
        for (auto& c : data) c = static_cast<char>(rng());
        write_file(file, data);
        if (::pipe2(keys, O_CLOEXEC) != 0) std::abort();
        door.emplace(host, com1, std::vector<std::pair<int, int>>{{line.b, 3}, {keys[0], 0}}, env);
        ::close(keys[0]);
        caller.attach(line.a);
        line.a = -1;  // the caller closes it
    }
    ~SendingDoor() { ::close(keys[1]); }
    bool page_up() { return caller.wait_for_text(PROMPT, PAGE_LIMIT); }
    void alt_z() {
        std::string typed = "\x1bz" + file.string() + "\r";
        ASSERT_EQ(::write(keys[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    }
};

// A caller who hangs up in the middle of a send (his rz killed, the
// connection closed) ends the door at once, paced or not.
struct HangUp : ::testing::TestWithParam<const char*> {};

TEST_P(HangUp, MidSendEndsTheDoorWith99WrittenBack) {
    SendingDoor d(GetParam());
    ASSERT_TRUE(d.page_up()) << d.caller.screen().text() << d.door->err();
    auto rz = start_receiver(d.inbox, d.caller.fd());
    d.alt_z();
    ASSERT_TRUE(eventually([&] { return fs::exists(d.inbox / "big.bin") && fs::file_size(d.inbox / "big.bin") > 0; },
                           milliseconds(20000)))
        << read_file(d.inbox / "rz.log");
    ::kill(rz->pid(), SIGKILL);
    rz->wait(milliseconds(5000));
    d.caller.close();
    auto hung_up = Clock::now();
    auto end = d.door->wait(milliseconds(30000));
    ASSERT_TRUE(end.has_value()) << d.door->err();
    EXPECT_EQ(*end, 99) << d.door->err();
    EXPECT_LT(Clock::now() - hung_up, std::chrono::seconds(10));
    EXPECT_TRUE(d.host.drop_written_back());
}

INSTANTIATE_TEST_SUITE_P(Pacing, HangUp, ::testing::Values("fd:3", "fd:3,pace"));

// A hex header as a receiver sends it.
std::string hex_header(uint8_t type, uint32_t data) {
    std::string body{static_cast<char>(type)};
    for (int i = 0; i < 4; ++i) body += static_cast<char>(data >> (8 * i));
    uint16_t crc = 0;
    for (unsigned char b : body + std::string(2, '\0')) {
        for (int k = 7; k >= 0; --k) {
            bool top = crc & 0x8000;
            crc = static_cast<uint16_t>(crc << 1 | ((b >> k) & 1));
            if (top) crc ^= 0x1021;
        }
    }
    body += static_cast<char>(crc >> 8);
    body += static_cast<char>(crc);
    std::string s = "**\x18" "B";
    for (unsigned char b : body) {
        s += "0123456789abcdef"[b >> 4];
        s += "0123456789abcdef"[b & 15];
    }
    return s + "\r\x8a\x11";
}

// Receivers that make no progress: one that answers the opening and never
// reads again, one that asks for the start of the file again and again.
// The clock runs ten times as fast; the send gives up within a minute of
// door time, and the caller's Enter, well before 90 door seconds, ends the
// door as usual.
constexpr int RATE = 10;

struct NoProgress : ::testing::TestWithParam<bool> {};

TEST_P(NoProgress, TheSendGivesUpAndTheCallersEnterEndsTheDoor) {
    bool loop = GetParam();
    SendingDoor d("fd:3", {"VORLIX_TIME_RATE=" + std::to_string(RATE)});
    ASSERT_TRUE(d.page_up()) << d.caller.screen().text() << d.door->err();
    std::size_t seen = d.caller.received().size();
    d.alt_z();
    auto started = Clock::now();
    const std::string zrqinit = "**\x18" "B00", header = "*\x18" "C";
    bool opened = false;
    // Door seconds since Alt-Z.
    auto door_seconds = [&] { return std::chrono::duration<double>(Clock::now() - started).count() * RATE; };
    while (door_seconds() < 85) {
        if (!opened || loop) d.caller.pump(milliseconds(10));
        else std::this_thread::sleep_for(milliseconds(10));
        const std::string& got = d.caller.received();
        std::string fresh = got.substr(seen);
        if (!opened && fresh.find(zrqinit) != std::string::npos) {
            opened = true;
            seen = got.size();
            ASSERT_TRUE(d.caller.send(hex_header(1, 0x20u << 24)));  // ZRINIT, CRC-32
        } else if (opened && loop && fresh.find(header) != std::string::npos) {
            seen = got.size();
            d.caller.send(hex_header(9, 0));  // ZRPOS 0
        }
    }
    ASSERT_TRUE(opened);
    ASSERT_TRUE(d.caller.send("\r"));
    auto end = d.door->wait(milliseconds(5000));
    ASSERT_TRUE(end.has_value()) << "still sending at " << door_seconds() << " door seconds";
    EXPECT_EQ(*end, 0) << d.door->err();
    d.caller.pump(milliseconds(100));
    EXPECT_NE(d.caller.received().find(std::string(8, '\x18') + std::string(10, '\b')), std::string::npos);
    EXPECT_TRUE(d.host.drop_written_back());
}

INSTANTIATE_TEST_SUITE_P(Receivers, NoProgress, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "ZrposZeroLoop" : "Silent"; });

}  // namespace
}  // namespace e2e
