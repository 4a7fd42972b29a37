// Tick timers and the waits measured in ticks and milliseconds.
#include "comm/timers.hpp"

#include "comm/comm_stack.hpp"

namespace comm {

bool timer_expired_at(const TickTimer& t, int32_t now) {
    if (now > t.expiry) return true;
    // The count passed midnight since the start.
    return now < t.start && now + TICKS_PER_DAY > t.expiry;
}

int32_t elapsed_ticks_at(const TickTimer& t, int32_t now) {
    return now >= t.start ? now - t.start : (TICKS_PER_DAY - t.start) + now;
}

void CommStack::init_timers() {
    state_.tick_count_at = platform::Machine::linear(0x40, 0x6C);
}

int32_t CommStack::tick_count() {
    // Read until two readings agree, so a carry between the bytes of the
    // count is never seen half-done.
    uint16_t seg = static_cast<uint16_t>(state_.tick_count_at >> 4);
    uint16_t off = static_cast<uint16_t>(state_.tick_count_at & 0xF);
    uint32_t a = m_.peek32(seg, off);
    for (;;) {
        uint32_t b = m_.peek32(seg, off);
        if (a == b) return static_cast<int32_t>(a);
        a = b;
    }
}

void CommStack::start_timer(TickTimer& t, int32_t ticks) {
    if (ticks > TICKS_PER_DAY) ticks = TICKS_PER_DAY;
    t.start = tick_count();
    t.expiry = t.start + ticks;
}

void CommStack::start_timer_seconds(TickTimer& t, int32_t seconds) {
    start_timer(t, seconds_to_ticks(seconds));
}

bool CommStack::timer_expired(const TickTimer& t) {
    return timer_expired_at(t, tick_count());
}

int32_t CommStack::elapsed_ticks(const TickTimer& t) {
    return elapsed_ticks_at(t, tick_count());
}

int32_t CommStack::elapsed_seconds(const TickTimer& t) {
    return ticks_to_seconds(elapsed_ticks(t));
}

void CommStack::delay_ticks(int32_t ticks) {
    if (ticks <= 0) return;
    TickTimer t;
    start_timer(t, ticks);
    while (!timer_expired(t)) m_.idle();
}

void CommStack::delay_ms(uint16_t ms) {
    if (ms == 0) return;
    // The AT BIOS's wait (INT 15h AH=86h, CX:DX microseconds) rather than a
    // calibrated loop: it keeps its length on any host, and the line keeps
    // moving meanwhile.
    uint32_t us = static_cast<uint32_t>(ms) * 1000;
    platform::Regs r;
    r.set_ah(0x86);
    r.cx = static_cast<uint16_t>(us >> 16);
    r.dx = static_cast<uint16_t>(us);
    m_.intr(0x15, r);
}

}  // namespace comm
