#include "console/texts.hpp"

#include <algorithm>
#include <cstdio>

namespace console {

const char* const DAY_NAMES[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};
const char* const MONTH_NAMES[12] = {"January",   "February", "March",    "April",
                                     "May",       "June",     "July",     "August",
                                     "September", "October",  "November", "December"};

namespace {

std::string_view day_name(int d) {
    return d >= 0 && d < 7 ? DAY_NAMES[d] : "";
}
std::string_view month_name(int m) {
    return m >= 1 && m <= 12 ? MONTH_NAMES[m - 1] : "";
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

Text number_text(int32_t value, int width) {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(value));
    Text t;
    // Padding starts from the length already printed, sign included: -7 in width 4 has n = 2 and
    // gets two blanks. A width of 0 or less adds none.
    for (int i = n; i < width && !t.full(); ++i) t += ' ';
    t += std::string_view(buf, static_cast<std::size_t>(n));
    return t;
}

Text two_digits(int32_t value) {
    Text t = number_text(value);
    // Length decides, not value: 7 becomes "07", while -5 already has two characters and stays.
    if (t.size() == 1) return Text("0") + t;
    return t;
}

Text fit_left(std::string_view s, int width, char fill) {
    auto w = static_cast<std::size_t>(std::clamp(width, 0, 255));
    Text t(s.substr(0, w));
    while (t.size() < w) t += fill;
    return t;
}

Text fit_centre(std::string_view s, int width, char fill) {
    auto w = static_cast<std::size_t>(std::clamp(width, 0, 255));
    // With 7 characters and width 4 the cut starts at (7 - 4) / 2 = 1 and keeps characters 1 to 4.
    if (s.size() >= w) return Text(s.substr((s.size() - w) / 2, w));
    std::size_t before = (w - s.size()) / 2;
    Text t;
    for (std::size_t i = 0; i < before; ++i) t += fill;
    t += s;
    while (t.size() < w) t += fill;
    return t;
}

Text left_part(std::string_view s, int n) {
    // A negative n would turn into a huge unsigned count and keep the whole text; max makes it
    // empty.
    return Text(s.substr(0, static_cast<std::size_t>(std::max(n, 0))));
}

Text upper_text(std::string_view s) {
    Text t(s);
    for (std::size_t i = 0; i < t.size(); ++i) t.at(i) = upper(t.at(i));
    return t;
}

int16_t text_to_number(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;  // leading blanks are read over
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return 0;
    int32_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return 0;
        v = v * 10 + (s[i] - '0');
        // 32768 is let through here so that "-32768" can be read. Testing after each digit also
        // keeps v far from overflowing 32 bits.
        if (v > 32768) return 0;
    }
    if (negative) v = -v;
    // Without a minus sign 32768 does not fit the result.
    if (v > 32767) return 0;
    return static_cast<int16_t>(v);
}

Text time_text(const platform::DosDateTime& now, char form) {
    bool twelve = upper(form) == 'U';
    Text hour;
    std::string_view suffix = now.hour >= 12 ? " p.m." : " a.m.";
    if (twelve && now.hour > 12) {
        hour = number_text(now.hour - 12);
        if (hour.size() == 1) hour = Text(" ") + hour;
    } else {
        hour = number_text(now.hour);
    }
    Text t = hour + ":" + two_digits(now.minute) + ":" + two_digits(now.second);
    if (twelve) t += suffix;
    return t;
}

Text date_text(const platform::DosDateTime& today, char form) {
    switch (upper(form)) {
        case 'L':
            return Text(day_name(today.day_of_week)) + " " + Text(month_name(today.month)) + " " +
                   number_text(today.day) + ", " + number_text(today.year);
        case 'M':
            return Text(day_name(today.day_of_week).substr(0, 3)) + " " + number_text(today.year) +
                   "-" + two_digits(today.month) + "-" + two_digits(today.day);
        case 'U':
            return two_digits(today.month) + "/" + two_digits(today.day) + "/" +
                   two_digits(today.year % 100);
        default:
            return two_digits(today.year % 100) + "-" + two_digits(today.month) + "-" +
                   two_digits(today.day);
    }
}

}  // namespace console
