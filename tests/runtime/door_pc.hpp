// A door on a fresh PC for the output tests: virtual clock, DOS over a
// temporary host directory, a headless screen with its speaker, and the
// test line as the caller's port (open unless the door runs locally).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "comm/comm_stack.hpp"
#include "platform/crt.hpp"
#include "platform/dos.hpp"
#include "platform/speaker.hpp"
#include "platform/video.hpp"
#include "runtime/door.hpp"
#include "runtime/startup.hpp"
#include "support/test_line.hpp"

namespace output_tests {

inline std::string make_temp_dir() {
    char t[] = "/tmp/vorlix-output-XXXXXX";
    return mkdtemp(t);
}

struct DoorPc {
    explicit DoorPc(bool remote = true)
        : dir(make_temp_dir()),
          machine(platform::Clock::virtual_at(platform::Clock::make_us(1995, 3, 5, 12))),
          video(machine),
          speaker(machine),
          dos(machine, config(dir)),
          rtl(machine),
          crt(machine),
          door(machine, rtl, crt),
          line(door.comm) {
        dos.install();
        dos.load_program(rtl, dir + "/HALVENOR.EXE", {});
        crt.init();
        rtl.set_output(&crt);
        runtime::start_modules(door);
        line.install();
        door.state.host_dir = (dir + "/").c_str();
        if (remote) {
            comm::PortRecord* port = nullptr;
            door.comm.dev().dev_open(port, 1, 5000, 5000);
            door.state.door_port = port;
            door.state.local_mode = false;
            door.state.carrier_check = true;
        } else {
            door.state.carrier_check = false;
        }
    }
    ~DoorPc() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    static platform::DosConfig config(const std::string& cwd) {
        platform::DosConfig c;
        c.cwd = cwd;
        return c;
    }

    // Runs body as the program, with door_shutdown as its end handler, and
    // answers the exit code.
    template <class F>
    int run(F&& body) {
        door.saved_exit_proc = rtl.exit_proc;
        rtl.exit_proc = {[](void* d) { runtime::door_shutdown(*static_cast<runtime::Door*>(d)); },
                         &door};
        return rtl.run(body);
    }

    void write_host_file(const std::string& name, const std::string& bytes) {
        std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    }
    std::string read_host_file(const std::string& name) {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    uint8_t ch(int col, int row) { return video.char_at(col - 1, row - 1); }
    uint8_t attr(int col, int row) { return video.attr_at(col - 1, row - 1); }
    std::string row_text(int row) {
        std::string s;
        for (int c = 0; c < video.cols(); ++c) s += static_cast<char>(video.char_at(c, row - 1));
        return s.substr(0, s.find_last_not_of(' ') + 1);
    }
    // Every row of the screen, trailing blanks dropped, each ended by "\n".
    std::string screen_text() {
        std::string s;
        for (int r = 1; r <= video.rows(); ++r) s += row_text(r) + "\n";
        return s;
    }

    std::string dir;
    platform::Machine machine;
    platform::Video video;
    platform::Speaker speaker;
    platform::Dos dos;
    platform::Rtl rtl;
    platform::Crt crt;
    runtime::Door door;
    test_support::TestLine line;
};

}  // namespace output_tests
