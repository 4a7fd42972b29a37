// What sits behind a serial port: bytes in, bytes out, and the modem lines
// (DCD, CTS, DSR, RI in; DTR, RTS out; break). The UART model drives a line;
// the backends connect it to sockets, descriptors, ttys and ptys, and the
// loop line to a far end that a test holds.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pc/outside.hpp"

namespace platform {

// Line status error bits a received character can carry (as in the LSR).
constexpr uint8_t RX_OVERRUN = 0x02;
constexpr uint8_t RX_PARITY = 0x04;
constexpr uint8_t RX_FRAMING = 0x08;
constexpr uint8_t RX_BREAK = 0x10;

struct RxChar {
    uint8_t byte = 0;
    uint8_t errors = 0;  // RX_* bits
};

// Messages for the sysop (a pty's name, a failed connection).
using SerialReport = std::function<void(const std::string&)>;

struct LineSignals {
    bool dcd = false, cts = false, dsr = false, ri = false;
    bool operator==(const LineSignals&) const = default;
};

class Line {
  public:
    virtual ~Line() = default;
    // The port is used for the first time: an outgoing line connects, a
    // listening one starts to answer (never blocks).
    virtual void open() {}
    // Still waiting for its far end after open(): the first caller on a
    // listening line, the far side of a pty. What drives the line waits
    // through the machine meanwhile, servicing it.
    virtual bool waiting() const { return false; }
    // One received character, if one is at hand (never blocks). Called only
    // while the far end may send (RTS high), so an unread line holds the far
    // end in the kernel's buffers.
    virtual bool read(uint8_t& byte, uint8_t& errors) = 0;
    // A read would find a character without waiting.
    virtual bool input_ready() const { return false; }
    // One character towards the far end; false when the line cannot take it
    // now (the transmitter then stays busy).
    bool write(uint8_t byte) { return stage(byte) || write_byte(byte); }
    // The same while the line's stage has room; false, taking nothing,
    // when it has none.
    bool stage(uint8_t byte) {
        if (staged_ >= stage_room_) return false;
        stage_[staged_++] = byte;
        return true;
    }
    // Pushes buffered output to the host; never blocks.
    virtual void flush() {}
    virtual LineSignals signals() const = 0;
    // DTR and RTS as the UART drives them. DTR high to low hangs up.
    virtual void set_outputs(bool dtr, bool rts) = 0;
    virtual void set_break(bool /*on*/) {}
    // Bit rate and the line control register's frame bits (ttys).
    virtual void set_format(uint32_t /*bps*/, uint8_t /*lcr*/) {}
    // The host side's own rate and frame, for a chip that comes up as the
    // host left it (ttys).
    virtual std::optional<uint32_t> host_speed() const { return std::nullopt; }
    virtual std::optional<uint8_t> host_frame() const { return std::nullopt; }
    // Accepting, carrier checks: called whenever the machine services devices.
    virtual void service() {}
    // The handles the machine's wait should wake for (input only when
    // want_input).
    virtual void wait_handles(WaitList& /*handles*/, bool /*want_input*/) const {}
    // The line is the process's controlling terminal (a caller on stdio
    // under telnetd, sshd or getty): the host signals its hang-up.
    virtual bool on_controlling_terminal() const { return false; }
    // The host says the far end hung up: carrier is gone.
    virtual void far_end_gone() {}
    // Output is waiting for the host to take it.
    virtual bool output_pending() const { return false; }
    // A telnet line asks the caller's terminal type each time a caller
    // connects, waits for the answer a bounded while (waiting() meanwhile),
    // and tells it: empty when he refuses or does not say in time. Other
    // lines never ask. Set before the port is first used.
    using TerminalTypeReport = std::function<void(const std::string&)>;
    virtual void ask_terminal_type(TerminalTypeReport /*told*/) {}
    // It asked, when its caller connected.
    virtual bool asked_terminal_type() const { return false; }

  protected:
    // A character the stage has no room for.
    virtual bool write_byte(uint8_t byte) = 0;
    // A backend that takes plain bytes lets up to room of them gather here,
    // without a call each (a UART's every character goes this way); it takes
    // them out, in order, before it looks at its own output.
    static constexpr uint16_t STAGE_SIZE = 256;
    void open_stage(size_t room) { stage_room_ = static_cast<uint16_t>(room < STAGE_SIZE ? room : STAGE_SIZE); }
    void close_stage() { stage_room_ = 0; }
    uint16_t staged() const { return staged_; }
    const uint8_t* stage() const { return stage_; }
    void stage_taken() { staged_ = 0; }

  private:
    uint16_t staged_ = 0, stage_room_ = 0;
    uint8_t stage_[STAGE_SIZE];
};

// An in-process line whose far end is held by a test.
class LoopLine : public Line {
  public:
    struct Far {
        // Far end to the UART.
        std::deque<RxChar> to_uart;
        // UART to the far end.
        std::vector<uint8_t> from_uart;
        size_t capacity = SIZE_MAX;  // what from_uart can hold
        LineSignals signals{true, true, true, false};
        bool dtr = true, rts = true, brk = false;
        int hangups = 0;  // DTR high-to-low edges seen
        uint32_t bps = 0;
        uint8_t lcr = 0;
        bool opened = false;

        void send(const std::string& s) {
            for (unsigned char c : s) to_uart.push_back({c, 0});
        }
        void send_error(uint8_t byte, uint8_t errors) { to_uart.push_back({byte, errors}); }
        std::string take() {
            std::string s(from_uart.begin(), from_uart.end());
            from_uart.clear();
            return s;
        }
    };

    LoopLine() : far_(std::make_shared<Far>()) {}
    std::shared_ptr<Far> far() const { return far_; }

    void open() override { far_->opened = true; }
    bool read(uint8_t& byte, uint8_t& errors) override;
    bool input_ready() const override { return !far_->to_uart.empty(); }
    LineSignals signals() const override { return far_->signals; }
    void set_outputs(bool dtr, bool rts) override;
    void set_break(bool on) override { far_->brk = on; }
    void set_format(uint32_t bps, uint8_t lcr) override {
        far_->bps = bps;
        far_->lcr = lcr;
    }

  protected:
    bool write_byte(uint8_t byte) override;

  private:
    std::shared_ptr<Far> far_;
};

}  // namespace platform
