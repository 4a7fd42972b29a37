// The door tried as a new sysop would: `make demo`'s command on an 80x25
// tmux pane. The page shows, Enter clears it, "(Brumvale)" stays at the top
// left, the door exits 0 and the drop file copy holds the minutes left.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> lines;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// A tmux server of the test's own, on its own socket.
class Tmux {
  public:
    // A socket per server: a server being killed may still hold the last one.
    Tmux() : socket_("vorlix-demo-" + std::to_string(::getpid()) + "-" + std::to_string(next())) {}
    ~Tmux() { run(tmux() + " kill-server 2>/dev/null"); }

    std::string tmux() const { return "tmux -L " + socket_ + " -f /dev/null"; }
    void start(const std::string& command) {
        run(tmux() + " new-session -d -s demo -x 80 -y 25 " + quote(command));
    }
    std::string screen() const { return run(tmux() + " capture-pane -p -t demo"); }
    void keys(const std::string& k) { run(tmux() + " send-keys -t demo " + k); }
    // Waits until the pane shows text, or gives up after timeout.
    bool wait_for(const std::string& text,
                  std::chrono::seconds timeout = std::chrono::seconds(20)) {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (screen().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

  private:
    static int next() {
        static int n = 0;
        return ++n;
    }
    std::string socket_;
};

int16_t minutes_left_in(const fs::path& drop) {
    std::ifstream in(drop, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 1319) return -32768;
    return static_cast<int16_t>(static_cast<uint8_t>(bytes[1317]) |
                                static_cast<uint8_t>(bytes[1318]) << 8);
}

}  // namespace

TEST(DemoTmux, PageShowsEnterClearsAndTheTagStays) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tmux is not installed";
    const fs::path build = VORLIX_BINARY_DIR;
    const fs::path sample = fs::path(VORLIX_SOURCE_DIR) / "data" / "host";
    ASSERT_TRUE(fs::exists(build / "halvenor"));
    ASSERT_TRUE(fs::exists(build / "Halvenor.Ans"));
    ASSERT_TRUE(fs::exists(sample / "PCEDOOR.DA1"));

    // A copy of the sample host directory, as `make demo` makes.
    fs::path host = fs::temp_directory_path() / ("vorlix-demo-" + std::to_string(::getpid()));
    fs::remove_all(host);
    fs::copy(sample, host, fs::copy_options::recursive);
    const int16_t minutes_before = minutes_left_in(host / "PCEDOOR.DA1");
    fs::path status = host / "exit-status";

    // The machine's clock starts on the hour and runs 20 times as fast, so
    // the call uses a minute or two of the caller's time in a few seconds
    // (and the 180-second inactivity limit is still 9 seconds away).
    Tmux t;
    auto started = std::chrono::steady_clock::now();
    t.start("cd " + quote(build.string()) + " && PCEXPRESS=" + quote(host.string()) +
            " VORLIX_TIME=2026-12-22T12:00:00 VORLIX_TIME_RATE=20 ./halvenor -N1; echo $? > " +
            quote(status.string()) + "; sleep 60");

    ASSERT_TRUE(t.wait_for("Please press", std::chrono::seconds(8))) << t.screen();
    std::string page = t.screen();
    std::vector<std::string> rows = lines_of(page);
    ASSERT_GE(rows.size(), 24u) << page;
    // The artwork's frame and labels, and the prompt on row 24 at column 3.
    EXPECT_NE(rows[0].find("\u2554"), std::string::npos) << page;
    EXPECT_NE(rows[3].find("User name : "), std::string::npos) << page;
    EXPECT_EQ(rows[23].rfind("  Please press <REtURN!>", 0), 0u) << rows[23];

    std::this_thread::sleep_until(started + std::chrono::seconds(4));
    t.keys("Enter");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(status) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(status)) << t.screen();

    std::string end = t.screen();
    rows = lines_of(end);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].rfind("(Brumvale)", 0), 0u) << end;
    // Everything of the page is gone.
    EXPECT_EQ(end.find("User name"), std::string::npos) << end;
    EXPECT_EQ(end.find("Please press"), std::string::npos) << end;

    std::ifstream in(status);
    int code = -1;
    in >> code;
    EXPECT_EQ(code, 0);

    // The door stored the minutes left: 80 to about 120 clock seconds went
    // by from 12:00:00, so one or two minutes less than the caller came with.
    int16_t minutes_after = minutes_left_in(host / "PCEDOOR.DA1");
    EXPECT_LT(minutes_after, minutes_before);
    EXPECT_GE(minutes_after, minutes_before - 3);
    fs::remove_all(host);
}

// "-?" and a bad argument on a real terminal: the text stays readable after
// the door has ended, with what the shell prints next below it.
TEST(DemoTmux, HelpAndCommandLineErrorStayReadableOnTheTerminal) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tmux is not installed";
    const fs::path build = VORLIX_BINARY_DIR;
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
        Tmux t;
        t.start("cd " + quote(build.string()) + " && ./halvenor " + c.arg +
                "; echo \"exit code $?\"; sleep 60");
        ASSERT_TRUE(t.wait_for("exit code ")) << t.screen();
        std::vector<std::string> rows = lines_of(t.screen());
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
