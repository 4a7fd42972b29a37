// The extended memory (XMS 3.0) driver: INT 2Fh AX=4300h says it is there,
// 4310h gives its far entry point, and the program calls that with the
// function in AH. Extended memory blocks live in host memory; block moves
// go between them and conventional memory (handle 0, offset as seg:off).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "platform/pc/machine.hpp"

namespace platform {

// XMS driver functions (AH at the entry point).
namespace xms_fn {
constexpr uint8_t GET_VERSION = 0x00;
constexpr uint8_t QUERY_FREE = 0x08;
constexpr uint8_t ALLOCATE = 0x09;
constexpr uint8_t FREE = 0x0A;
constexpr uint8_t MOVE = 0x0B;
constexpr uint8_t HANDLE_INFO = 0x0E;
}  // namespace xms_fn

// XMS error codes (BL when AX = 0).
namespace xms_error {
constexpr uint8_t NOT_IMPLEMENTED = 0x80;
constexpr uint8_t ALL_ALLOCATED = 0xA0;
constexpr uint8_t NO_HANDLES = 0xA1;
constexpr uint8_t INVALID_HANDLE = 0xA2;
constexpr uint8_t INVALID_SOURCE_HANDLE = 0xA3;
constexpr uint8_t INVALID_SOURCE_OFFSET = 0xA4;
constexpr uint8_t INVALID_DEST_HANDLE = 0xA5;
constexpr uint8_t INVALID_DEST_OFFSET = 0xA6;
constexpr uint8_t INVALID_LENGTH = 0xA7;
}  // namespace xms_error

// The move record at DS:SI of function 0Bh.
namespace xms_move {
constexpr uint16_t LENGTH = 0;       // 32-bit, even
constexpr uint16_t SOURCE_HANDLE = 4;
constexpr uint16_t SOURCE_OFFSET = 6;  // 32-bit; seg:off for handle 0
constexpr uint16_t DEST_HANDLE = 10;
constexpr uint16_t DEST_OFFSET = 12;
constexpr uint16_t SIZE = 16;
}  // namespace xms_move

class Xms {
  public:
    static constexpr uint16_t ENTRY_SEG = 0xC800, ENTRY_OFF = 0x0040;
    static constexpr int MAX_HANDLES = 32;

    Xms(Machine& m, uint32_t kb);
    ~Xms();
    Xms(const Xms&) = delete;
    Xms& operator=(const Xms&) = delete;

    // Takes INT 2Fh (other multiplex calls go on to the vector it found) and
    // puts the driver at its entry point.
    void install();
    // A call of the driver, as a far call to the entry point makes it.
    void call(Regs& r);

    uint32_t free_kb() const;
    size_t handles_in_use() const { return blocks_.size(); }

  private:
    static void int2f(void* ctx, Regs& r);
    static void entry(void* ctx, Regs& r);
    uint8_t move(uint16_t seg, uint16_t off);
    // The bytes at (handle, offset) for length bytes, or nullptr.
    uint8_t* locate(uint16_t handle, uint32_t offset, uint32_t length);

    Machine& m_;
    uint32_t total_kb_;
    std::map<uint16_t, std::vector<uint8_t>> blocks_;
    Vector saved2f_{};
    bool installed_ = false;
};

}  // namespace platform
