#include "tools/web/web_checks.hpp"

#include <cctype>

namespace tools::web {
namespace {

bool same_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A Host header is a name or address with an optional port: nothing that
// could make "http://" + host mean another origin.
bool plain_host(std::string_view host) {
    if (host.empty()) return false;
    for (char c : host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
              c == '[' || c == ']'))
            return false;
    return true;
}

}  // namespace

Refusal check_upgrade(std::string_view path, std::string_view host, std::string_view origin,
                      int callers, int limit) {
    if (path != LINE_PATH) return Refusal::PATH;
    // The page is served as http://HOST/, so its origin is exactly that; a
    // page of any other site, or no page at all, is refused.
    constexpr std::string_view SCHEME = "http://";
    if (!plain_host(host) || origin.size() != SCHEME.size() + host.size() ||
        !same_ascii(origin.substr(0, SCHEME.size()), SCHEME) ||
        !same_ascii(origin.substr(SCHEME.size()), host))
        return Refusal::ORIGIN;
    if (callers >= limit) return Refusal::FULL;
    return Refusal::NONE;
}

const char* refusal_text(Refusal r) {
    switch (r) {
        case Refusal::NONE:
            return "accepted";
        case Refusal::PATH:
            return "no such WebSocket";
        case Refusal::ORIGIN:
            return "not our page's origin";
        case Refusal::FULL:
            return "too many web callers";
    }
    return "?";
}

std::optional<std::string> page_file_name(std::string_view target) {
    std::string_view name = target.substr(0, target.find_first_of("?#"));
    if (name == "/") name = "/index.html";
    if (name.size() < 2 || name.size() > 64 || name[0] != '/' || name[1] == '.') return std::nullopt;
    name.remove_prefix(1);
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'))
            return std::nullopt;
    return std::string(name);
}

}  // namespace tools::web
