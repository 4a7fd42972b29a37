#include "platform/pc/clock.hpp"

#include <cmath>
#include <cstdio>
#include <string>

#include "platform/pc/outside.hpp"

namespace platform {

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

Clock Clock::real(const Outside& outside) {
    return real_from(outside.local_us(), 1.0, outside);
}

Clock Clock::real_from(int64_t start_local_us, double rate, const Outside& outside) {
    Clock c;
    c.outside_ = &outside;
    c.base_local_us_ = start_local_us;
    c.base_mono_ns_ = outside.monotonic_ns();
    c.rate_ = rate > 0 ? rate : 1.0;
    return c;
}

Clock Clock::virtual_at(int64_t start_local_us) {
    Clock c;
    c.virtual_ = true;
    c.virtual_us_ = start_local_us;
    return c;
}

int64_t Clock::now_us() const {
    if (virtual_) return virtual_us_;
    int64_t elapsed_ns = outside_->monotonic_ns() - base_mono_ns_;  // one reading of the host's clock
    if (rate_ == 1.0) return base_local_us_ + elapsed_ns / 1000;
    return base_local_us_ + static_cast<int64_t>(static_cast<double>(elapsed_ns) * rate_ / 1000.0);
}

void Clock::advance_us(int64_t us) {
    if (us <= 0) return;
    if (virtual_)
        virtual_us_ += us;
    else
        base_local_us_ += us;
}

void Clock::set_us(int64_t local_us) {
    if (virtual_) {
        virtual_us_ = local_us;
    } else {
        base_local_us_ = local_us;
        base_mono_ns_ = outside_->monotonic_ns();
    }
}

int64_t Clock::host_ns_until(int64_t target_local_us) const {
    if (virtual_) return 0;
    int64_t now = now_us();
    if (target_local_us <= now) return 0;
    double ns = static_cast<double>(target_local_us - now) * 1000.0 / rate_;
    return static_cast<int64_t>(std::ceil(ns));
}

LocalTime Clock::split(int64_t local_us) {
    int64_t days = local_us / US_PER_DAY;
    int64_t rem = local_us % US_PER_DAY;
    if (rem < 0) {
        rem += US_PER_DAY;
        --days;
    }
    // Civil date from days (inverse of days_from_civil).
    int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    LocalTime t;
    t.year = static_cast<int>(y + (m <= 2));
    t.month = static_cast<int>(m);
    t.day = static_cast<int>(d);
    t.day_of_week = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
    int64_t secs = rem / US_PER_SECOND;
    t.hour = static_cast<int>(secs / 3600);
    t.minute = static_cast<int>(secs / 60 % 60);
    t.second = static_cast<int>(secs % 60);
    t.microsecond = static_cast<int>(rem % US_PER_SECOND);
    return t;
}

int64_t Clock::make_us(int year, int month, int day, int hour, int minute, int second) {
    int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    return (days * 86400 + hour * 3600 + minute * 60 + second) * US_PER_SECOND;
}

std::optional<int64_t> Clock::parse(std::string_view s) {
    int y, mo, d, h, mi, se;
    char sep;
    std::string str(s);
    int n = std::sscanf(str.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &y, &mo, &d, &sep, &h, &mi, &se);
    if (n != 7 || (sep != 'T' && sep != ' ')) return std::nullopt;
    if (str.size() != 19) return std::nullopt;
    if (y < 1980 || y > 2099 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 ||
        se > 59 || h < 0 || mi < 0 || se < 0)
        return std::nullopt;
    int64_t us = make_us(y, mo, d, h, mi, se);
    if (split(us).day != d) return std::nullopt;  // 31 April and the like
    return us;
}

}  // namespace platform
