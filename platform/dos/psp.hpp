// The program segment prefix: the 256 bytes DOS puts before a program, read
// and written in memory field by field, so the bytes no field names stay as
// DOS left them. DOS builds it; a program reads its environment there and
// hands its handles on through it.
#pragma once

#include <cstdint>

#include "platform/pc/machine.hpp"

namespace platform {

class Psp {
  public:
    // Offsets.
    static constexpr uint16_t INT20 = 0x00;       // INT 20h: a return to here ends the program
    static constexpr uint16_t MEMORY_TOP = 0x02;  // the segment after the program's memory
    static constexpr uint16_t PARENT = 0x16;      // the parent's PSP
    static constexpr uint16_t HANDLES = 0x18;     // the built-in handle table
    static constexpr uint16_t HANDLE_SLOTS = 20;
    static constexpr uint16_t ENVIRONMENT = 0x2C;     // the environment's segment
    static constexpr uint16_t HANDLE_COUNT = 0x32;    // the handle table's size
    static constexpr uint16_t HANDLE_POINTER = 0x34;  // the table in use: offset, segment
    static constexpr uint16_t PREVIOUS_PSP = 0x38;
    static constexpr uint16_t DOS_VERSION = 0x40;  // the version DOS reports to the program
    static constexpr uint16_t DOS_CALL = 0x50;     // INT 21h, RETF
    static constexpr uint16_t FCB1 = 0x5C, FCB2 = 0x6C;
    static constexpr uint16_t TAIL = 0x80;  // the command tail: count, text, CR
    static constexpr uint16_t TAIL_MAX = 126;
    static constexpr uint16_t DEFAULT_DTA = 0x80;
    static constexpr uint16_t SIZE = 0x100;
    static constexpr uint8_t NO_FILE = 0xFF;  // a free slot of the handle table

    Psp(Machine& m, uint16_t segment) : m_(m), seg_(segment) {}

    uint16_t segment() const { return seg_; }
    uint16_t environment() const { return m_.peek16(seg_, ENVIRONMENT); }
    void set_environment(uint16_t seg) { m_.poke16(seg_, ENVIRONMENT, seg); }
    // An entry of the built-in handle table (the system file it stands for).
    uint8_t handle(uint16_t slot) const {
        return m_.peek8(seg_, static_cast<uint16_t>(HANDLES + slot));
    }
    void set_handle(uint16_t slot, uint8_t file) {
        m_.poke8(seg_, static_cast<uint16_t>(HANDLES + slot), file);
    }
    uint16_t handle_count() const { return m_.peek16(seg_, HANDLE_COUNT); }
    void set_handle_count(uint16_t n) { m_.poke16(seg_, HANDLE_COUNT, n); }
    uint16_t handle_table_offset() const { return m_.peek16(seg_, HANDLE_POINTER); }
    uint16_t handle_table_segment() const {
        return m_.peek16(seg_, static_cast<uint16_t>(HANDLE_POINTER + 2));
    }
    void set_handle_table(uint16_t seg, uint16_t off) {
        m_.poke16(seg_, HANDLE_POINTER, off);
        m_.poke16(seg_, static_cast<uint16_t>(HANDLE_POINTER + 2), seg);
    }
    // The table in use is the built-in one.
    bool built_in_table() const {
        return handle_table_segment() == seg_ && handle_table_offset() == HANDLES;
    }
    void use_built_in_table() {
        set_handle_table(seg_, HANDLES);
        set_handle_count(HANDLE_SLOTS);
    }

  private:
    Machine& m_;
    uint16_t seg_;
};

}  // namespace platform
