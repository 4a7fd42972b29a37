// The emulated PC the door runs on: one 1 MiB address space, the I/O bus,
// the interrupt vector table, the interrupt flag, the two 8259 interrupt
// controllers, the clock behind the BIOS tick count, and idle(), the one
// place where the machine waits and its devices move.
//
// The door reaches the machine only through memory, inb/outb, intr and
// cli/sti (and the run-time library built on them). Devices reach the door
// only through a vector the door installed.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <type_traits>
#include <map>
#include <vector>

#include "platform/pc/clock.hpp"
#include "platform/pc/outside.hpp"
#include "platform/pc/regs.hpp"
#include "platform/pc/trace.hpp"

namespace platform {

class Machine;

// A software or hardware interrupt service: a host function with an
// identity, so a driver can save a vector and put it back.
using InterruptHandler = void (*)(void* ctx, Regs& regs);
struct Vector {
    InterruptHandler fn = nullptr;
    void* ctx = nullptr;
    bool operator==(const Vector&) const = default;
    explicit operator bool() const { return fn != nullptr; }
};

// Something on the I/O bus.
class IoHandler {
public:
    virtual ~IoHandler() = default;
    virtual uint8_t io_in(uint16_t port) = 0;
    virtual void io_out(uint16_t port, uint8_t value) = 0;
};

// An I/O address as the trace names it: the device and its register.
struct PortName {
    const char* device = "none";
    const char* reg = "-";
};

// What the bus decodes an I/O address to: the device's own read and write,
// called directly (no virtual call on the way), and the names of its
// registers for the trace (none: the address alone).
struct IoPort {
    uint8_t (*in)(void* ctx, uint16_t port) = nullptr;
    void (*out)(void* ctx, uint16_t port, uint8_t value) = nullptr;
    void* ctx = nullptr;
    PortName (*name)(const void* ctx, uint16_t port, bool out) = nullptr;
    bool operator==(const IoPort&) const = default;
};

// Something idle() keeps moving: line backends, the terminal, the keyboard.
class Device {
public:
    virtual ~Device() = default;
    // Move data, raise interrupt lines. Called on every idle() and whenever
    // the machine services its devices.
    virtual void service() {}
    // Handles of the outside idle() should wake for.
    virtual void wait_handles(WaitList& /*handles*/) {}
    // Work is pending that needs no waiting: idle() must not block, and the
    // virtual clock must not jump.
    virtual bool busy() const { return false; }
    // Clock time (local µs) of this device's next timed event, if any.
    virtual int64_t next_event_us() const { return INT64_MAX; }
};

// The 8259 pair: master at 0x20/0x21 (IRQ 0-7), slave at 0xA0/0xA1 (IRQ
// 8-15) on the master's IRQ 2. Edge-triggered, with request, in-service and
// mask registers, fully nested priorities and non-specific or specific EOI.
class Pic final : public IoHandler {
public:
    uint8_t io_in(uint16_t port) override;
    void io_out(uint16_t port, uint8_t value) override;
    PortName port_name(uint16_t port, bool out) const;

    // A device's interrupt output; a rising edge latches the request.
    void set_line(int irq, bool level) {
        if (Wire w = wire(irq)) w.set(level);
    }
    void pulse(int irq) {
        set_line(irq, false);
        set_line(irq, true);
    }
    // The highest-priority request that may interrupt now, acknowledged
    // (moved from request to in-service), as a vector number; -1 if none.
    int acknowledge();
    // Ends the interrupt of this vector if it is still in service (a
    // handler that never reached its EOI).
    void end_vector(int vector);
    bool pending() const;
    // Some request is latched and unmasked (cheap; pending() decides).
    bool requested() const { return (master.irr & ~master.imr) | (slave.irr & ~slave.imr); }

    struct Chip {
        uint8_t irr = 0, isr = 0, imr = 0xFF, lines = 0;
        uint8_t base = 0;       // vector of IRQ 0 of this chip
        uint8_t init_step = 0;  // ICW2..ICW4 still to come
        bool icw4 = false;
        bool expect_icw2 = false;
        bool read_isr = false;
    };
    Chip master{0, 0, 0xFF, 0, 0x08}, slave{0, 0, 0xFF, 0, 0x70};

    // One IRQ input with its chip and bit worked out once, for a device
    // that drives it often (a UART, for every character it sends).
    class Wire {
    public:
        explicit operator bool() const { return chip_ != nullptr; }
        void set(bool level) {
            if (level && !(chip_->lines & bit_)) chip_->irr |= bit_;
            chip_->lines = level ? (chip_->lines | bit_) : (chip_->lines & ~bit_);
        }
        // One of several outputs on the input: the input follows the
        // first to rise and the last to fall.
        void share(bool level) {
            if (level ? (*drivers_)++ == 0 : --*drivers_ == 0) set(level);
        }

    private:
        friend class Pic;
        Chip* chip_ = nullptr;
        uint8_t bit_ = 0;
        uint8_t* drivers_ = nullptr;
    };
    Wire wire(int irq) {
        Wire w;
        if (irq < 0 || irq > 15) return w;
        w.chip_ = irq < 8 ? &master : &slave;
        w.bit_ = static_cast<uint8_t>(1u << (irq & 7));
        w.drivers_ = &drivers_[irq];
        return w;
    }

private:
    static int highest(uint8_t bits);
    void write(Chip& c, bool odd, uint8_t v);

    uint8_t drivers_[16] = {};  // outputs high on each IRQ
};

class Machine {
public:
    static constexpr uint32_t MEMORY_SIZE = 0x100000;

    // outside: what the machine waits on (default: what a real clock reads;
    // none for a virtual clock, whose waits then look at no handle).
    explicit Machine(Clock clock, const Outside* outside = nullptr);
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;
    ~Machine();

    // --- memory -----------------------------------------------------------
    static constexpr uint32_t linear(uint16_t seg, uint16_t off) {
        return ((static_cast<uint32_t>(seg) << 4) + off) & (MEMORY_SIZE - 1);
    }
    uint8_t peek8(uint16_t seg, uint16_t off);
    uint16_t peek16(uint16_t seg, uint16_t off);
    uint32_t peek32(uint16_t seg, uint16_t off);
    void poke8(uint16_t seg, uint16_t off, uint8_t v);
    void poke16(uint16_t seg, uint16_t off, uint16_t v);
    void poke32(uint16_t seg, uint16_t off, uint32_t v);
    uint8_t read8(uint32_t lin);
    void write8(uint32_t lin, uint8_t v);
    // Raw bytes for bulk moves (video memory, DOS buffers, the heap). The
    // array never moves, so a pointer into it stays valid for the machine's
    // life. Reading the tick count through it sees it as last refreshed.
    uint8_t* mem(uint32_t lin = 0) { return memory_ + (lin & (MEMORY_SIZE - 1)); }
    uint8_t* mem(uint16_t seg, uint16_t off) { return mem(linear(seg, off)); }
    // Converts a pointer into the arena back to its linear address.
    uint32_t linear_of(const void* p) const {
        return static_cast<uint32_t>(static_cast<const uint8_t*>(p) - memory_);
    }
    bool in_arena(const void* p) const {
        auto* b = static_cast<const uint8_t*>(p);
        return b >= memory_ && b < memory_ + MEMORY_SIZE;
    }

    // --- I/O bus ----------------------------------------------------------
    // Every entry has both routines (nothing there: the floating bus).
    uint8_t inb(uint16_t port) {
        const IoPort& d = io_ports_[io_[port]];
        uint8_t v = d.in(d.ctx, port);
        if (if_ && pic_.requested()) deliver_interrupts();
        return v;
    }
    void outb(uint16_t port, uint8_t value) {
        const IoPort& d = io_ports_[io_[port]];
        d.out(d.ctx, port, value);
        if (if_ && pic_.requested()) deliver_interrupts();
    }
    void map_io(uint16_t first, uint16_t count, IoPort d);
    // A device of type T, reached through T's own io_in and io_out (through
    // the virtual ones only when T is an interface), its registers named by
    // its port_name when it has one.
    template <class T>
    void map_io(uint16_t first, uint16_t count, T* h) {
        IoPort d;
        if constexpr (std::is_abstract_v<T>) {
            d = IoPort{[](void* c, uint16_t port) { return static_cast<T*>(c)->io_in(port); },
                       [](void* c, uint16_t port, uint8_t v) { static_cast<T*>(c)->io_out(port, v); },
                       h};
        } else {
            d = IoPort{[](void* c, uint16_t port) { return static_cast<T*>(c)->T::io_in(port); },
                       [](void* c, uint16_t port, uint8_t v) { static_cast<T*>(c)->T::io_out(port, v); },
                       h};
        }
        if constexpr (requires(const T& t) { t.port_name(uint16_t{}, bool{}); })
            d.name = [](const void* c, uint16_t port, bool out) {
                return static_cast<const T*>(c)->port_name(port, out);
            };
        map_io(first, count, d);
    }
    void unmap_io(uint16_t first, uint16_t count);
    // Nobody answers: reads see the floating bus, writes go nowhere.
    static constexpr IoPort NO_DEVICE{[](void*, uint16_t) -> uint8_t { return 0xFF; },
                                      [](void*, uint16_t, uint8_t) {}, nullptr};

    // --- interrupts -------------------------------------------------------
    void intr(uint8_t n, Regs& regs);
    Vector get_vector(uint8_t n) const { return vectors_[n]; }
    void set_vector(uint8_t n, Vector v) { vectors_[n] = v; }
    void cli() { if_ = false; }
    void sti();
    bool interrupts_enabled() const { return if_; }
    // The flag alone, delivering nothing (POPF while unwinding).
    void set_interrupt_flag(bool on) { if_ = on; }
    Pic& pic() { return pic_; }
    // A resident driver's far entry point (the XMS driver's): a host service
    // a program reaches by a far call to seg:off.
    void set_entry(uint16_t seg, uint16_t off, Vector v) { entries_[linear(seg, off)] = v; }
    // Calls the entry at seg:off; false when nothing is there.
    bool call_far(uint16_t seg, uint16_t off, Regs& regs);
    // The segment a resident driver's vector points into (its device header
    // there, as the EMS manager's name at offset 10); 0 when none is known.
    void set_home_segment(Vector v, uint16_t seg);
    uint16_t home_segment(Vector v) const;
    // Runs every pending hardware interrupt the flag and the 8259s allow.
    void deliver_interrupts();

    // --- time ---------------------------------------------------------------
    Clock& clock() { return clock_; }
    const Clock& clock() const { return clock_; }
    // BIOS tick count since midnight of the clock's current reading; also
    // written to 0040:006C (and the midnight flag at 0040:0070).
    uint32_t ticks();
    static constexpr uint32_t TICKS_PER_DAY = 0x1800B0;
    // Clock time of the next tick boundary after local time t.
    static int64_t next_tick_us(int64_t t);

    // --- waiting ------------------------------------------------------------
    // Services the devices and delivers interrupts; then, unless something is
    // pending, blocks until a device is ready, the next BIOS tick is due or
    // the clock reaches until_us (local µs, when given), whichever is first.
    // The virtual clock jumps to that moment when nothing is ready.
    void idle(int64_t until_us = -1);
    // The key wait's time-slice release: like idle(), but the wait lasts up
    // to the second tick boundary, so a door polling for keys wakes about
    // nine times a second and sees every tick-counted deadline at most a
    // tick late.
    // Once input has reached the program, the releases of the pass that
    // takes it and of the one after do not wait: the program answers at
    // once.
    void release_time_slice();
    static constexpr int SLICE_TICKS = 2;
    static constexpr int SLICE_GRACE = 3;
    // Input reached the program (a key in its buffer, a character read).
    void input_came() { slice_grace_ = SLICE_GRACE; }
    // One pass of servicing and interrupt delivery, never blocking.
    void service();
    // The machine is servicing its devices (and delivering what that
    // raised): a transmitter finishes its character now.
    bool servicing() const { return servicing_ > 0; }
    // The last wait found none of the handles in its list ready, and the
    // next wait looks at them again: a device whose handles were in that
    // list may skip reading them until then.
    bool descriptors_quiet() const { return descriptors_quiet_; }
    // What the machine waits on (nullptr: nothing outside).
    const Outside* outside() const { return outside_; }
    // The one wait besides idle(): a device being put away (a closing line
    // sending what its chip still holds) waits on its own handles, at most
    // ns of host time, with nothing serviced or delivered, since the
    // program it served has ended. -1 when there is nothing outside.
    int wait_outside(const WaitList& handles, int64_t ns) {
        return outside_ ? outside_->wait(handles, ns) : -1;
    }
    void add_device(Device* d);
    void remove_device(Device* d);

    // --- ends from outside ---------------------------------------------------
    // Something outside asks the program to end (cause: the signal's
    // number). The end handler hears of it at the next safe point, a wait of
    // the machine, as DOS hears of Ctrl-Break; it may unwind from there.
    using EndHandler = void (*)(void* ctx, int cause);
    void request_end(int cause) { end_requested_ = cause; }
    // An end asked for and not yet heard (the signal's number, or 0).
    int end_requested() const { return end_requested_; }
    void set_end_handler(EndHandler fn, void* ctx) {
        end_fn_ = fn;
        end_ctx_ = ctx;
    }
    void clear_end_handler(void* ctx) {
        if (end_ctx_ == ctx) set_end_handler(nullptr, nullptr);
    }
    // While a child program runs the program is not there to end: an end
    // asked for meanwhile waits (end_requested() tells of it) until the
    // hold is lifted.
    void hold_ends(bool held) { ends_held_ = held; }

    // The machine model byte at F000:FFFE.
    void set_model_byte(uint8_t v) { write8(0xFFFFE, v); }

    // What a maintainer traces (VORLIX_TRACE); every device's points test it.
    Trace& trace() { return trace_; }
    // Puts the trace on (the categories, into sink) or off (0).
    void set_trace(uint32_t mask, TraceSink* sink);

private:
    // With port accesses traced, the bus decodes every address to a tracer
    // of the device's routines, so an access costs nothing more untraced.
    struct TracedPort {
        Machine* m;
        uint8_t index;
    };
    IoPort live_port(size_t index);
    void trace_port(const IoPort& d, uint16_t port, bool out, uint8_t value);
    void refresh_ticks();
    void end_if_asked();
    void service_devices();
    void wait(int64_t until_us, int ticks);

    // The PC's memory: zeroed pages from the outside, made only where
    // written (or from the heap, with nothing outside).
    const Outside* memory_from_;
    uint8_t* memory_;
    // The bus: each address's device, an index into io_devices_ (0: none),
    // and what an access calls for it (the device's routines, or a tracer).
    std::array<uint8_t, 65536> io_{};
    std::array<IoPort, 256> io_devices_{NO_DEVICE};
    std::array<IoPort, 256> io_ports_{NO_DEVICE};
    std::array<TracedPort, 256> traced_ports_{};
    size_t io_port_count_ = 1;
    void reclaim_io_ports();
    int servicing_ = 0;
    std::array<Vector, 256> vectors_{};
    std::map<uint32_t, Vector> entries_;
    std::vector<std::pair<Vector, uint16_t>> homes_;
    bool if_ = true;
    bool in_delivery_ = false;
    Pic pic_;
    Clock clock_;
    Trace trace_{clock_};
    std::vector<Device*> devices_;
    int64_t last_tick_day_ = -1;
    const Outside* outside_;
    WaitList wait_list_;
    bool descriptors_quiet_ = false;
    int slice_grace_ = 0;
    int end_requested_ = 0;
    bool ends_held_ = false;
    EndHandler end_fn_ = nullptr;
    void* end_ctx_ = nullptr;
};

// Something outside kept moving by the machine for as long as this lives:
// serviced with the machine's clock, its handles in every wait, its next
// picture (with a real clock) a timed event.
class Attached final : public Device, private MachineTime {
  public:
    Attached(Machine& m, Waitable& w) : m_(m), w_(w) { m_.add_device(this); }
    ~Attached() override { m_.remove_device(this); }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;

    void service() override { w_.service(*this, m_.descriptors_quiet()); }
    void wait_handles(WaitList& handles) override { w_.wait_handles(handles); }
    int64_t next_event_us() const override;

  private:
    int64_t now_us() const override { return m_.clock().now_us(); }

    Machine& m_;
    Waitable& w_;
};

// Disables interrupts for a scope and restores the flag as it was (the
// PUSHF/CLI ... POPF idiom). Leaving the scope with interrupts enabled
// delivers whatever became pending meanwhile; leaving it through a halt
// only puts the flag back, since a handler run then could halt in turn.
class InterruptsOff {
public:
    explicit InterruptsOff(Machine& m) : m_(m), was_(m.interrupts_enabled()) { m.cli(); }
    ~InterruptsOff() noexcept(false) {
        if (!was_) return;
        // Nothing to deliver: the flag alone, however the scope is left
        // (and without asking the run-time about exceptions every time).
        // While any halt unwinds, what is pending waits for the next sti,
        // port access or idle(), outside the unwinding.
        if (!m_.pic().requested() || std::uncaught_exceptions() > 0)
            m_.set_interrupt_flag(true);
        else
            m_.sti();
    }
    InterruptsOff(const InterruptsOff&) = delete;
    InterruptsOff& operator=(const InterruptsOff&) = delete;

private:
    Machine& m_;
    bool was_;
};

}  // namespace platform
