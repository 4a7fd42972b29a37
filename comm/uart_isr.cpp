// The UART driver's data path: the input and output rings, software and
// hardware flow control, and the interrupt handler that moves bytes between
// the rings and the chip.
#include <array>
#include <utility>

#include "comm/comm_stack.hpp"
#include "comm/uart_driver.hpp"

namespace comm::uart {

using platform::InterruptsOff;
using namespace uart_reg;

namespace {

// The port's registers on the machine's bus. The handler looks the machine
// and the base up once: the compiler cannot tell that they stay put while
// a device answers an access.
struct PortBus {
    platform::Machine& m;
    uint16_t base;
    PortBus(CommStack& cs, const PortRecord& port) : m(cs.machine()), base(port.base) {}
    uint8_t in(uint8_t reg) const { return m.inb(static_cast<uint16_t>(base + reg)); }
    void out(uint8_t reg, uint8_t v) const { m.outb(static_cast<uint16_t>(base + reg), v); }
};

uint8_t in(CommStack& cs, const PortRecord& port, uint8_t reg) {
    return PortBus(cs, port).in(reg);
}

void out(CommStack& cs, const PortRecord& port, uint8_t reg, uint8_t v) {
    PortBus(cs, port).out(reg, v);
}

// Steps a ring pointer and wraps it at end, which is one past the last byte, so a position never
// rests on end. In a ring of 4 bytes, offsets run 0, 1, 2, 3, 0. Head and tail are equal both when
// a ring is empty and when it is full; only the counts tell the two apart.
void advance(uint8_t*& pos, uint8_t* start, uint8_t* end) {
    if (++pos == end) pos = start;
}

// The holding register is still full: the chip model moves the line while
// its status is polled. A line that takes nothing (a caller who never
// reads) holds us no longer than the bound: the byte then waits for the
// next interrupt. Apart, so the common case carries no timer.
[[gnu::noinline]] bool wait_for_holding_register(CommStack& cs, PortRecord& port) {
    TickTimer limit;
    cs.start_timer(limit, TX_WAIT_TICKS);
    while (!(in(cs, port, LSR) & LSR_THRE))
        if (cs.timer_expired(limit)) return false;
    return true;
}

// Writes b past the ring, waiting if the holding register is full. On false nothing was written,
// so the caller must keep the byte or its "not sent" state and try again later.
bool send_direct(const PortBus& bus, CommStack& cs, PortRecord& port, uint8_t b) {
    // With the transmit interrupt armed, the chip will report the holding register empty again,
    // and the handler then sets this flag back. With it unarmed no such interrupt would come, so
    // the flag is left alone.
    if (port.tx_interrupt_armed) port.transmitter_idle = false;
    if (!(bus.in(LSR) & LSR_THRE) && !wait_for_holding_register(cs, port)) return false;
    bus.out(THR, b);
    return true;
}

// Sends the byte at out_tail, or notes in tx_blocked why it may not go: 1 for the modem lines, 2
// for the caller's XOFF. It does not test for an empty ring, so callers check out_count > 0 first.
// The handler moves the same ring, so foreground callers hold interrupts off.
void send_next_queued(const PortBus& bus, CommStack& cs, PortRecord& port) {
    // The XOR leaves a bit set where a line differs from its sending level, and the mask keeps the
    // lines being watched. With CTS watched and active high, CTS reading 0 gives 0 ^ 1 = 1, and
    // the byte stays queued.
    if ((port.modem_status ^ port.tx_active_levels) & port.tx_flow_mask) {
        port.tx_blocked = 1;
        return;
    }
    if ((port.sw_flow_options & SW_FLOW_TRANSMIT) && port.xoff_received) {
        port.tx_blocked = 2;
        return;
    }
    // The transmit interrupt is armed before the write, and its flag is set before send_direct
    // reads it. If the write then fails, the byte stays at out_tail with the interrupt enabled to
    // bring another try.
    bus.out(IER, IER_WITH_TX);
    port.tx_interrupt_armed = true;
    port.tx_blocked = 0;
    if (!send_direct(bus, cs, port, *port.out_tail)) return;  // still queued
    --port.out_count;
    advance(port.out_tail, port.out_buffer, port.out_end);
}

void report(CommStack& cs, PortRecord& port, uint16_t code) {
    cs.dev().dev_report_error(port, code);
}

// One byte from the receiver into the input ring, with the flow control it
// calls for. The flow checks see the count before the byte is stored.
void receive_byte(const PortBus& bus, CommStack& cs, PortRecord& port) {
    uint8_t b = bus.in(RBR);
    port.last_received = b;
    // XON and XOFF are taken here and never reach the ring, so they work even when the ring is
    // full. This applies only with transmit flow control on; otherwise both are stored as data.
    if (port.sw_flow_options & SW_FLOW_TRANSMIT) {
        if (b == port.xoff_char) {
            port.xoff_received = true;
            return;
        }
        if (b == port.xon_char) {
            port.xoff_received = false;
            if (port.out_count > 0) send_next_queued(bus, cs, port);
            return;
        }
    }
    // With a threshold of 100, XOFF goes out when a byte arrives to find 100 waiting, that is, on
    // the 101st. xoff_sent keeps it from being repeated for each later byte.
    if ((port.sw_flow_options & SW_FLOW_RECEIVE) && port.in_count >= port.xoff_threshold && !port.xoff_sent) {
        // Not sent: tried again with the next byte.
        port.xoff_sent = send_direct(bus, cs, port, port.xoff_char);
    }
    // The XOR flips the watched lines away from their present state, and a second flip in
    // dev_get_char brings them back. rx_held keeps the two paired: a second flip here would
    // release the caller again.
    if (port.rx_flow_mask != 0 && port.in_count >= port.hw_high_threshold && !port.rx_held) {
        port.modem_control ^= port.rx_flow_mask;
        bus.out(MCR, port.modem_control);
        port.rx_held = true;
    }
    // When the ring is full the new byte is dropped and the stored ones are kept. The count lets
    // dev_get_char report the loss later.
    if (port.in_count < port.in_size) {
        *port.in_head = b;
        ++port.in_count;
        advance(port.in_head, port.in_buffer, port.in_end);
    } else {
        ++port.overflow_count;
    }
}

// The common part of the eight entry points. It runs for every byte sent,
// so its steps are taken inline.
[[gnu::flatten]] void service_port(CommStack& cs, PortRecord& port) {
    const PortBus bus(cs, port);
    platform::Machine& m = bus.m;
    // Causes are served until the chip reports none. The 8259 works on edges here, so leaving with
    // a cause pending could hold the line high and bring no further interrupt.
    for (uint8_t id = bus.in(IIR); !(id & IIR_NO_INT); id = bus.in(IIR)) {
        switch (id & IIR_ID) {
            case IIR_RLS: {
                uint8_t lsr = bus.in(LSR);
                // Reading the line status clears the chip's error bits, so they are gathered in
                // the port record until dev_get_char reports them.
                port.line_status |= lsr;
                if (lsr & LSR_BI) port.break_received = true;
                break;
            }
            case IIR_RDA:  // or the FIFO's time-out
                receive_byte(bus, cs, port);
                // Without FIFOs there is one byte per cause, and the outer loop asks again. With
                // them, the line status says when the receiver is empty.
                if (id & IIR_FIFOS) {
                    // FIFO mode: empty it in one pass.
                    for (;;) {
                        uint8_t lsr = bus.in(LSR);
                        port.line_status |= lsr;
                        if (!(lsr & LSR_DR)) break;
                        receive_byte(bus, cs, port);
                    }
                }
                break;
            case IIR_THRE:
                port.transmitter_idle = true;
                port.line_status |= bus.in(LSR);
                // A blocked transmitter also turns its interrupt off. transmitter_idle stays true,
                // so a line change, an XON or dev_start_transmit can start the queue again.
                if (port.out_count > 0 && port.tx_blocked == 0) {
                    send_next_queued(bus, cs, port);
                } else {
                    bus.out(IER, IER_RX_LINE_MODEM);
                    port.tx_interrupt_armed = false;
                }
                break;
            default: {  // IIR_MS
                uint8_t msr = bus.in(MSR);
                // The change bits of CTS, DSR and carrier stay until the
                // foreground takes them.
                port.modem_status = static_cast<uint8_t>(msr | (port.modem_status & MSR_DELTAS_KEPT));
                // The change may be CTS or DSR returning to its sending level, so a held queue is
                // tried again at once.
                if (port.out_count > 0) send_next_queued(bus, cs, port);
                break;
            }
        }
    }
    // An IRQ from the second controller passes through the first, so both need an end of
    // interrupt.
    if (port.options & PORT_SECOND_PIC) m.outb(PIC2_COMMAND, PIC_EOI);
    m.outb(PIC1_COMMAND, PIC_EOI);
    if (!port.no_ier_rearm) {
        // A cause still pending in the chip raises a fresh edge.
        uint8_t ier = bus.in(IER);
        // The value put back is the one read from the chip, so the transmit enable stays as the
        // loop above left it.
        bus.out(IER, 0);
        bus.out(IER, ier);
    }
}

// A handler gets no slot number, so each slot has its own instance with the number J built in.
// owner must be the CommStack that prepare_entry_points stored.
template <int J>
void interrupt_entry(void* owner, platform::Regs&) {
    auto& cs = *static_cast<CommStack*>(owner);
    if (PortRecord* port = cs.port_entry(J)) {
        service_port(cs, *port);
    } else {
        cs.machine().outb(PIC1_COMMAND, PIC_EOI);  // nobody here: just acknowledge
    }
}

template <size_t... J>
constexpr std::array<platform::InterruptHandler, sizeof...(J)> entry_points(
    std::index_sequence<J...>) {
    // Slots count from 1 and the array from 0: element 0 is the handler for slot 1, element 7 the
    // one for slot 8.
    return {&interrupt_entry<static_cast<int>(J) + 1>...};
}

// One status word serves all ports of the stack, so an operation on one port replaces the result
// left by another.
uint16_t& status_of(CommStack& cs) {
    return cs.state().comm_status;
}

}  // namespace

// The entries keep the address of cs, so it must stay in place for as long as they can be called.
void prepare_entry_points(CommStack& cs) {
    static constexpr auto ENTRIES = entry_points(std::make_index_sequence<UART_HANDLER_SLOTS>{});
    for (int j = 0; j < UART_HANDLER_SLOTS; ++j) cs.state().uart.entry[j] = {ENTRIES[j], &cs};
}

// --- sending ---------------------------------------------------------------------

bool send_direct(CommStack& cs, PortRecord& port, uint8_t b) {
    return send_direct(PortBus(cs, port), cs, port, b);
}

void send_next_queued(CommStack& cs, PortRecord& port) {
    send_next_queued(PortBus(cs, port), cs, port);
}

void dev_put_char(CommStack& cs, PortRecord& port, uint8_t b) {
    status_of(cs) = 0;
    // Unbuffered output does not wait: a full holding register is reported as a full buffer and
    // the byte is not sent.
    if (!port.buffered_output) {
        if (in(cs, port, LSR) & LSR_THRE)
            out(cs, port, THR, b);
        else
            report(cs, port, REPORTED + BUFFER_FULL);
        return;
    }
    // This test can run with interrupts on because the handler only lowers out_count: room found
    // here cannot vanish before the byte is stored.
    if (port.out_count >= port.out_size) {
        report(cs, port, REPORTED + BUFFER_FULL);
        return;
    }
    InterruptsOff off(cs.machine());
    *port.out_head = b;
    ++port.out_count;
    advance(port.out_head, port.out_buffer, port.out_end);
    dev_start_transmit(cs, port);
}

void dev_start_transmit(CommStack& cs, PortRecord& port) {
    // If the transmitter is busy, nothing is done: its next interrupt takes the queue on.
    if (port.transmitter_idle && port.out_count > 0) {
        InterruptsOff off(cs.machine());
        send_next_queued(cs, port);
    }
}

bool dev_transmit_ready(CommStack& cs, PortRecord& port) {
    if (!port.buffered_output) return in(cs, port, LSR) & LSR_THRE;
    return port.out_count < port.out_size;
}

// Sends a break about one character long, timed by a zero byte. The break bit is set once that
// byte has left the holding register, and cleared when the transmitter has run empty.
void dev_send_break(CommStack& cs, PortRecord& port) {
    status_of(cs) = 0;
    uint8_t lcr = in(cs, port, LCR);
    // Keeps the handler from loading queued bytes meanwhile, which would stop the transmitter from
    // running empty.
    InterruptsOff off(cs.machine());
    while (!(in(cs, port, LSR) & LSR_THRE)) {
    }
    out(cs, port, THR, 0x00);
    while (!(in(cs, port, LSR) & LSR_THRE)) {
    }
    out(cs, port, LCR, lcr | LCR_BREAK);
    while (!(in(cs, port, LSR) & LSR_TEMT)) {
    }
    out(cs, port, LCR, lcr);
}

// --- receiving -------------------------------------------------------------------

void dev_get_char(CommStack& cs, PortRecord& port, uint8_t& b) {
    uint16_t& status = status_of(cs);
    status = 0;
    if (port.in_count == 0) {
        b = 0xFF;
        report(cs, port, REPORTED + NO_CHAR_WAITING);
        status = NO_CHAR_WAITING;
        return;
    }
    b = *port.in_tail;
    advance(port.in_tail, port.in_buffer, port.in_end);
    {
        InterruptsOff off(cs.machine());
        // The count drops only after the byte has been read. In a full ring head and tail meet, so
        // freeing the place earlier would let the handler overwrite the byte. The guard is needed
        // because the handler raises the same count.
        --port.in_count;
    }
    uint16_t code = 0;
    // An error comes along with a valid byte, not instead of it. One code is given per read,
    // overrun first: 0x06 (overrun and parity) reports the overrun and clears both. A ring
    // overflow waits for a read that finds no line error.
    if (port.line_status & LSR_ERRORS) {
        code = (port.line_status & LSR_OE)   ? OVERRUN_ERROR
               : (port.line_status & LSR_PE) ? PARITY_ERROR
                                             : FRAMING_ERROR;
        InterruptsOff off(cs.machine());
        port.line_status &= ~LSR_ERRORS;
    } else if (port.overflow_count > 0) {
        code = BUFFER_FULL;
        InterruptsOff off(cs.machine());
        port.overflow_count = 0;
    }
    if (code != 0) {
        status = code;
        report(cs, port, REPORTED + code);
    }
    // The gap between the thresholds keeps the lines from flipping on every byte. With high 80 and
    // low 20, the caller is held when a byte finds 80 waiting and released when a read leaves 19.
    if (port.rx_flow_mask != 0 && port.rx_held && port.in_count < port.hw_low_threshold) {
        InterruptsOff off(cs.machine());
        port.modem_control ^= port.rx_flow_mask;
        out(cs, port, MCR, port.modem_control);
        port.rx_held = false;
    }
    if (port.sw_flow_options != 0 && port.xoff_sent && port.in_count < port.xon_threshold) {
        InterruptsOff off(cs.machine());
        // Not sent: tried again with the next read.
        port.xoff_sent = !send_direct(cs, port, port.xon_char);
    }
}

// Looks at the nth waiting byte, counted from 1, without removing it; b is 0xFF when there is
// none.
void dev_peek_char(CommStack& cs, PortRecord& port, uint8_t& b, uint16_t n) {
    uint16_t& status = status_of(cs);
    status = 0;
    b = 0xFF;
    // Position 0 and positions beyond the ring are not there to be seen.
    if (n == 0 || n > port.in_size) {
        report(cs, port, REPORTED + INVALID_ARGUMENT);
        return;
    }
    if (port.in_count < n) {
        report(cs, port, REPORTED + NO_CHAR_WAITING);
        status = NO_CHAR_WAITING;
        return;
    }
    std::ptrdiff_t at = (port.in_tail - port.in_buffer) + (n - 1);
    // One subtraction is enough, as the tail offset and n - 1 are both below in_size. In a ring of
    // 100 with the tail at 98, n = 5 gives 102, which wraps to 2.
    if (at >= port.in_size) at -= port.in_size;
    b = port.in_buffer[at];
}

bool dev_char_ready(CommStack&, PortRecord& port) {
    return port.in_count > 0;
}

void dev_buffer_status(CommStack&, PortRecord& port, uint16_t& in_free, uint16_t& out_free,
                       uint16_t& in_used, uint16_t& out_used) {
    in_free = static_cast<uint16_t>(port.in_size - port.in_count);
    out_free = static_cast<uint16_t>(port.out_size - port.out_count);
    in_used = port.in_count;
    out_used = port.out_count;
}

void dev_flush(CommStack& cs, PortRecord& port, bool input, bool output) {
    uint16_t& status = status_of(cs);
    // dev_put_char below clears the shared status word, so the caller's value is kept and put back
    // at the end.
    uint16_t kept = status;
    if (input) {
        {
            InterruptsOff off(cs.machine());
            // The tail moves to the head, not both to the start, so the handler's storing position
            // is undisturbed.
            port.in_tail = port.in_head;
            port.in_count = 0;
        }
        if (port.rx_held) {
            port.rx_held = false;
            if (port.rx_flow_mask & MCR_DTR)
                dev_set_modem(cs, port, port.rx_active_levels & MCR_DTR,
                              port.modem_control & MCR_RTS);
            if (port.rx_flow_mask & MCR_RTS)
                dev_set_modem(cs, port, port.modem_control & MCR_DTR,
                              port.rx_active_levels & MCR_RTS);
        }
        if (port.sw_flow_options != 0 && port.xoff_sent) {
            port.xoff_sent = false;
            dev_put_char(cs, port, port.xon_char);
        }
    }
    if (output) {
        InterruptsOff off(cs.machine());
        port.out_tail = port.out_head;
        port.out_count = 0;
    }
    status = kept;
}

// --- status ------------------------------------------------------------------------

uint8_t dev_line_status(CommStack& cs, PortRecord& port) {
    port.line_status = in(cs, port, LSR);
    return port.line_status;
}

// Answers from the handler's copy: reading the chip here would clear its change bits. The bits
// kept in the copy are not cleared by this call.
uint8_t dev_modem_status(CommStack&, PortRecord& port) {
    return port.modem_status;
}

// --- flow control ----------------------------------------------------------------------

void dev_sw_flow(CommStack& cs, PortRecord& port, bool enable, uint16_t xoff_threshold,
                 uint16_t xon_threshold, uint16_t options) {
    status_of(cs) = 0;
    if (!enable) {
        port.sw_flow_options = 0;
        return;
    }
    // The thresholds matter only when this side sends XOFF, so transmit-only flow control skips
    // the check. A refused call leaves the earlier settings in force.
    if ((options & SW_FLOW_RECEIVE) && !(in_range(xoff_threshold, 10, port.in_size) &&
                              in_range(xon_threshold, 10, xoff_threshold))) {
        report(cs, port, REPORTED + OUT_OF_RANGE);
        return;
    }
    port.sw_flow_options = static_cast<uint8_t>(options);
    port.xoff_threshold = xoff_threshold;
    port.xon_threshold = xon_threshold;
    port.xoff_received = false;
    port.xoff_sent = false;
}

uint8_t dev_sw_flow_state(CommStack&, PortRecord& port) {
    if (port.sw_flow_options == 0) return 0;
    // Both directions held must be tested first, or the single cases below would hide it. 3 means
    // this side has stopped the caller, 2 that the caller has stopped this side.
    if (port.xoff_sent && port.xoff_received) return 4;
    if (port.xoff_sent) return 3;
    if (port.xoff_received) return 2;
    return 1;
}

void dev_hw_flow(CommStack& cs, PortRecord& port, bool enable, uint16_t high, uint16_t low,
                 uint16_t options) {
    status_of(cs) = 0;
    if (!enable) {
        port.rx_flow_mask = 0;
        port.tx_flow_mask = 0;
        return;
    }
    if (options == 0) {
        report(cs, port, REPORTED + INVALID_ARGUMENT);
        return;
    }
    // Bits 0x01 and 0x02 choose DTR and RTS for receiving, 0x04 and 0x08 DSR and CTS for sending.
    // The matching bit four places higher makes that line active low. So 0x0A is RTS and CTS
    // active high, and 0x8A sends while CTS is low.
    if ((options & 0x03) && !(in_range(high, 10, port.in_size) && in_range(low, 10, high))) {
        report(cs, port, REPORTED + OUT_OF_RANGE);
        return;
    }
    uint8_t tx_levels = 0, tx_mask = 0, rx_levels = 0, rx_mask = 0;
    if (options & 0x04) {
        tx_mask = MSR_DSR;
        if (!(options & 0x40)) tx_levels |= MSR_DSR;
    }
    if (options & 0x08) {
        tx_mask |= MSR_CTS;
        if (!(options & 0x80)) tx_levels |= MSR_CTS;
    }
    if (options & 0x01) {
        rx_mask = MCR_DTR;
        if (!(options & 0x10)) rx_levels |= MCR_DTR;
    }
    if (options & 0x02) {
        rx_mask |= MCR_RTS;
        if (!(options & 0x20)) rx_levels |= MCR_RTS;
    }
    // The handler reads these fields together, so it must not run between the writes and see a new
    // mask with old levels or thresholds.
    InterruptsOff off(cs.machine());
    port.tx_active_levels = tx_levels;
    port.tx_flow_mask = tx_mask;
    port.rx_active_levels = rx_levels;
    port.rx_flow_mask = rx_mask;
    port.hw_high_threshold = high;
    port.hw_low_threshold = low;
}

uint8_t dev_hw_flow_state(CommStack&, PortRecord& port) {
    if (port.rx_flow_mask == 0 && port.tx_flow_mask == 0) return 0;
    // Only tx_blocked 1 counts here; 2 is a software hold, which dev_sw_flow_state shows through
    // xoff_received.
    if (port.rx_held && port.tx_blocked == 1) return 4;
    if (port.tx_blocked == 1) return 2;
    if (port.rx_held) return 3;
    return 1;
}

void dev_sw_flow_chars(CommStack& cs, PortRecord& port, uint8_t xon, uint8_t xoff, bool resume) {
    if (resume && port.xoff_received) {
        // Cleared before the restart, since send_next_queued would otherwise find the XOFF still
        // in force and block again.
        port.xoff_received = false;
        if (port.out_count > 0) dev_start_transmit(cs, port);
    }
    // Equal characters are ignored and the old pair stays: receive_byte tests for XOFF first, so
    // an XON of the same value would never be seen.
    if (xon != xoff) {
        port.xon_char = xon;
        port.xoff_char = xoff;
    }
}

}  // namespace comm::uart
