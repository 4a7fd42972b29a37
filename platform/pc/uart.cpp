#include "platform/pc/uart.hpp"

#include <algorithm>

namespace platform {

using namespace uart_reg;

namespace {

uint16_t divisor_for(uint32_t bps) {
    if (bps == 0) return 1;
    return static_cast<uint16_t>(std::clamp<uint32_t>(Uart::CLOCK_BPS / bps, 1, 65535));
}

int64_t ceil_us(int64_t ns) {
    return (ns + 999) / 1000;
}

}  // namespace

Uart::Uart(Machine& m, uint16_t base, std::unique_ptr<Line> line, UartConfig config, int irq)
    : m_(m), base_(base), line_(std::move(line)), config_(config), wire_(m.pic().wire(irq)) {
    // The chip comes up as the host left the line: its rate and frame, or
    // the rate the setup asks for; DTR and RTS high.
    if (config_.baud)
        divisor_ = divisor_for(*config_.baud);
    else if (auto s = line_->host_speed())
        divisor_ = divisor_for(*s);
    if (auto f = line_->host_frame()) lcr_ = *f & LCR_FRAME;
}

Uart::~Uart() {
    if (opened_) finish_sending();
    if (irq_level_ && wire_) wire_.share(false);
}

// A closing line first lets the chip finish what its holding and shift
// registers hold, as a real UART does; at once, since nobody waits for the
// character times any more, and for a bounded while when the line is full.
void Uart::finish_sending() {
    const Outside* outside = m_.outside();
    int64_t start = outside ? outside->monotonic_ns() : 0;
    for (;;) {
        advance_tx(INT64_MAX);
        line_->flush();
        if (!transmitter_busy()) return;
        WaitList handles;
        line_->wait_handles(handles, false);
        if (handles.empty() || !outside) return;
        int64_t left = FINISH_SENDING_MS * 1'000'000 - (outside->monotonic_ns() - start);
        if (left <= 0) return;
        m_.wait_outside(handles, left);
    }
}

void Uart::ensure_open() {
    if (opened_) return;
    opened_ = true;
    line_->open();
    // The first caller, or the far side: waited for like any wait, with the
    // screen, the keyboard and the ends from outside alive meanwhile.
    hold_rx_ = true;
    while (line_->waiting()) m_.idle();
    // Keys he typed while his terminal type was awaited stay on the line
    // until the program has set the chip up to receive (receive interrupt
    // on, or a read), so the set-up's FIFO resets cannot throw them away.
    hold_rx_ = line_->asked_terminal_type();
    if (config_.baud) line_->set_format(bps(), lcr_ & (LCR_FRAME | LCR_BREAK));
    refresh_msr();
    msr_delta_ = 0;  // the lines as found are no change
    int64_t now = now_ns();
    tx_free_ns_ = now;
    rx_activity_ns_ = now;
    update_irq();
}

int64_t Uart::char_time_ns() const {
    int data = 5 + (lcr_ & LCR_WLS);
    // In half bits, for the 1.5 stop bits of a 5-bit frame.
    int half_bits = 2 * (1 + data + ((lcr_ & LCR_PEN) ? 1 : 0));
    half_bits += (lcr_ & LCR_STB) ? (data == 5 ? 3 : 4) : 2;
    int64_t div = divisor_ ? divisor_ : 65536;
    return static_cast<int64_t>(half_bits) * div * 1'000'000'000 / (2 * CLOCK_BPS);
}

// ---------------------------------------------------------------------------
// Registers

// The identification register: reading it clears a transmitter-empty
// interrupt it reports.
[[gnu::always_inline]] inline uint8_t Uart::read_iir() {
    if (!rx_.empty()) {
        check_timeout();  // time alone brings the time-out
        update_irq();
    }
    return read_iir_id();
}

// The same with nothing received.
[[gnu::always_inline]] inline uint8_t Uart::read_iir_id() {
    lsr_polled_ = false;
    uint8_t id = interrupt_id();
    if (id == IIR_THRE) {
        set_thre_pending(false);
        drive_irq();
    }
    return id | iir_fifo_bits_;
}

[[gnu::always_inline]] inline void Uart::write_ier(uint8_t value) {
    lsr_polled_ = false;
    ier_ = value & IER_CAUSES;
    raised_ = ier_ & irq_gate_;
    if (ier_ & IER_ERBFI) hold_rx_ = false;
    // Enabling the transmitter-empty interrupt with the holding register
    // empty raises it at once.
    if ((ier_ & IER_ETBEI) && tx_.empty()) set_thre_pending(true);
    drive_irq();
}

// The sender's every byte: straight through the empty holding and shift
// registers to the line, the holding register empty again.
[[gnu::always_inline]] inline void Uart::write_direct(uint8_t value) {
    lsr_polled_ = false;
    // Most often the holding register has been reported empty already.
    if (!thre_pending()) {
        set_thre_pending(true);
        drive_irq();
    }
    if (!line_->stage(value)) return write_unstaged(value);
    line_full_ = false;
    tx_moved_ = true;
    tx_free_ns_ = 0;
}

// Apart, so the staged character's way needs no frame.
void Uart::write_unstaged(uint8_t value) {
    line_full_ = !line_->write(value);
    if (line_full_) {
        tsr_ = value;  // waits in the shift register for room
        tsr_full_ = true;
        fast_ &= static_cast<uint8_t>(~(FAST_DIRECT | FAST_QUIET));
    } else {
        tx_moved_ = true;
        tx_free_ns_ = 0;
    }
}

template <uint8_t R>
uint8_t Uart::in_reg(void* ctx, uint16_t) {
    auto* u = static_cast<Uart*>(ctx);
    if constexpr (R == IIR) {
        if (u->fast_ & FAST_RX_EMPTY) return u->read_iir_id();
    } else if constexpr (R == LSR) {
        // All quiet, both ways: the sender's look before each byte.
        if (u->fast_ & FAST_QUIET) {
            u->lsr_polled_ = true;
            return LSR_THRE | LSR_TEMT;
        }
    }
    return u->in_slow(R);
}

template <uint8_t R>
void Uart::out_reg(void* ctx, uint16_t, uint8_t value) {
    auto* u = static_cast<Uart*>(ctx);
    if constexpr (R == THR) {
        if ((u->fast_ & FAST_DIRECT) && u->m_.servicing()) return u->write_direct(value);
    } else if constexpr (R == IER) {
        if (u->fast_ & FAST_DATA) return u->write_ier(value);
    }
    u->out_slow(R, value);
}

uint8_t Uart::in_slow(uint8_t reg) {
    uint8_t v = io_in_other(reg);
    refresh_fast();
    return v;
}

void Uart::out_slow(uint8_t reg, uint8_t value) {
    io_out_other(reg, value);
    refresh_fast();
}

void Uart::refresh_fast() {
    uint8_t f = 0;
    if (opened_) {
        bool data = !(lcr_ & LCR_DLAB);
        bool tx_empty = !tsr_full_ && tx_.empty();
        if (data) f |= FAST_DATA;
        if (rx_.empty()) f |= FAST_RX_EMPTY;
        if (tx_empty && rx_.empty() && !lsr_errors_ && !fifo_error_) f |= FAST_QUIET;
        if (data && tx_empty && !config_.pace && !loopback()) f |= FAST_DIRECT;
    }
    fast_ = f;
}

const Uart::InFn Uart::IN[8] = {in_reg<0>, in_reg<1>, in_reg<2>, in_reg<3>,
                                in_reg<4>, in_reg<5>, in_reg<6>, in_reg<7>};
const Uart::OutFn Uart::OUT[8] = {out_reg<0>, out_reg<1>, out_reg<2>, out_reg<3>,
                                  out_reg<4>, out_reg<5>, out_reg<6>, out_reg<7>};

void Uart::map_registers() {
    auto name = [](const void* u, uint16_t port, bool out) {
        return static_cast<const Uart*>(u)->port_name(port, out);
    };
    for (uint8_t r = 0; r < 8; ++r)
        m_.map_io(static_cast<uint16_t>(base_ + r), 1, IoPort{IN[r], OUT[r], this, name});
}

PortName Uart::port_name(uint16_t port, bool out) const {
    const bool dlab = lcr_ & LCR_DLAB;
    switch ((port - base_) & 7) {
        case RBR: return {name_, dlab ? "DLL" : out ? "THR" : "RBR"};
        case IER: return {name_, dlab ? "DLM" : "IER"};
        case IIR: return {name_, out ? "FCR" : "IIR"};
        case LCR: return {name_, "LCR"};
        case MCR: return {name_, "MCR"};
        case LSR: return {name_, "LSR"};
        case MSR: return {name_, "MSR"};
        default: return {name_, "SCR"};
    }
}

// The line status: a program that polls it waits for the transmitter.
uint8_t Uart::read_lsr_register() {
    bool was_polled = lsr_polled_;
    bool changes = lsr_errors_ != 0 || transmitter_busy();  // a read that may take a cause away
    if (transmitter_busy()) {
        // The program waits for the transmitter: let the line move,
        // and when it polls, let the machine wait for it. Unpaced,
        // the character leaves when the machine services the chip.
        if (config_.pace || m_.servicing()) {
            move_tx(config_.pace ? tx_now_ns() : 0);
            // Servicing, the line is written once, at its end.
            if (!loopback() && !m_.servicing()) line_->flush();
        }
        if (transmitter_busy() && was_polled) {
            int64_t until = config_.pace && tsr_full_ ? ceil_us(tsr_done_ns_) : -1;
            m_.idle(until);
        }
    }
    uint8_t v = read_lsr();
    lsr_polled_ = true;
    if (changes) update_irq();
    return v;
}

uint8_t Uart::io_in_other(uint8_t reg) {
    ensure_open();
    bool was_polled = lsr_polled_;
    lsr_polled_ = false;
    uint8_t v = 0xFF;
    bool changes = true;  // the read may take a cause away
    switch (reg) {
        case RBR:
            if (lcr_ & LCR_DLAB) {
                v = static_cast<uint8_t>(divisor_);
                break;
            }
            hold_rx_ = false;
            if (!rx_.empty()) {
                rbr_last_ = rx_.front().byte;
                rx_.pop_front();
                reveal_top();
                // Taken when the program reads it: a character waits in
                // the FIFO until its time-out.
                m_.input_came();
            }
            v = rbr_last_;
            timeout_ = false;
            rx_activity_ns_ = now_ns();
            break;
        case IER:
            v = (lcr_ & LCR_DLAB) ? static_cast<uint8_t>(divisor_ >> 8) : ier_;
            break;
        case IIR:
            return read_iir();
        case LCR:
            v = lcr_;
            break;
        case MCR:
            v = mcr_;
            break;
        case LSR:
            lsr_polled_ = was_polled;  // read_lsr_register looks at it
            return read_lsr_register();
        case MSR:
            refresh_msr();
            v = msr_in_ | msr_delta_;
            msr_delta_ = 0;
            break;
        case SCR:
            v = config_.type == UartType::uart8250 ? 0xFF : scr_;
            break;
    }
    // Only these reads take a cause away (or let time bring one).
    if (changes && (reg == RBR || reg == IIR || reg == LSR || reg == MSR)) update_irq();
    return v;
}

void Uart::write_thr(uint8_t value) {
    if (!config_.pace && !tsr_full_ && tx_.empty() && m_.servicing() && !loopback())
        return write_direct(value);
    lsr_polled_ = false;
    set_thre_pending(false);
    if (tx_.size() < tx_capacity()) tx_.push_back(value);  // else lost, as on the chip
    if (config_.pace) {
        int64_t now = tx_now_ns();
        load_tsr(now);
        advance_tx(now);
    } else {
        // Without pacing the clock plays no part: the character
        // leaves when the machine services the chip.
        load_tsr(0);
        if (m_.servicing() || loopback()) advance_tx(0);  // loopback: inside the chip
    }
    update_irq();
}

// FCR: the FIFOs on or off, reset, and the receiver's trigger level.
void Uart::write_fcr(uint8_t value) {
    if (!has_fifo_hardware()) return;
    bool enable = value & FCR_ENABLE;
    if (enable != fifo_on_) {
        fifo_on_ = enable;
        iir_fifo_bits_ = !enable                                ? 0
                         : config_.type == UartType::uart16550A ? IIR_FIFOS
                                                                : IIR_FIFOS_16550;
        rx_.clear();
        if (!tx_.empty()) set_thre_pending(true);
        tx_.clear();
        fifo_error_ = false;
        timeout_ = false;
    }
    if (!enable) return;  // the other bits need the enable bit
    if (value & FCR_RCVR_RESET) {
        rx_.clear();
        fifo_error_ = false;
        timeout_ = false;
    }
    if ((value & FCR_XMIT_RESET) && !tx_.empty()) {
        tx_.clear();
        set_thre_pending(true);
    }
    static constexpr size_t LEVELS[4] = {1, 4, 8, 14};
    trigger_ = LEVELS[value >> 6];
}

void Uart::io_out_other(uint8_t reg, uint8_t value) {
    ensure_open();
    lsr_polled_ = false;
    switch (reg) {
        case THR:
            if (lcr_ & LCR_DLAB) {
                divisor_ = static_cast<uint16_t>((divisor_ & 0xFF00) | value);
                format_changed();
                break;
            }
            write_thr(value);
            return;
        case IER:
            if (lcr_ & LCR_DLAB) {
                divisor_ = static_cast<uint16_t>((divisor_ & 0x00FF) | (value << 8));
                format_changed();
                break;
            }
            write_ier(value);
            return;
        case FCR:
            write_fcr(value);
            break;
        case LCR: {
            uint8_t old = lcr_;
            lcr_ = value;
            if ((old ^ value) & LCR_BREAK) {
                bool on = value & LCR_BREAK;
                if (loopback()) {
                    if (on) receive_char(0, RX_BREAK);
                } else {
                    line_->set_break(on);
                }
            }
            if ((old ^ value) & LCR_FRAME) format_changed();
            break;
        }
        case MCR: {
            uint8_t old = mcr_;
            mcr_ = value & MCR_BITS;
            irq_gate_ = (mcr_ & (MCR_OUT2 | MCR_LOOP)) == MCR_OUT2 ? IER_CAUSES : 0;
            raised_ = ier_ & irq_gate_;
            // In loopback the outputs to the line keep their levels, so a
            // loopback test on the chip does not hang up the caller.
            bool outputs = (mcr_ ^ old) & (MCR_DTR | MCR_RTS);
            if (!loopback() && (outputs || (old & MCR_LOOP)))
                line_->set_outputs(mcr_ & MCR_DTR, mcr_ & MCR_RTS);
            refresh_msr();
            break;
        }
        case LSR:
        case MSR:
            break;  // read-only (factory test on some parts)
        case SCR:
            scr_ = value;
            return;
    }
    update_irq();
}

uint8_t Uart::read_lsr() {
    uint8_t v = lsr_errors_;
    if (tx_.empty()) v |= tsr_full_ ? LSR_THRE : LSR_THRE | LSR_TEMT;
    if (fifo_on_ && fifo_error_) v |= LSR_FIFO_ERROR;
    lsr_errors_ = 0;
    if (rx_.empty()) {  // the sender's case: no receiver bits to work out
        fifo_error_ = false;
        return v;
    }
    v |= LSR_DR;
    // The FIFO error bit stays only for errors behind the one just shown.
    fifo_error_ = false;
    for (size_t i = 1; i < rx_.size(); ++i)
        if (rx_[i].errors != 0) fifo_error_ = true;
    return v;
}

uint8_t Uart::interrupt_by_priority(uint8_t active) const {
    if (active & IER_ELSI) return IIR_RLS;
    if (active & IER_ERBFI)
        return (fifo_on_ ? rx_.size() >= trigger_ : !rx_.empty()) ? IIR_RDA : IIR_CTI;
    if (active & IER_ETBEI) return IIR_THRE;
    return IIR_MS;
}

void Uart::refresh_causes() {
    uint8_t c = causes_ & IER_ETBEI;
    if (lsr_errors_ & (LSR_OE | LSR_PE | LSR_FE | LSR_BI)) c |= IER_ELSI;
    if (!rx_.empty() && (!fifo_on_ || rx_.size() >= trigger_ || timeout_)) c |= IER_ERBFI;
    if (msr_delta_ & (MSR_DCTS | MSR_DDSR | MSR_TERI | MSR_DDCD)) c |= IER_EDSSI;
    causes_ = c;
}

void Uart::refresh_msr() {
    uint8_t in = 0;
    if (loopback()) {
        if (mcr_ & MCR_RTS) in |= MSR_CTS;
        if (mcr_ & MCR_DTR) in |= MSR_DSR;
        if (mcr_ & MCR_OUT1) in |= MSR_RI;
        if (mcr_ & MCR_OUT2) in |= MSR_DCD;
    } else if (opened_) {
        LineSignals s = line_->signals();
        if (s.cts) in |= MSR_CTS;
        if (s.dsr) in |= MSR_DSR;
        if (s.ri) in |= MSR_RI;
        if (s.dcd) in |= MSR_DCD;
    }
    uint8_t changed = in ^ msr_in_;
    if (changed & MSR_CTS) msr_delta_ |= MSR_DCTS;
    if (changed & MSR_DSR) msr_delta_ |= MSR_DDSR;
    if ((msr_in_ & MSR_RI) && !(in & MSR_RI)) msr_delta_ |= MSR_TERI;  // trailing edge
    if (changed & MSR_DCD) msr_delta_ |= MSR_DDCD;
    msr_in_ = in;
}

// ---------------------------------------------------------------------------
// Receiver

void Uart::receive_char(uint8_t byte, uint8_t errors) {
    rx_activity_ns_ = now_ns();
    timeout_ = false;
    if (rx_.size() >= rx_capacity()) {
        lsr_errors_ |= LSR_OE;
        // Without FIFOs the new character overwrites the holding register;
        // with them it is lost in the shift register.
        if (!fifo_on_) {
            rx_.back() = {byte, errors};
            reveal_top();
        }
        return;
    }
    rx_.push_back({byte, errors});
    if (fifo_on_ && errors) fifo_error_ = true;
    if (rx_.size() == 1) reveal_top();
}

// The error bits of the character at the top of the FIFO (or in the holding
// register) show in LSR.
void Uart::reveal_top() {
    if (!rx_.empty()) lsr_errors_ |= rx_.front().errors & (LSR_OE | LSR_PE | LSR_FE | LSR_BI);
}

void Uart::pull_rx() {
    if (loopback() || !(mcr_ & MCR_RTS) || hold_rx_) return;  // RTS low: the far end is held
    uint8_t byte, errors;
    while (rx_.size() < rx_capacity() && line_->read(byte, errors)) receive_char(byte, errors);
}

void Uart::check_timeout() {
    if (fifo_on_ && !rx_.empty() && !timeout_ && now_ns() >= rx_activity_ns_ + 4 * char_time_ns())
        timeout_ = true;
}

// ---------------------------------------------------------------------------
// Transmitter

void Uart::load_tsr(int64_t at_ns) {
    if (tsr_full_ || tx_.empty()) return;
    tsr_ = tx_.front();
    tx_.pop_front();
    tsr_full_ = true;
    if (config_.pace) tsr_done_ns_ = std::max(at_ns, tx_free_ns_) + char_time_ns();
    if (tx_.empty()) set_thre_pending(true);
}

void Uart::advance_tx(int64_t now) {
    while (tsr_full_) {
        if (config_.pace && now < tsr_done_ns_) break;
        line_full_ = !deliver(tsr_);
        if (line_full_) break;  // the shift register stays busy until the line has room
        tsr_full_ = false;
        tx_moved_ = true;
        tx_free_ns_ = config_.pace ? tsr_done_ns_ : now;
        load_tsr(tx_free_ns_);
    }
}

// Paced, the program's interrupt handler answers the transmitter at the
// moment the holding register empties, as on a PC, not when the host next
// gets round to the chip: each such moment since the last service is played
// with the handler run at it, so a late wake-up costs the line no time.
void Uart::move_tx(int64_t now) {
    while (config_.pace && tsr_full_ && tsr_done_ns_ <= now && tx_clock_ns_ < 0) {
        int64_t at = tsr_done_ns_;
        bool refills = tx_.size() == 1;  // the next load empties the holding register
        advance_tx(at);
        if (line_full_) break;
        if (!refills || !thre_pending()) continue;
        update_irq();
        // The clock is the line's present again however the handler leaves
        // (a halt inside it included).
        struct Played {
            int64_t& clock;
            ~Played() { clock = -1; }
        } played{tx_clock_ns_};
        tx_clock_ns_ = at;
        m_.deliver_interrupts();
    }
    advance_tx(now);
}

bool Uart::deliver(uint8_t byte) {
    if (loopback()) {
        receive_char(byte, 0);
        return true;
    }
    return line_->write(byte);
}

void Uart::format_changed() {
    if (opened_) line_->set_format(bps(), lcr_ & (LCR_FRAME | LCR_BREAK));
}

// ---------------------------------------------------------------------------
// Device

void Uart::service() {
    if (!opened_) return;
    tx_moved_ = false;
    line_->service();
    refresh_msr();
    int64_t now = now_ns();
    // Paced, the character times since the last burst are played together,
    // each at its own moment, at most every PACE_BURST_US: the line is
    // written once a burst, not for every character.
    if (!config_.pace || now / 1000 >= served_us_ + PACE_BURST_US) {
        served_us_ = now / 1000;
        move_tx(now);
    }
    line_->flush();
    // A line whose descriptor the last wait found quiet has nothing yet.
    if (!(input_watched_ && m_.descriptors_quiet() && !line_->input_ready())) pull_rx();
    check_timeout();
    update_irq();
    refresh_fast();
}

void Uart::wait_handles(WaitList& handles) {
    if (!opened_) return;
    bool want = !loopback() && (mcr_ & MCR_RTS) && !hold_rx_ && rx_.size() < rx_capacity();
    size_t before = handles.size();
    line_->wait_handles(handles, want);
    input_watched_ = want && handles.size() > before;
}

bool Uart::busy() const {
    if (!opened_) return false;
    // Unpaced, the transmitter that just emptied may be given more at once.
    if (tx_moved_ && !config_.pace && !line_full_) return true;
    if (loopback() || !(mcr_ & MCR_RTS) || hold_rx_) return false;
    return rx_.size() < rx_capacity() && line_->input_ready();
}

int64_t Uart::next_event_us() const {
    if (!opened_) return INT64_MAX;
    int64_t t = INT64_MAX;
    // Also when the character's time has just passed (time moves while the
    // machine looks at its devices): the machine must not sleep over it. A
    // full line wakes the machine through its descriptors instead.
    if (config_.pace && tsr_full_ && !line_full_)
        t = std::max(ceil_us(tsr_done_ns_), served_us_ + PACE_BURST_US);
    if (fifo_on_ && !rx_.empty() && !timeout_)
        t = std::min(t, ceil_us(rx_activity_ns_ + 4 * char_time_ns()));
    return t;
}

}  // namespace platform
