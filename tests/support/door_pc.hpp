// A whole door on a fresh PC for in-process tests: the PC's composition root
// with a virtual clock, scripted keyboard, headless screen, DOS over a
// temporary host directory, the program loaded, and the runtime's Door; the
// test line is the caller's port.
//
// A test sets the scene (host files, keys, the caller's bytes), then runs a
// body as the program or as a part of it, which gives the exit code the
// door would end with.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "comm/comm_stack.hpp"
#include "comm/modem.hpp"
#include "platform/pc.hpp"
#include "runtime/door.hpp"
#include "runtime/startup.hpp"
#include "support/files.hpp"
#include "support/test_line.hpp"

namespace test_support {

// 22 December 2026 (a Tuesday), noon.
inline int64_t noon() {
    return platform::Clock::make_us(2026, 12, 22, 12, 0, 0);
}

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

// The program's standard output: kept as text for the test and shown on the
// local screen, as on the PC.
struct StandardOutput : platform::TextSink {
    explicit StandardOutput(platform::TextSink& local_screen) : screen(local_screen) {}
    void write_text(std::string_view bytes) override {
        text.append(bytes);
        screen.write_text(bytes);
    }
    platform::TextSink& screen;
    std::string text;
};

struct DoorPc {
    // What differs between tests. The defaults make a door as before
    // door_init (local, no host files read) with its modules started and
    // the test line behind its ports.
    struct Setup {
        int64_t start_us = noon();
        std::vector<std::string> args;  // the door's command line
        // PCEXPRESS: the host directory unless given here, or unset.
        std::optional<std::string> pcexpress;
        bool pcexpress_unset = false;
        // The runtime's modules started and the test line installed as the
        // device layer; false leaves both to the program, as start-up does.
        bool started = true;
        // The host directory, when it is to outlive the PC (default: one
        // of the PC's own).
        const TempDir* host = nullptr;
        platform::Adapter adapter = platform::Adapter::vga;
    };

    DoorPc() : DoorPc(Setup{}) {}
    explicit DoorPc(const Setup& setup)
        : own_host_(setup.host ? nullptr : std::make_unique<TempDir>()),
          host(setup.host ? *setup.host : *own_host_),
          pc(pc_setup(setup)),
          machine(pc.machine),
          rtl(pc.rtl),
          bios(pc.bios),
          keyboard(pc.keyboard),
          video(pc.video),
          speaker(pc.speaker),
          dos(pc.dos),
          crt(pc.crt),
          standard_output(crt),
          door(machine, rtl, crt),
          comm(door.comm),
          line(comm),
          timed(machine, line) {
        dos.load_program(rtl, (host.path() / "HALVENOR.EXE").string(), setup.args);
        rtl.set_output(&standard_output);
        // Where door_init would take the host's files from.
        door.state.startup.host_dir = (host.path().string() + "/").c_str();
        if (setup.started) {
            runtime::start_modules(door);
            line.install();
        }
    }
    DoorPc(const DoorPc&) = delete;
    DoorPc& operator=(const DoorPc&) = delete;

    // Runs body as the program, then its end-of-program chain; the exit code.
    int run_program(const std::function<void()>& body) { return rtl.run(body); }
    // The same with door_shutdown as the end handler, as door_init leaves
    // it, without the rest of door_init.
    int run_with_shutdown(const std::function<void()>& body) {
        door.saved_exit_proc = rtl.exit_proc;
        rtl.exit_proc = {[](void* d) { runtime::door_shutdown(*static_cast<runtime::Door*>(d)); },
                         &door};
        return rtl.run(body);
    }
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

    // The caller's port open on the test line, the door remote and checking
    // carrier; ANSI and the modem record stay as before door_init.
    void open_caller_port() {
        door.state.startup.local_mode = false;
        door.state.startup.carrier_check = true;
        comm.dev().dev_open(door.state.startup.door_port, 1, 5000, 5000);
    }
    // The door as remote on the test line, with carrier, without reading
    // host files: what door_init settles for a remote caller.
    void make_remote() {
        open_caller_port();
        door.state.startup.ansi_output = true;
        comm::modem_init(comm, door.modem, *door.state.startup.door_port);
        line.set_carrier(true);
    }
    // What door_init settles for a local run: no carrier to check.
    void make_local() {
        door.state.startup.local_mode = true;
        door.state.startup.carrier_check = false;
    }

    int64_t now() const { return machine.clock().now_us(); }
    // What the program wrote to its standard output.
    const std::string& output() const { return standard_output.text; }

    // The local screen: one row (1-based) as text, with or without its
    // trailing blanks; one cell's character and attribute; every row
    // trimmed, each ended by "\n".
    std::string row_text(int row) {
        std::string s;
        for (int c = 0; c < video.cols(); ++c) s += static_cast<char>(video.char_at(c, row - 1));
        return s;
    }
    std::string trimmed_row(int row) {
        std::string s = row_text(row);
        return s.substr(0, s.find_last_not_of(' ') + 1);
    }
    uint8_t char_at(int col, int row) { return video.char_at(col - 1, row - 1); }
    uint8_t attr_at(int col, int row) { return video.attr_at(col - 1, row - 1); }
    std::string screen_text() {
        std::string s;
        for (int r = 1; r <= video.rows(); ++r) s += trimmed_row(r) + "\n";
        return s;
    }

  private:
    // The host directory is the current one, and the host BBS's.
    platform::PcSetup pc_setup(const Setup& setup) const {
        platform::PcSetup s;
        s.clock = platform::Clock::virtual_at(setup.start_us);
        s.adapter = setup.adapter;
        platform::DosConfig& c = s.dos;
        c.cwd = host.path().string();
        if (!setup.pcexpress_unset)
            c.environment.push_back("PCEXPRESS=" + setup.pcexpress.value_or(c.cwd));
        return s;
    }
    std::unique_ptr<TempDir> own_host_;

  public:
    const TempDir& host;
    platform::Pc pc;
    platform::Machine& machine;
    platform::Rtl& rtl;
    platform::Bios& bios;
    platform::Keyboard& keyboard;
    platform::Video& video;
    platform::Speaker& speaker;
    platform::Dos& dos;
    platform::Crt& crt;
    StandardOutput standard_output;
    runtime::Door door;
    comm::CommStack& comm;
    TestLine line;
    TimedLine timed;
};

// Tests of the door's start and end: each case may start the door afresh,
// on a new PC over the same host directory, after writing the host's files.
struct DoorStartTest : ::testing::Test {
    TempDir host;
    std::optional<DoorPc> pc;

    // A new PC with this command line, the modules not started and nothing
    // behind the ports; PCEXPRESS names the host directory unless given
    // otherwise (nullopt: unset).
    DoorPc& reset_door(const std::vector<std::string>& args) {
        return reset_door(args, host.path().string());
    }
    DoorPc& reset_door(const std::vector<std::string>& args, std::optional<std::string> pcexpress,
                       int64_t start_us = noon()) {
        pc.reset();
        return pc.emplace(DoorPc::Setup{.start_us = start_us,
                                        .args = args,
                                        .pcexpress = pcexpress,
                                        .pcexpress_unset = !pcexpress,
                                        .started = false,
                                        .host = &host});
    }

    // Runs the door's start as the program: its modules, door_init, then
    // body; the exit code.
    int run_door(const std::function<void()>& body = [] {}) {
        return pc->run_program([&] {
            runtime::start_modules(pc->door);
            runtime::door_init(pc->door);
            body();
        });
    }

    // --- host files ----------------------------------------------------------
    static runtime::DropFileRecord caller(int16_t minutes, bool local) {
        runtime::DropFileRecord r;
        std::mt19937 rng(5);
        for (auto& b : r.bytes) b = static_cast<uint8_t>(rng());
        r.set_text(runtime::DropFileRecord::USER_NAME, "Marta Lindqvist", 30);
        r.set_security_level(20);
        r.set_u8(runtime::DropFileRecord::ANSI, 1);
        r.set_u8(runtime::DropFileRecord::LOCAL_CALL, local ? 1 : 0);
        r.set_u8(runtime::DropFileRecord::COMM_PORT, 2);
        r.set_u8(runtime::DropFileRecord::COMM_DRIVER, 0);
        r.set_minutes_left(minutes);
        return r;
    }
    static runtime::DropFileRecord local_caller(int16_t minutes) { return caller(minutes, true); }
    static runtime::DropFileRecord remote_caller(int16_t minutes) { return caller(minutes, false); }

    template <std::size_t N>
    static std::string bytes_of(const runtime::RawRecord<N>& r) {
        return std::string(reinterpret_cast<const char*>(r.bytes), N);
    }
    void write_drop_file(int node, const runtime::DropFileRecord& d) {
        host.write("PCEDOOR.DA" + std::to_string(node), bytes_of(d));
    }
    void write_host_config(int node) {
        runtime::HostConfigRecord c;
        std::mt19937 rng(9);
        for (auto& b : c.bytes) b = static_cast<uint8_t>(rng());
        c.set_text(runtime::HostConfigRecord::BOARD_NAME, "Test Board", 30);
        c.set_u8(runtime::HostConfigRecord::PORT_IRQ, 0);
        host.write("EXPRESS.CF" + std::to_string(node), bytes_of(c));
    }
    void write_host_files(int node, const runtime::DropFileRecord& d) {
        write_drop_file(node, d);
        write_host_config(node);
    }
};

}  // namespace test_support
