// The macro engine: matching, replacement from the start of the text, the
// stop at an unknown "@", and the cut at 255.
#include "runtime/macros.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using platform::Text;
using runtime::Macro;

namespace {

struct FakeValues : runtime::MacroValues {
    std::map<Macro, std::string> v;
    std::vector<Macro> asked;
    Text macro_value(Macro m) override {
        asked.push_back(m);
        auto it = v.find(m);
        return it == v.end() ? Text("<" + std::to_string(static_cast<int>(m)) + ">")
                             : Text(it->second);
    }
};

std::string expand(FakeValues& f, std::string_view s) {
    Text t(s);
    runtime::expand_text_macros(t, f);
    return t.str();
}

}  // namespace

TEST(Macros, EveryNameMatchesInAnyCase) {
    for (int k = 0; k < runtime::MACRO_COUNT; ++k) {
        std::string name(runtime::MACRO_NAMES[k]);
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(runtime::match_macro("@" + name), k) << name;
        EXPECT_EQ(runtime::match_macro("@" + lower + "tail"), k) << lower;
    }
    EXPECT_EQ(runtime::match_macro("@USERNAME"), -1);  // no closing "@"
    EXPECT_EQ(runtime::match_macro("@"), -1);
    EXPECT_EQ(runtime::match_macro("@@"), -1);
}

TEST(Macros, ReplacedFromTheStartUntilAnUnknownAt) {
    FakeValues f;
    f.v[Macro::username] = "JOHN DOE";
    f.v[Macro::bbslocation] = "Oslo, Norway";
    f.v[Macro::topupcps] = "1650";
    f.v[Macro::baud] = "Local";
    EXPECT_EQ(expand(f, "Hi @username@!"), "Hi JOHN DOE!");
    EXPECT_EQ(expand(f, "@BBSLOCATION@ is far"), "Oslo, Norway is far");
    EXPECT_EQ(expand(f, "@TOPUPCPS@ cps"), "1650 cps");
    EXPECT_EQ(expand(f, "@USERNAME@ at @BAUD@"), "JOHN DOE at Local");
    // An e-mail address before a macro ends the expansion for the text.
    EXPECT_EQ(expand(f, "me@home.no @USERNAME@"), "me@home.no @USERNAME@");
    // A name longer than 21 characters is no macro.
    EXPECT_EQ(expand(f, "@ABCDEFGHIJKLMNOPQRSTUVWXYZ@ @USERNAME@"),
              "@ABCDEFGHIJKLMNOPQRSTUVWXYZ@ @USERNAME@");
    // Macros found in a value are expanded too.
    f.v[Macro::location] = "@USERNAME@'s town";
    EXPECT_EQ(expand(f, "@LOCATION@"), "JOHN DOE's town");
}

TEST(Macros, EmptyValuesAndTheirOrderOfAsking) {
    FakeValues f;
    f.v[Macro::cls] = "";
    f.v[Macro::moreon] = "";
    EXPECT_EQ(expand(f, "@CLS@Welcome@MOREON@!"), "Welcome!");
    EXPECT_EQ(f.asked, (std::vector<Macro>{Macro::cls, Macro::moreon}));
}

TEST(Macros, ValuesThatNameThemselvesEnd) {
    FakeValues f;
    f.v[Macro::username] = "@USERNAME@x";
    std::string out = expand(f, "@USERNAME@");
    EXPECT_EQ(out.size(), 255u);
    f.v[Macro::username] = "@LOCATION@";
    f.v[Macro::location] = "@USERNAME@";
    f.asked.clear();
    EXPECT_EQ(expand(f, "@USERNAME@"), "@LOCATION@");
    EXPECT_EQ(static_cast<int>(f.asked.size()), runtime::MAX_MACRO_REPLACEMENTS);
}

TEST(Macros, LongValuesKeepTheRestAndCutAt255) {
    FakeValues f;
    f.v[Macro::username] = std::string(30, 'N');
    std::string rest = " has " + std::string(200, 'r');
    EXPECT_EQ(expand(f, "@USERNAME@" + rest), std::string(30, 'N') + rest);
    std::string out = expand(f, std::string(240, 'a') + "@USERNAME@");
    EXPECT_EQ(out, std::string(240, 'a') + std::string(15, 'N'));
}
