// Text macros: a name between two "@" ("@USERNAME@") replaced by a fact
// about the caller, the board or the moment.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/text.hpp"

namespace runtime {

// In the order the names are compared.
enum class Macro : uint8_t {
    username, location, boardname, sysop, bbslocation, kitversion, seclevels, phonenr,
    lasttime, lastdate, lastconf, mposted, mrecived, ups, downs, ratio, ratiotype,
    computertype, timeday, topupcps, topdowncps, downbday, upk, downk, confname, calls,
    timeleft, date, time, nodenr, totalscalls, todaycalls, baud, moreoff, moreon, cls,
};
inline constexpr int MACRO_COUNT = static_cast<int>(Macro::cls) + 1;

// Each name with its closing "@"; the opening "@" precedes it in the text.
inline constexpr std::string_view MACRO_NAMES[MACRO_COUNT] = {
    "USERNAME@",  "LOCATION@", "BOARDNAME@",  "SYSOP@",      "BBSLOCATION@", "KITVERSION@",
    "SECLEVELS@", "PHONENR@",  "LASTTIME@",   "LASTDATE@",   "LASTCONF@",    "MPOSTED@",
    "MRECIVED@",  "UPS@",      "DOWNS@",      "RATIO@",      "RATIOTYPE@",   "COMPUTERTYPE@",
    "TIMEDAY@",   "TOPUPCPS@", "TOPDOWNCPS@", "DOWNBDAY@",   "UPK@",         "DOWNK@",
    "CONFNAME@",  "CALLS@",    "TIMELEFT@",   "DATE@",       "TIME@",        "NODENR@",
    "TOTALSCALLS@", "TODAYCALLS@", "BAUD@",   "MOREOFF@",    "MOREON@",      "CLS@",
};

// Where the values come from; asked once per occurrence, at the moment it
// is replaced (so "@CLS@" clears the screens before the rest is sent).
class MacroValues {
public:
    virtual platform::Text macro_value(Macro m) = 0;

protected:
    ~MacroValues() = default;
};

// The macro an "@" at the start of s opens, or -1.
int match_macro(std::string_view s);

// Replaces macros from the start of the text until an "@" that opens none.
// A value may hold macros of its own; the number of replacements per text
// is bounded, so values that name each other cannot loop forever.
inline constexpr int MAX_MACRO_REPLACEMENTS = 255;
void expand_text_macros(platform::Text& text, MacroValues& values);

// The words of a ratio type (0-3); "unknown" for any other.
std::string_view ratio_type_text(uint16_t type);

}  // namespace runtime
