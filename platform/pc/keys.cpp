#include "platform/pc/keys.hpp"

#include <array>
#include <climits>

namespace platform {

namespace {

constexpr uint8_t ESC = 0x1B;

// Scan code and Shift of each printable ASCII character on a US keyboard.
struct AsciiKey {
    uint8_t scan = 0;
    bool shifted = false;
};

constexpr std::array<AsciiKey, 128> make_ascii_keys() {
    std::array<AsciiKey, 128> t{};
    struct Row {
        const char* plain;
        const char* shifted;
        uint8_t first_scan;
    };
    // Each row's keys have consecutive scan codes.
    constexpr Row rows[] = {
        {"1234567890-=", "!@#$%^&*()_+", 0x02},
        {"qwertyuiop[]", "QWERTYUIOP{}", 0x10},
        {"asdfghjkl;'`", "ASDFGHJKL:\"~", 0x1E},
        {"\\zxcvbnm,./", "|ZXCVBNM<>?", 0x2B},
    };
    for (const Row& r : rows) {
        for (int i = 0; r.plain[i]; ++i) {
            uint8_t scan = static_cast<uint8_t>(r.first_scan + i);
            t[static_cast<uint8_t>(r.plain[i])] = {scan, false};
            t[static_cast<uint8_t>(r.shifted[i])] = {scan, true};
        }
    }
    t[' '] = {0x39, false};
    return t;
}

constexpr std::array<AsciiKey, 128> ASCII_KEYS = make_ascii_keys();

// A key from one byte below 0x80 (ESC not included).
PcKey plain_key(uint8_t c) {
    switch (c) {
        case 0x00:
            return {0x00, 0x03, KB_CTRL};  // Ctrl-@ (Ctrl-2 on the PC)
        case 0x08:
        case 0x7F:
            return {0x08, 0x0E, 0};
        case 0x09:
            return {0x09, 0x0F, 0};
        case 0x0A:
        case 0x0D:
            return {0x0D, 0x1C, 0};
        case 0x1B:
            return {0x1B, 0x01, 0};
        case 0x1C:
            return {0x1C, 0x2B, KB_CTRL};
        case 0x1D:
            return {0x1D, 0x1B, KB_CTRL};
        case 0x1E:
            return {0x1E, 0x07, KB_CTRL};
        case 0x1F:
            return {0x1F, 0x0C, KB_CTRL};
        default:
            break;
    }
    if (c < 0x20) return {c, ASCII_KEYS[c + 0x60].scan, KB_CTRL};
    AsciiKey a = ASCII_KEYS[c & 0x7F];
    return {c, a.scan, static_cast<uint8_t>(a.shifted ? KB_LEFT_SHIFT : 0)};
}

// The same key typed with Alt held, as the enhanced keyboard's BIOS gives it.
PcKey alt_key(PcKey k) {
    PcKey r{0, k.scan, static_cast<uint8_t>(k.shift | KB_ALT)};
    if (k.ascii == ' ')
        r.ascii = ' ';
    else if (k.scan >= 0x02 && k.scan <= 0x0D)
        r.scan = static_cast<uint8_t>(k.scan + 0x76);  // Alt-1 .. Alt-=: 78h .. 83h
    else if (k.scan == 0x0F)
        r.scan = 0xA5;  // Alt-Tab
    return r;
}

enum Named : uint8_t {
    F1 = 0,  // F1..F12 are 0..11
    HOME = 12,
    UP,
    PGUP,
    LEFT,
    RIGHT,
    END,
    DOWN,
    PGDN,
    INS,
    DEL,
    BACKTAB,
};

// xterm's modifier bits: the parameter minus one.
constexpr int MOD_SHIFT = 1, MOD_ALT = 2, MOD_CTRL = 4;

PcKey named_key(int n, int mods) {
    uint8_t flags =
        static_cast<uint8_t>(((mods & MOD_SHIFT) ? KB_LEFT_SHIFT : 0) |
                             ((mods & MOD_ALT) ? KB_ALT : 0) | ((mods & MOD_CTRL) ? KB_CTRL : 0));
    bool alt = mods & MOD_ALT, ctrl = mods & MOD_CTRL, shift = mods & MOD_SHIFT;
    uint8_t scan;
    if (n < 10) {
        scan = static_cast<uint8_t>((alt ? 0x68 : ctrl ? 0x5E : shift ? 0x54 : 0x3B) + n);
    } else if (n < 12) {
        scan = static_cast<uint8_t>((alt ? 0x8B : ctrl ? 0x89 : shift ? 0x87 : 0x85) + n - 10);
    } else if (n == BACKTAB) {
        scan = alt ? 0xA5 : ctrl ? 0x94 : 0x0F;
        flags |= KB_LEFT_SHIFT;
    } else {
        // Plain, with Ctrl, with Alt; Shift leaves the code as it is.
        static constexpr uint8_t CURSOR[10][3] = {
            {0x47, 0x77, 0x97}, {0x48, 0x8D, 0x98}, {0x49, 0x84, 0x99}, {0x4B, 0x73, 0x9B},
            {0x4D, 0x74, 0x9D}, {0x4F, 0x75, 0x9F}, {0x50, 0x91, 0xA0}, {0x51, 0x76, 0xA1},
            {0x52, 0x92, 0xA2}, {0x53, 0x93, 0xA3},
        };
        scan = CURSOR[n - HOME][alt ? 2 : ctrl ? 1 : 0];
    }
    return {0, scan, flags};
}

KeyStep need_more() {
    return {};
}
KeyStep drop(size_t n) {
    return {n, false, {}};
}
// Everything held is the start of a sequence longer than any key's: dropped,
// and so is the rest of it as it comes.
KeyStep drop_overlong(size_t n) {
    KeyStep k = drop(n);
    k.overlong = true;
    return k;
}
KeyStep give(size_t n, PcKey k) {
    return {n, true, k};
}

bool is_digit(uint8_t c) {
    return c >= '0' && c <= '9';
}

// xterm's modifier parameter (1 = none, 2..16) as MOD_* bits; -1 if invalid.
int decode_mods(int p) {
    if (p <= 1) return 0;
    if (p > 16) return -1;
    return (p - 1) & 7;
}

// The key a final byte names in both ESC [ and ESC O forms: cursor keys,
// Home, End, F1-F4, and rxvt's lower-case cursor keys; -1 for others.
int final_named(uint8_t c) {
    switch (c) {
        case 'A':
        case 'a':
            return UP;
        case 'B':
        case 'b':
            return DOWN;
        case 'C':
        case 'c':
            return RIGHT;
        case 'D':
        case 'd':
            return LEFT;
        case 'H':
            return HOME;
        case 'F':
            return END;
        case 'P':
        case 'Q':
        case 'R':
        case 'S':
            return F1 + c - 'P';
        default:
            return -1;
    }
}

// The key of ESC [ params final; none for sequences we do not know.
KeyStep csi_key(std::string_view params, uint8_t final_byte, size_t used, int extra) {
    if (!params.empty() && !is_digit(params[0]) && params[0] != ';') return drop(used);
    int p[2] = {-1, -1};
    int count = 0;
    int value = -1;
    for (char ch : params) {
        if (is_digit(ch)) {
            value = (value < 0 ? 0 : value) * 10 + (ch - '0');
            if (value > 9999) return drop(used);
        } else if (ch == ';') {
            if (count < 2) p[count] = value;
            ++count;
            value = -1;
        } else {
            return drop(used);  // sub-parameters and the like
        }
    }
    if (count < 2) p[count] = value;
    ++count;
    if (count > 2) return drop(used);
    int mods = decode_mods(p[1] < 0 ? 1 : p[1]);
    if (mods < 0) return drop(used);
    mods |= extra;

    if (int named = final_named(final_byte); named >= 0) {
        // ESC [ row ; col R and its kind are reports, not F-keys.
        if (named < HOME && p[0] > 1) return drop(used);
        // rxvt's lower-case cursor finals add Shift.
        if (final_byte >= 'a') mods |= MOD_SHIFT;
        return give(used, named_key(named, mods));
    }
    if (final_byte == 'Z') return give(used, named_key(BACKTAB, mods));

    // ESC [ code ~ (VT220), and rxvt's "$" (Shift), "^" (Ctrl), "@" (both).
    if (final_byte == '$') mods |= MOD_SHIFT;
    if (final_byte == '^') mods |= MOD_CTRL;
    if (final_byte == '@') mods |= MOD_CTRL | MOD_SHIFT;
    if (final_byte != '~' && final_byte != '$' && final_byte != '^' && final_byte != '@')
        return drop(used);
    // Codes 25-34 are the VT220's F13-F20: Shift-F3 .. Shift-F10 on the
    // Linux console and rxvt.
    constexpr int8_t NONE = -1, SHIFTED = 0x40;
    static constexpr int8_t TILDE[35] = {
        NONE,        HOME,        INS,     DEL,         END,         PGUP,        PGDN,
        HOME,        END,         NONE,    NONE,        F1,          F1 + 1,      F1 + 2,
        F1 + 3,      F1 + 4,      NONE,    F1 + 5,      F1 + 6,      F1 + 7,      F1 + 8,
        F1 + 9,      NONE,        F1 + 10, F1 + 11,     SHIFTED | 2, SHIFTED | 3, NONE,
        SHIFTED | 4, SHIFTED | 5, NONE,    SHIFTED | 6, SHIFTED | 7, SHIFTED | 8, SHIFTED | 9,
    };
    if (p[0] < 0 || p[0] >= 35 || TILDE[p[0]] == NONE) return drop(used);
    int named = TILDE[p[0]];
    if (named & SHIFTED) {
        named &= ~SHIFTED;
        mods |= MOD_SHIFT;
    }
    return give(used, named_key(named, mods));
}

// The final byte of ESC [ ... at index i (rxvt ends some sequences with
// "$", otherwise an intermediate byte).
bool ends_sequence(uint8_t b, size_t i) {
    return (b >= 0x40 && b <= 0x7E) || (b == '$' && i > 2);
}

// ESC [ ...
KeyStep parse_csi(std::string_view s, bool final, int extra) {
    if (s.size() > 2 && s[2] == '[') {  // Linux console: ESC [ [ A .. E are F1-F5
        if (s.size() < 4) return final ? drop(s.size()) : need_more();
        uint8_t c = static_cast<uint8_t>(s[3]);
        if (c >= 'A' && c <= 'E') return give(4, named_key(F1 + c - 'A', extra));
        return drop(c < 0x20 ? 3 : 4);
    }
    for (size_t i = 2; i < s.size(); ++i) {
        uint8_t b = static_cast<uint8_t>(s[i]);
        if (ends_sequence(b, i)) {
            // Past any length we wait for, it is no key, whole or in pieces.
            if (i >= MAX_SEQUENCE) return drop(i + 1);
            return csi_key(s.substr(2, i - 2), b, i + 1, extra);
        }
        // A control byte cannot be inside a sequence: what came before it is
        // dropped and the byte is read afresh.
        if (b < 0x20 || b >= 0x7F) return drop(i);
    }
    if (s.size() >= MAX_SEQUENCE) return drop_overlong(s.size());
    if (!final) return need_more();
    if (s.size() == 2) return give(2, alt_key(plain_key('[')));
    return drop(s.size());
}

// ESC O ...
KeyStep parse_ss3(std::string_view s, bool final, int extra) {
    size_t i = 2;
    int mod_param = 1;
    if (i < s.size() && is_digit(static_cast<uint8_t>(s[i]))) {  // ESC O 5 P of old xterms
        mod_param = s[i] - '0';
        ++i;
    }
    if (i >= s.size()) {
        if (!final) return need_more();
        return s.size() == 2 ? give(2, alt_key(plain_key('O'))) : drop(s.size());
    }
    int mods = decode_mods(mod_param);
    uint8_t c = static_cast<uint8_t>(s[i]);
    size_t used = i + 1;
    if (c < 0x20 || c >= 0x7F) return drop(i);
    if (mods < 0) return drop(used);
    mods |= extra;
    if (int named = final_named(c); named >= 0) {
        // rxvt's lower-case cursor finals add Ctrl.
        return give(used, named_key(named, c >= 'a' ? mods | MOD_CTRL : mods));
    }
    if (c == 'M') {  // the keypad's Enter in application mode
        PcKey k = plain_key('\r');
        return give(used, (mods & MOD_ALT) ? alt_key(k) : k);
    }
    if (c >= 'j' && c <= 'y') {  // the keypad's characters in application mode
        static constexpr char CHARS[] = "*+,-./0123456789";
        static constexpr uint8_t SCANS[] = {0x37, 0x4E, 0x33, 0x4A, 0x53, 0x35, 0x52, 0x4F,
                                            0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49};
        PcKey k{static_cast<uint8_t>(CHARS[c - 'j']), SCANS[c - 'j'], 0};
        return give(used, (mods & MOD_ALT) ? alt_key(k) : k);
    }
    return drop(used);
}

KeyStep parse_escape(std::string_view s, bool final, int extra) {
    const PcKey esc = plain_key(ESC);
    if (s.size() == 1) return final ? give(1, esc) : need_more();
    uint8_t c2 = static_cast<uint8_t>(s[1]);
    if (c2 == '[') return parse_csi(s, final, extra);
    if (c2 == 'O') return parse_ss3(s, final, extra);
    if (c2 == ESC) {
        // ESC ESC: Alt before a sequence (rxvt), or Esc typed twice.
        if (s.size() == 2) return final ? give(1, esc) : need_more();
        if (s[2] == '[' || s[2] == 'O') {
            KeyStep sub = parse_escape(s.substr(1), final, extra | MOD_ALT);
            if (sub.used == 0) return sub;
            if (sub.used > 2 || sub.overlong) {
                sub.used += 1;
                return sub;
            }
        }
        return give(1, esc);
    }
    if (c2 >= 0x80) return give(1, esc);  // the byte after it stands alone
    return give(2, alt_key(plain_key(c2)));
}

// A byte 0x80-0xFF: UTF-8 when it can be, the meta bit otherwise.
KeyStep parse_high(std::string_view s, bool final) {
    uint8_t c = static_cast<uint8_t>(s[0]);
    const PcKey meta = alt_key(plain_key(c & 0x7F));
    size_t len = (c >= 0xC2 && c <= 0xDF)   ? 2
                 : (c >= 0xE0 && c <= 0xEF) ? 3
                 : (c >= 0xF0 && c <= 0xF4) ? 4
                                            : 0;
    if (len == 0) return give(1, meta);
    uint32_t cp = c & (0x7F >> len);
    for (size_t i = 1; i < len; ++i) {
        if (i >= s.size()) return final ? give(1, meta) : need_more();
        uint8_t b = static_cast<uint8_t>(s[i]);
        if ((b & 0xC0) != 0x80) return give(1, meta);
        cp = cp << 6 | (b & 0x3F);
    }
    static constexpr uint32_t MIN_CP[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN_CP[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return give(1, meta);
    int b = cp437_from_unicode(cp);
    if (b < 0) return drop(len);
    return give(len, PcKey{static_cast<uint8_t>(b), 0, 0});
}

}  // namespace

PcKey with_shift(PcKey k) {
    const bool plain = (k.shift & (KB_ALT | KB_CTRL)) == 0;
    if (k.ascii == 0 && plain && k.scan >= 0x3B && k.scan <= 0x44)
        k.scan = static_cast<uint8_t>(k.scan + 0x19);  // F1-F10: Shift-F1 is 54h
    else if (k.ascii == 0 && plain && (k.scan == 0x85 || k.scan == 0x86))
        k.scan = static_cast<uint8_t>(k.scan + 2);  // F11, F12
    else if (k.ascii >= 'a' && k.ascii <= 'z')
        k.ascii = static_cast<uint8_t>(k.ascii - 'a' + 'A');
    k.shift |= KB_LEFT_SHIFT;
    return k;
}

KeyStep parse_key(std::string_view s, bool final) {
    uint8_t c = static_cast<uint8_t>(s[0]);
    if (c == ESC) return parse_escape(s, final, 0);
    if (c >= 0x80) return parse_high(s, final);
    return give(1, plain_key(c));
}

void KeyParser::feed(std::string_view bytes, int64_t now_us, std::vector<PcKey>& out) {
    if (bytes.empty()) return;
    pending_ += bytes;
    last_byte_us_ = now_us;
    drain(false, out);
}

void KeyParser::expire(int64_t now_us, std::vector<PcKey>& out) {
    if (!pending_.empty() && now_us >= deadline_us()) drain(true, out);
}

void KeyParser::finish(std::vector<PcKey>& out) {
    drain(true, out);
}

int64_t KeyParser::deadline_us() const {
    return pending_.empty() ? INT64_MAX : last_byte_us_ + ESC_WAIT_US;
}

size_t KeyParser::skip_overlong(std::string_view rest) {
    for (size_t i = 0; i < rest.size(); ++i) {
        auto b = static_cast<uint8_t>(rest[i]);
        // The index only tells "$" from a first byte, and these are past it.
        if (ends_sequence(b, MAX_SEQUENCE)) {
            overlong_ = false;
            return i + 1;
        }
        if (b < 0x20 || b >= 0x7F) {
            overlong_ = false;
            return i;
        }
    }
    return rest.size();
}

void KeyParser::deliver(PcKey k, std::vector<PcKey>& out) {
    const bool prefix = k == PcKey{0x1D, 0x1B, KB_CTRL};
    if (shift_next_) {
        shift_next_ = false;
        // The prefix twice is the key itself.
        out.push_back(prefix ? k : with_shift(k));
    } else if (prefix) {
        shift_next_ = true;
    } else {
        out.push_back(k);
    }
}

void KeyParser::drain(bool final, std::vector<PcKey>& out) {
    size_t pos = 0;
    while (pos < pending_.size()) {
        std::string_view rest(pending_.data() + pos, pending_.size() - pos);
        if (overlong_) {
            pos += skip_overlong(rest);
            continue;
        }
        KeyStep step = parse_key(rest, final);
        if (step.used == 0) break;
        bool cr = step.used == 1 && rest[0] == '\r';
        bool lf_after_cr = step.used == 1 && rest[0] == '\n' && after_cr_;
        if (step.has_key && !lf_after_cr) deliver(step.key, out);
        after_cr_ = cr;
        overlong_ = step.overlong;
        pos += step.used;
    }
    pending_.erase(0, pos);
}

}  // namespace platform
