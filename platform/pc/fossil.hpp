// A resident FOSSIL driver: the INT 14h serial service of the FOSSIL kind,
// with its own receive and transmit buffers for each port, over the same
// line backends as the UART model. Port n of the service (DX) is COMn+1.
// It keeps the lines moving as a machine device, as the real driver does
// from its interrupts.
//
// When it is resident it owns the lines behind its ports: no UART answers
// for them. Calls for a port it does not serve go on to the vector it found
// on INT 14h (none on this PC, so they are not answered at all).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/pc/line.hpp"
#include "platform/pc/machine.hpp"
#include "platform/pc/regs.hpp"

namespace platform {

namespace fossil_fn {
constexpr uint8_t SET_RATE = 0x00, SEND_WAIT = 0x01, RECEIVE_WAIT = 0x02, STATUS = 0x03,
                  INIT = 0x04, DEINIT = 0x05, SET_DTR = 0x06, FLUSH_OUTPUT = 0x08,
                  PURGE_OUTPUT = 0x09, PURGE_INPUT = 0x0A, SEND_NO_WAIT = 0x0B, PEEK = 0x0C,
                  FLOW_CONTROL = 0x0F, WATCHDOG = 0x14, BREAK = 0x1A, DRIVER_INFO = 0x1B;
}  // namespace fossil_fn

// Function 0Fh bits.
constexpr uint8_t FOSSIL_FLOW_OBEY_XON = 0x01;  // XON/XOFF from the far end holds our output
constexpr uint8_t FOSSIL_FLOW_CTS_RTS = 0x02;
constexpr uint8_t FOSSIL_FLOW_SEND_XON = 0x08;  // we send XOFF/XON for our input

// Status bits: AH (line) and AL (modem) of functions 00h, 01h and 03h.
constexpr uint8_t FOSSIL_DATA_READY = 0x01;
constexpr uint8_t FOSSIL_ROOM = 0x20;       // the output buffer can take a byte
constexpr uint8_t FOSSIL_OUT_EMPTY = 0x40;  // the output buffer is empty
constexpr uint8_t FOSSIL_TIME_OUT = 0x87;   // AH of a receive that can get no byte
constexpr uint8_t FOSSIL_CTS = 0x10, FOSSIL_DSR = 0x20, FOSSIL_RI = 0x40, FOSSIL_DCD = 0x80;

struct FossilConfig {
    uint16_t in_size = 4096;
    uint16_t out_size = 4096;
    std::optional<uint32_t> baud;  // the line's rate when the driver takes it over
};

class Fossil : public Device {
  public:
    static constexpr uint16_t SIGNATURE = 0x1954;
    static constexpr uint8_t SPEC_VERSION = 5, REVISION = 1;
    static constexpr int PORT_COUNT = 8;
    static constexpr uint16_t INFO_SIZE = 19;
    // Where the driver keeps its name (it sits in the ROM area).
    static constexpr uint16_t NAME_SEGMENT = 0xF000, NAME_OFFSET = 0xE000;
    static constexpr const char* NAME = "PC FOSSIL serial driver";

    explicit Fossil(Machine& m);
    ~Fossil() override;
    Fossil(const Fossil&) = delete;
    Fossil& operator=(const Fossil&) = delete;

    // Makes the driver resident: it takes INT 14h.
    void install();
    bool resident() const { return installed_; }
    // Puts a line behind port n (0..7), replacing any.
    void attach(int port, std::unique_ptr<Line> line, FossilConfig config = {});
    void detach(int port);
    Line* line(int port) { return ports_.at(port) ? ports_[port]->line.get() : nullptr; }

    // The INT 14h service itself.
    void call(Regs& r);
    // Told once when a program initialises a port that has no line.
    void set_report(std::function<void(const std::string&)> report) { report_ = std::move(report); }

    void service() override;
    void wait_handles(WaitList& handles) override;
    bool busy() const override;

  private:
    struct Port {
        std::unique_ptr<Line> line;
        FossilConfig config;
        bool opened = false;
        std::deque<uint8_t> rx, tx;
        uint8_t errors = 0;  // line errors since the last status
        uint8_t params = 0;  // function 00h's AL as last set
        uint32_t bps = 0;
        bool dtr = true;
        bool rts = true;  // as flow control drives it
        uint8_t flow = 0;
        bool held_by_xoff = false;  // the far end sent XOFF
        bool xoff_sent = false;
        bool brk = false;
        bool watchdog = false;
    };

    static void int14(void* ctx, Regs& r);
    void ensure_open(Port& p);
    void receive(Port& p);
    void transmit(Port& p);
    void input_flow(Port& p);
    void set_outputs(Port& p);
    bool carrier(const Port& p) const;
    uint16_t status(Port& p);
    void set_rate(Port& p, uint8_t params);
    void driver_info(Port& p, Regs& r);
    void wait_for(Port& p, bool (*done)(const Port&));

    // INT 14h on one of our ports: one named handler per function.
    using Handler = void (Fossil::*)(Port& p, Regs& r);
    using Entry = NamedHandler<Handler>;
    static const std::array<Entry, 256>& handlers();
    void call_set_rate(Port& p, Regs& r);
    void call_send_wait(Port& p, Regs& r);
    void call_receive_wait(Port& p, Regs& r);
    void call_status(Port& p, Regs& r);
    void call_init(Port& p, Regs& r);
    void call_deinit(Port& p, Regs& r);
    void call_set_dtr(Port& p, Regs& r);
    void call_flush_output(Port& p, Regs& r);
    void call_purge_output(Port& p, Regs& r);
    void call_purge_input(Port& p, Regs& r);
    void call_send_no_wait(Port& p, Regs& r);
    void call_peek(Port& p, Regs& r);
    void call_flow_control(Port& p, Regs& r);
    void call_watchdog(Port& p, Regs& r);
    void call_break(Port& p, Regs& r);

    Machine& m_;
    Vector saved_{};
    std::function<void(const std::string&)> report_;
    std::array<bool, PORT_COUNT> told_{};
    bool installed_ = false;
    std::array<std::unique_ptr<Port>, PORT_COUNT> ports_;
};

}  // namespace platform
