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
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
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

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2) usage();
    const std::string command = args[0];
    const Kind* kind = find_kind(args[1]);
    if (!kind) usage("unknown kind: " + args[1]);

    if (command == "fields") {
        for (const Field& f : kind->fields) std::cout << f.name << " @" << f.offset << "\n";
        return 0;
    }
    if (args.size() < 3) usage();
    const std::string path = args[2];
    long record = -1;  // every record for show; the first for set
    std::vector<std::string> assignments;
    for (std::size_t i = 3; i < args.size(); ++i) {
        if (args[i] == "--record" && i + 1 < args.size()) {
            record = std::strtol(args[++i].c_str(), nullptr, 10);
            if (record < 0) usage("--record takes 0 or more");
        } else {
            assignments.push_back(args[i]);
        }
    }

    Image img;
    img.size = kind->size;
    {
        std::ifstream in(path, std::ios::binary);
        if (in)
            img.bytes.assign(std::istreambuf_iterator<char>(in), {});
        else if (command == "show")
            usage("cannot read " + path);
    }

    if (command == "show") {
        std::size_t count = (img.bytes.size() + kind->size - 1) / kind->size;
        if (count == 0) count = 1;
        std::size_t first = record >= 0 ? static_cast<std::size_t>(record) : 0;
        std::size_t last = record >= 0 ? first + 1 : count;
        if (img.bytes.size() % kind->size)
            std::cout << "# " << path << ": " << img.bytes.size()
                      << " bytes, not a whole number of " << kind->size << "-byte records\n";
        for (std::size_t n = first; n < last; ++n) {
            img.at = n * kind->size;
            if (last - first > 1) std::cout << "[record " << n << "]\n";
            auto r = img.view();
            for (const Field& f : kind->fields)
                std::cout << f.name << "=" << show_field(r, f) << "\n";
        }
        return 0;
    }
    if (command != "set") usage("unknown command: " + command);

    std::vector<Assignment> fields;
    for (const std::string& a : assignments) {
        auto eq = a.find('=');
        if (eq == std::string::npos) usage("not FIELD=VALUE: " + a);
        fields.emplace_back(a.substr(0, eq), a.substr(eq + 1));
        if (!kind->field(fields.back().first))
            usage("no field " + fields.back().first + " in " + kind->name +
                  " (see: hostfile fields " + kind->name + ")");
    }
    std::vector<std::string> notes;
    std::string err = set_fields(*kind, path, record, fields, &notes);
    for (const std::string& n : notes) std::cerr << "hostfile: " << n << "\n";
    if (err.starts_with("cannot write")) {
        std::cerr << "hostfile: " << err << "\n";
        return 1;
    }
    if (!err.empty()) usage(err);
    return 0;
}
