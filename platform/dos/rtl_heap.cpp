// The heap of the run-time library: a first-fit free list over a range of
// the arena inside the door's main memory block. Blocks are rounded to 8
// bytes, as the PC's heap manager rounds them.
#include <algorithm>

#include "platform/dos/rtl.hpp"

namespace platform {

namespace {

constexpr uint32_t GRAIN = 8;

uint32_t rounded(uint32_t size) { return (size + GRAIN - 1) / GRAIN * GRAIN; }

}  // namespace

void Rtl::init_heap(uint32_t heap_org, uint32_t heap_end) {
    heap_org_ = rounded(heap_org);
    heap_end_ = std::max(heap_org_, heap_end / GRAIN * GRAIN);
    free_.clear();
    if (heap_end_ > heap_org_) free_[heap_org_] = heap_end_ - heap_org_;
}

void* Rtl::get_mem(uint32_t size) {
    uint32_t need = rounded(std::max<uint32_t>(size, 1));
    for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->second < need) continue;
        uint32_t at = it->first;
        uint32_t left = it->second - need;
        free_.erase(it);
        if (left) free_[at + need] = left;
        return m_.mem(at);
    }
    if (heap_returns_null) return nullptr;
    run_error(FAULT_HEAP_OVERFLOW);
}

void Rtl::free_mem(void* p, uint32_t size) {
    if (!p) return;
    if (!m_.in_arena(p)) run_error(FAULT_BAD_POINTER);
    uint32_t at = m_.linear_of(p);
    uint32_t len = rounded(std::max<uint32_t>(size, 1));
    if (at < heap_org_ || at + len > heap_end_) run_error(FAULT_BAD_POINTER);
    auto next = free_.lower_bound(at);
    if (next != free_.end() && next->first < at + len) run_error(FAULT_BAD_POINTER);
    if (next != free_.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second > at) run_error(FAULT_BAD_POINTER);
        if (prev->first + prev->second == at) {  // join the block before
            at = prev->first;
            len += prev->second;
            free_.erase(prev);
        }
    }
    if (next != free_.end() && next->first == at + len) {  // and the one after
        len += next->second;
        free_.erase(next);
    }
    free_[at] = len;
}

uint32_t Rtl::max_avail() const {
    uint32_t best = 0;
    for (auto& [at, len] : free_) best = std::max(best, len);
    return best;
}

uint32_t Rtl::mem_avail() const {
    uint32_t sum = 0;
    for (auto& [at, len] : free_) sum += len;
    return sum;
}

}  // namespace platform
