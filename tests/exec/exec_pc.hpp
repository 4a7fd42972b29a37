// A door's PC for the execution tests: DOS over a temporary directory, the
// program loaded, the memory managers as asked, the execution module
// started; helpers to look at the door's memory and at DOS's.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "exec/exec.hpp"
#include "exec/swap.hpp"
#include "platform/pc.hpp"
#include "support/files.hpp"

namespace exec_test {

namespace fs = std::filesystem;

using test_support::slurp;
using test_support::spit;

struct Options {
    uint32_t ems_kb = 0, xms_kb = 0;
    std::vector<std::string> environment{};
};

// A block of the door's as the chain shows it, with its bytes.
struct BlockImage {
    friend void PrintTo(const BlockImage& b, std::ostream* os) {
        *os << "MCB " << std::hex << b.mcb << " owner " << b.owner << " size " << b.size
            << " type " << b.type << " bytes " << std::dec << b.bytes.size();
    }
    uint16_t mcb, owner, size;
    char type;
    std::string bytes;  // the MCB and the block
    bool operator==(const BlockImage&) const = default;
};

struct ExecPc {
    explicit ExecPc(Options o = {})
        : dir(temp_.path()), pc(setup(dir, o)), m(pc.machine), ex(pc.machine, pc.rtl) {
        pc.dos.load_program(pc.rtl, dir.string() + "/HALVENOR.EXE", {});
    }
    ExecPc(const ExecPc&) = delete;
    ExecPc& operator=(const ExecPc&) = delete;

    // The module's start; a test's service over INT 21h put there before
    // is what the door found.
    void start() { ex.init(); }

    static platform::PcSetup setup(const fs::path& dir, const Options& o) {
        platform::PcSetup s;
        s.ems_kb = o.ems_kb;
        s.xms_kb = o.xms_kb;
        s.dos.cwd = dir.string();
        s.dos.environment = o.environment;
        return s;
    }
    // The directory as DOS names it.
    std::string dos_dir() { return pc.dos.dos_path(dir.string()); }

    uint16_t psp() {
        platform::Regs r;
        r.ax = platform::dos_ax(platform::dos_fn::GET_PSP_62);
        m.intr(0x21, r);
        return r.bx;
    }
    // The door's blocks (owned by its PSP) with their bytes; of the main
    // block the MCB and the resident area (the rest is the heap, whose free
    // space the run itself uses: see heap_bytes).
    std::vector<BlockImage> door_blocks() {
        std::vector<BlockImage> out;
        uint16_t p = psp();
        for (const platform::McbInfo& b : pc.dos.memory_chain()) {
            if (b.owner != p) continue;
            uint32_t bytes = b.seg + 1 == p ? (exec::RESIDENT_PARAGRAPHS + 1u) * 16u
                                            : (b.size + 1u) * 16u;
            out.push_back({b.seg, b.owner, b.size, b.type,
                           std::string(reinterpret_cast<const char*>(m.mem(b.seg, 0)), bytes)});
        }
        return out;
    }
    // The part of the heap fill_heap filled.
    std::string heap_bytes() const {
        return std::string(reinterpret_cast<const char*>(filled_), filled_size_);
    }
    // Every block of the chain: (MCB, owner, size, type).
    std::vector<platform::McbInfo> chain() { return pc.dos.memory_chain(); }
    // A DOS block of paragraphs filled with a pattern.
    uint16_t allocate_filled(uint16_t paragraphs, uint32_t seed) {
        platform::Regs r;
        r.ax = platform::dos_ax(platform::dos_fn::ALLOCATE_MEMORY);
        r.bx = paragraphs;
        m.intr(0x21, r);
        EXPECT_FALSE(r.carry);
        std::mt19937 rng(seed);
        for (uint32_t i = 0; i < paragraphs * 16u; ++i)
            m.write8(platform::Machine::linear(r.ax, 0) + i, static_cast<uint8_t>(rng()));
        return r.ax;
    }
    // The door's heap and data filled at random.
    void fill_heap(uint32_t bytes, uint32_t seed) {
        auto* p = static_cast<uint8_t*>(pc.rtl.get_mem(bytes));
        std::mt19937 rng(seed);
        for (uint32_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(rng());
        filled_ = p;
        filled_size_ = bytes;
    }

  private:
    test_support::TempDir temp_;

  public:
    fs::path dir;
    platform::Pc pc;
    platform::Machine& m;
    exec::Exec ex;
    const uint8_t* filled_ = nullptr;
    uint32_t filled_size_ = 0;
};

}  // namespace exec_test
