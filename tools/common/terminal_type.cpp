/*
 * Judges by the terminal type's name alone whether it takes UTF-8; an empty or unlisted name gives
 * false.
 */
#include "tools/common/terminal_type.hpp"

#include <cctype>

namespace tools {

bool speaks_utf8(const std::string& type) {
    std::string t;
    for (char ch : type) t += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Found anywhere in the name, so ansi-utf8 passes without a listed prefix.
    if (t.find("utf") != std::string::npos) return true;
    for (const char* prefix :
         {"xterm", "rxvt", "screen", "tmux", "linux", "putty", "konsole", "gnome", "alacritty",
          "kitty", "foot", "iterm", "wezterm", "vte", "vt100", "vt102", "vt220"})
        if (t.rfind(prefix, 0) == 0) return true;
    return false;
}

}  // namespace tools
