/*
 * Translates between code page 437 bytes and Unicode around one 256-entry glyph table. On the way
 * out, each glyph is encoded as UTF-8 once, into a table built on first use. On the way in, the
 * reader gathers a character across calls in its own fields, then searches the same glyphs for its
 * byte.
 */
#include "platform/pc/codepage.hpp"

#include <array>

namespace platform {

namespace {

// Code page 437 in Unicode, the control range as the PC shows it.
constexpr char16_t CP437[] =
    u" ☺☻♥♦♣♠•◘○◙♂♀♪♫☼"        // 00
    u"►◄↕‼¶§▬↨↑↓→←∟↔▲▼"        // 10
    u" !\"#$%&'()*+,-./"       // 20
    u"0123456789:;<=>?"        // 30
    u"@ABCDEFGHIJKLMNO"        // 40
    u"PQRSTUVWXYZ[\\]^_"       // 50
    u"`abcdefghijklmno"        // 60
    u"pqrstuvwxyz{|}~⌂"        // 70
    u"ÇüéâäàåçêëèïîìÄÅ"        // 80
    u"ÉæÆôöòûùÿÖÜ¢£¥₧ƒ"        // 90
    u"áíóúñÑªº¿⌐¬½¼¡«»"        // A0
    u"░▒▓│┤╡╢╖╕╣║╗╝╜╛┐"        // B0
    u"└┴┬├─┼╞╟╚╔╩╦╠═╬╧"        // C0
    u"╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀"        // D0
    u"αßΓπΣσµτΦΘΩδ∞φε∩"        // E0
    u"≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00A0";  // F0
// 256 glyphs and the literal's closing null: one lost or added would shift those after it.
static_assert(sizeof CP437 / sizeof CP437[0] == 257);

struct Utf8Table {
    std::array<std::array<char, 4>, 256> bytes{};
    std::array<uint8_t, 256> len{};
    Utf8Table() {
        for (int i = 0; i < 256; ++i) {
            char16_t u = CP437[i];
            auto& b = bytes[i];
            if (u < 0x80) {
                b[0] = static_cast<char>(u);
                len[i] = 1;
            } else if (u < 0x800) {
                b[0] = static_cast<char>(0xC0 | (u >> 6));
                b[1] = static_cast<char>(0x80 | (u & 0x3F));
                len[i] = 2;
            } else {
                b[0] = static_cast<char>(0xE0 | (u >> 12));
                b[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
                b[2] = static_cast<char>(0x80 | (u & 0x3F));
                len[i] = 3;
            }
        }
    }
};

const Utf8Table& utf8_table() {
    static const Utf8Table t;
    return t;
}

}  // namespace

// The view points into a table that lasts until the program ends, so it may be kept.
std::string_view cp437_utf8(uint8_t c) {
    const Utf8Table& t = utf8_table();
    return {t.bytes[c].data(), t.len[c]};
}

int cp437_from_unicode(uint32_t cp) {
    if (cp < 0x80) return static_cast<int>(cp);
    if (cp == 0x03B2) return 0xE1;  // beta, often meant by the sharp s
    if (cp == 0x03BC) return 0xE6;  // mu
    if (cp == 0x2126) return 0xEA;  // ohm
    // Only the upper half is searched: U+263A, the glyph of byte 01h, gives -1.
    for (size_t i = 0; i < 128; ++i)
        if (CP437[0x80 + i] == cp) return static_cast<int>(0x80 + i);
    return -1;
}

int Utf8Reader::feed(uint8_t b) {
    if (missing > 0) {
        if ((b & 0xC0) == 0x80) {
            code = code << 6 | (b & 0x3F);
            if (--missing > 0) return MORE;
            // Smallest code by sequence length: E0 80 80 decodes to 0, below 0x800, so it gives
            // NONE.
            static constexpr uint32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
            const bool valid =
                code >= LEAST[length] && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
            int c = valid ? cp437_from_unicode(code) : -1;
            return c < 0 ? NONE : c;
        }
        // Cut short: that character is lost, this byte is read afresh.
        missing = 0;
        // One call deep, as missing is now 0; the result is this byte's alone: C3 then 41 gives
        // MORE, then 41h.
        return feed(b);
    }
    if (b < 0x80) return b;
    length = (b >= 0xC2 && b <= 0xDF)   ? 2
             : (b >= 0xE0 && b <= 0xEF) ? 3
             : (b >= 0xF0 && b <= 0xF4) ? 4
                                        : 0;
    if (length == 0) return NONE;
    // Drops the length bits: C3 A9 gives 3, then 3 << 6 | 29h = E9h, found at byte 82h.
    code = b & (0x7F >> length);
    missing = static_cast<uint8_t>(length - 1);
    return MORE;
}

}  // namespace platform
