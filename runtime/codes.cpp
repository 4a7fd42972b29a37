/*
 * Replaces colour codes in a text with ANSI sequences, or just takes them out. Each apply function
 * gives expand_codes a lead character and a matcher, which measures the code and fetches its
 * sequence from pipe_sequence or at_code_sequence. A recognised code disappears even if its
 * sequence is empty, and inserted sequences are not scanned again.
 */
#include "runtime/codes.hpp"

#include "console/ansi.hpp"

namespace runtime {

using console::ansi_digit;
using console::ansi_foreground;
using platform::Text;

namespace {

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The pipe code's sequence, or empty for the codes without one.
Text pipe_sequence(int n, const HostColours& host) {
    Text s;
    if (n <= 15) {
        s = ansi_foreground(static_cast<uint8_t>(n)) + "m";
    } else if (n >= 20 && n <= 35) {
        // Adding 128 sets bit 7 of the attribute: |25 gives 133, which is colour 5 with that bit.
        s = ansi_foreground(static_cast<uint8_t>(n - 20 + 128)) + "m";
    } else if (n >= 40 && n <= 47) {
        s = "\x1B[4";
        s += ansi_digit(n - 40);
        s += 'm';
    } else if (n >= 51 && n <= 54) {
        s = host[n - 51];
    }
    return s;
}

// Both notations scan alike: everything before a recognised code is kept,
// the code is replaced, and scanning goes on right after it. `match` says
// how long the code at s[p] is (0: not a code) and what it becomes.
template <class Match>
void expand_codes(Text& text, char lead, Match match) {
    if (!text.contains(lead)) return;
    Text result;
    // This view points into text, so text must stay unchanged until the loop is done.
    std::string_view rest = text.view();
    for (std::size_t p; (p = rest.find(lead)) != std::string_view::npos;) {
        Text insert;
        std::size_t len = match(rest.substr(p), insert);
        if (len) {
            result += rest.substr(0, p);
            result += insert;
            rest.remove_prefix(p + len);
        } else {
            // Only the lead character is passed over, so in "||12" the first bar stays and |12 is
            // still expanded.
            result += rest.substr(0, p + 1);
            rest.remove_prefix(p + 1);
        }
    }
    result += rest;
    text = result;
}

}  // namespace

Text at_code_sequence(int b, int f, const HostColours& host) {
    Text s;
    const char d = ansi_digit(f % 8);
    if (b == 0 || b == 8) {
        Text fg = f == 15 ? Text("\x1B[1;37m") : Text(f < 8 ? "\x1B[0;3" : "\x1B[1;3") + d + "m";
        // Blink has to follow the foreground, whose leading 0 would otherwise reset it.
        s = b == 0 ? Text("\x1B[0m") + fg : fg + "\x1B[5m";
    } else if (b >= 1 && b <= 7) {
        const char bd = ansi_digit(b);
        if (f == 15) {
            s = Text("\x1B[0;1;4") + bd + "m";
        } else {
            s = Text(f < 8 ? "\x1B[0;3" : "\x1B[1;3") + d + ";4" + bd + "m";
        }
    } else if (b == 9) {
        if (f == 0) s = "\x1B[00m";
        // @X91 to @X94 pick the host's colours 1 to 4; @X95 to @X9F leave the sequence empty.
        if (f >= 1 && f <= 4) s = host[f - 1];
    }
    return s;
}

void apply_pipe_codes(Text& text, bool ansi_output, const HostColours& host) {
    expand_codes(text, '|', [&](std::string_view s, Text& insert) -> std::size_t {
        // |00 to |59 count as codes, so |16 vanishes without a sequence while |60 stays as text.
        if (s.size() < 3 || s[1] < '0' || s[1] > '5' || !is_digit(s[2])) return 0;
        if (ansi_output) insert = pipe_sequence((s[1] - '0') * 10 + (s[2] - '0'), host);
        return 3;
    });
}

void apply_at_codes(Text& text, bool ansi_output, const HostColours& host) {
    expand_codes(text, '@', [&](std::string_view s, Text& insert) -> std::size_t {
        // The background must be a decimal digit, so @XA1 stays as text.
        if (s.size() < 4 || (s[1] != 'X' && s[1] != 'x') || !is_digit(s[2]) || hex_value(s[3]) < 0)
            return 0;
        if (ansi_output) insert = at_code_sequence(s[2] - '0', hex_value(s[3]), host);
        return 4;
    });
}

}  // namespace runtime
