// The text forms of the clock, the calendar and numbers: the time of day and
// today's date in the forms chosen by a letter, decimal numbers with or
// without a width, padded and centred fields, upper-casing and reading a
// number back. Their forms reach the caller's screen, so they are exact.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/dos/rtl.hpp"
#include "platform/dos/text.hpp"

namespace console {

using platform::Text;

// The time of day: "U"/"u" the 12-hour form with " a.m."/" p.m.", any other
// letter the 24-hour form; hours are never zero-padded.
Text time_text(const platform::DosDateTime& now, char form);
// Today's date: "L" long, "M" weekday and ISO date, "U" MM/DD/YY, any other
// letter YY-MM-DD; the letter in either case.
Text date_text(const platform::DosDateTime& today, char form);

// The value right-aligned in width characters (0: its natural length); a
// wider number is not cut.
Text number_text(int32_t value, int width = 0);
// The value with a leading "0" when it has one digit.
Text two_digits(int32_t value);
// Exactly width characters: the text from the left, cut or filled.
Text fit_left(std::string_view s, int width, char fill);
// Exactly width characters: a shorter text centred (the smaller half of the
// free space before it), a longer one cut to its middle.
Text fit_centre(std::string_view s, int width, char fill);
// The first n characters, or the whole text when shorter.
Text left_part(std::string_view s, int n);
// a-z upper-cased, every other byte unchanged.
Text upper_text(std::string_view s);
// The decimal value, or 0 for an empty or unreadable text or one outside
// the 16-bit range.
int16_t text_to_number(std::string_view s);

extern const char* const DAY_NAMES[7];
extern const char* const MONTH_NAMES[12];

}  // namespace console
