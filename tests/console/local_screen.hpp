// The local console on a fresh PC's text screen (mode 3, cleared in
// grey on black): what the console tests draw on.
#pragma once

#include "console/console.hpp"
#include "platform/pc.hpp"

namespace console_tests {

struct LocalScreenPc {
    LocalScreenPc()
        : pc(platform::PcSetup{}),
          m(pc.machine),
          video(pc.video),
          speaker(pc.speaker),
          crt(pc.crt),
          rtl(pc.rtl),
          con(m, crt) {
        crt.text_attr = 0x07;
        crt.clrscr();
    }

    // A cell of the screen, 1-based.
    uint8_t ch(int col, int row) { return m.peek8(0xB800, ((row - 1) * 80 + col - 1) * 2); }
    uint8_t attr(int col, int row) { return m.peek8(0xB800, ((row - 1) * 80 + col - 1) * 2 + 1); }

    platform::Pc pc;
    platform::Machine& m;
    platform::Video& video;
    platform::Speaker& speaker;
    platform::Crt& crt;
    platform::Rtl& rtl;
    console::LocalConsole con;
};

}  // namespace console_tests
