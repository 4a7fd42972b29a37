// The Linux side of what the PC needs of the world: CLOCK_MONOTONIC and the
// local time zone, ppoll over descriptors, and anonymous mappings.
#pragma once

#include "platform/pc/outside.hpp"

namespace platform {

class HostOutside final : public Outside {
  public:
    int64_t monotonic_ns() const override;
    int64_t local_us() const override;
    int wait(const WaitList& handles, int64_t ns) const override;
    void* map_zeroed(size_t n) const override;
    void unmap(void* p, size_t n) const override;
};

// The one the process uses.
const Outside& host_outside();

}  // namespace platform
