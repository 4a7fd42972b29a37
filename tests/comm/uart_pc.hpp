// A fresh PC for the UART driver's tests: virtual clock, heap, the comm
// stack started (the UART driver is the installed layer) and the serial
// ports of the machine, each behind a loop line whose far end the test holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comm/comm_stack.hpp"
#include "comm/fossil_driver.hpp"
#include "platform/pc.hpp"
#include "platform/pc/line.hpp"

namespace uart_test {

using Far = platform::LoopLine::Far;

// A loop line that also notes when its modem outputs and break change, by
// the machine's tick count.
class RecordingLine : public platform::LoopLine {
  public:
    struct Change {
        uint32_t tick;
        bool dtr, rts;
    };
    explicit RecordingLine(platform::Machine& m) : m_(m) {}
    void set_outputs(bool dtr, bool rts) override {
        changes.push_back({m_.ticks(), dtr, rts});
        LoopLine::set_outputs(dtr, rts);
    }
    void set_break(bool on) override {
        if (on) ++breaks;
        LoopLine::set_break(on);
    }
    std::vector<Change> changes;
    int breaks = 0;

  private:
    platform::Machine& m_;
};

struct UartPc {
    explicit UartPc(bool com34_alternative = false)
        : pc(platform::PcSetup{.com34_alternative = com34_alternative,
                               .serial_report = [](const std::string&) {}}),
          machine(pc.machine),
          rtl(pc.rtl),
          comm(machine, rtl),
          serial(pc.serial) {
        rtl.init_heap(0x10000, 0x90000);
        comm.init({&comm::FOSSIL_DRIVER, &comm::UART_DRIVER});
    }

    // Puts a UART at COMn (com_index) behind a loop line; returns its far end.
    std::shared_ptr<Far> attach(int com_index, platform::UartConfig config = {}) {
        auto line = std::make_unique<RecordingLine>(machine);
        lines[com_index] = line.get();
        auto far = line->far();
        serial.attach(com_index, std::move(line), config);
        return far;
    }
    platform::Uart& uart(int com_index) { return *serial.uart(com_index); }

    uint8_t reg(uint16_t base, uint8_t r) { return machine.inb(static_cast<uint16_t>(base + r)); }
    void set_reg(uint16_t base, uint8_t r, uint8_t v) {
        machine.outb(static_cast<uint16_t>(base + r), v);
    }
    comm::DeviceLayer& dev() { return comm.dev(); }
    uint16_t status() const { return comm.get_comm_status(); }

    // Lets the machine run for n waits.
    void run(int n = 4) {
        for (int i = 0; i < n; ++i) machine.idle();
    }

    // Lets the machine run until the far end's bytes have gone into the
    // chip (or limit waits have passed), then a few waits more.
    void settle(const Far& far, int limit = 100000) {
        for (int i = 0; i < limit && !far.to_uart.empty(); ++i) machine.idle();
        run();
    }

    // Everything waiting in the input ring.
    std::string read_all(comm::PortRecord& port) {
        std::string s;
        uint8_t b;
        while (dev().dev_char_ready(port)) {
            dev().dev_get_char(port, b);
            s += static_cast<char>(b);
        }
        return s;
    }

    platform::Pc pc;
    platform::Machine& machine;
    platform::Rtl& rtl;
    comm::CommStack comm;
    platform::Serial& serial;
    RecordingLine* lines[8] = {};
};

}  // namespace uart_test
