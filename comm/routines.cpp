/*
 * Helpers that work on their arguments alone and keep no state between calls. The path functions
 * split a text at its last colon or separator, which one shared search finds. Dates are turned
 * into a 16-bit count of days from 1 January 1900 and back, and a stamp pairs such a count with
 * the seconds since midnight. Adding to stamps and comparing them carries or borrows whole days of
 * 86400 seconds.
 */
#include "comm/routines.hpp"

namespace comm {

bool in_range(uint16_t value, uint16_t low, uint16_t high) {
    return low <= value && value <= high;
}

// --- texts and paths -----------------------------------------------------

namespace {

bool is_separator(uint8_t c) {
    return c == '\\' || c == '/';
}
bool ends_a_part(uint8_t c) {
    return c == ':' || is_separator(c);
}

// Position (1-based) of the last ":" or separator; 0 when there is none.
std::size_t last_part_end(const Text& path) {
    for (std::size_t p = path.size(); p > 0; --p)
        if (ends_a_part(path[p - 1])) return p;
    return 0;
}

}  // namespace

Text upcase_text(const Text& s) {
    Text r = s;
    for (std::size_t i = 0; i < r.size(); ++i)
        if (r[i] >= 'a' && r[i] <= 'z') r.at(i) = static_cast<char>(r[i] - 'a' + 'A');
    return r;
}

Text add_backslash(const Text& path) {
    if (path.empty() || ends_a_part(path.back())) return path;
    char sep = '\\';
    for (std::size_t i = path.size(); i > 0; --i)
        if (is_separator(path[i - 1])) {
            sep = static_cast<char>(path[i - 1]);
            break;
        }
    Text r = path;
    r.push_back(sep);
    return r;
}

Text directory_part(const Text& path) {
    std::size_t p = last_part_end(path);
    if (p == 0) return {};
    // Keeps the root of /FILE as "/", and makes sure that path[p - 2] below exists.
    if (p == 1) return Text(path.substr(0, 1));
    // A separator right after a drive colon stays: C:\FILE gives C:\.
    if (is_separator(path[p - 1]) && path[p - 2] != ':') --p;
    return Text(path.substr(0, p));
}

PText<64> file_name_part(const Text& path) {
    // With no colon or separator the position is 0, and the whole text is the name.
    return PText<64>(path.substr(last_part_end(path)));
}

// --- dates ---------------------------------------------------------------

namespace {

int full_year(int year) {
    if (year >= 100 || year < 0) return year;
    // With the pivot at 1900, the years 0 to 99 become 1900 to 1999.
    return 1900 + year < YEAR_PIVOT ? 2000 + year : 1900 + year;
}

}  // namespace

bool is_leap_year(int year) {
    year = full_year(year);
    if (year % 4 != 0) return false;
    if (year % 4000 == 0) return false;
    if (year % 100 != 0) return true;
    return year % 400 == 0;
}

int days_in_month(int month, int year) {
    switch (month) {
        case 1:
        case 3:
        case 5:
        case 7:
        case 8:
        case 10:
        case 12:
            return 31;
        case 4:
        case 6:
        case 9:
        case 11:
            return 30;
        case 2:
            return is_leap_year(year) ? 29 : 28;
        default:
            return 0;
    }
}

bool valid_date(int day, int month, int year) {
    year = full_year(year);
    // The upper year keeps day numbers in 16 bits and clear of NO_DATE: 31 December 2078 is 65378.
    if (day < 1 || year < 1900 || year > 2078 || month < 1 || month > 12) return false;
    return day <= days_in_month(month, year);
}

uint16_t date_to_day_number(int day, int month, int year) {
    year = full_year(year);
    if (!valid_date(day, month, year)) return NO_DATE;
    if (year == 1900 && month <= 2) return static_cast<uint16_t>(month == 1 ? day - 1 : day + 30);
    int32_t m, y;
    if (month >= 3) {
        // Years are counted from March, which puts the leap day last, and (153 * m + 2) / 5 gives
        // the days before month m. 1 March 1900 becomes 1 + 58 = 59. A leap day every four years
        // holds here, as 2000 has one and 2100 is out of range.
        m = month - 3;
        y = year - 1900;
    } else {
        m = month + 9;
        y = year - 1901;
    }
    return static_cast<uint16_t>(day + (1461 * y) / 4 + (153 * m + 2) / 5 + 58);
}

void day_number_to_date(uint16_t n, int& day, int& month, int& year) {
    if (n == NO_DATE) {
        day = month = year = 0;
        return;
    }
    if (n <= 58) {
        year = 1900;
        if (n <= 30) {
            month = 1;
            day = n + 1;
        } else {
            month = 2;
            day = n - 30;
        }
        return;
    }
    // Undoes the March-based count. For 25567, y is 69 and m is 10 with day 1; months from 10 up
    // belong to the next calendar year, so the result is 1 January 1970.
    int32_t t = (static_cast<int32_t>(n) - 58) * 4 - 1;
    int32_t y = t / 1461;
    t = ((t % 1461) / 4) * 5 + 2;
    int32_t m = t / 153;
    day = ((t % 153) + 5) / 5;
    if (m < 10) {
        m += 3;
    } else {
        m -= 9;
        ++y;
    }
    month = m;
    year = y + 1900;
}

int32_t hms_to_seconds(uint8_t hours, uint8_t minutes, uint8_t seconds) {
    // Wraps at midnight: 24:00:00 and 23:59:60 both give 0.
    return ((hours % 24) * 3600 + minutes * 60 + seconds) % 86400;
}

void seconds_to_hms(int32_t s, uint8_t& hours, uint8_t& minutes, uint8_t& seconds) {
    if (s == -1) {
        hours = minutes = seconds = 0;
        return;
    }
    int32_t h = s / 3600;
    hours = static_cast<uint8_t>(h);
    minutes = static_cast<uint8_t>((s - h * 3600) / 60);
    seconds = static_cast<uint8_t>(s % 60);
}

// source and result may be the same stamp: source.day is read before result.day is written at the
// end.
void stamp_add(const DateStamp& source, DateStamp& result, int32_t days, int32_t seconds) {
    result = source;
    int32_t day = static_cast<int32_t>(source.day) + days;
    if (seconds < 0) {
        // Widened first, because the lowest 32-bit value has no positive counterpart. Adding -200
        // to second 100 of day 10 borrows a day and gives second 86300 of day 9.
        int64_t s = -static_cast<int64_t>(seconds);
        day -= static_cast<int32_t>(s / 86400);
        s %= 86400;
        if (result.seconds < s) {
            --day;
            result.seconds += 86400;
        }
        result.seconds -= static_cast<int32_t>(s);
    } else {
        int64_t total = static_cast<int64_t>(result.seconds) + seconds;
        day += static_cast<int32_t>(total / 86400);
        result.seconds = static_cast<int32_t>(total % 86400);
    }
    result.day = static_cast<uint16_t>(day);
}

void stamp_difference(DateStamp a, DateStamp b, int32_t& days, int32_t& seconds) {
    // The copies are put in order, so the result is a distance without sign, and callers can't
    // tell which stamp came first.
    if (a.day > b.day || (a.day == b.day && a.seconds > b.seconds)) std::swap(a, b);
    days = static_cast<int32_t>(b.day) - a.day;
    if (b.seconds < a.seconds) {
        --days;
        b.seconds += 86400;
    }
    seconds = b.seconds - a.seconds;
}

uint8_t read_file_mode() {
    return READ_FILE_MODE;
}

}  // namespace comm
