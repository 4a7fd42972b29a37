// The FOSSIL device layer: port records without rings, every operation a
// call of the resident driver through INT 14h.
#include "comm/fossil_driver.hpp"

#include <cstring>

#include "comm/comm_stack.hpp"

namespace comm {

using platform::Regs;

// The slots used before their definitions.
namespace fossil {
// dev_close is needed early by close_at_end, while dev_open and dev_open_with_line use the two
// line routines to read and apply settings.
void dev_close(CommStack& cs, PortRecord*& port);
void dev_set_line(CommStack& cs, PortRecord& port, int32_t baud, uint8_t parity, uint8_t data_bits,
                  uint8_t stop_bits);
void dev_get_line(CommStack& cs, PortRecord& port, int32_t& baud, uint8_t& parity,
                  uint8_t& data_bits, uint8_t& stop_bits, bool from_hardware);
}  // namespace fossil


namespace {

// The index is the three-bit rate code that travels in the top bits of function 00h's AL and of
// the info block's rate byte. The order therefore matters and is not ascending: 19200 is code 0,
// 38400 code 1 and 9600 code 7.
constexpr int32_t RATES[8] = {19200, 38400, 300, 600, 1200, 2400, 4800, 9600};
constexpr uint16_t INFO_REQUEST = 21;  // bytes asked of function 1Bh

uint16_t& status(CommStack& cs) {
    return cs.state().comm_status;
}

// Errors go through the installed slot, not straight to CommStack::report_error, so a routine put
// in dev_report_error by a later driver is the one that runs.
void report(CommStack& cs, PortRecord& port, uint16_t code) {
    cs.dev().dev_report_error(port, code);
}

// One driver call: function number in AH, argument in AL, port in DX, with the registers handed
// back as the answer. Calls that also need BX, CX or ES:DI, as in dev_open and driver_info, build
// their own Regs.
Regs call(CommStack& cs, uint8_t fn, uint16_t com_index, uint8_t al = 0) {
    Regs r;
    r.ax = static_cast<uint16_t>((fn << 8) | al);
    r.dx = com_index;
    cs.machine().intr(FOSSIL_INTERRUPT, r);
    return r;
}

// Function 03h, keeping both status values in the record.
void read_status(CommStack& cs, PortRecord& port) {
    Regs r = call(cs, fossil_fn::STATUS, port.com_index);
    port.modem_status = r.al();
    port.line_status = r.ah();
}

// What function 1Bh answers about the driver's buffers and rate.
struct DriverInfo {
    uint16_t in_size, in_free, out_size, out_free;
    uint8_t rate;
};

// The info block holds 16-bit values low byte first: bytes 00 10 read as 0x1000, or 4096.
uint16_t word_at(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Asks the driver through a buffer of the heap, pre-filled with 0xFF as the
// interface wants it; false (status 8) when the heap has none to give.
bool driver_info(CommStack& cs, PortRecord& port, DriverInfo& info) {
    // The block has to lie in the machine's memory, since the driver reaches it by a segment and
    // offset. A local array would have no such address.
    void* block = nullptr;
    if (!cs.alloc_block(block, INFO_REQUEST)) {
        status(cs) = OUT_OF_MEMORY;
        return false;
    }
    auto* buf = static_cast<uint8_t*>(block);
    std::memset(buf, 0xFF, INFO_REQUEST);
    uint32_t lin = cs.machine().linear_of(buf);
    Regs r;
    r.set_ah(fossil_fn::DRIVER_INFO);
    r.cx = INFO_REQUEST;
    r.dx = port.com_index;
    // Splits the linear address into a paragraph and an offset below 16: 0x12345 becomes
    // 1234:0005. The small offset leaves the whole block within one segment.
    r.es = static_cast<uint16_t>(lin >> 4);
    r.di = static_cast<uint16_t>(lin & 0x0F);
    cs.machine().intr(FOSSIL_INTERRUPT, r);
    // The fields are copied out before the block is freed. Where the driver wrote nothing the 0xFF
    // fill remains, so sizes read 0xFFFF and the rate byte 0xFF, which dev_get_line turns into
    // code 7, 9600.
    info = {word_at(buf + 8), word_at(buf + 10), word_at(buf + 12), word_at(buf + 14), buf[18]};
    cs.free_block(block, INFO_REQUEST);
    return true;
}

// The flow-control bits of function 0Fh that software flow control puts in
// force.
uint8_t software_bits(const PortRecord& port) {
    return static_cast<uint8_t>(((port.sw_flow_options & 0x02) ? FOSSIL_OBEY_XON : 0) |
                                ((port.sw_flow_options & 0x01) ? FOSSIL_SEND_XON : 0));
}

// The bits given are the complete setting, not a change to it. Callers must merge in the kind of
// flow control they are not touching.
void set_flow(CommStack& cs, PortRecord& port, uint8_t bits) {
    call(cs, fossil_fn::FLOW_CONTROL, port.com_index, bits);
}

// Takes the port out of the table, then frees the record and sets the caller's pointer to null.
// The range test comes first because port_entry indexes with table_index - 1, and the comparison
// keeps an entry that holds another record from being cleared. The entry must go before the
// record, or close_all_ports could follow a freed pointer.
void release(CommStack& cs, PortRecord*& port) {
    if (port->table_index >= FOSSIL_TABLE_FIRST && port->table_index <= PORT_TABLE_SIZE &&
        cs.port_entry(port->table_index) == port)
        cs.port_entry(port->table_index) = nullptr;
    cs.free_record(port);
}

// Has the shape close_proc expects, with the stack passed as the owner, so close_all_ports can
// close this port without knowing which driver opened it.
void close_at_end(void* owner, PortRecord*& port) {
    fossil::dev_close(*static_cast<CommStack*>(owner), port);
}

}  // namespace

// Compares rates with the last decimal digit dropped, so 9600 to 9609 all give code 7. Rates
// outside the table, such as 115200, give -1, as does 0.
int fossil_rate_code(int32_t baud) {
    for (int c = 0; c < 8; ++c)
        if (RATES[c] / 10 == baud / 10) return c;
    return -1;
}

namespace fossil {

// --- open and close ---------------------------------------------------------------

void dev_open(CommStack& cs, PortRecord*& port, uint8_t com_index, uint16_t, uint16_t) {
    status(cs) = 0;
    port = nullptr;
    Regs r;
    r.set_ah(fossil_fn::INIT);
    r.bx = 0;
    r.dx = com_index;
    cs.machine().intr(FOSSIL_INTERRUPT, r);
    // The signature in AX is the proof that a FOSSIL answered. It is checked before anything is
    // allocated, so this exit has nothing to undo.
    if (r.ax != FOSSIL_SIGNATURE) {
        status(cs) = NO_FOSSIL;
        return;
    }
    if (!cs.alloc_record(port)) {
        status(cs) = OUT_OF_MEMORY;
        return;
    }
    int entry = 0;
    // Takes the lowest free entry from FOSSIL_TABLE_FIRST up; the loop ends as soon as entry is
    // set. 0 can stand for "none found" because table entries count from 1.
    for (int i = FOSSIL_TABLE_FIRST; i <= PORT_TABLE_SIZE && entry == 0; ++i)
        if (!cs.port_entry(i)) entry = i;
    if (entry == 0) {
        // The record is not in the table yet, so it is freed directly and not through release.
        cs.free_record(port);
        status(cs) = NO_PORT_ENTRY;
        return;
    }
    PortRecord& p = *port;
    p.table_index = static_cast<uint8_t>(entry);
    cs.port_entry(entry) = port;

    p.options = FOSSIL_DEFAULT_OPTIONS;
    // There are no rings here: the counts stay 0 and the buffer pointers null. The real sizes and
    // fill come from dev_buffer_status, not from these fields.
    p.in_size = 0xFFFF;
    p.out_size = 0xFFFF;
    p.in_count = p.out_count = p.overflow_count = 0;
    p.in_buffer = p.in_head = p.in_tail = p.in_end = nullptr;
    p.out_buffer = p.out_head = p.out_tail = p.out_end = nullptr;
    p.extra_buffer = p.extra_head = p.extra_tail = nullptr;
    p.extra_buffer_allocated = false;
    p.own_buffers = false;
    p.buffered_output = false;
    p.transmitter_idle = true;
    p.modem_control = 0;
    reset_flow_control(p);
    p.line_status = 0;
    p.com_index = com_index;
    // Needed for the port to be closed at program end: close_all_ports calls close_proc and then
    // empties the table entry.
    p.close_proc = {&close_at_end, &cs};
    p.error_hook = &default_error_hook;
    p.hook_owner = nullptr;
    p.abort_check = DEFAULT_ABORT_CHECK;
    p.plain_codes = false;

    // Fills the record's own line fields by passing them as the outputs. The status was cleared on
    // entry and this call sets it when the info block cannot be allocated, in which case the
    // half-open port is released.
    dev_get_line(cs, p, p.baud, p.parity, p.data_bits, p.stop_bits, true);
    if (status(cs) != 0) release(cs, port);
}

void dev_open_with_line(CommStack& cs, PortRecord*& port, uint8_t com_index, int32_t baud,
                        uint8_t parity, uint8_t data_bits, uint8_t stop_bits, uint16_t in_size,
                        uint16_t out_size, uint16_t options) {
    dev_open(cs, port, com_index, in_size, out_size);
    if (status(cs) != 0) return;
    dev_set_line(cs, *port, baud, parity, data_bits, stop_bits);
    if (status(cs) != 0) {
        release(cs, port);
        return;
    }
    // The caller's options replace the defaults set by dev_open, except PORT_SECOND_PIC, which
    // keeps the value the record already has whatever the caller passed.
    port->options =
        static_cast<uint16_t>((options & ~PORT_SECOND_PIC) | (port->options & PORT_SECOND_PIC));
}

void dev_close(CommStack& cs, PortRecord*& port) {
    status(cs) = 0;
    if (!port) return;
    // The resident driver keeps the port initialised: the host goes on
    // using it after the door.
    release(cs, port);
}

// --- line settings and modem lines -------------------------------------------------

void dev_set_line(CommStack& cs, PortRecord& port, int32_t baud, uint8_t parity, uint8_t data_bits,
                  uint8_t stop_bits) {
    status(cs) = 0;
    int code;
    // A baud of 0 means "keep the rate". Function 00h sets rate and format together, so a rate
    // code is still needed and is taken from the recorded baud.
    if (baud != 0) {
        code = fossil_rate_code(baud);
        if (code < 0) {
            report(cs, port, BAD_BAUD_RATE);
            return;
        }
    } else {
        code = fossil_rate_code(port.baud);
        if (code < 0) code = 0;
    }
    uint8_t parity_code;
    // The codes are those of the AL layout below, not the PARITY_ constants. Parities other than
    // these three are reported before the driver is called, leaving line and record as they were.
    switch (parity) {
        case PARITY_NONE:
            parity_code = 0;
            break;
        case PARITY_ODD:
            parity_code = 1;
            break;
        case PARITY_EVEN:
            parity_code = 3;
            break;
        default:
            report(cs, port, PARITY_NOT_SUPPORTED);
            return;
    }
    // Rate code in bits 5-7, parity in 3-4, stop bits in 2, data bits less five in 0-1. 9600 8N1
    // gives 7 << 5 | 3 = 0xE3; 2400 7E1 gives 0xA0 | 0x18 | 2 = 0xBA.
    auto al = static_cast<uint8_t>((code << 5) | (parity_code << 3) |
                                   (((stop_bits - 1) & 0x01) << 2) | ((data_bits - 5) & 0x03));
    // Function 00h answers with the port's status; a driver that does not
    // take the settings leaves AX as it was.
    Regs r = call(cs, fossil_fn::SET_RATE, port.com_index & 0x07, al);
    // AH went in as 0, so an untouched AX equals al itself, 0x00E3 for 9600 8N1.
    if (r.ax == al) {
        report(cs, port, FOSSIL_LINE_REFUSED);
        return;
    }
    // The record changes after the driver has accepted the settings, so a refusal leaves it
    // describing the previous ones.
    if (baud != 0) port.baud = baud;
    port.parity = parity;
    port.data_bits = data_bits;
    port.stop_bits = stop_bits;
}

void dev_get_line(CommStack& cs, PortRecord& port, int32_t& baud, uint8_t& parity,
                  uint8_t& data_bits, uint8_t& stop_bits, bool from_hardware) {
    if (!from_hardware) {
        baud = port.baud;
        parity = port.parity;
        data_bits = port.data_bits;
        stop_bits = port.stop_bits;
        return;
    }
    // From the driver just the rate is read, out of the top three bits: 0xE3 >> 5 is 7, 9600. The
    // format is answered as 8N1 whatever was set. If the info block cannot be had, the outputs
    // stay untouched and the status says so.
    DriverInfo info;
    if (!driver_info(cs, port, info)) return;
    baud = RATES[info.rate >> 5];
    parity = PARITY_NONE;
    data_bits = 8;
    stop_bits = 1;
}

void dev_set_modem(CommStack& cs, PortRecord& port, bool dtr, bool rts) {
    call(cs, fossil_fn::SET_DTR, port.com_index, dtr ? 1 : 0);
    // RTS is the driver's own business; it is only recorded.
    port.modem_control = static_cast<uint8_t>((dtr ? MCR_DTR : 0) | (rts ? MCR_RTS : 0));
}

void dev_get_modem(CommStack& cs, PortRecord& port, bool& dtr, bool& rts) {
    report(cs, port, REPORTED + FOSSIL_NOT_SUPPORTED);
    dtr = true;
    rts = true;
}

// --- status ---------------------------------------------------------------------------

uint8_t dev_line_status(CommStack& cs, PortRecord& port) {
    read_status(cs, port);
    return port.line_status;
}

uint8_t dev_modem_status(CommStack& cs, PortRecord& port) {
    read_status(cs, port);
    return port.modem_status;
}

bool dev_char_ready(CommStack& cs, PortRecord& port) {
    read_status(cs, port);
    return port.line_status & LSR_DR;
}

bool dev_transmit_ready(CommStack& cs, PortRecord& port) {
    read_status(cs, port);
    return port.line_status & LSR_THRE;
}

// --- data -------------------------------------------------------------------------------

void dev_get_char(CommStack& cs, PortRecord& port, uint8_t& b) {
    status(cs) = 0;
    // Function RECEIVE_WAIT waits for a byte, so an empty buffer must be caught first or the door
    // would hang here. The 0xFF stored on failure is also a valid received byte, so b by itself
    // does not tell the two apart.
    if (!dev_char_ready(cs, port)) {
        b = 0xFF;
        report(cs, port, REPORTED + NO_CHAR_WAITING);
        return;
    }
    Regs r = call(cs, fossil_fn::RECEIVE_WAIT, port.com_index);
    if ((r.ah() & 0x07) == 0x07) {
        b = 0xFF;
        report(cs, port, REPORTED + TIME_OUT);
        return;
    }
    b = r.al();
    port.line_status = r.ah();
}

void dev_peek_char(CommStack& cs, PortRecord& port, uint8_t& b, uint16_t n) {
    status(cs) = 0;
    // The driver can show just the next byte, without removing it, so n must be 1.
    if (n != 1) {
        b = 0xFF;
        report(cs, port, REPORTED + INVALID_ARGUMENT);
        return;
    }
    Regs r = call(cs, fossil_fn::PEEK, port.com_index);
    if (r.ah() == 0xFF) {
        b = 0xFF;
        report(cs, port, REPORTED + NO_CHAR_WAITING);
        return;
    }
    status(cs) = 0;
    b = r.al();
}

void dev_put_char(CommStack& cs, PortRecord& port, uint8_t b) {
    status(cs) = 0;
    // With this option the driver holds the call until the byte is taken, and its answer refreshes
    // both status bytes. Otherwise the call returns at once and AX 0 means the byte was not
    // accepted, leaving the caller to send it again.
    if (port.options & PORT_FOSSIL_WAIT_SEND) {
        Regs r = call(cs, fossil_fn::SEND_WAIT, port.com_index, b);
        port.modem_status = r.al();
        port.line_status = r.ah();
        return;
    }
    Regs r = call(cs, fossil_fn::SEND_NO_WAIT, port.com_index, b);
    if (r.ax == 0) report(cs, port, REPORTED + BUFFER_FULL);
}

void dev_buffer_status(CommStack& cs, PortRecord& port, uint16_t& in_free, uint16_t& out_free,
                       uint16_t& in_used, uint16_t& out_used) {
    DriverInfo info;
    if (!driver_info(cs, port, info)) {
        in_free = out_free = in_used = out_used = 0;
        return;
    }
    bool one_short = port.options & PORT_FOSSIL_ONE_SHORT;
    in_free = info.in_free;
    in_used = static_cast<uint16_t>(info.in_size - info.in_free);
    if (port.options & PORT_FOSSIL_EXACT_FREE) {
        // A driver that counts one byte short reports 4095 free of 4096 when empty. That is raised
        // to 4096 here, and the matching used count of 1 becomes 0 below.
        out_free = info.out_free;
        if (one_short && info.out_free == static_cast<uint16_t>(info.out_size - 1))
            out_free = info.out_size;
    } else {
        // Without the exact option the answer is all or nothing: 0xFFFF above 90 percent free,
        // else 0. The division drops fractions, so of 4096 bytes 3728 free gives 91 and passes,
        // while 3727 gives 90 and does not. The zero test guards the division.
        bool mostly_free =
            info.out_size != 0 && static_cast<uint32_t>(info.out_free) * 100 / info.out_size > 90;
        out_free = mostly_free ? 0xFFFF : 0;
    }
    out_used = static_cast<uint16_t>(info.out_size - info.out_free);
    if (one_short && out_used == 1) out_used = 0;
}

void dev_flush(CommStack& cs, PortRecord& port, bool input, bool output) {
    if (input) call(cs, fossil_fn::PURGE_INPUT, port.com_index);
    if (output) call(cs, fossil_fn::PURGE_OUTPUT, port.com_index);
}

// --- flow control -------------------------------------------------------------------------

void dev_hw_flow(CommStack& cs, PortRecord& port, bool enable, uint16_t, uint16_t,
                 uint16_t options) {
    status(cs) = 0;
    if (enable) {
        // Both option bits are required, so 0x0A is accepted and 0x02 alone is not. The unnamed
        // buffer marks are ignored.
        if ((options & 0x02) == 0 || (options & 0x08) == 0) {
            report(cs, port, INVALID_ARGUMENT);
            return;
        }
        set_flow(cs, port, static_cast<uint8_t>(FOSSIL_CTS_RTS | software_bits(port)));
        // Here the mask is a plain on/off flag: dev_sw_flow reads it to keep CTS/RTS in force, and
        // dev_hw_flow_state reports it.
        port.rx_flow_mask = 1;
    } else {
        set_flow(cs, port, software_bits(port));
        port.rx_flow_mask = 0;
    }
}

void dev_sw_flow(CommStack& cs, PortRecord& port, bool enable, uint16_t, uint16_t,
                 uint16_t options) {
    status(cs) = 0;
    uint8_t hardware = port.rx_flow_mask ? FOSSIL_CTS_RTS : 0;
    if (enable) {
        uint8_t bits = static_cast<uint8_t>(((options & 0x02) ? FOSSIL_OBEY_XON : 0) |
                                            ((options & 0x01) ? FOSSIL_SEND_XON : 0) | hardware);
        set_flow(cs, port, bits);
        // Recorded for software_bits, which a later dev_hw_flow call uses to restate the XON/XOFF
        // setting.
        port.sw_flow_options = static_cast<uint8_t>(options);
    } else {
        set_flow(cs, port, hardware);
        port.sw_flow_options = 0;
    }
}

uint8_t dev_hw_flow_state(CommStack&, PortRecord& port) {
    return port.rx_flow_mask ? 1 : 0;
}

uint8_t dev_sw_flow_state(CommStack&, PortRecord& port) {
    return port.sw_flow_options ? 1 : 0;
}

// --- not offered by the FOSSIL interface ------------------------------------------------------

void dev_sw_flow_chars(CommStack& cs, PortRecord& port, uint8_t, uint8_t, bool) {
    report(cs, port, REPORTED + FOSSIL_NOT_SUPPORTED);
}

void dev_send_break(CommStack& cs, PortRecord& port) {
    report(cs, port, REPORTED + FOSSIL_NOT_SUPPORTED);
}

// There is no port record to report against, so the code goes straight into the status word.
void dev_set_port_address(CommStack& cs, uint8_t, uint16_t, uint8_t, uint8_t) {
    status(cs) = REPORTED + FOSSIL_NOT_SUPPORTED;
}

// The resident driver keeps its own interrupts: suspending the port around
// a child program leaves it alone.
void dev_activate(CommStack&, PortRecord&, bool) {}
void dev_deactivate(CommStack&, PortRecord&, bool) {}
void dev_save_state(CommStack&, PortRecord&, UartState&) {}
void dev_restore_state(CommStack&, PortRecord&, const UartState&) {}

}  // namespace fossil

// install_driver copies just the slots that are filled and skips a null start. The designators
// must follow the order in which the members are declared, or the initialiser does not compile.
constinit const Driver FOSSIL_DRIVER = {
    .operations =
        {
            .dev_open_with_line = {context_fn<&fossil::dev_open_with_line>},
            .dev_open = {context_fn<&fossil::dev_open>},
            .dev_close = {context_fn<&fossil::dev_close>},
            .dev_set_line = {context_fn<&fossil::dev_set_line>},
            .dev_get_line = {context_fn<&fossil::dev_get_line>},
            .dev_set_modem = {context_fn<&fossil::dev_set_modem>},
            .dev_get_modem = {context_fn<&fossil::dev_get_modem>},
            .dev_get_char = {context_fn<&fossil::dev_get_char>},
            .dev_peek_char = {context_fn<&fossil::dev_peek_char>},
            .dev_put_char = {context_fn<&fossil::dev_put_char>},
            .dev_start_transmit = {},  // keeps what was installed before
            .dev_char_ready = {context_fn<&fossil::dev_char_ready>},
            .dev_transmit_ready = {context_fn<&fossil::dev_transmit_ready>},
            .dev_send_break = {context_fn<&fossil::dev_send_break>},
            .dev_activate = {context_fn<&fossil::dev_activate>},
            .dev_deactivate = {context_fn<&fossil::dev_deactivate>},
            .dev_save_state = {context_fn<&fossil::dev_save_state>},
            .dev_restore_state = {context_fn<&fossil::dev_restore_state>},
            .dev_report_error = {member_fn<&CommStack::report_error>},
            .dev_line_status = {context_fn<&fossil::dev_line_status>},
            .dev_modem_status = {context_fn<&fossil::dev_modem_status>},
            .dev_hw_flow = {context_fn<&fossil::dev_hw_flow>},
            .dev_hw_flow_state = {context_fn<&fossil::dev_hw_flow_state>},
            .dev_sw_flow = {context_fn<&fossil::dev_sw_flow>},
            .dev_sw_flow_state = {context_fn<&fossil::dev_sw_flow_state>},
            .dev_sw_flow_chars = {context_fn<&fossil::dev_sw_flow_chars>},
            .dev_buffer_status = {context_fn<&fossil::dev_buffer_status>},
            .dev_flush = {context_fn<&fossil::dev_flush>},
            .dev_set_port_address = {context_fn<&fossil::dev_set_port_address>},
        },
    .start = nullptr,
};

}  // namespace comm
