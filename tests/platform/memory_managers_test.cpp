// The expanded memory manager (INT 67h) and the XMS driver (INT 2Fh and its
// entry point) as a program finds and uses them, present or absent, of any
// size.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/pc.hpp"

using namespace platform;

namespace {

// Plays the part of a program that finds and calls the EMS and XMS managers, and checks the
// registers and memory they leave. Each EMS request loads AX, BX and DX, raises the interrupt and
// gets the changed registers back. XMS requests first look up the driver's entry point through INT
// 2Fh and then far call it. Each test builds its own machine with the memory sizes it needs, and
// its steps depend on order: a handle from one allocation feeds the later calls, and free counts
// are compared before and after.
Regs ems(Machine& m, uint16_t ax, uint16_t bx = 0, uint16_t dx = 0) {
    Regs r;
    r.ax = ax;
    r.bx = bx;
    r.dx = dx;
    m.intr(Ems::INTERRUPT, r);
    return r;
}

// What a program sees at offset 10 of the INT 67h vector's segment.
std::string ems_name(Machine& m) {
    Regs r;
    r.ax = dos_ax(dos_fn::GET_VECTOR, 0x67);  // the EMS vector
    m.intr(0x21, r);
    // Only the segment of the vector is used, and the length is given because the name is eight
    // characters with no terminator promised.
    return std::string(reinterpret_cast<const char*>(m.mem(r.es, 10)), 8);
}

}  // namespace

TEST(Ems, FoundByItsNameAllocatesMapsAndKeepsEachPagesBytes) {
    Pc pc(PcSetup{.ems_kb = 64});
    Machine& m = pc.machine;
    EXPECT_EQ(ems_name(m), "EMMXXXX0");
    EXPECT_EQ(ems(m, 0x4000).ah(), 0);
    Regs v = ems(m, 0x4600);
    EXPECT_EQ(v.ah(), 0);
    // The version is in BCD, so 0x40 is 4.0.
    EXPECT_EQ(v.al(), 0x40);
    Regs f = ems(m, 0x4100);
    ASSERT_EQ(f.ah(), 0);
    const uint16_t frame = f.bx;
    Regs counts = ems(m, 0x4200);
    // BX is the free count and DX the total: 64 KB in 16 KB pages gives 4.
    EXPECT_EQ(counts.bx, 4);
    EXPECT_EQ(counts.dx, 4);

    // Five exceeds the total of 4, which has its own error. After three are taken, two would fit
    // the total but not the one page left.
    EXPECT_EQ(ems(m, 0x4300, 5).ah(), 0x87);  // more than there is
    Regs a = ems(m, 0x4300, 3);
    ASSERT_EQ(a.ah(), 0);
    const uint16_t h = a.dx;
    EXPECT_EQ(ems(m, 0x4300, 2).ah(), 0x88);  // more than is free
    EXPECT_EQ(ems(m, 0x4200).bx, 1);

    // Each logical page through physical page 0 in turn, then read back.
    for (uint16_t page = 0; page < 3; ++page) {
        ASSERT_EQ(ems(m, 0x4400, page, h).ah(), 0);
        // All three logical pages are filled through the same window, so a mapping that did not
        // switch the memory would leave only the last fill.
        std::memset(m.mem(frame, 0), 'a' + page, Ems::PAGE_BYTES);
    }
    for (uint16_t page : {1, 0, 2}) {
        ASSERT_EQ(ems(m, 0x4400, page, h).ah(), 0);
        EXPECT_EQ(m.peek8(frame, 0), 'a' + page);
        EXPECT_EQ(m.peek8(frame, 0x3FFF), 'a' + page);
    }
    // Logical pages count from 0, so a handle with three pages ends at 2.
    EXPECT_EQ(ems(m, 0x4400, 3, h).ah(), 0x8A);       // no such logical page
    EXPECT_EQ(ems(m, 0x4404, 0, h).ah(), 0x8B);       // no such physical page
    EXPECT_EQ(ems(m, 0x4400, 0, h + 1).ah(), 0x83);   // no such handle
    EXPECT_EQ(ems(m, 0x4400, 0xFFFF, h).ah(), 0);     // unmapped
    EXPECT_EQ(ems(m, 0x4500, 0, h).ah(), 0);
    EXPECT_EQ(ems(m, 0x4500, 0, h).ah(), 0x83);
    EXPECT_EQ(ems(m, 0x4200).bx, 4);
}

TEST(Ems, AbsentOrZeroSizedAsConfigured) {
    Pc absent(PcSetup{});
    EXPECT_NE(ems_name(absent.machine), "EMMXXXX0");
    // Without EMS the interrupt vector itself is unset, not just the name.
    EXPECT_FALSE(absent.machine.get_vector(Ems::INTERRUPT));

    Pc big(PcSetup{.ems_kb = 32 * 1024});
    // 32 MB in 16 KB pages: 32768 / 16 = 2048.
    EXPECT_EQ(ems(big.machine, 0x4200).dx, 2048);
    EXPECT_EQ(ems(big.machine, 0x4300, 0).ah(), 0x89);
}

namespace {

// find() must succeed before call(): until then seg and off are both 0.
struct XmsCaller {
    Machine& m;
    uint16_t seg = 0, off = 0;
    bool find() {
        Regs r;
        r.ax = 0x4300;
        m.intr(0x2F, r);
        if (r.al() != 0x80) return false;
        r.ax = 0x4310;
        m.intr(0x2F, r);
        seg = r.es;
        off = r.bx;
        return true;
    }
    Regs call(uint8_t fn, uint16_t dx = 0, uint16_t ds = 0, uint16_t si = 0) {
        Regs r;
        r.set_ah(fn);
        r.dx = dx;
        r.ds = ds;
        r.si = si;
        EXPECT_TRUE(m.call_far(seg, off, r));
        return r;
    }
    // A move through a record at 0050:0000.
    Regs move(uint32_t length, uint16_t sh, uint32_t so, uint16_t dh, uint32_t doff) {
        m.poke32(0x50, xms_move::LENGTH, length);
        m.poke16(0x50, xms_move::SOURCE_HANDLE, sh);
        m.poke32(0x50, xms_move::SOURCE_OFFSET, so);
        m.poke16(0x50, xms_move::DEST_HANDLE, dh);
        m.poke32(0x50, xms_move::DEST_OFFSET, doff);
        // DS:SI points at the record just written.
        return call(xms_fn::MOVE, 0, 0x50, 0);
    }
};

}  // namespace

TEST(Xms, FoundOnTheMultiplexMovesBlocksBothWaysAndRefusesBadMoves) {
    Pc pc(PcSetup{.xms_kb = 256});
    XmsCaller x{pc.machine};
    ASSERT_TRUE(x.find());
    EXPECT_EQ(x.call(xms_fn::GET_VERSION).ax, 0x0300);
    EXPECT_EQ(x.call(xms_fn::QUERY_FREE).dx, 256);
    Regs big = x.call(xms_fn::ALLOCATE, 300);
    EXPECT_EQ(big.ax, 0);
    EXPECT_EQ(big.bl(), xms_error::ALL_ALLOCATED);
    Regs a = x.call(xms_fn::ALLOCATE, 64);
    ASSERT_EQ(a.ax, 1);
    const uint16_t h = a.dx;
    // AX is the largest free block, 256 - 64 = 192 KB.
    EXPECT_EQ(x.call(xms_fn::QUERY_FREE).ax, 192);

    // 40 KB of conventional memory out at offset 1000, back elsewhere.
    Machine& m = pc.machine;
    for (uint32_t i = 0; i < 40960; ++i) m.write8(0x20000 + i, static_cast<uint8_t>(i * 7));
    // Handle 0 means conventional memory, and the offset is then segment:offset: 0x20000000 is
    // 2000:0000, linear 0x20000.
    EXPECT_EQ(x.move(40960, 0, 0x20000000, h, 1000).ax, 1);
    EXPECT_EQ(x.move(40960, h, 1000, 0, 0x30000000).ax, 1);
    EXPECT_EQ(std::memcmp(m.mem(0x20000), m.mem(0x30000), 40960), 0);

    struct Bad {
        uint32_t length;
        uint16_t sh;
        uint32_t so;
        uint16_t dh;
        uint32_t doff;
        uint8_t error;
    };
    // Each row breaks one rule: an odd length, handles not allocated, then ranges past the 64 KB
    // block, as in 65534 + 4 = 65538 against 65536.
    for (const Bad& b : {Bad{3, 0, 0x20000000, h, 0, xms_error::INVALID_LENGTH},
                         Bad{2, 9, 0, h, 0, xms_error::INVALID_SOURCE_HANDLE},
                         Bad{2, 0, 0x20000000, 9, 0, xms_error::INVALID_DEST_HANDLE},
                         Bad{4096, h, 64 * 1024 - 2, 0, 0x30000000, xms_error::INVALID_SOURCE_OFFSET},
                         Bad{4, 0, 0x20000000, h, 64 * 1024 - 2, xms_error::INVALID_DEST_OFFSET}}) {
        Regs r = x.move(b.length, b.sh, b.so, b.dh, b.doff);
        EXPECT_EQ(r.ax, 0);
        EXPECT_EQ(r.bl(), b.error) << b.length << " " << b.sh << " " << b.dh;
    }
    EXPECT_EQ(x.call(xms_fn::FREE, h).ax, 1);
    Regs again = x.call(xms_fn::FREE, h);
    EXPECT_EQ(again.ax, 0);
    EXPECT_EQ(again.bl(), xms_error::INVALID_HANDLE);
    EXPECT_EQ(x.call(xms_fn::QUERY_FREE).dx, 256);
}

TEST(Xms, AbsentLeavesTheMultiplexToTheOthers) {
    Pc pc(PcSetup{});
    XmsCaller x{pc.machine};
    EXPECT_FALSE(x.find());
    // The time-slice release still answers behind an installed driver.
    Pc with(PcSetup{.xms_kb = 1024});
    Regs r;
    r.ax = 0x1680;
    with.machine.intr(0x2F, r);
    // AL went in as 0x80, so 0 shows that a handler answered.
    EXPECT_EQ(r.al(), 0);
}
