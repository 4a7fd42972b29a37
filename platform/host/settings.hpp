// The machine's own setup, like a PC's hardware setup: what is behind each
// COM port, the adapter, the screen, extra drives, the memory managers and
// the clock. Read from the environment (VORLIX_*); tests fill it directly.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class ScreenMode { tty, headless, dump };
enum class Adapter { vga, ega, cga, mono };

struct PcSettings {
    // VORLIX_COM1..8: "tcp:HOST:PORT", "listen:[HOST:]PORT", "fd:N", "stdio",
    // "tty:/dev/...", "pty", options after commas; empty = no device.
    std::array<std::string, 8> com;
    bool fossil = false;  // VORLIX_FOSSIL
    // VORLIX_SCREEN; unset = decided from what stdout and stderr are.
    std::optional<ScreenMode> screen;
    Adapter adapter = Adapter::vga;  // VORLIX_VIDEO
    // VORLIX_DRIVE_D...: letter -> host directory. C: is the host root.
    std::map<char, std::string> drives;
    uint32_t ems_kb = 4096;  // VORLIX_EMS; 0 = absent
    uint32_t xms_kb = 8192;  // VORLIX_XMS; 0 = absent
    std::string time;        // VORLIX_TIME
    std::string time_rate;   // VORLIX_TIME_RATE
    // VORLIX_SYSOP=unix:PATH: the socket the local screen and keyboard are
    // served on; empty = none.
    std::string sysop_socket;
    // VORLIX_CHARSET is unset (or empty): the program's character set is
    // still open, so a telnet line asks the caller's terminal type and the
    // program finds VORLIX_CHARSET=utf8 when it speaks UTF-8.
    bool ask_terminal_type = true;
    // The host environment the door's DOS environment is made from.
    std::vector<std::string> environment;

    // Problems met while reading the settings, one line each.
    std::vector<std::string> errors;

    // getenv by default; tests pass their own lookup.
    static PcSettings from_environment(
        const std::function<const char*(const char*)>& get = nullptr,
        char** envp = nullptr);
};

}  // namespace platform
