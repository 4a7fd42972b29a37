/*
 * Plays a serial port in memory: install() hooks one object into the device layer, and from then
 * on the layer's calls work on the port record's two ring buffers instead of a UART. Input goes
 * from feed() to pending_, then through deliver() into the input ring, where get_char() takes it
 * out. Output goes from put_char() into the output ring and through drain() to received_. Both
 * moves happen inside the calls that make them possible, so no thread or interrupt is involved.
 * The modem levels, DTR, RTS and fed bytes belong to the line and outlast a port, while the rings
 * live from open() to release().
 */
#include "support/test_line.hpp"

#include <algorithm>

#include "comm/fossil_driver.hpp"

namespace test_support {

using namespace comm;

// Each slot is bound to this object, so the line has to outlive every use of the device layer
// after this call.
void TestLine::install() {
    DeviceLayer& d = cs_.dev();
    d.dev_open_with_line = member_proc<&TestLine::open_with_line>(this);
    d.dev_open = member_proc<&TestLine::open>(this);
    d.dev_close = member_proc<&TestLine::close>(this);
    d.dev_set_line = member_proc<&TestLine::set_line>(this);
    d.dev_get_line = member_proc<&TestLine::get_line>(this);
    d.dev_set_modem = member_proc<&TestLine::set_modem>(this);
    d.dev_get_modem = member_proc<&TestLine::get_modem>(this);
    d.dev_get_char = member_proc<&TestLine::get_char>(this);
    d.dev_peek_char = member_proc<&TestLine::peek_char>(this);
    d.dev_put_char = member_proc<&TestLine::put_char>(this);
    d.dev_start_transmit = member_proc<&TestLine::start_transmit>(this);
    d.dev_char_ready = member_proc<&TestLine::char_ready>(this);
    d.dev_transmit_ready = member_proc<&TestLine::transmit_ready>(this);
    d.dev_send_break = member_proc<&TestLine::send_break>(this);
    d.dev_activate = member_proc<&TestLine::activate>(this);
    d.dev_deactivate = member_proc<&TestLine::deactivate>(this);
    d.dev_save_state = member_proc<&TestLine::save_state>(this);
    d.dev_restore_state = member_proc<&TestLine::restore_state>(this);
    d.dev_report_error = member_proc<&TestLine::report_error>(this);
    d.dev_line_status = member_proc<&TestLine::line_status>(this);
    d.dev_modem_status = member_proc<&TestLine::modem_status>(this);
    d.dev_hw_flow = member_proc<&TestLine::hw_flow>(this);
    d.dev_hw_flow_state = member_proc<&TestLine::hw_flow_state>(this);
    d.dev_sw_flow = member_proc<&TestLine::sw_flow>(this);
    d.dev_sw_flow_state = member_proc<&TestLine::sw_flow_state>(this);
    d.dev_sw_flow_chars = member_proc<&TestLine::sw_flow_chars>(this);
    d.dev_buffer_status = member_proc<&TestLine::buffer_status>(this);
    d.dev_flush = member_proc<&TestLine::flush>(this);
    d.dev_set_port_address = member_proc<&TestLine::set_port_address>(this);
}

// --- the caller's end ----------------------------------------------------------

std::string TestLine::take_received() {
    // The swap leaves received_ empty, so the next call returns just what was drained in between.
    std::string r;
    r.swap(received_);
    return r;
}

// Bytes may be fed before a port is open or while its ring is full; they wait in pending_, in
// order, for a later deliver().
void TestLine::feed(std::string_view bytes) {
    pending_ += bytes;
    deliver();
}

// levels_ holds the current state of the lines even with no port open, and open() copies it into
// the new record. With a port, the upper four bits of modem_status are replaced by the levels. The
// change bit is added only on a real change: setting carrier on twice marks it at most once.
void TestLine::change_modem_line(uint8_t level_bit, uint8_t delta_bit, bool on) {
    bool was = levels_ & level_bit;
    levels_ = on ? (levels_ | level_bit) : (levels_ & ~level_bit);
    if (port_) {
        port_->modem_status = static_cast<uint8_t>((port_->modem_status & 0x0F) | levels_);
        if (was != on) port_->modem_status |= delta_bit;
    }
}

void TestLine::set_carrier(bool on) {
    change_modem_line(MSR_DCD, MSR_DDCD, on);
    change_modem_line(MSR_DSR, MSR_DDSR, on);
}

// The drain() matters both ways: raising CTS releases output held by flow control, and dropping it
// marks the port blocked at once rather than at the next byte sent.
void TestLine::set_cts(bool on) {
    change_modem_line(MSR_CTS, MSR_DCTS, on);
    drain();
}

void TestLine::set_draining(bool on) {
    draining_ = on;
    drain();
}

// Empties the whole output ring in one go or moves nothing. With draining off it returns before
// touching tx_blocked, so that flag keeps its last value. CTS holds output only when hw_flow() put
// it in tx_flow_mask; otherwise a low CTS is ignored.
void TestLine::drain() {
    PortRecord* p = port_;
    if (!p || !draining_) return;
    if ((p->tx_flow_mask & MSR_CTS) && !(levels_ & MSR_CTS)) {
        p->tx_blocked = 1;
        return;
    }
    p->tx_blocked = 0;
    while (p->out_count > 0) {
        received_.push_back(static_cast<char>(*p->out_tail));
        if (++p->out_tail == p->out_end) p->out_tail = p->out_buffer;
        --p->out_count;
    }
}

void TestLine::deliver() {
    PortRecord* p = port_;
    if (!p) return;
    // Takes only what fits and leaves the rest pending. With in_size 10, in_count 7 and 5 bytes
    // pending, 3 go into the ring and 2 wait for get_char() to make room.
    std::size_t n = std::min<std::size_t>(pending_.size(), p->in_size - p->in_count);
    for (std::size_t i = 0; i < n; ++i) {
        *p->in_head = static_cast<uint8_t>(pending_[i]);
        // Head and tail wrap to the start of the buffer. They are equal both when the ring is
        // empty and when it is full, so in_count is what tells the two apart.
        if (++p->in_head == p->in_end) p->in_head = p->in_buffer;
    }
    p->in_count = static_cast<uint16_t>(p->in_count + n);
    pending_.erase(0, n);
}

// --- opening and closing -------------------------------------------------------

void TestLine::open(PortRecord*& port, uint8_t com_index, uint16_t in_size, uint16_t out_size) {
    status() = 0;
    port = nullptr;
    if (!in_range(in_size, 10, 65521) || !in_range(out_size, 10, 65521)) {
        status() = OUT_OF_RANGE;
        return;
    }
    // port_ is the single port that drain() and deliver() work on; a second open is refused until
    // release() has cleared it.
    if (port_) {  // one line, one port
        status() = NO_PORT_ENTRY;
        return;
    }
    PortRecord* p = nullptr;
    void* in = nullptr;
    void* out = nullptr;
    if (!cs_.alloc_record(p) || !cs_.alloc_block(in, in_size) || !cs_.alloc_block(out, out_size)) {
        cs_.free_block(in, in_size);
        if (p) cs_.free_record(p);
        status() = OUT_OF_MEMORY;
        return;
    }
    // Table slots count from 1, so 0 can mean that no free one was found. Nothing has been entered
    // in the table yet, and backing out only has to return the memory.
    int entry = 0;
    for (int i = 1; i <= PORT_TABLE_SIZE && !entry; ++i)
        if (!cs_.port_entry(i)) entry = i;
    if (!entry) {
        cs_.free_block(out, out_size);
        cs_.free_block(in, in_size);
        cs_.free_record(p);
        status() = NO_PORT_ENTRY;
        return;
    }
    cs_.port_entry(entry) = p;
    p->table_index = static_cast<uint8_t>(entry);
    p->com_index = com_index;
    p->options = UART_DEFAULT_OPTIONS;
    p->in_size = in_size;
    p->out_size = out_size;
    p->in_buffer = p->in_head = p->in_tail = static_cast<uint8_t*>(in);
    p->in_end = p->in_buffer + in_size;
    p->out_buffer = p->out_head = p->out_tail = static_cast<uint8_t*>(out);
    p->out_end = p->out_buffer + out_size;
    p->baud = 115200;
    p->parity = PARITY_NONE;
    p->data_bits = 8;
    p->stop_bits = 1;
    p->xon_char = 0x11;
    p->xoff_char = 0x13;
    p->transmitter_idle = true;
    p->buffered_output = true;
    p->own_buffers = true;
    // A new port starts with the line's present levels and no change bits, whatever happened to
    // the lines before it was opened.
    p->modem_status = levels_;
    p->modem_control = static_cast<uint8_t>(MCR_OUT2 | (dtr_ ? MCR_DTR : 0) | (rts_ ? MCR_RTS : 0));
    p->close_proc = member_proc<&TestLine::close>(this);
    p->error_hook = &default_error_hook;
    p->abort_check = DEFAULT_ABORT_CHECK;
    // port_ must be set before deliver() runs, since deliver() does nothing without it. The call
    // brings in bytes fed while no port was open.
    port_ = port = p;
    ++opens_;
    deliver();
}

void TestLine::open_with_line(PortRecord*& port, uint8_t com_index, int32_t baud, uint8_t parity,
                              uint8_t data_bits, uint8_t stop_bits, uint16_t in_size,
                              uint16_t out_size, uint16_t options) {
    open(port, com_index, in_size, out_size);
    if (status() != 0) return;
    set_line(*port, baud, parity, data_bits, stop_bits);
    if (status() != 0) {
        // A rejected line setting undoes the open through release(), not close(): opens() has
        // counted it, but closes() and dtr_at_close() stay as they were.
        release(port);
        return;
    }
    // The caller's options replace the defaults from open(), except for the PORT_SECOND_PIC bit,
    // which is carried over. Without PORT_RAISE_ON_OPEN, the set_modem() below lowers both DTR and
    // RTS.
    port->options = static_cast<uint16_t>(options | (port->options & PORT_SECOND_PIC));
    bool raise = options & PORT_RAISE_ON_OPEN;
    set_modem(*port, raise, raise);
}

// Shared by close() and the failed open. The record is freed last because its table index, buffer
// pointers and sizes are needed until then. Output still in the ring is dropped without reaching
// received_; bytes in pending_ stay for the next open.
void TestLine::release(PortRecord*& port) {
    cs_.port_entry(port->table_index) = nullptr;
    void* in = port->in_buffer;
    void* out = port->out_buffer;
    cs_.free_block(in, port->in_size);
    cs_.free_block(out, port->out_size);
    if (port_ == port) port_ = nullptr;
    cs_.free_record(port);
}

void TestLine::close(PortRecord*& port) {
    status() = 0;
    if (!port) return;
    // Without PORT_DROP_ON_CLOSE the lines stay as last set, and dtr_at_close_ records whichever
    // result applies. Closing a null port is not counted.
    if (port->options & PORT_DROP_ON_CLOSE) dtr_ = rts_ = false;
    dtr_at_close_ = dtr_;
    release(port);
    ++closes_;
}

// --- line and modem ---------------------------------------------------------------

void TestLine::set_line(PortRecord& port, int32_t baud, uint8_t parity, uint8_t data_bits,
                        uint8_t stop_bits) {
    status() = 0;
    // A rate of 0 keeps the present one and still sets parity, data bits and stop bits. A rate
    // outside 10 to 115200 is reported and leaves all four settings unchanged.
    if (baud != 0) {
        if (baud < 10 || baud > 115200) {
            report_error(port, REPORTED + BAD_BAUD_RATE);
            return;
        }
        port.baud = baud;
    }
    port.parity = parity;
    port.data_bits = data_bits;
    port.stop_bits = stop_bits;
}

void TestLine::get_line(PortRecord& port, int32_t& baud, uint8_t& parity, uint8_t& data_bits,
                        uint8_t& stop_bits, bool) {
    baud = port.baud;
    parity = port.parity;
    data_bits = port.data_bits;
    stop_bits = port.stop_bits;
}

void TestLine::set_modem(PortRecord& port, bool dtr, bool rts) {
    status() = 0;
    dtr_ = dtr;
    rts_ = rts;
    port.modem_control = static_cast<uint8_t>(MCR_OUT2 | (dtr ? MCR_DTR : 0) | (rts ? MCR_RTS : 0));
}

void TestLine::get_modem(PortRecord& port, bool& dtr, bool& rts) {
    status() = 0;
    dtr = dtr_;
    rts = rts_;
    port.modem_control = static_cast<uint8_t>(MCR_OUT2 | (dtr ? MCR_DTR : 0) | (rts ? MCR_RTS : 0));
}

// --- data ----------------------------------------------------------------------------

void TestLine::get_char(PortRecord& port, uint8_t& b) {
    status() = 0;
    if (port.in_count == 0) {
        b = 0xFF;
        report_error(port, REPORTED + NO_CHAR_WAITING);
        // Set again after the report, so that the caller finds the plain code without REPORTED
        // added.
        status() = NO_CHAR_WAITING;
        return;
    }
    b = *port.in_tail;
    if (++port.in_tail == port.in_end) port.in_tail = port.in_buffer;
    --port.in_count;
    // The byte just taken left room for one more, so input waiting in pending_ moves up here; a
    // long feed() thus passes through a small ring without loss.
    deliver();
}

// Looks at the nth waiting byte, counting from 1, and removes nothing. Bytes still in pending_ do
// not count as waiting.
void TestLine::peek_char(PortRecord& port, uint8_t& b, uint16_t n) {
    status() = 0;
    if (n == 0 || port.in_count < n) {
        b = 0xFF;
        report_error(port, REPORTED + NO_CHAR_WAITING);
        status() = NO_CHAR_WAITING;
        return;
    }
    // The modulo follows the ring past its end: with in_size 10, the tail at offset 8 and n = 3,
    // (8 + 3 - 1) % 10 gives offset 0, after offsets 8 and 9.
    std::size_t at = (port.in_tail - port.in_buffer + n - 1) % port.in_size;
    b = port.in_buffer[at];
}

// A byte that finds the ring full is reported and dropped. Otherwise it is queued and
// start_transmit() drains at once, so on a line that is draining and not held it is in received_
// before this returns.
void TestLine::put_char(PortRecord& port, uint8_t b) {
    status() = 0;
    if (port.out_count >= port.out_size) {
        report_error(port, REPORTED + BUFFER_FULL);
        return;
    }
    platform::InterruptsOff off(cs_.machine());
    *port.out_head = b;
    if (++port.out_head == port.out_end) port.out_head = port.out_buffer;
    ++port.out_count;
    start_transmit(port);
}

void TestLine::start_transmit(PortRecord&) {
    drain();
}

bool TestLine::char_ready(PortRecord& port) {
    return port.in_count > 0;
}

bool TestLine::transmit_ready(PortRecord& port) {
    return port.out_count < port.out_size;
}

void TestLine::send_break(PortRecord&) {
    status() = 0;
    ++breaks_;
}

// Activation is only a flag for the test to read; bytes move the same way whether it is set or
// not.
void TestLine::activate(PortRecord&, bool) {
    status() = 0;
    active_ = true;
}

void TestLine::deactivate(PortRecord&, bool) {
    status() = 0;
    active_ = false;
    ++deactivations_;
}

void TestLine::save_state(PortRecord& port, UartState& state) {
    status() = 0;
    state.mcr = port.modem_control;
}

void TestLine::restore_state(PortRecord& port, const UartState& state) {
    status() = 0;
    // Going through set_modem() brings dtr_ and rts_ back along with the register; writing
    // modem_control alone would leave dtr() and rts() out of step.
    set_modem(port, state.mcr & MCR_DTR, state.mcr & MCR_RTS);
}

void TestLine::report_error(PortRecord& port, uint16_t code) {
    cs_.report_error(port, code);
}

// Worked out from the ring counts at each call: data ready when input waits, THRE while the output
// ring has room, TEMT only once it is empty. A partly filled output ring therefore shows THRE
// without TEMT.
uint8_t TestLine::line_status(PortRecord& port) {
    uint8_t s = port.in_count ? LSR_DR : 0;
    if (port.out_count < port.out_size) s |= LSR_THRE;
    if (port.out_count == 0) s |= LSR_TEMT;
    port.line_status = s;
    return s;
}

uint8_t TestLine::modem_status(PortRecord& port) {
    return port.modem_status;
}

// --- flow control and buffers --------------------------------------------------------

void TestLine::hw_flow(PortRecord& port, bool enable, uint16_t high, uint16_t low,
                       uint16_t options) {
    status() = 0;
    // The old masks go first, so a disable, or an enable refused for having no options, leaves
    // hardware flow control off.
    port.tx_flow_mask = port.rx_flow_mask = 0;
    port.tx_active_levels = port.rx_active_levels = 0;
    if (!enable) return;
    if (options == 0) {
        report_error(port, REPORTED + INVALID_ARGUMENT);
        return;
    }
    // Bits 0x04 and 0x08 choose the inputs for sending, 0x01 and 0x02 the outputs for receiving.
    // Options 0x0A, for example, give CTS in tx_flow_mask and RTS in rx_flow_mask.
    if (options & 0x04) port.tx_flow_mask |= MSR_DSR;
    if (options & 0x08) port.tx_flow_mask |= MSR_CTS;
    if (options & 0x01) port.rx_flow_mask |= MCR_DTR;
    if (options & 0x02) port.rx_flow_mask |= MCR_RTS;
    port.tx_active_levels = port.tx_flow_mask;
    port.rx_active_levels = port.rx_flow_mask;
    port.hw_high_threshold = high;
    port.hw_low_threshold = low;
    // CTS may already be low when flow control is turned on; this sets tx_blocked now, so
    // hw_flow_state() is right before the next byte is sent.
    drain();
}

// Returns 0 for off, 1 for on and 2 for on with output held; the held state is the one the last
// drain() found.
uint8_t TestLine::hw_flow_state(PortRecord& port) {
    if (!port.tx_flow_mask && !port.rx_flow_mask) return 0;
    return port.tx_blocked == 1 ? 2 : 1;
}

// The settings are recorded for reading back only. Neither drain() nor deliver() looks at them, so
// XON and XOFF characters pass through as ordinary data.
void TestLine::sw_flow(PortRecord& port, bool enable, uint16_t xoff_threshold,
                       uint16_t xon_threshold, uint16_t options) {
    status() = 0;
    port.sw_flow_options = enable ? static_cast<uint8_t>(options) : 0;
    port.xoff_threshold = xoff_threshold;
    port.xon_threshold = xon_threshold;
}

uint8_t TestLine::sw_flow_state(PortRecord& port) {
    return port.sw_flow_options ? 1 : 0;
}

void TestLine::sw_flow_chars(PortRecord& port, uint8_t xon, uint8_t xoff, bool) {
    // Equal characters could not be told apart, so such a pair is ignored and the old one kept.
    if (xon == xoff) return;
    port.xon_char = xon;
    port.xoff_char = xoff;
}

void TestLine::buffer_status(PortRecord& port, uint16_t& in_free, uint16_t& out_free,
                             uint16_t& in_used, uint16_t& out_used) {
    in_free = static_cast<uint16_t>(port.in_size - port.in_count);
    out_free = static_cast<uint16_t>(port.out_size - port.out_count);
    in_used = port.in_count;
    out_used = port.out_count;
}

void TestLine::flush(PortRecord& port, bool input, bool output) {
    platform::InterruptsOff off(cs_.machine());
    if (input) {
        port.in_tail = port.in_head;
        port.in_count = 0;
        // Fed bytes that had not fitted are part of the input too; if they stayed, the next
        // deliver() would put them into the ring just flushed.
        pending_.clear();
    }
    if (output) {
        port.out_tail = port.out_head;
        port.out_count = 0;
    }
}

void TestLine::set_port_address(uint8_t, uint16_t, uint8_t, uint8_t) {
    status() = 0;
}

// --- the test PC ---------------------------------------------------------------------

TestPc::TestPc(int64_t start_local_us)
    : pc(platform::PcSetup{.clock = platform::Clock::virtual_at(start_local_us)}),
      machine(pc.machine),
      rtl(pc.rtl),
      comm(machine, rtl),
      line(comm) {
    // The heap of the door's main block, until a DOS program loader sets it.
    rtl.init_heap(0x10000, 0x90000);
    comm.init({&comm::FOSSIL_DRIVER, &comm::UART_DRIVER});
    // Comes after init() so that the slots end up with the test line's operations, whatever init()
    // put there.
    line.install();
}

// Moves the clock forward or leaves it, never back. If the count already reads tick but that tick
// began earlier, the clock goes on to the same tick of the next day.
void set_tick_count(platform::Machine& m, uint32_t tick) {
    using platform::Clock;
    int64_t now = m.clock().now_us();
    int64_t day = now / Clock::US_PER_DAY * Clock::US_PER_DAY;
    // Rounds up to a whole microsecond, since rounding down could land just before the tick
    // begins. At 1573040 ticks a day, tick 1 begins about 54925.49 microseconds after midnight and
    // the result is 54926.
    auto at = [&](int64_t d) {
        return d + (static_cast<int64_t>(tick) * Clock::US_PER_DAY +
                    platform::Machine::TICKS_PER_DAY - 1) /
                       platform::Machine::TICKS_PER_DAY;
    };
    int64_t t = at(day);
    if (t < now) t = at(day + Clock::US_PER_DAY);  // the count has passed midnight
    m.clock().set_us(t);
}

}  // namespace test_support
