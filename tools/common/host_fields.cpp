/*
 * Reads and changes fixed-size records in the host's binary files through tables that tie a field
 * name to an offset, a type and a text width. set_fields carries a whole edit: it loads the file
 * into an Image, copies one record out with view, applies the assignments through Kind::field and
 * set_field, puts the record back with store and rewrites the file. Errors travel as text, empty
 * meaning success, and one met before the final write leaves the file as it was. The tables are
 * built once, on first use, and stay constant.
 */
#include "tools/common/host_fields.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tools {

namespace {

using runtime::BbsDatRecord;
using runtime::ConferenceRecord;
using runtime::DropFileRecord;
using runtime::HostConfigRecord;

// Built in three steps so that the numbered marks keep their place between two fixed lists; the
// vector's order is the order in which a caller walking the fields meets them.
std::vector<Field> drop_fields() {
    using D = DropFileRecord;
    std::vector<Field> f = {
        {"user_name", D::USER_NAME, Type::text, D::USER_NAME_LEN},
        {"user_location", D::USER_LOCATION, Type::text, D::USER_LOCATION_LEN},
        {"account_text", D::ACCOUNT_TEXT, Type::text, D::ACCOUNT_TEXT_LEN},
        {"phone", D::PHONE, Type::text, D::PHONE_LEN},
        {"last_time", D::LAST_TIME, Type::text, D::LAST_TIME_LEN},
        {"last_date", D::LAST_DATE, Type::text, D::LAST_DATE_LEN},
        {"first_date", D::FIRST_DATE, Type::text, D::FIRST_DATE_LEN},
        {"birth_date", D::BIRTH_DATE, Type::text, D::BIRTH_DATE_LEN},
        {"messages_posted", D::MESSAGES_POSTED, Type::u16},
        {"messages_received", D::MESSAGES_RECEIVED, Type::u16},
        {"security_level", D::SECURITY_LEVEL, Type::u16},
        {"last_conference", D::LAST_CONFERENCE, Type::u16},
        {"calls", D::CALLS, Type::u16},
        {"files_uploaded", D::FILES_UPLOADED, Type::u16},
        {"files_downloaded", D::FILES_DOWNLOADED, Type::u16},
        {"ratio", D::RATIO, Type::u16},
        {"ratio_type", D::RATIO_TYPE, Type::u16},
        {"page_length", D::PAGE_LENGTH, Type::u16},
        {"computer_type", D::COMPUTER_TYPE, Type::u16},
        {"time_per_day", D::TIME_PER_DAY, Type::u16},
        {"host_count", D::HOST_COUNT, Type::u16},
        {"bytes_downloaded_today", D::BYTES_DOWNLOADED_TODAY, Type::i32},
        {"host_byte_count", D::HOST_BYTE_COUNT, Type::i32},
        {"bytes_uploaded", D::BYTES_UPLOADED, Type::i32},
        {"bytes_downloaded", D::BYTES_DOWNLOADED, Type::i32},
    };
    // Names count from 1 but the offset array from 0: mark1 uses ACCOUNT_MARKS[0] and mark12 uses
    // ACCOUNT_MARKS[11].
    for (int k = 1; k <= 12; ++k)
        f.push_back({"mark" + std::to_string(k), D::ACCOUNT_MARKS[k - 1], Type::u8});
    std::vector<Field> rest = {
        {"kill_user", D::KILL_USER, Type::u8},
        {"vip", D::VIP, Type::u8},
        {"comment", D::COMMENT, Type::text, D::COMMENT_LEN},
        {"bytes_uploaded_week", D::BYTES_UPLOADED_WEEK, Type::i32},
        {"bytes_downloaded_week", D::BYTES_DOWNLOADED_WEEK, Type::i32},
        {"best_upload_cps", D::BEST_UPLOAD_CPS, Type::u16},
        {"best_download_cps", D::BEST_DOWNLOAD_CPS, Type::u16},
        {"byte_credit", D::BYTE_CREDIT, Type::i32},
        {"file_credit", D::FILE_CREDIT, Type::i16},
        {"bytes_uploaded_month", D::BYTES_UPLOADED_MONTH, Type::i32},
        {"bytes_downloaded_month", D::BYTES_DOWNLOADED_MONTH, Type::i32},
        {"chat_request", D::CHAT_REQUEST, Type::u8},
        {"comm_port", D::COMM_PORT, Type::u8},
        {"connect_rate", D::CONNECT_RATE, Type::i32},
        {"lock_rate", D::LOCK_RATE, Type::i32},
        {"conference", D::CONFERENCE, Type::u8},
        {"node", D::NODE, Type::u8},
        {"minutes_left", D::MINUTES_LEFT, Type::i16},
        {"ansi", D::ANSI, Type::u8},
        {"local_call", D::LOCAL_CALL, Type::u8},
        {"comm_driver", D::COMM_DRIVER, Type::u8},
        {"host_number", D::HOST_NUMBER, Type::u8},
    };
    f.insert(f.end(), rest.begin(), rest.end());
    return f;
}

// A text entry without a width keeps the default 0, which set_field and type_name read as 255. The
// computer-type names lie COMPUTER_TYPE_LEN + 1 bytes apart, one byte more than their characters,
// so name 3 starts 3 * (COMPUTER_TYPE_LEN + 1) bytes after the first.
std::vector<Field> config_fields() {
    using C = HostConfigRecord;
    std::vector<Field> f = {
        {"board_name", C::BOARD_NAME, Type::text, C::BOARD_NAME_LEN},
        {"sysop_name", C::SYSOP_NAME, Type::text},
        {"display_dir", C::DISPLAY_DIR, Type::text},
    };
    for (int k = 1; k <= 6; ++k)
        f.push_back({"color" + std::to_string(k), C::COLORS[k - 1], Type::text, C::COLOR_LEN});
    f.push_back({"port_irq", C::PORT_IRQ, Type::u8});
    f.push_back({"port_base", C::PORT_BASE, Type::u16});
    f.push_back({"board_location", C::BOARD_LOCATION, Type::text});
    // The computer-type names the door may index; more are set by number.
    for (int k = 0; k < 10; ++k)
        f.push_back({"computer_type_name" + std::to_string(k),
                     C::COMPUTER_TYPES + static_cast<std::size_t>(k) * (C::COMPUTER_TYPE_LEN + 1),
                     Type::text, C::COMPUTER_TYPE_LEN});
    return f;
}

std::vector<Kind> make_kinds() {
    using C = ConferenceRecord;
    using B = BbsDatRecord;
    return {
        {"drop", DropFileRecord::SIZE, drop_fields()},
        {"config", HostConfigRecord::SIZE, config_fields()},
        {"conference",
         C::SIZE,
         {{"name", C::NAME, Type::text, C::NAME_LEN},
          {"directory", C::DIRECTORY, Type::text},
          {"has_msgbase", C::HAS_MSGBASE, Type::u8}}},
        {"bbsdat",
         B::SIZE,
         {{"total_calls", B::TOTAL_CALLS, Type::i32}, {"calls_today", B::CALLS_TODAY, Type::u16}}},
    };
}

}  // namespace

// Matches the exact name, case included. The pointer leads into this Kind's own vector, so it must
// not outlive the Kind.
const Field* Kind::field(std::string_view want) const {
    for (const Field& f : fields)
        if (f.name == want) return &f;
    return nullptr;
}

const std::vector<Kind>& kinds() {
    // A function-local static is built on the first call and lives to the end of the program, so
    // pointers from find_kind and from field on these kinds stay valid.
    static const std::vector<Kind> all = make_kinds();
    return all;
}

const Kind* find_kind(std::string_view name) {
    for (const Kind& k : kinds())
        if (name == k.name) return &k;
    return nullptr;
}

// Undoes escape: unescape(escape(s)) gives s back for any bytes. A backslash that starts neither
// known form is kept as it stands, so malformed input is never an error.
std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The double backslash is tested first and taken whole, so an escaped backslash followed
        // by x41 stays those characters and does not turn into the letter A.
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else if (s[i] == '\\' && i + 3 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X') &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
            // Skips three of the four characters; the loop's own step skips the last.
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string escape(std::string_view s) {
    std::string out;
    // Taken as unsigned so that bytes from 0x80 up compare as 128 to 255 and print as two hex
    // digits: 0xE9 becomes \xE9, not a sign-extended value.
    for (unsigned char c : s) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

AnyRecord Image::view() const {
    // AnyRecord is as large as the largest kind, so a smaller record fills only its front. The
    // second bound stops at the end of a file whose last record is incomplete or not there yet.
    AnyRecord r;
    for (std::size_t i = 0; i < size && at + i < bytes.size(); ++i) r.bytes[i] = bytes[at + i];
    return r;
}

void Image::store(const AnyRecord& r) {
    // Zero-fills up to the end of this record, which is how an added record or a short last one
    // gets its full length.
    if (bytes.size() < at + size) bytes.resize(at + size, 0);
    // Copies size bytes, not the whole AnyRecord, whose tail would otherwise overwrite the records
    // that follow.
    for (std::size_t i = 0; i < size; ++i) bytes[at + i] = r.bytes[i];
}

std::string show_field(const AnyRecord& r, const Field& f) {
    switch (f.type) {
        case Type::text:
            return "\"" + escape(r.text(f.offset, f.width).view()) + "\"";
        case Type::u8:
            return std::to_string(r.u8(f.offset));
        case Type::u16:
            return std::to_string(r.u16(f.offset));
        case Type::i16:
            return std::to_string(r.i16(f.offset));
        case Type::i32:
            return std::to_string(r.i32(f.offset));
    }
    return {};
}

// Checks come before the store, so a refused number leaves the record unchanged. A text is not
// refused for its length.
std::string set_field(AnyRecord& r, const Field& f, const std::string& value,
                      std::size_t record_size, std::string* note) {
    if (f.type == Type::text) {
        // Unescaped before it is measured, so \x41 counts as one character against the room.
        std::string v = unescape(value);
        // The text must also end inside the record, with one byte set aside besides its
        // characters: width 0 at offset 200 of a 300-byte record gives min(255, 99) = 99.
        std::size_t room =
            std::min<std::size_t>(f.width ? f.width : 255, record_size - f.offset - 1);
        if (v.size() > room && note)
            *note = f.name + " holds at most " + std::to_string(room) + " characters; cut";
        r.set_text(f.offset, v, room);
        return {};
    }
    char* end = nullptr;
    errno = 0;
    // Base 0 takes the prefix into account: 0x1F is 31 and 010 is octal, 8.
    long long n = std::strtoll(value.c_str(), &end, 0);
    // An empty value needs its own test, since strtoll then stops at the terminator just as after
    // a good number. Trailing characters, as in 12a, are refused.
    if (value.empty() || *end != '\0' || errno == ERANGE) return f.name + ": not a number: " + value;
    // An i32 field also takes the unsigned half of the range, so 4294967295 is accepted, stored as
    // the same 32 bits and shown again as -1.
    struct Range {
        long long lo, hi;
    } range = f.type == Type::u8    ? Range{0, 255}
              : f.type == Type::u16 ? Range{0, 65535}
              : f.type == Type::i16 ? Range{-32768, 32767}
                                    : Range{INT32_MIN, UINT32_MAX};
    if (n < range.lo || n > range.hi) return f.name + ": out of range: " + value;
    switch (f.type) {
        case Type::u8:
            r.set_u8(f.offset, static_cast<uint8_t>(n));
            break;
        case Type::u16:
        // Both 16-bit types share one setter because the bits are the same: -2 is stored as 65534
        // and read back as -2 through i16.
        case Type::i16:
            r.set_u16(f.offset, static_cast<uint16_t>(n));
            break;
        default:
            r.set_i32(f.offset, static_cast<int32_t>(static_cast<uint32_t>(n)));
            break;
    }
    return {};
}

std::string type_name(const Field& f) {
    switch (f.type) {
        case Type::text:
            return "text[" + std::to_string(f.width ? f.width : 255) + "]";
        case Type::u8:
            return "u8";
        case Type::u16:
            return "u16";
        case Type::i16:
            return "i16";
        case Type::i32:
            return "i32";
    }
    return {};
}

std::vector<uint8_t> read_image(const std::string& path, bool must_exist, std::string* error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    // Tested before opening, because on Linux a directory can open as a stream and fail only when
    // read.
    if (fs::is_directory(st)) {
        *error = path + " is a directory";
        return {};
    }
    if (!fs::exists(st)) {
        if (must_exist) *error = "cannot read " + path + ": no such file";
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path;
        return {};
    }
    std::vector<uint8_t> bytes;
    char buf[65536];
    // The last read usually falls short and fails, yet gcount still tells what arrived: 70000
    // bytes come as 65536, then 4464, then 0, which ends the loop.
    while (in.read(buf, sizeof buf) || in.gcount() > 0)
        bytes.insert(bytes.end(), buf, buf + in.gcount());
    // Reaching the end sets the fail bit as well, so only the bad bit marks a real read error.
    if (in.bad()) *error = "cannot read " + path;
    return bytes;
}

std::string write_image(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closed before the test because buffered bytes may reach the disk only now, and a failure
    // then shows in the stream's state.
    out.close();
    if (!out) return "cannot write " + path;
    return {};
}

// Assignments apply in order to a copy of the record, so a name given twice keeps its last value.
// An empty list still writes the file, creating it or filling up its short record.
std::string set_fields(const Kind& kind, const std::string& path, std::size_t record,
                       const std::vector<Assignment>& assignments,
                       std::vector<std::string>* notes) {
    std::string err;
    Image img;
    img.size = kind.size;
    img.bytes = read_image(path, false, &err);
    if (!err.empty()) return err;
    // Rounds up, so an incomplete last record counts: 250 bytes at 100 a record make 3, record 4
    // may be added at byte 300, and record 5 is refused.
    const std::size_t count = (img.bytes.size() + kind.size - 1) / kind.size;
    // Record 0 is taken as the first; without this, the subtraction for the position would wrap
    // around.
    if (record == 0) record = 1;
    if (record > count + 1)
        return path + " has " + std::to_string(count) + " record(s); record " +
               std::to_string(record) + " would leave a gap (the next one is " +
               std::to_string(count + 1) + ")";
    // The first record of a new or empty file is made without a note.
    if (record == count + 1 && count > 0 && notes)
        notes->push_back("record " + std::to_string(record) + " added to " + path);
    img.at = (record - 1) * kind.size;
    AnyRecord r = img.view();
    for (const auto& [name, value] : assignments) {
        const Field* field = kind.field(name);
        if (!field)
            return "no field " + name + " in " + kind.name + " (see: hostfile fields " +
                   kind.name + ")";
        std::string note;
        err = set_field(r, *field, value, kind.size, &note);
        if (!err.empty()) return err;
        if (!note.empty() && notes) notes->push_back(note);
    }
    img.store(r);
    return write_image(path, img.bytes);
}

}  // namespace tools
