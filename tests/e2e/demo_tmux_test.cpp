// The door tried as a new sysop would, on an 80x25 tmux pane: `make demo`'s
// command shows the page, Enter clears it, "(Brumvale)" stays at the top
// left, the door exits 0 and the drop file copy holds the minutes left; and
// "-?" or a bad argument leave their text readable above the shell's next
// line.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/support/door_harness.hpp"

namespace e2e {
namespace {

std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> lines;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

int16_t minutes_left_in(const fs::path& dir) {
    DropFileRecord r;
    std::string b = read_file(dir / "PCEDOOR.DA1");
    std::memcpy(r.bytes, b.data(), std::min(b.size(), sizeof r.bytes));
    return r.minutes_left();
}

bool have_tmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

TEST(DemoTmux, PageShowsEnterClearsAndTheTagStays) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(fs::exists(fs::path(VORLIX_BINARY_DIR) / "Halvenor.Ans"));
    // A copy of the sample host directory and the door run locally on it
    // (-L: the sample's caller is a remote one), as `make demo` does.
    TempDir t;
    fs::path host = t.path() / "host";
    fs::copy(fs::path(VORLIX_SOURCE_DIR) / "data" / "host", host, fs::copy_options::recursive);
    const int16_t minutes_before = minutes_left_in(host);

    // The machine's clock starts on the hour and runs 20 times as fast, so
    // the call uses a minute or two of the caller's time in a few seconds
    // (and the 180-second inactivity limit is still 9 seconds away).
    auto started = Clock::now();
    Tmux pane(t.path(),
              {"PCEXPRESS=" + host.string(), "VORLIX_TIME=2026-12-22T12:00:00",
               "VORLIX_TIME_RATE=20"},
              "./halvenor -N1 -L");
    ASSERT_TRUE(pane.wait_for_text(PROMPT, milliseconds(8000))) << pane.text();
    std::vector<std::string> rows = lines_of(pane.text());
    ASSERT_GE(rows.size(), 24u);
    // The artwork's frame and labels, and the prompt on row 24 at column 3.
    EXPECT_NE(rows[0].find("\u2554"), std::string::npos) << rows[0];
    EXPECT_NE(rows[3].find("User name : "), std::string::npos) << rows[3];
    EXPECT_EQ(rows[23].rfind("  " + std::string(PROMPT), 0), 0u) << rows[23];

    std::this_thread::sleep_until(started + std::chrono::seconds(4));
    pane.send_keys("Enter");
    EXPECT_EQ(pane.wait_exit(milliseconds(20000)), std::optional<int>(0)) << pane.err();

    std::string end = pane.text();
    rows = lines_of(end);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].rfind(TAG, 0), 0u) << end;
    // Everything of the page is gone.
    EXPECT_EQ(end.find("User name"), std::string::npos) << end;
    EXPECT_EQ(end.find(PROMPT), std::string::npos) << end;

    // The door stored the minutes left: 80 to about 120 clock seconds went
    // by from 12:00:00, so one or two minutes less than the caller came with.
    int16_t minutes_after = minutes_left_in(host);
    EXPECT_LT(minutes_after, minutes_before);
    EXPECT_GE(minutes_after, minutes_before - 3);
}

TEST(DemoTmux, HelpAndCommandLineErrorStayReadableOnTheTerminal) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    struct Case {
        const char* arg;
        int code;
        std::vector<std::string> lines;  // in this order, each on its own row
    };
    const Case cases[] = {
        {"-?",
         0,
         {" Valid command line switches for all doors written with Vorlix Version 2.66",
          " -A  Force no ANSI color switch", " -?  This help screen switch"}},
        {"foo",
         2,
         {"Vorlix 2.66: Abnormal termination.",
          "ERROR #2 Invalid or missing value in -N:x. \"x\" should be 0..9",
          "Use /? or -? for help with command line switches..."}},
    };
    for (const Case& c : cases) {
        TempDir t;
        // What the shell prints next, after the door has gone.
        Tmux pane(t.path(), {}, std::string("./halvenor ") + c.arg, "",
                  "echo \"exit code $(cat " + shell_quote((t.path() / "rc").string()) + ")\"");
        ASSERT_TRUE(pane.wait_for_text("exit code ", milliseconds(20000))) << pane.text();
        std::vector<std::string> rows = lines_of(pane.text());
        size_t at = 0;
        for (const std::string& want : c.lines) {
            while (at < rows.size() && rows[at].rfind(want, 0) != 0) ++at;
            EXPECT_LT(at, rows.size()) << c.arg << ": missing or out of order: " << want;
        }
        size_t end_row = 0;
        while (end_row < rows.size() && rows[end_row].rfind("exit code ", 0) != 0) ++end_row;
        ASSERT_LT(end_row, rows.size());
        EXPECT_GT(end_row, at) << c.arg << ": the shell's line must come below the text";
        EXPECT_EQ(rows[end_row], "exit code " + std::to_string(c.code)) << c.arg;
    }
}

}  // namespace
}  // namespace e2e
