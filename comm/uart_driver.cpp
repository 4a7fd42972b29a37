// The UART driver's set-up half: finding and typing the chip, opening and
// closing ports, connecting their interrupts, suspending and resuming them,
// line settings and modem lines.
#include "comm/uart_driver.hpp"

#include <utility>

#include "comm/comm_stack.hpp"

namespace comm {

using platform::InterruptsOff;
using namespace uart_reg;

namespace {

// Registers are addressed as offsets from the chip's base, so COM1's line status register (base
// 0x3F8, offset 5) is read at port 0x3FD. With LCR_DLAB set, offsets 0 and 1 reach the divisor
// instead of the data and interrupt enable registers.
uint8_t in(CommStack& cs, uint16_t base, uint8_t reg) {
    return cs.machine().inb(static_cast<uint16_t>(base + reg));
}

void out(CommStack& cs, uint16_t base, uint8_t reg, uint8_t v) {
    cs.machine().outb(static_cast<uint16_t>(base + reg), v);
}

UartDriverState& driver(CommStack& cs) {
    return cs.state().uart;
}

// Both presence tests: bits that do not exist on the chip read 0, and the
// interrupt enable register keeps a 0 written to it.
bool uart_present(CommStack& cs, uint16_t base) {
    // An address where nothing answers usually reads 0xFF, which has the unused bits set, so it is
    // turned down here before anything is written to it.
    uint8_t ier = in(cs, base, IER);
    if ((ier & IER_UNUSED) || (in(cs, base, IIR) & IIR_UNUSED) || (in(cs, base, MCR) & MCR_UNUSED))
        return false;
    out(cs, base, IER, 0);
    bool keeps_zero = in(cs, base, IER) == 0;
    // The enable bits found are put back whatever the result, so the probe does not leave the
    // chip's interrupts off.
    out(cs, base, IER, ier);
    return keeps_zero;
}

// Reads of the status and data registers that clear whatever the chip holds
// pending.
void clear_pending(CommStack& cs, PortRecord& port) {
    // Each read has its own effect: LSR drops the error bits, MSR the change bits, RBR takes the
    // waiting byte, and IIR drops a pending holding register interrupt. The values are discarded,
    // so a byte waiting in RBR is lost.
    in(cs, port.base, LSR);
    in(cs, port.base, MSR);
    in(cs, port.base, RBR);
    in(cs, port.base, IIR);
}

// Slots are numbered from 1 and the array from 0. A port without a slot answers UART_NONE, which
// makes the save and restore of registers pass over the FIFO.
uint8_t type_of(CommStack& cs, const PortRecord& port) {
    if (port.handler_slot >= 1 && port.handler_slot <= UART_HANDLER_SLOTS)
        return driver(cs).slot_type[port.handler_slot - 1];
    return UART_NONE;
}

// The first port number whose table base is this base (the vector of the
// port's IRQ is taken from it), or -1.
int first_com_at(CommStack& cs, uint16_t base) {
    for (int i = 0; i < COM_PORT_COUNT; ++i)
        if (driver(cs).base[i] == base) return i;
    return -1;
}

// Loads base, IRQ and vector together so the three always belong to the same set. Must be called
// with com_index 2 or 3 only, since the index into the two-entry tables is com_index - 2.
void load_com34_addresses(CommStack& cs, uint8_t com_index) {
    UartDriverState& d = driver(cs);
    bool alternative;
    switch (d.com34_address_mode) {
        case COM34_ALTERNATIVE:
            alternative = true;
            break;
        case COM34_STANDARD:
            alternative = false;
            break;
        case COM34_PROBE:
            alternative = cs.machine_probe();
            break;
        default:
            return;  // as dev_set_port_address left them
    }
    int k = com_index - 2;
    d.base[com_index] = alternative ? COM34_ALT_BASES[k] : COM34_STD_BASES[k];
    d.irq[com_index] = alternative ? COM34_ALT_IRQS[k] : COM34_STD_IRQS[k];
    d.vector[com_index] = alternative ? COM34_ALT_VECTORS[k] : COM34_STD_VECTORS[k];
}

// Gives back a port's buffers and record (any of them may be missing).
void release(CommStack& cs, PortRecord*& port, void*& in_buf, uint16_t in_size, void*& out_buf,
             uint16_t out_size) {
    // The record goes last. The callers hold the buffer pointers in variables of their own, so
    // these stay valid while the record is freed.
    cs.free_block(out_buf, out_size);
    cs.free_block(in_buf, in_size);
    cs.free_record(port);
}

// Frees the table entry and the handler slot of a port and releases it.
void release_port(CommStack& cs, PortRecord*& port) {
    // Undoes what dev_open claimed, in any state of completion: the range checks pass over a slot
    // or table entry that was never assigned. It does not touch the chip, so the interrupts must
    // already be off when the port was active.
    UartDriverState& d = driver(cs);
    if (port->handler_slot >= 1 && port->handler_slot <= UART_HANDLER_SLOTS) {
        d.slot_in_use[port->handler_slot - 1] = false;
        d.slot_type[port->handler_slot - 1] = UART_NONE;
    }
    // The entry is cleared only while it still points to this record, so another port's entry is
    // left alone.
    if (port->table_index >= 1 && port->table_index <= PORT_TABLE_SIZE &&
        cs.port_entry(port->table_index) == port)
        cs.port_entry(port->table_index) = nullptr;
    if (port->extra_buffer_allocated) {
        // The extra buffer is freed with the input ring's size, so whoever allocates it must use
        // in_size as well.
        void* extra = port->extra_buffer;
        cs.free_block(extra, port->in_size);
    }
    void* in_buf = port->in_buffer;
    void* out_buf = port->out_buffer;
    release(cs, port, in_buf, port->in_size, out_buf, port->out_size);
}

// Fits dev_close to the signature of close_proc. The owner is the CommStack that dev_open stored
// beside the function, so the cast holds only for that pairing.
void close_at_end(void* owner, PortRecord*& port) {
    uart::dev_close(*static_cast<CommStack*>(owner), port);
}

}  // namespace

const char* uart_type_name(uint8_t type) {
    switch (type) {
        case UART_8250B:
            return "8250B";
        case UART_16450:
            return "8250A/16450";
        case UART_16550:
            return "16550";
        case UART_16550A:
            return "16550A";
        default:
            return "No UART";
    }
}

// --- presence, type and FIFOs -------------------------------------------------

uint8_t uart_type(CommStack& cs, uint16_t base, bool test_presence) {
    if (test_presence && !uart_present(cs, base)) return UART_NONE;

    uint8_t scratch = in(cs, base, SCR);
    out(cs, base, SCR, SCR_TEST);
    if (in(cs, base, SCR) != SCR_TEST) return UART_8250B;
    out(cs, base, SCR, scratch);

    uint8_t found = in(cs, base, IIR);
    uint8_t fifo_bits;
    if ((found & IIR_FIFOS) == IIR_FIFOS) {
        // Working FIFOs already on: they say what the chip is, and probing
        // would reset the receive trigger the door chose.
        fifo_bits = IIR_FIFOS >> IIR_FIFO_SHIFT;
    } else {
        out(cs, base, FCR, FCR_ENABLE | FCR_TRIGGER_14);
        fifo_bits = in(cs, base, IIR) >> IIR_FIFO_SHIFT;
        out(cs, base, FCR, FCR_ENABLE);
        out(cs, base, FCR, FCR_OFF);
    }
    switch (fifo_bits) {
        case 0:
            return UART_16450;
        case 3:
            return UART_16550A;
        default:
            return UART_16550;  // 2, and the undefined 1: FIFOs not to be trusted
    }
}

bool fifo_on(CommStack& cs, uint16_t base) {
    return (in(cs, base, IIR) & IIR_FIFOS) == IIR_FIFOS;
}

// Level is a byte count rounded down to a trigger the chip offers: 1, 4, 8 or 14. A level of 10
// gives 8, and 0 gives 1. The level is ignored when enable is false.
void set_fifo(CommStack& cs, uint16_t base, bool enable, uint8_t level) {
    out(cs, base, FCR, FCR_ENABLE);
    if (!enable) {
        out(cs, base, FCR, FCR_OFF);
        return;
    }
    uint8_t trigger = level < 4 ? FCR_TRIGGER_1 : level < 8 ? FCR_TRIGGER_4 : level < 14 ? FCR_TRIGGER_8 : FCR_TRIGGER_14;
    out(cs, base, FCR, FCR_ENABLE | trigger);
}

// Not a pure query: for COM3 and COM4 it may rewrite the address tables. dev_open therefore calls
// it before reading the port's vector and IRQ from them.
uint16_t uart_port_base(CommStack& cs, uint8_t com_index) {
    if (com_index >= COM_PORT_COUNT) return 0;
    if (com_index == 2 || com_index == 3) load_com34_addresses(cs, com_index);
    return driver(cs).base[com_index];
}

// --- installation ---------------------------------------------------------------

namespace {

void start(CommStack& cs) {
    UartDriverState& d = driver(cs);
    for (int j = 0; j < UART_HANDLER_SLOTS; ++j) {
        d.slot_in_use[j] = false;
        d.slot_type[j] = UART_NONE;
    }
    uart::prepare_entry_points(cs);
    // Ports still open when the program ends are closed by the port table's
    // end-of-program handler, through each port's close_proc.
}

}  // namespace

constinit const Driver UART_DRIVER = {
    .operations =
        {
            .dev_open_with_line = {context_fn<&uart::dev_open_with_line>},
            .dev_open = {context_fn<&uart::dev_open>},
            .dev_close = {context_fn<&uart::dev_close>},
            .dev_set_line = {context_fn<&uart::dev_set_line>},
            .dev_get_line = {context_fn<&uart::dev_get_line>},
            .dev_set_modem = {context_fn<&uart::dev_set_modem>},
            .dev_get_modem = {context_fn<&uart::dev_get_modem>},
            .dev_get_char = {context_fn<&uart::dev_get_char>},
            .dev_peek_char = {context_fn<&uart::dev_peek_char>},
            .dev_put_char = {context_fn<&uart::dev_put_char>},
            .dev_start_transmit = {context_fn<&uart::dev_start_transmit>},
            .dev_char_ready = {context_fn<&uart::dev_char_ready>},
            .dev_transmit_ready = {context_fn<&uart::dev_transmit_ready>},
            .dev_send_break = {context_fn<&uart::dev_send_break>},
            .dev_activate = {context_fn<&uart::dev_activate>},
            .dev_deactivate = {context_fn<&uart::dev_deactivate>},
            .dev_save_state = {context_fn<&uart::dev_save_state>},
            .dev_restore_state = {context_fn<&uart::dev_restore_state>},
            .dev_report_error = {member_fn<&CommStack::report_error>},
            .dev_line_status = {context_fn<&uart::dev_line_status>},
            .dev_modem_status = {context_fn<&uart::dev_modem_status>},
            .dev_hw_flow = {context_fn<&uart::dev_hw_flow>},
            .dev_hw_flow_state = {context_fn<&uart::dev_hw_flow_state>},
            .dev_sw_flow = {context_fn<&uart::dev_sw_flow>},
            .dev_sw_flow_state = {context_fn<&uart::dev_sw_flow_state>},
            .dev_sw_flow_chars = {context_fn<&uart::dev_sw_flow_chars>},
            .dev_buffer_status = {context_fn<&uart::dev_buffer_status>},
            .dev_flush = {context_fn<&uart::dev_flush>},
            .dev_set_port_address = {context_fn<&uart::dev_set_port_address>},
        },
    .start = &start,
};

namespace uart {

// --- open and close ---------------------------------------------------------------

// The first handler slot free with its table entry, or 0.
int free_handler_slot(CommStack& cs, const UartDriverState& d) {
    for (int j = 1; j <= UART_HANDLER_SLOTS; ++j)
        if (!cs.port_entry(j) && !d.slot_in_use[j - 1]) return j;
    return 0;
}

// A newly opened port's flow control, rings, options and hooks.
void set_port_defaults(CommStack& cs, PortRecord& p) {
    reset_flow_control(p);
    p.own_buffers = true;
    p.in_count = 0;
    p.out_count = 0;
    p.in_head = p.in_tail = p.in_buffer;
    p.in_end = p.in_buffer + p.in_size;
    p.out_head = p.out_tail = p.out_buffer;
    p.out_end = p.out_buffer + p.out_size;
    p.extra_buffer = p.extra_head = p.extra_tail = nullptr;
    p.extra_buffer_allocated = false;
    p.options = UART_DEFAULT_OPTIONS;
    p.break_received = false;
    p.transmitter_idle = true;
    p.buffered_output = true;
    p.tx_interrupt_armed = false;
    p.overflow_count = 0;
    p.close_proc = {&close_at_end, &cs};
    p.error_hook = &default_error_hook;
    p.abort_check = DEFAULT_ABORT_CHECK;
    p.hook_owner = nullptr;
    p.plain_codes = false;
}

void dev_open(CommStack& cs, PortRecord*& port, uint8_t com_index, uint16_t in_size,
              uint16_t out_size) {
    uint16_t& status = cs.state().comm_status;
    UartDriverState& d = driver(cs);
    status = 0;
    port = nullptr;
    if (!in_range(in_size, 10, 65521) || !in_range(out_size, 10, 65521)) {
        status = OUT_OF_RANGE;
        return;
    }
    if (com_index >= COM_PORT_COUNT) {  // no address to look for a UART at
        status = NO_UART;
        return;
    }

    void* in_buf = nullptr;
    void* out_buf = nullptr;
    if (!cs.alloc_record(port) || !cs.alloc_block(in_buf, in_size) ||
        !cs.alloc_block(out_buf, out_size)) {
        status = OUT_OF_MEMORY;
        release(cs, port, in_buf, in_size, out_buf, out_size);
        return;
    }
    PortRecord& p = *port;
    // The record is the port's as soon as it holds its buffers, so that every
    // later failure releases them through the same path.
    p.in_buffer = static_cast<uint8_t*>(in_buf);
    p.out_buffer = static_cast<uint8_t*>(out_buf);
    p.in_size = in_size;
    p.out_size = out_size;

    p.base = uart_port_base(cs, com_index);
    p.vector = d.vector[com_index];
    p.com_index = com_index;

    if (!uart_present(cs, p.base)) {
        status = NO_UART;
        release_port(cs, port);
        return;
    }

    // A UART port's table entry is its handler slot: the entry point of slot
    // j finds its port in entry j.
    int entry = free_handler_slot(cs, d);
    if (entry == 0) {
        status = NO_PORT_ENTRY;
        release_port(cs, port);
        return;
    }
    d.slot_in_use[entry - 1] = true;
    d.slot_type[entry - 1] = uart_type(cs, p.base, false);
    p.handler_slot = static_cast<uint8_t>(entry);
    p.table_index = static_cast<uint8_t>(entry);
    cs.port_entry(entry) = port;

    dev_save_state(cs, p, p.saved_state);

    set_port_defaults(cs, p);

    p.no_ier_rearm = d.slot_type[entry - 1] == UART_8250B;

    dev_get_line(cs, p, p.baud, p.parity, p.data_bits, p.stop_bits, true);
    p.line_control = 0;
    bool dtr, rts;
    dev_get_modem(cs, p, dtr, rts);
    p.irq = d.irq[com_index];

    dev_deactivate(cs, p, false);
    dev_activate(cs, p, true);
}

void dev_open_with_line(CommStack& cs, PortRecord*& port, uint8_t com_index, int32_t baud,
                        uint8_t parity, uint8_t data_bits, uint8_t stop_bits, uint16_t in_size,
                        uint16_t out_size, uint16_t options) {
    uint16_t& status = cs.state().comm_status;
    dev_open(cs, port, com_index, in_size, out_size);
    if (status != 0) return;
    // The port is already live here, so a refused setting needs the full retreat: interrupts off
    // and the old vector back before the record is freed, or the vector would still lead to a slot
    // with no port.
    dev_set_line(cs, *port, baud, parity, data_bits, stop_bits);
    if (status != 0) {
        dev_deactivate(cs, *port, true);
        release_port(cs, port);  // the status stays
        return;
    }
    PortRecord& p = *port;
    // PORT_SECOND_PIC was set by dev_activate from the IRQ and is not the caller's to choose. It
    // is kept from the record while all other bits come from the caller.
    p.options = static_cast<uint16_t>((options & ~PORT_SECOND_PIC) | (p.options & PORT_SECOND_PIC));
    if (p.options & PORT_RAISE_ON_OPEN) {
        p.modem_control |= MCR_DTR | MCR_RTS;
        dev_set_modem(cs, p, true, true);
    } else {
        dev_set_modem(cs, p, false, false);
    }
}

void dev_close(CommStack& cs, PortRecord*& port) {
    cs.state().comm_status = 0;
    if (!port) return;
    PortRecord& p = *port;
    // The vector is not restored here because both branches below do it.
    dev_deactivate(cs, p, false);
    if (p.options & PORT_RESTORE_ON_CLOSE) {
        dev_restore_state(cs, p, p.saved_state);
    } else {
        cs.machine().set_vector(p.vector, p.saved_state.vector);
        out(cs, p.base, MCR, in(cs, p.base, MCR) & ~MCR_OUT2);
    }
    // Comes after the restore so that it wins: DTR and RTS end up low even when the saved state
    // had them raised.
    if (p.options & PORT_DROP_ON_CLOSE) out(cs, p.base, MCR, 0);
    clear_pending(cs, p);
    release_port(cs, port);
}

// --- interrupts on and off -----------------------------------------------------------

void dev_activate(CommStack& cs, PortRecord& port, bool set_vector) {
    // Works from the chip outwards: clear what is pending, set the vector, unmask the IRQ at the
    // controller, and open OUT2 last. The handler is thus in place before an interrupt can get
    // through. Interrupts stay off throughout, as the controller masks are shared and changed by
    // read and write back.
    platform::Machine& m = cs.machine();
    InterruptsOff off(m);
    // The transmitter interrupt is left out, as an empty holding register would raise it at once
    // with nothing to send.
    port.ier_value = IER_RX_LINE_MODEM;
    out(cs, port.base, IER, 0);
    out(cs, port.base, IER, port.ier_value);
    // Reading these registers clears their error and change bits, so the values are kept in the
    // record.
    port.line_status = in(cs, port.base, LSR);
    port.modem_status = in(cs, port.base, MSR);
    in(cs, port.base, RBR);
    in(cs, port.base, IIR);
    // The IRQ is looked up again at each activation, while base and vector remain those dev_open
    // put in the record.
    port.irq = driver(cs).irq[port.com_index];
    // An IRQ above 15 has no controller to program: the vector alone is set.
    bool second = port.irq >= PIC_SECOND_FIRST_IRQ;
    if (second)
        port.options |= PORT_SECOND_PIC;
    else
        port.options &= ~PORT_SECOND_PIC;
    if (set_vector && port.handler_slot >= 1 && port.handler_slot <= UART_HANDLER_SLOTS)
        m.set_vector(port.vector, driver(cs).entry[port.handler_slot - 1]);
    if (port.irq <= 15) {
        uint16_t mask_port = second ? PIC2_MASK : PIC1_MASK;
        // Each controller has eight mask bits, and a 0 lets the IRQ through. IRQ 4 clears bit 4
        // (0x10) on the first; IRQ 10 clears bit 2 (0x04) on the second.
        auto bit = static_cast<uint8_t>(1u << (port.irq & 7));
        m.outb(mask_port, m.inb(mask_port) & ~bit);
        // The second controller reaches the processor through IRQ 2 of the first, so that line
        // must be open as well.
        if (second) m.outb(PIC1_MASK, m.inb(PIC1_MASK) & ~(1u << PIC_CASCADE_IRQ));
    }
    // On PC boards OUT2 gates the chip's interrupt line to the bus. The other modem bits are kept
    // as read.
    uint8_t mcr = in(cs, port.base, MCR) | MCR_OUT2;
    out(cs, port.base, MCR, mcr);
    port.modem_control = mcr;
    port.transmitter_idle = true;
    port.tx_interrupt_armed = false;
    // Output queued before a suspension goes on at once, not with the next
    // write.
    if (port.out_count > 0) dev_start_transmit(cs, port);
}

// The reverse of dev_activate. The rings and counts are untouched, so queued output survives a
// suspension. The value written to MCR comes from the record, which must therefore match the chip.
void dev_deactivate(CommStack& cs, PortRecord& port, bool restore_vector) {
    platform::Machine& m = cs.machine();
    InterruptsOff off(m);
    port.modem_control &= ~MCR_OUT2;
    out(cs, port.base, MCR, port.modem_control);
    out(cs, port.base, IER, 0);
    clear_pending(cs, port);
    if (port.irq <= 15) {
        uint16_t mask_port = port.irq >= PIC_SECOND_FIRST_IRQ ? PIC2_MASK : PIC1_MASK;
        auto bit = static_cast<uint8_t>(1u << (port.irq & 7));
        // Only this port's IRQ is masked. The cascade line stays open because other devices on the
        // second controller depend on it.
        m.outb(mask_port, m.inb(mask_port) | bit);
    }
    if (restore_vector) m.set_vector(port.vector, port.saved_state.vector);
}

// --- register state ---------------------------------------------------------------

void dev_save_state(CommStack& cs, PortRecord& port, UartState& state) {
    uint16_t base = port.base;
    state.ier = in(cs, base, IER);
    state.mcr = in(cs, base, MCR);
    state.lcr = in(cs, base, LCR);
    {
        // While DLAB is set, offset 0 is the divisor and not the data register. An interrupt
        // handler running in between would read or write the wrong one, so the switch and its
        // return happen with interrupts off.
        InterruptsOff off(cs.machine());
        out(cs, base, LCR, state.lcr | LCR_DLAB);
        state.divisor_low = in(cs, base, DLL);
        state.divisor_high = in(cs, base, DLM);
        out(cs, base, LCR, state.lcr);
    }
    // For other chip types fifo_state is left as it was, and dev_restore_state ignores it by the
    // same test.
    if (type_of(cs, port) == UART_16550A) state.fifo_state = in(cs, base, IIR);
    // Several port numbers may share a base, so the vector comes from the first table entry with
    // this address. The port's own vector serves when the tables no longer hold the base.
    int first = first_com_at(cs, base);
    state.vector = cs.machine().get_vector(first >= 0 ? driver(cs).vector[first] : port.vector);
}

void dev_restore_state(CommStack& cs, PortRecord& port, const UartState& state) {
    uint16_t base = port.base;
    out(cs, base, IER, state.ier);
    out(cs, base, MCR, state.mcr);
    {
        InterruptsOff off(cs.machine());
        out(cs, base, LCR, state.lcr | LCR_DLAB);
        out(cs, base, DLL, state.divisor_low);
        out(cs, base, DLM, state.divisor_high);
        out(cs, base, LCR, state.lcr);
    }
    if (type_of(cs, port) == UART_16550A) {
        if ((state.fifo_state & IIR_FIFOS) == IIR_FIFOS)
            set_fifo(cs, base, true, 8);
        else
            set_fifo(cs, base, false, 0);
    }
    for (int i = 0; i < COM_PORT_COUNT; ++i)
        if (driver(cs).base[i] == base) cs.machine().set_vector(driver(cs).vector[i], state.vector);
    port.line_status = in(cs, base, LSR);
    port.modem_status = in(cs, base, MSR);
    in(cs, base, RBR);
    in(cs, base, IIR);
}

// --- line settings and modem lines -------------------------------------------------

void dev_set_line(CommStack& cs, PortRecord& port, int32_t baud, uint8_t parity, uint8_t data_bits,
                  uint8_t stop_bits) {
    static constexpr uint8_t PARITY_BITS[5] = {0, LCR_PARITY_ODD, LCR_PARITY_EVEN, LCR_PARITY_MARK,
                                               LCR_PARITY_SPACE};
    cs.state().comm_status = 0;
    uint16_t base = port.base;
    if (baud != 0) {
        if (baud < 10 || baud > 115200) {
            cs.dev().dev_report_error(port, REPORTED + BAD_BAUD_RATE);
            return;
        }
        auto divisor = static_cast<uint16_t>(115200 / baud);
        InterruptsOff off(cs.machine());
        out(cs, base, LCR, LCR_DLAB);
        out(cs, base, DLL, static_cast<uint8_t>(divisor));
        out(cs, base, DLM, static_cast<uint8_t>(divisor >> 8));
        out(cs, base, LCR, port.line_control);
        port.baud = baud;
    }
    uint8_t lcr =
        static_cast<uint8_t>((parity < 5 ? PARITY_BITS[parity] : 0) | ((data_bits - 5) & LCR_WLS) |
                             (stop_bits == 2 ? LCR_STB : 0));
    port.line_control = lcr;
    out(cs, base, LCR, lcr);
    port.parity = parity;
    port.data_bits = data_bits;
    port.stop_bits = stop_bits;
    if (baud != 0) {
        port.line_status = in(cs, base, LSR);
        port.modem_status = in(cs, base, MSR);
        in(cs, base, RBR);
        in(cs, base, IIR);
    }
}

void dev_get_line(CommStack& cs, PortRecord& port, int32_t& baud, uint8_t& parity,
                  uint8_t& data_bits, uint8_t& stop_bits, bool from_hardware) {
    if (from_hardware) {
        uint16_t base = port.base;
        uint8_t lcr;
        uint16_t divisor;
        {
            InterruptsOff off(cs.machine());
            for (int polls = 0; polls < 30000 && !(in(cs, base, LSR) & LSR_TEMT); ++polls) {
            }
            lcr = in(cs, base, LCR);
            out(cs, base, LCR, LCR_DLAB);
            divisor = static_cast<uint16_t>(in(cs, base, DLL) | (in(cs, base, DLM) << 8));
            out(cs, base, LCR, lcr);
        }
        port.baud = divisor == 0 ? 115200 : 115200 / divisor;
        port.data_bits = static_cast<uint8_t>((lcr & LCR_WLS) + 5);
        port.stop_bits = (lcr & LCR_STB) ? 2 : 1;
        switch (lcr & LCR_PARITY_MASK) {
            case LCR_PARITY_ODD:
                port.parity = PARITY_ODD;
                break;
            case LCR_PARITY_EVEN:
                port.parity = PARITY_EVEN;
                break;
            case LCR_PARITY_MARK:
                port.parity = PARITY_MARK;
                break;
            case LCR_PARITY_SPACE:
                port.parity = PARITY_SPACE;
                break;
            default:
                port.parity = PARITY_NONE;
                break;
        }
    }
    baud = port.baud;
    parity = port.parity;
    data_bits = port.data_bits;
    stop_bits = port.stop_bits;
}

void dev_set_modem(CommStack& cs, PortRecord& port, bool dtr, bool rts) {
    // Builds the whole register anew. OUT2 is always included, or the port's interrupts would
    // stop; OUT1 and loopback are cleared.
    port.modem_control = static_cast<uint8_t>(MCR_OUT2 | (dtr ? MCR_DTR : 0) | (rts ? MCR_RTS : 0));
    InterruptsOff off(cs.machine());
    out(cs, port.base, MCR, port.modem_control);
}

void dev_get_modem(CommStack& cs, PortRecord& port, bool& dtr, bool& rts) {
    uint8_t mcr = in(cs, port.base, MCR);
    dtr = mcr & MCR_DTR;
    rts = mcr & MCR_RTS;
    // Refreshes the record's copy as well, which dev_deactivate later writes back.
    port.modem_control = mcr;
}

void dev_set_port_address(CommStack& cs, uint8_t com_index, uint16_t base, uint8_t irq,
                          uint8_t vector) {
    cs.state().comm_status = 0;
    if (com_index >= COM_PORT_COUNT) {
        cs.state().comm_status = INVALID_ARGUMENT;
        return;
    }
    // Zero means not given, so base, IRQ and vector can be changed separately. Only the tables
    // change; the base and vector of a port already open stay as they are.
    UartDriverState& d = driver(cs);
    if (base != 0) d.base[com_index] = base;
    if (irq != 0) {
        // With no vector given it follows from the IRQ: 4 gives 0x0C on the first controller, 10
        // gives 0x72 on the second.
        d.irq[com_index] = irq;
        if (vector == 0)
            d.vector[com_index] = static_cast<uint8_t>(
                irq < PIC_SECOND_FIRST_IRQ ? PIC_IRQ_BASE_VECTOR + irq
                                           : PIC2_IRQ_BASE_VECTOR + irq - PIC_SECOND_FIRST_IRQ);
    }
    if (vector != 0) {
        d.vector[com_index] = vector;
        // The same rule in reverse: vector 0x0B gives IRQ 3, and 0x72 gives IRQ 10. When both are
        // given, both are stored as they stand.
        if (irq == 0)
            d.irq[com_index] = static_cast<uint8_t>(
                vector <= 15 ? vector - PIC_IRQ_BASE_VECTOR
                             : vector - PIC2_IRQ_BASE_VECTOR + PIC_SECOND_FIRST_IRQ);
    }
    // Without this the next open of COM3 or COM4 would load a standard or alternative set over the
    // new values. The mode covers both ports, so the other one also keeps what its table entry
    // holds now.
    if (com_index == 2 || com_index == 3) d.com34_address_mode = COM34_AS_SET;
}

}  // namespace uart
}  // namespace comm
