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
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "tools/common/host_fields.hpp"

namespace {

using namespace tools;

[[noreturn]] void usage(const std::string& why = {}) {
    if (!why.empty()) std::cerr << "hostfile: " << why << "\n";
    std::cerr << "usage: hostfile set KIND FILE [--record N] FIELD=VALUE...\n"
                 "       hostfile show KIND FILE [--record N]\n"
                 "       hostfile fields KIND\n"
                 "KIND: drop, config, conference, bbsdat\n";
    std::exit(2);
}

[[noreturn]] void fail(const std::string& why) {
    std::cerr << "hostfile: " << why << "\n";
    std::exit(1);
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
    const Kind* kind = find_kind(args[1]);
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
    std::string error;
    img.bytes = read_image(path, command == "show", &error);
    if (!error.empty()) fail(error);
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

    // Every assignment is checked before the file is touched.
    std::vector<Assignment> fields;
    AnyRecord scratch;
    for (const std::string& a : assignments) {
        auto eq = a.find('=');
        if (eq == std::string::npos) usage("not FIELD=VALUE: " + a);
        fields.emplace_back(a.substr(0, eq), a.substr(eq + 1));
        const Field* field = kind->field(fields.back().first);
        if (!field)
            usage("no field " + fields.back().first + " in " + kind->name +
                  " (see: hostfile fields " + kind->name + ")");
        std::string bad = set_field(scratch, *field, fields.back().second, kind->size);
        if (!bad.empty()) usage(bad);
    }
    std::vector<std::string> notes;
    std::string err = set_fields(*kind, path, record, fields, &notes);
    for (const std::string& n : notes) std::cerr << "hostfile: " << n << "\n";
    if (!err.empty()) fail(err);
    return 0;
}

}  // namespace
