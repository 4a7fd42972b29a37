/*
 * Serves extended memory requests from vectors in host memory. After install() a program learns
 * the entry point through int2f, and its far calls reach entry, which passes the registers to
 * call. The map blocks_, from handle to bytes, is the shared state: allocation, freeing, the free
 * count and block moves all work from it. The destructor of an installed driver still writes to
 * the Machine, so the Machine must outlive it.
 */
#include "platform/pc/xms.hpp"

#include <cstring>

namespace platform {

Xms::Xms(Machine& m, uint32_t kb) : m_(m), total_kb_(kb) {}

Xms::~Xms() {
    if (!installed_) return;
    // Put back only while our handler is still in place, so that one hooked in later is not
    // overwritten.
    if (m_.get_vector(0x2F) == Vector{int2f, this}) m_.set_vector(0x2F, saved2f_);
    m_.set_entry(ENTRY_SEG, ENTRY_OFF, {});
}

void Xms::install() {
    // A second run would save our own handler as the old vector, and int2f would then call itself
    // without end.
    if (installed_) return;
    installed_ = true;
    saved2f_ = m_.get_vector(0x2F);
    m_.set_vector(0x2F, {int2f, this});
    m_.set_entry(ENTRY_SEG, ENTRY_OFF, {entry, this});
}

void Xms::int2f(void* ctx, Regs& r) {
    auto* self = static_cast<Xms*>(ctx);
    if (r.ax == 0x4300) {
        r.set_al(0x80);  // installed
    } else if (r.ax == 0x4310) {
        r.es = ENTRY_SEG;
        r.bx = ENTRY_OFF;
    } else if (self->saved2f_) {
        self->saved2f_.fn(self->saved2f_.ctx, r);
    }
}

void Xms::entry(void* ctx, Regs& r) {
    static_cast<Xms*>(ctx)->call(r);
}

uint32_t Xms::free_kb() const {
    uint64_t used = 0;
    // Blocks are whole kilobytes, so the division is exact, and since ALLOCATE refuses more than
    // is free, the sum stays within total_kb_.
    for (auto& [h, b] : blocks_) used += b.size() / 1024;
    return static_cast<uint32_t>(total_kb_ - used);
}

void Xms::call(Regs& r) {
    uint8_t error = 0;
    switch (r.ah()) {
        case xms_fn::GET_VERSION:
            r.ax = 0x0300;
            r.bx = 0x0300;
            r.dx = 0;  // no HMA
            return;
        case xms_fn::QUERY_FREE:
            // AX holds 16 bits, so 65536 KB free is reported as 65535. The largest block equals
            // the total, as separate vectors cannot fragment the pool.
            r.ax = static_cast<uint16_t>(std::min<uint32_t>(free_kb(), 0xFFFF));
            r.dx = r.ax;
            r.set_bl(0);
            return;
        case xms_fn::ALLOCATE: {
            if (r.dx > free_kb()) {
                error = xms_error::ALL_ALLOCATED;
                break;
            }
            // Takes the lowest unused handle: with 1 and 3 in use it is 2. Handle 0 is never given
            // out because it means conventional memory in a move.
            uint16_t h = 1;
            while (h <= MAX_HANDLES && blocks_.count(h)) ++h;
            if (h > MAX_HANDLES) {
                error = xms_error::NO_HANDLES;
                break;
            }
            blocks_[h].assign(static_cast<size_t>(r.dx) * 1024, 0);
            r.ax = 1;
            r.dx = h;
            return;
        }
        case xms_fn::FREE:
            if (!blocks_.erase(r.dx)) error = xms_error::INVALID_HANDLE;
            break;
        case xms_fn::MOVE:
            error = move(r.ds, r.si);
            break;
        case xms_fn::HANDLE_INFO: {
            auto it = blocks_.find(r.dx);
            if (it == blocks_.end()) {
                error = xms_error::INVALID_HANDLE;
                break;
            }
            r.set_bh(0);  // not locked
            r.set_bl(static_cast<uint8_t>(MAX_HANDLES - blocks_.size()));
            r.dx = static_cast<uint16_t>(it->second.size() / 1024);
            r.ax = 1;
            return;
        }
        default:
            error = xms_error::NOT_IMPLEMENTED;
            break;
    }
    r.ax = error ? 0 : 1;
    if (error) r.set_bl(error);
}

uint8_t* Xms::locate(uint16_t handle, uint32_t offset, uint32_t length) {
    if (handle == 0) {
        uint32_t lin = Machine::linear(static_cast<uint16_t>(offset >> 16),
                                       static_cast<uint16_t>(offset));
        // The sum is taken in 64 bits, so a huge length cannot wrap round and pass the check.
        if (lin + static_cast<uint64_t>(length) > Machine::MEMORY_SIZE) return nullptr;
        return m_.mem(lin);
    }
    auto it = blocks_.find(handle);
    if (it == blocks_.end() || offset + static_cast<uint64_t>(length) > it->second.size())
        return nullptr;
    return it->second.data() + offset;
}

uint8_t Xms::move(uint16_t seg, uint16_t off) {
    auto word = [&](uint16_t at) { return m_.peek16(seg, static_cast<uint16_t>(off + at)); };
    auto dword = [&](uint16_t at) { return m_.peek32(seg, static_cast<uint16_t>(off + at)); };
    uint32_t length = dword(xms_move::LENGTH);
    uint16_t sh = word(xms_move::SOURCE_HANDLE), dh = word(xms_move::DEST_HANDLE);
    // Every check comes before the copy, so a refused move changes no memory.
    if (length & 1) return xms_error::INVALID_LENGTH;
    if (sh && !blocks_.count(sh)) return xms_error::INVALID_SOURCE_HANDLE;
    if (dh && !blocks_.count(dh)) return xms_error::INVALID_DEST_HANDLE;
    uint8_t* src = locate(sh, dword(xms_move::SOURCE_OFFSET), length);
    if (!src) return xms_error::INVALID_SOURCE_OFFSET;
    uint8_t* dst = locate(dh, dword(xms_move::DEST_OFFSET), length);
    if (!dst) return xms_error::INVALID_DEST_OFFSET;
    // Both ends may lie in the same block and overlap, which memcpy does not allow.
    std::memmove(dst, src, length);
    return 0;
}

}  // namespace platform
