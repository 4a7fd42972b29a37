// What hostsim's web side decides from a request itself, once Boost.Beast
// has parsed it: which of the page's files a path names, and whether a
// WebSocket handshake may go on (the path, whether the page that asks is
// our own, room for one more caller).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tools::web {

enum class Refusal { NONE, PATH, ORIGIN, FULL };

// The WebSocket's path on the board.
inline constexpr std::string_view LINE_PATH = "/line";

// Whether an upgrade to the line may go on: the path, the Host and Origin
// headers as sent (empty when absent), and the callers already on.
Refusal check_upgrade(std::string_view path, std::string_view host, std::string_view origin,
                      int callers, int limit);

const char* refusal_text(Refusal r);

// The file of the page's directory a request's target names ("/" is
// index.html; a query is ignored): a plain name only, nothing above the
// directory, no hidden file, no sub-directory. Nothing for anything else.
std::optional<std::string> page_file_name(std::string_view target);

}  // namespace tools::web
