// The fault words and the report that ends a run through an internal
// fault: to the caller and the local screen, exit code 0, the caller's
// record still written back; without interception the run-time's own end.
#include "runtime/faults.hpp"

#include <gtest/gtest.h>

#include <string>

#include "runtime/output.hpp"
#include "support/door_pc.hpp"

using test_support::DoorPc;
using namespace runtime;

// The numbers probe each class with known faults and, but for the critical errors, with one that
// has no text of its own, such as 99 or 149. The class follows from the range, so 249 is still
// fatal while 0, 250 and 255 fall outside the classes.
TEST(Faults, ClassAndDescription) {
    struct Case {
        uint8_t n;
        const char* line;
    } cases[] = {
        {2, "  DOS ERROR: File not found"},
        {17, "  DOS ERROR: Can't rename across drives"},
        {99, "  DOS ERROR: Unkown."},
        {100, "  I/O ERROR: Disk read error, read past eof on Typed File"},
        {106, "  I/O ERROR: Bad numeric format"},
        {149, "  I/O ERROR: Unkown."},
        {152, "  CRITICAL ERROR: Drive not ready"},
        {162, "  CRITICAL ERROR: Hardware failure"},
        {203, "  FATAL ERROR: Heap overflow (Not enough memory to run)"},
        {207, "  FATAL ERROR: Bad floating point operation"},
        {249, "  FATAL ERROR: Unkown."},
        {0, "  UNKNOWN ERROR: Unkown."},
        {250, "  UNKNOWN ERROR: Unkown."},
        {255, "  UNKNOWN ERROR: Unkown."},
    };
    // The cast to int makes a failure print the number, as a uint8_t would be streamed as a
    // character.
    for (const Case& c : cases) EXPECT_EQ(fault_line(c.n), c.line) << int(c.n);
}

namespace {

// 0xC4 is the horizontal line of code page 437. It is kept as a string so that repeat can join it.
const std::string RULE(1, '\xC4');

std::string repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

// Builds the whole expected report, so a test can compare it byte for byte. The path appears
// twice. The upper rule is 7 + 21 + 37 = 65 characters wide with its title, the same as the lower
// one.
std::string report_lines(const std::string& path, const std::string& fault) {
    return "\r\n"
           "  Vorlix has intercepted a run-time error!\r\n"
           "\r\n"
           "  Exception: Your computer has attempted to execute an invalid\r\n"
           "  instruction due to an error in one of your programs,\r\n"
           "  namely: " +
           path +
           "\r\n"
           "\r\n"
           "  This is NOT a Vorlix error, but Vorlix is reporting the error so\r\n"
           "  you will know what program caused the error and so you can take\r\n"
           "  appropriate steps to prevent this same error from occuring again.\r\n"
           "\r\n"
           "  Please write down the information below and contact the publisher\r\n"
           "  of " +
           path +
           " so they may correct the problem. \r\n"
           "  It might also be a good idea to write down WHEN this error occures,\r\n"
           "  it may be valuable information for the programmer.\r\n"
           "\r\n"
           "  " +
           repeat(RULE, 7) + "[ ERROR INFORMATION ]" + repeat(RULE, 37) + "\r\n" + fault + "\r\n" +
           "  " + repeat(RULE, 65) +
           "\r\n"
           "\r\n";
}

// A door whose CONFER.CFG holds two conferences while the caller is in the
// fifth, with a drop file to write back.
void short_conference_file(DoorPc& t) {
    // Two records of 718 bytes do not reach conference 5, so looking up its name reads past the
    // end of the file and raises fault 100.
    t.host.write("CONFER.CFG", std::string(2 * 718, '\0'));
    t.host.write("PCEDOOR.DA0", std::string(1704, '\0'));
    t.door.state.startup.drop_file_loaded = true;
    t.door.state.startup.time_tracking = false;
    t.door.drop.set_u8(DropFileRecord::CONFERENCE, 5);
    // This name exists only in memory at first, as the file on disk is all zeros. Finding it there
    // after the run proves that the record was written back.
    t.door.drop.set_text(DropFileRecord::USER_NAME, "WRITTEN BACK");
    // A known clear-screen sequence lets the tests recognise these bytes in what the caller
    // receives.
    t.door.state.startup.clear_screen_sequence = "\x1B[2J";
    t.rtl.program_path = "C:\\DOORS\\HALVENOR.EXE";
}

}  // namespace

TEST(FaultReport, ShortConferenceFileEndsThroughTheReport) {
    DoorPc t;
    t.open_caller_port();
    short_conference_file(t);
    t.door.state.startup.ansi_output = true;
    int code = t.run_with_shutdown([&] {
        // Expanding @CONFNAME@ needs the conference file, so the fault is raised inside
        // output_text. The caller gets no part of this line, not even the words before the macro,
        // and the next call is never reached.
        output_text(t.door, "You are in @CONFNAME@");
        output_text(t.door, "never shown");
    });
    EXPECT_EQ(code, 0);
    const std::string path = "C:\\DOORS\\HALVENOR.EXE";
    // The exact comparison also fixes the order: with ANSI output on, the colour reset goes out
    // first, then the clear-screen sequence, then the report.
    EXPECT_EQ(t.line.received(),
              "\x1B[0;37;40m\x1B[2J" +
                  report_lines(path, "  I/O ERROR: Disk read error, read past eof on Typed File"));
    // The local screen shows the same report, from the top.
    std::string screen = t.screen_text();
    // The 45 characters are an empty first row, the heading of 42 characters with its line end,
    // and an empty third row: 1 + 43 + 1.
    EXPECT_EQ(screen.substr(0, 45), "\n  Vorlix has intercepted a run-time error!\n\n");
    EXPECT_NE(screen.find("  I/O ERROR: Disk read error, read past eof on Typed File\n"),
              std::string::npos);
    EXPECT_EQ(screen.find("Runtime error"), std::string::npos);
    EXPECT_EQ(t.attr_at(3, 2), 0x07);
    // The name is stored with a length byte in front: 0x0C is 12, the length of the text, which
    // makes 13 bytes to compare.
    EXPECT_EQ(t.host.read("PCEDOOR.DA0").substr(0, 13), "\x0CWRITTEN BACK");
}

TEST(FaultReport, LocalAndPlainReportsSayTheSame) {
    DoorPc t;
    t.make_local();
    t.rtl.program_path = "C:\\DOORS\\HALVENOR.EXE";
    // The fault is raised directly, so neither a conference file nor a port is needed. The report
    // goes to the screen alone and the exit code is still 0.
    int code = t.run_with_shutdown([&] { t.rtl.run_error(203); });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(t.line.received(), "");
    std::string screen = t.screen_text();
    EXPECT_NE(screen.find("  FATAL ERROR: Heap overflow (Not enough memory to run)\n"),
              std::string::npos);
    EXPECT_NE(screen.find("  namely: C:\\DOORS\\HALVENOR.EXE\n"), std::string::npos);
}

TEST(FaultReport, WithoutInterceptionTheRunTimeEndsIt) {
    DoorPc t;
    t.open_caller_port();
    short_conference_file(t);
    // With interception off, the fault number itself becomes the exit code and the run-time prints
    // its own message. The caller sees nothing, but the drop file is still written back, so that
    // step does not depend on the report.
    t.door.state.startup.intercept_errors = false;
    int code = t.run_with_shutdown([&] { output_text(t.door, "You are in @CONFNAME@"); });
    EXPECT_EQ(code, 100);
    EXPECT_EQ(t.line.received(), "");
    EXPECT_NE(t.screen_text().find("Runtime error 100"), std::string::npos);
    EXPECT_EQ(t.host.read("PCEDOOR.DA0").substr(0, 13), "\x0CWRITTEN BACK");
}

TEST(FaultReport, CarrierLostDuringTheReportEndsWith99) {
    DoorPc t;
    t.open_caller_port();
    short_conference_file(t);
    int code = t.run_with_shutdown([&] {
        // Carrier goes before the fault is raised, so the report already starts on a dead line.
        // The exit code becomes 99 instead of the 0 of a completed report.
        t.line.set_carrier(false);
        t.rtl.run_error(201);
    });
    EXPECT_EQ(code, 99);
    // Only the clear-screen bytes, which go out without a carrier test.
    EXPECT_EQ(t.line.received(), "\x1B[2J");
    std::string screen = t.screen_text();
    EXPECT_NE(screen.find("No carrier..., Exiting with error level 99."), std::string::npos);
    EXPECT_EQ(screen.find("Runtime error"), std::string::npos);
    EXPECT_EQ(t.host.read("PCEDOOR.DA0").substr(0, 13), "\x0CWRITTEN BACK");
}
