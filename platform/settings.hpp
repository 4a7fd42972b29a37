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

#include "platform/host/screen.hpp"
#include "platform/pc/uart.hpp"
#include "platform/pc/video.hpp"

namespace platform {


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
    // VORLIX_TRACE: the trace's categories (trace::PORT, ...); 0 = off.
    uint32_t trace = 0;
    // VORLIX_TRACE_FILE: where the trace goes; empty = standard error.
    std::string trace_file;
    // The host environment the door's DOS environment is made from.
    std::vector<std::string> environment;

    // Problems met while reading the settings, one line each.
    std::vector<std::string> errors;

    // getenv by default; tests pass their own lookup.
    static PcSettings from_environment(
        const std::function<const char*(const char*)>& get = nullptr,
        char** envp = nullptr);
};

// One VORLIX_COMn value taken apart: "KIND[:ARG],option,...".
struct PortSetting {
    enum class Kind { listen, tcp, fd, stdio, tty, pty };
    Kind kind = Kind::stdio;
    std::string host;   // listen (may be empty), tcp
    uint16_t port = 0;  // listen, tcp
    int fd = -1;        // fd
    std::string path;   // tty
    bool telnet = false;
    UartConfig uart;
    // Where the card sits and which IRQ it raises, when not the port's own
    // (a host set up for IRQ 5, say).
    std::optional<uint16_t> base;
    std::optional<uint8_t> irq;
};
// nullopt, with the reason in *error, for a value that does not parse.
std::optional<PortSetting> parse_port_setting(const std::string& value, std::string* error);

}  // namespace platform
