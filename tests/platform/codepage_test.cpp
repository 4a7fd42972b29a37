// Code page 437 against Unicode: every glyph's UTF-8 read back to its byte,
// whole or a byte at a time, and what the reader makes of bad UTF-8.
#include "platform/pc/codepage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::Utf8Reader;

// Everything the reader gives for the bytes, MORE left out.
std::vector<int> read_all(std::string_view bytes) {
    Utf8Reader r;
    std::vector<int> out;
    for (char c : bytes) {
        int v = r.feed(static_cast<uint8_t>(c));
        if (v != Utf8Reader::MORE) out.push_back(v);
    }
    return out;
}

TEST(Codepage, EveryUpperHalfGlyphReadsBackToItsByte) {
    for (int b = 0x80; b <= 0xFF; ++b) {
        std::string_view u = platform::cp437_utf8(static_cast<uint8_t>(b));
        ASSERT_GE(u.size(), 2u) << b;
        EXPECT_EQ(read_all(u), std::vector<int>{b}) << b;
    }
    EXPECT_EQ(platform::cp437_from_unicode(0x41), 0x41);
    // The box line and block glyphs a page is drawn with.
    EXPECT_EQ(platform::cp437_utf8(0xC4), "\u2500");
    EXPECT_EQ(platform::cp437_utf8(0xB1), "\u2592");
    EXPECT_EQ(platform::cp437_utf8('A'), "A");
}

TEST(Codepage, BadUtf8IsNoCharacterAndTheNextOneStillCounts) {
    const int NONE = Utf8Reader::NONE;
    struct Case {
        const char* bytes;
        std::vector<int> want;
    } cases[] = {
        {"a\xC3\xA9z", {'a', 0x82, 'z'}},                // é
        {"\xE2\x94\x80", {0xC4}},                        // ─
        {"\xE2\x82\xAC", {NONE}},                        // € is not in CP437
        {"\xF0\x9F\x98\x80!", {NONE, '!'}},              // an emoji, then a key
        {"\xC3z", {'z'}},                                // cut short: z still counts
        {"\xC0\x80\xC1\xBF", {NONE, NONE, NONE, NONE}},  // overlong forms
        {"\xED\xA0\x80", {NONE}},                        // a surrogate
        {"\x80\xFF", {NONE, NONE}},                      // lone continuation, 0xFF
        {"\xCE\xB2", {0xE1}},                            // Greek beta as the sharp s
    };
    for (const Case& c : cases) EXPECT_EQ(read_all(c.bytes), c.want) << c.bytes;
}

}  // namespace
