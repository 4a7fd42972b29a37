#include "platform/pc/fossil.hpp"

#include <algorithm>
#include <cstring>

#include "platform/pc/serial.hpp"

namespace platform {

using namespace fossil_fn;

namespace {

// Function 00h's rate codes (AL bits 5-7); FOSSIL drivers give the BIOS's
// 110 and 150 to 19200 and 38400.
constexpr uint32_t RATES[8] = {19200, 38400, 300, 600, 1200, 2400, 4800, 9600};
constexpr uint8_t RATE_38400 = 1;
constexpr uint8_t FRAME_8N1 = 0x03;
constexpr uint8_t XON = 0x11, XOFF = 0x13;

std::optional<uint8_t> rate_code(uint32_t bps) {
    for (uint8_t c = 0; c < 8; ++c)
        if (RATES[c] == bps) return c;
    return std::nullopt;
}

// Function 00h's frame bits as the line control register has them: data
// bits and stop bits alike; parity code 1 odd, 3 even, 0 and 2 none.
uint8_t lcr_of(uint8_t params) {
    uint8_t lcr = params & 0x07;
    uint8_t parity = (params >> 3) & 0x03;
    if (parity == 1) lcr |= 0x08;
    if (parity == 3) lcr |= 0x18;
    return lcr;
}

}  // namespace

Fossil::Fossil(Machine& m) : m_(m) {}

Fossil::~Fossil() {
    if (installed_ && m_.get_vector(0x14) == Vector{int14, this}) m_.set_vector(0x14, saved_);
    for (int i = 0; i < PORT_COUNT; ++i) detach(i);
}

void Fossil::install() {
    std::size_t n = std::strlen(NAME);
    for (std::size_t i = 0; i <= n; ++i)
        m_.poke8(NAME_SEGMENT, static_cast<uint16_t>(NAME_OFFSET + i),
                 i < n ? static_cast<uint8_t>(NAME[i]) : 0);
    if (installed_) return;
    installed_ = true;
    saved_ = m_.get_vector(0x14);
    m_.set_vector(0x14, Vector{int14, this});
}

void Fossil::attach(int port, std::unique_ptr<Line> line, FossilConfig config) {
    detach(port);
    auto p = std::make_unique<Port>();
    if (m_.trace().on(trace::LINE)) line = traced_line(std::move(line), m_.trace(), COM_NAMES[port]);
    p->line = std::move(line);
    p->config = config;
    // The driver takes the line as the host left it: its rate, or the one
    // the setup asks for, and its frame.
    p->bps = config.baud ? *config.baud : p->line->host_speed().value_or(RATES[RATE_38400]);
    uint8_t frame = FRAME_8N1;
    if (auto f = p->line->host_frame()) frame = *f & 0x1F;
    p->params = static_cast<uint8_t>((rate_code(p->bps).value_or(RATE_38400) << 5) | frame);
    ports_.at(port) = std::move(p);
    m_.add_device(this);
}

void Fossil::detach(int port) {
    auto& p = ports_.at(port);
    if (!p) return;
    if (p->opened) {
        // What the caller was sent goes out before the line does.
        transmit(*p);
        p->line->flush();
    }
    p.reset();
    if (std::none_of(ports_.begin(), ports_.end(), [](const auto& q) { return q != nullptr; }))
        m_.remove_device(this);
}

void Fossil::int14(void* ctx, Regs& r) {
    static_cast<Fossil*>(ctx)->call(r);
}

// --- the lines -------------------------------------------------------------------

void Fossil::ensure_open(Port& p) {
    if (p.opened) return;
    p.opened = true;
    p.line->open();
    // The first caller, or the far side: waited for like any wait, with the
    // screen, the keyboard and the ends from outside alive meanwhile.
    while (p.line->waiting()) m_.idle();
    if (p.config.baud) p.line->set_format(p.bps, lcr_of(p.params));
}

bool Fossil::carrier(const Port& p) const {
    return p.line->signals().dcd;
}

void Fossil::set_outputs(Port& p) {
    p.line->set_outputs(p.dtr, p.rts);
}

void Fossil::receive(Port& p) {
    if (!p.opened) return;
    // With RTS dropped the far end is held; unread input waits in the host's
    // buffers, so nothing is lost when the buffer is full.
    uint8_t byte, errors;
    while (p.rts && p.rx.size() < p.config.in_size && p.line->read(byte, errors)) {
        if (p.flow & FOSSIL_FLOW_OBEY_XON) {
            if (byte == XOFF) {
                p.held_by_xoff = true;
                continue;
            }
            if (byte == XON) {
                p.held_by_xoff = false;
                continue;
            }
        }
        p.errors |= errors & (RX_OVERRUN | RX_PARITY | RX_FRAMING | RX_BREAK);
        p.rx.push_back(byte);
        m_.input_came();
        input_flow(p);
    }
    input_flow(p);
}

// Holds the far end while the input buffer is three quarters full, and lets
// it go on below a quarter.
void Fossil::input_flow(Port& p) {
    std::size_t high = p.config.in_size - p.config.in_size / 4u, low = p.config.in_size / 4u;
    bool rts = p.rts;
    if (!(p.flow & FOSSIL_FLOW_CTS_RTS))
        rts = true;
    else if (p.rts && p.rx.size() >= high)
        rts = false;
    else if (!p.rts && p.rx.size() <= low)
        rts = true;
    if (rts != p.rts) {
        p.rts = rts;
        set_outputs(p);
    }
    bool send_xon = p.flow & FOSSIL_FLOW_SEND_XON;
    if (send_xon && !p.xoff_sent && p.rx.size() >= high) {
        if (p.line->write(XOFF)) p.xoff_sent = true;
    } else if (p.xoff_sent && (!send_xon || p.rx.size() <= low)) {
        if (p.line->write(XON)) p.xoff_sent = false;
    }
}

void Fossil::transmit(Port& p) {
    if (!p.opened) return;
    // Without carrier nobody is there to hold the output: it drains away,
    // so a sender waiting for room never waits for ever.
    bool held = false;
    if (carrier(p))
        held = ((p.flow & FOSSIL_FLOW_CTS_RTS) && !p.line->signals().cts) ||
               ((p.flow & FOSSIL_FLOW_OBEY_XON) && p.held_by_xoff);
    while (!held && !p.tx.empty() && p.line->write(p.tx.front())) p.tx.pop_front();
}

void Fossil::service() {
    for (auto& q : ports_) {
        if (!q || !q->opened) continue;
        Port& p = *q;
        p.line->service();
        transmit(p);
        p.line->flush();
        receive(p);
    }
}

void Fossil::wait_handles(WaitList& handles) {
    for (auto& q : ports_)
        if (q && q->opened) q->line->wait_handles(handles, q->rts && q->rx.size() < q->config.in_size);
}

bool Fossil::busy() const {
    for (auto& q : ports_)
        if (q && q->opened && q->rts && q->rx.size() < q->config.in_size && q->line->input_ready())
            return true;
    return false;
}

// --- the service -------------------------------------------------------------------

uint16_t Fossil::status(Port& p) {
    uint8_t line = p.errors;
    p.errors = 0;
    if (!p.rx.empty()) line |= FOSSIL_DATA_READY;
    if (p.tx.size() < p.config.out_size) line |= FOSSIL_ROOM;
    if (p.tx.empty()) line |= FOSSIL_OUT_EMPTY;
    LineSignals s = p.line->signals();
    uint8_t modem = static_cast<uint8_t>((s.cts ? FOSSIL_CTS : 0) | (s.dsr ? FOSSIL_DSR : 0) |
                                         (s.ri ? FOSSIL_RI : 0) | (s.dcd ? FOSSIL_DCD : 0));
    return static_cast<uint16_t>((line << 8) | modem);
}

void Fossil::set_rate(Port& p, uint8_t params) {
    p.params = params;
    p.bps = RATES[params >> 5];
    p.line->set_format(p.bps, lcr_of(params));
}

void Fossil::driver_info(Port& p, Regs& r) {
    auto word = [](uint8_t* at, std::size_t v) {
        at[0] = static_cast<uint8_t>(v);
        at[1] = static_cast<uint8_t>(v >> 8);
    };
    uint8_t info[INFO_SIZE] = {};
    word(info + 0, INFO_SIZE);
    info[2] = SPEC_VERSION;
    info[3] = REVISION;
    word(info + 4, NAME_OFFSET);
    word(info + 6, NAME_SEGMENT);
    word(info + 8, p.config.in_size);
    word(info + 10, p.config.in_size - p.rx.size());
    word(info + 12, p.config.out_size);
    word(info + 14, p.config.out_size - p.tx.size());
    info[16] = 80;
    info[17] = 25;
    info[18] = p.params;
    uint16_t n = std::min<uint16_t>(r.cx, INFO_SIZE);
    for (uint16_t i = 0; i < n; ++i) m_.poke8(r.es, static_cast<uint16_t>(r.di + i), info[i]);
    r.ax = n;
}

void Fossil::wait_for(Port& p, bool (*done)(const Port&)) {
    while (!done(p)) m_.idle();
}

void Fossil::call(Regs& r) {
    Port* q = r.dx < PORT_COUNT ? ports_[r.dx].get() : nullptr;
    if (!q) {
        if (r.ah() == INIT && r.dx < PORT_COUNT && report_ && !told_[r.dx]) {
            told_[r.dx] = true;
            report_(unset_port_text(r.dx));
        }
        // Not one of ours: whatever served INT 14h before may know it.
        if (saved_) saved_.fn(saved_.ctx, r);
        return;
    }
    Port& p = *q;
    ensure_open(p);
    // A function not offered: the registers come back as they went.
    const Entry& h = handlers()[r.ah()];
    if (m_.trace().on(trace::BIOS)) [[unlikely]] m_.trace().call("bios", 0x14, h.name, r);
    if (h.fn) (this->*h.fn)(p, r);
}

// By the function's number in AH.
const std::array<Fossil::Entry, 256>& Fossil::handlers() {
    static const std::array<Entry, 256> table = [] {
        std::array<Entry, 256> t{};
        NAMED_HANDLER(t, SET_RATE, &Fossil::call_set_rate);
        NAMED_HANDLER(t, SEND_WAIT, &Fossil::call_send_wait);
        NAMED_HANDLER(t, RECEIVE_WAIT, &Fossil::call_receive_wait);
        NAMED_HANDLER(t, STATUS, &Fossil::call_status);
        NAMED_HANDLER(t, INIT, &Fossil::call_init);
        NAMED_HANDLER(t, DEINIT, &Fossil::call_deinit);
        NAMED_HANDLER(t, SET_DTR, &Fossil::call_set_dtr);
        NAMED_HANDLER(t, FLUSH_OUTPUT, &Fossil::call_flush_output);
        NAMED_HANDLER(t, PURGE_OUTPUT, &Fossil::call_purge_output);
        NAMED_HANDLER(t, PURGE_INPUT, &Fossil::call_purge_input);
        NAMED_HANDLER(t, SEND_NO_WAIT, &Fossil::call_send_no_wait);
        NAMED_HANDLER(t, PEEK, &Fossil::call_peek);
        NAMED_HANDLER(t, FLOW_CONTROL, &Fossil::call_flow_control);
        NAMED_HANDLER(t, WATCHDOG, &Fossil::call_watchdog);
        NAMED_HANDLER(t, BREAK, &Fossil::call_break);
        NAMED_HANDLER(t, DRIVER_INFO, &Fossil::driver_info);
        return t;
    }();
    return table;
}

void Fossil::call_set_rate(Port& p, Regs& r) {
    set_rate(p, r.al());
    r.ax = status(p);
}

void Fossil::call_send_wait(Port& p, Regs& r) {
    wait_for(p, [](const Port& x) { return x.tx.size() < x.config.out_size; });
    p.tx.push_back(r.al());
    transmit(p);
    r.ax = status(p);
}

void Fossil::call_receive_wait(Port& p, Regs& r) {
    receive(p);
    wait_for(p, [](const Port& x) {
        return !x.rx.empty() || (!x.line->signals().dcd && !x.line->input_ready());
    });
    if (p.rx.empty()) {
        r.ax = FOSSIL_TIME_OUT << 8;
        return;
    }
    uint8_t b = p.rx.front();
    p.rx.pop_front();
    receive(p);
    r.ax = static_cast<uint16_t>((status(p) & 0xFF00) | b);
}

void Fossil::call_status(Port& p, Regs& r) {
    receive(p);
    r.ax = status(p);
}

void Fossil::call_init(Port& p, Regs& r) {
    // The port's lines come up; what the caller typed before stays.
    p.dtr = true;
    set_outputs(p);
    r.ax = SIGNATURE;
    r.bx = static_cast<uint16_t>((SPEC_VERSION << 8) | DRIVER_INFO);  // the highest function
}

void Fossil::call_deinit(Port&, Regs&) {
    // The host's next program finds the line as this one left it.
}

void Fossil::call_set_dtr(Port& p, Regs& r) {
    p.dtr = r.al() & 1;
    set_outputs(p);
}

void Fossil::call_flush_output(Port& p, Regs&) {
    wait_for(p, [](const Port& x) { return x.tx.empty(); });
}

void Fossil::call_purge_output(Port& p, Regs&) {
    p.tx.clear();
}

void Fossil::call_purge_input(Port& p, Regs&) {
    p.rx.clear();
    input_flow(p);
}

void Fossil::call_send_no_wait(Port& p, Regs& r) {
    if (p.tx.size() < p.config.out_size) {
        p.tx.push_back(r.al());
        transmit(p);
        r.ax = 1;
    } else {
        r.ax = 0;
    }
}

void Fossil::call_peek(Port& p, Regs& r) {
    receive(p);
    r.ax = p.rx.empty() ? 0xFFFF : p.rx.front();
}

void Fossil::call_flow_control(Port& p, Regs& r) {
    p.flow = r.al() & (FOSSIL_FLOW_OBEY_XON | FOSSIL_FLOW_CTS_RTS | FOSSIL_FLOW_SEND_XON);
    if (!(p.flow & FOSSIL_FLOW_OBEY_XON)) p.held_by_xoff = false;
    input_flow(p);
    transmit(p);
}

void Fossil::call_watchdog(Port& p, Regs& r) {
    // Kept only: a machine that reboots on carrier loss would end the host
    // too.
    p.watchdog = r.al() & 1;
}

void Fossil::call_break(Port& p, Regs& r) {
    p.brk = r.al() & 1;
    p.line->set_break(p.brk);
}

}  // namespace platform
