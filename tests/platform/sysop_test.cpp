// The local screen and keyboard on a Unix socket: the attached sysop gets
// the whole picture and then what changes (clipped to his terminal, with
// the small-terminal notice), his keys reach the keyboard
// through the key parser (size reports taken out), one sysop at a time, a
// peer of another user refused and told why, the socket's directory and
// file checked, and the file removed at every end, a killed program's too.
#include "platform/host/sysop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/host/outside.hpp"
#include "platform/pc/keyboard.hpp"
#include "platform/pc/machine.hpp"
#include "platform/pc/video.hpp"
#include "support/files.hpp"
#include "support/unix_socket.hpp"

using namespace platform;
namespace fs = std::filesystem;

namespace {

constexpr int64_t START = 795'000'000'000'000;
constexpr uid_t NOBODY = 65534;

template <class F>
bool eventually(F cond, int ms = 3000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class SysopTest : public testing::Test {
  protected:
    SysopTest() : m(Clock::virtual_at(START), &host_outside()), video(m), kb(m) {
        path = dir + "/sysop.sock";
        kb.install();
    }

    void put(int row, int col, std::string_view s, uint8_t attr = 0x07) {
        for (size_t i = 0; i < s.size(); ++i) {
            uint16_t off = static_cast<uint16_t>((row * 80 + col + static_cast<int>(i)) * 2);
            m.poke8(0xB800, off, static_cast<uint8_t>(s[i]));
            m.poke8(0xB800, static_cast<uint16_t>(off + 1), attr);
        }
    }
    // What the door sends the sysop within a while of the machine running.
    std::string take(int fd, std::string_view until = {}, int ms = 2000) {
        std::string got;
        eventually(
            [&] {
                m.service();
                char buf[65536];
                ssize_t n;
                while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                    got.append(buf, static_cast<size_t>(n));
                return until.empty() ? !got.empty() : got.find(until) != std::string::npos;
            },
            ms);
        return got;
    }
    bool closed_by_peer(int fd) {
        return eventually([&] {
            m.service();
            char c;
            return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
        });
    }
    void send(int fd, std::string_view s) {
        ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
    }
    // The keys in the BIOS buffer, as words.
    std::vector<uint16_t> keys() {
        std::vector<uint16_t> out;
        for (int i = 0; i < 20; ++i) m.service();
        while (kb.buffered()) {
            Regs r;
            r.set_ah(0);
            m.intr(0x16, r);
            out.push_back(r.ax);
        }
        return out;
    }

    Machine m;
    Video video;
    Keyboard kb;
    test_support::TempDir temp_;
    std::string dir = temp_.path().string(), path;
};

}  // namespace

TEST_F(SysopTest, AttachedSysopSeesTheWholeScreenThenTheChangesAndTypesKeys) {
    put(0, 0, "HELLO_SYSOP");
    SysopSocket sysop(video, kb, path);
    Attached on(m, sysop);
    ASSERT_TRUE(sysop.ok()) << sysop.error();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    int fd = test_support::connect_unix(path);
    ASSERT_GE(fd, 0);
    std::string first = take(fd, "HELLO_SYSOP");
    EXPECT_NE(first.find("\x1b[6n"), std::string::npos);  // his size is asked
    EXPECT_NE(first.find("\x1b[2J"), std::string::npos);
    EXPECT_NE(first.find("HELLO_SYSOP"), std::string::npos);
    EXPECT_TRUE(sysop.attached());

    // Only what changed comes next.
    put(5, 10, "\xC4\xC4");  // ── in code page 437
    std::string next = take(fd, "\u2500\u2500");
    EXPECT_NE(next.find("\u2500\u2500"), std::string::npos);
    EXPECT_EQ(next.find("HELLO"), std::string::npos);

    // His keys are the local keyboard's, through the key parser: F2 too.
    send(fd, "ab\r\x1bOQ");
    EXPECT_EQ(keys(), (std::vector<uint16_t>{0x1E61, 0x3062, 0x1C0D, 0x3C00}));

    // Detached, the program runs on; attached again, he sees it all again.
    ::close(fd);
    EXPECT_TRUE(eventually([&] {
        m.service();
        return !sysop.attached();
    }));
    EXPECT_TRUE(fs::exists(path));
    fd = test_support::connect_unix(path);
    ASSERT_GE(fd, 0);
    std::string again = take(fd, "\u2500\u2500");
    EXPECT_NE(again.find("HELLO_SYSOP"), std::string::npos);
    EXPECT_NE(again.find("\x1b[2J"), std::string::npos);

    // The end: his last picture, a word, and the socket gone.
    sysop.finish();
    std::string last = take(fd, "ended");
    EXPECT_NE(last.find("vorlix: the door has ended."), std::string::npos);
    EXPECT_TRUE(closed_by_peer(fd));
    EXPECT_FALSE(fs::exists(path));
    ::close(fd);
}

TEST_F(SysopTest, SizeReportsAreTakenOutOfTheKeysAndClipThePicture) {
    put(22, 0, "BOTTOM");
    put(0, 70, "RIGHT");
    SysopSocket sysop(video, kb, path);
    Attached on(m, sysop);
    ASSERT_TRUE(sysop.ok()) << sysop.error();
    int fd = test_support::connect_unix(path);
    ASSERT_GE(fd, 0);
    ASSERT_NE(take(fd, "BOTTOM").find("RIGHT"), std::string::npos);

    // The sysop tool's size message, cut across two reads, between keys.
    send(fd, "x\x1b[8;2");
    take(fd, {}, 50);
    send(fd, "0;60ty");
    std::string clipped = take(fd, "\x1b[2J");
    EXPECT_EQ(clipped.find("BOTTOM"), std::string::npos);
    EXPECT_EQ(clipped.find("RIGHT"), std::string::npos);
    // As on the tty screen, a terminal too small says what it needs.
    EXPECT_NE(clipped.find("\x1b[20;1H\x1b[0;7mvorlix: this terminal is 60x20; the screen needs 80x25"),
              std::string::npos);
    EXPECT_EQ(keys(), (std::vector<uint16_t>{0x2D78, 0x1579}));

    // The answer to the door's position query sizes it too; after that the
    // same form is a key again (Shift-F3), and a lone Esc is Esc.
    send(fd, "\x1b[30;100R");
    EXPECT_NE(take(fd, "BOTTOM").find("RIGHT"), std::string::npos);
    send(fd, "\x1b[1;2R");
    EXPECT_EQ(keys(), (std::vector<uint16_t>{0x5600}));
    send(fd, "\x1b");
    for (int i = 0; i < 10; ++i) {
        take(fd, {}, 10);
        m.idle(m.clock().now_us() + 20'000);
    }
    EXPECT_EQ(keys(), (std::vector<uint16_t>{0x011B}));
    ::close(fd);
}

TEST_F(SysopTest, OneSysopAtATime) {
    SysopSocket sysop(video, kb, path);
    Attached on(m, sysop);
    ASSERT_TRUE(sysop.ok()) << sysop.error();
    int first = test_support::connect_unix(path);
    ASSERT_GE(first, 0);
    take(first);
    int second = test_support::connect_unix(path);
    ASSERT_GE(second, 0);
    std::string told = take(second, "\n");
    EXPECT_EQ(told, "vorlix: refused: a sysop is attached already: root (uid 0), pid " +
                        std::to_string(::getpid()) + "\r\n");
    EXPECT_TRUE(closed_by_peer(second));
    EXPECT_TRUE(sysop.attached());
    ::close(second);
    ::close(first);
}

TEST_F(SysopTest, APeerOfAnotherUserIsRefusedAndToldWhy) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    SysopSocket sysop(video, kb, path);
    Attached on(m, sysop);
    ASSERT_TRUE(sysop.ok()) << sysop.error();
    // As nobody: the file's mode alone keeps him out; and where he could
    // reach it (root's file access kept), the peer's user id does.
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(result[0]);
        if (::setresuid(NOBODY, NOBODY, 0) != 0) _exit(1);
        int plain = test_support::connect_unix(path);
        std::string report = plain < 0 && errno == EACCES ? "denied;" : "reached;";
        ::setfsuid(0);
        int fd = test_support::connect_unix(path);
        if (fd >= 0) {
            char buf[256];
            pollfd p{fd, POLLIN, 0};
            while (::poll(&p, 1, 3000) > 0) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                report.append(buf, static_cast<size_t>(n));
            }
        }
        (void)!::write(result[1], report.data(), report.size());
        _exit(0);
    }
    ::close(result[1]);
    std::string report;
    eventually([&] {
        m.service();
        char buf[256];
        pollfd p{result[0], POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
            ssize_t n = ::read(result[0], buf, sizeof buf);
            if (n <= 0) return true;
            report.append(buf, static_cast<size_t>(n));
        }
        return false;
    });
    ::waitpid(pid, nullptr, 0);
    ::close(result[0]);
    EXPECT_EQ(report,
              "denied;vorlix: refused: nobody (uid 65534) is neither the door's user nor root\r\n");
    EXPECT_FALSE(sysop.attached());
}

TEST_F(SysopTest, TheDirectoryAndAnyFileThereAreChecked) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string path;
        std::string error;  // empty: served
        bool file_stays;
    };
    std::string other = dir + "/open";
    std::string long_path = dir + "/" + std::string(120, 'x');
    std::vector<Case> cases = {
        {"no such directory", [] {}, dir + "/none/s.sock", "VORLIX_SYSOP: no such directory: ", false},
        // A program where the directory should be (a build's own sysop tool).
        {"a file for the directory",
         [&] { ::close(::open((dir + "/sysop").c_str(), O_CREAT | O_WRONLY, 0700)); },
         dir + "/sysop/node1.sock", "VORLIX_SYSOP: not a directory: " + dir + "/sysop", false},
        {"directory others may write",
         [&] {
             fs::create_directory(other);
             ::chmod(other.c_str(), 0777);
         },
         other + "/s.sock", "the directory must be the door's own and writable by nobody else",
         false},
        {"path too long", [] {}, long_path, "the socket path must have 1 to 107 characters", false},
        {"a plain file there", [&] { ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600)); },
         path, "not a socket, left alone", true},
        {"a socket left over by a dead door",
         [&] {
             int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             std::strcpy(a.sun_path, path.c_str());
             ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
             ::close(s);
         },
         path, "", true},
    };
    // Through symbolic links: one that only the door's user or root could
    // change is followed; one another user could change is refused, also
    // when it leads to a directory of the door's own.
    const std::string mine = dir + "/mine", sticky = dir + "/sticky", open_dir = dir + "/opendir";
    auto link_in = [&](const std::string& in, mode_t mode, const std::string& name, uid_t owner) {
        fs::create_directories(mine);
        ::chmod(mine.c_str(), 0700);
        fs::create_directories(in);
        ::chmod(in.c_str(), mode);
        fs::remove(in + "/" + name);
        fs::create_directory_symlink(mine, in + "/" + name);
        if (owner != ::geteuid()) {
            ASSERT_EQ(::lchown((in + "/" + name).c_str(), owner, owner), 0);
        }
    };
    const std::string through_link =
        "the directory is reached through a symbolic link that another user could change: ";
    cases.push_back({"a link of the door's own in a sticky directory",
                     [&] { link_in(sticky, 01777, "own", ::geteuid()); }, sticky + "/own/s.sock",
                     "", true});
    cases.push_back({"a relative link of the door's own",
                     [&] {
                         fs::create_directories(mine);
                         fs::remove(dir + "/rel");
                         fs::create_directory_symlink("mine/../mine", dir + "/rel");
                     },
                     dir + "/rel/s.sock", "", true});
    cases.push_back({"a link in a directory others may write",
                     [&] { link_in(open_dir, 0777, "l", ::geteuid()); }, open_dir + "/l/s.sock",
                     through_link + open_dir + "/l", false});
    if (::geteuid() == 0) {
        cases.push_back({"another user's link in a sticky directory",
                         [&] { link_in(sticky, 01777, "theirs", NOBODY); },
                         sticky + "/theirs/s.sock", through_link + sticky + "/theirs", false});
        cases.push_back({"behind it, another user's link",
                         [&] {
                             link_in(sticky, 01777, "theirs", NOBODY);
                             fs::remove(dir + "/front");
                             fs::create_directory_symlink(sticky + "/theirs", dir + "/front");
                         },
                         dir + "/front/s.sock", through_link + sticky + "/theirs", false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(path.c_str());
        c.prepare();
        SysopSocket s(video, kb, c.path);
        if (c.error.empty()) {
            EXPECT_TRUE(s.ok()) << s.error();
        } else {
            EXPECT_FALSE(s.ok());
            EXPECT_NE(s.error().find(c.error), std::string::npos) << s.error();
        }
        EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), c.file_stays);
    }
    // One served already: a second program keeps off it.
    ::unlink(path.c_str());
    SysopSocket first(video, kb, path);
    ASSERT_TRUE(first.ok()) << first.error();
    SysopSocket second(video, kb, path);
    EXPECT_NE(second.error().find("another program serves this socket"), std::string::npos)
        << second.error();
    EXPECT_TRUE(fs::exists(path));
}

// The directory is checked and bound in through one descriptor: swapping
// the checked directory for a link to one others may write, while the door
// makes its socket, never puts the socket there.
TEST_F(SysopTest, ASwapOfTheDirectoryNeverPutsTheSocketElsewhere) {
    const std::string flip = dir + "/flip", good = dir + "/good", link = dir + "/link",
                      open_dir = dir + "/open";
    fs::create_directory(flip);
    ::chmod(flip.c_str(), 0700);
    fs::create_directory(open_dir);
    ::chmod(open_dir.c_str(), 0777);
    fs::create_directory_symlink(open_dir, link);
    std::atomic<bool> stop{false};
    // The directory and the link take turns at flip, a rename each way.
    std::thread swapper([&] {
        for (bool at_good = true; !stop; at_good = !at_good) {
            if (at_good) {
                ::rename(flip.c_str(), good.c_str());
                ::rename(link.c_str(), flip.c_str());
            } else {
                ::rename(flip.c_str(), link.c_str());
                ::rename(good.c_str(), flip.c_str());
            }
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    int served = 0, refused = 0, elsewhere = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    while (std::chrono::steady_clock::now() < end) {
        {
            SysopSocket s(video, kb, flip + "/s.sock");
            (s.ok() ? served : refused) += 1;
            std::error_code ec;
            elsewhere += fs::exists(fs::symlink_status(open_dir + "/s.sock", ec));
        }
        ::unlink((open_dir + "/s.sock").c_str());
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(elsewhere, 0) << served << " served, " << refused << " refused";
    // Both states were met: the directory served, the link refused.
    EXPECT_GT(served, 0);
    EXPECT_GT(refused, 0);
}

TEST_F(SysopTest, TheFileGoesWhenTheProgramIsKilled) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        Machine cm(Clock::virtual_at(START));
        Video cv(cm);
        Keyboard ck(cm);
        SysopSocket s(cv, ck, path);
        (void)!::write(ready[1], s.ok() ? "1" : "0", 1);
        for (;;) ::pause();
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, '1');
    EXPECT_TRUE(fs::exists(path));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(eventually([&] { return !fs::exists(path); }));
    ::close(ready[0]);
    ::close(ready[1]);
}
