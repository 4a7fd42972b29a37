// A fresh PC for the file-transfer tests: virtual clock, DOS over a
// temporary directory (the current one), the comm stack started with the
// test line as its device layer, and the caller's port open on it.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "comm/comm_stack.hpp"
#include "comm/fossil_driver.hpp"
#include "comm/protocol.hpp"
#include "platform/pc.hpp"
#include "support/door_pc.hpp"
#include "support/test_line.hpp"

namespace transfer_test {

inline platform::PcSetup setup_in(const test_support::TempDir& dir) {
    platform::PcSetup s;
    s.clock = platform::Clock::virtual_at(test_support::noon());
    s.dos.cwd = dir.path().string();
    return s;
}

struct TransferPc {
    test_support::TempDir dir;
    platform::Pc pc{setup_in(dir)};
    platform::Machine& machine = pc.machine;
    platform::Dos& dos = pc.dos;
    platform::Rtl& rtl = pc.rtl;
    comm::CommStack comm{machine, rtl};
    test_support::TestLine line{comm};
    comm::PortRecord* port = nullptr;

    explicit TransferPc(uint16_t out_size = 5000) {
        dos.load_program(rtl, (dir.path() / "HALVENOR.EXE").string(), {});
        comm.init({&comm::FOSSIL_DRIVER, &comm::UART_DRIVER});
        line.install();
        comm.dev().dev_open(port, 1, 5000, out_size);
    }
    uint16_t status() const { return comm.get_comm_status(); }
    // The path of a file in the directory, as the door would name it.
    std::string path(const std::string& name) const { return (dir.path() / name).string(); }
};

// n bytes of deterministic noise.
inline std::string random_bytes(std::size_t n, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Two byte strings compared without printing them whole: their sizes and
// the first difference.
inline ::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                         << ", first difference at " << i;
}

}  // namespace transfer_test
