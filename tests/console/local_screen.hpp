// The local console on a fresh machine's text screen (mode 3, cleared in
// grey on black): what the console tests draw on.
#pragma once

#include "console/console.hpp"
#include "platform/dos/crt.hpp"
#include "platform/pc/machine.hpp"
#include "platform/dos/rtl.hpp"
#include "platform/pc/speaker.hpp"
#include "platform/pc/video.hpp"

namespace console_tests {

struct LocalScreenPc {
    LocalScreenPc()
        : m(platform::Clock::virtual_at(platform::Clock::make_us(1995, 3, 5, 12))),
          video(m),
          speaker(m),
          crt(m),
          rtl(m),
          con(m, crt, rtl) {
        crt.init();
        crt.text_attr = 0x07;
        crt.clrscr();
    }

    // A cell of the screen, 1-based.
    uint8_t ch(int col, int row) { return m.peek8(0xB800, ((row - 1) * 80 + col - 1) * 2); }
    uint8_t attr(int col, int row) { return m.peek8(0xB800, ((row - 1) * 80 + col - 1) * 2 + 1); }

    platform::Machine m;
    platform::Video video;
    platform::Speaker speaker;
    platform::Crt crt;
    platform::Rtl rtl;
    console::LocalConsole con;
};

}  // namespace console_tests
