/*
 * Fills a PcSettings from the VORLIX_* variables through a single lookup function. A value that
 * fails its check adds a line to errors and leaves the default in place, so reading goes on and
 * all such problems are collected in one pass. COM and clock settings are copied as text without a
 * check.
 */
#include "platform/host/settings.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace platform {

namespace {

// The whole string must be a decimal number up to 65535: "4096" is accepted, "4M" and "65536" are
// not. Zero is a valid size, distinct from the empty result for bad input.
std::optional<uint32_t> parse_kb(const char* s) {
    if (!s || !*s) return std::nullopt;
    char* end = nullptr;
    unsigned long v = std::strtoul(s, &end, 10);
    if (*end != 0 || v > 65535) return std::nullopt;
    return static_cast<uint32_t>(v);
}

}  // namespace

PcSettings PcSettings::from_environment(const std::function<const char*(const char*)>& get_in,
                                        char** envp) {
    auto get = get_in ? get_in : [](const char* n) -> const char* { return std::getenv(n); };
    PcSettings s;
    for (int i = 0; i < 8; ++i) {
        std::string name = "VORLIX_COM" + std::to_string(i + 1);
        // Ports are numbered from 1 and the array from 0, so VORLIX_COM1 fills com[0].
        if (const char* v = get(name.c_str())) s.com[i] = v;
    }
    if (const char* v = get("VORLIX_FOSSIL"); v && *v) {
        std::string_view f(v);
        if (f == "1" || f == "0")
            s.fossil = f == "1";
        else
            s.errors.push_back("VORLIX_FOSSIL: expected 1 or 0: " + std::string(f));
    }
    if (const char* v = get("VORLIX_SCREEN"); v && *v) {
        std::string_view m(v);
        if (m == "tty")
            s.screen = ScreenMode::tty;
        else if (m == "headless")
            s.screen = ScreenMode::headless;
        else if (m == "dump")
            s.screen = ScreenMode::dump;
        else
            s.errors.push_back("VORLIX_SCREEN: expected tty, headless or dump: " + std::string(m));
    }
    if (const char* v = get("VORLIX_VIDEO"); v && *v) {
        std::string_view a(v);
        if (a == "vga")
            s.adapter = Adapter::vga;
        else if (a == "ega")
            s.adapter = Adapter::ega;
        else if (a == "cga")
            s.adapter = Adapter::cga;
        else if (a == "mono")
            s.adapter = Adapter::mono;
        else
            s.errors.push_back("VORLIX_VIDEO: expected vga, ega, cga or mono: " + std::string(a));
    }
    // Starts at D, so variables for A, B and C are never looked up. stat follows symbolic links,
    // so a link to a directory is accepted.
    for (char letter = 'D'; letter <= 'Z'; ++letter) {
        std::string name = std::string("VORLIX_DRIVE_") + letter;
        const char* v = get(name.c_str());
        if (!v || !*v) continue;
        struct stat st {};
        if (::stat(v, &st) == 0 && S_ISDIR(st.st_mode))
            s.drives[letter] = v;
        else
            s.errors.push_back(name + ": not a directory: " + v);
    }
    for (auto [name, field] : {std::pair{"VORLIX_EMS", &s.ems_kb}, {"VORLIX_XMS", &s.xms_kb}}) {
        if (const char* v = get(name); v && *v) {  // empty: unset, as for the others
            if (auto kb = parse_kb(v))
                *field = *kb;
            else
                s.errors.push_back(std::string(name) + ": expected a size in KB: " + v);
        }
    }
    // Unset keeps the default of true, and an empty value gives true as well; only a non-empty
    // value turns the question off.
    if (const char* v = get("VORLIX_CHARSET")) s.ask_terminal_type = !*v;
    if (const char* v = get("VORLIX_TIME")) s.time = v;
    if (const char* v = get("VORLIX_TIME_RATE")) s.time_rate = v;
    if (const char* v = get("VORLIX_SYSOP"); v && *v) {
        std::string_view sysop(v);
        // The prefix is five characters long, so "unix:" alone is an error, while "unix:/run/s"
        // stores "/run/s".
        if (sysop.starts_with("unix:") && sysop.size() > 5)
            s.sysop_socket = std::string(sysop.substr(5));
        else
            s.errors.push_back("VORLIX_SYSOP: expected unix:PATH: " + std::string(sysop));
    }
    // An explicit envp wins. With a custom lookup and no envp nothing is copied, so the real
    // process environment does not mix with the supplied values.
    char** env = envp ? envp : (get_in ? nullptr : environ);
    for (char** e = env; e && *e; ++e) s.environment.emplace_back(*e);
    return s;
}

}  // namespace platform
