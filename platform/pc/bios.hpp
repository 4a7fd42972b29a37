// The small BIOS and multiplex services: INT 15h (the task switcher's
// time-slice release, the AT's wait in microseconds and the system
// configuration table) and INT 2Fh's time-slice release of Windows and
// OS/2, plus the machine model byte.
// A time slice given up is one Machine::release_time_slice(): the devices
// move and the machine waits for them, a timed event or the second tick.
#pragma once

#include <cstdint>

#include "platform/pc/machine.hpp"

namespace platform {

class Bios {
  public:
    // Where INT 15h AH=C0h points ES:BX.
    static constexpr uint16_t CONFIG_SEGMENT = 0xF000, CONFIG_OFFSET = 0xE6F5;

    explicit Bios(Machine& m);
    ~Bios();
    Bios(const Bios&) = delete;
    Bios& operator=(const Bios&) = delete;

    // Takes INT 15h and INT 2Fh (2Fh calls it does not answer go on to the
    // vector it found, so a driver can sit on the multiplex before or after
    // it) and writes the model byte at F000:FFFE and the configuration table.
    // An AT by default.
    void install(uint8_t model = 0xFC, uint8_t submodel = 0x01, uint8_t revision = 0x00);

  private:
    static void int15(void* ctx, Regs& r);
    static void int2f(void* ctx, Regs& r);
    void wait_us(uint32_t us);

    Machine& m_;
    Vector saved15_, saved2f_;
    bool installed_ = false;
};

}  // namespace platform
