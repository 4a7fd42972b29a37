// The built door started as a host board starts it: a command line, the
// environment, a host directory of files; what it shows on the local screen
// (VORLIX_SCREEN=dump writes it to stderr), its exit code, and the host
// files it leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/host/outside.hpp"
#include "platform/pc.hpp"
#include "platform/pc/machine.hpp"
#include "platform/pc/regs.hpp"
#include "runtime/door.hpp"
#include "tests/support/files.hpp"

namespace fs = std::filesystem;

namespace {

using runtime::DropFileRecord;
using runtime::HostConfigRecord;

struct Outcome {
    int exit_code = -1;
    bool signalled = false;
    std::string err;  // the dumped local screen
};

// What a case does around the door: in_child runs in the door's process
// just before it starts (false: the door is not started, exit 126), and
// before_key with its pid just before the sysop's Enter.
struct Hooks {
    std::function<bool()> in_child;
    std::function<void(pid_t)> before_key;
};

// Runs the door with a time limit; the door never needs a terminal here,
// and the sysop presses Enter at once, or key_delay_ms later.
// PCEXPRESS is left unset when pcexpress is nullopt; env adds NAME=value
// settings.
Outcome run(std::vector<std::string> args, std::optional<std::string> pcexpress,
            std::vector<std::string> more_env = {}, int key_delay_ms = 0, const Hooks& hooks = {}) {
    std::string binary = std::string(VORLIX_BINARY_DIR) + "/halvenor";
    std::vector<std::string> env = {"VORLIX_SCREEN=dump", "PATH=/usr/bin:/bin"};
    if (pcexpress) env.push_back("PCEXPRESS=" + *pcexpress);
    env.insert(env.end(), more_env.begin(), more_env.end());
    // The page's pauses on a clock 40 times as fast, unless the case sets it.
    bool rate_set = false;
    for (const auto& e : more_env) rate_set |= e.rfind("VORLIX_TIME_RATE=", 0) == 0;
    if (!rate_set) env.push_back("VORLIX_TIME_RATE=40");
    std::vector<char*> argv{binary.data()}, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int err_pipe[2];
    if (pipe(err_pipe) != 0) return {};
    // The sysop's keyboard: a pipe with one Enter, for the page's key.
    int key_pipe[2];
    if (pipe(key_pipe) != 0) return {};
    pid_t pid = -1;
    auto press_enter = [&] {
        if (key_pipe[1] < 0) return;
        if (hooks.before_key) hooks.before_key(pid);
        if (write(key_pipe[1], "\r", 1) != 1) ADD_FAILURE() << "no key for the door";
        close(key_pipe[1]);
        key_pipe[1] = -1;
    };
    if (key_delay_ms == 0) press_enter();
    pid = fork();
    if (pid == 0) {
        if (hooks.in_child && !hooks.in_child()) _exit(126);
        int devnull = open("/dev/null", O_RDWR);
        dup2(key_pipe[0], 0);
        dup2(devnull, 1);
        dup2(err_pipe[1], 2);
        close(err_pipe[0]);
        if (chdir(fs::temp_directory_path().c_str()) != 0) _exit(126);
        execve(binary.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(err_pipe[1]);
    close(key_pipe[0]);
    Outcome r;
    auto key_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(key_delay_ms);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buf[4096];
    for (;;) {
        pollfd p{err_pipe[0], POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << "the door did not end";
            break;
        }
        if (key_pipe[1] >= 0) {
            auto until_key = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 key_at - std::chrono::steady_clock::now())
                                 .count();
            if (until_key <= 0) {
                press_enter();
                continue;
            }
            left = std::min<long>(left, until_key);
        }
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        ssize_t n = read(err_pipe[0], buf, sizeof buf);
        if (n <= 0) break;
        r.err.append(buf, static_cast<std::size_t>(n));
    }
    close(err_pipe[0]);
    if (key_pipe[1] >= 0) close(key_pipe[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.signalled = !WIFEXITED(status);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

using test_support::slurp;

template <std::size_t N>
std::string bytes_of(const runtime::RawRecord<N>& r) {
    return std::string(reinterpret_cast<const char*>(r.bytes), N);
}

class HostDir : public ::testing::Test {
  protected:

    // A local caller with every byte of the record filled, so that any
    // byte the door changed shows.
    DropFileRecord caller(int16_t minutes) {
        DropFileRecord r;
        std::mt19937 rng(7);
        for (auto& b : r.bytes) b = static_cast<uint8_t>(rng());
        r.set_u8(DropFileRecord::LOCAL_CALL, 1);
        r.set_u8(DropFileRecord::ANSI, 1);
        r.set_minutes_left(minutes);
        return r;
    }
    HostConfigRecord config() {
        HostConfigRecord c;
        std::mt19937 rng(11);
        for (auto& b : c.bytes) b = static_cast<uint8_t>(rng());
        return c;
    }
    void host_files(int node, const DropFileRecord& drop, std::string_view drop_name = "PCEDOOR.DA",
                    std::string_view cfg_name = "EXPRESS.CF") {
        test_support::spit(dir / (std::string(drop_name) + std::to_string(node)), bytes_of(drop));
        test_support::spit(dir / (std::string(cfg_name) + std::to_string(node)), bytes_of(config()));
    }
    int16_t minutes_in(const fs::path& p) {
        std::string b = slurp(p);
        if (b.size() < 1319) return INT16_MIN;
        return static_cast<int16_t>(static_cast<uint8_t>(b[1317]) |
                                    (static_cast<uint8_t>(b[1318]) << 8));
    }
    // Every byte but the minutes-left field.
    static bool same_but_minutes(const std::string& a, const std::string& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (i != 1317 && i != 1318 && a[i] != b[i]) return false;
        return true;
    }

    test_support::TempDir temp_;
    fs::path dir = temp_.path();
};

TEST_F(HostDir, HelpListsTheSwitchesAndEndsWithZero) {
    for (const char* sw : {"-?", "/?"}) {
        Outcome r = run({sw}, dir.string());
        EXPECT_EQ(r.exit_code, 0) << sw;
        EXPECT_NE(
            r.err.find(
                " Valid command line switches for all doors written with Vorlix Version 2.66"),
            std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(" -N  Node number switch"), std::string::npos);
        EXPECT_NE(r.err.find(" -?  This help screen switch"), std::string::npos);
        EXPECT_NE(r.err.find("Vorlix 2.66"), std::string::npos);
    }
}

TEST_F(HostDir, ArgumentsThatAreNotSwitchesEndWithTwo) {
    for (const char* arg : {"foo", "-", "-N:1", "-N12", "/n55"}) {
        Outcome r = run({arg}, dir.string());
        EXPECT_EQ(r.exit_code, 2) << arg;
        EXPECT_NE(r.err.find("Vorlix 2.66: Abnormal termination."), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("ERROR #2 Invalid or missing value in -N:x. \"x\" should be 0..9"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("Use /? or -? for help with command line switches..."),
                  std::string::npos);
    }
    // The help switch before the bad argument wins: the first pass stops
    // at whichever comes first.
    EXPECT_EQ(run({"-?", "foo"}, dir.string()).exit_code, 0);
    EXPECT_EQ(run({"foo", "-?"}, dir.string()).exit_code, 2);
}

TEST_F(HostDir, ArgumentsOfAnyLengthAndNumber) {
    std::string long_switch = "-X" + std::string(400, 'y');
    EXPECT_EQ(run({long_switch}, dir.string()).exit_code, 0);
    EXPECT_EQ(run({"-N" + std::string(400, '1')}, dir.string()).exit_code, 2);
    EXPECT_EQ(run({std::string(400, 'z')}, dir.string()).exit_code, 2);
    std::vector<std::string> many(200, "-Q");
    EXPECT_EQ(run(many, dir.string()).exit_code, 0);
    many.push_back("bad");
    Outcome r = run(many, dir.string());
    EXPECT_FALSE(r.signalled);
}

TEST_F(HostDir, NodeDigitPicksTheFilesAndUnknownLettersAreIgnored) {
    DropFileRecord five = caller(30), zero = caller(40);
    host_files(5, five);
    host_files(0, zero);
    const std::string five_before = slurp(dir / "PCEDOOR.DA5");
    const std::string zero_before = slurp(dir / "PCEDOOR.DA0");

    Outcome r = run({"-n5", "-X", "/q"}, dir.string(), {"VORLIX_TIME=2026-03-05T10:00:00"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(same_but_minutes(slurp(dir / "PCEDOOR.DA5"), five_before));
    EXPECT_EQ(slurp(dir / "PCEDOOR.DA0"), zero_before);  // node 0 untouched

    // "-N" alone and "-Nx" both mean node 0.
    for (const char* sw : {"-N", "-Nx"}) {
        r = run({sw, "-T"}, dir.string());
        EXPECT_EQ(r.exit_code, 0) << sw;
    }
}

TEST_F(HostDir, WriteBackChangesOnlyTheMinutesAndNothingWithT) {
    host_files(1, caller(45));
    const std::string drop_before = slurp(dir / "PCEDOOR.DA1");
    const std::string cfg_before = slurp(dir / "EXPRESS.CF1");

    // -T: both files go back exactly as read, even with the clock racing.
    Outcome r = run({"-N1", "-T"}, dir.string(),
                    {"VORLIX_TIME=2026-03-05T10:00:00", "VORLIX_TIME_RATE=3600"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(slurp(dir / "PCEDOOR.DA1"), drop_before);
    EXPECT_EQ(slurp(dir / "EXPRESS.CF1"), cfg_before);

    // Without -T the minutes follow the clock: an hour of the PC's time per
    // second, so the caller has at most what he came with.
    auto t0 = std::chrono::steady_clock::now();
    r = run({"-N1"}, dir.string(), {"VORLIX_TIME=2026-03-05T10:00:00", "VORLIX_TIME_RATE=3600"});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string after = slurp(dir / "PCEDOOR.DA1");
    EXPECT_TRUE(same_but_minutes(after, drop_before));
    int16_t left = minutes_in(dir / "PCEDOOR.DA1");
    EXPECT_LE(left, 45);
    EXPECT_GE(left, 45 - static_cast<int>(seconds * 60) - 1);
    EXPECT_EQ(slurp(dir / "EXPRESS.CF1"), cfg_before);
}

TEST_F(HostDir, MinutesAcrossMidnight) {
    // Read at 23:59:50, the key 1.5 s later on a clock ten times as fast:
    // written at 0:00:05 or so, where the hour 0 counts as 24, so the caller
    // has used one minute (not minus 23 hours).
    host_files(1, caller(30));
    Outcome r = run({"-N1"}, dir.string(),
                    {"VORLIX_TIME=2026-03-05T23:59:50", "VORLIX_TIME_RATE=10"}, 1500);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(minutes_in(dir / "PCEDOOR.DA1"), 29);
}

TEST_F(HostDir, PcexpressForms) {
    // A Linux path with and without its separator, the files in lower case.
    for (std::string value : {dir.string(), dir.string() + "/"}) {
        host_files(1, caller(20), "pcedoor.da", "express.cf");
        const std::string before = slurp(dir / "pcedoor.da1");
        Outcome r = run({"-N1"}, value, {"VORLIX_TIME=2026-03-05T10:00:00"});
        EXPECT_EQ(r.exit_code, 0) << value << r.err;
        EXPECT_TRUE(same_but_minutes(slurp(dir / "pcedoor.da1"), before)) << value;
        EXPECT_FALSE(fs::exists(dir / "PCEDOOR.DA1")) << "written to a second file";
    }
    // The DOS form: C: is the host's root.
    {
        host_files(2, caller(20));
        std::string dos = "C:" + dir.string();
        for (char& c : dos)
            if (c == '/') c = '\\';
        Outcome r = run({"-N2"}, dos, {"VORLIX_TIME=2026-03-05T10:00:00"});
        EXPECT_EQ(r.exit_code, 0) << dos << r.err;
    }
    // Unset, empty and strange values: the door runs locally and ends; one
    // too long for its files' names is refused with exit code 2.
    // A value far too long for the DOS environment is refused the same way.
    for (std::size_t length : {600, 100000}) {
        Outcome r = run({"-N1"}, std::string(length, 'x'));
        EXPECT_EQ(r.exit_code, 2) << length << r.err;
        EXPECT_NE(r.err.find("PCEXPRESS is too long"), std::string::npos) << r.err;
    }
    for (std::optional<std::string> v :
         {std::optional<std::string>{}, std::optional<std::string>{""},
          std::optional<std::string>{"\\\\?\\*:<>|"},
          std::optional<std::string>{(dir / "missing").string()}}) {
        Outcome r = run({"-N1"}, v);
        EXPECT_EQ(r.exit_code, 0) << (v ? *v : "(unset)") << r.err;
    }
}

TEST_F(HostDir, TheCharsetSettingTakesItsTwoNamesAndSaysWhatItCannotUse) {
    host_files(1, caller(20));
    const std::string line = "vorlix: VORLIX_CHARSET=";
    for (const char* good : {"utf8", "UTF-8", "cp437", ""}) {
        Outcome r = run({"-N1"}, dir.string(), {std::string("VORLIX_CHARSET=") + good});
        EXPECT_EQ(r.exit_code, 0) << good << r.err;
        EXPECT_EQ(r.err.find(line), std::string::npos) << good << r.err;
    }
    Outcome r = run({"-N1"}, dir.string(), {"VORLIX_CHARSET=latin1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    size_t at = r.err.find(line + "latin1 ");
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(line, at + 1), std::string::npos) << "said once: " << r.err;
}

TEST_F(HostDir, BadHostFilesNeverCrash) {
    std::mt19937 rng(3);
    auto random_bytes = [&](std::size_t n) {
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>(rng());
        return s;
    };
    const std::size_t sizes[] = {0, 1, 100, 1318, 1703, 1704, 1705, 20000};
    for (std::size_t size : sizes) {
        const std::string drop = random_bytes(size), cfg = random_bytes(size * 9);
        test_support::spit(dir / "PCEDOOR.DA1", drop);
        test_support::spit(dir / "EXPRESS.CF1", cfg);
        // Whatever the bytes say about the port, the door ends with a
        // defined code and its own words.
        Outcome r = run({"-N1"}, dir.string());
        EXPECT_FALSE(r.signalled) << size << r.err;

        test_support::spit(dir / "PCEDOOR.DA1", drop);
        test_support::spit(dir / "EXPRESS.CF1", cfg);
        r = run({"-N1", "-L"}, dir.string());
        EXPECT_EQ(r.exit_code, 0) << size << r.err;
        // The record's own bytes go back; what lay past it stays.
        std::string after = slurp(dir / "PCEDOOR.DA1");
        if (size >= 1704) {
            EXPECT_EQ(after.size(), size);
            EXPECT_TRUE(same_but_minutes(after, drop)) << size;
            EXPECT_EQ(slurp(dir / "EXPRESS.CF1"), cfg) << size;
        } else {
            // A short record is written back whole, the part the host left
            // out as zeros.
            EXPECT_EQ(after.size(), 1704u) << size;
            EXPECT_EQ(after.substr(0, std::min<std::size_t>(size, 1317)),
                      drop.substr(0, std::min<std::size_t>(size, 1317)));
        }
    }
    // A directory where the drop file should be: the door runs locally.
    fs::remove(dir / "PCEDOOR.DA1");
    fs::create_directory(dir / "PCEDOOR.DA1");
    EXPECT_EQ(run({"-N1"}, dir.string()).exit_code, 0);
}

// A local run that -L did not ask for, while a line is set up for the
// caller, is told in one line on standard error: the file and the reason.
// The line is never touched (fd:9 is not even open).
TEST_F(HostDir, ALocalRunBesideASetUpLineSaysWhy) {
    const std::string drop = (dir / "PCEDOOR.DA1").string();
    const std::string tail = ": the door runs locally and leaves VORLIX_COM1 unused\n";
    struct Case {
        const char* what;
        int local_call, comm_port;  // -1: no drop file
        std::vector<std::string> env, args;
        std::string told;  // "": nothing
    };
    for (const Case& k : std::vector<Case>{
             {"a local call", 1, 1, {"VORLIX_COM1=fd:9,telnet"}, {"-N1"},
              "vorlix: " + drop + " holds a local call (local_call=1)" + tail},
             {"a local call on a port without a line", 1, 2, {"VORLIX_COM1=stdio"}, {"-N1"},
              "vorlix: " + drop + " holds a local call (local_call=1) on COM2, which has no line" +
                  tail},
             {"no drop file", -1, 0, {"VORLIX_COM1=fd:9"}, {"-N1"},
              "vorlix: no drop file " + drop + tail},
             {"-L asks for it", 1, 1, {"VORLIX_COM1=fd:9"}, {"-N1", "-L"}, ""},
             {"-L on a remote call", 0, 1, {"VORLIX_COM1=fd:9"}, {"-N1", "-l"}, ""},
             {"no line set up", 1, 1, {}, {"-N1"}, ""},
         }) {
        SCOPED_TRACE(k.what);
        fs::remove(dir / "PCEDOOR.DA1");
        if (k.local_call >= 0) {
            DropFileRecord r = caller(20);
            r.set_u8(DropFileRecord::LOCAL_CALL, static_cast<uint8_t>(k.local_call));
            r.set_u8(DropFileRecord::COMM_PORT, static_cast<uint8_t>(k.comm_port));
            host_files(1, r);
        }
        Outcome o = run(k.args, dir.string(), k.env);
        EXPECT_EQ(o.exit_code, 0) << o.err;
        size_t at = o.err.find("vorlix:");
        if (k.told.empty()) {
            EXPECT_EQ(at, std::string::npos) << o.err;
        } else {
            ASSERT_NE(at, std::string::npos) << o.err;
            EXPECT_EQ(o.err.substr(at, k.told.size()), k.told);
            EXPECT_EQ(o.err.find("vorlix:", at + 1), std::string::npos) << "one line: " << o.err;
        }
    }
}

TEST_F(HostDir, ADropFileHeldByAnotherProgramMeansLocal) {
    // A remote caller: had the door read the file, it would want a port.
    DropFileRecord remote = caller(20);
    remote.set_u8(DropFileRecord::LOCAL_CALL, 0);
    host_files(1, remote);
    const std::string before = slurp(dir / "PCEDOOR.DA1");

    // This test's own PC holds the file, reading and denying others the
    // right to write, as another node's program would.
    platform::PcSetup setup{.clock = platform::Clock::real(platform::host_outside())};
    setup.dos.cwd = dir.string();
    platform::Pc pc(std::move(setup));
    platform::Machine& m = pc.machine;
    std::string name = (dir / "PCEDOOR.DA1").string();
    for (std::size_t i = 0; i < name.size(); ++i)
        m.write8(platform::Machine::linear(0x9000, static_cast<uint16_t>(i)),
                 static_cast<uint8_t>(name[i]));
    m.write8(platform::Machine::linear(0x9000, static_cast<uint16_t>(name.size())), 0);
    platform::Regs r;
    r.ax = platform::dos_ax(platform::dos_fn::OPEN_FILE, 0x20);  // deny write
    r.ds = 0x9000;
    m.intr(0x21, r);
    ASSERT_FALSE(r.carry);

    Outcome held = run({"-N1"}, dir.string());
    EXPECT_EQ(held.exit_code, 0) << held.err;
    EXPECT_EQ(held.err.find("Failed to open port"), std::string::npos) << held.err;
    EXPECT_EQ(slurp(dir / "PCEDOOR.DA1"), before);

    platform::Regs c;
    c.ax = platform::dos_ax(platform::dos_fn::CLOSE_HANDLE);
    c.bx = r.ax;
    m.intr(0x21, c);
    // Released, the file is read: the caller is remote and the port
    // cannot be opened on this PC.
    Outcome free = run({"-N1"}, dir.string());
    EXPECT_NE(free.err.find("Failed to open port..."), std::string::npos) << free.err;
    // Its exit code is the comm status modulo 256, and the report says so.
    EXPECT_NE(free.exit_code, 0);
    EXPECT_NE(free.err.find("Error code: " + std::to_string(free.exit_code)), std::string::npos);
}

// The door's lines for the sysop, "vorlix:" in front, in their order.
std::vector<std::string> vorlix_lines(const std::string& err) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; (at = err.find("vorlix: ", at)) != std::string::npos;) {
        std::size_t end = err.find('\n', at);
        lines.push_back(err.substr(at, end - at));
        at = end;
    }
    return lines;
}

// Whether a process may have mounts of its own here (root may, in CI too).
bool can_mount() {
    pid_t pid = fork();
    if (pid == 0)
        _exit(unshare(CLONE_NEWNS) == 0 &&
                      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                  ? 0
                  : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// In the door's process before it starts: mounts of its own, in which dir
// is a mount of its own, read-only when asked.
bool own_mount(const fs::path& dir, bool read_only) {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           (!read_only ||
            mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0);
}

// Makes dir read-only where the door pid sees it, as a sysop's remount
// would during a call.
bool remount_read_only(pid_t pid, const fs::path& dir) {
    pid_t helper = fork();
    if (helper == 0) {
        int ns = open(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), O_RDONLY);
        _exit(ns >= 0 && setns(ns, CLONE_NEWNS) == 0 &&
                      mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                            nullptr) == 0
                  ? 0
                  : 1);
    }
    int status = 0;
    waitpid(helper, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Waits until the door has read its host files: the configuration, read
// right after the drop file, has been closed again.
class HostFilesRead {
  public:
    explicit HostFilesRead(const fs::path& dir) : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        inotify_add_watch(fd_, dir.c_str(), IN_CLOSE);
    }
    ~HostFilesRead() { close(fd_); }
    bool wait(const std::string& name) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        alignas(inotify_event) char buf[4096];
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = read(fd_, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                auto* e = reinterpret_cast<inotify_event*>(buf + at);
                if (e->len > 0 && name == e->name) return true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return false;
    }

  private:
    int fd_;
};

// Another program's hold on a host file, through a PC of this test's own:
// it lets nobody else in (open mode 0x10).
class Hold {
  public:
    explicit Hold(const fs::path& file) : pc_(setup()) {
        platform::Machine& m = pc_.machine;
        std::string name = file.string();
        for (std::size_t i = 0; i <= name.size(); ++i)
            m.write8(platform::Machine::linear(0x9000, static_cast<uint16_t>(i)),
                     i < name.size() ? static_cast<uint8_t>(name[i]) : 0);
        platform::Regs r;
        r.ax = platform::dos_ax(platform::dos_fn::OPEN_FILE, 0x10);  // deny all
        r.ds = 0x9000;
        m.intr(0x21, r);
        EXPECT_FALSE(r.carry) << "cannot hold " << name;
    }

  private:
    static platform::PcSetup setup() { return platform::PcSetup{.clock = platform::Clock::real(platform::host_outside())}; }
    platform::Pc pc_;
};

// A drop file that is there but cannot be opened leaves the door local, as
// a missing one does, and is told in one line with the reason; so is each
// that is no file at all, which the door never waits on. As root, whom no
// permission stops, the read-only attribute and a read-only mount do.
TEST_F(HostDir, UnreadableDropFileMeansLocal) {
    const std::string drop = "vorlix: cannot read the drop file " + (dir / "PCEDOOR.DA1").string();
    const std::string config =
        "vorlix: cannot read the host configuration " + (dir / "EXPRESS.CF1").string();
    const std::string local = "; the door runs locally";
    struct Case {
        const char* name;
        std::function<void()> spoil;
        bool read_only_mount;
        std::vector<std::string> told;
    };
    std::vector<Case> cases = {
        {"read_only",
         [&] { fs::permissions(dir / "PCEDOOR.DA1", fs::perms::owner_read); },
         false,
         {drop + " (access denied)" + local}},
        {"fifo",
         [&] {
             fs::remove(dir / "PCEDOOR.DA1");
             ASSERT_EQ(mkfifo((dir / "PCEDOOR.DA1").c_str(), 0600), 0);
         },
         false,
         {drop + " (not a regular file)" + local}},
        {"config_fifo",
         [&] {
             fs::remove(dir / "EXPRESS.CF1");
             ASSERT_EQ(mkfifo((dir / "EXPRESS.CF1").c_str(), 0600), 0);
         },
         false,
         {config + " (not a regular file)" + local}},
    };
    if (geteuid() != 0)
        cases.push_back({"no_permission",
                         [&] { fs::permissions(dir / "PCEDOOR.DA1", fs::perms::none); },
                         false,
                         {drop + " (access denied)" + local}});
    if (can_mount())
        cases.push_back({"read_only_mount",
                         [] {},
                         true,
                         {drop + " (read-only file system)" + local,
                          config + " (read-only file system)" + local}});
    else
        std::printf("no mounts of its own here: the read-only mount is not tried\n");
    DropFileRecord remote = caller(20);
    remote.set_u8(DropFileRecord::LOCAL_CALL, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host_files(1, remote);
        const std::string before = slurp(dir / "PCEDOOR.DA1");
        c.spoil();
        Hooks hooks;
        if (c.read_only_mount) hooks.in_child = [&] { return own_mount(dir, true); };
        Outcome r = run({"-N1"}, dir.string(), {}, 0, hooks);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err.find("Failed to open port"), std::string::npos) << r.err;
        EXPECT_EQ(vorlix_lines(r.err), c.told) << r.err;
        fs::permissions(dir / "PCEDOOR.DA1", fs::perms::owner_all);
        if (fs::is_regular_file(dir / "PCEDOOR.DA1")) {
            EXPECT_EQ(slurp(dir / "PCEDOOR.DA1"), before);  // never written back
        }
        for (const char* f : {"PCEDOOR.DA1", "EXPRESS.CF1"}) fs::remove(dir / f);
    }
}

// A drop file that cannot be written back at the end loses the caller's
// minutes and the sysop's changes: that is told in one line with the
// reason, and the exit code stays the door's.
TEST_F(HostDir, AWriteBackThatCannotBeDoneIsTold) {
    const fs::path file = dir / "PCEDOOR.DA1";
    const std::string drop = "vorlix: cannot write back the drop file " + file.string();
    const std::string lost = "; the caller's minutes and the sysop's changes of this call are lost";
    struct Case {
        const char* name;
        std::function<void(pid_t)> spoil;
        bool own_mounts;
        std::vector<std::string> told;
    };
    std::optional<Hold> hold;
    std::vector<Case> cases = {
        {"read_only",
         [&](pid_t) { fs::permissions(file, fs::perms::owner_read); },
         false,
         {drop + " (access denied)" + lost}},
        {"held",
         [&](pid_t) { hold.emplace(file); },
         false,
         {drop + " (in use by another program)" + lost}},
    };
    if (can_mount())
        cases.push_back(
            {"read_only_mount",
             [&](pid_t pid) { EXPECT_TRUE(remount_read_only(pid, dir)); },
             true,
             {drop + " (read-only file system)" + lost,
              "vorlix: cannot write back the host configuration " + (dir / "EXPRESS.CF1").string() +
                  " (read-only file system); it stays as it was"}});
    else
        std::printf("no mounts of its own here: the read-only mount is not tried\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host_files(1, caller(20));
        const std::string before = slurp(file);
        HostFilesRead read(dir);
        Hooks hooks;
        if (c.own_mounts) hooks.in_child = [&] { return own_mount(dir, false); };
        hooks.before_key = [&](pid_t pid) {
            ASSERT_TRUE(read.wait("EXPRESS.CF1"));
            c.spoil(pid);
        };
        Outcome r = run({"-N1"}, dir.string(), {"VORLIX_TIME=2026-03-05T10:00:00"}, 1, hooks);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(vorlix_lines(r.err), c.told) << r.err;
        EXPECT_EQ(slurp(file), before);  // not a byte written
        hold.reset();
        fs::permissions(file, fs::perms::owner_all);
    }
}

// A directory where the drop file should be cannot be read by anyone, root
// included: the door runs locally and leaves it alone.
TEST_F(HostDir, ADirectoryInPlaceOfTheDropFileMeansLocal) {
    host_files(1, caller(20));
    fs::remove(dir / "PCEDOOR.DA1");
    fs::create_directory(dir / "PCEDOOR.DA1");
    Outcome r = run({"-N1"}, dir.string());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fs::is_directory(dir / "PCEDOOR.DA1"));
}

}  // namespace

namespace {

// The host-file tool: what it sets is what the door reads, and nothing else
// of the file changes.
std::string tool(const std::string& args) {
    std::string cmd = std::string(VORLIX_BINARY_DIR) + "/hostfile " + args + " 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

TEST_F(HostDir, HostfileToolSetsOnlyTheNamedFields) {
    DropFileRecord d = caller(20);
    test_support::spit(dir / "PCEDOOR.DA1", bytes_of(d));
    const fs::path f = dir / "PCEDOOR.DA1";
    EXPECT_EQ(tool("set drop " + f.string() +
                   " 'user_name=Hanna \\x8E' minutes_left=-5 security_level=65535 vip=1"),
              "");
    DropFileRecord want = d;
    want.set_text(DropFileRecord::USER_NAME, "Hanna \x8E", 30);
    want.set_minutes_left(-5);
    want.set_security_level(65535);
    want.set_vip(1);
    EXPECT_EQ(slurp(f), bytes_of(want));

    std::string shown = tool("show drop " + f.string());
    EXPECT_NE(shown.find("user_name=\"Hanna \\x8E\"\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("minutes_left=-5\n"), std::string::npos);
    EXPECT_NE(shown.find("security_level=65535\n"), std::string::npos);

    // Bad requests change nothing.
    EXPECT_NE(tool("set drop " + f.string() + " calls=70000").find("out of range"),
              std::string::npos);
    EXPECT_NE(tool("set drop " + f.string() + " nosuchfield=1").find("no field"),
              std::string::npos);
    EXPECT_EQ(slurp(f), bytes_of(want));

    // A new conference list, record by record; records count from 1 as
    // conferences do, and none is made past the next one.
    const fs::path conf = dir / "CONFER.CFG";
    EXPECT_EQ(tool("set conference " + conf.string() + " --record 1 name=Main"), "");
    tool("set conference " + conf.string() + " --record 2 name=Art 'directory=ART\\\\'");
    EXPECT_EQ(fs::file_size(conf), 2 * runtime::ConferenceRecord::SIZE);
    shown = tool("show conference " + conf.string() + " --record 2");
    EXPECT_NE(shown.find("name=\"Art\"\ndirectory=\"ART\\\\\"\n"), std::string::npos) << shown;
    EXPECT_NE(tool("show conference " + conf.string()).find("[record 1]\nname=\"Main\""),
              std::string::npos);
    EXPECT_NE(tool("fields drop").find("user_name @0 text[30]\n"), std::string::npos);
    EXPECT_NE(tool("fields drop").find("minutes_left @1317 i16\n"), std::string::npos);

    // Requests that cannot be met say so and change nothing.
    const std::string before = slurp(conf);
    struct Case {
        std::string args, says;
    } cases[] = {
        {"set conference " + conf.string() + " --record 4 name=X", "would leave a gap"},
        {"show conference " + conf.string() + " --record 3", "there is no record 3"},
        {"show conference " + conf.string() + " --record 0", "counts from 1"},
        {"set conference " + conf.string() + " --record two name=X", "record number from 1"},
        {"show drop " + dir.string(), "is a directory"},
        {"set drop " + dir.string() + " calls=1", "is a directory"},
        {"show drop " + (dir / "nothing").string(), "no such file"},
    };
    for (const Case& c : cases) {
        std::string out = tool(c.args);
        EXPECT_NE(out.find(c.says), std::string::npos) << c.args << ": " << out;
        EXPECT_EQ(out.find("terminate"), std::string::npos) << out;
    }
    EXPECT_EQ(slurp(conf), before);
}

}  // namespace
