#include "platform/pc/bios.hpp"

namespace platform {

Bios::Bios(Machine& m) : m_(m) {}

Bios::~Bios() {
    if (!installed_) return;
    if (m_.get_vector(0x15) == Vector{int15, this}) m_.set_vector(0x15, saved15_);
    if (m_.get_vector(0x2F) == Vector{int2f, this}) m_.set_vector(0x2F, saved2f_);
}

void Bios::install(uint8_t model, uint8_t submodel, uint8_t revision) {
    m_.set_model_byte(model);
    // The configuration table: its length, model, submodel, BIOS revision,
    // then feature bytes (a second 8259 and a real-time clock).
    const uint8_t table[] = {0x08, 0x00, model, submodel, revision, 0x60, 0x00, 0x00, 0x00, 0x00};
    for (unsigned i = 0; i < sizeof table; ++i)
        m_.poke8(CONFIG_SEGMENT, static_cast<uint16_t>(CONFIG_OFFSET + i), table[i]);
    if (installed_) return;
    installed_ = true;
    saved15_ = m_.get_vector(0x15);
    saved2f_ = m_.get_vector(0x2F);
    m_.set_vector(0x15, Vector{int15, this});
    m_.set_vector(0x2F, Vector{int2f, this});
}

void Bios::int15(void* ctx, Regs& r) {
    auto* self = static_cast<Bios*>(ctx);
    if (r.ax == 0x1000) {  // give up the time slice
        self->m_.release_time_slice();
        r.carry = false;
    } else if (r.ah() == 0x86) {  // wait CX:DX microseconds
        self->wait_us(static_cast<uint32_t>(r.cx) << 16 | r.dx);
        r.carry = false;
    } else if (r.ah() == 0xC0) {
        r.es = CONFIG_SEGMENT;
        r.bx = CONFIG_OFFSET;
        r.set_ah(0);
        r.carry = false;
    } else {
        r.set_ah(0x86);  // function not supported
        r.carry = true;
    }
}

void Bios::wait_us(uint32_t us) {
    // The machine's clock measures the wait; idle() sleeps until the moment
    // (or wakes early for a device, and the loop goes on), so the wait keeps
    // its length on any host and the devices keep moving meanwhile.
    Clock& clock = m_.clock();
    int64_t until = clock.now_us() + us;
    while (clock.now_us() < until) m_.idle(until);
}

void Bios::int2f(void* ctx, Regs& r) {
    auto* self = static_cast<Bios*>(ctx);
    if (r.ax == 0x1680) {  // release the time slice
        self->m_.release_time_slice();
        r.set_al(0);
        return;
    }
    if (self->saved2f_) self->saved2f_.fn(self->saved2f_.ctx, r);
}

}  // namespace platform
