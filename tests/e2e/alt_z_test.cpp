// The whole door sending a file: the caller has the statistics page, the
// sysop presses Alt-Z at the local keyboard and types a Linux path to a file
// outside the door's directory, the caller's rz receives it, and the door
// goes on to its normal end when the caller presses Enter; byte for byte
// also when the caller's terminal speaks UTF-8 (nothing sent is converted).
#include <gtest/gtest.h>

#include <random>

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
    DumpedDoor door(host, "fd:3", {{line.b, 3}, {keys[0], 0}}, {GetParam()});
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

}  // namespace
}  // namespace e2e
