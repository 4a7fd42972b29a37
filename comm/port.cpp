// The driver-independent operations of the port object.
#include <algorithm>
#include <cstring>

#include "comm/comm_stack.hpp"

namespace comm {

using platform::InterruptsOff;

// Stores the code in comm_status before calling the hook, and reduces it only afterwards, so the
// hook gets the full code even on a port with plain_codes set. There, REPORTED + BUFFER_FULL ends
// up in comm_status as BUFFER_FULL.
void CommStack::report_error(PortRecord& port, uint16_t code) {
    state_.comm_status = code;
    if (port.error_hook && port.error_hook != &default_error_hook) {
        uint16_t c = code;  // the hook may change its copy, not the status
        port.error_hook(port.hook_owner, c);
    }
    if (port.plain_codes) state_.comm_status %= REPORTED;
}

// Sets the bare code without calling the port's error hook; reporting is left to the waiting
// caller, as drain_output does. The timer is tested first, so an expired wait counts as TIME_OUT
// even if an abort is pending.
bool CommStack::wait_check(PortRecord& port, const TickTimer& t) {
    if (timer_expired(t)) {
        state_.comm_status = TIME_OUT;
        return true;
    }
    if (port.abort_check && port.abort_check()) {
        state_.comm_status = ABORTED;
        return true;
    }
    return false;
}

// Without PORT_WRITE_PARTIAL the text goes out whole or not at all. With it, characters go out
// until one fails, and the caller gets no count of them. Empty text succeeds, whereas put_block
// reports a zero count.
void CommStack::put_string(PortRecord& port, std::string_view text) {
    state_.comm_status = 0;
    if (!(port.options & PORT_WRITE_PARTIAL) && output_free(port) < text.size()) {
        dev().dev_report_error(port, REPORTED + BUFFER_FULL);
        return;
    }
    for (char c : text) {
        dev().dev_put_char(port, static_cast<uint8_t>(c));
        if (state_.comm_status != 0) return;
    }
}

void CommStack::put_block(PortRecord& port, const uint8_t* buffer, uint16_t count,
                          uint16_t& written) {
    state_.comm_status = 0;
    written = 0;
    if (count == 0) {
        dev().dev_report_error(port, REPORTED + INVALID_ARGUMENT);
        return;
    }
    if (!port.own_buffers) {
        put_block_bytewise(port, buffer, count, written);
        return;
    }
    uint16_t free = output_free(port);
    if (!(port.options & PORT_WRITE_PARTIAL) && free < count) {
        dev().dev_report_error(port, REPORTED + BUFFER_FULL);
        return;
    }
    // Shortens the block only under PORT_WRITE_PARTIAL: 50 bytes with 20 free become 20. No error
    // is raised for the rest, so callers must compare written with what they asked for.
    count = std::min(count, free);
    {
        // The bytes, out_count and out_head must change as one step for the interrupt handler.
        InterruptsOff off(m_);
        if (count > 0) {
            // A count above 0 has passed the free-space limit, so equal pointers here mean an
            // empty ring, not a full one.
            if (port.out_head >= port.out_tail) {
                // The free space runs to the end of the ring and on from its start.
                auto first = static_cast<uint16_t>(
                    std::min<std::ptrdiff_t>(count, port.out_end - port.out_head));
                std::memcpy(port.out_head, buffer, first);
                std::memcpy(port.out_buffer, buffer + first, count - first);
            } else {
                std::memcpy(port.out_head, buffer, count);
            }
            port.out_count = static_cast<uint16_t>(port.out_count + count);
            port.out_head += count;
            // out_end lies one past the last byte. In a 100-byte ring with the head at 90, 25
            // bytes split into 10 and 15, and the head goes from 115 back to 15.
            if (port.out_head >= port.out_end) port.out_head -= port.out_end - port.out_buffer;
        }
        dev().dev_start_transmit(port);
    }
    written = count;
}

void CommStack::put_block_bytewise(PortRecord& port, const uint8_t* buffer, uint16_t count,
                                   uint16_t& written) {
    state_.comm_status = 0;
    written = 0;
    if (count == 0) {
        dev().dev_report_error(port, REPORTED + INVALID_ARGUMENT);
        return;
    }
    if (!(port.options & PORT_WRITE_PARTIAL) && output_free(port) < count) {
        dev().dev_report_error(port, REPORTED + BUFFER_FULL);
        return;
    }
    while (written < count) {
        dev().dev_put_char(port, buffer[written]);
        if (state_.comm_status != 0) return;
        // Counted only after the driver took the byte: if the third of five fails, written is 2
        // and comm_status keeps the driver's code.
        ++written;
    }
}

void CommStack::flush_input(PortRecord& port) {
    dev().dev_flush(port, true, false);
}

void CommStack::flush_output(PortRecord& port) {
    dev().dev_flush(port, false, true);
}

uint16_t CommStack::output_count(PortRecord& port) {
    uint16_t in_free = 0, out_free = 0, in_used = 0, out_used = 0;
    dev().dev_buffer_status(port, in_free, out_free, in_used, out_used);
    return out_used;
}

uint16_t CommStack::output_free(PortRecord& port) {
    uint16_t in_free = 0, out_free = 0, in_used = 0, out_used = 0;
    dev().dev_buffer_status(port, in_free, out_free, in_used, out_used);
    return out_free;
}

// The count is tested before the timer, so an already empty buffer never times out. Bytes still
// queued when the wait ends stay queued.
void CommStack::drain_output(PortRecord& port, uint16_t ticks) {
    state_.comm_status = 0;
    TickTimer t;
    start_timer(t, ticks);
    while (state_.comm_status == 0 && port.out_count != 0 && !wait_check(port, t)) m_.idle();
    uint16_t code = base_code(state_.comm_status);
    if (code == TIME_OUT || code == ABORTED) dev().dev_report_error(port, REPORTED + code);
}

void CommStack::enable_hw_flow(PortRecord& port, uint16_t high, uint16_t low, uint16_t options) {
    state_.comm_status = 0;
    dev().dev_hw_flow(port, true, high, low, options);
}

// The driver sets both lines in one call, so RTS is passed again from modem_control.
void CommStack::set_dtr(PortRecord& port, bool on) {
    state_.comm_status = 0;
    dev().dev_set_modem(port, on, port.modem_control & MCR_RTS);
}

void CommStack::set_rts(PortRecord& port, bool on) {
    state_.comm_status = 0;
    dev().dev_set_modem(port, port.modem_control & MCR_DTR, on);
}

// keep_mask affects only the stored copy: reading 0x91 with mask 0xF0 returns 0x91 and leaves
// 0x90.
uint8_t CommStack::read_modem_status(PortRecord& port, uint8_t keep_mask) {
    state_.comm_status = 0;
    uint8_t status;
    {
        InterruptsOff off(m_);
        status = dev().dev_modem_status(port);
        port.modem_status = status;
    }
    // The interrupt handler ORs change bits in meanwhile.
    InterruptsOff off(m_);
    port.modem_status &= keep_mask;
    return status;
}

// A status of 0x20 gives false, as the last byte is still being shifted out; 0x60 gives true.
bool CommStack::transmitter_empty(PortRecord& port) {
    state_.comm_status = 0;
    port.line_status = dev().dev_line_status(port);
    return port.line_status & LSR_TEMT;
}

// An empty check is allowed; wait_check then relies on the timer alone.
void CommStack::set_abort_check(PortRecord& port, Proc<bool()> check) {
    state_.comm_status = 0;
    port.abort_check = check;
}

// PORT_SECOND_PIC is masked out, so callers can't alter it: 0x1004 sets just 0x0004.
void CommStack::set_port_options(PortRecord& port, uint16_t bits) {
    state_.comm_status = 0;
    port.options |= bits & ~PORT_SECOND_PIC;
}

void CommStack::clear_port_options(PortRecord& port, uint16_t bits) {
    state_.comm_status = 0;
    port.options &= ~(bits & ~PORT_SECOND_PIC);
}

// True only if all the given bits are set, and also for bits of 0; comm_status is left alone.
bool CommStack::port_options_set(const PortRecord& port, uint16_t bits) const {
    return (port.options & bits) == bits;
}

}  // namespace comm
