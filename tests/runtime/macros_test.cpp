// The macro engine: matching, replacement from the start of the text, the
// stop at an unknown "@", and the cut at 255.
#include "runtime/macros.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

using platform::Text;
using runtime::Macro;

namespace {

// Answers from the map v, and for a macro without an entry gives its number in angle brackets, so
// an unplanned request shows up in the expanded text. Requests go into asked in order, repeats
// included, which lets a test count them and check their order.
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

// Expands a copy of the text in place and hands back the result. The request log in f is not
// cleared here, so it runs on over several calls.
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
        // The step through unsigned char is needed because tolower is undefined for a negative
        // char.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(runtime::match_macro("@" + name), k) << name;
        // The names in the table hold their own closing "@", which is why one "@" in front makes a
        // whole macro. Text after the closing "@" does not disturb the match, as with "tail" here.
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
    // The first replacement leaves "@USERNAME@'s town", and the search, starting over at the front
    // of the text, finds the macro that came in with the value.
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
    // The value brings its own macro back plus one x, so the text of 10 characters grows by one
    // with each replacement. It stands at 255 after 245 of them; from there the cut drops what
    // sticks out, and the limit on replacements ends the loop.
    f.v[Macro::username] = "@USERNAME@x";
    std::string out = expand(f, "@USERNAME@");
    EXPECT_EQ(out.size(), 255u);
    // The two values turn into each other at the same length, so the limit on replacements is what
    // ends this. Replacement 1 gives "@LOCATION@" and replacement 2 "@USERNAME@" again; ending on
    // "@LOCATION@" therefore needs an odd MAX_MACRO_REPLACEMENTS, and an even one would change the
    // expected text.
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
    // 10 characters become 30 and push 205 along: 235 in all, which still fits.
    EXPECT_EQ(expand(f, "@USERNAME@" + rest), std::string(30, 'N') + rest);
    // Here 240 characters stand before the macro, so 15 of the 30 still fit and the other 15 are
    // cut.
    std::string out = expand(f, std::string(240, 'a') + "@USERNAME@");
    EXPECT_EQ(out, std::string(240, 'a') + std::string(15, 'N'));
}

// --- the door's macros over its records and the host's files ----------------

#include "console/texts.hpp"
#include "runtime/output.hpp"
#include "support/door_pc.hpp"

namespace {

// One raw record of CONFER.CFG. Records joined end to end, with nothing between them, make up the
// file.
std::string conference_record(const std::string& name, const std::string& dir, bool msgbase) {
    runtime::ConferenceRecord r;
    r.set_text(runtime::ConferenceRecord::NAME, name, 16);
    r.set_text(runtime::ConferenceRecord::DIRECTORY, dir);
    r.set_u8(runtime::ConferenceRecord::HAS_MSGBASE, msgbase ? 1 : 0);
    // The size is given because the record may hold zero bytes, at which a string built from the
    // pointer alone would stop.
    return std::string(reinterpret_cast<const char*>(r.bytes), sizeof r.bytes);
}

std::string expand_in(runtime::Door& door, std::string_view s) {
    Text t(s);
    runtime::expand_text_macros(door, t);
    return t.str();
}

}  // namespace

TEST(DoorMacros, EveryMacroHasItsValue) {
    test_support::DoorPc t;
    t.open_caller_port();
    using runtime::DropFileRecord;
    using runtime::HostConfigRecord;
    DropFileRecord& u = t.door.drop;
    HostConfigRecord& c = t.door.config;
    u.set_text(DropFileRecord::USER_NAME, "JOHN DOE");
    u.set_text(DropFileRecord::USER_LOCATION, "Bergen");
    u.set_text(DropFileRecord::PHONE, "555-0100");
    u.set_text(DropFileRecord::LAST_TIME, "21:14");
    u.set_text(DropFileRecord::LAST_DATE, "03-04-95");
    u.set_u16(DropFileRecord::SECURITY_LEVEL, 110);
    u.set_u16(DropFileRecord::LAST_CONFERENCE, 3);
    // 65535 here and 40000 below would come out negative if the fields were read as signed 16-bit
    // numbers; -5 and -4 further down test the opposite mistake.
    u.set_u16(DropFileRecord::MESSAGES_POSTED, 65535);
    u.set_u16(DropFileRecord::MESSAGES_RECEIVED, 12);
    u.set_u16(DropFileRecord::FILES_UPLOADED, 7);
    u.set_u16(DropFileRecord::FILES_DOWNLOADED, 40000);
    u.set_u16(DropFileRecord::RATIO, 5);
    u.set_u16(DropFileRecord::RATIO_TYPE, 1);
    u.set_u16(DropFileRecord::COMPUTER_TYPE, 2);
    u.set_u16(DropFileRecord::TIME_PER_DAY, 90);
    u.set_u16(DropFileRecord::BEST_UPLOAD_CPS, 1650);
    u.set_u16(DropFileRecord::BEST_DOWNLOAD_CPS, 3300);
    u.set_i32(DropFileRecord::BYTES_DOWNLOADED_TODAY, -5);
    u.set_i32(DropFileRecord::BYTES_UPLOADED, 2000000000);
    u.set_i32(DropFileRecord::BYTES_DOWNLOADED, 123456);
    u.set_u16(DropFileRecord::CALLS, 321);
    u.set_i16(DropFileRecord::MINUTES_LEFT, -4);
    u.set_u8(DropFileRecord::NODE, 3);
    u.set_i32(DropFileRecord::CONNECT_RATE, 28800);
    c.set_text(HostConfigRecord::BOARD_NAME, "Fjord BBS");
    c.set_text(HostConfigRecord::SYSOP_NAME, "Sysop Sam");
    c.set_text(HostConfigRecord::BOARD_LOCATION, "Oslo, Norway");
    // The computer names stand 16 bytes apart. COMPUTER_TYPE is 2 above, so the name is looked for
    // 32 bytes into the list, the third place when counting starts at 0.
    c.set_text(HostConfigRecord::COMPUTER_TYPES + 2 * 16, "IBM PC/AT", 15);
    const std::string date = console::date_text(t.rtl.date_time(), 'M').str();
    const std::string time = console::time_text(t.rtl.date_time(), 'E').str();

    struct Case {
        const char* text;
        std::string value;
    } cases[] = {
        {"@USERNAME@", "JOHN DOE"},
        {"@LOCATION@", "Bergen"},
        {"@BOARDNAME@", "Fjord BBS"},
        {"@SYSOP@", "Sysop Sam"},
        {"@BBSLOCATION@", "Oslo, Norway"},
        {"@KITVERSION@", "2.66"},
        {"@SECLEVELS@", "110"},
        {"@PHONENR@", "555-0100"},
        {"@LASTTIME@", "21:14"},
        {"@LASTDATE@", "03-04-95"},
        {"@LASTCONF@", "3"},
        {"@MPOSTED@", "65535"},
        {"@MRECIVED@", "12"},
        {"@UPS@", "7"},
        {"@DOWNS@", "40000"},
        {"@RATIO@", "5"},
        {"@RATIOTYPE@", "files only"},
        {"@COMPUTERTYPE@", "IBM PC/AT"},
        {"@TIMEDAY@", "90"},
        {"@TOPUPCPS@", "1650"},
        {"@TOPDOWNCPS@", "3300"},
        {"@DOWNBDAY@", "-5"},
        {"@UPK@", "2000000000"},
        {"@DOWNK@", "123456"},
        {"@CALLS@", "321"},
        {"@TIMELEFT@", "-4"},
        {"@DATE@", date},
        {"@TIME@", time},
        {"@NODENR@", "3"},
        {"@BAUD@", "28800"},
        {"@MOREOFF@", ""},
        {"@MOREON@", ""},
    };
    for (const Case& k : cases) EXPECT_EQ(expand_in(t.door, k.text), k.value) << k.text;
    // Type 1 is covered by the table above. Its blank place in want keeps the index equal to the
    // type; 4 stands for a type without a name.
    for (uint16_t type : {0, 2, 3, 4}) {
        u.set_u16(DropFileRecord::RATIO_TYPE, type);
        const char* want[] = {"files+bytes", "", "bytes only", "disabled", "unknown"};
        EXPECT_EQ(expand_in(t.door, "@RATIOTYPE@"), want[type]);
    }
    t.door.state.startup.local_mode = true;
    EXPECT_EQ(expand_in(t.door, "@BAUD@"), "Local");
    EXPECT_EQ(t.line.received(), "");  // expanding sends nothing
}

TEST(DoorMacros, ConferencesComeFromTheirRecords) {
    test_support::DoorPc t;
    t.open_caller_port();
    // The second conference has a message base but no directory, the third a directory but no
    // message base. Either lack gives "NODIR"; with both present, the directory gets "MSGBASE\"
    // added.
    t.host.write("CONFER.CFG", conference_record("Main Board", "C:\\MAIN\\", true) +
                                   conference_record("Games", "", true) +
                                   conference_record("Coders", "D:\\CODE\\", false));
    struct Case {
        uint8_t k;
        const char* name;
        const char* msgbase;
    } cases[] = {{0, "Main Board", "C:\\MAIN\\MSGBASE\\"},
                 {1, "Main Board", "C:\\MAIN\\MSGBASE\\"},
                 {2, "Games", "NODIR"},
                 {3, "Coders", "NODIR"},
                 {201, "Coders", "NODIR"}};  // above 200: nothing read, nothing changed
    // The order matters: 201 is expected to show what conference 3 left behind. Number 0 is read
    // as conference 1.
    for (const Case& c : cases) {
        t.door.drop.set_u8(runtime::DropFileRecord::CONFERENCE, c.k);
        EXPECT_EQ(expand_in(t.door, "[@CONFNAME@]"), std::string("[") + c.name + "]") << int(c.k);
        // msgbase_dir is set as a side effect of asking for the conference name.
        EXPECT_EQ(t.door.state.startup.msgbase_dir, c.msgbase) << int(c.k);
    }
    t.host.remove("CONFER.CFG");
    t.door.drop.set_u8(runtime::DropFileRecord::CONFERENCE, 2);
    // "Coders" was the last name read. A missing file empties it, unlike a number above 200, which
    // leaves it standing.
    EXPECT_EQ(expand_in(t.door, "[@CONFNAME@]"), "[]");
    EXPECT_EQ(t.door.state.startup.msgbase_dir, "NODIR");
}

TEST(DoorMacros, CallCountersAreReadAfreshFromBbsDat) {
    test_support::DoorPc t;
    t.open_caller_port();
    // Without BBS.DAT the counters are left out and the rest is expanded.
    EXPECT_EQ(expand_in(t.door, "[@TOTALSCALLS@/@TODAYCALLS@] @KITVERSION@"), "[/] 2.66");
    runtime::BbsDatRecord b;
    b.set_i32(runtime::BbsDatRecord::TOTAL_CALLS, 104857);
    b.set_u16(runtime::BbsDatRecord::CALLS_TODAY, 42);
    std::string bytes(reinterpret_cast<const char*>(b.bytes), sizeof b.bytes);
    t.host.write("BBS.DAT", bytes);
    EXPECT_EQ(expand_in(t.door, "@TOTALSCALLS@ calls, @TODAYCALLS@ today"),
              "104857 calls, 42 today");
    b.set_u16(runtime::BbsDatRecord::CALLS_TODAY, 43);
    t.host.write("BBS.DAT", std::string(reinterpret_cast<const char*>(b.bytes), sizeof b.bytes));
    EXPECT_EQ(expand_in(t.door, "@TODAYCALLS@"), "43");
}

// CONFER.CFG and BBS.DAT that are there but no files (FIFOs here) are told,
// one line each time they are asked for, and read as missing ones; missing
// ones are not told.
TEST(DoorMacros, HostFilesThatAreNotFilesAreToldAndReadAsMissing) {
    test_support::DoorPc t;
    t.open_caller_port();
    // A plain open of a FIFO for reading waits for a writer, and there is none, so a reader that
    // did not look at the kind of file first would hang here.
    for (const char* name : {"CONFER.CFG", "BBS.DAT"})
        ASSERT_EQ(::mkfifo((t.host.path() / name).c_str(), 0600), 0);
    const std::string dir(t.door.state.startup.host_dir.view());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(expand_in(t.door, "[@CONFNAME@][@TOTALSCALLS@]"), "[][]");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(t.door.state.startup.msgbase_dir, "NODIR");
    std::string shown = dir;
    // A host directory beginning with "/" is told with forward slashes throughout: "/srv/bbs\"
    // appears as "/srv/bbs/". Another form is told as it stands.
    if (!shown.empty() && shown[0] == '/') std::replace(shown.begin(), shown.end(), '\\', '/');
    EXPECT_EQ(err, "vorlix: cannot read the conference list " + shown +
                       "CONFER.CFG (not a regular file)\n"
                       "vorlix: cannot read the call counters " +
                       shown + "BBS.DAT (not a regular file)\n");
    for (const char* name : {"CONFER.CFG", "BBS.DAT"}) t.host.remove(name);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(expand_in(t.door, "[@CONFNAME@][@TOTALSCALLS@]"), "[][]");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}
