/*
 * Reads the emulator's settings from environment variables and parses the text that describes a
 * serial port. from_environment does not stop at a bad value: it adds a message to errors, leaves
 * that setting as it was and goes on, so one run reports all the faults it finds. The COM values
 * are only stored there; parse_port_setting takes such a text apart, the line first and then its
 * options. Its two helpers return the fault as text, with an empty string for success, and the
 * first fault ends the parsing.
 */
#include "platform/settings.hpp"

#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "platform/pc/trace.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace platform {

namespace {

// The whole text must be the number: "80x" fails because parsing stops at the x. Leading spaces
// and a plus sign are refused, and a value too large for T fails instead of wrapping, such as
// 70000 for a 16-bit port.
template <class T>
bool parse_number(std::string_view s, T& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// "[HOST:]PORT"; a bracketed IPv6 host is taken too.
bool parse_host_port(std::string_view s, bool host_required, std::string& host, uint16_t& port) {
    // The last colon separates the port, so the colons of an IPv6 host do no harm: "[::1]:23"
    // gives host ::1 and port 23. Without a colon the whole text is the port and the host is
    // empty.
    size_t colon = s.rfind(':');
    std::string_view h = colon == std::string_view::npos ? std::string_view() : s.substr(0, colon);
    std::string_view p = colon == std::string_view::npos ? s : s.substr(colon + 1);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (host_required && h.empty()) return false;
    host = std::string(h);
    return parse_number(p, port) && port != 0;
}


std::optional<uint32_t> parse_kb(const char* s) {
    if (!s || !*s) return std::nullopt;
    char* end = nullptr;
    unsigned long v = std::strtoul(s, &end, 10);
    // Text left after the digits, as in "16M", is refused. The limit also catches overflow, for
    // which strtoul returns its largest value.
    if (*end != 0 || v > 65535) return std::nullopt;
    return static_cast<uint32_t>(v);
}

// A setting that names one of a few words: an unset or empty one leaves
// out as it was; a word not among them is an error that lists them.
template <class T, class Get, class Out>
void choose(const char* name, const Get& get,
            std::initializer_list<std::pair<std::string_view, T>> words, Out& out,
            std::vector<std::string>& errors) {
    const char* v = get(name);
    if (!v || !*v) return;
    // The list is built while searching, so it is complete just when no word has matched. Three
    // words come out as "tty, headless or dump".
    std::string listed;
    std::size_t i = 0;
    for (const auto& [word, value] : words) {
        if (word == v) {
            out = value;
            return;
        }
        if (i > 0) listed += i + 1 == words.size() ? " or " : ", ";
        listed += word;
        ++i;
    }
    errors.push_back(std::string(name) + ": expected " + listed + ": " + v);
}

}  // namespace

// get_in replaces getenv when it is given, so settings can be read from a source other than the
// process environment.
PcSettings PcSettings::from_environment(const std::function<const char*(const char*)>& get_in,
                                        char** envp) {
    auto get = get_in ? get_in : [](const char* n) -> const char* { return std::getenv(n); };
    PcSettings s;
    // The variables count from 1 and the array from 0: VORLIX_COM1 goes to com[0]. The text is not
    // parsed here, so a malformed one adds nothing to errors.
    for (int i = 0; i < 8; ++i) {
        std::string name = "VORLIX_COM" + std::to_string(i + 1);
        if (const char* v = get(name.c_str())) s.com[i] = v;
    }
    // The type is spelled out because it cannot be deduced from the nested braces.
    choose<bool>("VORLIX_FOSSIL", get, {{"1", true}, {"0", false}}, s.fossil, s.errors);
    choose<ScreenMode>(
        "VORLIX_SCREEN", get,
        {{"tty", ScreenMode::tty}, {"headless", ScreenMode::headless}, {"dump", ScreenMode::dump}},
        s.screen, s.errors);
    choose<Adapter>("VORLIX_VIDEO", get,
                    {{"vga", Adapter::vga},
                     {"ega", Adapter::ega},
                     {"cga", Adapter::cga},
                     {"mono", Adapter::mono}},
                    s.adapter, s.errors);
    for (char letter = 'D'; letter <= 'Z'; ++letter) {
        std::string name = std::string("VORLIX_DRIVE_") + letter;
        const char* v = get(name.c_str());
        if (!v || !*v) continue;
        struct stat st {};
        // stat follows symbolic links, so a link to a directory is accepted. A path that does not
        // exist gets the same message as one that is a plain file.
        if (::stat(v, &st) == 0 && S_ISDIR(st.st_mode))
            s.drives[letter] = v;
        else
            s.errors.push_back(name + ": not a directory: " + v);
    }
    for (auto [name, field] : {std::pair{"VORLIX_EMS", &s.ems_kb}, {"VORLIX_XMS", &s.xms_kb}}) {
        if (const char* v = get(name); v && *v) {  // empty: unset, as for the others
            // This tests whether there is a value, not whether it is non-zero, so a size of 0 is
            // accepted.
            if (auto kb = parse_kb(v))
                *field = *kb;
            else
                s.errors.push_back(std::string(name) + ": expected a size in KB: " + v);
        }
    }
    // Here an empty value differs from an unset one: empty turns the question on, any text turns
    // it off, and unset leaves the default.
    if (const char* v = get("VORLIX_CHARSET")) s.ask_terminal_type = !*v;
    if (const char* v = get("VORLIX_TIME")) s.time = v;
    if (const char* v = get("VORLIX_TIME_RATE")) s.time_rate = v;
    if (const char* v = get("VORLIX_SYSOP"); v && *v) {
        std::string_view sysop(v);
        // The prefix is five characters long, so the size test demands a path after it.
        if (sysop.starts_with("unix:") && sysop.size() > 5)
            s.sysop_socket = std::string(sysop.substr(5));
        else
            s.errors.push_back("VORLIX_SYSOP: expected unix:PATH: " + std::string(sysop));
    }
    if (const char* v = get("VORLIX_TRACE"); v && *v) {
        std::string bad;
        if (auto mask = trace::parse_categories(v, &bad))
            s.trace = *mask;
        else
            s.errors.push_back("VORLIX_TRACE: unknown category (expected port, intr, dos, bios, line "
                               "or all): " + bad);
    }
    if (const char* v = get("VORLIX_TRACE_FILE")) s.trace_file = v;
    // An envp that is given wins. With get_in alone the list stays empty, so the real environment
    // does not mix with the caller's values. The array must end with a null pointer.
    char** env = envp ? envp : (get_in ? nullptr : environ);
    for (char** e = env; e && *e; ++e) s.environment.emplace_back(*e);
    return s;
}

namespace {

// The line of a port setting (before its first comma); the fault, or empty.
std::string parse_line_kind(std::string_view what, PortSetting& s) {
    size_t colon = what.find(':');
    std::string_view kind = what.substr(0, colon);
    std::string_view arg =
        colon == std::string_view::npos ? std::string_view() : what.substr(colon + 1);
    // Tells "stdio" from "stdio:", whose argument is also empty; the second is refused by the last
    // branch.
    bool has_arg = colon != std::string_view::npos;
    if (kind == "listen") {
        s.kind = PortSetting::Kind::listen;
        // The host is optional here, so "listen:2323" leaves it empty; tcp below insists on one.
        if (!parse_host_port(arg, false, s.host, s.port)) return "expected listen:[HOST:]PORT";
    } else if (kind == "tcp") {
        s.kind = PortSetting::Kind::tcp;
        if (!parse_host_port(arg, true, s.host, s.port)) return "expected tcp:HOST:PORT";
    } else if (kind == "fd") {
        s.kind = PortSetting::Kind::fd;
        if (!parse_number(arg, s.fd) || s.fd < 0) return "expected fd:N";
    } else if (kind == "stdio" && !has_arg) {
        s.kind = PortSetting::Kind::stdio;
    } else if (kind == "tty") {
        s.kind = PortSetting::Kind::tty;
        if (arg.empty()) return "expected tty:/dev/...";
        // Only the first colon was split off, so the path may contain more of them, but not a
        // comma, which ends the line part.
        s.path = std::string(arg);
    } else if (kind == "pty" && !has_arg) {
        s.kind = PortSetting::Kind::pty;
    } else {
        return "expected tcp:, listen:, fd:, stdio, tty: or pty: " + std::string(what);
    }
    return {};
}

// One option after the line; the fault, or empty.
std::string parse_port_option(std::string_view o, PortSetting& s) {
    if (o == "telnet") {
        s.telnet = true;
    } else if (o == "pace") {
        s.uart.pace = true;
    } else if (o.starts_with("uart=")) {
        std::string_view t = o.substr(5);
        if (t == "8250")
            s.uart.type = UartType::uart8250;
        else if (t == "16450")
            s.uart.type = UartType::uart16450;
        else if (t == "16550")
            s.uart.type = UartType::uart16550;
        else if (t == "16550A" || t == "16550a")
            s.uart.type = UartType::uart16550A;
        else
            return "uart= expects 8250, 16450, 16550 or 16550A: " + std::string(t);
    } else if (o.starts_with("irq=")) {
        // IRQ 0-2 are the timer's, the keyboard's and the cascade's.
        uint8_t irq = 0;
        // Parsing into 8 bits makes 300 an error instead of wrapping it to 44, and the setting is
        // written only after the check.
        if (!parse_number(o.substr(4), irq) || irq < 3 || irq > 15)
            return "irq= expects an IRQ from 3 to 15: " + std::string(o.substr(4));
        s.irq = irq;
    } else if (o.starts_with("base=")) {
        std::string_view b = o.substr(5);
        // from_chars does not take a 0x prefix even for base 16, so it is removed first. "0x3F8"
        // and "3F8" give the same address.
        if (b.starts_with("0x") || b.starts_with("0X")) b.remove_prefix(2);
        uint16_t base = 0;
        auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), base, 16);
        // The empty test catches a bare "0x". 3F8h passes as a multiple of 8, 3FCh does not, and
        // FFF8h is the last base whose eight ports still fit below 10000h.
        if (b.empty() || ec != std::errc() || p != b.data() + b.size() || base < 0x100 ||
            base > 0xFFF8 || base % 8 != 0)
            return "base= expects a port address such as 0x3F8 (8-aligned, 0x100 to "
                   "0xFFF8): " +
                   std::string(o.substr(5));
        s.base = base;
    } else if (o.starts_with("baud=")) {
        uint32_t b = 0;
        // A rate of 2 needs a divisor of 115200 / 2 = 57600, which fits the UART's 16-bit divisor;
        // a rate of 1 would not fit.
        if (!parse_number(o.substr(5), b) || b < 2 || b > Uart::CLOCK_BPS)
            return "baud= expects a rate from 2 to 115200: " + std::string(o.substr(5));
        s.uart.baud = b;
    } else {
        return "unknown option: " + std::string(o);
    }
    return {};
}

}  // namespace

std::optional<PortSetting> parse_port_setting(const std::string& value, std::string* error) {
    std::vector<std::string_view> parts;
    std::string_view rest(value);
    for (;;) {
        size_t comma = rest.find(',');
        // At least one part is stored even for an empty value, so parts[0] below exists. A
        // trailing comma gives an empty option, which is refused as unknown. The parts point into
        // value and are not copies.
        parts.push_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    PortSetting s;
    std::string why = parse_line_kind(parts[0], s);
    // Options apply from left to right, so a repeated one overrides the earlier, and the loop ends
    // at the first fault.
    for (size_t i = 1; i < parts.size() && why.empty(); ++i) why = parse_port_option(parts[i], s);
    if (why.empty()) return s;
    // error may be null, and it is written only on failure. The partly filled setting is dropped.
    if (error) *error = why;
    return std::nullopt;
}

}  // namespace platform
