// The caller's line through a resident FOSSIL driver, end to end: the host
// says so in the drop file (comm driver 3) and the machine has one
// (VORLIX_FOSSIL); either alone does not open the port.
#include <gtest/gtest.h>

#include "tests/e2e/support/page_checks.hpp"

namespace e2e {
namespace {

constexpr milliseconds PAGE_LIMIT{15000}, SHORT_LIMIT{5000};

void set_comm_driver(HostDir& host, uint8_t driver) {
    DropFileRecord r = host.drop();
    r.set_u8(DropFileRecord::COMM_DRIVER, driver);
    host.set_drop(r);
}

TEST(RemoteFossil, CallerGetsThePageThroughTheFossilAndStaysOnTheLine) {
    TempDir tmp;
    HostDir host(tmp.path() / "host");
    set_comm_driver(host, DropFileRecord::DRIVER_FOSSIL);
    int sp[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    DumpedDoor door(host, "fd:3", {{sp[1], 3}}, {"VORLIX_FOSSIL=1"});
    Caller caller(sp[0]);
    ASSERT_TRUE(caller.wait_for_text(PROMPT, PAGE_LIMIT)) << caller.screen().text() << door.err();
    expect_page_content(caller.screen(), host);
    caller.send("\r");
    auto rc = door.wait(SHORT_LIMIT);
    ASSERT_TRUE(rc.has_value()) << door.err();
    EXPECT_EQ(*rc, 0) << door.err();
    caller.wait_for([&] { return caller.screen().row_text(0) == TAG; }, SHORT_LIMIT);
    expect_tag_only(caller.screen());
    expect_written_back(host);
    // The door closed the port without hanging up: our copy of the line
    // still holds the call.
    EXPECT_FALSE(caller.wait_eof(milliseconds(300)));
    ::close(sp[1]);
}

TEST(RemoteFossil, DriverAndMachineMustAgreeOrThePortFailsToOpen) {
    struct Case {
        uint8_t driver;
        const char* fossil;  // VORLIX_FOSSIL, or none
        int code;            // the driver's status modulo 256
    };
    for (Case c :
         {Case{DropFileRecord::DRIVER_FOSSIL, nullptr, 2950 % 256}, Case{0, "1", 8906 % 256}}) {
        TempDir tmp;
        HostDir host(tmp.path() / "host");
        set_comm_driver(host, c.driver);
        int sp[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
        std::vector<std::string> env;
        if (c.fossil) env.push_back(std::string("VORLIX_FOSSIL=") + c.fossil);
        DumpedDoor door(host, "fd:3", {{sp[1], 3}}, env);
        auto rc = door.wait(SHORT_LIMIT);
        ASSERT_TRUE(rc.has_value()) << door.err();
        EXPECT_EQ(*rc, c.code) << door.err();
        std::string dump = door.err();
        EXPECT_NE(dump.find("Failed to open port..."), std::string::npos) << dump;
        EXPECT_NE(dump.find("Error code: " + std::to_string(c.code)), std::string::npos) << dump;
        ::close(sp[0]);
        ::close(sp[1]);
    }
}

}  // namespace
}  // namespace e2e
