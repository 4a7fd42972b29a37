// What hostsim's web side decides from a WebSocket handshake itself, once
// libwebsockets has parsed it: the path, whether the page that asks is our
// own, and room for one more caller.
#pragma once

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

}  // namespace tools::web
