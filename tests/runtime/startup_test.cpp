/*
 * Runs the door's startup and shutdown on a simulated PC and checks what they leave behind. Tests
 * that need host files write them first, then give reset_door the switches and the host directory,
 * then run parse_switches, door_init or a single call inside run_program, which turns a halt into
 * an exit code. After that they read the door's state and the screen output. The shared text file
 * test stands apart and builds its own machine.
 */
#include "runtime/startup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <random>

#include "platform/pc.hpp"
#include "runtime/hostfiles.hpp"
#include "support/door_pc.hpp"

namespace runtime {
namespace {

using test_support::DoorStartTest;

// Adds nothing; it gives these tests their own suite name over the shared fixture with pc, host
// and the file helpers.
class Startup : public DoorStartTest {};

// --- the command line ------------------------------------------------------

struct SwitchCase {
    std::vector<std::string> args;
    int exit_code;  // -1: goes on
    uint8_t node;
};

TEST_F(Startup, NodeSwitchAndArgumentErrors) {
    // One digit directly after N counts, and the last switch wins: "-N3" "-N4" gives 4. A letter
    // or nothing after N leaves 0, while a colon or a second digit is refused. Unknown letters
    // such as "-Z" are passed over, but a word without a switch sign, or a bare sign, is an error.
    // "-N1" "x" ends with code 2 and node 1, because the arguments are taken in order.
    const SwitchCase cases[] = {
        {{}, -1, 0},          {{"-n5"}, -1, 5},        {{"/N7"}, -1, 7},      {{"-N"}, -1, 0},
        {{"-Nx"}, -1, 0},     {{"-N3", "-N4"}, -1, 4}, {{"-Z", "/w"}, -1, 0}, {{"-N:1"}, 2, 0},
        {{"-N12"}, 2, 0},     {{"foo"}, 2, 0},         {{"-"}, 2, 0},         {{"/"}, 2, 0},
        {{"-N1", "x"}, 2, 1},
    };
    for (const auto& c : cases) {
        reset_door(c.args);
        int code = pc->run_program([&] { parse_switches(pc->door); });
        std::string what = ::testing::PrintToString(c.args);
        if (c.exit_code < 0) {
            EXPECT_EQ(code, 0) << what << pc->output();
        } else {
            EXPECT_EQ(code, c.exit_code) << what;
            EXPECT_NE(
                pc->output().find("Vorlix 2.66: Abnormal termination.\r\nERROR #2 Invalid or "
                                  "missing value in -N:x. \"x\" should be 0..9\r\n\r\nUse /? or -? "
                                  "for help with command line switches...\r\n\r\n"),
                std::string::npos)
                << what << pc->output();
        }
        EXPECT_EQ(pc->door.state.startup.node_number, c.node) << what;
    }
}

TEST_F(Startup, SecondPassSwitchesOverrideTheDropFile) {
    // The drop file says remote with ANSI.
    write_host_files(1, remote_caller(30));
    struct Case {
        const char* sw;
        bool StartupState::*field;
        bool want;
    } cases[] = {
        {"-A", &StartupState::ansi_output, false},   {"-a", &StartupState::ansi_output, false},
        {"-C", &StartupState::carrier_check, false}, {"-L", &StartupState::local_mode, true},
        {"-T", &StartupState::time_tracking, false}, {"-Q", &StartupState::quiet_mode, true},
    };
    for (const auto& c : cases) {
        // "-N1" goes along because the files written above are those of node 1. The switch has to
        // be applied after the drop file is loaded, or the file's flags would undo it.
        reset_door({"-N1", c.sw});
        EXPECT_EQ(pc->run_program([&] { parse_switches(pc->door); }), 0) << c.sw;
        EXPECT_EQ(pc->door.state.startup.*c.field, c.want) << c.sw;
        EXPECT_TRUE(pc->door.state.startup.drop_file_loaded);
    }
    // Without switches the drop file's flags stand.
    reset_door({"-N1"});
    pc->run_program([&] { parse_switches(pc->door); });
    EXPECT_TRUE(pc->door.state.startup.ansi_output);
    EXPECT_FALSE(pc->door.state.startup.local_mode);
    EXPECT_TRUE(pc->door.state.startup.carrier_check);
    EXPECT_TRUE(pc->door.state.startup.time_tracking);

    reset_door({"/d"});
    pc->run_program([&] { parse_switches(pc->door); });
    EXPECT_FALSE(pc->crt.direct_video);
}

TEST_F(Startup, HelpListsTheSwitches) {
    // "foo" alone would end with code 2; behind "/?" it does not, as the help ends the program
    // with code 0.
    reset_door({"-N1", "/?", "foo"});
    EXPECT_EQ(pc->run_program([&] { door_init(pc->door); }), 0);
    const std::string& out = pc->output();
    EXPECT_EQ(
        out.rfind("\r\n Valid command line switches for all doors written with Vorlix Version "
                  "2.66\r\n\r\n -A  Force no ANSI color switch\r\n",
                  0),
        0u)
        << out;
    for (const char* line :
         {" -C  Force no carrier checking switch\r\n",
          " -D  Force no direct screen writes switch\r\n", " -L  Force local mode switch\r\n",
          " -N  Node number switch\r\n", " -T  Time limit override switch\r\n",
          " -Q  Local quiet mode switch\r\n", " -?  This help screen switch\r\n\r\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
    std::string rule(25, '\xC4');
    EXPECT_NE(out.find(" " + rule + VORLIX_CREDIT + rule + "\r\n"), std::string::npos);
    EXPECT_NE(std::string(VORLIX_CREDIT).find("Vorlix 2.66"), std::string::npos);
}

TEST_F(Startup, HostDirFromPcexpress) {
    // A separator is added unless the value already ends in "\" or "/", and an unset variable
    // gives the root. The longest value accepted is 243 characters plus the separator, 244 in all,
    // which leaves 11 of a Text's 255 for a file name.
    struct Case {
        std::optional<std::string> value;
        std::string want;
    } cases[] = {
        {std::nullopt, "\\"},
        {"", "\\"},
        {"C:\\BBS", "C:\\BBS\\"},
        {"C:\\BBS\\", "C:\\BBS\\"},
        {"/srv/bbs", "/srv/bbs\\"},
        {"/srv/bbs/", "/srv/bbs/"},
        // Up to the longest directory whose files' names still fit.
        {std::string(200, 'x'), std::string(200, 'x') + "\\"},
        {std::string(243, 'x'), std::string(243, 'x') + "\\"},
        {std::string(243, 'x') + "/", std::string(243, 'x') + "/"},
    };
    for (const auto& c : cases) {
        reset_door({}, c.value);
        EXPECT_EQ(pc->run_program([&] { parse_switches(pc->door); }), 0);
        EXPECT_EQ(pc->door.state.startup.host_dir.str(), c.want) << (c.value ? *c.value : "(unset)");
    }
}

TEST_F(Startup, AHostDirectoryTooLongForItsFilesIsRefusedNotCut) {
    // 244 characters come to 245 with the separator, one over the limit. The values of 300 and
    // 100000 are longer than a Text holds, so the length has to be judged before the value is put
    // into one; a cut value would name another directory.
    for (const std::string& value : {std::string(244, 'x'), std::string(244, 'x') + "/",
                                     std::string(300, 'x'), std::string(100000, 'x')}) {
        reset_door({}, value);
        EXPECT_EQ(pc->run_program([&] { parse_switches(pc->door); }), 2) << value.size();
        EXPECT_NE(pc->output().find(HOST_DIR_TOO_LONG), std::string::npos) << pc->output();
        EXPECT_FALSE(pc->door.state.startup.drop_file_loaded);
    }
}

// --- reports ----------------------------------------------------------------

TEST_F(Startup, CommandLineErrorTexts) {
    // Code 1 has a text of its own, code 3 puts the message before the hint on the node number,
    // and 9 shows just the message it was given, here none.
    struct Case {
        const char* message;
        uint8_t code;
        const char* want;
    } cases[] = {
        {"", 1,
         "\r\nVorlix 2.66: Abnormal termination.\r\nERROR #1 Unknown or incorrect argument on "
         "command line.\r\n\r\nUse /? or -? for help with command line switches...\r\n\r\n"},
        {"Bad node", 3,
         "\r\nVorlix 2.66: Abnormal termination.\r\nERROR #3 Bad node\r\nInvalid or "
         "missing value in -N:x. \"x\" should be 1..9\r\n\r\nUse /? or -? for help "
         "with command line switches...\r\n\r\n"},
        {"", 9,
         "\r\nVorlix 2.66: Abnormal termination.\r\nERROR #9 \r\n\r\nUse /? or -? for help "
         "with command line switches...\r\n\r\n"},
    };
    for (const auto& c : cases) {
        reset_door({});
        EXPECT_EQ(pc->run_program([&] { command_line_error(pc->door, c.message, c.code); }),
                  c.code);
        EXPECT_EQ(pc->output(), c.want);
    }
}

TEST_F(Startup, FatalExitBeepsAndGivesTheCode) {
    reset_door({});
    EXPECT_EQ(pc->run_program([&] { fatal_exit(pc->door, 99, "No carrier..."); }), 99);
    EXPECT_EQ(pc->output(), "\r\nNo carrier...\x07\r\nError code: 99\r\n");
}

// --- door_init and door_shutdown ---------------------------------------------

TEST_F(Startup, MissingHostFileMeansLocalWithDefaultColours) {
    // The drop file says remote, yet without a configuration the door goes local and gives up the
    // carrier check. This is no error: the exit code stays 0.
    write_drop_file(1, remote_caller(30));  // no configuration
    reset_door({"-N1"});
    EXPECT_EQ(pc->run_program([&] { door_init(pc->door); }), 0) << pc->output();
    const DoorState& s = pc->door.state;
    EXPECT_TRUE(s.startup.drop_file_loaded);
    EXPECT_FALSE(s.startup.config_loaded);
    EXPECT_TRUE(s.startup.local_mode);
    EXPECT_FALSE(s.startup.carrier_check);
    const HostConfigRecord& c = pc->door.config;
    EXPECT_EQ(c.color_normal(), "\x1B[0;37m");
    EXPECT_EQ(c.color_bright_blue(), "\x1B[0;1;34m");
    EXPECT_EQ(c.color_bright_white(), "\x1B[0;1;37m");
    EXPECT_EQ(c.color_blue(), "\x1B[0;34m");
    EXPECT_EQ(c.color_yellow(), "\x1B[0;1;33m");
    EXPECT_EQ(c.color_cyan(), "\x1B[0;1;36m");
}

TEST_F(Startup, LocalSwitchKeepsARemoteCallerLocal) {
    write_host_files(1, remote_caller(30));
    reset_door({"-N1", "-L"});
    EXPECT_EQ(pc->run_program([&] { door_init(pc->door); }), 0) << pc->output();
    EXPECT_TRUE(pc->door.state.startup.local_mode);
    EXPECT_FALSE(pc->door.state.startup.carrier_check);
    EXPECT_EQ(pc->door.state.startup.door_port, nullptr);
}

TEST_F(Startup, MonochromeScreenGetsMonochromeBarColours) {
    reset_door({});
    // Mode 7 is the monochrome text mode. It has to be in place after reset_door and before
    // door_init, which looks at it.
    pc->machine.poke8(0x40, 0x49, 7);  // the video mode the BIOS data area reports
    pc->run_program([&] { door_init(pc->door); });
    EXPECT_TRUE(pc->door.state.startup.mono_display);
    EXPECT_EQ(pc->door.state.startup.bar_background, 15);
    EXPECT_EQ(pc->door.state.startup.bar_text_color, 0);
    EXPECT_EQ(pc->door.state.startup.bar_highlight_color, 0);
}

TEST_F(Startup, ShutdownRunsOnceThenThePreviousHandler) {
    // Static, so that the handler's lambda, which captures nothing, can reach it. A static keeps
    // its value, hence the zero below for a repeated run.
    static int previous_runs = 0;
    previous_runs = 0;
    reset_door({});
    pc->rtl.exit_proc = platform::ExitProc{[](void*) { ++previous_runs; }, nullptr};
    pc->crt.text_attr = 0x1E;
    EXPECT_EQ(pc->run_program([&] {
        door_init(pc->door);
        // The door changes colour and file mode on its way; shutdown must put back the 0x1E found
        // at door_init, and file mode 2.
        pc->crt.text_attr = 0x4F;
        set_file_sharing(pc->door, false, false);
        pc->rtl.halt(1);
    }),
              1);
    EXPECT_EQ(previous_runs, 1);
    EXPECT_EQ(pc->crt.text_attr, 0x1E);
    EXPECT_EQ(pc->rtl.file_mode, 2);
    EXPECT_FALSE(pc->rtl.exit_proc);
}

TEST_F(Startup, FileSharingModes) {
    reset_door({});
    // read and write say what others may do meanwhile. The low digit 2 asks for reading and
    // writing; the high digit is the DOS sharing mode: 4 denies nothing, 2 denies writing, 3
    // denies reading, 1 denies both.
    struct Case {
        bool read, write;
        uint8_t mode;
    } cases[] = {
        {true, true, 0x42}, {true, false, 0x22}, {false, true, 0x32}, {false, false, 0x12}};
    for (const auto& c : cases) {
        set_file_sharing(pc->door, c.read, c.write);
        EXPECT_EQ(pc->rtl.file_mode, c.mode);
    }
}

// --- time --------------------------------------------------------------------

TEST_F(Startup, MinutesLeftFollowTheClockAcrossMidnight) {
    // Whole minutes on the clock are compared. From 23:50 to 0:05 is 5 + 1440 - 1430 = 15 minutes,
    // so 15 of 30 are left. From 22:30 to 0:10 no day is added: 10 - 1350 = -1340, and 120 + 1340
    // = 1460. An overrun or a negative limit gives a negative result rather than 0.
    struct Case {
        int start_h, start_m, now_h, now_m;
        int16_t limit, want;
    } cases[] = {
        {10, 0, 10, 20, 30, 10},    {10, 59, 11, 1, 5, 3},    {23, 50, 0, 5, 30, 15},
        {23, 59, 0, 0, 1, 0},       {10, 0, 10, 45, 30, -15}, {0, 0, 0, 0, -4, -4},
        {22, 30, 0, 10, 120, 1460},  // only the 23 -> 0 wrap is allowed for
    };
    for (const auto& c : cases) {
        write_host_files(1, local_caller(c.limit));
        // The start lies at second 30 and the later time at second 0, yet 10:59:30 to 11:01:00
        // counts as 2 minutes: seconds are left out.
        reset_door({"-N1"}, host.path().string(),
                   platform::Clock::make_us(2026, 3, 5, c.start_h, c.start_m, 30));
        pc->run_program([&] { parse_switches(pc->door); });
        ASSERT_EQ(pc->door.state.startup.time_limit, c.limit);
        EXPECT_EQ(pc->door.state.startup.start_hour, c.start_h);
        EXPECT_EQ(pc->door.state.startup.start_minute, c.start_m);
        int64_t now =
            platform::Clock::make_us(2026, 3, c.now_h < c.start_h ? 6 : 5, c.now_h, c.now_m, 0);
        pc->machine.clock().set_us(now);
        EXPECT_EQ(minutes_left(pc->door), c.want)
            << c.start_h << ":" << c.start_m << " -> " << c.now_h << ":" << c.now_m;
    }
}

TEST(SharedText, OpensForReadingWritingAndAppendingWithSharing) {
    test_support::TempDir temp;
    const std::string dir = temp.path().string();
    platform::PcSetup setup;
    setup.dos.cwd = dir;
    platform::Pc pc(std::move(setup));
    pc.dos.load_program(pc.rtl, dir + "/DOOR.EXE", {});
    platform::Rtl& rtl = pc.rtl;
    platform::TextRec t;

    // 2 is the DOS code for file not found. The record stays closed, so there is nothing to close
    // afterwards.
    EXPECT_EQ(open_shared_text(rtl, t, "missing.txt", true, true, TextOpen::read), 2);
    EXPECT_EQ(t.mode, platform::FM_CLOSED);

    ASSERT_EQ(open_shared_text(rtl, t, "note.txt", false, false, TextOpen::write), 0);
    EXPECT_EQ(rtl.file_mode, 0x12);
    rtl.write_text(t, "first\r\n");
    rtl.close(t);
    ASSERT_EQ(open_shared_text(rtl, t, "NOTE.TXT", true, false, TextOpen::append), 0);
    rtl.write_text(t, "second\r\n");
    rtl.close(t);

    ASSERT_EQ(open_shared_text(rtl, t, "note.txt", false, false, TextOpen::read), 0);
    EXPECT_EQ(rtl.file_mode, 0x12);
    // Held without sharing: nobody else may open it meanwhile.
    uint16_t other = 0;
    // 0x40 asks to read and denies nothing, yet fails because the first open denied everything.
    EXPECT_NE(rtl.dos_open("note.txt", 0x40, other), 0);
    rtl.close(t);
    ASSERT_EQ(open_shared_text(rtl, t, "note.txt", true, true, TextOpen::read), 0);
    EXPECT_EQ(rtl.file_mode, 0x42);
    ASSERT_EQ(rtl.dos_open("note.txt", 0x40, other), 0);
    rtl.dos_close(other);
    std::string text;
    while (!rtl.eof(t)) text += static_cast<char>(rtl.read_char(t));
    rtl.close(t);
    EXPECT_EQ(text, "first\r\nsecond\r\n");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace runtime
