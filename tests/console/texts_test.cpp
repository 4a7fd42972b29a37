/*
 * Compares the console's text helpers with fixed expected strings and numbers: times and dates in
 * their letter-chosen forms, padded numbers, fitted text and decimal parsing. The tests share no
 * state and need no machine or screen. Most cases sit at edges, such as midnight, the year 2000,
 * the smallest 32-bit integer and the limits of 16 bits.
 */
#include "console/texts.hpp"

#include <gtest/gtest.h>

namespace console {
namespace {

using platform::DosDateTime;

// The fourth field is the weekday, with 0 for Sunday.
DosDateTime at(int hour, int minute, int second) {
    // Sunday, 5 March 1995.
    return DosDateTime{1995, 3, 5, 0, hour, minute, second, 0};
}

// Form 'U' takes 12 from hours past noon and pads to two places, so 13 becomes " 1"; morning hours
// get no padding and midnight stays 0. An unknown form gives the plain 24-hour time.
TEST(TimeText, FormsAtTellingMoments) {
    struct Case {
        DosDateTime t;
        char form;
        const char* want;
    } cases[] = {
        {at(13, 5, 9), 'U', " 1:05:09 p.m."},   {at(13, 5, 9), 'u', " 1:05:09 p.m."},
        {at(13, 5, 9), 'E', "13:05:09"},        {at(9, 5, 9), 'U', "9:05:09 a.m."},
        {at(0, 30, 0), 'U', "0:30:00 a.m."},    {at(12, 0, 0), 'U', "12:00:00 p.m."},
        {at(23, 59, 59), 'U', "11:59:59 p.m."}, {at(11, 0, 0), 'U', "11:00:00 a.m."},
        {at(0, 0, 0), 'x', "0:00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(time_text(c.t, c.form).str(), c.want) << c.want;
}

TEST(DateText, FormsAtTellingMoments) {
    DosDateTime t = at(13, 5, 9);
    EXPECT_EQ(date_text(t, 'L').str(), "Sunday March 5, 1995");
    EXPECT_EQ(date_text(t, 'l').str(), "Sunday March 5, 1995");
    EXPECT_EQ(date_text(t, 'M').str(), "Sun 1995-03-05");
    EXPECT_EQ(date_text(t, 'U').str(), "03/05/95");
    EXPECT_EQ(date_text(t, 'u').str(), "03/05/95");
    EXPECT_EQ(date_text(t, 'E').str(), "95-03-05");
    DosDateTime y2k{2000, 12, 31, 0, 0, 0, 0, 0};
    EXPECT_EQ(date_text(y2k, 'U').str(), "12/31/00");
    EXPECT_EQ(date_text(y2k, 'L').str(), "Sunday December 31, 2000");
}

// The width is a minimum: 12345 in width 3 is not cut.
TEST(NumberText, WidthsAndSigns) {
    EXPECT_EQ(number_text(12345, 3).str(), "12345");
    EXPECT_EQ(number_text(42, 5).str(), "   42");
    EXPECT_EQ(number_text(-7, 3).str(), " -7");
    EXPECT_EQ(number_text(0).str(), "0");
    EXPECT_EQ(number_text(INT32_MIN).str(), "-2147483648");
    EXPECT_EQ(number_text(1, 300).size(), 255u);  // a text never exceeds 255
    EXPECT_EQ(two_digits(5).str(), "05");
    EXPECT_EQ(two_digits(0).str(), "00");
    EXPECT_EQ(two_digits(42).str(), "42");
    EXPECT_EQ(two_digits(123).str(), "123");
}

TEST(FitText, LeftAndCentre) {
    std::string name35(35, 'n');
    EXPECT_EQ(fit_left(name35, 30, ' ').str(), std::string(30, 'n'));
    EXPECT_EQ(fit_left("Hanna", 30, ' ').str(), "Hanna" + std::string(25, ' '));
    EXPECT_EQ(fit_left("abc", 0, ' ').str(), "");
    // Three fill characters are split one left, two right; the odd one goes to the right.
    EXPECT_EQ(fit_centre("AB", 5, '-').str(), "-AB--");
    EXPECT_EQ(fit_centre("AB", 6, '-').str(), "--AB--");
    // Cutting follows the same split: seven characters to three drops two on each side, six to
    // three drops one left and two right.
    EXPECT_EQ(fit_centre("ABCDEFG", 3, '-').str(), "CDE");
    EXPECT_EQ(fit_centre("ABCDEF", 3, '-').str(), "BCD");
    EXPECT_EQ(fit_centre("", 2, '*').str(), "**");
    EXPECT_EQ(left_part("abcdef", 3).str(), "abc");
    EXPECT_EQ(left_part("ab", 3).str(), "ab");
    EXPECT_EQ(left_part("ab", -1).str(), "");
    EXPECT_EQ(upper_text("abz AZ {}\x81").str(), "ABZ AZ {}\x81");
}

// Leading spaces are accepted, trailing ones are not. Values outside 16 bits give 0 too, so a
// result of 0 doesn't tell bad input from a real zero.
TEST(TextToNumber, ReadsDecimalOrGivesZero) {
    struct Case {
        const char* s;
        int16_t want;
    } cases[] = {{"09", 9},          {"5a", 0}, {"", 0},          {"-12", -12}, {"+3", 3},
                 {" 7", 7},          {"7 ", 0}, {"32767", 32767}, {"32768", 0}, {"-32768", -32768},
                 {"99999999999", 0}, {"-", 0}};
    for (const auto& c : cases) EXPECT_EQ(text_to_number(c.s), c.want) << '"' << c.s << '"';
}

}  // namespace
}  // namespace console
