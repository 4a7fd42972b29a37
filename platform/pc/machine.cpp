/*
 * Emulates a PC's interrupt controllers, memory, port bus and waiting. A port access goes through
 * a one-byte index per address into a table of device routines, while hardware requests latch in
 * the Pic and reach a vector once the interrupt flag and the priorities allow. wait() drives the
 * rest: it services devices, passes on a requested end, picks the nearest deadline, blocks or
 * advances a virtual clock, then services again. Devices and handlers can re-enter this code or
 * unwind through it, so the device list is copied before it is walked and destructors restore the
 * delivery and servicing state.
 */
#include "platform/pc/machine.hpp"


#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

// ---------------------------------------------------------------------------
// 8259 pair

int Pic::highest(uint8_t bits) {
    // The lowest set bit wins, so 0x18 gives 3. Zero is handled apart because __builtin_ctz(0) is
    // undefined.
    return bits ? __builtin_ctz(bits) : -1;  // IRQ 0 has the highest priority
}

uint8_t Pic::io_in(uint16_t port) {
    Chip& c = (port & 0x80) ? slave : master;
    if (port & 1) return c.imr;
    return c.read_isr ? c.isr : c.irr;
}

PortName Pic::port_name(uint16_t port, bool out) const {
    const char* chip = (port & 0x80) ? "PIC2" : "PIC1";
    if (port & 1) return {chip, out ? "ICW/OCW1" : "IMR"};
    if (out) return {chip, "ICW1/OCW2/OCW3"};
    return {chip, ((port & 0x80) ? slave : master).read_isr ? "ISR" : "IRR"};
}

void Pic::io_out(uint16_t port, uint8_t value) {
    write((port & 0x80) ? slave : master, port & 1, value);
}

void Pic::write(Chip& c, bool odd, uint8_t v) {
    if (!odd) {
        if (v & 0x10) {  // ICW1
            // init_step counts the odd-port writes that belong to this sequence instead of the
            // mask: 0x11 gives 3, 0x13 gives 2.
            c.icw4 = v & 0x01;
            // ICW2, then ICW3 unless single (bit 1), then ICW4 if asked for.
            c.init_step = static_cast<uint8_t>(1 + ((v & 0x02) ? 0 : 1) + (c.icw4 ? 1 : 0));
            c.expect_icw2 = true;
            c.imr = 0;
            c.isr = 0;
            // The levels in lines stay as they are, so an input already high must fall and rise
            // again before it makes a new request.
            c.irr = 0;
            c.read_isr = false;
            return;
        }
        if (v & 0x08) {  // OCW3
            // Without bit 1 the earlier choice between request and in-service register stands.
            if (v & 0x02) c.read_isr = v & 0x01;
            return;
        }
        // OCW2: end of interrupt
        uint8_t cmd = v & 0xE0;
        // The rotating forms (A0h, E0h) end the interrupt just the same.
        if (cmd == 0x20 || cmd == 0xA0) {  // non-specific: clear the highest in service
            int i = highest(c.isr);
            if (i >= 0) c.isr = static_cast<uint8_t>(c.isr & ~(1u << i));
        } else if (cmd == 0x60 || cmd == 0xE0) {  // specific
            // The low three bits name the level, so 0x64 ends IRQ 4 of this chip whatever else is
            // in service.
            c.isr = static_cast<uint8_t>(c.isr & ~(1u << (v & 7)));
        }
        return;
    }
    if (c.init_step > 0) {  // ICW2..ICW4
        --c.init_step;
        // The low three bits are dropped because acknowledge() adds the IRQ number there: base
        // 0x08 makes IRQ 4 vector 0x0C. Later steps are counted off but their values are not kept.
        if (c.expect_icw2) c.base = v & 0xF8;
        c.expect_icw2 = false;
        return;
    }
    c.imr = v;  // OCW1
}

// A request passes only if its number is lower than the lowest one in service on its chip. A slave
// request must pass twice, on its own chip and then as IRQ 2 of the master, so it waits while the
// master serves IRQ 0, 1 or 2.
bool Pic::pending() const {
    auto can = [](const Chip& c, int i) {
        int s = highest(c.isr);
        return s < 0 || i < s;
    };
    uint8_t sreq = slave.irr & ~slave.imr;
    bool slave_wants = false;
    if (sreq) slave_wants = can(slave, highest(sreq));
    uint8_t mreq = master.irr & ~master.imr;
    if (slave_wants) mreq |= 0x04 & ~master.imr;
    if (!mreq) return false;
    return can(master, highest(mreq));
}

int Pic::acknowledge() {
    if (!pending()) return -1;
    uint8_t sreq = slave.irr & ~slave.imr;
    int s = highest(sreq);
    bool slave_wants = s >= 0 && (highest(slave.isr) < 0 || s < highest(slave.isr));
    uint8_t mreq = master.irr & ~master.imr;
    if (slave_wants && !(master.imr & 0x04)) mreq |= 0x04;
    int i = highest(mreq);
    if (i < 0) return -1;
    master.isr |= static_cast<uint8_t>(1u << i);
    // A slave interrupt goes into service on both chips, so its handler owes an EOI to each. Slave
    // IRQ 3 with base 0x70 returns vector 0x73.
    if (i == 2 && slave_wants) {
        master.irr = static_cast<uint8_t>(master.irr & ~0x04);
        slave.isr |= static_cast<uint8_t>(1u << s);
        slave.irr = static_cast<uint8_t>(slave.irr & ~(1u << s));
        return slave.base + s;
    }
    master.irr = static_cast<uint8_t>(master.irr & ~(1u << i));
    return master.base + i;
}

void Pic::end_vector(int vector) {
    if (vector >= slave.base && vector < slave.base + 8) {
        int i = vector - slave.base;
        if (!(slave.isr & (1u << i))) return;
        slave.isr = static_cast<uint8_t>(slave.isr & ~(1u << i));
        // The master's IRQ 2 stays in service while another slave interrupt is still being served.
        if (!slave.isr) master.isr = static_cast<uint8_t>(master.isr & ~0x04);
    } else if (vector >= master.base && vector < master.base + 8) {
        master.isr = static_cast<uint8_t>(master.isr & ~(1u << (vector - master.base)));
    }
}

// ---------------------------------------------------------------------------
// Machine

namespace {

// from is a result as well as an input: it stays set only when map_zeroed() supplied the block,
// and becomes null for the heap, which tells the destructor how to release it.
uint8_t* zeroed_memory(const Outside*& from, size_t n) {
    if (from)
        if (void* p = from->map_zeroed(n)) return static_cast<uint8_t*>(p);
    from = nullptr;
    return new uint8_t[n]();
}

}  // namespace

// memory_from_ must be declared before memory_, since zeroed_memory() reads it and may clear it.
// outside_ is worked out from the arguments again, so falling back to the heap does not lose what
// the machine waits on.
Machine::Machine(Clock clock, const Outside* outside)
    : memory_from_(outside ? outside : clock.outside()),
      memory_(zeroed_memory(memory_from_, MEMORY_SIZE)),
      clock_(clock),
      outside_(outside ? outside : clock.outside()) {
    map_io(0x20, 2, &pic_);
    map_io(0xA0, 2, &pic_);
    set_model_byte(0xFC);  // an AT
    refresh_ticks();
}

Machine::~Machine() {
    if (memory_from_)
        memory_from_->unmap(memory_, MEMORY_SIZE);
    else
        delete[] memory_;
}

uint8_t Machine::read8(uint32_t lin) {
    // Addresses wrap at 1 MiB, so 0x100000 reads byte 0.
    lin &= MEMORY_SIZE - 1;
    // The tick count and midnight flag are brought up to date only when read, so no timer has to
    // write them.
    if (lin >= 0x46C && lin <= 0x470) refresh_ticks();
    return memory_[lin];
}

void Machine::write8(uint32_t lin, uint8_t v) { memory_[lin & (MEMORY_SIZE - 1)] = v; }

uint8_t Machine::peek8(uint16_t seg, uint16_t off) { return read8(linear(seg, off)); }

uint16_t Machine::peek16(uint16_t seg, uint16_t off) {
    uint32_t l = linear(seg, off);
    return static_cast<uint16_t>(read8(l) | (read8(l + 1) << 8));
}

uint32_t Machine::peek32(uint16_t seg, uint16_t off) {
    uint32_t l = linear(seg, off);
    return static_cast<uint32_t>(read8(l)) | (static_cast<uint32_t>(read8(l + 1)) << 8) |
           (static_cast<uint32_t>(read8(l + 2)) << 16) | (static_cast<uint32_t>(read8(l + 3)) << 24);
}

void Machine::poke8(uint16_t seg, uint16_t off, uint8_t v) { write8(linear(seg, off), v); }

void Machine::poke16(uint16_t seg, uint16_t off, uint16_t v) {
    uint32_t l = linear(seg, off);
    write8(l, static_cast<uint8_t>(v));
    write8(l + 1, static_cast<uint8_t>(v >> 8));
}

void Machine::poke32(uint16_t seg, uint16_t off, uint32_t v) {
    uint32_t l = linear(seg, off);
    for (int i = 0; i < 4; ++i) write8(l + i, static_cast<uint8_t>(v >> (8 * i)));
}

void Machine::map_io(uint16_t first, uint16_t count, IoPort d) {
    size_t i = 0;
    if (d.in || d.out) {
        // Filling in a missing routine lets inb() and outb() call through the table without
        // testing for null.
        if (!d.in) d.in = NO_DEVICE.in;
        if (!d.out) d.out = NO_DEVICE.out;
        auto end = io_devices_.begin() + static_cast<std::ptrdiff_t>(io_port_count_);
        // Entry 0 means no device, so the search starts at 1. Mapping the same routines and
        // context again reuses their entry, and a failed search yields io_port_count_.
        i = static_cast<size_t>(std::find(io_devices_.begin() + 1, end, d) - io_devices_.begin());
        if (i == io_port_count_) {
            if (i == io_devices_.size()) reclaim_io_ports();
            // Reclaiming may have lowered the count, so the free index is read again.
            i = io_port_count_;
            if (i == io_devices_.size()) std::abort();  // 255 devices' registers at once
            io_devices_[io_port_count_] = d;
            io_ports_[io_port_count_] = live_port(io_port_count_);
            ++io_port_count_;
        }
    }
    // A 32-bit counter lets a range reach port 0xFFFF without wrapping: first 0xFFFE with count 4
    // maps two addresses and stops.
    for (uint32_t p = first; p < static_cast<uint32_t>(first) + count && p < 65536; ++p)
        io_[p] = static_cast<uint8_t>(i);
}

// Entries stay once made, a device's registers each; those no address uses
// any more (devices gone) are given up when the table is full.
void Machine::reclaim_io_ports() {
    // Entries are renumbered in the order addresses first use them, which overwrites slots still
    // to be read, hence the copy. If the first mapped address uses entry 5 and the next entry 2,
    // they become 1 and 2. A zero in moved means not yet renumbered, which works because new
    // numbers start at 1.
    const auto old = io_devices_;
    std::array<uint8_t, 256> moved{};
    size_t n = 1;
    for (uint8_t& e : io_) {
        if (e == 0) continue;
        if (moved[e] == 0) {
            io_devices_[n] = old[e];
            moved[e] = static_cast<uint8_t>(n++);
        }
        e = moved[e];
    }
    io_port_count_ = n;
    // A tracer finds its device by index, so the live table must be rebuilt after renumbering.
    for (size_t i = 0; i < n; ++i) io_ports_[i] = live_port(i);
}

IoPort Machine::live_port(size_t index) {
    if (!trace_.on(trace::PORT)) return io_devices_[index];
    traced_ports_[index] = {this, static_cast<uint8_t>(index)};
    return IoPort{[](void* c, uint16_t port) {
                      auto* t = static_cast<TracedPort*>(c);
                      // Taken by value, so the trace names the device that answered even if its
                      // routine changes the port table.
                      const IoPort d = t->m->io_devices_[t->index];
                      uint8_t v = d.in(d.ctx, port);
                      t->m->trace_port(d, port, false, v);
                      return v;
                  },
                  [](void* c, uint16_t port, uint8_t v) {
                      auto* t = static_cast<TracedPort*>(c);
                      const IoPort d = t->m->io_devices_[t->index];
                      d.out(d.ctx, port, v);
                      t->m->trace_port(d, port, true, v);
                  },
                  &traced_ports_[index]};
}

void Machine::set_trace(uint32_t mask, TraceSink* sink) {
    trace_.set(mask, sink);
    // The live table decides whether accesses are traced, so changing the mask has no effect on
    // the bus until its entries are rebuilt.
    for (size_t i = 0; i < io_port_count_; ++i) io_ports_[i] = live_port(i);
}

void Machine::unmap_io(uint16_t first, uint16_t count) { map_io(first, count, IoPort{}); }

void Machine::trace_port(const IoPort& d, uint16_t port, bool out, uint8_t value) {
    PortName n = d.name ? d.name(d.ctx, port, out) : PortName{};
    trace_.event(out ? "port_out" : "port_in", "dev=%s reg=%s port=0x%03x value=0x%02x", n.device,
                 n.reg, port, value);
}

void Machine::intr(uint8_t n, Regs& regs) {
    Vector v = vectors_[n];
    if (trace_.on(trace::INTR)) [[unlikely]]
        trace_.event("intr", "int=0x%02x ax=0x%04x bx=0x%04x cx=0x%04x dx=0x%04x%s", n, regs.ax,
                     regs.bx, regs.cx, regs.dx, v.fn ? "" : " handler=none");
    if (v.fn) v.fn(v.ctx, regs);
}

bool Machine::call_far(uint16_t seg, uint16_t off, Regs& regs) {
    // The key is the linear address, so 1000:0010 and 1001:0000 find the same entry.
    auto it = entries_.find(linear(seg, off));
    if (it == entries_.end() || !it->second.fn) return false;
    it->second.fn(it->second.ctx, regs);
    return true;
}

void Machine::set_home_segment(Vector v, uint16_t seg) {
    for (auto& h : homes_)
        if (h.first == v) {
            h.second = seg;
            return;
        }
    homes_.emplace_back(v, seg);
}

uint16_t Machine::home_segment(Vector v) const {
    for (auto& h : homes_)
        if (h.first == v) return h.second;
    return 0;
}

void Machine::sti() {
    if_ = true;
    if (pic_.requested()) deliver_interrupts();
}

void Machine::deliver_interrupts() {
    // A handler runs with interrupts disabled, so delivery never nests.
    if (in_delivery_ || !pic_.requested()) return;
    in_delivery_ = true;
    // A handler that halts never reaches its IRET: the unwinding does its
    // work instead (the flag back on, delivery over, its interrupt ended),
    // so the end-of-program handlers still get their interrupts.
    int serving = -1;
    struct Unwound {
        Machine& m;
        // A reference, so the destructor sees the vector being served at the moment of unwinding,
        // or -1 when no handler was running.
        int& vec;
        ~Unwound() {
            m.in_delivery_ = false;
            if (vec < 0) return;
            m.pic_.end_vector(vec);
            m.if_ = true;
        }
    } unwound{*this, serving};
    // Looked at again after each handler, whose EOI may let a lower priority through. One that
    // returns without an EOI keeps its own level and those below it blocked.
    while (if_ && pic_.pending()) {
        int vec = pic_.acknowledge();
        if (vec < 0) break;
        if_ = false;
        Regs r;
        Vector v = vectors_[static_cast<uint8_t>(vec)];
        if (trace_.on(trace::INTR)) [[unlikely]]
            trace_.event("irq", "int=0x%02x%s", vec, v.fn ? "" : " handler=none");
        if (v.fn) {
            serving = vec;
            v.fn(v.ctx, r);
            // After a normal return the EOI was the handler's own business, so the destructor must
            // not end this vector.
            serving = -1;
        } else {
            // No handler: the BIOS's default acknowledges and returns.
            bool slave = vec >= pic_.slave.base && vec < pic_.slave.base + 8;
            if (slave) pic_.io_out(0xA0, 0x20);
            pic_.io_out(0x20, 0x20);
        }
        if_ = true;  // IRET
    }
}

uint32_t Machine::ticks() {
    refresh_ticks();
    uint32_t lin = 0x46C;
    return static_cast<uint32_t>(memory_[lin]) | (static_cast<uint32_t>(memory_[lin + 1]) << 8) |
           (static_cast<uint32_t>(memory_[lin + 2]) << 16) |
           (static_cast<uint32_t>(memory_[lin + 3]) << 24);
}

void Machine::refresh_ticks() {
    int64_t now = clock_.now_us();
    int64_t day = now / Clock::US_PER_DAY;
    int64_t in_day = now % Clock::US_PER_DAY;
    // Division truncates towards zero, so a time of -1 first gives day 0 and remainder -1; this
    // turns it into the last microsecond of day -1.
    if (in_day < 0) {
        in_day += Clock::US_PER_DAY;
        --day;
    }
    // Whole ticks since midnight; 1573040 ticks fill the day exactly. The
    // products stay below 2^57, so 64 bits hold them.
    uint32_t t = static_cast<uint32_t>(in_day * TICKS_PER_DAY / Clock::US_PER_DAY);
    for (int i = 0; i < 4; ++i) memory_[0x46C + i] = static_cast<uint8_t>(t >> (8 * i));
    // The first refresh only records the day, as last_tick_day_ starts at -1. Later a change of
    // day stores 1, however many days went by.
    if (last_tick_day_ >= 0 && day != last_tick_day_) memory_[0x470] = 1;
    last_tick_day_ = day;
}

int64_t Machine::next_tick_us(int64_t t) {
    int64_t day = t / Clock::US_PER_DAY;
    int64_t in_day = t % Clock::US_PER_DAY;
    if (in_day < 0) {
        in_day += Clock::US_PER_DAY;
        --day;
    }
    // Adding one makes the result strictly later than t, so wait() can step from boundary to
    // boundary by calling this again.
    int64_t tick = in_day * TICKS_PER_DAY / Clock::US_PER_DAY + 1;
    // First microsecond at which the tick count reads `tick`.
    int64_t at = (tick * Clock::US_PER_DAY + TICKS_PER_DAY - 1) / TICKS_PER_DAY;
    // The division above rounds up: from midnight, 86400000000 / 1573040 is 54925.49, so the next
    // tick is at 54926. The last tick of a day lands on the following midnight.
    return day * Clock::US_PER_DAY + static_cast<int64_t>(at);
}

int64_t Attached::next_event_us() const {
    int64_t t = w_.next_event_us();
    int64_t ns = w_.picture_due_ns();
    const Clock& c = m_.clock();
    // The picture's delay is in host time, so it is scaled by the clock's rate: 2000000 ns at rate
    // 2 is 4000 µs ahead. A negative delay means none is due, and a virtual clock ignores it.
    if (ns < 0 || c.is_virtual()) return t;
    return std::min(t, c.now_us() + static_cast<int64_t>(static_cast<double>(ns / 1000) * c.rate()));
}

void Machine::add_device(Device* d) {
    // Adding a device twice has no effect. The list holds bare pointers and deletes none, so a
    // device must be removed before it is destroyed.
    if (std::find(devices_.begin(), devices_.end(), d) == devices_.end()) devices_.push_back(d);
}

void Machine::remove_device(Device* d) {
    devices_.erase(std::remove(devices_.begin(), devices_.end(), d), devices_.end());
}

void Machine::service() {
    descriptors_quiet_ = false;  // nothing is known of them outside a wait
    service_devices();
}

void Machine::service_devices() {
    struct Servicing {
        // A count rather than a flag, because servicing can nest; the destructor lowers it even
        // when a handler unwinds.
        int& n;
        explicit Servicing(int& c) : n(c) { ++n; }
        ~Servicing() { --n; }
    } servicing(servicing_);
    // Devices may add or remove devices while serviced, and servicing may
    // wait (and so service) again: walk a copy of the list, on the stack.
    constexpr size_t MOST = 32;
    if (devices_.size() > MOST) {
        std::vector<Device*> ds = devices_;
        for (Device* d : ds)
            if (std::find(devices_.begin(), devices_.end(), d) != devices_.end()) d->service();
    } else {
        Device* ds[MOST];
        size_t n = devices_.size();
        std::copy(devices_.begin(), devices_.end(), ds);
        // Checking the live list skips a device removed earlier in this pass, whose pointer may no
        // longer be valid. One added during the pass is first serviced in the next.
        for (size_t i = 0; i < n; ++i)
            if (std::find(devices_.begin(), devices_.end(), ds[i]) != devices_.end())
                ds[i]->service();
    }
    if (if_) deliver_interrupts();
}

void Machine::idle(int64_t until_us) {
    wait(until_us, 1);
}

void Machine::release_time_slice() {
    if (slice_grace_ > 0) {
        --slice_grace_;
        // Zero ticks puts the target at the present, so this services the devices without
        // blocking.
        wait(-1, 0);
        return;
    }
    wait(-1, SLICE_TICKS);
}

void Machine::end_if_asked() {
    if (!end_requested_ || !end_fn_ || ends_held_) return;
    int cause = end_requested_;
    // Cleared before the call because the handler may unwind and never return; the same request
    // would otherwise be heard again. With no handler, or while ends are held, it stays recorded.
    end_requested_ = 0;
    end_fn_(end_ctx_, cause);
}

void Machine::wait(int64_t until_us, int ticks) {
    service_devices();
    end_if_asked();
    for (Device* d : devices_)
        if (d->busy()) {
            descriptors_quiet_ = false;
            return;
        }

    int64_t now = clock_.now_us();
    int64_t target = now;
    for (int i = 0; i < ticks; ++i) target = next_tick_us(target);
    // A negative until_us sets no limit, and one already past counts as now.
    if (until_us >= 0) target = std::min(target, std::max(until_us, now));
    for (Device* d : devices_) target = std::min(target, d->next_event_us());

    // Kept between waits, so a wait allocates nothing. A device serviced
    // below may wait in turn; it fills the list afresh.
    WaitList& handles = wait_list_;
    handles.clear();
    for (Device* d : devices_) d->wait_handles(handles);

    int ready = -1;  // not looked at
    if (clock_.is_virtual()) {
        // A virtual clock only polls the handles. It jumps to the target when none is ready, so
        // waiting input is handled before time moves on.
        ready = handles.empty() ? 0 : outside_ ? outside_->wait(handles, 0) : -1;
        if (ready <= 0 && target > now) clock_.set_us(target);
    } else {
        int64_t ns = clock_.host_ns_until(target);
        if (ns > 0) ready = outside_->wait(handles, ns);
    }
    // Until the next wait looks again, a descriptor this one found quiet
    // need not be read: what comes meanwhile ends that wait at once.
    descriptors_quiet_ = ready == 0;
    service_devices();
    // Catches an end requested while the wait was blocked, without leaving it to the next wait.
    end_if_asked();
}

}  // namespace platform
