// Text macros: a name between two "@" ("@USERNAME@") replaced by a fact
// about the caller, the board or the moment.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/dos/text.hpp"
#include "runtime/door.hpp"

namespace runtime {

// In the order the names are compared.
enum class Macro : uint8_t {
    username,
    location,
    boardname,
    sysop,
    bbslocation,
    kitversion,
    seclevels,
    phonenr,
    lasttime,
    lastdate,
    lastconf,
    mposted,
    mrecived,
    ups,
    downs,
    ratio,
    ratiotype,
    computertype,
    timeday,
    topupcps,
    topdowncps,
    downbday,
    upk,
    downk,
    confname,
    calls,
    timeleft,
    date,
    time,
    nodenr,
    totalscalls,
    todaycalls,
    baud,
    moreoff,
    moreon,
    cls,
};
inline constexpr int MACRO_COUNT = static_cast<int>(Macro::cls) + 1;

// Each name with its closing "@"; the opening "@" precedes it in the text.
inline constexpr std::string_view MACRO_NAMES[MACRO_COUNT] = {
    "USERNAME@",    "LOCATION@",   "BOARDNAME@",  "SYSOP@",    "BBSLOCATION@", "KITVERSION@",
    "SECLEVELS@",   "PHONENR@",    "LASTTIME@",   "LASTDATE@", "LASTCONF@",    "MPOSTED@",
    "MRECIVED@",    "UPS@",        "DOWNS@",      "RATIO@",    "RATIOTYPE@",   "COMPUTERTYPE@",
    "TIMEDAY@",     "TOPUPCPS@",   "TOPDOWNCPS@", "DOWNBDAY@", "UPK@",         "DOWNK@",
    "CONFNAME@",    "CALLS@",      "TIMELEFT@",   "DATE@",     "TIME@",        "NODENR@",
    "TOTALSCALLS@", "TODAYCALLS@", "BAUD@",       "MOREOFF@",  "MOREON@",      "CLS@",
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

// --- the door's macros --------------------------------------------------------

// expand_text_macros with the values of this door run: the caller's record,
// the host configuration, CONFER.CFG, BBS.DAT, the clock and the door.
void expand_text_macros(Door& door, platform::Text& text);

// Reads conference k's record of CONFER.CFG (conferences 0 and 1 are the
// first) and sets msgbase_dir. Above 200 nothing is read; a CONFER.CFG that
// cannot be opened gives "NODIR" and an empty record; one too short for k
// is a fault.
void load_conference(Door& door, uint8_t k);

// The first record of BBS.DAT, opened afresh with the sharing mode in force.
// false when the file cannot be opened; a read or close error is a fault.
inline constexpr int BBS_DAT_ATTEMPTS = 101;
bool read_bbs_dat(Door& door, BbsDatRecord& record);

// The words of a ratio type (0-3); "unknown" for any other.
std::string_view ratio_type_text(uint16_t type);

}  // namespace runtime
