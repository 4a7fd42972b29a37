// The display-file loop over any file: CR, LF, Ctrl-Z and ANSI in any mix,
// with the More prompt at any page length answered by scripted keys. It
// always ends, and the local screen stays on its page.
#include <cstdint>

#include "fuzz/door_run.hpp"
#include "runtime/display.hpp"
#include "runtime/input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    platform::Pc& pc = fuzz::pc();
    runtime::Door door(pc.machine, pc.rtl, pc.crt);
    // The first byte is the page length (0: no prompt), the second whether
    // the prompt is on; the rest is the file.
    door.drop.set_u16(runtime::DropFileRecord::PAGE_LENGTH, data[0] % 30);
    const bool more = data[1] & 1;
    fuzz::write_file("SCREEN", std::string_view(reinterpret_cast<const char*>(data + 2), size - 2));
    // Enough answers for every prompt; an "n" in the keys stops early.
    for (int i = 0; i < 64; ++i) pc.keyboard.push_key(platform::PcKey{' ', 0x39, 0});
    door.state.startup.ansi_output = data[1] & 2;
    fuzz::run_local(door,
                    [&] { runtime::show_text_file(door, fuzz::work_dir() + "/SCREEN", more); });
    // What the prompts left unread goes, so the next run starts afresh.
    runtime::discard_input(door);
    return 0;
}
