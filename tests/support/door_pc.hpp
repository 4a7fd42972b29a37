// A whole door on a fresh PC for in-process tests: virtual clock, scripted
// keyboard, headless video, DOS over a temporary host directory, the comm
// stack with the test line as its device layer, and the runtime's Door.
//
// A test sets the scene (host files, keys, the caller's bytes), then runs a
// body through run(), which gives the program's exit code as the door would
// end with it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "comm/comm_stack.hpp"
#include "comm/modem.hpp"
#include "platform/bios.hpp"
#include "platform/clock.hpp"
#include "platform/crt.hpp"
#include "platform/dos.hpp"
#include "platform/keyboard.hpp"
#include "platform/machine.hpp"
#include "platform/rtl.hpp"
#include "platform/video.hpp"
#include "runtime/door.hpp"
#include "runtime/startup.hpp"
#include "support/test_line.hpp"

namespace test_support {

// 22 December 2026 (a Tuesday), noon.
inline int64_t noon() {
    return platform::Clock::make_us(2026, 12, 22, 12, 0, 0);
}

// A directory of the test's own, removed at the end.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vorlix-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    void write(const std::string& name, std::string_view bytes) const {
        std::ofstream out(path_ / name, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::string read(const std::string& name) const {
        std::ifstream in(path_ / name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

  private:
    std::filesystem::path path_;
};

// Feeds the caller's bytes, or drops the carrier, at given machine times.
class TimedLine : public platform::Device {
  public:
    TimedLine(platform::Machine& m, TestLine& line) : m_(m), line_(line) { m.add_device(this); }
    ~TimedLine() override { m_.remove_device(this); }
    TimedLine(const TimedLine&) = delete;
    TimedLine& operator=(const TimedLine&) = delete;

    void feed_at(int64_t at_us, std::string bytes) {
        events_.push_back({at_us, std::move(bytes), false});
    }
    void carrier_off_at(int64_t at_us) { events_.push_back({at_us, {}, true}); }

    // When DTR was last seen going low and coming back (0: not seen).
    int64_t dtr_dropped_at = 0, dtr_raised_at = 0;

    void service() override {
        int64_t now = m_.clock().now_us();
        if (!line_.dtr() && dtr_was_) dtr_dropped_at = now;
        if (line_.dtr() && !dtr_was_) dtr_raised_at = now;
        dtr_was_ = line_.dtr();
        for (auto it = events_.begin(); it != events_.end();) {
            if (it->at_us > now) {
                ++it;
                continue;
            }
            if (it->carrier_off)
                line_.set_carrier(false);
            else
                line_.feed(it->bytes);
            it = events_.erase(it);
        }
    }
    int64_t next_event_us() const override {
        int64_t next = INT64_MAX;
        for (const auto& e : events_) next = std::min(next, e.at_us);
        return next;
    }

  private:
    struct Event {
        int64_t at_us;
        std::string bytes;
        bool carrier_off;
    };
    platform::Machine& m_;
    TestLine& line_;
    std::vector<Event> events_;
    bool dtr_was_ = true;
};

struct DoorPc {
    explicit DoorPc(int64_t start_us = noon())
        : m(platform::Clock::virtual_at(start_us)),
          rtl(m),
          bios(m),
          keyboard(m),
          video(m),
          dos(m, dos_config()),
          crt(m),
          door(m, rtl, crt),
          comm(door.comm),
          line(comm),
          timed(m, line) {
        bios.install();
        keyboard.install();
        dos.install();
        dos.load_program(rtl, "C:\\HALVENOR.EXE", {});
        crt.init();
        rtl.set_output(&crt);
        runtime::start_modules(door);
        line.install();
    }

    platform::DosConfig dos_config() {
        // The host directory is the current one, and the host BBS's.
        platform::DosConfig c;
        c.cwd = host.path().string();
        c.environment.push_back("PCEXPRESS=" + host.path().string());
        return c;
    }

    // Runs body as the program, then its end-of-program chain; the exit code.
    int run_program(const std::function<void()>& body) { return rtl.run(body); }
    // Runs body as a part of the program: the exit code if it ended the
    // program, else 0. The end-of-program chain does not run, so the next
    // part finds the port and the door as this one left them.
    int run(const std::function<void()>& body) {
        try {
            body();
        } catch (const platform::HaltUnwind& h) {
            return h.code;
        }
        return 0;
    }

    // The door as remote on the test line, with carrier, without reading
    // host files: what door_init settles for a remote caller.
    void make_remote() {
        door.state.local_mode = false;
        door.state.carrier_check = true;
        door.state.ansi_output = true;
        comm.dev().dev_open(door.state.door_port, 1, 5000, 5000);
        comm::modem_init(comm, door.modem, *door.state.door_port);
        line.set_carrier(true);
    }

    int64_t now() const { return m.clock().now_us(); }
    static int64_t seconds(double s) { return static_cast<int64_t>(s * 1e6); }

    // The local screen: one row (1-based) as text, and one cell's attribute.
    std::string row_text(int row) {
        std::string s;
        for (int c = 0; c < video.cols(); ++c) s += static_cast<char>(video.char_at(c, row - 1));
        return s;
    }
    uint8_t char_at(int col, int row) { return video.char_at(col - 1, row - 1); }
    uint8_t attr_at(int col, int row) { return video.attr_at(col - 1, row - 1); }

    TempDir host;
    platform::Machine m;
    platform::Rtl rtl;
    platform::Bios bios;
    platform::Keyboard keyboard;
    platform::Video video;
    platform::Dos dos;
    platform::Crt crt;
    runtime::Door door;
    comm::CommStack& comm;
    TestLine line;
    TimedLine timed;
};

}  // namespace test_support
