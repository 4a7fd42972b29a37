// The statistics page on a real line, one run per kind of line: the caller's
// terminal (libvterm fed with the bytes he received) shows the page exactly
// as the sysop's terminal (a tmux pane) does, cell for cell; his Enter clears
// his screen down to the group tag, the door ends with 0 and writes the drop
// file back with the minutes left.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>

#include "tests/e2e/support/page_checks.hpp"

namespace e2e {
namespace {

constexpr milliseconds PAGE_LIMIT{15000}, SHORT_LIMIT{5000};

enum class Kind { listen, tcp, fd, stdio, pty, tty };

struct Backend {
    const char* name;
    Kind kind;
    bool utf8 = false;  // the caller's terminal speaks UTF-8 and says so
};
void PrintTo(const Backend& b, std::ostream* os) {
    *os << b.name;
}

void make_raw(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return;
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
}

// What the sysop's screen shows, as soon as the prompt is there.
bool local_page(Tmux& tmux, VtermScreen& local) {
    return eventually(
        [&] {
            tmux.screen(local);
            return local.contains(PROMPT);
        },
        SHORT_LIMIT);
}

// The page as the sysop's terminal shows it when the same caller sits at
// the local keyboard (a run in local mode, left with Enter).
void local_mode_page(const fs::path& dir, VtermScreen& page) {
    HostDir host(dir / "host");
    DropFileRecord r = host.drop();
    r.set_u8(DropFileRecord::LOCAL_CALL, 1);
    host.set_drop(r);
    Tmux tmux(dir, door_environment(host, "", "tty"), door_command());
    ASSERT_TRUE(local_page(tmux, page)) << tmux.capture() << tmux.err();
    tmux.send_keys("Enter");
    auto rc = tmux.wait_exit(SHORT_LIMIT);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 0);
}

class RemotePage : public ::testing::TestWithParam<Backend> {};

TEST_P(RemotePage, CallerSeesTheSysopsPageAndEndsItWithEnter) {
    const Kind kind = GetParam().kind;
    TempDir tmp;
    HostDir host(tmp.path() / "host");

    if (kind == Kind::stdio) {
        // The door's standard input and output are the line, so its local
        // screen can only be kept in memory and dumped at the end; the page
        // is compared with a local run's instead.
        VtermScreen local;
        TempDir local_dir;
        local_mode_page(local_dir.path(), local);
        int sp[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
        Caller caller(sp[0]);
        DumpedDoor door(host, "stdio", {{sp[1], 0}, {sp[1], 1}});
        ::close(sp[1]);
        ASSERT_TRUE(caller.wait_for_text(PROMPT, PAGE_LIMIT)) << caller.screen().text();
        caller.pump(milliseconds(100));
        EXPECT_EQ(differences(local, caller.screen()), "") << caller.screen().text();
        expect_page_content(caller.screen(), host);
        caller.send("\r");
        auto rc = door.wait(SHORT_LIMIT);
        ASSERT_TRUE(rc.has_value());
        EXPECT_EQ(*rc, 0) << door.err();
        caller.wait_for([&] { return caller.screen().row_text(0) == TAG; }, SHORT_LIMIT);
        expect_tag_only(caller.screen());
        std::string dump = door.err();
        EXPECT_EQ(dump, std::string(TAG) + "\n");
        EXPECT_EQ(caller.screen().text(), std::string(TAG) + "\n");
        expect_written_back(host);
        return;
    }

    std::string com1, before, after;
    int listener = -1, port = 0, master = -1;
    switch (kind) {
        case Kind::listen:
            port = free_port();
            com1 = "listen:127.0.0.1:" + std::to_string(port);
            break;
        case Kind::tcp:
            listener = listen_loopback(port);
            com1 = "tcp:127.0.0.1:" + std::to_string(port);
            break;
        case Kind::fd:
            // The host's shell holds the connection as descriptor 3 and
            // greets the caller again once the door has ended.
            listener = listen_loopback(port);
            com1 = "fd:3";
            before = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port);
            after = "IFS= read -r -n 1 -t 20 -u 3 key\nprintf 'back at the host\\r\\n' >&3";
            break;
        case Kind::pty:
            com1 = "pty";
            break;
        case Kind::tty: {
            master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_GE(master, 0);
            ASSERT_EQ(::grantpt(master), 0);
            ASSERT_EQ(::unlockpt(master), 0);
            com1 = std::string("tty:") + ::ptsname(master);
            break;
        }
        case Kind::stdio:
            break;
    }
    const bool utf8 = GetParam().utf8;
    Caller caller(-1, false, utf8);
    Tmux tmux(tmp.path(),
              door_environment(host, com1, "tty",
                               utf8 ? std::vector<std::string>{"VORLIX_CHARSET=utf8"}
                                    : std::vector<std::string>{}),
              door_command(), before, after);
    switch (kind) {
        case Kind::listen:
            caller.attach(connect_within(port, SHORT_LIMIT));
            break;
        case Kind::tcp:
        case Kind::fd:
            caller.attach(accept_within(listener, SHORT_LIMIT));
            ::close(listener);
            break;
        case Kind::pty: {
            // The door names its pty on standard error.
            std::string err, name;
            ASSERT_TRUE(eventually(
                [&] {
                    err = tmux.err();
                    size_t at = err.find("/dev/pts/");
                    if (at == std::string::npos) return false;
                    size_t end = err.find_first_not_of("0123456789", at + 9);
                    if (end == std::string::npos || end == at + 9) return false;
                    name = err.substr(at, end - at);
                    return true;
                },
                SHORT_LIMIT))
                << err;
            int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (fd >= 0) make_raw(fd);
            caller.attach(fd);
            break;
        }
        case Kind::tty:
            caller.attach(master);
            break;
        case Kind::stdio:
            break;
    }
    ASSERT_GE(caller.fd(), 0) << tmux.err();

    ASSERT_TRUE(caller.wait_for_text(PROMPT, PAGE_LIMIT)) << caller.screen().text() << "\nlocal:\n"
                                                          << tmux.capture() << tmux.err();
    VtermScreen local;
    ASSERT_TRUE(local_page(tmux, local)) << tmux.capture();
    // Both sides have the prompt, the last thing drawn; give the slower one
    // a moment before calling a difference real.
    std::string diff;
    eventually(
        [&] {
            caller.pump(milliseconds(5));
            VtermScreen now;
            tmux.screen(now);
            diff = differences(now, caller.screen());
            return diff.empty();
        },
        milliseconds(2000));
    EXPECT_EQ(diff, "") << "local:\n" << tmux.capture() << "caller:\n" << caller.screen().text();
    expect_page_content(caller.screen(), host);
    if (utf8) {
        // His box lines came as UTF-8, and nothing else than UTF-8 came.
        EXPECT_EQ(utf8_fault(caller.received()), std::string_view::npos);
        EXPECT_NE(caller.received().find("\u2500"), std::string::npos);
    }

    // He reads on while the door ends, as a terminal does.
    caller.send("\r");
    caller.wait_for([&] { return caller.screen().row_text(0) == TAG; }, SHORT_LIMIT);
    expect_tag_only(caller.screen());
    auto rc = tmux.wait_exit(SHORT_LIMIT);
    ASSERT_TRUE(rc.has_value()) << tmux.capture();
    EXPECT_EQ(*rc, 0) << tmux.err();
    VtermScreen local_end;
    EXPECT_TRUE(eventually(
        [&] {
            tmux.screen(local_end);
            return local_end.row_text(0) == TAG;
        },
        SHORT_LIMIT))
        << tmux.capture();
    expect_written_back(host);
    if (kind == Kind::fd) {
        // A normal end leaves the caller on the line for the host.
        caller.send("h");
        EXPECT_TRUE(caller.wait_for_text("back at the host", SHORT_LIMIT))
            << caller.screen().text();
        EXPECT_FALSE(caller.eof());
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, RemotePage,
                         ::testing::Values(Backend{"listen", Kind::listen},
                                           Backend{"tcp", Kind::tcp},
                                           Backend{"tcp_utf8", Kind::tcp, true},
                                           Backend{"fd", Kind::fd}, Backend{"stdio", Kind::stdio},
                                           Backend{"pty", Kind::pty}, Backend{"tty", Kind::tty}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace e2e
