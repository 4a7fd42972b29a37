// A caller with a real telnet client, through the host-BBS simulator: he
// starts the door from the host's menu, sees the page exactly as the sysop
// does (the simulator and the door run on a tmux pane), leaves it with
// Enter and is back at the menu, twice in a row, then says goodbye.
#include <gtest/gtest.h>

#include <optional>

#include "tests/e2e/support/page_checks.hpp"

namespace e2e {
namespace {

// Bounds each single wait, not a whole test, so a test of several steps can run for a multiple of
// this before it fails.
constexpr milliseconds LIMIT{10000};

// Counts matches that do not overlap, since the search resumes behind the whole match: "aa" is
// found twice in "aaaa". The text looked for must not be empty, or the position would never move
// on.
size_t count(const std::string& s, std::string_view what) {
    size_t n = 0;
    for (size_t p = 0; (p = s.find(what, p)) != std::string::npos; p += what.size()) ++n;
    return n;
}

// The simulator on the sysop's tmux pane, and a telnet client on a terminal
// of 80x25 whose screen the test reads; term is what the client says its
// terminal is.
struct Board {
    TempDir tmp;
    std::optional<Tmux> host;
    std::optional<TelnetClient> client;
    // Stays -1 when the simulator never reports its port or the fork fails; tests check it before
    // they touch the terminal.
    pid_t telnet_pid = -1;
    int master = -1;

    Board(const std::string& term, const std::string& options = "") {
        host.emplace(tmp.path(),
                     std::vector<std::string>{"PATH=/usr/bin:/bin", "VORLIX_SCREEN=tty",
                                              "VORLIX_TIME=2026-03-14T15:09:26"},
                     shell_quote(tool_binary("hostsim")) + " --port 0 --once " + options +
                         " --door " + shell_quote(door_binary()) + " --host " +
                         shell_quote(std::string(VORLIX_SOURCE_DIR) + "/data/host"));
        std::string port;
        const std::string_view LISTENING = "listening on 127.0.0.1:";
        if (!eventually(
                [&] {
                    std::string log = host->err();
                    size_t at = log.find(LISTENING), end = log.find('\n', at);
                    if (at == std::string::npos || end == std::string::npos) return false;
                    port = log.substr(at + LISTENING.size(), end - at - LISTENING.size());
                    return true;
                },
                LIMIT))
            return;
        client.emplace(port, term);
        telnet_pid = client->pid;
        master = client->master;
    }
};

TEST(RemoteHostsim, TelnetCallerRunsTheDoorTwiceAndLeaves) {
    // An xterm: the door speaks UTF-8 to him.
    Board board("xterm");
    ASSERT_GT(board.telnet_pid, 0) << board.host->err();
    Tmux& host = *board.host;
    // The telnet program already handles the protocol, so the bytes read here are plain screen
    // output, decoded as UTF-8.
    Caller telnet(board.master, false, true);
    const VtermScreen& s = telnet.screen();
    ASSERT_TRUE(telnet.wait_for_text("[D]oor  [G]oodbye:", LIMIT)) << s.text();

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        telnet.send("D");
        ASSERT_TRUE(telnet.wait_for_text(PROMPT, LIMIT)) << s.text() << host.err();
        std::string diff;
        // The two screens are fed separately and may be out of step for a moment, so they are
        // compared until they agree. The last difference is kept for the failure message.
        EXPECT_TRUE(eventually(
            [&] {
                // The caller's screen advances only as its terminal is read, so each try reads
                // first.
                telnet.pump(milliseconds(5));
                VtermScreen local;
                host.screen(local);
                diff = differences(local, s);
                return diff.empty();
            },
            milliseconds(3000)))
            << diff << "local:\n"
            << host.capture() << "caller:\n"
            << s.text();
        // Two screens that were equally wrong would pass the comparison; this ties them to the
        // user's name, 15 characters long, from the sample host data.
        EXPECT_EQ(s.text_at(3, 14, 15), "Marta Lindqvist") << s.text();
        telnet.send("\r");
        ASSERT_TRUE(telnet.wait_for_text("The door ended with exit code 0.", LIMIT)) << s.text();
        EXPECT_EQ(s.row_text(0), TAG) << s.text();
        EXPECT_TRUE(telnet.wait_for_text("[D]oor  [G]oodbye:", LIMIT)) << s.text();
        EXPECT_FALSE(telnet.eof());
        VtermScreen local;
        host.screen(local);
        EXPECT_EQ(local.row_text(0), TAG) << host.capture();
    }
    telnet.send("G");
    EXPECT_TRUE(telnet.wait_for_text("Goodbye.", LIMIT)) << s.text();
    EXPECT_TRUE(telnet.wait_eof(LIMIT));
    auto rc = host.wait_exit(LIMIT);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 0);
    // One log line for each of the two rounds.
    EXPECT_EQ(count(host.err(), "door ended with exit code 0"), 2u) << host.err();
}

TEST(RemoteHostsim, TheTerminalTypePicksTheCharacterSetUnlessTheSysopDoes) {
    struct Case {
        const char* term;
        const char* options;
        bool utf8;
    } cases[] = {
        {"XTERM", "", true},
        {"ANSI", "", false},
        {"xterm-256color", "", true},
        {"xterm", "--charset cp437", false},
        {"ansi", "--charset utf8", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.term) + " " + c.options);
        Board board(c.term, c.options);
        ASSERT_GT(board.telnet_pid, 0) << board.host->err();
        Caller telnet(board.master, false, c.utf8);
        ASSERT_TRUE(telnet.wait_for_text("[D]oor  [G]oodbye:", LIMIT)) << telnet.screen().text();
        telnet.send("D");
        ASSERT_TRUE(telnet.wait_for_text(PROMPT, LIMIT))
            << telnet.screen().text() << board.host->err();
        EXPECT_EQ(telnet.screen().text_at(3, 14, 15), "Marta Lindqvist") << telnet.screen().text();
        // The page's box lines: UTF-8 or the code page's own bytes.
        const std::string& got = telnet.received();
        if (c.utf8) {
            EXPECT_EQ(utf8_fault(got), std::string_view::npos);
            EXPECT_NE(got.find("\u2500"), std::string::npos);
        } else {
            EXPECT_NE(got.find('\xC4'), std::string::npos);
            EXPECT_EQ(got.find("\u2500"), std::string::npos);
        }
        // The sysop's choice is logged; without one the door asks.
        std::string log = board.host->err();
        if (*c.options) {
            EXPECT_NE(log.find(c.utf8 ? "UTF-8" : "code page 437"), std::string::npos) << log;
        }
        telnet.send("\r");
        EXPECT_TRUE(telnet.wait_for_text("The door ended with exit code 0.", LIMIT));
        telnet.send("G");
        EXPECT_TRUE(telnet.wait_eof(LIMIT));
    }
}

TEST(RemoteHostsim, BadOptionsAreRefused) {
    TempDir tmp;
    write_file(tmp.path() / "plain", "x");
    const std::string door = " --door " + shell_quote(door_binary());
    const std::string host =
        " --host " + shell_quote(std::string(VORLIX_SOURCE_DIR) + "/data/host");
    struct Case {
        std::string args, says;
        int rc = 2;
    } cases[] = {
        {"--port 70000" + door + host, "not a port number"},
        {"--port 23x" + door + host, "not a port number"},
        {"--node 0" + door + host, "not a node number"},
        {"--charset latin1" + door + host, "utf8 or cp437"},
        {door + " --host " + shell_quote((tmp.path() / "none").string()), "not a directory"},
        {door + " --host " + shell_quote((tmp.path() / "plain").string()), "not a directory"},
        {" --door " + shell_quote(tmp.path().string()) + host, "not a program"},
        {host, "--door and --host are needed"},
        // A sysop socket directory it cannot make or use ends it at once.
        {door + host + " --sysop-dir " + shell_quote((tmp.path() / "plain").string()),
         "the sysop socket directory is not a directory: ", 1},
        {door + host + " --sysop-dir " + shell_quote((tmp.path() / "plain" / "s").string()),
         "cannot use the sysop socket directory ", 1},
        {door + host + " --sysop-dir " + shell_quote((tmp.path() / "open").string()),
         "the sysop socket directory must be ours and writable by nobody else: ", 1},
        {door + host + " --sysop-dir " + shell_quote((tmp.path() / std::string(100, 'd')).string()),
         "too long for a socket", 1},
        {"--web 80x" + door + host, "--web wants [HOST:]PORT"},
        {"--web 127.0.0.1:" + door + host, "--web wants [HOST:]PORT"},
        {"--web 0 --door32" + door + host, "--web and --door32 do not go together"},
    };
    fs::create_directory(tmp.path() / "open");
    fs::permissions(tmp.path() / "open", fs::perms::all);
    for (const Case& c : cases) {
        std::string out = command_output(shell_quote(tool_binary("hostsim")) + " " + c.args +
                                         " 2>&1; echo rc=$?");
        EXPECT_NE(out.find(c.says), std::string::npos) << c.args << ": " << out;
        EXPECT_NE(out.find("rc=" + std::to_string(c.rc)), std::string::npos)
            << c.args << ": " << out;
    }
    EXPECT_FALSE(fs::exists(tmp.path() / std::string(100, 'd')));
}

// A burst of callers, each of whose clients says something at once: the
// nine nodes' callers get the menu and the rest are told the nodes are
// busy, before their clients hang up; none waits on a connection that says
// nothing. A SIGTERM on the board tells those at the menu it is closing.
TEST(RemoteHostsim, ABurstOfCallersIsAnsweredAtOnceAndToldWhenTheBoardCloses) {
    TempDir tmp;
    const int port = free_port();
    int log_fd = ::open((tmp.path() / "log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(log_fd, 0);
    Child sim({tool_binary("hostsim"), "--port", std::to_string(port), "--door", door_binary(),
               "--host", std::string(VORLIX_SOURCE_DIR) + "/data/host"},
              {"PATH=/usr/bin:/bin", "TMPDIR=" + tmp.path().string()}, tmp.path(), {{log_fd, 2}});
    ::close(log_fd);
    ASSERT_TRUE(eventually(
        [&] { return read_file(tmp.path() / "log").find("listening on") != std::string::npos; },
        LIMIT));
    // They all dial while the board is held, so none is taken before the
    // last has dialled: each connection is made by the system meanwhile,
    // none waits for its dial to be retried (a second later and on).
    ::kill(sim.pid(), SIGSTOP);
    constexpr int CALLERS = 40;
    std::vector<pollfd> dials;
    for (int i = 0; i < CALLERS; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        dials.push_back({fd, POLLOUT, 0});
    }
    int made = 0;
    eventually(
        [&] {
            ::poll(dials.data(), dials.size(), 10);
            made = static_cast<int>(std::count_if(dials.begin(), dials.end(),
                                                  [](const pollfd& p) { return p.revents; }));
            return made == CALLERS;
        },
        milliseconds(500));
    // Each client says something at once (WONT TERMINAL-TYPE: the menu
    // then comes without the wait for an answer), before the board reads.
    for (const pollfd& d : dials) ::send(d.fd, "\xff\xfc\x18", 3, MSG_NOSIGNAL);
    EXPECT_EQ(made, CALLERS);
    ::kill(sim.pid(), SIGCONT);
    // What each received, and how his connection ended: 0 open, 1 closed,
    // 2 reset (which may cost him what he had not read yet).
    std::vector<std::string> got(CALLERS);
    std::vector<int> end(CALLERS, 0);
    auto read_all = [&] {
        ::poll(dials.data(), dials.size(), 10);
        for (int i = 0; i < CALLERS; ++i) {
            char buf[4096];
            ssize_t n = 1;
            while (end[i] == 0 && (n = ::recv(dials[i].fd, buf, sizeof buf, MSG_DONTWAIT)) != 0) {
                if (n < 0) {
                    if (errno != EAGAIN) end[i] = 2;
                    break;
                }
                got[i].append(buf, static_cast<size_t>(n));
            }
            if (end[i] == 0 && n == 0) end[i] = 1;
        }
    };
    for (pollfd& d : dials) d.events = POLLIN;
    const std::string MENU = "[D]oor  [G]oodbye:", BUSY = "All nodes are busy; call again later.",
                      CLOSING = "The board is closing. Goodbye.";
    auto count = [&](const std::string& what) {
        return std::count_if(got.begin(), got.end(), [&](const std::string& g) {
            return g.find(what) != std::string::npos;
        });
    };
    EXPECT_TRUE(eventually(
        [&] {
            read_all();
            return count(MENU) + count(BUSY) == CALLERS &&
                   std::count(end.begin(), end.end(), 0) == 9;
        },
        milliseconds(5000)))
        << count(MENU) << " at the menu, " << count(BUSY) << " told busy\n"
        << read_file(tmp.path() / "log");
    EXPECT_EQ(count(MENU), 9);
    for (int i = 0; i < CALLERS; ++i) {
        if (got[i].find(BUSY) != std::string::npos) {
            EXPECT_EQ(end[i], 1) << "caller " << i;
        }
    }
    ::kill(sim.pid(), SIGTERM);
    EXPECT_TRUE(eventually(
        [&] {
            read_all();
            return std::count(end.begin(), end.end(), 0) == 0;
        },
        LIMIT));
    EXPECT_EQ(count(CLOSING), 9);
    for (const pollfd& d : dials) ::close(d.fd);
    auto rc = sim.wait(LIMIT);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 0);
}

TEST(RemoteHostsim, CallersAreLoggedReapedAndTheirDirectoriesGoOnSigterm) {
    TempDir tmp;
    // The simulator gets this as its TMPDIR, so whatever it leaves there can be counted.
    fs::create_directories(tmp.path() / "t");
    const int port = free_port();
    int log_fd = ::open((tmp.path() / "log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(log_fd, 0);
    // No --once here, because two callers come one after the other.
    Child sim({tool_binary("hostsim"), "--port", std::to_string(port), "--door", door_binary(),
               "--host", std::string(VORLIX_SOURCE_DIR) + "/data/host"},
              {"PATH=/usr/bin:/bin", "TMPDIR=" + (tmp.path() / "t").string()}, tmp.path(),
              {{log_fd, 2}});
    ::close(log_fd);
    auto menu = [&](Caller& c) { return c.wait_for_text("[D]oor  [G]oodbye:", LIMIT); };
    // A caller whose client answers no telnet option: he waits a moment for
    // the menu, says goodbye, and his process is gone at once.
    {
        Caller first(connect_within(port, LIMIT), true);
        ASSERT_TRUE(menu(first)) << read_file(tmp.path() / "log");
        first.send("G");
        EXPECT_TRUE(first.wait_eof(LIMIT));
    }
    // Zombies count as children, so the list empties only when the simulator has reaped the first
    // caller's process.
    EXPECT_TRUE(eventually([&] { return children_of(sim.pid()).empty(); }, milliseconds(2000)));
    // A second one is at the menu when the board is stopped.
    Caller second(connect_within(port, LIMIT), true);
    ASSERT_TRUE(menu(second));
    // The single entry belongs to the second caller; the first one's directory is already gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path() / "t"), fs::directory_iterator()), 1);
    ::kill(sim.pid(), SIGTERM);
    auto rc = sim.wait(LIMIT);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 0);
    EXPECT_TRUE(fs::is_empty(tmp.path() / "t"));
    EXPECT_TRUE(second.wait_eof(LIMIT));
    // Every line about a caller says when and who.
    std::string log = read_file(tmp.path() / "log");
    size_t about_callers = 0;
    for (size_t at = 0, next; at < log.size(); at = next + 1) {
        next = log.find('\n', at);
        // A last line without a newline ends at the end of the log, and the next step then leaves
        // the loop.
        if (next == std::string::npos) next = log.size();
        std::string line = log.substr(at, next - at);
        if (line.find("connected") == std::string::npos && line.find("left") == std::string::npos &&
            line.find("stopped") == std::string::npos)
            continue;
        // The simulator's own closing line concerns no caller and carries no address.
        if (line == "hostsim: stopped") continue;
        ++about_callers;
        EXPECT_NE(line.find(" 127.0.0.1:"), std::string::npos) << line;
        // Behind the nine characters of "hostsim: " a date like 2026-03-14 has its first dash at
        // 13, and the time after it its first colon at 22. The length is tested first so that the
        // indexing stays inside the line.
        EXPECT_TRUE(line.size() > 29 && line[13] == '-' && line[22] == ':') << line;
    }
    // Two lines for each of the two callers.
    EXPECT_EQ(about_callers, 4u) << log;
}

}  // namespace
}  // namespace e2e
