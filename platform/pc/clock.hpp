// The machine's clock: local date and time as the PC's BIOS and DOS see it.
// Real (the host's local time, optionally started at a given moment and run
// faster, read through the Outside it is given) or virtual (moves only when
// the machine has nothing else to do, so a test's three-minute wait runs in
// milliseconds).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Outside;

struct LocalTime {
    int year = 1980, month = 1, day = 1;
    int day_of_week = 0;  // 0 = Sunday
    int hour = 0, minute = 0, second = 0;
    int microsecond = 0;
};

class Clock {
public:
    static constexpr int64_t US_PER_SECOND = 1'000'000;
    static constexpr int64_t US_PER_DAY = 86'400 * US_PER_SECOND;

    // The host's local time, as now.
    static Clock real(const Outside& outside);
    // Starts at start_local_us (local time, µs since 1970-01-01 00:00) and
    // runs rate times as fast as the host's monotonic clock.
    static Clock real_from(int64_t start_local_us, double rate, const Outside& outside);
    // Stands at start_local_us until advanced.
    static Clock virtual_at(int64_t start_local_us);
    // Faster than this, a tick is due sooner than the host can wait for it:
    // the machine would spin instead of waiting for keys.
    static constexpr double MAX_RATE = 1000.0;
    // Slower than this, a key's time-out or a pause of a second would last
    // hours: the door would seem to ignore every key.
    static constexpr double MIN_RATE = 0.01;

    // Local time in µs since 1970-01-01 00:00 (no time zone: it is the PC's).
    int64_t now_us() const;
    LocalTime now() const { return split(now_us()); }
    bool is_virtual() const { return virtual_; }
    // What a real clock reads (nullptr: virtual).
    const Outside* outside() const { return outside_; }
    double rate() const { return rate_; }

    // Virtual clock: move forward (never backward). Real clock: moves the
    // starting point, so the clock jumps (tests only).
    void advance_us(int64_t us);
    void set_us(int64_t local_us);
    // Host nanoseconds until the clock reads target (0 when it has passed).
    int64_t host_ns_until(int64_t target_local_us) const;

    static LocalTime split(int64_t local_us);
    static int64_t make_us(int year, int month, int day, int hour = 0, int minute = 0,
                           int second = 0);
    // "YYYY-MM-DDTHH:MM:SS" (a space for the T is taken too).
    static std::optional<int64_t> parse(std::string_view s);

private:
    const Outside* outside_ = nullptr;
    bool virtual_ = false;
    double rate_ = 1.0;
    int64_t base_local_us_ = 0;  // clock reading at base_mono_ns_
    int64_t base_mono_ns_ = 0;
    int64_t virtual_us_ = 0;
};

}  // namespace platform
