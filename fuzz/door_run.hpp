// A PC with the door's program loaded, made once for all runs of a fuzz
// target (building one is the slow part): virtual clock, headless screen,
// DOS over a private directory. Each run gets a fresh Door on it and runs
// as a part of the program, a halt included.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "platform/pc.hpp"
#include "runtime/door.hpp"

namespace fuzz {

inline const std::string& work_dir() {
    static const std::string dir = [] {
        std::string t = (std::filesystem::temp_directory_path() / "vorlix-fuzz.XXXXXX").string();
        if (!::mkdtemp(t.data())) std::abort();
        return t;
    }();
    return dir;
}

inline platform::Pc& pc() {
    static platform::Pc* pc = [] {
        platform::PcSetup s;
        s.dos.cwd = work_dir();
        s.dos.environment = {"PCEXPRESS=" + work_dir()};
        auto* p = new platform::Pc(std::move(s));
        const char* argv[] = {"HALVENOR.EXE"};
        p->start_program(work_dir() + "/HALVENOR.EXE", 1, argv);
        return p;
    }();
    return *pc;
}

inline void write_file(const std::string& name, std::string_view bytes) {
    std::ofstream out(work_dir() + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The door's local screen is the 80x25 text page; the bytes after it up to
// the page's 4096 must stay as they were.
inline void mark_past_the_page() {
    uint8_t* cells = pc().machine.mem(0xB800, 0);
    for (int i = 4000; i < 4096; ++i) cells[i] = 0x5A;
}
inline void check_past_the_page() {
    const uint8_t* cells = pc().machine.mem(0xB800, 0);
    for (int i = 4000; i < 4096; ++i)
        if (cells[i] != 0x5A) std::abort();
    const int x = pc().crt.wherex(), y = pc().crt.wherey();
    if (x < 1 || y < 1 || x > 80 || y > 25) std::abort();
}

// Runs body on a door in local mode, as after door_init; a halt ends it.
inline void run_local(runtime::Door& door, const std::function<void()>& body) {
    pc().crt.init();
    pc().crt.text_attr = 0x07;
    door.state.startup.local_mode = true;
    door.state.startup.carrier_check = false;
    door.state.startup.host_dir = (work_dir() + "/").c_str();
    mark_past_the_page();
    try {
        body();
    } catch (const platform::HaltUnwind&) {
    }
    check_past_the_page();
}

}  // namespace fuzz
