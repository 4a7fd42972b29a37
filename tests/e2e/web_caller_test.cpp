// A caller in a web browser: hostsim's page in headless Chromium is a
// terminal on the door. The page shows what the door's local screen shows,
// cell for cell; Enter ends the door and the menu comes back; closing the
// tab is a hang-up; a file the sysop sends reaches the browser's download;
// many browser callers at once each get their door.
#include <gtest/gtest.h>

#include <random>

#include "tests/e2e/support/page_checks.hpp"
#include "tests/e2e/support/web_board.hpp"
#include "tests/support/unix_socket.hpp"

namespace e2e {
namespace {

using test_support::connect_unix;

constexpr milliseconds LIMIT{15000};

#define NEED_BROWSER()                                                        \
    do {                                                                      \
        if (std::string why = Browser::missing(); !why.empty()) GTEST_SKIP() << why; \
    } while (0)

std::string page(int i) {
    return ",\"page\":" + std::to_string(i);
}
std::string wait_text(std::string_view text, int i = 0, int ms = 15000) {
    return "\"op\":\"wait_text\",\"text\":" + json_string(text) + page(i) +
           ",\"ms\":" + std::to_string(ms);
}

size_t count(const std::string& s, std::string_view what) {
    size_t n = 0;
    for (size_t p = 0; (p = s.find(what, p)) != std::string::npos; p += what.size()) ++n;
    return n;
}

// The sysop socket the log names for a node.
std::string sysop_socket(const WebBoard& board, int node) {
    const std::string want = "node " + std::to_string(node) + ": sysop socket ";
    std::string log = board.log();
    size_t at = log.rfind(want);
    if (at == std::string::npos) return {};
    at += want.size();
    return log.substr(at, log.find('\n', at) - at);
}

// The written-back drop file: dated by the door, a minute used at most.
void expect_drop_written_back(const fs::path& drop) {
    struct stat st {};
    ASSERT_EQ(::stat(drop.c_str(), &st), 0) << drop;
    EXPECT_GT(st.st_mtime, 946684800) << "not written back: " << drop;
    runtime::DropFileRecord sample, back;
    std::string a = read_file(fs::path(VORLIX_SOURCE_DIR) / "data/host/PCEDOOR.DA1"),
                b = read_file(drop);
    std::memcpy(sample.bytes, a.data(), std::min(a.size(), sizeof sample.bytes));
    std::memcpy(back.bytes, b.data(), std::min(b.size(), sizeof back.bytes));
    EXPECT_LE(back.minutes_left(), sample.minutes_left());
    EXPECT_GE(back.minutes_left(), sample.minutes_left() - 1);
}

TEST(WebCaller, ThePageIsTheDoorsScreenAndClosingTheTabIsAHangUp) {
    NEED_BROWSER();
    WebBoard board;
    ASSERT_GT(board.port(), 0) << board.log();
    Browser b;
    ASSERT_TRUE(b.ready()) << b.last_error();
    ASSERT_TRUE(b.ok("\"op\":\"open\",\"url\":" + json_string(board.url()))) << b.last_error();
    EXPECT_EQ(b.run("\"op\":\"focused\""), "true");
    ASSERT_TRUE(b.ok(wait_text("[D]oor  [G]oodbye:"))) << b.last_error() << board.log();

    b.ok("\"op\":\"type\",\"text\":\"D\"");
    ASSERT_TRUE(b.ok(wait_text(PROMPT))) << b.last_error() << board.log();
    std::string log = board.log();
    EXPECT_NE(log.find("(web): door started, UTF-8"), std::string::npos) << log;
    // The door's local screen, as the sysop at his socket sees it.
    const std::string socket = sysop_socket(board, 1);
    ASSERT_FALSE(socket.empty()) << log;
    Caller sysop(connect_unix(socket), false, true);
    ASSERT_TRUE(sysop.wait_for_text(PROMPT, LIMIT)) << sysop.screen().text();
    std::string diff;
    VtermScreen shown;
    EXPECT_TRUE(eventually(
        [&] {
            sysop.pump(milliseconds(5));
            VtermScreen cells;
            if (!b.cells(0, cells)) return false;
            diff = differences(sysop.screen(), cells);
            if (diff.empty()) b.cells(0, shown);
            return diff.empty();
        },
        milliseconds(5000)))
        << diff << b.last_error() << "local:\n"
        << sysop.screen().text();
    EXPECT_EQ(shown.text_at(3, 14, 15), "Marta Lindqvist") << shown.text();
    // A picture of it, for whoever reads the test's output.
    const fs::path shot = fs::path(VORLIX_BINARY_DIR) / "test-output" / "web-caller.png";
    fs::create_directories(shot.parent_path());
    EXPECT_TRUE(b.ok("\"op\":\"screenshot\",\"path\":" + json_string(shot.string())))
        << b.last_error();
    std::printf("the web caller's page: %s\n", shot.c_str());
    // Everything came from the board, and how much.
    auto metrics = b.run("\"op\":\"metrics\"");
    ASSERT_TRUE(metrics) << b.last_error();
    EXPECT_NE(metrics->find("foreign=0"), std::string::npos) << *metrics;
    std::printf("the page's load: %s\n", metrics->c_str());

    // Enter ends the door and the menu comes back.
    b.ok("\"op\":\"press\",\"key\":\"Enter\"");
    EXPECT_TRUE(b.ok(wait_text("The door ended with exit code 0."))) << b.last_error();
    EXPECT_TRUE(b.ok(wait_text("[D]oor  [G]oodbye:"))) << b.last_error();
    ASSERT_TRUE(eventually([&] { return board.drops(0).size() == 1; }, LIMIT)) << board.log();
    expect_drop_written_back(board.drops(0)[0]);

    // Into the door again; closing the tab is a hang-up.
    b.ok("\"op\":\"type\",\"text\":\"d\"");
    ASSERT_TRUE(b.ok(wait_text(PROMPT))) << b.last_error() << board.log();
    EXPECT_TRUE(b.ok("\"op\":\"close\"")) << b.last_error();
    EXPECT_TRUE(eventually([&] { return board.drops(99).size() == 1; }, LIMIT)) << board.log();
    if (!board.drops(99).empty()) expect_drop_written_back(board.drops(99)[0]);
    EXPECT_TRUE(eventually([&] { return board.log().find("(web): left") != std::string::npos; },
                           LIMIT))
        << board.log();
    EXPECT_NE(board.log().find("door ended with exit code 99"), std::string::npos) << board.log();
    EXPECT_TRUE(eventually([&] { return fs::is_empty(board.dir() / "t"); }, LIMIT))
        << "a caller's directory was left";
}

TEST(WebCaller, AFileTheSysopSendsIsTheBrowsersDownload) {
    NEED_BROWSER();
    WebBoard board;
    ASSERT_GT(board.port(), 0) << board.log();
    Browser b;
    ASSERT_TRUE(b.ready()) << b.last_error();
    std::mt19937 rng(23);
    std::string data(1 << 20, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    const fs::path file = board.dir() / "outside" / "Report.Zip";
    fs::create_directories(file.parent_path());
    write_file(file, data);

    ASSERT_TRUE(b.ok("\"op\":\"open\",\"url\":" + json_string(board.url()))) << b.last_error();
    ASSERT_TRUE(b.ok(wait_text("[D]oor  [G]oodbye:"))) << b.last_error();
    b.ok("\"op\":\"type\",\"text\":\"D\"");
    ASSERT_TRUE(b.ok(wait_text(PROMPT))) << b.last_error() << board.log();
    Caller sysop(connect_unix(sysop_socket(board, 1)), false, true);
    ASSERT_TRUE(sysop.wait_for_text(PROMPT, LIMIT)) << board.log();
    ASSERT_TRUE(sysop.send("\x1bz" + file.string() + "\r"));
    // The transfer window on the sysop's screen: it closes only after the
    // door has thrown away what the line brought during the transfer.
    constexpr std::string_view WINDOW = "INTERNAL Z-MODEM TRANSFER WINDOW";
    ASSERT_TRUE(sysop.wait_for_text(WINDOW, LIMIT)) << sysop.screen().text();
    const fs::path got = board.dir() / "downloaded";
    auto name = b.run("\"op\":\"download\",\"ms\":60000,\"path\":" + json_string(got.string()),
                      milliseconds(70000));
    ASSERT_TRUE(name) << b.last_error() << board.log();
    EXPECT_EQ(strcasecmp(name->c_str(), "report.zip"), 0) << *name;
    EXPECT_TRUE(read_file(got) == data) << "the download differs: " << fs::file_size(got)
                                        << " bytes";
    // The door goes on; the page is its terminal again. The browser has the
    // file before the sender's last exchange, so a key typed at once would
    // be part of the transfer: wait for the window to close first.
    EXPECT_TRUE(sysop.wait_for([&] { return !sysop.screen().contains(WINDOW); }, LIMIT))
        << sysop.screen().text();
    b.ok("\"op\":\"press\",\"key\":\"Enter\"");
    EXPECT_TRUE(b.ok(wait_text("The door ended with exit code 0."))) << b.last_error();
}

// A board has nine nodes (the door's node is one digit): thirty callers at
// once are on four boards, and one more on a full board is told so.
TEST(WebCaller, ThirtyBrowserCallersAtOnceEachGetTheirDoor) {
    NEED_BROWSER();
    constexpr int BOARDS = 4, CALLERS = 30;
    std::vector<std::unique_ptr<WebBoard>> boards;
    for (int i = 0; i < BOARDS; ++i) {
        boards.push_back(std::make_unique<WebBoard>());
        ASSERT_GT(boards.back()->port(), 0) << boards.back()->log();
    }
    Browser b;
    ASSERT_TRUE(b.ready()) << b.last_error();
    for (int i = 0, left = CALLERS; i < BOARDS; ++i) {
        int here = std::min(9, left);
        left -= here;
        ASSERT_TRUE(b.ok("\"op\":\"open\",\"count\":" + std::to_string(here) +
                             ",\"url\":" + json_string(boards[i]->url()),
                         milliseconds(60000)))
            << b.last_error();
    }
    ASSERT_TRUE(b.ok("\"op\":\"wait_text\",\"text\":\"[D]oor  [G]oodbye:\",\"ms\":30000,"
                     "\"page\":\"all\"",
                     milliseconds(40000)))
        << b.last_error();
    ASSERT_TRUE(b.ok("\"op\":\"type\",\"text\":\"D\",\"page\":\"all\"")) << b.last_error();
    ASSERT_TRUE(b.ok("\"op\":\"wait_text\",\"text\":" + json_string(PROMPT) +
                         ",\"ms\":40000,\"page\":\"all\"",
                     milliseconds(50000)))
        << b.last_error() << boards[0]->log();
    // The tenth caller on a full board.
    ASSERT_TRUE(b.ok("\"op\":\"open\",\"url\":" + json_string(boards[0]->url()))) << b.last_error();
    EXPECT_TRUE(b.ok(wait_text("All nodes are busy; call again later.", CALLERS)))
        << b.last_error();
    EXPECT_TRUE(b.ok("\"op\":\"wait_closed\"" + page(CALLERS))) << b.last_error();
    EXPECT_TRUE(b.ok("\"op\":\"close\"" + page(CALLERS))) << b.last_error();

    ASSERT_TRUE(b.ok("\"op\":\"press\",\"key\":\"Enter\",\"page\":\"all\"")) << b.last_error();
    EXPECT_TRUE(b.ok("\"op\":\"wait_text\",\"text\":\"The door ended with exit code 0.\","
                     "\"ms\":40000,\"page\":\"all\"",
                     milliseconds(50000)))
        << b.last_error();
    int ended = 0;
    for (auto& board : boards) ended += static_cast<int>(count(board->log(), "door ended with exit code 0"));
    EXPECT_EQ(ended, CALLERS);
}

}  // namespace
}  // namespace e2e
