// Each set-up the documents show, run as they give it against the tree
// `make install` makes: the lines are taken out of the installed documents
// and unit files, with only the machine's own places put in (the prefix
// for /usr/local and /opt/halvenor, a copy of the installed sample host
// directory for /srv/bbs, a free port, a private directory for /run and
// /tmp). A caller on each sees the page, in UTF-8 when his telnet client
// says it is an xterm, and his Enter ends the door with 0.
#include <gtest/gtest.h>
#include <pty.h>

#include <sstream>

#include "tests/e2e/support/page_checks.hpp"

namespace e2e {
namespace {

constexpr milliseconds LIMIT{15000};
const std::string FRAME_UTF8 = "\u2554";  // the page's top left corner
constexpr char FRAME_CP437 = '\xC9';

// The installed tree, made once for this test process.
const fs::path& prefix() {
    static TempDir dir;
    static const fs::path p = [] {
        fs::path to = dir.path() / "prefix";
        std::string out = command_output("cmake --install " + shell_quote(VORLIX_BINARY_DIR) +
                                         " --prefix " + shell_quote(to.string()) + " 2>&1");
        if (!fs::exists(to / "lib/halvenor/halvenor")) ADD_FAILURE() << out;
        return to;
    }();
    return p;
}
fs::path door_dir() { return prefix() / "lib/halvenor"; }
fs::path doc(const std::string& name) { return prefix() / "share/doc/halvenor" / name; }

// The code block of a document (a run of lines indented by four spaces or
// more, the common indent taken off) that holds a line containing marker.
std::vector<std::string> doc_block(const std::string& name, const std::string& marker) {
    std::istringstream in(read_file(doc(name)));
    std::vector<std::string> block;
    size_t indent = std::string::npos;
    auto done = [&] {
        for (auto& l : block)
            if (l.find(marker) != std::string::npos) {
                for (auto& k : block) k = k.substr(indent);
                return true;
            }
        block.clear();
        indent = std::string::npos;
        return false;
    };
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find_first_not_of(' ');
        if (at != std::string::npos && at >= 4) {
            block.push_back(line);
            indent = std::min(indent, at);
        } else if (!block.empty() && done()) {
            return block;
        }
    }
    if (!block.empty() && done()) return block;
    ADD_FAILURE() << name << " has no code block with " << marker;
    return {};
}

// One place of this machine in for each the documents name.
struct Places {
    fs::path bbs, run;
    int port = 0;
    std::string put_in(std::string s) const {
        auto swap = [&](const std::string& from, const std::string& to) {
            for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
                s.replace(at, from.size(), to);
        };
        swap("/tmp/", (bbs.parent_path() / "").string());  // first: the others lie in /tmp
        swap("/opt/halvenor", door_dir().string());
        swap("/usr/local", prefix().string());
        swap("/srv/bbs", bbs.string());
        swap("/run/halvenor", run.string());
        swap("2323", std::to_string(port));
        swap("2324", std::to_string(port));
        return s;
    }
};

// The board's files: a copy of the installed sample, dated long ago so the
// write-back shows.
struct Board {
    TempDir tmp;
    Places places;
    explicit Board() {
        places.bbs = tmp.path() / "bbs";
        places.run = tmp.path() / "run";
        places.port = free_port();
        fs::copy(prefix() / "share/halvenor/host", places.bbs, fs::copy_options::recursive);
        utimbuf old{946684800, 946684800};
        for (auto& e : fs::directory_iterator(places.bbs)) ::utime(e.path().c_str(), &old);
    }
    bool written_back() const {
        struct stat st {};
        return ::stat((places.bbs / "PCEDOOR.DA1").c_str(), &st) == 0 && st.st_mtime > 946684800;
    }
};

// What a spawner such as inetd does for one connection: accept it, and
// start the server with the connection on the descriptors given.
class Spawner {
  public:
    Spawner(int port, std::vector<std::string> argv, std::vector<int> onto, const fs::path& cwd,
            std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 4) != 0)
            ADD_FAILURE() << "cannot listen on " << port;
        int err[2];
        if (::pipe2(err, O_CLOEXEC) != 0) std::abort();
        err_ = err[0];
        pid_ = ::fork();
        if (pid_ == 0) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) _exit(125);
            int c = ::accept(listener_, nullptr, nullptr);
            if (c < 0) _exit(125);
            int moved = ::fcntl(c, F_DUPFD, 100), err_moved = ::fcntl(err[1], F_DUPFD, 100);
            bool err_is_line = false;
            for (int fd : onto) {
                ::dup2(moved, fd);
                err_is_line |= fd == 2;
            }
            if (!err_is_line) ::dup2(err_moved, 2);
            for (int fd = 3; fd < 1024; ++fd)
                if (std::find(onto.begin(), onto.end(), fd) == onto.end()) ::close(fd);
            // What the connection is not on goes nowhere (standard error
            // to the test).
            for (int fd : {0, 1})
                if (std::find(onto.begin(), onto.end(), fd) == onto.end()) {
                    int null = ::open("/dev/null", O_RDWR);
                    ::dup2(null, fd);
                    if (null != fd) ::close(null);
                }
            if (::chdir(cwd.c_str()) != 0) _exit(126);
            std::vector<char*> av, ev;
            for (auto& s : argv) av.push_back(s.data());
            av.push_back(nullptr);
            for (auto& s : env) ev.push_back(s.data());
            ev.push_back(nullptr);
            ::execve(av[0], av.data(), ev.data());
            _exit(127);
        }
        ::close(err[1]);
        ::close(listener_);
    }
    ~Spawner() {
        if (pid_ > 0 && !code_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(err_);
    }
    std::optional<int> wait(milliseconds limit) {
        auto end = Clock::now() + limit;
        while (!code_ && Clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            else
                std::this_thread::sleep_for(milliseconds(5));
        }
        return code_;
    }
    std::string err() {
        char buf[4096];
        ::fcntl(err_, F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = ::read(err_, buf, sizeof buf)) > 0;) err_text_.append(buf, static_cast<size_t>(n));
        return err_text_;
    }

  private:
    int listener_ = -1, err_ = -1;
    pid_t pid_ = -1;
    std::optional<int> code_;
    std::string err_text_;
};

// A telnet caller whose client says terminal (nullopt: refuses, or with
// silent never answers); he checks the page as his terminal shows it.
struct TelnetCaller {
    Caller caller;
    Clock::time_point connected;
    TelnetCaller(int port, std::optional<std::string> terminal, bool utf8, bool silent = false)
        : caller(-1, true, utf8) {
        caller.set_terminal_type(std::move(terminal), silent);
        caller.attach(connect_within(port, LIMIT));
        connected = Clock::now();
    }
    // The page, with the sample caller's name where it belongs; the frame
    // in UTF-8 or in code page 437.
    void sees_the_page(bool utf8, const std::string& name = "Marta Lindqvist") {
        ASSERT_GE(caller.fd(), 0);
        ASSERT_TRUE(caller.wait_for_text(PROMPT, LIMIT)) << caller.screen().text();
        caller.pump(milliseconds(50));
        EXPECT_EQ(caller.screen().text_at(3, 14, static_cast<int>(name.size())), name)
            << caller.screen().text();
        const std::string& got = caller.data();
        if (utf8) {
            EXPECT_EQ(utf8_fault(got), std::string_view::npos);
            EXPECT_NE(got.find(FRAME_UTF8), std::string::npos);
        } else {
            EXPECT_NE(got.find(FRAME_CP437), std::string::npos);
            EXPECT_EQ(got.find(FRAME_UTF8), std::string::npos);
        }
        EXPECT_EQ(caller.screen().row_text(0).rfind("\u2554", 0), 0u) << caller.screen().text();
    }
    // Enter: his screen is cleared down to the tag.
    void presses_enter() {
        caller.send("\r");
        EXPECT_TRUE(caller.wait_for([&] { return caller.screen().row_text(0) == TAG; }, LIMIT))
            << caller.screen().text();
    }
};

// The telnet program on an 80x25 terminal whose screen the test reads, its
// TERM what it tells the door.
struct RealTelnet {
    pid_t pid = -1;
    int master = -1;
    std::optional<Caller> screen;
    RealTelnet(int port, const std::string& term) {
        winsize ws{};
        ws.ws_row = 25;
        ws.ws_col = 80;
        pid = ::forkpty(&master, nullptr, nullptr, &ws);
        if (pid == 0) {
            std::string t = "TERM=" + term;
            char* env[] = {t.data(), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
            ::execle("/usr/bin/telnet", "telnet", "-8", "127.0.0.1", std::to_string(port).c_str(),
                     static_cast<char*>(nullptr), env);
            _exit(127);
        }
        screen.emplace(master, false, true);
    }
    ~RealTelnet() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

std::vector<std::string> shell(const std::vector<std::string>& lines) {
    std::string script;
    for (auto& l : lines) script += l + "\n";
    return {"/bin/sh", "-c", script};
}

// --- the recipes ------------------------------------------------------------------

// user-guide.md: inetd starts a small script per connection, the connection
// on its standard input, output and error.
TEST(Recipes, Inetd) {
    Board b;
    auto conf = doc_block("user-guide.md", "stream tcp nowait");
    auto script = doc_block("user-guide.md", "#!/bin/sh");
    ASSERT_EQ(conf.size(), 1u);
    ASSERT_FALSE(script.empty());
    // port stream tcp nowait user server argv0...
    std::istringstream f(b.places.put_in(conf[0]));
    std::string port, type, proto, wait, user, server, argv0;
    f >> port >> type >> proto >> wait >> user >> server >> argv0;
    ASSERT_EQ(wait, "nowait");
    std::string text;
    for (auto& l : script) text += b.places.put_in(l) + "\n";
    fs::create_directories(fs::path(server).parent_path());
    write_file(server, text);
    fs::permissions(server, fs::perms::owner_all);
    Spawner inetd(std::stoi(port), {server}, {0, 1, 2}, "/");
    // The caller: the telnet program on an xterm.
    RealTelnet telnet(std::stoi(port), "xterm-256color");
    ASSERT_TRUE(telnet.screen);
    Caller& c = *telnet.screen;
    ASSERT_TRUE(c.wait_for_text(PROMPT, LIMIT)) << c.screen().text();
    c.pump(milliseconds(50));
    EXPECT_NE(c.screen().text().find("User name : Marta Lindqvist"), std::string::npos)
        << c.screen().text();
    EXPECT_EQ(utf8_fault(c.received()), std::string_view::npos);
    EXPECT_NE(c.received().find(FRAME_UTF8), std::string::npos);
    c.send("\r");
    EXPECT_EQ(inetd.wait(LIMIT), std::optional<int>(0)) << c.screen().text();
    EXPECT_TRUE(b.written_back());
}

// docs/systemd/: the socket unit and the service template, under
// systemd-socket-activate (what systemd does for Accept=yes units).
TEST(Recipes, SystemdUnits) {
    if (std::system("command -v systemd-socket-activate >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "systemd-socket-activate is not installed";
    Board b;
    std::string socket_unit = read_file(doc("systemd/halvenor.socket"));
    std::string service = b.places.put_in(read_file(doc("systemd/halvenor@.service")));
    ASSERT_NE(socket_unit.find("Accept=yes"), std::string::npos);
    ASSERT_NE(service.find("StandardInput=socket"), std::string::npos);
    ASSERT_NE(service.find("StandardOutput=socket"), std::string::npos);
    size_t at = socket_unit.find("ListenStream=");
    ASSERT_NE(at, std::string::npos);
    std::string address = socket_unit.substr(at + 13, socket_unit.find('\n', at) - at - 13);
    std::string listen = address.substr(0, address.rfind(':')) + ":" + std::to_string(b.places.port);
    std::string activate_path = command_output("command -v systemd-socket-activate");
    activate_path.erase(activate_path.find_last_not_of("\n") + 1);
    std::vector<std::string> argv = {activate_path, "-l", listen, "-a", "--inetd"};
    std::string cwd, exec;
    std::istringstream in(service);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Environment=", 0) == 0) {
            argv.push_back("-E");
            argv.push_back(line.substr(12));
        } else if (line.rfind("WorkingDirectory=", 0) == 0) {
            cwd = line.substr(17);
        } else if (line.rfind("ExecStart=", 0) == 0) {
            exec = line.substr(10);
        }
    }
    std::istringstream words(exec);
    for (std::string w; words >> w;) argv.push_back(w);
    int err[2];
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    Child activate(argv, {"PATH=/usr/bin:/bin"}, cwd, {{err[1], 2}});
    ::close(err[1]);
    TelnetCaller c(b.places.port, "xterm", true);
    c.sees_the_page(true);
    c.presses_enter();
    std::string log;
    EXPECT_TRUE(eventually(
        [&] {
            char buf[4096];
            ::fcntl(err[0], F_SETFL, O_NONBLOCK);
            for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) log.append(buf, static_cast<size_t>(n));
            return log.find("died with code ") != std::string::npos &&
                   log.find('\n', log.find("died with code ")) != std::string::npos;
        },
        LIMIT));
    size_t code = log.find("died with code ");
    ASSERT_NE(code, std::string::npos) << log;
    EXPECT_EQ(log.substr(code + 15, log.find('\n', code) - code - 15), "0") << log;
    EXPECT_TRUE(b.written_back());
    ::close(err[0]);
}

// linux-boards.md: the DOOR32.SYS example, socat as the board.
TEST(Recipes, Door32UnderSocat) {
    Board b;
    std::vector<std::string> lines;
    for (auto& l : doc_block("linux-boards.md", "TCP-LISTEN:")) lines.push_back(b.places.put_in(l));
    ASSERT_EQ(lines.size(), 2u);
    int err[2];
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    Child board(shell(lines), {"PATH=/usr/bin:/bin"}, b.tmp.path(), {{err[1], 2}});
    ::close(err[1]);
    TelnetCaller c(b.places.port, "XTERM-256COLOR", true);
    c.sees_the_page(true, "Ada Real");
    c.presses_enter();
    EXPECT_EQ(board.wait(LIMIT), std::optional<int>(0));
    ::close(err[0]);
}

// linux-boards.md: a stdio door, the board's connection on its standard
// input and output; and an fd:N door, the connection as descriptor 3.
TEST(Recipes, StdioAndFdDoors) {
    for (auto [marker, onto] : {std::pair{"VORLIX_COM1=stdio,telnet ./halvenor", std::vector<int>{0, 1}},
                                std::pair{"VORLIX_COM1=fd:3,telnet", std::vector<int>{3}}}) {
        SCOPED_TRACE(marker);
        Board b;
        auto block = doc_block("linux-boards.md", marker);
        ASSERT_EQ(block.size(), 1u);
        Spawner board(b.places.port, shell({b.places.put_in(block[0])}), onto, "/");
        TelnetCaller c(b.places.port, "xterm-256color", true);
        c.sees_the_page(true);
        c.presses_enter();
        EXPECT_EQ(board.wait(LIMIT), std::optional<int>(0)) << board.err();
        EXPECT_TRUE(b.written_back());
    }
}

// linux-boards.md: the sysop attaches to a door with no terminal, with the
// sysop tool and with socat, and sees the caller's page.
TEST(Recipes, TheSysopAttaches) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tmux";
    auto setting = doc_block("linux-boards.md", "VORLIX_SYSOP=unix:");
    ASSERT_EQ(setting.size(), 1u);
    for (const char* attach : {"sysop /run/halvenor", "socat -,raw,echo=0 UNIX-CONNECT"}) {
        SCOPED_TRACE(attach);
        Board b;
        auto tool = doc_block("linux-boards.md", attach);
        ASSERT_EQ(tool.size(), 1u);
        std::string text = read_file(doc("linux-boards.md"));
        size_t at = text.find("`install -d -m 700 ");
        ASSERT_NE(at, std::string::npos);
        std::string make_dir = text.substr(at + 1, text.find('`', at + 1) - at - 1);
        ASSERT_EQ(std::system(b.places.put_in(make_dir).c_str()), 0);
        // The stdio door of the same page, with the sysop's socket set.
        std::string door = b.places.put_in(doc_block("linux-boards.md", "VORLIX_COM1=stdio,telnet ./halvenor")[0]);
        door.replace(door.find("./halvenor"), 0, b.places.put_in(setting[0]) + " ");
        Spawner board(b.places.port, shell({door}), {0, 1}, "/");
        TelnetCaller c(b.places.port, "XTERM", true);
        c.sees_the_page(true);
        std::string sock = b.places.put_in("/run/halvenor/node1.sock");
        ASSERT_TRUE(eventually([&] { return fs::exists(sock); }, LIMIT)) << board.err();
        std::string cmd = b.places.put_in(tool[0]);
        if (cmd.rfind("sysop ", 0) == 0) cmd = (prefix() / "bin" / "").string() + cmd;
        Tmux pane(b.tmp.path(), {"PATH=/usr/bin:/bin"}, cmd);
        EXPECT_TRUE(pane.wait_for_text("Marta Lindqvist", LIMIT)) << pane.text() << pane.err();
        EXPECT_TRUE(pane.wait_for_text(std::string(PROMPT), LIMIT)) << pane.text();
        c.presses_enter();
        EXPECT_EQ(board.wait(LIMIT), std::optional<int>(0)) << board.err();
    }
}

// The door finds the caller's character set itself on every telnet line,
// VORLIX_CHARSET unset: a stdio door under the inetd-like spawner, listen:
// and fd:N. XTERM-256COLOR gets UTF-8 with the page's frame; ANSI, a client
// that refuses to say, and one that never answers get code page 437, the
// last within the door's wait.
class CharacterSet : public ::testing::TestWithParam<const char*> {};

TEST_P(CharacterSet, FoundOnTheTelnetLine) {
    const std::string line = GetParam();
    struct Client {
        const char* name;
        std::optional<std::string> type;
        bool silent, utf8;
    };
    const Client clients[] = {{"XTERM-256COLOR", "XTERM-256COLOR", false, true},
                              {"ANSI", "ANSI", false, false},
                              {"refuses", std::nullopt, false, false},
                              {"silent", std::nullopt, true, false}};
    for (const Client& k : clients) {
        SCOPED_TRACE(k.name);
        Board b;
        std::string com = line == "stdio" ? "stdio,telnet"
                          : line == "fd"  ? "fd:3,telnet"
                                          : "listen:127.0.0.1:" + std::to_string(b.places.port) + ",telnet";
        std::string cmd = "cd " + shell_quote(door_dir().string()) + " && PCEXPRESS=" +
                          shell_quote(b.places.bbs.string()) + " VORLIX_COM1=" + com +
                          " VORLIX_SCREEN=headless VORLIX_TIME_RATE=40 exec ./halvenor -N1";
        std::optional<Spawner> spawned;
        std::optional<Child> listening;
        int err[2];
        ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
        if (line == "listen")
            listening.emplace(shell({cmd}), std::vector<std::string>{"PATH=/usr/bin:/bin"}, "/",
                              std::vector<std::pair<int, int>>{{err[1], 2}});
        else
            spawned.emplace(b.places.port, shell({cmd}),
                            line == "fd" ? std::vector<int>{3} : std::vector<int>{0, 1}, "/");
        TelnetCaller c(b.places.port, k.type, k.utf8, k.silent);
        c.sees_the_page(k.utf8);
        // At once, or after the door's wait for a client that never answers.
        auto took = Clock::now() - c.connected;
        EXPECT_LT(took, milliseconds(k.silent ? 4000 : 3000));
        if (k.silent) {
            EXPECT_GE(took, milliseconds(900));
        }
        c.presses_enter();
        auto rc = spawned ? spawned->wait(LIMIT) : listening->wait(LIMIT);
        EXPECT_EQ(rc, std::optional<int>(0)) << (spawned ? spawned->err() : "");
        EXPECT_TRUE(b.written_back());
        ::close(err[0]);
        ::close(err[1]);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, CharacterSet, ::testing::Values("stdio", "listen", "fd"),
                         [](const auto& test) { return std::string(test.param); });

}  // namespace
}  // namespace e2e
