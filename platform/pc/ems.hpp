// The expanded memory manager (LIM EMS 4.0) behind INT 67h: 16 KB logical
// pages in host memory, allocated to handles, mapped into the four physical
// pages of the page frame at D000h. Its device header carries the driver's
// name "EMMXXXX0" at offset 10 of the segment its vector points into, which
// is how a program knows it is there.
//
// Mapping copies: the frame holds the bytes of the pages mapped into it, and
// a page mapped out takes the frame's bytes with it, so what a program wrote
// through the frame is what it reads back when it maps the page again.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "platform/pc/machine.hpp"

namespace platform {

// EMS status codes (AH).
namespace ems_status {
constexpr uint8_t OK = 0x00;
constexpr uint8_t INVALID_HANDLE = 0x83;
constexpr uint8_t UNKNOWN_FUNCTION = 0x84;
constexpr uint8_t NO_MORE_HANDLES = 0x85;
constexpr uint8_t NOT_ENOUGH_TOTAL = 0x87;
constexpr uint8_t NOT_ENOUGH_FREE = 0x88;
constexpr uint8_t ZERO_PAGES = 0x89;
constexpr uint8_t LOGICAL_PAGE_OUT_OF_RANGE = 0x8A;
constexpr uint8_t PHYSICAL_PAGE_OUT_OF_RANGE = 0x8B;
}  // namespace ems_status

// EMS functions (AH of INT 67h).
namespace ems_fn {
constexpr uint8_t GET_STATUS = 0x40;
constexpr uint8_t GET_PAGE_FRAME = 0x41;
constexpr uint8_t GET_PAGE_COUNTS = 0x42;
constexpr uint8_t ALLOCATE_PAGES = 0x43;
constexpr uint8_t MAP_PAGE = 0x44;
constexpr uint8_t DEALLOCATE_PAGES = 0x45;
constexpr uint8_t GET_VERSION = 0x46;
constexpr uint8_t GET_HANDLE_COUNT = 0x4B;
}  // namespace ems_fn

class Ems {
  public:
    static constexpr uint8_t INTERRUPT = 0x67;
    static constexpr uint16_t PAGE_FRAME_SEG = 0xD000;
    static constexpr uint16_t DEVICE_SEG = 0xC800;  // the driver's header
    static constexpr uint16_t NAME_OFFSET = 0x000A;
    static constexpr uint32_t PAGE_BYTES = 16 * 1024;
    static constexpr int PHYSICAL_PAGES = 4;
    static constexpr uint16_t UNMAP = 0xFFFF;
    static constexpr int MAX_HANDLES = 255;

    // kb of expanded memory (whole 16 KB pages).
    Ems(Machine& m, uint32_t kb);
    ~Ems();
    Ems(const Ems&) = delete;
    Ems& operator=(const Ems&) = delete;

    // Takes INT 67h and writes the device header.
    void install();
    void call(Regs& r);

    uint16_t free_pages() const;
    size_t handles_in_use() const { return handles_.size(); }

  private:
    using Page = std::vector<uint8_t>;
    struct Mapping {
        uint16_t handle = 0;
        uint16_t logical = UNMAP;
    };
    static void int67(void* ctx, Regs& r);
    uint8_t allocate(uint16_t pages, uint16_t& handle);
    uint8_t map(uint8_t physical, uint16_t logical, uint16_t handle);
    uint8_t deallocate(uint16_t handle);
    uint8_t* frame(int physical) { return m_.mem(PAGE_FRAME_SEG, 0) + physical * PAGE_BYTES; }

    Machine& m_;
    uint16_t total_pages_;
    std::map<uint16_t, std::vector<Page>> handles_;
    std::array<Mapping, PHYSICAL_PAGES> mapped_{};
    Vector saved_{};
    bool installed_ = false;
};

}  // namespace platform
