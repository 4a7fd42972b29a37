/*
 * Answers INT 67h out of host memory. Once install() has taken the vector, int67() passes each
 * call to call(), which picks the work by AH and returns a status there. The handles own the
 * stored pages, while mapped_ records which of them each frame slot shows. The two must agree: a
 * slot that is not UNMAP names a live handle and a page within it.
 */
#include "platform/pc/ems.hpp"

#include <cstring>

namespace platform {

namespace {
constexpr char DEVICE_NAME[] = "EMMXXXX0";
}

// A partial page is dropped: 40 KB gives 2 pages. The cap keeps every page number below UNMAP.
Ems::Ems(Machine& m, uint32_t kb)
    : m_(m), total_pages_(static_cast<uint16_t>(std::min<uint32_t>(kb / 16, 0x7FFF))) {}

Ems::~Ems() {
    if (installed_ && m_.get_vector(INTERRUPT) == Vector{int67, this})
        m_.set_vector(INTERRUPT, saved_);
}

void Ems::install() {
    if (installed_) return;
    installed_ = true;
    saved_ = m_.get_vector(INTERRUPT);
    Vector v{int67, this};
    m_.set_vector(INTERRUPT, v);
    // Programs look for the name in the vector's segment, so this must be the segment it is
    // written to.
    m_.set_home_segment(v, DEVICE_SEG);
    std::memcpy(m_.mem(DEVICE_SEG, NAME_OFFSET), DEVICE_NAME, 8);
}

void Ems::int67(void* ctx, Regs& r) {
    static_cast<Ems*>(ctx)->call(r);
}

uint16_t Ems::free_pages() const {
    size_t used = 0;
    for (auto& [h, pages] : handles_) used += pages.size();
    return static_cast<uint16_t>(total_pages_ - used);
}

void Ems::call(Regs& r) {
    uint8_t status = ems_status::OK;
    switch (r.ah()) {
        case ems_fn::GET_STATUS:
            break;
        case ems_fn::GET_PAGE_FRAME:
            r.bx = PAGE_FRAME_SEG;
            break;
        case ems_fn::GET_PAGE_COUNTS:
            r.bx = free_pages();
            r.dx = total_pages_;
            break;
        case ems_fn::ALLOCATE_PAGES:
            status = allocate(r.bx, r.dx);
            break;
        case ems_fn::MAP_PAGE:
            status = map(r.al(), r.bx, r.dx);
            break;
        case ems_fn::DEALLOCATE_PAGES:
            status = deallocate(r.dx);
            break;
        case ems_fn::GET_VERSION:
            r.set_al(0x40);  // 4.0
            break;
        case ems_fn::GET_HANDLE_COUNT:
            r.bx = static_cast<uint16_t>(handles_.size() + 1);  // and the system's handle 0
            break;
        default:
            status = ems_status::UNKNOWN_FUNCTION;
            break;
    }
    // Set on every path, so an unknown function also reports through AH.
    r.set_ah(status);
}

uint8_t Ems::allocate(uint16_t pages, uint16_t& handle) {
    if (pages == 0) return ems_status::ZERO_PAGES;
    // With 64 pages in all and 10 free, asking for 65 fails here and asking for 20 fails on the
    // next line.
    if (pages > total_pages_) return ems_status::NOT_ENOUGH_TOTAL;
    if (pages > free_pages()) return ems_status::NOT_ENOUGH_FREE;
    // Handle 0 is the system's.
    for (uint16_t h = 1; h <= MAX_HANDLES; ++h) {
        if (handles_.count(h)) continue;
        handles_[h].assign(pages, Page(PAGE_BYTES, 0));
        handle = h;
        return ems_status::OK;
    }
    return ems_status::NO_MORE_HANDLES;
}

uint8_t Ems::map(uint8_t physical, uint16_t logical, uint16_t handle) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) return ems_status::INVALID_HANDLE;
    if (physical >= PHYSICAL_PAGES) return ems_status::PHYSICAL_PAGE_OUT_OF_RANGE;
    if (logical != UNMAP && logical >= it->second.size())
        return ems_status::LOGICAL_PAGE_OUT_OF_RANGE;
    Mapping& slot = mapped_[physical];
    // The old page is saved before the slot changes, so remapping the same page keeps what was
    // written to the frame.
    if (slot.logical != UNMAP)
        std::memcpy(handles_[slot.handle][slot.logical].data(), frame(physical), PAGE_BYTES);
    slot = {handle, logical};
    if (logical != UNMAP) std::memcpy(frame(physical), it->second[logical].data(), PAGE_BYTES);
    return ems_status::OK;
}

uint8_t Ems::deallocate(uint16_t handle) {
    if (!handles_.count(handle)) return ems_status::INVALID_HANDLE;
    // Its pages leave the frame without being written back.
    for (auto& slot : mapped_)
        if (slot.logical != UNMAP && slot.handle == handle) slot = {};
    // Erased only after its slots are cleared, or a later map() would save into a handle that is
    // gone or reused.
    handles_.erase(handle);
    return ems_status::OK;
}

}  // namespace platform
