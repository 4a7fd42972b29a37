// The execution module's own work: the environment copy, the command
// interpreter and the program search, path resolution, redirections and
// the result codes of running a child.
#include "exec/exec.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/exec/exec_pc.hpp"

using namespace exec;
using namespace exec_test;
using platform::Text;

namespace {

// What the hook saw of the run it stopped.
struct Seen {
    int kind = 0;
    std::string program, parameters;
    // ctx is the Seen that the test stored beside the function in exec_check_hook. The two texts
    // are copied out as strings, so they can be compared after the run has ended.
    static uint16_t hook(void* ctx, int kind, int, const Text& program, const Text& parameters) {
        auto* s = static_cast<Seen*>(ctx);
        s->kind = kind;
        s->program = program.str();
        s->parameters = parameters.str();
        // Comes back as the result of exec_program, which is how a test knows that the run got as
        // far as the hook.
        return 0x7777;
    }
};

std::string upper(std::string s) {
    // Through unsigned char, because toupper is undefined for the negative values a plain char can
    // hold.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

TEST(Exec, ComspecWithOptionsGivesTheInterpreterAndItsOptions) {
    ExecPc x;
    fs::create_directories(x.dir / "DOS");
    spit(x.dir / "DOS" / "COMMAND.COM", "");
    x.start();
    x.ex.put_env(Text("COMSPEC=" + x.dos_dir() + "\\DOS\\COMMAND.COM /E:1024"));
    x.ex.find_command_interpreter();
    EXPECT_EQ(upper(x.ex.command_interpreter.str()), upper(x.dos_dir() + "\\DOS\\COMMAND.COM"));
    // The options are kept with a blank at the end that COMSPEC does not have; with /Q, the batch
    // run in the search test gives "/Q /c ...".
    EXPECT_EQ(x.ex.interpreter_options.str(), "/E:1024 ");
}

TEST(Exec, WithoutComspecCommandComIsLookedForHereThenOnPath) {
    // BIN is relative: it counts from the DOS current directory, which ExecPc sets to the
    // temporary directory, and the name found is a full path.
    ExecPc x({.environment = {"PATH=/nonexistent-dir:BIN"}});
    x.start();
    // An empty value removes the variable, and get_env gives an empty text for one that is not
    // there.
    x.ex.put_env("COMSPEC=");
    EXPECT_EQ(x.ex.get_env("COMSPEC").str(), "");
    // Nowhere: the shell cannot run.
    EXPECT_EQ(x.ex.exec_program("", "", DOOR_SWAP_FLAGS, 0xFFFF, true), RESULT_NO_INTERPRETER);
    // In the PATH directory (the missing one before it is passed over).
    fs::create_directories(x.dir / "BIN");
    spit(x.dir / "BIN" / "command.com", "");
    x.ex.find_command_interpreter();
    EXPECT_EQ(upper(x.ex.command_interpreter.str()), upper(x.dos_dir() + "\\BIN\\COMMAND.COM"));
}

TEST(Exec, TheProgramSearchKeepsTheDosOrderAndRunsBatchFilesThroughTheInterpreter) {
    ExecPc x({.environment = {"PATH=/nonexistent-dir:BIN", "COMSPEC=Z:\\COMMAND.COM /Q"}});
    spit(x.dir / "DEMO.EXE", "");
    spit(x.dir / "DEMO.COM", "");
    fs::create_directories(x.dir / "BIN");
    spit(x.dir / "BIN" / "TOOL.BAT", "");
    x.start();
    // Both input and output: find_program replaces "demo" with the full path of what it found.
    // DEMO.COM and DEMO.EXE both exist here, and .COM comes first.
    Text name("demo");
    EXPECT_EQ(x.ex.find_program(name), KIND_PROGRAM);
    EXPECT_EQ(upper(name.str()), upper(x.dos_dir() + "\\DEMO.COM"));

    Seen seen;
    x.ex.exec_check_hook = {&Seen::hook, &seen};
    // The batch file becomes a parameter: the interpreter from COMSPEC is the program, and its own
    // options, /c, the full path and the caller's parameters follow in that order.
    EXPECT_EQ(x.ex.exec_program("tool", "a b", DOOR_SWAP_FLAGS, 0xFFFF, true), 0x7777);
    EXPECT_EQ(seen.kind, KIND_BATCH);
    EXPECT_EQ(seen.program, "Z:\\COMMAND.COM");
    EXPECT_EQ(upper(seen.parameters), upper("/Q /c " + x.dos_dir() + "\\BIN\\TOOL.BAT a b"));

    // A name with a drive and directory is not looked for on PATH.
    spit(x.dir / "BIN" / "DEMO2.EXE", "");
    // The hook is still set, so a result other than 0x7777 shows that these calls fail before it
    // is asked.
    EXPECT_EQ(x.ex.exec_program(Text(x.dos_dir() + "\\TOOLS\\DEMO2"), "", DOOR_SWAP_FLAGS, 0xFFFF, true),
              RESULT_NOT_FOUND + 2);  // the directory does not exist
    fs::create_directories(x.dir / "TOOLS");
    // Now the directory exists but has no DEMO2. BIN, which is on PATH, has one, so a search there
    // would have reached the hook.
    EXPECT_EQ(x.ex.exec_program(Text(x.dos_dir() + "\\TOOLS\\DEMO2"), "", DOOR_SWAP_FLAGS, 0xFFFF, true),
              RESULT_NOT_FOUND);
    // DEMO* would match files in the current directory; wildcards are refused with a code of their
    // own.
    EXPECT_EQ(x.ex.exec_program("DEMO*", "", DOOR_SWAP_FLAGS, 0xFFFF, true), RESULT_NOT_FOUND + 3);
}

TEST(Exec, RedirectionsAreTakenOffTheParametersOncePerStream) {
    ExecPc x;
    x.start();
    struct Case {
        std::string parameters;
        bool ok;
        std::string left, input, output, error;
    };
    // One > of an appending >> stays at the front of the stored name: ">>out.lst" gives
    // ">out.lst". >& names the error stream, with or without a blank before the file. A second
    // redirection of the same stream fails, and so does one without a name.
    const Case cases[] = {
        {"data.txt >out.lst", true, "data.txt ", "", "out.lst", ""},
        {"data.txt >>out.lst", true, "data.txt ", "", ">out.lst", ""},
        {"<in >out", true, "", "in", "out", ""},
        {"x >& err.log", true, "x ", "", "", "err.log"},
        {"x >&>err.log <in", true, "x ", "in", "", ">err.log"},
        {">a >b", false, "", "", "", ""},
        {"x > ", false, "", "", "", ""},
    };
    for (const Case& c : cases) {
        Text p(c.parameters);
        Redirections r;
        // Parsing begins at the first < or >, at index 9 for "data.txt >out.lst"; what stands
        // before it stays in the parameters, blank included.
        size_t start = c.parameters.find_first_of("<>");
        EXPECT_EQ(x.ex.parse_redirection(p, start, r), c.ok) << c.parameters;
        if (c.ok) {
            EXPECT_EQ(p.str(), c.left) << c.parameters;
            EXPECT_EQ(x.ex.heap_text(r.input).str(), c.input) << c.parameters;
            EXPECT_EQ(x.ex.heap_text(r.output).str(), c.output) << c.parameters;
            EXPECT_EQ(x.ex.heap_text(r.error).str(), c.error) << c.parameters;
        }
        // Also after a failed parse, so it has to accept a record that was filled in part or not
        // at all.
        x.ex.free_redirections(r);
    }
}

TEST(Exec, PutEnvSetsReplacesAndRemovesInTheCopyOnly) {
    ExecPc x({.environment = {"HOME=/home/sysop", "PATH=/bin"}});
    x.start();
    EXPECT_EQ(x.ex.get_env("home").str(), "/home/sysop");  // from DOS, no copy yet
    x.ex.put_env("prompt=X");
    EXPECT_EQ(x.ex.get_env("PROMPT").str(), "X");
    x.ex.put_env("HOME=/srv/bbs");
    x.ex.put_env("PROMPT=");
    // Without an equals sign nothing is set; the variables checked below must come through it
    // unchanged.
    x.ex.put_env("NOEQUALS");
    EXPECT_EQ(x.ex.get_env("PROMPT").str(), "");
    EXPECT_EQ(x.ex.get_env("HOME").str(), "/srv/bbs");
    EnvironmentBlock b = x.ex.make_environment_block();
    std::string block(reinterpret_cast<const char*>(x.m.mem(b.at)), b.size);
    EXPECT_EQ(block.find("PROMPT"), std::string::npos);
    // 14 is the 13 characters and the closing zero, so a longer value with the same beginning
    // would not match.
    EXPECT_NE(block.find(std::string("HOME=/srv/bbs\0", 14)), std::string::npos);
    // One zero ends the last string, the second ends the list.
    EXPECT_EQ(block.substr(block.size() - 2), std::string("\0\0", 2));
    x.ex.free_environment_block(b);
    // The door's own environment is as it was.
    bool found = false;
    uint16_t env = platform::Psp(x.m, x.psp()).environment();
    for (uint16_t i = 0; i < 200; ++i)
        if (std::memcmp(x.m.mem(env, i), "HOME=/home/sysop", 16) == 0) found = true;
    EXPECT_TRUE(found);
}

TEST(Exec, ResolvePathOfDotsDrivesAndDirectories) {
    ExecPc x;
    fs::create_directories(x.dir / "A" / "B" / "C");
    spit(x.dir / "A" / "B" / "file.txt", "x");
    x.start();
    platform::Regs r;
    uint16_t seg, off;
    // Puts the name into the door's memory and gives its segment and offset, since DOS takes the
    // path in DS:DX.
    x.ex.put_name(x.dos_dir() + "\\A\\B\\C", Exec::SCRATCH_NAME_A, seg, off);
    r.ds = seg;
    r.dx = off;
    ASSERT_FALSE(x.ex.dos(platform::dos_fn::CHANGE_DIR, r).carry);
    const std::string here = x.dos_dir().substr(2);  // without the drive

    struct Case {
        std::string path;
        int flags;  // expected, or the error
        std::string directory, name, extension;
    };
    // Paths start from A\B\C. Three dots go up two levels, so "..\..." passes A\B and ends at the
    // temporary directory. Names are cut to eight characters and extensions to three. A found
    // entry's DOS attribute is in the high byte of the flags.
    const Case cases[] = {
        {"..\\...", PATH_DIRECTORY | PATH_IS_DIRECTORY, here + "\\", "", ""},
        {".", PATH_DIRECTORY | PATH_IS_DIRECTORY | (platform::ATTR_DIRECTORY << 8),
         here + "\\A\\B\\C\\", "", ""},
        {"..\\file.txt", PATH_DIRECTORY | PATH_NAME | PATH_EXTENSION | PATH_FILE_EXISTS |
                             (platform::ATTR_ARCHIVE << 8),
         here + "\\A\\B\\", "file", ".txt"},
        {"..\\..\\B", PATH_DIRECTORY | (platform::ATTR_DIRECTORY << 8), here + "\\A\\B\\", "", ""},
        {"longername12.text", PATH_NAME | PATH_EXTENSION, here + "\\A\\B\\C\\", "longerna", ".tex"},
        {"*.BAT", PATH_NAME | PATH_EXTENSION | PATH_WILDCARDS, here + "\\A\\B\\C\\", "*", ".BAT"},
        {"..x", PATH_BAD_DOTS, "", "", ""},
        {"1:X", PATH_BAD_DRIVE_LETTER, "", "", ""},
        {"NOWHERE\\X", PATH_NO_DIRECTORY, "", "", ""},
    };
    for (const Case& c : cases) {
        Text p(c.path);
        PathParts parts;
        int f = x.ex.resolve_path(p, 0, parts);
        EXPECT_EQ(f, c.flags) << c.path;
        // Errors are negative, flags are not; on an error the path is emptied and the parts are
        // not looked at.
        if (f < 0) {
            EXPECT_TRUE(p.empty());
            continue;
        }
        EXPECT_EQ(upper(parts.directory.str()), upper(c.directory)) << c.path;
        EXPECT_EQ(parts.name.str(), c.name) << c.path;
        EXPECT_EQ(parts.extension.str(), c.extension) << c.path;
        EXPECT_EQ(parts.drive.str(), "C:");
    }
    // The drive's current directory is as before.
    std::string cwd;
    // current_directory leaves out the drive and the leading backslash; substr(1) takes that
    // backslash off here too.
    EXPECT_EQ(*x.pc.dos.current_directory('C'), here.substr(1) + "\\A\\B\\C");
}

namespace {
int prompts = 0;
void count_prompt(void*, platform::Regs& r) {
    ++prompts;
    // 3 in AL is the INT 24h answer "fail": the DOS call returns an error instead of being
    // retried.
    r.set_al(3);
}
}  // namespace

TEST(Exec, AnEmptyFloppyDriveIsACriticalErrorWithoutAnyPrompt) {
    ExecPc x;
    x.start();
    x.m.set_vector(0x24, {&count_prompt, nullptr});
    Text p("A:");
    PathParts parts;
    EXPECT_EQ(x.ex.resolve_path(p, 0, parts), PATH_CRITICAL_ERROR);
    EXPECT_EQ(prompts, 0);
    // The caller's handler must be in place again afterwards, although it was not called during
    // the check.
    EXPECT_EQ(x.m.get_vector(0x24), (platform::Vector{&count_prompt, nullptr}));
    EXPECT_TRUE(p.empty());
}

TEST(Exec, SwapDirectoryIsTheFirstWritableOneOfTmpTempAndHere) {
    ExecPc x({.environment = {"TMP=/nonexistent-dir", "TEMP=SWAP"}});
    fs::create_directories(x.dir / "SWAP");
    x.start();
    Text d;
    // TMP does not exist and is passed over; TEMP is relative and comes back as a full path ending
    // in a backslash.
    ASSERT_TRUE(x.ex.find_swap_dir(d));
    EXPECT_EQ(upper(d.str()), upper(x.dos_dir() + "\\SWAP\\"));
    ::chmod((x.dir / "SWAP").c_str(), 0555);
    // SWAP still exists but has lost its write permission, so the choice falls to the current
    // directory.
    ASSERT_TRUE(x.ex.find_swap_dir(d));
    EXPECT_EQ(upper(d.str()), upper(x.dos_dir() + "\\"));
}
