// A fresh PC with DOS, a text screen and a door for every case: a virtual
// clock, a temporary host directory that PCEXPRESS names, the door's
// command line, and the local screen's standard output captured as text.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/crt.hpp"
#include "platform/dos.hpp"
#include "platform/machine.hpp"
#include "platform/rtl.hpp"
#include "platform/video.hpp"
#include "runtime/door.hpp"

namespace testing_support {

namespace fs = std::filesystem;

// Builds a simulated machine, DOS, runtime, screen and door over a temporary host directory, and
// gives tests the means to plant files there, run a body and look at the results. SetUp makes just
// the directory, so a test must call reset_door before it uses the door, the machine or hold_file.
// The file helpers need the directory alone and may come before that. Opens are recorded from the
// moment count_opens puts a spy in front of the DOS interrupt handler.
class DoorFixture : public ::testing::Test {
  protected:
    struct Capture : platform::TextSink {
        std::string text;
        void write_text(std::string_view bytes) override { text.append(bytes); }
    };

    void SetUp() override {
        // mkdtemp writes the unique name over the six X's, so this has to be a writable array and
        // not a pointer to a literal.
        char t[] = "/tmp/vorlix-door-XXXXXX";
        dir_ = mkdtemp(t);
    }
    void TearDown() override {
        // Objects built on the machine go before it, the newest first, and the directory goes
        // last, when nothing that works in it is left.
        door_.reset();
        crt_.reset();
        rtl_.reset();
        dos_.reset();
        video_.reset();
        machine_.reset();
        fs::remove_all(dir_);
    }

    // A new machine and door with this command line; PCEXPRESS names the
    // host directory unless given otherwise (nullopt: unset).
    void reset_door(const std::vector<std::string>& args) { reset_door(args, dir_); }
    void reset_door(const std::vector<std::string>& args, std::optional<std::string> pcexpress,
                    int64_t start_us = platform::Clock::make_us(2026, 3, 5, 10, 0, 0)) {
        // A test may call this again, so everything that refers to the old machine is dropped
        // before the assignment below destroys that machine.
        door_.reset();
        crt_.reset();
        rtl_.reset();
        dos_.reset();
        video_.reset();
        machine_ = std::make_unique<platform::Machine>(platform::Clock::virtual_at(start_us));
        video_ = std::make_unique<platform::Video>(*machine_);
        platform::DosConfig c;
        c.cwd = dir_;
        // With nullopt the variable is absent from the environment, whereas an empty string would
        // still define it with no value.
        if (pcexpress) c.environment.push_back("PCEXPRESS=" + *pcexpress);
        dos_ = std::make_unique<platform::Dos>(*machine_, c);
        dos_->install();
        rtl_ = std::make_unique<platform::Rtl>(*machine_);
        dos_->load_program(*rtl_, dir_ + "/HALVENOR.EXE", args);
        // The program name takes slot 0, so one argument gives a count of 2.
        std::vector<const char*> argv{"HALVENOR.EXE"};
        for (const auto& a : args) argv.push_back(a.c_str());
        rtl_->set_args(static_cast<int>(argv.size()), argv.data());
        crt_ = std::make_unique<platform::Crt>(*machine_);
        crt_->init();
        // Cleared after the screen is set up and before the sink is attached, so a test's captured
        // text starts empty.
        capture_.text.clear();
        rtl_->set_output(&capture_);
        door_ = std::make_unique<runtime::Door>(*machine_, *rtl_, *crt_);
        // The spy sat in the old machine's vector, so count_opens has to be called again after
        // each reset.
        opens_.clear();
    }

    // Runs body as the program's body, then the end-of-program chain; the
    // exit code.
    int run_door(const std::function<void()>& body) { return rtl_->run(body); }

    runtime::Door& door() { return *door_; }
    platform::Rtl& rtl() { return *rtl_; }
    platform::Crt& crt() { return *crt_; }
    platform::Machine& machine() { return *machine_; }
    const std::string& output() const { return capture_.text; }
    const std::string& dir() const { return dir_; }

    // The video mode the BIOS data area reports at start.
    void set_video_mode(uint8_t mode) { machine_->poke8(0x40, 0x49, mode); }

    // --- host files ----------------------------------------------------------
    static runtime::DropFileRecord caller(int16_t minutes, bool local) {
        runtime::DropFileRecord r;
        // The fixed seed fills the record with the same noise on every run, so code that reads a
        // field not set below gets junk and not a handy zero. The setters must follow the fill, or
        // it would overwrite them.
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

    // Replaces a file of the same name. The length comes from the view, so zero bytes inside a
    // record are written too.
    void write_file(const std::string& name, std::string_view bytes) {
        std::ofstream out(dir_ + "/" + name, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // A missing file gives an empty string, just as an empty one does; file_exists tells them
    // apart.
    std::string file_bytes(const std::string& name) const {
        std::ifstream in(dir_ + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool file_exists(const std::string& name) const { return fs::exists(dir_ + "/" + name); }
    void remove_file(const std::string& name) { fs::remove(dir_ + "/" + name); }

    template <std::size_t N>
    static std::string bytes_of(const runtime::RawRecord<N>& r) {
        return std::string(reinterpret_cast<const char*>(r.bytes), N);
    }
    void write_drop_file(int node, const runtime::DropFileRecord& d) {
        // Node 1 gives PCEDOOR.DA1, and write_host_config gives EXPRESS.CF1 to match.
        write_file("PCEDOOR.DA" + std::to_string(node), bytes_of(d));
    }
    void write_host_config(int node) {
        runtime::HostConfigRecord c;
        std::mt19937 rng(9);
        for (auto& b : c.bytes) b = static_cast<uint8_t>(rng());
        c.set_text(runtime::HostConfigRecord::BOARD_NAME, "Test Board", 30);
        c.set_u8(runtime::HostConfigRecord::PORT_IRQ, 0);
        write_file("EXPRESS.CF" + std::to_string(node), bytes_of(c));
    }
    void write_host_files(int node, const runtime::DropFileRecord& d) {
        write_drop_file(node, d);
        write_host_config(node);
    }

    // Opens a host file through DOS as another program would, with the
    // given open mode; the handle.
    uint16_t hold_file(const std::string& name, uint8_t mode) {
        std::string path = dir_ + "/" + name;
        // DOS takes the name as a zero-terminated string at DS:DX, so the path is copied into the
        // machine's own memory at segment 0x9000, overwriting what was there.
        uint32_t at = platform::Machine::linear(0x9000, 0);
        for (std::size_t i = 0; i < path.size(); ++i)
            machine_->write8(at + static_cast<uint32_t>(i), path[i]);
        machine_->write8(at + static_cast<uint32_t>(path.size()), 0);
        platform::Regs r;
        // Function 3Dh goes in AH and the open mode in AL: mode 0x12 gives 0x3D12.
        r.ax = static_cast<uint16_t>(0x3D00 | mode);
        r.ds = 0x9000;
        r.dx = 0;
        machine_->intr(0x21, r);
        EXPECT_FALSE(r.carry) << "cannot hold " << name;
        // If the open failed, the check above marks the test failed but does not stop it, and AX
        // then holds a DOS error code and not a handle.
        return r.ax;
    }
    void release_file(uint16_t handle) {
        platform::Regs r;
        r.ax = 0x3E00;
        r.bx = handle;
        machine_->intr(0x21, r);
    }

    // Records every DOS open (name and mode) from now on.
    void count_opens() {
        // The old handler is saved first because the spy passes each call on to it. Call this once
        // per reset_door: a second call would save the spy as its own predecessor, and it would
        // call itself without end.
        previous_int21_ = machine_->get_vector(0x21);
        machine_->set_vector(0x21, platform::Vector{&int21_spy, this});
    }
    int opens_of(const std::string& name) const {
        return static_cast<int>(open_modes_of(name).size());
    }
    std::vector<uint8_t> open_modes_of(const std::string& name) const {
        std::vector<uint8_t> modes;
        // Matches the end of the path, so the caller need not know the directory, but DOOR.DA1
        // would also match PCEDOOR.DA1. Letter case counts.
        for (const auto& [path, mode] : opens_)
            if (path.size() >= name.size() && path.substr(path.size() - name.size()) == name)
                modes.push_back(mode);
        return modes;
    }

  private:
    // Static because the vector holds a plain function pointer; the fixture comes back through
    // ctx.
    static void int21_spy(void* ctx, platform::Regs& r) {
        auto* self = static_cast<DoorFixture*>(ctx);
        if (r.ah() == 0x3D) {
            std::string name;
            uint32_t at = platform::Machine::linear(r.ds, r.dx);
            // Stops at the terminating zero or after 256 characters, so a name without an end
            // cannot run on through memory.
            for (uint8_t c; (c = self->machine_->read8(at)) != 0 && name.size() < 256; ++at)
                name.push_back(static_cast<char>(c));
            // Recorded before DOS acts, so an open that fails is counted as well.
            self->opens_.emplace_back(name, r.al());
        }
        self->previous_int21_.fn(self->previous_int21_.ctx, r);
    }

    std::string dir_;
    std::unique_ptr<platform::Machine> machine_;
    std::unique_ptr<platform::Video> video_;
    std::unique_ptr<platform::Dos> dos_;
    std::unique_ptr<platform::Rtl> rtl_;
    std::unique_ptr<platform::Crt> crt_;
    std::unique_ptr<runtime::Door> door_;
    Capture capture_;
    // Holds a handler once count_opens has run; the spy is not installed before that.
    platform::Vector previous_int21_;
    std::vector<std::pair<std::string, uint8_t>> opens_;
};

}  // namespace testing_support
