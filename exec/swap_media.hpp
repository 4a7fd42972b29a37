// The media the door's memory is swapped to (swap_media.cpp), and what they
// share with swap.cpp, which fills the resident area and runs the child: the
// door being swapped and the layout of its resident area.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "exec/swap.hpp"
#include "platform/dos/dos.hpp"

namespace exec {

// The resident area, by offset from the PSP: what DOS defines up to 5Ch,
// then what the run needs, the resident code and its stack.
namespace resident_area {
constexpr uint16_t PARAM_BLOCK = 0x05C;  // environment, tail, two FCBs: 14 bytes
constexpr uint16_t FCB1 = 0x06A;         // 37 bytes each
constexpr uint16_t FCB2 = 0x08F;
constexpr uint16_t TAIL = 0x0B4;  // count, up to 126 characters, CR
constexpr uint16_t PATH = 0x134;  // 82 bytes, zero-terminated
constexpr uint16_t HANDLES = 0x186;       // the PSP's handle table as it was (20)
constexpr uint16_t HANDLE_COUNT = 0x19A;  // its count
constexpr uint16_t HANDLE_POINTER = 0x19C;
constexpr uint16_t DUPLICATES = 0x1A0;  // the previous standard streams (3 words)
constexpr uint16_t HIDDEN = 0x1A6;      // their table entries 5-10
constexpr uint16_t CONTROL = 0x1AC;     // the swap control record
constexpr uint16_t CONTROL_NAME = CONTROL + 0x13;  // the swap file's name (81)
constexpr uint16_t HEADER = 0x211;                 // the block being restored
constexpr uint16_t MOVE = 0x221;                   // the XMS move record
constexpr uint16_t RESULT = 0x231;                 // the EXEC call's word and carry
constexpr uint16_t MAIN_HEADER = 0x235;
constexpr uint16_t CODE = 0x250;  // method part, then common part
constexpr uint16_t METHOD_CODE_BYTES = 168;
constexpr uint16_t COMMON_CODE_BYTES = 438;
constexpr uint16_t END = RESIDENT_PARAGRAPHS * 16;
static_assert(CODE + METHOD_CODE_BYTES + COMMON_CODE_BYTES + 64 <= END,
              "the resident code, its data and a stack fit the area");
}  // namespace resident_area

// The door whose memory is swapped: its PSP, its swap control record.
struct SwappedDoor {
    Exec& e;
    platform::Machine& m;
    uint16_t psp;
    SwapControl& c;

    platform::Regs dos(uint8_t fn, platform::Regs r = {}) { return e.dos(fn, r); }
    platform::Regs dos(uint8_t fn, uint8_t al, platform::Regs r) { return e.dos(fn, al, r); }
    uint32_t lin(uint16_t off) const { return platform::Machine::linear(psp, off); }
    // Ends the process: the door cannot come back.
    [[noreturn]] void end_process(uint8_t code) {
        dos(platform::dos_fn::TERMINATE, code, {});
        std::abort();  // 4Ch does not return
    }
};

// Writes or reads the swap data in order, whatever the medium.
class Medium {
  public:
    explicit Medium(SwappedDoor& x) : x_(x) {}
    virtual ~Medium() = default;
    virtual bool write(uint32_t lin, uint32_t bytes) = 0;
    virtual bool read(uint32_t lin, uint32_t bytes) = 0;
    // Gives the space back.
    virtual void release() = 0;
    // After the last write (a file is closed, a mapping undone).
    virtual bool finish_writing() { return true; }
    // Before the first read (a file is opened again).
    virtual bool open_for_reading() { return true; }

  protected:
    SwappedDoor& x_;
};

// The medium of the method in the control record, or none.
std::unique_ptr<Medium> medium_for(SwappedDoor& x);

// Each sets up its space for the swap data and records it in the control
// record; false when it cannot.
bool try_ems(SwappedDoor& x);
bool try_xms(SwappedDoor& x);
bool try_file(SwappedDoor& x, uint16_t flags, const Text& name);

}  // namespace exec
