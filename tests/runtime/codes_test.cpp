// Pipe codes and at-codes: what each becomes with and without ANSI, what
// only looks like a code, and the 255-byte cut.
#include "runtime/codes.hpp"

#include <gtest/gtest.h>

#include <string>

using platform::Text;
using runtime::apply_at_codes;
using runtime::apply_pipe_codes;

namespace {

// Runs short strings through the pipe-code and at-code expanders, with ANSI on or off, and
// compares the whole result. The helpers each load a fresh Text, let the expander rewrite it in
// place and return the string, so no case sees what another left behind. Both pass these four
// sequences, whose text comes back in the tables: the first for |51 and @X91, the fourth for |54
// and @X94.
const runtime::HostColours HOST = {"\x1B[0;37m", "\x1B[0;1;34m", "\x1B[0;1;37m", "\x1B[0;34m"};

std::string pipe(std::string_view s, bool ansi = true) {
    Text t(s);
    apply_pipe_codes(t, ansi, HOST);
    return t.str();
}

std::string at(std::string_view s, bool ansi = true) {
    Text t(s);
    apply_at_codes(t, ansi, HOST);
    return t.str();
}

}  // namespace

TEST(PipeCodes, RecognisedCodesBecomeSequencesOrNothing) {
    // A code takes two digits, so |0701 leaves 01 as text, and in ||15 the first pipe stays while
    // the second starts the code. Codes such as |17 and |36 vanish even with ANSI on.
    struct Case {
        const char* in;
        const char* ansi;
        const char* plain;
    } cases[] = {
        {"|07Hello", "\x1B[0;37mHello", "Hello"},
        {"|15", "\x1B[0;1;37m", ""},
        {"|09x|01", "\x1B[0;1;34mx\x1B[0;34m", "x"},
        {"|20", "\x1B[5;30m", ""},
        {"|35", "\x1B[5;1;37m", ""},
        {"|41on blue", "\x1B[44mon blue", "on blue"},  // PC blue is ANSI 4
        {"|44", "\x1B[41m", ""},
        {"|51", "\x1B[0;37m", ""},
        {"|54", "\x1B[0;34m", ""},
        {"a|17b|36|39|48|50|55|59c", "abc", "abc"},
        {"||15", "|\x1B[0;1;37m", "|"},
        {"|7 |A1 |60 |", "|7 |A1 |60 |", "|7 |A1 |60 |"},
        {"|0", "|0", "|0"},
        {"|1|07", "|1\x1B[0;37m", "|1"},
        {"|0701", "\x1B[0;37m01", "01"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pipe(c.in), c.ansi) << c.in;
        EXPECT_EQ(pipe(c.in, false), c.plain) << c.in;
    }
}

TEST(AtCodes, TableRowsAndCaseOfLetters) {
    struct Case {
        const char* in;
        const char* ansi;
    } cases[] = {
        {"@X00", "\x1B[0m\x1B[0;30m"}, {"@X07", "\x1B[0m\x1B[0;37m"}, {"@X0F", "\x1B[0m\x1B[1;37m"},
        {"@X09", "\x1B[0m\x1B[1;34m"}, {"@X1E", "\x1B[1;33;44m"},     {"@X1F", "\x1B[0;1;44m"},
        {"@X4F", "\x1B[0;1;41m"},      {"@X71", "\x1B[0;34;47m"},     {"@X80", "\x1B[0;30m\x1B[5m"},
        {"@X88", "\x1B[1;30m\x1B[5m"}, {"@X8F", "\x1B[1;37m\x1B[5m"}, {"@X90", "\x1B[00m"},
        {"@X91", "\x1B[0;37m"},        {"@X94", "\x1B[0;34m"},        {"@x1f", "\x1B[0;1;44m"},
        {"@x1F", "\x1B[0;1;44m"},      {"a@X95b@X98@X9F", "ab"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(at(c.in), c.ansi) << c.in;
        // The row that begins with "a" has letters between its codes and leaves "ab"; the other
        // rows are codes alone and leave nothing.
        EXPECT_EQ(at(c.in, false), std::string(c.in).substr(0, 1) == "a" ? "ab" : "") << c.in;
    }
}

TEST(AtCodes, LookAlikesStay) {
    for (const char* s : {"@XG1", "ends @X", "@X1", "@Y12", "@XA0", "@@X", "mail me@home", "@"}) {
        EXPECT_EQ(at(s), s);
        EXPECT_EQ(at(s, false), s);
    }
    // The first "@" is not a code, the second is.
    EXPECT_EQ(at("@@X1E!"), "@\x1B[1;33;44m!");
    EXPECT_EQ(at("@USERNAME@X07"), "@USERNAME\x1B[0m\x1B[0;37m");
}

TEST(ColourCodes, ExpansionsAreCutAt255) {
    // 60 codes of 4 bytes become 60 sequences of 11 bytes.
    std::string many;
    // 240 bytes go in and 660 would come out, so 255 holds 23 whole sequences (253 bytes) and two
    // bytes of the next.
    for (int i = 0; i < 60; ++i) many += "@X07";
    Text t(many);
    apply_at_codes(t, true, HOST);
    EXPECT_EQ(t.size(), 255u);
    EXPECT_EQ(t.substr(0, 11), "\x1B[0m\x1B[0;37m");

    // The 9-byte sequence would make 261, so the cut falls inside it and keeps its first three
    // bytes.
    std::string text(252, 'x');
    text += "|15";  // exactly 255 characters
    Text p(text);
    apply_pipe_codes(p, true, HOST);
    EXPECT_EQ(p.size(), 255u);
    EXPECT_EQ(p.substr(252), "\x1B[0");
}
