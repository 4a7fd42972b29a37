// What every end-to-end test of the page checks on the caller's or the
// sysop's screen, and in the drop file afterwards.
#pragma once

#include <gtest/gtest.h>

#include "tests/e2e/support/door_harness.hpp"

namespace e2e {

// The page the door draws for the sample caller, checked where the test
// knows what must stand: his name in white on blue after its label, and
// the prompt.
inline void expect_page_content(const VtermScreen& s, const HostDir& host) {
    std::string name(host.drop().user_name().view());
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(s.text_at(3, 14, static_cast<int>(name.size())), name) << s.text();
    Cell c = s.cell(3, 14);
    EXPECT_EQ(c.fg, 15);
    EXPECT_EQ(c.bg, 4);
    EXPECT_NE(s.row_text(23).find(PROMPT), std::string::npos) << s.text();
}

inline void expect_tag_only(const VtermScreen& s) {
    EXPECT_EQ(s.row_text(0), TAG) << s.text();
    EXPECT_TRUE(s.blank_except_row(0)) << s.text();
}

// Where a stream stops being valid UTF-8 (shortest forms, no surrogates),
// or npos when all of it is.
inline size_t utf8_fault(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        size_t n = b < 0x80             ? 1
                   : (b & 0xE0) == 0xC0 ? 2
                   : (b & 0xF0) == 0xE0 ? 3
                   : (b & 0xF8) == 0xF0 ? 4
                                        : 0;
        if (n == 0 || i + n > s.size()) return i;
        uint32_t cp = n == 1 ? b : b & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return i;
            cp = cp << 6 | (c & 0x3F);
        }
        static constexpr uint32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < LEAST[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
        i += n;
    }
    return std::string_view::npos;
}

inline void expect_written_back(const HostDir& host) {
    EXPECT_TRUE(host.drop_written_back());
    int16_t left = host.drop().minutes_left();
    EXPECT_LE(left, MINUTES_LEFT);
    EXPECT_GE(left, MINUTES_LEFT - 1);
}

}  // namespace e2e
