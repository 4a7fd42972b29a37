// A device layer for tests: one serial line whose far end (the caller) the
// test holds. What the door puts through the port arrives in received();
// feed() types the caller's bytes; carrier and CTS are the test's to set;
// set_draining(false) makes a line whose output never leaves the ring.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "comm/comm_stack.hpp"
#include "platform/pc.hpp"

namespace test_support {

class TestLine {
  public:
    explicit TestLine(comm::CommStack& cs) : cs_(cs) {}
    TestLine(const TestLine&) = delete;
    TestLine& operator=(const TestLine&) = delete;

    // Puts this line's operations into every slot of the device layer.
    void install();

    // --- the caller's end ----------------------------------------------------
    const std::string& received() const { return received_; }
    std::string take_received();
    void feed(std::string_view bytes);
    void set_carrier(bool on);
    void set_cts(bool on);
    void set_draining(bool on);
    // The modem control lines as the door last set them.
    bool dtr() const { return dtr_; }
    bool rts() const { return rts_; }

    // --- what happened -------------------------------------------------------
    comm::PortRecord* port() const { return port_; }  // the open port, or none
    int opens() const { return opens_; }
    int closes() const { return closes_; }
    int breaks() const { return breaks_; }
    // Taken off its interrupt and vector (deactivated) and not yet back.
    bool active() const { return active_; }
    int deactivations() const { return deactivations_; }
    // DTR as it was when the last close finished.
    bool dtr_at_close() const { return dtr_at_close_; }

  private:
    void open_with_line(comm::PortRecord*& port, uint8_t com_index, int32_t baud, uint8_t parity,
                        uint8_t data_bits, uint8_t stop_bits, uint16_t in_size, uint16_t out_size,
                        uint16_t options);
    void open(comm::PortRecord*& port, uint8_t com_index, uint16_t in_size, uint16_t out_size);
    void close(comm::PortRecord*& port);
    void set_line(comm::PortRecord& port, int32_t baud, uint8_t parity, uint8_t data_bits,
                  uint8_t stop_bits);
    void get_line(comm::PortRecord& port, int32_t& baud, uint8_t& parity, uint8_t& data_bits,
                  uint8_t& stop_bits, bool from_hardware);
    void set_modem(comm::PortRecord& port, bool dtr, bool rts);
    void get_modem(comm::PortRecord& port, bool& dtr, bool& rts);
    void get_char(comm::PortRecord& port, uint8_t& b);
    void peek_char(comm::PortRecord& port, uint8_t& b, uint16_t n);
    void put_char(comm::PortRecord& port, uint8_t b);
    void start_transmit(comm::PortRecord& port);
    bool char_ready(comm::PortRecord& port);
    bool transmit_ready(comm::PortRecord& port);
    void send_break(comm::PortRecord& port);
    void activate(comm::PortRecord& port, bool set_vector);
    void deactivate(comm::PortRecord& port, bool restore_vector);
    void save_state(comm::PortRecord& port, comm::UartState& state);
    void restore_state(comm::PortRecord& port, const comm::UartState& state);
    void report_error(comm::PortRecord& port, uint16_t code);
    uint8_t line_status(comm::PortRecord& port);
    uint8_t modem_status(comm::PortRecord& port);
    void hw_flow(comm::PortRecord& port, bool enable, uint16_t high, uint16_t low,
                 uint16_t options);
    uint8_t hw_flow_state(comm::PortRecord& port);
    void sw_flow(comm::PortRecord& port, bool enable, uint16_t xoff_threshold,
                 uint16_t xon_threshold, uint16_t options);
    uint8_t sw_flow_state(comm::PortRecord& port);
    void sw_flow_chars(comm::PortRecord& port, uint8_t xon, uint8_t xoff, bool resume);
    void buffer_status(comm::PortRecord& port, uint16_t& in_free, uint16_t& out_free,
                       uint16_t& in_used, uint16_t& out_used);
    void flush(comm::PortRecord& port, bool input, bool output);
    void set_port_address(uint8_t com_index, uint16_t base, uint8_t irq, uint8_t vector);

    // Moves queued output to the caller, unless the line holds it.
    void drain();
    // Moves fed bytes into the input ring as far as it has room.
    void deliver();
    void change_modem_line(uint8_t level_bit, uint8_t delta_bit, bool on);
    void release(comm::PortRecord*& port);
    uint16_t& status() { return cs_.state().comm_status; }

    comm::CommStack& cs_;
    comm::PortRecord* port_ = nullptr;
    std::string received_;
    std::string pending_;  // fed, not yet in the input ring
    uint8_t levels_ = comm::MSR_DCD | comm::MSR_DSR | comm::MSR_CTS;
    bool draining_ = true;
    bool dtr_ = true, rts_ = true;  // as the host left them
    bool dtr_at_close_ = false;
    int opens_ = 0, closes_ = 0, breaks_ = 0;
    bool active_ = true;
    int deactivations_ = 0;
};

// A fresh PC with the comm stack started: virtual clock, a heap, the test
// line installed as the device layer.
struct TestPc {
    explicit TestPc(int64_t start_local_us = platform::Clock::make_us(1995, 3, 5, 12, 0, 0));

    platform::Pc pc;
    platform::Machine& machine;
    platform::Rtl& rtl;
    comm::CommStack comm;
    TestLine line;
};

// The clock moved to the first moment at which the tick count reads tick.
void set_tick_count(platform::Machine& m, uint32_t tick);

}  // namespace test_support
