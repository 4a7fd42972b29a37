// hostsim's web side: what it decides itself from a request that Boost.Beast
// parsed (the file a path names, whether a handshake may go on). Whatever
// the bytes, a file name never leaves the page's directory and the line
// opens only for the page's own origin.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/web/web_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    if (auto name = tools::web::page_file_name(in)) {
        if (name->empty() || name->front() == '.' || name->find('/') != std::string::npos ||
            name->find('\0') != std::string::npos || name->size() > 63)
            std::abort();
    }
    // Path, Host and Origin, split at the first two newlines.
    size_t a = in.find('\n'), b = a == std::string_view::npos ? a : in.find('\n', a + 1);
    if (b == std::string_view::npos) return 0;
    std::string_view path = in.substr(0, a), host = in.substr(a + 1, b - a - 1),
                     origin = in.substr(b + 1);
    using tools::web::Refusal;
    Refusal r = tools::web::check_upgrade(path, host, origin, 0, 16);
    if (r == Refusal::NONE) {
        if (path != "/line" || origin.size() != 7 + host.size() ||
            host.find_first_of("/@?#\\ \r\n") != std::string_view::npos)
            std::abort();
    }
    return 0;
}
