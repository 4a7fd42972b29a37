// Code page 437, the PC's character set, against Unicode: the glyph of each
// byte as UTF-8, the byte of a Unicode character, and a byte-at-a-time
// UTF-8 reader for text that arrives in pieces.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

// The glyph of a code page 437 byte as UTF-8 (0 shows as a blank, 255 as
// a no-break space, the control range as the PC's symbols).
std::string_view cp437_utf8(uint8_t c);

// The CP437 byte of a Unicode character, or -1 when CP437 has none. Only
// characters above 0x7F are looked up; ASCII maps to itself.
int cp437_from_unicode(uint32_t cp);

// Reads UTF-8 one byte at a time and gives the CP437 byte of each whole
// character. Plain data, so a record that holds one can be copied as bytes.
struct Utf8Reader {
    static constexpr int MORE = -1;  // the character is not complete yet
    static constexpr int NONE = -2;  // not valid UTF-8, or no such CP437 character
    uint32_t code = 0;
    uint8_t missing = 0;  // continuation bytes still to come
    uint8_t length = 0;   // of the character being read
    // MORE, NONE or the CP437 byte. A byte that cannot continue the
    // character under way ends it as NONE and is read afresh.
    int feed(uint8_t b);
};

}  // namespace platform
