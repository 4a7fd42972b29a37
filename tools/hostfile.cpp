// hostfile: makes and reads the host BBS's files the door uses, field by
// field: the drop file (PCEDOOR.DAn), the host configuration (EXPRESS.CFn),
// the conference list (CONFER.CFG) and the call counters (BBS.DAT).
//
//   hostfile set KIND FILE [--record N] FIELD=VALUE...
//   hostfile show KIND FILE [--record N]
//   hostfile fields KIND
//
// KIND is drop, config, conference or bbsdat. "set" creates the file when it
// is missing and otherwise changes only the named fields of the record, so
// every other byte stays as it was. Text values take \xNN for any byte
// (\x1B for ESC) and \\ for a backslash; "show" writes them the same way.
// Records count from 1, as conferences do (record 1 is the first, and
// CONFER.CFG's record k is conference k); "set" adds a record only when it
// is the one right after the last.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/door.hpp"

namespace {

using runtime::BbsDatRecord;
using runtime::ConferenceRecord;
using runtime::DropFileRecord;
using runtime::HostConfigRecord;

enum class Type { text, u8, u16, i16, i32 };

struct Field {
    std::string name;
    std::size_t offset;
    Type type;
    std::size_t width = 0;  // text: most characters (0: up to 255)
};

struct Kind {
    const char* name;
    std::size_t size;
    std::vector<Field> fields;
};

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

std::vector<Kind> kinds() {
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

[[noreturn]] void usage(const std::string& why = {}) {
    if (!why.empty()) std::cerr << "hostfile: " << why << "\n";
    std::cerr << "usage: hostfile set KIND FILE [--record N] FIELD=VALUE...\n"
                 "       hostfile show KIND FILE [--record N]\n"
                 "       hostfile fields KIND\n"
                 "KIND: drop, config, conference, bbsdat\n";
    std::exit(2);
}

std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else if (s[i] == '\\' && i + 3 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X') &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string escape(std::string_view s) {
    std::string out;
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

// One record's bytes inside the file image, as a record of the kind's size.
struct Image {
    std::vector<uint8_t> bytes;
    std::size_t at = 0;
    std::size_t size = 0;

    runtime::RawRecord<15211> view() const {  // the largest record fits
        runtime::RawRecord<15211> r;
        for (std::size_t i = 0; i < size && at + i < bytes.size(); ++i) r.bytes[i] = bytes[at + i];
        return r;
    }
    void store(const runtime::RawRecord<15211>& r) {
        if (bytes.size() < at + size) bytes.resize(at + size, 0);
        for (std::size_t i = 0; i < size; ++i) bytes[at + i] = r.bytes[i];
    }
};

std::string show_field(const runtime::RawRecord<15211>& r, const Field& f) {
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

void set_field(runtime::RawRecord<15211>& r, const Field& f, const std::string& value,
               std::size_t record_size) {
    if (f.type == Type::text) {
        std::string v = unescape(value);
        std::size_t room =
            std::min<std::size_t>(f.width ? f.width : 255, record_size - f.offset - 1);
        if (v.size() > room) {
            std::cerr << "hostfile: " << f.name << " holds at most " << room
                      << " characters; cut\n";
        }
        r.set_text(f.offset, v, room);
        return;
    }
    char* end = nullptr;
    long long n = std::strtoll(value.c_str(), &end, 0);
    if (value.empty() || *end != '\0') usage(f.name + ": not a number: " + value);
    struct Range {
        long long lo, hi;
    } range = f.type == Type::u8    ? Range{0, 255}
              : f.type == Type::u16 ? Range{0, 65535}
              : f.type == Type::i16 ? Range{-32768, 32767}
                                    : Range{INT32_MIN, UINT32_MAX};
    if (n < range.lo || n > range.hi) usage(f.name + ": out of range: " + value);
    switch (f.type) {
        case Type::u8:
            r.set_u8(f.offset, static_cast<uint8_t>(n));
            break;
        case Type::u16:
        case Type::i16:
            r.set_u16(f.offset, static_cast<uint16_t>(n));
            break;
        default:
            r.set_i32(f.offset, static_cast<int32_t>(static_cast<uint32_t>(n)));
            break;
    }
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

[[noreturn]] void fail(const std::string& why) {
    std::cerr << "hostfile: " << why << "\n";
    std::exit(1);
}

// The file's bytes; empty when it does not exist (set makes it). A
// directory or a file that cannot be read is an error, never "empty".
std::vector<uint8_t> read_image(const std::string& path, bool must_exist) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    if (fs::is_directory(st)) fail(path + " is a directory");
    if (!fs::exists(st)) {
        if (must_exist) fail("cannot read " + path + ": no such file");
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path);
    std::vector<uint8_t> bytes;
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0)
        bytes.insert(bytes.end(), buf, buf + in.gcount());
    if (in.bad()) fail("cannot read " + path);
    return bytes;
}

int run(const std::vector<std::string>& args);

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

namespace {

int run(const std::vector<std::string>& args) {
    if (args.size() < 2) usage();
    const std::string command = args[0];
    std::vector<Kind> all = kinds();
    const Kind* kind = nullptr;
    for (const Kind& k : all)
        if (args[1] == k.name) kind = &k;
    if (!kind) usage("unknown kind: " + args[1]);

    if (command == "fields") {
        for (const Field& f : kind->fields)
            std::cout << f.name << " @" << f.offset << " " << type_name(f) << "\n";
        return 0;
    }
    if (command != "show" && command != "set") usage("unknown command: " + command);
    if (args.size() < 3) usage();
    const std::string path = args[2];
    std::size_t record = 0;  // from 1; 0: every record for show, the first for set
    std::vector<std::string> assignments;
    for (std::size_t i = 3; i < args.size(); ++i) {
        if (args[i] == "--record") {
            const std::string v = i + 1 < args.size() ? args[++i] : "";
            if (v.empty() || v.size() > 6 ||
                v.find_first_not_of("0123456789") != std::string::npos || std::stoul(v) == 0)
                usage(
                    "--record counts from 1 (the first record); it takes a record number from 1, "
                    "not \"" +
                    v + "\"");
            record = std::stoul(v);
        } else {
            assignments.push_back(args[i]);
        }
    }

    Image img;
    img.size = kind->size;
    img.bytes = read_image(path, command == "show");
    const std::size_t count = (img.bytes.size() + kind->size - 1) / kind->size;

    if (command == "show") {
        if (record > std::max<std::size_t>(count, 1))
            fail(path + " has " + std::to_string(count) + " record(s); there is no record " +
                 std::to_string(record));
        std::size_t first = record ? record : 1;
        std::size_t last = record ? record : std::max<std::size_t>(count, 1);
        if (img.bytes.size() % kind->size)
            std::cout << "# " << path << ": " << img.bytes.size()
                      << " bytes, not a whole number of " << kind->size << "-byte records\n";
        for (std::size_t n = first; n <= last; ++n) {
            img.at = (n - 1) * kind->size;
            if (last > first) std::cout << "[record " << n << "]\n";
            auto r = img.view();
            for (const Field& f : kind->fields)
                std::cout << f.name << "=" << show_field(r, f) << "\n";
        }
        return 0;
    }

    if (record == 0) record = 1;
    if (record > count + 1)
        fail(path + " has " + std::to_string(count) + " record(s); record " +
             std::to_string(record) + " would leave a gap (the next one is " +
             std::to_string(count + 1) + ")");
    if (record == count + 1 && count > 0)
        std::cerr << "hostfile: record " << record << " added to " << path << "\n";
    img.at = (record - 1) * kind->size;
    auto r = img.view();
    for (const std::string& a : assignments) {
        auto eq = a.find('=');
        if (eq == std::string::npos) usage("not FIELD=VALUE: " + a);
        std::string name = a.substr(0, eq);
        const Field* field = nullptr;
        for (const Field& f : kind->fields)
            if (f.name == name) field = &f;
        if (!field)
            usage("no field " + name + " in " + kind->name + " (see: hostfile fields " +
                  kind->name + ")");
        set_field(r, *field, a.substr(eq + 1), kind->size);
    }
    img.store(r);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(img.bytes.data()),
              static_cast<std::streamsize>(img.bytes.size()));
    if (!out) fail("cannot write " + path);
    return 0;
}

}  // namespace
