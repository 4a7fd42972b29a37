// DOS EXEC over fork/exec: the child's standard handles are the host files
// behind DOS handles 0-2, the virtual COMMAND.COM is the host shell, a .BAT
// is a shell script, a DOS image is refused, and 4Dh tells how it ended.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/host/child_io.hpp"
#include "platform/pc.hpp"
#include "support/files.hpp"

using namespace platform;
namespace fs = std::filesystem;

namespace {

using test_support::slurp;
using test_support::spit;

// Drives the EXEC call as a DOS program would: exec() lays the program path, a counted tail and a
// parameter block in emulated memory, raises INT 21h and returns the registers. To capture output,
// redirect() puts a file on a standard handle, the child runs, and restore() must bring the old
// stream back before the file is read. How the child ended comes from a separate call,
// return_code(), which gives its answer once per child. Each test has its own PC and temporary
// directory, and the table of saved handles links redirect(), restore() and the tear-down.
constexpr uint16_t SEG = 0x9000;  // path at 0, tail at 100h, block at 200h, names at 300h

class DosExec : public ::testing::Test {
  protected:
    static PcSetup setup(const std::string& dir) {
        PcSetup s;
        s.dos.cwd = dir;
        // LONGDIR is more than the DOS environment holds.
        s.dos.environment = {"PATH=/usr/bin:/bin", "GREETING=hello there",
                             "LONGDIR=" + std::string(40000, 'd'), "AFTER=after"};
        return s;
    }
    void SetUp() override { pc.dos.load_program(pc.rtl, dir + "/DOOR.EXE", {}); }
    void TearDown() override {
        for (uint16_t h : saved_)
            if (h) close(h);
    }

    void put(uint16_t off, std::string_view s) {
        for (size_t i = 0; i < s.size(); ++i) m.poke8(SEG, static_cast<uint16_t>(off + i), s[i]);
        m.poke8(SEG, static_cast<uint16_t>(off + s.size()), 0);
    }
    Regs dos(uint16_t ax, Regs r = {}) {
        r.ax = ax;
        m.intr(0x21, r);
        return r;
    }
    void close(uint16_t h) {
        Regs r;
        r.bx = h;
        dos(dos_ax(dos_fn::CLOSE_HANDLE), r);
    }
    // Puts a file (created, or opened for reading) on standard handle std.
    void redirect(uint16_t std, const std::string& name, bool input = false) {
        put(0x300, name);
        Regs r;
        r.ds = SEG;
        r.dx = 0x300;
        Regs o = dos(input ? dos_ax(dos_fn::OPEN_FILE) : dos_ax(dos_fn::CREATE_FILE), r);
        ASSERT_FALSE(o.carry) << name;
        Regs d;
        d.bx = std;
        Regs kept =
            dos(dos_ax(dos_fn::DUPLICATE_HANDLE), d);  // the stream as it was, for afterwards
        ASSERT_FALSE(kept.carry);
        saved_[std] = kept.ax;
        Regs f;
        f.bx = o.ax;
        f.cx = std;
        ASSERT_FALSE(dos(dos_ax(dos_fn::FORCE_DUPLICATE), f).carry);
        close(o.ax);
    }
    void restore(uint16_t std) {
        Regs f;
        f.bx = saved_[std];
        f.cx = std;
        dos(dos_ax(dos_fn::FORCE_DUPLICATE), f);
        close(saved_[std]);
        saved_[std] = 0;
    }
    // EXEC of program with the tail; env 0: the door's own environment.
    Regs exec(const std::string& program, const std::string& tail, uint16_t env = 0) {
        put(0, program);
        m.poke8(SEG, 0x100, static_cast<uint8_t>(tail.size()));
        for (size_t i = 0; i < tail.size(); ++i)
            m.poke8(SEG, static_cast<uint16_t>(0x101 + i), tail[i]);
        m.poke8(SEG, static_cast<uint16_t>(0x101 + tail.size()), '\r');
        m.poke16(SEG, 0x200, env);
        m.poke16(SEG, 0x202, 0x100);
        m.poke16(SEG, 0x204, SEG);
        Regs r;
        r.ds = SEG;
        r.dx = 0;
        r.es = SEG;
        r.bx = 0x200;
        return dos(dos_ax(dos_fn::EXEC, dos_al::EXEC_LOAD_AND_RUN), r);
    }
    uint16_t return_code() { return dos(dos_ax(dos_fn::CHILD_RETURN_CODE)).ax; }
    // Runs a command through the interpreter with its output in OUT.TXT.
    std::string run(const std::string& command) {
        redirect(1, "OUT.TXT");
        Regs r = exec("Z:\\COMMAND.COM", "/C " + command);
        restore(1);
        EXPECT_FALSE(r.carry) << command << ": error " << r.ax;
        return slurp(fs::path(dir) / "OUT.TXT");
    }

    test_support::TempDir temp_;
    std::string dir = temp_.path().string();
    Pc pc{setup(dir)};
    Machine& m = pc.machine;
    uint16_t saved_[3] = {};
};

}  // namespace

TEST_F(DosExec, TheInterpretersSlashCRunsInTheCurrentDirectoryWithTheRedirectedOutput) {
    EXPECT_EQ(run("echo $GREETING; pwd; echo $PATH"),
              "hello there\n" + fs::canonical(dir).string() + "\n/usr/bin:/bin\n");
    EXPECT_EQ(return_code(), 0);
    // The door's own standard output is its own again.
    EXPECT_EQ(pc.dos.host_fd(1), 1);
}

// A variable too long for the DOS environment stands there cut, so that the
// program sees it is too long rather than unset; the variables after it are
// there, and children get it whole.
TEST_F(DosExec, AVariableTooLongForTheEnvironmentIsCutThereAndWholeForChildren) {
    std::vector<std::string> strings;
    for (const char* e = reinterpret_cast<const char*>(m.mem(pc.dos.env_segment(), 0)); *e;
         e += strings.back().size() + 1)
        strings.emplace_back(e);
    EXPECT_EQ(strings, (std::vector<std::string>{"PATH=/usr/bin;/bin", "GREETING=hello there",
                                                 "LONGDIR=" + std::string(256, 'd'), "AFTER=after",
                                                 "COMSPEC=Z:\\COMMAND.COM"}));
    EXPECT_EQ(run("echo ${#LONGDIR} $AFTER $PATH"), "40000 after /usr/bin:/bin\n");
}

TEST_F(DosExec, ReturnCodesTellTheExitCodeAndHowTheChildEnded) {
    struct Case {
        std::string command;
        uint16_t code;
    };
    // In the signal cases $$ is the shell itself, so the interpreter is what dies. SIGINT reads as
    // Ctrl-C, type 1 with code 0; SIGTERM gives type 2 with the signal number, 15, below it:
    // 020Fh.
    for (const Case& c : {Case{"exit 3", 0x0003}, Case{"exit 0", 0x0000},
                          Case{"kill -INT $$", 0x0100}, Case{"kill -TERM $$", 0x020F}}) {
        run(c.command);
        EXPECT_EQ(return_code(), c.code) << c.command;
        EXPECT_EQ(return_code(), 0) << "read once";
    }
}

TEST_F(DosExec, TheInterpretersOwnSwitchesBeforeSlashCAreLeftToIt) {
    for (const std::string tail : {"/E:1024 /C exit 4", "/Q/C exit 4", "/P /c exit 4"}) {
        ASSERT_FALSE(exec("Z:\\COMMAND.COM", tail).carry) << tail;
        EXPECT_EQ(return_code(), 4) << tail;
    }
}

TEST_F(DosExec, BatchFilesRunAsShellScriptsDirectlyAndThroughTheInterpreter) {
    // Both parameters are quoted, so a missing second one still leaves its separating blank:
    // "batch three " ends in a space.
    spit(fs::path(dir) / "DEMO.BAT", "echo batch \"$1\" \"$2\"\n");
    std::string dos_dir = pc.dos.dos_path(dir);
    redirect(1, "OUT.TXT");
    ASSERT_FALSE(exec(dos_dir + "\\demo.bat", " one two").carry);
    restore(1);
    EXPECT_EQ(slurp(fs::path(dir) / "OUT.TXT"), "batch one two\n");
    EXPECT_EQ(run(dos_dir + "\\DEMO.BAT three"), "batch three \n");
}

TEST_F(DosExec, HostProgramsRunDirectlyDosImagesAndMissingFilesAreRefused) {
    spit(fs::path(dir) / "tool", "#!/bin/sh\necho tool:$#:$1:$2\nexit 7\n", true);
    // The length is given because the text contains zero bytes, where a plain literal would be
    // cut. The execute permission is set so that the refusal must come from the contents.
    spit(fs::path(dir) / "GAME.EXE", std::string("MZ\x90\0\3\0", 6), true);
    spit(fs::path(dir) / "OLD.COM", "\xB4\x4C\xCD\x21");
    redirect(1, "OUT.TXT");
    Regs ok = exec("tool", " a \"b c\"");
    restore(1);
    ASSERT_FALSE(ok.carry);
    EXPECT_EQ(slurp(fs::path(dir) / "OUT.TXT"), "tool:2:a:b c\n");
    EXPECT_EQ(return_code(), 7);

    struct Case {
        std::string program;
        uint16_t error;
    };
    for (const Case& c : {Case{"GAME.EXE", DOS_BAD_FORMAT}, Case{"OLD.COM", DOS_BAD_FORMAT},
                          Case{"NONE.EXE", DOS_FILE_NOT_FOUND},
                          Case{"NODIR\\X.EXE", DOS_PATH_NOT_FOUND}}) {
        Regs r = exec(c.program, "");
        EXPECT_TRUE(r.carry) << c.program;
        EXPECT_EQ(r.ax, c.error) << c.program;
    }
}

TEST_F(DosExec, TheInteractiveShellShowsPromptReadsItsInputAndLeavesOnExit) {
    // An environment of the child's own: the prompt DOS users know.
    const std::string env = std::string("PROMPT=Type \"EXIT\" to return$_$p$g") + '\0' +
                            "PATH=/usr/bin;/bin" + '\0' + '\0';
    for (size_t i = 0; i < env.size(); ++i) m.poke8(0x8000, static_cast<uint16_t>(i), env[i]);
    spit(fs::path(dir) / "IN.TXT", "echo in the shell $PATH\nEXIT\necho not reached\n");
    redirect(0, "IN.TXT", true);
    redirect(1, "OUT.TXT");
    redirect(2, "ERR.TXT");
    Regs r = exec("Z:\\COMMAND.COM", "", 0x8000);
    restore(2);
    restore(1);
    restore(0);
    ASSERT_FALSE(r.carry);
    EXPECT_EQ(return_code(), 0);
    EXPECT_EQ(slurp(fs::path(dir) / "OUT.TXT"), "in the shell /usr/bin:/bin\n");
    std::string err = slurp(fs::path(dir) / "ERR.TXT");
    // The prompt goes to standard error, apart from the command output: $_ becomes a line break,
    // $p the current directory and $g the ">".
    EXPECT_NE(err.find("Type \"EXIT\" to return\n" + fs::canonical(dir).string() + ">"),
              std::string::npos)
        << err;
}

TEST_F(DosExec, AnEndAskedForWhileTheChildRunsEndsTheChildFirst) {
    // The child inherits no descriptor of ours: it wakes us through a
    // named pipe.
    const fs::path fifo = fs::path(dir) / "wake";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int wake = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(wake, 0);
    int checks = 0;
    pc.dos.set_end_check(wake, [&] {
        char c;
        EXPECT_EQ(::read(wake, &c, 1), 1);
        return ++checks == 2;  // the second asks for the end
    });
    // Two wake-ups while the child waits for a child of its own: the first
    // is no end; at the second both end, as a hang-up ends them.
    spit(fs::path(dir) / "wake.sh",
         "sleep 0.2; printf ab >" + fifo.string() + "; sleep 30; echo not reached\n");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run("sh " + (fs::path(dir) / "wake.sh").string()), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(return_code(), (CHILD_CRITICAL_ERROR << 8) | SIGHUP);
    ::close(wake);
}

// What the child's descriptors lead to, one line each, in their order.
constexpr const char* LIST_FDS = "readlink /proc/$$/fd/*";

TEST_F(DosExec, TheChildHoldsNothingOfOursBeyondItsStandardHandles) {
    // A descriptor of ours that is not close-on-exec, as a host may pass one.
    int ours[2];
    ASSERT_EQ(::pipe(ours), 0);
    std::string link = fs::read_symlink("/proc/self/fd/" + std::to_string(ours[1])).string();
    std::string fds = run(LIST_FDS);
    EXPECT_EQ(std::count(fds.begin(), fds.end(), '\n'), 3) << fds;
    EXPECT_EQ(fds.find(link), std::string::npos) << fds;
    ::close(ours[0]);
    ::close(ours[1]);
}

TEST_F(DosExec, AStandardHandleOnTheCallersLineIsNotTheChilds) {
    // The door's standard error stands for the caller's line here.
    pc.dos.set_line_fds({2});
    std::string fds = run(LIST_FDS);
    EXPECT_TRUE(fds.ends_with("\n/dev/null\n")) << fds;
}

// A door without a terminal of its own; maybe nobody can type any more.
struct NoTerminal : ChildConsole {
    bool gone = false;
    int terminal_fd() const override { return -1; }
    void hand_over() override {}
    void take_back() override {}
    bool keyboard_gone() const override { return gone; }
};

TEST_F(DosExec, WithoutATerminalTheChildRunsOnOneDrawnOnTheScreenAndFedByTheKeyboard) {
    struct Case {
        bool keyboard_gone;
        const char* keys;
        uint16_t code;
        const char* shown;
    } cases[] = {
        {false, "tty; echo $((6*7))\rexit 3\r", 3, "42\n"},
        // Its input ends: the shell ends as at EXIT.
        {true, "echo $((6*8))\r", 0, "48\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        NoTerminal console;
        console.gone = c.keyboard_gone;
        pc.dos.set_child_console(&console);
        pc.keyboard.push_bytes(c.keys);
        Regs r = exec("Z:\\COMMAND.COM", "");
        ASSERT_FALSE(r.carry);
        EXPECT_EQ(return_code(), c.code);
        // The default console output is the BIOS's teletype.
        std::string screen = pc.screen->text();
        EXPECT_NE(screen.find("/dev/pts/"), std::string::npos) << screen;
        EXPECT_NE(screen.find(c.shown), std::string::npos) << screen;
    }
    pc.dos.set_child_console(nullptr);
}

// A host that cannot make a terminal, and is the real one otherwise.
struct NoPtys : ChildHost {
    std::unique_ptr<ChildPty> make_terminal(int, int, std::string* error) const override {
        *error = "cannot make a terminal for the program: No space left on device";
        return nullptr;
    }
    void take_terminal(int fd) const override { host_children().take_terminal(fd); }
    void close_descriptors_from(int first, int keep) const override {
        host_children().close_descriptors_from(first, keep);
    }
    bool same_file(int a, int b) const override { return host_children().same_file(a, b); }
};

// What the host could not start is told, naming the program and the
// reason; the caller of EXEC still gets only its DOS error.
TEST_F(DosExec, AChildTheHostCannotStartIsToldOfWithTheReason) {
    spit(fs::path(dir) / "tool", "#!/no/such/interpreter\n", true);
    NoPtys no_ptys;
    NoTerminal console;
    struct Case {
        const char* program;
        const ChildHost* host;
        ChildConsole* console;
        uint16_t error;
        const char* told;
    } cases[] = {
        {"tool", &host_children(), nullptr, DOS_FILE_NOT_FOUND,
         "/tool: not started: No such file or directory"},
        {"Z:\\COMMAND.COM", &no_ptys, &console, DOS_INSUFFICIENT_MEMORY,
         ": not started: cannot make a terminal for the program: No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        std::vector<std::string> told;
        pc.dos.set_report([&](const std::string& line) { told.push_back(line); });
        pc.dos.set_child_host(c.host);
        pc.dos.set_child_console(c.console);
        Regs r = exec(c.program, "");
        EXPECT_TRUE(r.carry);
        EXPECT_EQ(r.ax, c.error);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_TRUE(told[0].ends_with(c.told)) << told[0];
    }
    pc.dos.set_child_host(&host_children());
    pc.dos.set_child_console(nullptr);
}

TEST_F(DosExec, OnlyLoadAndExecuteIsOffered) {
    Regs r;
    r.ds = SEG;
    r.es = SEG;
    r.bx = 0x200;
    Regs overlay = dos(dos_ax(dos_fn::EXEC, 0x03), r);
    EXPECT_TRUE(overlay.carry);
    EXPECT_EQ(overlay.ax, DOS_INVALID_FUNCTION);
}
