// The local ANSI interpreter fed any bytes: it never writes outside its
// window and never leaves the cursor outside it. The first byte picks the
// window, the second whether the console writes through the BIOS.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "console/console.hpp"
#include "platform/dos/crt.hpp"
#include "platform/pc/speaker.hpp"
#include "platform/pc/video.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // One machine for every run (building one is the slow part); each run
    // starts from a whole-screen window and a fresh interpreter.
    static platform::Machine m(
        platform::Clock::virtual_at(platform::Clock::make_us(1995, 3, 5, 12)));
    static platform::Video video(m);
    static platform::Speaker speaker(m);
    static platform::Crt crt(m);
    static platform::Rtl rtl(m);
    static console::LocalConsole con(m, crt);
    crt.init();
    crt.text_attr = 0x07;
    con.state = {};
    con.reset_ansi_interpreter();
    speaker.clear_tones();
    const int top = 1 + data[0] % 5, left = 1 + (data[0] >> 4) % 3;
    crt.direct_video = (data[1] & 1) == 0;
    // Marks every cell, then keeps the window to the inside.
    uint8_t* cells = m.mem(0xB800, 0);
    for (int i = 0; i < 80 * 25; ++i) cells[i * 2] = '#';
    std::memset(cells + 4000, 0x5A, 96);
    crt.window(left, top, 80 - left + 1, 25);
    con.local_ansi_write_text(std::string_view(reinterpret_cast<const char*>(data + 2), size - 2));
    for (int r = 0; r < 25; ++r) {
        for (int c = 0; c < 80; ++c) {
            bool inside = r >= top - 1 && c >= left - 1 && c <= 80 - left;
            if (!inside && cells[(r * 80 + c) * 2] != '#') std::abort();
        }
    }
    for (int i = 4000; i < 4096; ++i) {
        if (cells[i] != 0x5A) std::abort();
    }
    const int x = crt.wherex(), y = crt.wherey();
    if (x < 1 || y < 1 || x > 80 - 2 * (left - 1) || y > 25 - top + 1) std::abort();
    return 0;
}
