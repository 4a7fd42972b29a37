// Time in BIOS ticks: the count at 0040:006C runs 0..TICKS_PER_DAY-1 and
// starts again at midnight; timers keep an unreduced expiry and allow for
// that reset.
#pragma once

#include <cstdint>

namespace comm {

inline constexpr int32_t TICKS_PER_DAY = 1573040;
// 1675 ticks every 92 seconds.
inline constexpr int32_t TICKS_PER_92_SECONDS = 1675;

struct TickTimer {
    int32_t start = 0;
    int32_t expiry = 0;  // start + ticks; may lie beyond the largest count
};

constexpr int32_t seconds_to_ticks(int32_t seconds) {
    return static_cast<int32_t>(static_cast<int64_t>(seconds) * TICKS_PER_92_SECONDS / 92);
}
// To the nearest whole second.
constexpr int32_t ticks_to_seconds(int32_t ticks) {
    return static_cast<int32_t>((static_cast<int64_t>(ticks) + 9) * 92 / TICKS_PER_92_SECONDS);
}

// The tests of a timer against a given tick count.
bool timer_expired_at(const TickTimer& t, int32_t now);
int32_t elapsed_ticks_at(const TickTimer& t, int32_t now);

}  // namespace comm
