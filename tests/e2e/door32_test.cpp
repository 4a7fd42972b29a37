// The door started as Linux boards start doors: the test plays the board.
// Its loopback listener accepts a telnet caller, writes a door32.sys naming
// the accepted socket, and runs the launcher with that descriptor
// inherited. The caller sees the page with the door32.sys values; his Enter
// ends the door with 0 and the board still has his connection. A door of
// the test's own (a script) shows what the launcher hands a door: the host
// files, the switches, the environment.
#include <gtest/gtest.h>

#include "tests/e2e/support/page_checks.hpp"
#include "tests/e2e/support/shell_checks.hpp"

namespace e2e {
namespace {

constexpr milliseconds LIMIT{15000};
// The caller's descriptor as the board's child (the launcher) has it.
constexpr int BOARD_FD = 5;

struct Door32Values {
    std::string comm = "2", handle = std::to_string(BOARD_FD), baud = "38400",
                software = "Sparrow BBS 1.4", record = "17", real_name = "Ada Real",
                alias = "Lovelace", level = "110", minutes = "33", emulation = "1", node = "3";
    std::string text(const std::string& eol = "\r\n") const {
        std::string s;
        for (const std::string* v : {&comm, &handle, &baud, &software, &record, &real_name,
                                     &alias, &level, &minutes, &emulation, &node})
            s += *v + eol;
        return s;
    }
};

// A board's loopback connection: the caller's end (his terminal) and the
// board's end (the descriptor it hands on).
struct Connection {
    Caller caller{-1, true};
    int board = -1;
    Connection() {
        int port = 0;
        int listener = listen_loopback(port);
        caller.attach(connect_within(port, LIMIT));
        board = accept_within(listener, LIMIT);
        ::close(listener);
    }
    ~Connection() {
        if (board >= 0) ::close(board);
    }
};

// The launcher as a board's child; its standard error collected.
class Launcher {
  public:
    Launcher(const fs::path& dir, std::vector<std::string> args, std::vector<std::string> env,
             int board_fd = -1, int keys_fd = -1) {
        int err[2];
        if (::pipe2(err, O_CLOEXEC) != 0) std::abort();
        err_ = err[0];
        std::vector<std::pair<int, int>> fds = {{err[1], 2}};
        if (board_fd >= 0) fds.emplace_back(board_fd, BOARD_FD);
        if (keys_fd >= 0) fds.emplace_back(keys_fd, 0);
        args.insert(args.begin(), tool_binary("door32"));
        env.insert(env.end(), {"PATH=/usr/bin:/bin", "TMPDIR=" + dir.string(),
                               "VORLIX_SCREEN=dump", "VORLIX_TIME=2026-03-14T15:09:26"});
        child_.emplace(std::move(args), std::move(env), dir, std::move(fds));
        ::close(err[1]);
    }
    ~Launcher() {
        child_.reset();
        ::close(err_);
    }
    std::optional<int> wait(milliseconds limit = LIMIT) { return child_->wait(limit); }
    pid_t pid() const { return child_->pid(); }
    std::string err() {
        char buf[4096];
        ssize_t n;
        ::fcntl(err_, F_SETFL, ::fcntl(err_, F_GETFL) | O_NONBLOCK);
        while ((n = ::read(err_, buf, sizeof buf)) > 0) err_text_.append(buf, static_cast<size_t>(n));
        return err_text_;
    }

  private:
    std::optional<Child> child_;
    int err_ = -1;
    std::string err_text_;
};

// A door of the test's own: it keeps what it was given and ends with 7.
struct ScriptDoor {
    fs::path dir, program, out;
    explicit ScriptDoor(const fs::path& d) : dir(d), program(d / "door.sh"), out(d / "seen") {
        fs::create_directories(out);
        write_file(program, "#!/bin/sh\nenv >\"$SEEN/env\"\necho \"$@\" >\"$SEEN/args\"\n"
                            "cp -r \"$PCEXPRESS\"/. \"$SEEN/\"\nexit 7\n");
        fs::permissions(program, fs::perms::owner_all);
    }
    std::string env_line(const std::string& name) const {
        std::string env = read_file(out / "env");
        size_t at = env.find("\n" + name + "=");
        if (at == std::string::npos) return env.starts_with(name + "=") ? env.substr(0, env.find('\n')) : "";
        return env.substr(at + 1, env.find('\n', at + 1) - at - 1);
    }
    bool ran() const { return fs::exists(out / "args"); }
    DropFileRecord drop(int node) const {
        DropFileRecord r;
        std::string b = read_file(out / ("PCEDOOR.DA" + std::to_string(node)));
        std::memcpy(r.bytes, b.data(), std::min(b.size(), sizeof r.bytes));
        return r;
    }
};

TEST(Door32, TelnetCallerSeesThePageAndStaysWithTheBoard) {
    TempDir tmp;
    Connection line;
    Door32Values v;
    write_file(tmp.path() / "door32.sys", v.text());
    Launcher board(tmp.path(), {"--ttype-wait", "100", (tmp.path() / "door32.sys").string()}, {},
                   line.board);
    const VtermScreen& s = line.caller.screen();
    ASSERT_TRUE(line.caller.wait_for_text(PROMPT, LIMIT)) << s.text() << board.err();
    EXPECT_EQ(s.text_at(3, 14, 8), "Ada Real") << s.text();
    EXPECT_EQ(s.cell(3, 14).fg, 15);
    EXPECT_EQ(s.cell(3, 14).bg, 4);
    EXPECT_EQ(s.text_at(7, 45, 3), "110") << s.text();
    line.caller.send("\r");
    auto rc = board.wait();
    ASSERT_TRUE(rc.has_value()) << board.err();
    EXPECT_EQ(*rc, 0) << board.err();
    // The connection is still the board's: what it sends reaches him.
    std::string back = "Back at the board.";
    ASSERT_EQ(::send(line.board, back.data(), back.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(back.size()));
    EXPECT_TRUE(line.caller.wait_for_text(back, LIMIT)) << s.text();
    EXPECT_FALSE(line.caller.eof());
    // The board's own files are the board's: door32.sys is as it was.
    EXPECT_EQ(read_file(tmp.path() / "door32.sys"), v.text());
}

// The sysop's shell at a door the launcher started: nothing under it holds
// the caller's socket, and once the door has ended and the board lets the
// caller go, a program left in the background does not keep him connected.
TEST(Door32, NothingUnderTheSysopsShellHoldsTheCallersSocket) {
    TempDir tmp;
    Connection line;
    write_file(tmp.path() / "door32.sys", Door32Values{}.text());
    int keys[2];
    ASSERT_EQ(::pipe2(keys, O_CLOEXEC), 0);
    Launcher board(tmp.path(), {"--ttype-wait", "100", (tmp.path() / "door32.sys").string()}, {},
                   line.board, keys[0]);
    ::close(keys[0]);
    auto type = [&](std::string_view s) {
        ASSERT_EQ(::write(keys[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
    };
    auto got = [&](std::string_view text) {
        return line.caller.wait_for(
            [&] { return line.caller.received().find(text) != std::string::npos; }, LIMIT);
    };
    ASSERT_TRUE(line.caller.wait_for_text(PROMPT, LIMIT)) << board.err();
    type("\x1bj");  // Alt-J
    ASSERT_TRUE(got("SysOp has left the building...")) << board.err();
    pid_t job = expect_shell_holds_nothing_of_ours(type, tmp.path(), socket_link(line.board));
    type("exit\n");
    ASSERT_TRUE(got("Thnx for waiting.")) << board.err();
    line.caller.send("\r");
    auto rc = board.wait();
    ASSERT_TRUE(rc.has_value()) << board.err();
    EXPECT_EQ(*rc, 0) << board.err();
    ::close(line.board);
    line.board = -1;
    EXPECT_EQ(::kill(job, 0), 0);  // still running
    EXPECT_TRUE(line.caller.wait_eof(milliseconds(3000)));
    if (job > 0) ::kill(job, SIGKILL);
    ::close(keys[1]);
}

// No private host directory of the launcher's is left in dir.
bool no_host_dir_left(const fs::path& dir) {
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename() != "door32.sys" &&
            e.path().filename().string().starts_with("door32."))
            return false;
    return true;
}

TEST(Door32, ABoardsSigtermEndsTheDoorAndTheLauncherWithIt) {
    TempDir tmp;
    Connection line;
    write_file(tmp.path() / "door32.sys", Door32Values{}.text());
    Launcher board(tmp.path(), {"--ttype-wait", "100", (tmp.path() / "door32.sys").string()}, {},
                   line.board);
    ASSERT_TRUE(line.caller.wait_for_text(PROMPT, LIMIT)) << board.err();
    ::kill(board.pid(), SIGTERM);
    auto rc = board.wait();
    ASSERT_TRUE(rc.has_value()) << board.err();
    EXPECT_EQ(*rc, 128 + SIGTERM) << board.err();
    EXPECT_TRUE(no_host_dir_left(tmp.path()));
}

TEST(Door32, LocalCallRunsTheDoorOnTheLocalKeyboard) {
    TempDir tmp;
    Door32Values v;
    v.comm = "0";
    v.handle = "0";
    write_file(tmp.path() / "DOOR32.SYS", v.text("\n"));
    int keys[2];
    ASSERT_EQ(::pipe2(keys, O_CLOEXEC), 0);
    ASSERT_EQ(::write(keys[1], "\r", 1), 1);
    ::close(keys[1]);
    // Named in another case than the board wrote it.
    Launcher board(tmp.path(), {(tmp.path() / "door32.sys").string()}, {}, -1, keys[0]);
    ::close(keys[0]);
    auto rc = board.wait();
    ASSERT_TRUE(rc.has_value()) << board.err();
    EXPECT_EQ(*rc, 0) << board.err();
    // The door's local screen, dumped at its end: the tag it leaves.
    EXPECT_NE(board.err().find(TAG), std::string::npos) << board.err();
}

// What the launcher hands a door, for each kind of call.
struct HandOver {
    const char* name;
    std::string comm, emulation, node;
    std::vector<std::string> options;
    std::string com1;  // VORLIX_COM1 as the door sees it ("" for none)
    uint8_t ansi, local;
    std::string user;
    int digit;
};
void PrintTo(const HandOver& h, std::ostream* os) {
    *os << h.name;
}

class Door32HandOver : public ::testing::TestWithParam<HandOver> {};

TEST_P(Door32HandOver, HostFilesSwitchesAndLine) {
    const HandOver& h = GetParam();
    TempDir tmp;
    ScriptDoor door(tmp.path());
    Connection line;
    Door32Values v;
    v.comm = h.comm;
    v.emulation = h.emulation;
    v.node = h.node;
    write_file(tmp.path() / "door32.sys", v.text());
    std::vector<std::string> args = {"--door", door.program.string(), "--ttype-wait", "100"};
    args.insert(args.end(), h.options.begin(), h.options.end());
    // The board hands the directory; the door's own switches follow.
    args.insert(args.end(), {tmp.path().string(), "-Q"});
    Launcher board(tmp.path(), args, {"SEEN=" + door.out.string()}, line.board);
    auto rc = board.wait();
    ASSERT_TRUE(rc.has_value()) << board.err();
    EXPECT_EQ(*rc, 7) << board.err();  // the door's own exit code
    ASSERT_TRUE(door.ran()) << board.err();
    EXPECT_EQ(read_file(door.out / "args"), "-N" + std::to_string(h.digit) + " -Q\n");
    EXPECT_EQ(door.env_line("VORLIX_COM1"), h.com1.empty() ? "" : "VORLIX_COM1=" + h.com1);
    DropFileRecord d = door.drop(h.digit);
    EXPECT_EQ(d.user_name().view(), h.user);
    EXPECT_EQ(d.security_level(), 110);
    EXPECT_EQ(d.minutes_left(), 33);
    EXPECT_EQ(d.u8(DropFileRecord::ANSI), h.ansi);
    EXPECT_EQ(d.u8(DropFileRecord::LOCAL_CALL), h.local);
    EXPECT_EQ(d.u8(DropFileRecord::NODE), std::stoi(h.node));
    EXPECT_EQ(d.u8(DropFileRecord::COMM_PORT), 1);
    EXPECT_EQ(d.i32(DropFileRecord::CONNECT_RATE), 38400);
    runtime::HostConfigRecord c;
    std::string cb = read_file(door.out / ("EXPRESS.CF" + std::to_string(h.digit)));
    ASSERT_EQ(cb.size(), sizeof c.bytes);
    std::memcpy(c.bytes, cb.data(), cb.size());
    EXPECT_EQ(c.text(runtime::HostConfigRecord::BOARD_NAME).view(), "Sparrow BBS 1.4");
    // The private host directory is gone with the door.
    EXPECT_TRUE(no_host_dir_left(tmp.path()));
}

const std::string FD = "fd:" + std::to_string(BOARD_FD);
INSTANTIATE_TEST_SUITE_P(
    Calls, Door32HandOver,
    ::testing::Values(
        HandOver{"telnet_ansi", "2", "1", "3", {}, FD + ",telnet", 1, 0, "Ada Real", 3},
        HandOver{"telnet_ascii", "2", "0", "3", {}, FD + ",telnet", 0, 0, "Ada Real", 3},
        HandOver{"avatar_counts_as_ansi", "2", "2", "3", {}, FD + ",telnet", 1, 0, "Ada Real", 3},
        HandOver{"local", "0", "1", "2", {}, "", 1, 1, "Ada Real", 2},
        HandOver{"handle_shown", "2", "4", "3", {"--name", "handle"}, FD + ",telnet", 1, 0,
                 "Lovelace", 3},
        HandOver{"node_above_9", "2", "1", "42", {}, FD + ",telnet", 1, 0, "Ada Real", 0}),
    [](const auto& test) { return std::string(test.param.name); });

// Each malformed door32.sys: exit 2, one line that names the fault, and the
// door never started.
struct Malformed {
    const char* name;
    std::string text;
    std::string says;
};
void PrintTo(const Malformed& m, std::ostream* os) {
    *os << m.name;
}

class Door32Malformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(Door32Malformed, ExitsWithTwoBeforeTheDoor) {
    const Malformed& m = GetParam();
    TempDir tmp;
    ScriptDoor door(tmp.path());
    Connection line;
    write_file(tmp.path() / "door32.sys", m.text);
    Launcher board(tmp.path(),
                   {"--door", door.program.string(), (tmp.path() / "door32.sys").string()},
                   {"SEEN=" + door.out.string()}, line.board);
    auto rc = board.wait();
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 2);
    std::string err = board.err();
    EXPECT_TRUE(err.starts_with("door32: ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(m.says), std::string::npos) << err;
    // A board's log takes the line whatever the file holds.
    EXPECT_LT(err.size(), 160u);
    EXPECT_FALSE(door.ran());
}

Door32Values with(std::string Door32Values::*field, std::string value) {
    Door32Values v;
    v.*field = std::move(value);
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Door32Malformed,
    ::testing::Values(
        Malformed{"empty", "", "line 1 (the comm type) is missing"},
        Malformed{"ten_lines", Door32Values{}.text().substr(0, Door32Values{}.text().rfind("3\r\n")),
                  "line 11 (the node number) is missing"},
        Malformed{"comm_type_word", with(&Door32Values::comm, "telnet").text(),
                  "line 1 (the comm type) is not a number"},
        Malformed{"comm_type_3", with(&Door32Values::comm, "3").text(),
                  "line 1 (the comm type) must be 0 to 2"},
        Malformed{"handle_not_open", with(&Door32Values::handle, "77").text(),
                  "77 is not an open descriptor"},
        Malformed{"handle_not_a_socket", with(&Door32Values::handle, "2").text(),
                  "2 is not a socket"},
        Malformed{"serial_not_a_tty", with(&Door32Values::comm, "1").text(), "is not a tty"},
        Malformed{"baud_word", with(&Door32Values::baud, "fast").text(),
                  "line 3 (the baud rate) is not a number"},
        Malformed{"level_word", with(&Door32Values::level, "high").text(),
                  "line 8 (the security level) is not a number"},
        Malformed{"minutes_half", with(&Door32Values::minutes, "12.5").text(),
                  "line 9 (the minutes left) is not a number"},
        Malformed{"emulation_empty", with(&Door32Values::emulation, "").text(),
                  "line 10 (the emulation) is not a number"},
        Malformed{"node_3a", with(&Door32Values::node, "3a").text(),
                  "line 11 (the node number) is not a number"},
        // A megabyte on one line is shown by its first 60 characters.
        Malformed{"baud_megabyte", with(&Door32Values::baud, std::string(1 << 20, '9')).text(),
                  "is not a number: \"" + std::string(60, '9') + "\u2026\"\n"},
        Malformed{"comm_type_megabyte",
                  with(&Door32Values::comm, std::string(1 << 20, '0') + "7").text(),
                  "must be 0 to 2: " + std::string(60, '0') + "\u2026\n"},
        Malformed{"level_utf8_kept_whole",
                  with(&Door32Values::level, std::string(59, 'x') + "\u00e9x").text(),
                  "is not a number: \"" + std::string(59, 'x') + "\u2026\"\n"}),
    [](const auto& test) { return std::string(test.param.name); });

// A command line door32 cannot take: exit 2 before the door, the option
// and its value named, then the usage.
TEST(Door32, ABadOptionIsNamedWithItsValue) {
    TempDir tmp;
    ScriptDoor door(tmp.path());
    const std::string sys = shell_quote((tmp.path() / "door32.sys").string());
    write_file(tmp.path() / "door32.sys", Door32Values{}.text());
    struct Case {
        std::string args, says;
    } cases[] = {
        {"--colour " + sys, "door32: unknown option: --colour\n"},
        {"--name nick " + sys, "door32: --name is real or handle, not \"nick\"\n"},
        {"--ttype-wait 1s " + sys,
         "door32: --ttype-wait is a number of milliseconds from 0 to 60000, not \"1s\"\n"},
        {"--ttype-wait 99999 " + sys,
         "door32: --ttype-wait is a number of milliseconds from 0 to 60000, not \"99999\"\n"},
        {"--ttype-wait", "door32: --ttype-wait needs a value\n"},
        {"", "door32: the DOOR32.SYS to start the door from is missing\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string out = command_output(shell_quote(tool_binary("door32")) + " --door " +
                                         shell_quote(door.program.string()) + " " + c.args +
                                         " 2>&1 </dev/null; echo rc=$?");
        EXPECT_TRUE(out.starts_with(c.says + "door32: usage: door32 [--door PROGRAM]")) << out;
        EXPECT_TRUE(out.ends_with("\nrc=2\n")) << out;
    }
    EXPECT_FALSE(door.ran());
}

// What the door saw of VORLIX_CHARSET when the board set it so and gave
// door32 these options; *sent gets what reached the caller before.
std::string charset_for(const std::vector<std::string>& board_env,
                        const std::vector<std::string>& options, std::string* sent) {
    TempDir tmp;
    ScriptDoor door(tmp.path());
    Connection line;
    write_file(tmp.path() / "door32.sys", Door32Values{}.text());
    std::vector<std::string> env = board_env;
    env.push_back("SEEN=" + door.out.string());
    std::vector<std::string> args = {"--door", door.program.string()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back((tmp.path() / "door32.sys").string());
    Launcher board(tmp.path(), args, env, line.board);
    auto rc = board.wait();
    EXPECT_TRUE(rc.has_value()) << board.err();
    char buf[256];
    ssize_t n = ::recv(line.caller.fd(), buf, sizeof buf, MSG_DONTWAIT);
    *sent = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    return door.env_line("VORLIX_CHARSET");
}

// The door asks the caller's terminal type itself: door32 sends nothing on
// the line and leaves the board's VORLIX_CHARSET as it is; --ttype-wait 0
// keeps the door from asking.
TEST(Door32, LeavesTheCharacterSetToTheDoor) {
    struct Case {
        std::vector<std::string> env, options;
        std::string seen;
    };
    for (const Case& k : std::vector<Case>{
             {{}, {}, ""},
             {{"VORLIX_CHARSET=cp437"}, {}, "VORLIX_CHARSET=cp437"},
             {{"VORLIX_CHARSET=utf8"}, {"--ttype-wait", "0"}, "VORLIX_CHARSET=utf8"},
             {{}, {"--ttype-wait", "0"}, "VORLIX_CHARSET=cp437"},
         }) {
        SCOPED_TRACE(testing::PrintToString(k.env) + testing::PrintToString(k.options));
        std::string sent;
        EXPECT_EQ(charset_for(k.env, k.options, &sent), k.seen);
        EXPECT_EQ(sent, "");
    }
}

}  // namespace
}  // namespace e2e
