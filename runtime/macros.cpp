/*
 * Turns "@NAME@" tokens in a text into live values. The two-argument loop on Text and MacroValues
 * does the replacing; DoorMacroValues supplies the values from the Door, and the overload taking a
 * Door joins the two for one call. Asking for a value can do work of its own: it may read
 * CONFER.CFG or BBS.DAT, change the door's current conference and file sharing mode, or clear the
 * screens. The two file readers can also be called directly, and both report a file they could not
 * open through tell_unopened_unless_missing.
 */
#include "runtime/macros.hpp"

#include "console/texts.hpp"
#include "runtime/hostfiles.hpp"
#include "runtime/output.hpp"
#include "runtime/startup.hpp"

namespace runtime {

using platform::Text;

// Takes s[0] to be the "@" without testing it. The whole token must equal a table name, closing
// "@" included: "@cls@ hi" collects "CLS@" and gives 35, while "@CLS hi" never meets its closing
// "@" and gives -1.
int match_macro(std::string_view s) {
    // The token: up to 21 characters after the "@", ending with the first
    // "@" collected, upper-cased.
    platform::PText<21> token;
    for (std::size_t i = 1; i < s.size() && token.size() < 21; ++i) {
        char c = s[i];
        token.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
        if (c == '@') break;
    }
    for (int k = 0; k < MACRO_COUNT; ++k) {
        if (token.view() == MACRO_NAMES[k]) return k;
    }
    return -1;
}

// Each round searches from the start again, so macros inside a value just inserted are expanded
// too. In "a@b @CLS@" the first "@" collects "B @", which is no name, and the text stays as it is,
// "@CLS@" included.
void expand_text_macros(Text& text, MacroValues& values) {
    for (int round = 0; round < MAX_MACRO_REPLACEMENTS; ++round) {
        std::size_t p = text.find('@');
        if (p == std::string_view::npos) return;
        int k = match_macro(text.substr(p));
        if (k < 0) return;
        Text value = values.macro_value(static_cast<Macro>(k));
        Text result(text.substr(0, p));
        result += value;
        // The 1 is the opening "@", which the table names leave out: for "@UPS@" at p = 3 the rest
        // starts at 3 + 1 + 4 = 8.
        result += text.substr(p + 1 + MACRO_NAMES[k].size());
        text = result;
    }
}

std::string_view ratio_type_text(uint16_t type) {
    static constexpr std::string_view WORDS[] = {"files+bytes", "files only", "bytes only",
                                                 "disabled"};
    // The type is unsigned, so this one test keeps the index inside the four words.
    return type < 4 ? WORDS[type] : "unknown";
}

// --- the door's macros ------------------------------------------------------

namespace {

// Lives on the stack for one expansion and only borrows the Door, which must outlive it.
class DoorMacroValues final : public MacroValues {
  public:
    explicit DoorMacroValues(Door& door) : d_(door) {}

    Text macro_value(Macro m) override {
        const DropFileRecord& u = d_.drop;
        const HostConfigRecord& c = d_.config;
        switch (m) {
            case Macro::boardname:
                return c.board_name();
            case Macro::sysop:
                return c.sysop_name();
            case Macro::bbslocation:
                return c.board_location();
            case Macro::kitversion:
                return "2.66";
            case Macro::computertype:
                return c.computer_type_name(u.computer_type());
            case Macro::confname:
                // Loading has lasting effects: the door's conference record and msgbase_dir now
                // belong to the caller's conference. For a number above 200 nothing is loaded, and
                // the name comes from the record already there.
                load_conference(d_, u.conference());
                return d_.conference.name();
            case Macro::date:
                return console::date_text(d_.rtl.date_time(), 'M');
            case Macro::time:
                return console::time_text(d_.rtl.date_time(), 'E');
            case Macro::totalscalls:
            case Macro::todaycalls: {
                // An unreadable BBS.DAT leaves the counter out rather than
                // claim a number of calls.
                BbsDatRecord b;
                if (!read_bbs_dat(d_, b)) return {};
                return m == Macro::totalscalls ? num(b.total_calls()) : num(b.calls_today());
            }
            case Macro::baud:
                return d_.state.startup.local_mode ? Text("Local") : num(u.connect_rate());
            case Macro::moreoff:
            // Both names are taken out of the text and have no other effect here.
            case Macro::moreon:
                return {};
            case Macro::cls:
                // The screens clear while the text is still being expanded, so in "ab@CLS@cd" even
                // the "ab" is sent after the clearing. clear_screen sends its bytes directly and
                // not through the expanding output path, so it cannot re-enter the expansion.
                clear_screen(d_);
                return {};
            default:
                return drop_file_value(m, u);
        }
    }

  private:
    // The macros that show a field of the caller's drop file.
    static Text drop_file_value(Macro m, const DropFileRecord& u) {
        switch (m) {
            case Macro::username:
                return u.user_name();
            case Macro::location:
                return u.user_location();
            case Macro::seclevels:
                return num(u.security_level());
            case Macro::phonenr:
                return u.phone();
            case Macro::lasttime:
                return u.last_time();
            case Macro::lastdate:
                return u.last_date();
            case Macro::lastconf:
                return num(u.last_conference());
            case Macro::mposted:
                return num(u.messages_posted());
            case Macro::mrecived:
                return num(u.messages_received());
            case Macro::ups:
                return num(u.files_uploaded());
            case Macro::downs:
                return num(u.files_downloaded());
            case Macro::ratio:
                return num(u.ratio());
            case Macro::ratiotype:
                return ratio_type_text(u.ratio_type());
            case Macro::timeday:
                return num(u.time_per_day());
            case Macro::topupcps:
                return num(u.best_upload_cps());
            case Macro::topdowncps:
                return num(u.best_download_cps());
            case Macro::downbday:
                return num(u.bytes_downloaded_today());
            case Macro::upk:
                return num(u.bytes_uploaded());
            case Macro::downk:
                return num(u.bytes_downloaded());
            case Macro::calls:
                return num(u.calls());
            case Macro::timeleft:
                return num(u.minutes_left());
            case Macro::nodenr:
                return num(u.node());
            default:
                // A macro that neither switch lists ends here and is replaced by nothing, so a new
                // Macro value needs a case in one of them besides its entry in MACRO_NAMES.
                return {};
        }
    }

    static Text num(int32_t v) { return console::number_text(v); }
    Door& d_;
};

}  // namespace

void expand_text_macros(Door& door, Text& text) {
    DoorMacroValues values(door);
    expand_text_macros(text, values);
}

void load_conference(Door& door, uint8_t k) {
    // The early return leaves the conference record and msgbase_dir of the last load in place.
    if (k > 200) return;
    platform::Rtl& rtl = door.rtl;
    // The mode stays in force after the return, so it also governs a later read_bbs_dat.
    set_file_sharing(door, true, false);
    platform::FileRec f;
    const Text name = host_file_name(door, "CONFER.CFG", false);
    if (!open_records(door, f, name.view(), ConferenceRecord::SIZE, HOST_FILE_ATTEMPTS)) {
        tell_unopened_unless_missing(door, "cannot read the conference list", name.view());
        door.conference.clear();
        door.state.startup.msgbase_dir = "NODIR";
        return;
    }
    // Records count from 0 and conferences from 1: conference 5 is record 4. For 0 and 1 the
    // freshly opened file already stands at the first record.
    if (k > 1) {
        rtl.seek(f, k - 1);
        rtl.io_check();
    }
    rtl.read(f, door.conference.bytes);
    rtl.io_check();
    rtl.close(f);
    rtl.io_check();
    Text dir = door.conference.directory();
    // A directory with no room left for "MSGBASE\" is none: cut, it would
    // name another one.
    if (!dir.empty() && door.conference.has_msgbase() && dir.size() + 8 <= Text::capacity) {
        door.state.startup.msgbase_dir = dir + "MSGBASE\\";
    } else {
        door.state.startup.msgbase_dir = "NODIR";
    }
}

// On false the record has not been filled, so callers must test the result before they use a
// counter.
bool read_bbs_dat(Door& door, BbsDatRecord& record) {
    platform::Rtl& rtl = door.rtl;
    platform::FileRec f;
    const Text name = host_file_name(door, "BBS.DAT", false);
    if (!open_records(door, f, name.view(), BbsDatRecord::SIZE, BBS_DAT_ATTEMPTS)) {
        tell_unopened_unless_missing(door, "cannot read the call counters", name.view());
        return false;
    }
    rtl.read(f, record.bytes);
    rtl.io_check();
    rtl.close(f);
    rtl.io_check();
    return true;
}

}  // namespace runtime
