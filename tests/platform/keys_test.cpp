// The terminal key parser: what xterm, VT220, rxvt and the Linux console send
// for each key, as the PC's (ASCII, scan code) pair and modifiers.
#include "platform/pc/keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace platform;

namespace {

std::vector<PcKey> parse_all(std::string_view bytes) {
    KeyParser p;
    std::vector<PcKey> out;
    p.feed(bytes, 0, out);
    p.finish(out);
    return out;
}

std::string show(const std::vector<PcKey>& keys) {
    std::string s;
    char buf[32];
    for (const PcKey& k : keys) {
        snprintf(buf, sizeof buf, "[%02X %02X %X]", k.ascii, k.scan, k.shift);
        s += buf;
    }
    return s;
}

constexpr uint8_t S = KB_LEFT_SHIFT, C = KB_CTRL, A = KB_ALT;

struct Case {
    const char* bytes;
    std::vector<PcKey> keys;
};

// What each key sends, in every form the parser knows.
const std::vector<Case>& terminal_cases() {
    static const std::vector<Case> cases = {
        // Characters and control keys
        {"a", {{0x61, 0x1E, 0}}},
        {"A", {{0x41, 0x1E, S}}},
        {"!", {{0x21, 0x02, S}}},
        {"~", {{0x7E, 0x29, S}}},
        {"/", {{0x2F, 0x35, 0}}},
        {" ", {{0x20, 0x39, 0}}},
        {"\r", {{0x0D, 0x1C, 0}}},
        {"\n", {{0x0D, 0x1C, 0}}},
        {"\r\n\n", {{0x0D, 0x1C, 0}, {0x0D, 0x1C, 0}}},
        {"\t", {{0x09, 0x0F, 0}}},
        {"\x1b[Z", {{0x00, 0x0F, S}}},
        {"\x7f", {{0x08, 0x0E, 0}}},
        {"\x08", {{0x08, 0x0E, 0}}},
        {"\x01", {{0x01, 0x1E, C}}},
        {"\x03", {{0x03, 0x2E, C}}},
        {"\x1a", {{0x1A, 0x2C, C}}},
        {"\x1b", {{0x1B, 0x01, 0}}},
        // F-keys in every form, with the modifier codes
        {"\x1bOP", {{0, 0x3B, 0}}},
        {"\x1bOS", {{0, 0x3E, 0}}},
        {"\x1b[11~", {{0, 0x3B, 0}}},
        {"\x1b[[A", {{0, 0x3B, 0}}},
        {"\x1b[[E", {{0, 0x3F, 0}}},
        {"\x1b[15~", {{0, 0x3F, 0}}},
        {"\x1b[17~", {{0, 0x40, 0}}},
        {"\x1b[21~", {{0, 0x44, 0}}},
        {"\x1b[23~", {{0, 0x85, 0}}},
        {"\x1b[24~", {{0, 0x86, 0}}},
        {"\x1b[1;2P", {{0, 0x54, S}}},
        {"\x1bO2P", {{0, 0x54, S}}},
        {"\x1b[1;5P", {{0, 0x5E, C}}},
        {"\x1b[1;3P", {{0, 0x68, A}}},
        {"\x1b[1;6Q", {{0, 0x5F, S | C}}},
        {"\x1b[1;8S", {{0, 0x6B, S | C | A}}},
        {"\x1b[15;2~", {{0, 0x58, S}}},
        {"\x1b[21;5~", {{0, 0x67, C}}},
        {"\x1b[21;3~", {{0, 0x71, A}}},
        {"\x1b[23;2~", {{0, 0x87, S}}},
        {"\x1b[24;2~", {{0, 0x88, S}}},
        {"\x1b[23;5~", {{0, 0x89, C}}},
        {"\x1b[24;3~", {{0, 0x8C, A}}},
        {"\x1b[25~", {{0, 0x56, S}}},
        {"\x1b[34~", {{0, 0x5D, S}}},
        // Cursor and editing keys
        {"\x1b[A", {{0, 0x48, 0}}},
        {"\x1bOA", {{0, 0x48, 0}}},
        {"\x1b[B", {{0, 0x50, 0}}},
        {"\x1b[C", {{0, 0x4D, 0}}},
        {"\x1bOD", {{0, 0x4B, 0}}},
        {"\x1b[H", {{0, 0x47, 0}}},
        {"\x1bOH", {{0, 0x47, 0}}},
        {"\x1b[1~", {{0, 0x47, 0}}},
        {"\x1b[7~", {{0, 0x47, 0}}},
        {"\x1b[F", {{0, 0x4F, 0}}},
        {"\x1b[4~", {{0, 0x4F, 0}}},
        {"\x1b[8~", {{0, 0x4F, 0}}},
        {"\x1b[2~", {{0, 0x52, 0}}},
        {"\x1b[3~", {{0, 0x53, 0}}},
        {"\x1b[5~", {{0, 0x49, 0}}},
        {"\x1b[6~", {{0, 0x51, 0}}},
        {"\x1b[1;2A", {{0, 0x48, S}}},
        {"\x1b[1;2D", {{0, 0x4B, S}}},
        {"\x1b[2;2~", {{0, 0x52, S}}},
        {"\x1b[3;2~", {{0, 0x53, S}}},
        {"\x1b[5;2~", {{0, 0x49, S}}},
        {"\x1b[1;2F", {{0, 0x4F, S}}},
        {"\x1b[1;5D", {{0, 0x73, C}}},
        {"\x1b[1;5C", {{0, 0x74, C}}},
        {"\x1b[1;5F", {{0, 0x75, C}}},
        {"\x1b[6;5~", {{0, 0x76, C}}},
        {"\x1b[1;5H", {{0, 0x77, C}}},
        {"\x1b[5;5~", {{0, 0x84, C}}},
        {"\x1b[1;5A", {{0, 0x8D, C}}},
        {"\x1b[1;3A", {{0, 0x98, A}}},
        {"\x1b[3;3~", {{0, 0xA3, A}}},
        {"\x1b[a", {{0, 0x48, S}}},
        {"\x1bOa", {{0, 0x8D, C}}},
        {"\x1b[2$", {{0, 0x52, S}}},
        {"\x1b[3^", {{0, 0x93, C}}},
        {"\x1b\x1b[A", {{0, 0x98, A}}},
        {"\x1bOM", {{0x0D, 0x1C, 0}}},
        {"\x1bOp", {{'0', 0x52, 0}}},
        // Alt as a prefix and as the meta bit
        {"\x1bq", {{0, 0x10, A}}},
        {"\x1b"
         "c",
         {{0, 0x2E, A}}},
        {"\x1bZ", {{0, 0x2C, A | S}}},
        {"\x1b"
         "1",
         {{0, 0x78, A}}},
        {"\x1b"
         "0",
         {{0, 0x81, A}}},
        {"\x1b-", {{0, 0x82, A}}},
        {"\x1b=", {{0, 0x83, A}}},
        {"\x1b\r", {{0, 0x1C, A}}},
        {"\x1b\x7f", {{0, 0x0E, A}}},
        {"\x1b\t", {{0, 0xA5, A}}},
        {"\x1b\x01", {{0, 0x1E, C | A}}},
        {"\x1b ", {{0x20, 0x39, A}}},
        {"\x1b[", {{0, 0x1A, A}}},
        {"\x1b\x1b", {{0x1B, 0x01, 0}, {0x1B, 0x01, 0}}},
        {"\xe1", {{0, 0x1E, A}}},  // meta-a: a UTF-8 lead with nothing after it
        {"\xe1"
         "b",
         {{0, 0x1E, A}, {0x62, 0x30, 0}}},
        {"\xb1", {{0, 0x78, A}}},      // meta-1
        {"\xc1", {{0, 0x1E, A | S}}},  // meta-A, never UTF-8
        // UTF-8 into CP437
        {"\xc3\xa9", {{0x82, 0, 0}}},
        {"\xe2\x94\x80", {{0xC4, 0, 0}}},
        {"\xc2\xb7", {{0xFA, 0, 0}}},
        {"\xe2\x82\xacx", {{0x78, 0x2D, 0}}},  // the euro sign has no CP437 byte
        // Unknown or broken sequences leave nothing behind
        {"\x1b[99~x", {{0x78, 0x2D, 0}}},
        {"\x1b[?1;2cx", {{0x78, 0x2D, 0}}},
        {"\x1b[<0;10;5Mx", {{0x78, 0x2D, 0}}},
        {"\x1b[24;80Rx", {{0x78, 0x2D, 0}}},
        {"\x1b[Ex", {{0x78, 0x2D, 0}}},
        {"\x1b[1;99Ax", {{0x78, 0x2D, 0}}},
        {"\x1b[200~x\x1b[201~", {{0x78, 0x2D, 0}}},
        {"\x1b[1;", {}},
        {"\x1b[1\ra", {{0x0D, 0x1C, 0}, {0x61, 0x1E, 0}}},
        {"\x1b[123456789012345678901234567890123456789xy", {{0x79, 0x15, 0}}},
        // Longer than any key's: dropped to its final byte, or up to the
        // control byte that cuts it off.
        {"\x1b[00000000000000000000000000001~x", {{0, 0x47, 0}, {0x78, 0x2D, 0}}},  // final at 31
        {"\x1b[000000000000000000000000000001~x", {{0x78, 0x2D, 0}}},  // final at 32
        {"\x1b[0000000000000000000000000000000000000000000000001;2Ax", {{0x78, 0x2D, 0}}},
        {"\x1b\x1b[000000000000000000000000000000000000001Ax", {{0x78, 0x2D, 0}}},
        {"\x1b[11111111111111111111111111111111111111111\ra", {{0x0D, 0x1C, 0}, {0x61, 0x1E, 0}}},
        {"\x1b[2222222222222222222222222222222222222222$x", {{0x78, 0x2D, 0}}},
        // The shift prefix
        {"\x1d\x1b[5~", {{0, 0x49, S}}},
        {"\x1d\x1bOA", {{0, 0x48, S}}},
        {"\x1d\x1b[2~", {{0, 0x52, S}}},
        {"\x1d\x1bOP", {{0, 0x54, S}}},
        {"\x1d\x1b[24~", {{0, 0x88, S}}},
        {"\x1dq", {{0x51, 0x10, S}}},
        {"\x1d\x1d", {{0x1D, 0x1B, C}}},
        {"\x1d\x1b[1;2A\x1b[A", {{0, 0x48, S}, {0, 0x48, 0}}},
        {"\x1d\x1b" "c", {{0, 0x2E, A | S}}},
        {"\x1d\x1b[99~\x1b[A", {{0, 0x48, S}}},  // a dropped sequence is no key
    };
    return cases;
}

}  // namespace

TEST(KeyParser, TerminalSequencesGiveThePcKeys) {
    for (const Case& c : terminal_cases()) {
        std::string_view bytes(c.bytes);
        EXPECT_EQ(show(parse_all(bytes)), show(c.keys))
            << "bytes: " << testing::PrintToString(bytes);
    }
    // NUL is Ctrl-@ (Ctrl-2 on the PC).
    EXPECT_EQ(show(parse_all(std::string_view("\0", 1))), show({{0, 0x03, C}}));
}

TEST(KeyParser, LoneEscIsToldFromASequenceByTheWait) {
    std::vector<PcKey> out;
    KeyParser p;
    p.feed("\x1b", 1'000'000, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(p.deadline_us(), 1'000'000 + KeyParser::ESC_WAIT_US);
    p.feed("[1;", 1'010'000, out);  // the wait runs from the last byte
    p.feed("2A", 1'045'000, out);
    EXPECT_EQ(show(out), show({{0, 0x48, S}}));
    EXPECT_EQ(p.deadline_us(), INT64_MAX);

    out.clear();
    p.feed("\x1b", 2'000'000, out);
    p.expire(2'000'000 + KeyParser::ESC_WAIT_US - 1, out);
    EXPECT_TRUE(out.empty());
    p.expire(2'000'000 + KeyParser::ESC_WAIT_US, out);
    EXPECT_EQ(show(out), show({{0x1B, 0x01, 0}}));

    // Bytes after the wait are keys of their own.
    out.clear();
    p.feed("\x1b", 3'000'000, out);
    p.expire(3'100'000, out);
    p.feed("[A", 3'100'000, out);
    EXPECT_EQ(show(out), show({{0x1B, 0x01, 0}, {0x5B, 0x1A, 0}, {0x41, 0x1E, S}}));

    // A cut-off sequence is dropped when its wait runs out.
    out.clear();
    p.feed("\x1b[15", 4'000'000, out);
    p.expire(4'100'000, out);
    p.feed("q", 4'100'000, out);
    EXPECT_EQ(show(out), show({{0x71, 0x10, 0}}));
}

TEST(KeyParser, Utf8CharactersMapToCp437) {
    // Every CP437 byte above 0x7F is reached, each from its own character
    // (and three look-alikes).
    int hits[256] = {};
    for (uint32_t cp = 0x80; cp < 0x10000; ++cp) {
        int b = cp437_from_unicode(cp);
        if (b >= 0) ++hits[b];
    }
    for (int b = 0x80; b < 0x100; ++b)
        EXPECT_EQ(hits[b], b == 0xE1 || b == 0xE6 || b == 0xEA ? 2 : 1) << b;
    EXPECT_EQ(cp437_from_unicode(0x00C7), 0x80);
    EXPECT_EQ(cp437_from_unicode(0x2592), 0xB1);
    EXPECT_EQ(cp437_from_unicode(0x00A0), 0xFF);
    EXPECT_EQ(cp437_from_unicode(0x20AC), -1);
    EXPECT_EQ(cp437_from_unicode('x'), 'x');
    // A character split over two reads still arrives whole.
    KeyParser p;
    std::vector<PcKey> out;
    p.feed("\xe2\x95", 0, out);
    EXPECT_TRUE(out.empty());
    p.feed("\x94", 10, out);
    EXPECT_EQ(show(out), show({{0xC9, 0, 0}}));
}

namespace {

// The keys of bytes that arrive in the given pieces, all within the wait.
std::vector<PcKey> parse_pieces(std::string_view bytes, const std::vector<size_t>& cuts) {
    KeyParser p;
    std::vector<PcKey> out;
    size_t from = 0;
    int64_t t = 0;
    for (size_t cut : cuts) {
        p.feed(bytes.substr(from, cut - from), t, out);
        from = cut;
        t += 1000;
    }
    p.feed(bytes.substr(from), t, out);
    p.finish(out);
    return out;
}

}  // namespace

TEST(KeyParser, EverySplitGivesTheSameKeys) {
    std::vector<std::string> streams;
    std::string all;
    for (const Case& c : terminal_cases()) {
        streams.emplace_back(c.bytes);
        all += c.bytes;
    }
    for (const std::string& s : streams) {
        const std::string want = show(parse_all(s));
        const size_t n = s.size();
        if (n <= 14) {
            // Every way of cutting it into pieces.
            for (uint32_t mask = 0; mask < (1u << (n - 1)); ++mask) {
                std::vector<size_t> cuts;
                for (size_t i = 1; i < n; ++i)
                    if (mask & (1u << (i - 1))) cuts.push_back(i);
                ASSERT_EQ(show(parse_pieces(s, cuts)), want)
                    << testing::PrintToString(s) << " mask " << mask;
            }
        } else {
            // Every cut and every pair of cuts, and byte by byte.
            for (size_t i = 1; i < n; ++i) {
                for (size_t j = i; j < n; ++j) {
                    std::vector<size_t> cuts = {i};
                    if (j > i) cuts.push_back(j);
                    ASSERT_EQ(show(parse_pieces(s, cuts)), want)
                        << testing::PrintToString(s) << " cuts " << i << "," << j;
                }
            }
            std::vector<size_t> each;
            for (size_t i = 1; i < n; ++i) each.push_back(i);
            ASSERT_EQ(show(parse_pieces(s, each)), want) << testing::PrintToString(s);
        }
    }
    // All of it as one stream: every cut, and byte by byte.
    const std::string want = show(parse_all(all));
    for (size_t i = 1; i < all.size(); ++i)
        ASSERT_EQ(show(parse_pieces(all, {i})), want) << "cut " << i;
    std::vector<size_t> each;
    for (size_t i = 1; i < all.size(); ++i) each.push_back(i);
    EXPECT_EQ(show(parse_pieces(all, each)), want);
}

// The sysop's keys as the terminals a board runs on send them.
TEST(KeyParser, SysopKeysFromEachTerminal) {
    struct Sends {
        const char* terminal;
        const char* bytes;
        PcKey key;
    };
    const PcKey F1{0, 0x3B, 0}, F5{0, 0x3F, 0}, F10{0, 0x44, 0}, ALT_C{0, 0x2E, A},
        ALT_Z{0, 0x2C, A}, SHIFT_INS{0, 0x52, S}, SHIFT_DEL{0, 0x53, S}, SHIFT_HOME{0, 0x47, S},
        SHIFT_END{0, 0x4F, S}, SHIFT_PGUP{0, 0x49, S}, SHIFT_PGDN{0, 0x51, S},
        SHIFT_UP{0, 0x48, S}, SHIFT_DOWN{0, 0x50, S}, SHIFT_RIGHT{0, 0x4D, S},
        SHIFT_LEFT{0, 0x4B, S};
    const Sends table[] = {
        // xterm, GNOME Terminal (VTE), Konsole, tmux with xterm-keys
        {"xterm", "\x1bOP", F1},
        {"xterm", "\x1b[15~", F5},
        {"xterm", "\x1b[21~", F10},
        {"xterm", "\x1b" "c", ALT_C},
        {"xterm", "\x1bz", ALT_Z},
        {"xterm", "\x1b[2;2~", SHIFT_INS},
        {"xterm", "\x1b[3;2~", SHIFT_DEL},
        {"xterm", "\x1b[1;2H", SHIFT_HOME},
        {"xterm", "\x1b[1;2F", SHIFT_END},
        {"xterm", "\x1b[5;2~", SHIFT_PGUP},
        {"xterm", "\x1b[6;2~", SHIFT_PGDN},
        {"xterm", "\x1b[1;2A", SHIFT_UP},
        {"xterm", "\x1b[1;2B", SHIFT_DOWN},
        {"xterm", "\x1b[1;2C", SHIFT_RIGHT},
        {"xterm", "\x1b[1;2D", SHIFT_LEFT},
        {"Konsole", "\x1bO2H", SHIFT_HOME},
        {"Konsole", "\x1bO2F", SHIFT_END},
        // tmux without xterm-keys and the Linux console send no Shift with
        // these keys: the shift prefix gives it.
        {"tmux", "\x1d\x1b[1~", SHIFT_HOME},
        {"tmux", "\x1d\x1b[4~", SHIFT_END},
        {"tmux", "\x1d\x1bOA", SHIFT_UP},
        {"linux", "\x1b[[A", F1},
        {"linux", "\x1b[[E", F5},
        {"linux", "\x1b[21~", F10},
        {"linux", "\x1b" "c", ALT_C},
        {"linux", "\x1d\x1b[2~", SHIFT_INS},
        {"linux", "\x1d\x1b[3~", SHIFT_DEL},
        {"linux", "\x1d\x1b[5~", SHIFT_PGUP},
        {"linux", "\x1d\x1b[6~", SHIFT_PGDN},
        {"linux", "\x1d\x1b[B", SHIFT_DOWN},
        {"linux", "\x1d\x1b[C", SHIFT_RIGHT},
        {"linux", "\x1d\x1b[D", SHIFT_LEFT},
        // rxvt's own Shift forms
        {"rxvt", "\x1b[a", SHIFT_UP},
        {"rxvt", "\x1b[5$", SHIFT_PGUP},
        {"rxvt", "\x1b[2$", SHIFT_INS},
        {"rxvt", "\x1b[7$", SHIFT_HOME},
        {"rxvt", "\x1b[8$", SHIFT_END},
    };
    for (const Sends& t : table) {
        EXPECT_EQ(show(parse_all(t.bytes)), show({t.key}))
            << t.terminal << ": " << testing::PrintToString(std::string(t.bytes));
    }
}
