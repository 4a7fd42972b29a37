// The comm stack's records come from the door's heap, which lies inside the
// program's DOS main block: memory as DOS sees it, not host allocations.
#include <gtest/gtest.h>

#include <vector>

#include "comm/comm_stack.hpp"
#include "comm/fossil_driver.hpp"
#include "platform/dos/dos.hpp"
#include "platform/dos/rtl.hpp"
#include "platform/pc.hpp"

namespace {

using platform::Machine;

struct HeapPc {
    platform::Pc pc{platform::PcSetup{
        .clock = platform::Clock::virtual_at(platform::Clock::make_us(2026, 12, 22, 12))}};
    Machine& m = pc.machine;
    platform::Dos& dos = pc.dos;
    platform::Rtl& rtl = pc.rtl;
    comm::CommStack comm{m, rtl};

    explicit HeapPc(uint32_t heap_bytes) {
        platform::LoadOptions opt;
        opt.heap_bytes = heap_bytes;
        dos.load_program(rtl, "C:\\DOORS\\HALVENOR.EXE", {}, opt);
        comm.init({&comm::FOSSIL_DRIVER, &comm::UART_DRIVER});
    }
    uint32_t main_start() const { return Machine::linear(dos.main_block(), 0); }
    uint32_t main_end() const { return main_start() + dos.main_block_size() * 16u; }
    // Every block of the chain follows the one before, and the last one is
    // the 'Z' block that ends at the top of conventional memory.
    void expect_chain_consistent() const {
        bool ok = false;
        auto chain = dos.memory_chain(&ok);
        ASSERT_TRUE(ok);
        ASSERT_FALSE(chain.empty());
        for (size_t i = 0; i + 1 < chain.size(); ++i) {
            EXPECT_EQ(chain[i].type, 'M');
            EXPECT_EQ(chain[i + 1].seg, chain[i].seg + chain[i].size + 1);
        }
        EXPECT_EQ(chain.back().type, 'Z');
        EXPECT_EQ(chain.back().seg + chain.back().size + 1, platform::MEMORY_TOP_SEG);
    }
};

TEST(HeapMemory, BlocksLieInsideTheMainBlockAndTheChainStaysWhole) {
    HeapPc pc(64 * 1024);
    pc.expect_chain_consistent();
    std::vector<void*> blocks;
    for (uint16_t size : {64, 5000, 5000, 300}) {
        void* p = nullptr;
        ASSERT_TRUE(pc.comm.alloc_block(p, size));
        ASSERT_TRUE(pc.m.in_arena(p));
        uint32_t lin = pc.m.linear_of(p);
        EXPECT_GE(lin, pc.main_start());
        EXPECT_LE(lin + size, pc.main_end());
        EXPECT_GE(lin, pc.rtl.heap_org());
        EXPECT_LE(lin + size, pc.rtl.heap_end());
        blocks.push_back(p);
    }
    // DOS blocks above the program, resized and freed, leave the heap's
    // blocks and the chain alone.
    uint16_t seg = 0, largest = 0;
    ASSERT_EQ(pc.dos.allocate(0x100, seg), 0);
    pc.expect_chain_consistent();
    ASSERT_EQ(pc.dos.resize(seg, 0x40, largest), 0);
    pc.expect_chain_consistent();
    ASSERT_EQ(pc.dos.free_block(seg), 0);
    pc.expect_chain_consistent();

    void* p = blocks[1];
    pc.comm.free_block(p, 5000);
    EXPECT_EQ(p, nullptr);  // the caller's reference is cleared
    void* again = nullptr;
    ASSERT_TRUE(pc.comm.alloc_block(again, 4000));  // the freed room is used again
    EXPECT_EQ(again, blocks[1]);
}

TEST(HeapMemory, ARequestTheHeapCannotSatisfyAnswersNone) {
    HeapPc pc(16 * 1024);
    void* p = reinterpret_cast<void*>(1);
    EXPECT_FALSE(pc.comm.alloc_block(p, 20000));
    EXPECT_EQ(p, nullptr);
    // Smaller requests still succeed until the heap is used up.
    int got = 0;
    for (void* q = nullptr; pc.comm.alloc_block(q, 5000); q = nullptr) ++got;
    EXPECT_EQ(got, 3);
    pc.expect_chain_consistent();
}

}  // namespace
