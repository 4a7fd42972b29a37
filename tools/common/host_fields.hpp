// The host BBS's files field by field, for the tools around the door: the
// drop file (PCEDOOR.DAn), the host configuration (EXPRESS.CFn), the
// conference list (CONFER.CFG) and the call counters (BBS.DAT), each field
// by name over the runtime's own record layout.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/door.hpp"

namespace tools {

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
    const Field* field(std::string_view name) const;
};

// drop, config, conference, bbsdat.
const std::vector<Kind>& kinds();
const Kind* find_kind(std::string_view name);

// Text values take \xNN for any byte and \\ for a backslash.
std::string unescape(const std::string& s);
std::string escape(std::string_view s);

// The largest record; every kind's record fits.
using AnyRecord = runtime::RawRecord<runtime::HostConfigRecord::SIZE>;

// A field's value as "show" writes it: texts quoted and escaped.
std::string show_field(const AnyRecord& r, const Field& f);
// Stores value (a number, or an escaped text) in the field; answers an
// error, or empty. A text too long for its field is cut, and said in note.
std::string set_field(AnyRecord& r, const Field& f, const std::string& value,
                      std::size_t record_size, std::string* note = nullptr);

// One record's bytes inside a file's image.
struct Image {
    std::vector<uint8_t> bytes;
    std::size_t at = 0;
    std::size_t size = 0;

    AnyRecord view() const;
    void store(const AnyRecord& r);
};

// A field's type as "fields" shows it: text[30], u8, u16, i16, i32.
std::string type_name(const Field& f);

// The file's bytes; empty when it does not exist (and must_exist is not
// set). A directory or a file that cannot be read is an error, said in
// error, never "empty".
std::vector<uint8_t> read_image(const std::string& path, bool must_exist, std::string* error);
// Answers an error, or empty.
std::string write_image(const std::string& path, const std::vector<uint8_t>& bytes);

using Assignment = std::pair<std::string, std::string>;  // field name, value
// Sets the named fields of record `record` (from 1) of the file at path,
// making the file when it is missing; every other byte stays as it was. A
// record may be added only right after the last. Answers an error, or
// empty; notes of cut texts and added records go to notes.
std::string set_fields(const Kind& kind, const std::string& path, std::size_t record,
                       const std::vector<Assignment>& assignments,
                       std::vector<std::string>* notes = nullptr);

// The first record of the file at path (zeros where the file is short or
// missing).
template <std::size_t N>
void read_record(const std::string& path, runtime::RawRecord<N>& r) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    r.clear();
    if (!bytes.empty()) std::memcpy(r.bytes, bytes.data(), std::min(bytes.size(), N));
}

}  // namespace tools
