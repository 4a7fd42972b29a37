// Conventional memory: the chain of memory control blocks, allocate,
// resize and free with DOS's answers, and the program's set-up (environment,
// PSP, main block, heap).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/dos/dos.hpp"
#include "platform/dos/rtl.hpp"
#include "platform/pc.hpp"

using namespace platform;

namespace {

class DosMemory : public ::testing::Test {
protected:
    static PcSetup setup() {
        PcSetup s{.clock = Clock::virtual_at(0)};
        s.dos.cwd = "/srv/bbs";
        s.dos.environment = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/home/sysop", "broken",
                             "TERM=xterm"};
        return s;
    }
    void load(std::vector<std::string> args = {"-N1", "x"}) {
        dos.load_program(rtl, "/srv/bbs/halvenor", args);
    }
    Regs mem(uint8_t ah, uint16_t bx, uint16_t es = 0) {
        Regs r;
        r.set_ah(ah);
        r.bx = bx;
        r.es = es;
        m.intr(0x21, r);
        return r;
    }
    // The chain is whole: it ends in 'Z' at 640 KB and no two free blocks
    // are counted apart from what the walker sees.
    void expect_chain_ok() {
        bool ok = false;
        auto chain = dos.memory_chain(&ok);
        EXPECT_TRUE(ok);
        ASSERT_FALSE(chain.empty());
        EXPECT_EQ(chain.back().type, 'Z');
        EXPECT_EQ(chain.back().seg + chain.back().size + 1, MEMORY_TOP_SEG);
    }
    const McbInfo* block(uint16_t seg) {
        static McbInfo found;
        for (auto& b : dos.memory_chain())
            if (b.seg + 1 == seg) return &(found = b);
        return nullptr;
    }
    // The largest request that could succeed: runs of adjacent free blocks.
    uint16_t largest_free() {
        uint32_t best = 0, run = 0;
        bool in_run = false;
        for (auto& b : dos.memory_chain()) {
            if (b.owner == 0) {
                run = in_run ? run + 1 + b.size : b.size;
                in_run = true;
                best = std::max(best, run);
            } else {
                in_run = false;
            }
        }
        return static_cast<uint16_t>(best);
    }

    Pc pc{setup()};
    Machine& m = pc.machine;
    Dos& dos = pc.dos;
    Rtl& rtl = pc.rtl;
};

}  // namespace

TEST_F(DosMemory, TheProgramGetsEnvironmentPspAndMainBlock) {
    load();
    expect_chain_ok();
    uint16_t psp = dos.psp();
    Regs r = mem(0x62, 0);
    EXPECT_EQ(r.bx, psp);
    EXPECT_EQ(block(psp)->owner, psp);
    EXPECT_EQ(block(dos.env_segment())->owner, psp);
    EXPECT_EQ(m.peek16(psp, 0x2C), dos.env_segment());
    EXPECT_EQ(m.peek8(psp, 0), 0xCD);
    EXPECT_EQ(m.peek16(psp, 0x02), psp + dos.main_block_size());
    std::string tail(reinterpret_cast<char*>(m.mem(psp, 0x81)), m.peek8(psp, 0x80));
    EXPECT_EQ(tail, " -N1 x");
    EXPECT_EQ(m.peek8(psp, static_cast<uint16_t>(0x81 + tail.size())), 0x0D);
    // The MCB carries the program's name.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m.mem(psp - 1, 8)), 8),
              std::string("HALVENOR", 8));

    // The environment: the host's, PATH as a ";"-list, COMSPEC added, then
    // the program's path after the double zero.
    const char* e = reinterpret_cast<const char*>(m.mem(dos.env_segment(), 0));
    std::vector<std::string> strings;
    while (*e) {
        strings.emplace_back(e);
        e += strings.back().size() + 1;
    }
    EXPECT_EQ(strings,
              (std::vector<std::string>{"PATH=/usr/local/bin;/usr/bin;/bin", "HOME=/home/sysop",
                                        "TERM=xterm", "COMSPEC=Z:\\COMMAND.COM"}));
    EXPECT_EQ(e[1], 1);
    EXPECT_EQ(e[2], 0);
    EXPECT_STREQ(e + 3, "C:\\srv\\bbs\\halvenor");
    EXPECT_EQ(rtl.program_path, "C:\\srv\\bbs\\halvenor");
    EXPECT_EQ(rtl.param_count(), 2);
    EXPECT_EQ(rtl.param_str(1), "-N1");

    // The heap lies inside the main block, above the image, with the
    // library's data area between.
    uint32_t block_start = static_cast<uint32_t>(psp) << 4;
    uint32_t block_end = static_cast<uint32_t>(psp + dos.main_block_size()) << 4;
    EXPECT_GE(rtl.heap_org(), block_start + 0x100 + 0x8000);
    EXPECT_LE(rtl.heap_end(), block_end);
    EXPECT_GT(rtl.heap_end() - rtl.heap_org(), 256u * 1024);
    EXPECT_GE(rtl.data_area(), block_start + 88 * 16);  // beyond what a swap keeps resident
    EXPECT_LE(rtl.data_area() + Rtl::DATA_AREA_SIZE, rtl.heap_org());
    void* p = rtl.get_mem(1000);
    uint32_t lin = m.linear_of(p);
    EXPECT_GE(lin, rtl.heap_org());
    EXPECT_LE(lin + 1000, block_end);
    // Memory stays free above the main block for further DOS blocks.
    EXPECT_GT(largest_free(), 0x1000);
}

TEST_F(DosMemory, AnExistingComspecIsKept) {
    DosConfig c;
    c.environment = {"COMSPEC=C:\\DOS\\COMMAND.COM /E:1024"};
    Dos d(m, c);
    d.load_program(rtl, "C:\\DOOR\\DOOR.EXE", {});
    const char* e = reinterpret_cast<const char*>(m.mem(d.env_segment(), 0));
    EXPECT_STREQ(e, "COMSPEC=C:\\DOS\\COMMAND.COM /E:1024");
    EXPECT_EQ(e[std::strlen(e) + 1], 0);
    EXPECT_EQ(m.peek8(d.psp(), 0x80), 0);
}

TEST_F(DosMemory, AllocateResizeAndFreeKeepTheChainWhole) {
    load();
    Regs a = mem(0x48, 0x100);
    ASSERT_FALSE(a.carry);
    Regs b = mem(0x48, 0x200);
    ASSERT_FALSE(b.carry);
    EXPECT_EQ(b.ax, a.ax + 0x101);
    EXPECT_EQ(block(a.ax)->owner, dos.psp());
    expect_chain_ok();

    // Shrink, grow back into the freed space, then too far.
    EXPECT_FALSE(mem(0x4A, 0x80, a.ax).carry);
    expect_chain_ok();
    EXPECT_EQ(block(a.ax)->size, 0x80);
    EXPECT_FALSE(mem(0x4A, 0x100, a.ax).carry);
    EXPECT_EQ(block(a.ax)->size, 0x100);
    Regs r = mem(0x4A, 0x101, a.ax);
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.ax, DOS_INSUFFICIENT_MEMORY);
    EXPECT_EQ(r.bx, 0x100);

    // A request too large answers 8 and the largest block.
    r = mem(0x48, 0xFFFF);
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.ax, DOS_INSUFFICIENT_MEMORY);
    EXPECT_EQ(r.bx, largest_free());
    Regs all = mem(0x48, r.bx);
    EXPECT_FALSE(all.carry);
    EXPECT_EQ(mem(0x48, 1).ax, DOS_INSUFFICIENT_MEMORY);

    // Freed blocks join again when they are needed.
    EXPECT_FALSE(mem(0x49, 0, a.ax).carry);
    EXPECT_FALSE(mem(0x49, 0, b.ax).carry);
    expect_chain_ok();
    Regs big = mem(0x48, 0x301);
    EXPECT_FALSE(big.carry);
    EXPECT_EQ(big.ax, a.ax);
    expect_chain_ok();

    // Not a block: 9. A broken chain: 7.
    EXPECT_EQ(mem(0x49, 0, a.ax + 5).ax, DOS_BAD_BLOCK);
    EXPECT_EQ(mem(0x4A, 0x10, a.ax + 5).ax, DOS_BAD_BLOCK);
    m.poke8(static_cast<uint16_t>(all.ax - 1), 0, 'X');
    EXPECT_EQ(mem(0x48, 1).ax, DOS_CHAIN_DESTROYED);
    bool ok = true;
    dos.memory_chain(&ok);
    EXPECT_FALSE(ok);
}

TEST_F(DosMemory, TheMainBlockShrinksForAChildAndGrowsBack) {
    load();
    uint16_t size = dos.main_block_size();
    EXPECT_FALSE(mem(0x4A, 88, dos.psp()).carry);
    expect_chain_ok();
    Regs child = mem(0x48, 0x2000);  // what a child would take from the freed space
    EXPECT_FALSE(child.carry);
    EXPECT_EQ(child.ax, dos.psp() + 89);
    mem(0x49, 0, child.ax);
    EXPECT_FALSE(mem(0x4A, size, dos.psp()).carry);
    EXPECT_EQ(dos.main_block_size(), size);
    expect_chain_ok();
}

TEST_F(DosMemory, TheListOfListsLeadsToTheFirstBlock) {
    load();
    Regs r;
    r.set_ah(platform::dos_fn::LIST_OF_LISTS);
    m.intr(0x21, r);
    uint16_t first = m.peek16(r.es, static_cast<uint16_t>(r.bx - 2));
    EXPECT_EQ(first, dos.memory_chain().front().seg);
    EXPECT_EQ(m.peek8(first, 0), 'M');
    EXPECT_EQ(m.peek16(first, 1), DOS_OWNER);
}

// A variable the machine sets once the program runs goes into the room kept
// in its environment, replacing one of the same name; the program's path
// after the strings stays. Without room it is refused and nothing changes.
TEST(DosEnvironment, AVariableSetWhileTheProgramRunsFitsTheRoomKeptForIt) {
    auto strings_and_path = [](Machine& m, Dos& dos) {
        const char* e = reinterpret_cast<const char*>(m.mem(dos.env_segment(), 0));
        std::vector<std::string> out;
        while (*e) {
            out.emplace_back(e);
            e += out.back().size() + 1;
        }
        out.push_back(std::string("path:") + (e + 3));
        return out;
    };
    for (uint16_t room : {uint16_t{0}, uint16_t{32}}) {
        SCOPED_TRACE(room);
        PcSetup s{.clock = Clock::virtual_at(0)};
        s.dos.cwd = "/srv/bbs";
        s.dos.environment = {"HOME=/home/sysop", "VORLIX_CHARSET="};
        s.dos.environment_room = room;
        Pc pc(std::move(s));
        pc.dos.load_program(pc.rtl, "/srv/bbs/halvenor", {});
        auto before = strings_and_path(pc.machine, pc.dos);
        bool fits = pc.dos.set_program_variable("VORLIX_CHARSET", "utf8");
        EXPECT_EQ(fits, room != 0);
        if (!fits) {
            EXPECT_EQ(strings_and_path(pc.machine, pc.dos), before);
            continue;
        }
        EXPECT_TRUE(pc.dos.set_program_variable("VORLIX_CHARSET", "utf8"));  // again: replaced
        EXPECT_EQ(strings_and_path(pc.machine, pc.dos),
                  (std::vector<std::string>{"HOME=/home/sysop", "COMSPEC=Z:\\COMMAND.COM",
                                            "VORLIX_CHARSET=utf8", "path:C:\\srv\\bbs\\halvenor"}));
    }
}
