// The door's memory swapped out around a child and brought back: with
// expanded memory, extended memory or a swap file, every byte and every
// block of the door is back afterwards although the freed memory was
// overwritten meanwhile; and each way it can fail.
#include "exec/swap.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "tests/exec/exec_pc.hpp"

using namespace exec;
using namespace exec_test;
using platform::Regs;
using platform::Text;

namespace {

// A service over DOS that sees each EXEC call first.
struct ExecSpy {
    ExecPc& x;
    // Copied before the constructor installs the spy's own vector, so service can hand each call
    // on to the DOS that was there.
    platform::Vector dos;
    std::function<void(Regs&)> on_exec;
    // When false, on_exec stands in for the child: DOS never sees the EXEC call and no program is
    // started.
    bool pass_on = true;
    // The vector keeps this object's address as its context, so the spy must stay in place as long
    // as INT 21h may be called.
    explicit ExecSpy(ExecPc& pc) : x(pc), dos(pc.m.get_vector(0x21)) {
        pc.m.set_vector(0x21, {&ExecSpy::service, this});
    }
    static void service(void* ctx, Regs& r) {
        auto* s = static_cast<ExecSpy*>(ctx);
        // AH 4Bh is DOS's EXEC. Other functions, and EXEC while no on_exec is set, go straight on
        // to DOS.
        if (r.ah() == 0x4B && s->on_exec) {
            s->on_exec(r);
            if (!s->pass_on) {
                // A clear carry is DOS's sign of success, so the caller goes on to bring the door
                // back as if a child had run.
                r.carry = false;
                return;
            }
        }
        s->dos.fn(s->dos.ctx, r);
    }
};

// Everything free in conventional memory overwritten, as a child would.
void poison_free_memory(ExecPc& x) {
    // Owner 0 marks a free block. Its header takes the paragraph at b.seg, so filling starts one
    // paragraph on and leaves the chain intact; sizes count paragraphs, so a block of 3 gets 48
    // bytes.
    for (const platform::McbInfo& b : x.chain())
        if (b.owner == 0) std::memset(x.m.mem(b.seg + 1, 0), 0xCC, b.size * 16u);
}

// A door with its heap used, two blocks of its own, an environment copy.
void use_memory(ExecPc& x) {
    x.fill_heap(20000, 1);
    x.allocate_filled(100, 2);
    x.allocate_filled(37, 3);
    x.ex.put_env("SWAPPED=yes");
}

// Names with a leading dot are listed too, so a hidden swap file is counted like a plain one. A
// missing directory throws, which is why the tests create SWAP even for cases that use no file.
std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    return out;
}

}  // namespace

// Each case takes an image of the blocks and the heap, checks from inside the EXEC call what is
// left in memory, spoils the freed part, and compares the images once exec_program has returned.
TEST(Swap, TheDoorComesBackByteForByteFromEachMedium) {
    struct Case {
        const char* what;
        uint32_t ems_kb, xms_kb;
        uint16_t flags;
        // The medium expected to be in use while the child runs, given the memory sizes and flags
        // of the case.
        int method;
        bool hidden;
    };
    const Case cases[] = {
        {"expanded memory first", 4096, 8192, DOOR_SWAP_FLAGS, SWAP_EMS, false},
        {"extended memory first", 4096, 8192, DOOR_SWAP_FLAGS | EXEC_XMS_FIRST, SWAP_XMS, false},
        {"extended memory alone", 0, 8192, DOOR_SWAP_FLAGS, SWAP_XMS, false},
        {"a swap file", 0, 0, DOOR_SWAP_FLAGS, SWAP_FILE, false},
        {"a hidden swap file", 0, 0, DOOR_SWAP_FLAGS | EXEC_FILE_HIDDEN, SWAP_FILE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExecPc x({.ems_kb = c.ems_kb, .xms_kb = c.xms_kb, .environment = {"TMP=SWAP"}});
        fs::create_directories(x.dir / "SWAP");
        ExecSpy spy(x);
        x.start();
        use_memory(x);
        const std::vector<BlockImage> before = x.door_blocks();
        const std::string heap = x.heap_bytes();
        ASSERT_EQ(before.size(), 4u);  // environment, main block, two further blocks
        const uint16_t psp = x.psp();

        // Shows that the checks in on_exec took place; without it a case in which EXEC was never
        // called could pass them unnoticed.
        bool ran = false;
        spy.on_exec = [&](Regs& r) {
            ran = true;
            // Only the resident area (and the child's environment behind it) is left.
            std::vector<BlockImage> now = x.door_blocks();
            // A failed ASSERT leaves only this lambda: the EXEC call still goes on to DOS, but the
            // free memory is then not overwritten.
            ASSERT_EQ(now.size(), 1u);
            // A block's header lies one paragraph below its memory, and the main block's memory
            // begins with the PSP.
            EXPECT_EQ(now[0].mcb, psp - 1);
            // The 64 paragraphs, 1024 bytes, are room for the child's environment behind the
            // resident area.
            EXPECT_LT(now[0].size, RESIDENT_PARAGRAPHS + 64);
            EXPECT_EQ(platform::Psp(x.m, psp).environment(),
                      0);  // the door's environment block is gone
            // ES:BX points at EXEC's parameter block, whose first word is the segment of the
            // child's environment.
            uint16_t child_env = x.m.peek16(r.es, r.bx);
            EXPECT_EQ(child_env, psp + RESIDENT_PARAGRAPHS);
            // The length is given because zero bytes separate the environment's strings; a string
            // built from the pointer alone would end after the first variable.
            std::string env(reinterpret_cast<const char*>(x.m.mem(child_env, 0)), 2000);
            EXPECT_NE(env.find("SWAPPED=yes"), std::string::npos);
            EXPECT_EQ(x.pc.ems.handles_in_use(), c.method == SWAP_EMS ? 1u : 0u);
            EXPECT_EQ(x.pc.xms.handles_in_use(), c.method == SWAP_XMS ? 1u : 0u);
            auto files = files_in(x.dir / "SWAP");
            if (c.method == SWAP_FILE) {
                ASSERT_EQ(files.size(), 1u);
                EXPECT_EQ(files[0].filename().string()[0] == '.', c.hidden);
                // Reserved to its full size before anything was written.
                EXPECT_EQ(fs::file_size(files[0]), x.ex.swap.total_paragraphs * 16u);
            } else {
                EXPECT_TRUE(files.empty());
            }
            // Done before DOS gets the call, so the door cannot pass the later comparison on bytes
            // that merely stayed in the freed memory. The child's environment lies in a block
            // still owned and is not touched.
            poison_free_memory(x);
        };
        // With 0xFFFF here the door is swapped out; WithEnoughMemoryFreeTheChildRunsWithoutASwap
        // passes 16 with the same kind of flags and expects no swap.
        uint16_t result = x.ex.exec_program("", "/C exit 3", c.flags, 0xFFFF, true);
        EXPECT_TRUE(ran);
        EXPECT_EQ(result, 0x0003);
        EXPECT_EQ(x.door_blocks(), before);
        // Compared inside EXPECT_TRUE, so that a difference does not print the whole heap.
        EXPECT_TRUE(x.heap_bytes() == heap);
        EXPECT_TRUE(files_in(x.dir / "SWAP").empty());
        EXPECT_EQ(x.pc.ems.handles_in_use(), 0u);
        EXPECT_EQ(x.pc.xms.handles_in_use(), 0u);
        EXPECT_EQ(x.ex.get_env("SWAPPED").str(), "yes");
    }
}

// No put_env is called here, so the door has no environment copy to hand over. The child gets
// DOS's copy of the parent's environment, which therefore has to stay in memory.
TEST(Swap, WithoutAnEnvironmentCopyTheDoorsEnvironmentStaysForTheChild) {
    ExecPc x({.ems_kb = 1024});
    ExecSpy spy(x);
    x.start();
    x.fill_heap(5000, 4);
    const std::vector<BlockImage> before = x.door_blocks();
    const std::string heap = x.heap_bytes();
    const uint16_t env = platform::Psp(x.m, x.psp()).environment();
    spy.on_exec = [&](Regs& r) {
        EXPECT_EQ(x.m.peek16(r.es, r.bx), 0);  // the child inherits
        EXPECT_EQ(platform::Psp(x.m, x.psp()).environment(), env);
        // The environment block and the shortened main block.
        EXPECT_EQ(x.door_blocks().size(), 2u);
        poison_free_memory(x);
    };
    EXPECT_EQ(x.ex.exec_program("", "/C exit 0", DOOR_SWAP_FLAGS, 0xFFFF, true), 0);
    EXPECT_EQ(x.door_blocks(), before);
    EXPECT_TRUE(x.heap_bytes() == heap);
}

// The cases fail at different stages, from the choice of a medium to the EXEC call itself. After
// each one the blocks, the heap, the expanded memory handles and the standard output must be as
// before.
TEST(Swap, FailuresBeforeTheChildLeaveTheDoorAsItWas) {
    struct Case {
        const char* what;
        uint32_t ems_kb;
        uint16_t flags;
        std::string program, parameters;
        std::function<void(ExecPc&)> sabotage;  // in the check hook, before the swap
        // A RESULT_ base, in some cases with a DOS error or a small number added, so one value
        // tells both the stage and the reason.
        uint16_t result;
    };
    const Case cases[] = {
        {"no memory manager and no file allowed", 0, EXEC_SWAP_EMS | EXEC_SWAP_XMS, "",
         "/C exit 0", nullptr, RESULT_SWAP_PREPARATION + 1},
        {"a read-only output file", 1024, DOOR_SWAP_FLAGS, "", "/C echo x >ro.txt", nullptr,
         RESULT_BAD_REDIRECTION + platform::DOS_ACCESS_DENIED},
        {"a missing input file", 1024, DOOR_SWAP_FLAGS, "", "/C cat <none.txt", nullptr,
         RESULT_BAD_REDIRECTION + platform::DOS_FILE_NOT_FOUND},
        {"a DOS program", 1024, DOOR_SWAP_FLAGS, "GAME.EXE", "", nullptr,
         RESULT_EXEC_FAILED + platform::DOS_BAD_FORMAT},
        {"the chain ends early", 1024, DOOR_SWAP_FLAGS, "", "/C exit 0",
         [](ExecPc& x) { x.m.poke8(x.ex.swap.first_further_mcb, 0, 'Z'); },
         RESULT_CHAIN_BROKEN},
        {"the expanded memory goes away", 1024, DOOR_SWAP_FLAGS, "", "/C exit 0",
         [](ExecPc& x) {
             Regs r;
             // Function 45h of the expanded memory manager releases the handle in DX. The handle
             // is already allocated when the check hook runs, so the swap-out that follows finds
             // it gone.
             r.ax = 0x4500;
             r.dx = x.ex.swap.handle;
             x.m.intr(0x67, r);
         },
         RESULT_SWAP_OUT_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExecPc x({.ems_kb = c.ems_kb});
        spit(x.dir / "ro.txt", "keep");
        ::chmod((x.dir / "ro.txt").c_str(), 0444);
        // The length keeps the two zero bytes, which would otherwise end the string. The MZ
        // signature is what marks the file as a DOS image.
        spit(x.dir / "GAME.EXE", std::string("MZ\0\0", 4));
        ::chmod((x.dir / "GAME.EXE").c_str(), 0755);
        x.start();
        use_memory(x);
        const std::vector<BlockImage> before = x.door_blocks();
        const std::string heap = x.heap_bytes();
        // The hook takes a plain function and a context pointer, so the case and the machine
        // travel in this struct.
        struct Hook {
            ExecPc* x;
            const Case* c;
            uint8_t saved;
            static uint16_t fn(void* ctx, int, int, const Text&, const Text&) {
                auto* h = static_cast<Hook*>(ctx);
                // Read before the sabotage, as the broken chain case overwrites this very byte and
                // the test has to put it back.
                h->saved = h->x->m.peek8(h->x->ex.swap.first_further_mcb, 0);
                if (h->c->sabotage) h->c->sabotage(*h->x);
                // Zero lets exec_program go on to the swap; the failures after the hook could not
                // be reached otherwise.
                return 0;
            }
        } hook{&x, &c, 0};
        x.ex.exec_check_hook = {&Hook::fn, &hook};
        EXPECT_EQ(x.ex.exec_program(Text(c.program), Text(c.parameters), c.flags, 0xFFFF, true),
                  c.result);
        // A 'Z' marks the last block of the chain, so with it left in place door_blocks would miss
        // the block behind this one.
        if (c.result == RESULT_CHAIN_BROKEN) x.m.poke8(x.ex.swap.first_further_mcb, 0, hook.saved);
        EXPECT_EQ(x.door_blocks(), before);
        EXPECT_TRUE(x.heap_bytes() == heap);
        EXPECT_EQ(x.pc.ems.handles_in_use(), 0u);
        EXPECT_EQ(x.pc.dos.host_fd(1), 1);  // the standard output is the door's own
        EXPECT_EQ(slurp(x.dir / "ro.txt"), "keep");
    }
}

TEST(Swap, ASwapFileThatDoesNotFitIsNoSwapSpace) {
    ExecPc x({.environment = {"TMP=SWAP"}});
    fs::create_directories(x.dir / "SWAP");
    x.start();
    use_memory(x);
    // The drive holds less than the door: the file's reservation fails.
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
    // without privileges.
    struct rlimit small = old;
    small.rlim_cur = 64 * 1024;
    // By default SIGXFSZ ends the process; ignored, growing a file past the 65536 bytes fails with
    // an error that the swap code can report.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &small);
    // Only the file is allowed, so no other medium can step in. The limit holds for the whole
    // process and is lifted again before anything is checked.
    uint16_t result = x.ex.exec_program("", "/C exit 0", EXEC_SWAP_FILE, 0xFFFF, true);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(result, RESULT_SWAP_PREPARATION + 1);
    // The attempt must not leave a partly reserved file behind.
    EXPECT_TRUE(files_in(x.dir / "SWAP").empty());
}

TEST(Swap, WithEnoughMemoryFreeTheChildRunsWithoutASwap) {
    ExecPc x({.ems_kb = 1024});
    ExecSpy spy(x);
    x.start();
    use_memory(x);
    const std::vector<BlockImage> before = x.door_blocks();
    spy.on_exec = [&](Regs& r) {
        // Nothing given up: the same blocks (the resident area holds the
        // EXEC call's parameters meanwhile).
        std::vector<BlockImage> now = x.door_blocks();
        ASSERT_EQ(now.size(), before.size());
        for (size_t i = 0; i < now.size(); ++i) {
            EXPECT_EQ(now[i].mcb, before[i].mcb);
            EXPECT_EQ(now[i].size, before[i].size);
            // Block 1 is the main block, after the environment; its resident area is in use during
            // EXEC, so only its place and size are compared.
            if (i != 1) {
                EXPECT_TRUE(now[i] == before[i]);
            }
        }
        // Expanded memory is present and allowed by the flags, yet none is taken when no swap is
        // needed.
        EXPECT_EQ(x.pc.ems.handles_in_use(), 0u);
        // The environment block itself, on its paragraph.
        uint16_t env = x.m.peek16(r.es, r.bx);
        EXPECT_NE(std::string(reinterpret_cast<const char*>(x.m.mem(env, 0)), 200).find("SWAPPED=yes"),
                  std::string::npos);
    };
    EXPECT_EQ(x.ex.exec_program("", "/C exit 5", DOOR_SWAP_FLAGS, 16, true), 5);
    EXPECT_EQ(x.door_blocks(), before);
}

TEST(SwapDeathTest, RunAndEndEndsWithTheChildsExitCode) {
    // This style starts the test program afresh for the death test instead of going on in a bare
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ExecPc x;
            x.start();
            x.ex.exec_program("", "/C exit 6", 0, 0xFFFF, true);
            std::_Exit(77);  // not reached
        },
        ::testing::ExitedWithCode(6), "");
}

TEST(Swap, OnlyTheThreeMediaSwap) {
    ExecPc x({.ems_kb = 1024});
    x.start();
    // Called directly, past exec_program's own choice of a medium, with a number that is none of
    // the three methods.
    EXPECT_EQ(spawn_swapped(x.ex, 3, "Z:\\COMMAND.COM", "", {}, {}), RESULT_BAD_METHOD);
}

// A door that cannot come back ends the process at once, without its own
// end handlers.
TEST(SwapDeathTest, FailuresToComeBackEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        uint32_t ems_kb, xms_kb;
        std::function<void(ExecPc&)> sabotage;  // while the child runs
        int code;
    };
    const Case cases[] = {
        {"the expanded memory went away", 1024, 0,
         [](ExecPc& x) {
             Regs r;
             // Released only after the swap-out, so the door's saved bytes are lost and the
             // swap-in has nothing to read.
             r.ax = 0x4500;
             r.dx = x.ex.swap.handle;
             x.m.intr(0x67, r);
         },
         255},
        {"the extended memory went away", 0, 1024,
         [](ExecPc& x) {
             Regs r;
             // XMS function 0Ah frees the block whose handle is in DX. The driver is reached
             // through a far call to its entry point, not through an interrupt.
             r.set_ah(0x0A);
             r.dx = x.ex.swap.handle;
             x.m.call_far(x.ex.swap.xms_entry_seg, x.ex.swap.xms_entry_off, r);
         },
         0},
        {"the swap file went away", 0, 0,
         [](ExecPc& x) {
             for (auto& f : files_in(x.dir / "SWAP")) fs::remove(f);
         },
         255},
        {"a block's place was taken", 1024, 0,
         [](ExecPc& x) {
             // Past what the main block gives up, the next free block (a
             // block of the door's before) is someone else's now.
             int free_seen = 0;
             for (auto& b : x.chain())
                 if (b.seg > x.psp() && b.owner == 0 && ++free_seen == 2) {
                     // Offset 1 of a block's header is its owner word; a nonzero value makes the
                     // block count as taken.
                     x.m.poke16(b.seg, 1, 0x0042);
                     break;
                 }
         },
         255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The body runs in a process of its own, so each case builds its machine there. Exit code
        // 77 would mean that exec_program had returned.
        EXPECT_EXIT(
            {
                ExecPc x({.ems_kb = c.ems_kb, .xms_kb = c.xms_kb, .environment = {"TMP=SWAP"}});
                fs::create_directories(x.dir / "SWAP");
                ExecSpy spy(x);
                x.start();
                use_memory(x);
                spy.pass_on = false;
                spy.on_exec = [&](Regs&) { c.sabotage(x); };
                x.pc.rtl.run([&] { x.ex.exec_program("", "/C exit 0", DOOR_SWAP_FLAGS, 0xFFFF, true); });
                std::_Exit(77);  // not reached
            },
            ::testing::ExitedWithCode(c.code), "");
    }
}
