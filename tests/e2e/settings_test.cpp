// The machine's settings as a sysop gets them wrong: every bad value of a
// VORLIX_* setting is told in one line on standard error, "vorlix:" in
// front and the value named, and the door goes on without that device or
// with the default (no sanitizer finds anything on the way). A line that
// cannot be reached, or a port the drop file names but no setting fills,
// is told in one line too, the exit code staying what the door gives.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/e2e/support/page_checks.hpp"

namespace e2e {
namespace {

constexpr milliseconds RUN_LIMIT{20000};

std::vector<std::string> vorlix_lines(const std::string& err) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string l; std::getline(in, l);)
        if (l.rfind("vorlix:", 0) == 0) lines.push_back(l);
    return lines;
}

void expect_clean(const std::string& err) {
    for (const char* report : {"Sanitizer", "runtime error:", "LeakSanitizer"})
        EXPECT_EQ(err.find(report), std::string::npos) << err;
}

TEST(Settings, EachBadValueIsToldInOneLineAndTheDoorGoesOn) {
    struct Case {
        const char* setting;
        const char* value;
    };
    const Case cases[] = {
        {"VORLIX_COM1", "modem:1"},
        {"VORLIX_COM1", "listen:99999"},
        {"VORLIX_COM1", "tcp:127.0.0.1:23,loud"},
        {"VORLIX_COM1", "stdio,irq=2"},
        {"VORLIX_COM1", "tcp:127.0.0.1:23,base=0x3F9"},
        {"VORLIX_COM1", "tcp:127.0.0.1:23,uart=6502"},
        {"VORLIX_COM1", "tcp:127.0.0.1:23,baud=fast"},
        {"VORLIX_COM1", "tty:/nonexistent/ttyS9"},
        {"VORLIX_COM8", "fd:x"},
        {"VORLIX_FOSSIL", "yes"},
        {"VORLIX_SCREEN", "vga"},
        {"VORLIX_VIDEO", "hercules"},
        {"VORLIX_DRIVE_D", "/nonexistent/drive"},
        {"VORLIX_EMS", "lots"},
        {"VORLIX_XMS", "99999999"},
        {"VORLIX_TIME", "yesterday"},
        {"VORLIX_TIME_RATE", "1e6"},
        {"VORLIX_TIME_RATE", "0"},
        {"VORLIX_TIME_RATE", "0.000001"},
        {"VORLIX_CHARSET", "ebcdic"},
        {"VORLIX_SYSOP", "tcp:localhost:1"},
        {"VORLIX_TRACE", "interrupts"},
    };
    for (const Case& c : cases) {
        std::string setting = std::string(c.setting) + "=" + c.value;
        SCOPED_TRACE(setting);
        TempDir tmp;
        HostDir host(tmp.path() / "host");
        // A local run, ended by Enter from a pipe on standard input.
        int keys[2];
        ASSERT_EQ(::pipe2(keys, O_CLOEXEC), 0);
        ASSERT_EQ(::write(keys[1], "\r", 1), 1);
        std::vector<std::string> env = {setting};
        if (std::string_view(c.setting) != "VORLIX_TIME_RATE") env.push_back("VORLIX_TIME_RATE=50");
        std::string com1 = std::string_view(c.setting) == "VORLIX_COM1" ? c.value : "";
        DumpedDoor door(host, com1, {{keys[0], 0}}, env, {"-N1", "-L"});
        ::close(keys[0]);
        auto rc = door.wait(RUN_LIMIT);
        ::close(keys[1]);
        ASSERT_TRUE(rc.has_value()) << door.err();
        EXPECT_EQ(*rc, 0) << door.err();
        std::string err = door.err();
        std::vector<std::string> told = vorlix_lines(err);
        ASSERT_EQ(told.size(), 1u) << err;
        EXPECT_NE(told[0].find(c.value), std::string::npos) << told[0];
        EXPECT_NE(told[0].find(c.setting), std::string::npos) << told[0];
        EXPECT_NE(err.find(TAG), std::string::npos) << err;  // the page was shown and ended
        expect_clean(err);
    }
}

// The maintainer's trace of a local run: DOS's and the video BIOS's calls
// by name, in the file named, and nothing of it on standard error.
TEST(Settings, TheTraceGoesToTheFileNamed) {
    TempDir tmp;
    HostDir host(tmp.path() / "host");
    const fs::path log = tmp.path() / "trace.log";
    int keys[2];
    ASSERT_EQ(::pipe2(keys, O_CLOEXEC), 0);
    ASSERT_EQ(::write(keys[1], "\r", 1), 1);
    DumpedDoor door(host, "", {{keys[0], 0}},
                    {"VORLIX_TIME_RATE=50", "VORLIX_TRACE=dos,bios", "VORLIX_TRACE_FILE=" + log.string()},
                    {"-N1", "-L"});
    ::close(keys[0]);
    auto rc = door.wait(RUN_LIMIT);
    ::close(keys[1]);
    ASSERT_TRUE(rc.has_value()) << door.err();
    EXPECT_EQ(*rc, 0) << door.err();
    EXPECT_TRUE(vorlix_lines(door.err()).empty()) << door.err();
    const std::string trace = test_support::slurp(log);
    EXPECT_NE(trace.find(" dos int=0x21 fn=OPEN_FILE "), std::string::npos) << trace.substr(0, 2000);
    EXPECT_NE(trace.find(" bios int=0x10 fn="), std::string::npos) << trace.substr(0, 2000);
    EXPECT_EQ(trace.find(" port_"), std::string::npos);
    EXPECT_EQ(door.err().find(" dos int=0x21"), std::string::npos);
    expect_clean(door.err());
}

TEST(Settings, AnUnreachableLineOrAMissingPortIsToldInOneLine) {
    struct Case {
        std::string com1;
        std::string told;
        int code;
    };
    const Case cases[] = {
        {"tcp:127.0.0.1:" + std::to_string(free_port()), "COM1: cannot connect to 127.0.0.1:", 99},
        {"", "COM1: the program uses this port, but VORLIX_COM1 is not set", 8906 % 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.com1);
        TempDir tmp;
        HostDir host(tmp.path() / "host");
        DumpedDoor door(host, c.com1);
        auto rc = door.wait(RUN_LIMIT);
        ASSERT_TRUE(rc.has_value()) << door.err();
        EXPECT_EQ(*rc, c.code) << door.err();
        std::string err = door.err();
        std::vector<std::string> told = vorlix_lines(err);
        ASSERT_EQ(told.size(), 1u) << err;
        EXPECT_NE(told[0].find(c.told), std::string::npos) << told[0];
        expect_clean(err);
    }
}

}  // namespace
}  // namespace e2e
