/*
 * Turns the text of a port setting into a line and puts a UART with that line on the machine's I/O
 * bus. A factory holds the text until it is called, then parses it and builds the line; its result
 * carries what attach takes. Each of the eight ports has either a UART or a placeholder that reads
 * as 0xFF and reports its first use. Attach and detach swap the two, and the order of their steps
 * matters because address() answers from moved_.
 */
#include "platform/pc/serial.hpp"

#include <unistd.h>

#include <charconv>
#include <string_view>

namespace platform {

namespace {

template <class T>
bool parse_number(std::string_view s, T& out) {
    // The whole text must be the number: from_chars stops at the first character it can't use, so
    // "23x" is caught by comparing p with the end. A value too big for T gives an error and
    // doesn't wrap.
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// "[HOST:]PORT"; a bracketed IPv6 host is taken too.
bool parse_host_port(std::string_view s, bool host_required, std::string& host, uint16_t& port) {
    // The last colon splits host from port, so an IPv6 host keeps its own: "[::1]:23" gives host
    // "::1" and port 23. With no colon the whole text is the port.
    size_t colon = s.rfind(':');
    std::string_view h = colon == std::string_view::npos ? std::string_view() : s.substr(0, colon);
    std::string_view p = colon == std::string_view::npos ? s : s.substr(colon + 1);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (host_required && h.empty()) return false;
    host = std::string(h);
    return parse_number(p, port) && port != 0;
}

}  // namespace

void tell_sysop(const std::string& line) {
    // The line is built whole first so that it goes out in one write call. A failed or short write
    // is ignored.
    std::string text = "vorlix: " + line + "\n";
    [[maybe_unused]] ssize_t n = ::write(2, text.data(), text.size());
}

std::string unset_port_text(int com_index) {
    std::string n = std::to_string(com_index + 1);
    return "COM" + n + ": the program uses this port, but VORLIX_COM" + n + " is not set";
}

std::optional<PortSetting> parse_port_setting(const std::string& value, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<PortSetting> {
        if (error) *error = why;
        return std::nullopt;
    };
    std::vector<std::string_view> parts;
    std::string_view rest(value);
    for (;;) {
        size_t comma = rest.find(',');
        // Without a comma left, find gives npos and substr takes all the rest, so parts has at
        // least one entry and parts[0] exists.
        parts.push_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    PortSetting s;
    std::string_view what = parts[0];
    // Only the first colon ends the kind; later ones stay in the argument, as "tcp:host:23" needs.
    size_t colon = what.find(':');
    std::string_view kind = what.substr(0, colon);
    std::string_view arg =
        colon == std::string_view::npos ? std::string_view() : what.substr(colon + 1);
    // Tells "stdio" from "stdio:", which both have an empty arg; the second is refused, and pty
    // follows the same rule.
    bool has_arg = colon != std::string_view::npos;
    if (kind == "listen") {
        s.kind = PortSetting::Kind::listen;
        if (!parse_host_port(arg, false, s.host, s.port))
            return fail("expected listen:[HOST:]PORT");
    } else if (kind == "tcp") {
        s.kind = PortSetting::Kind::tcp;
        if (!parse_host_port(arg, true, s.host, s.port)) return fail("expected tcp:HOST:PORT");
    } else if (kind == "fd") {
        s.kind = PortSetting::Kind::fd;
        // fd is signed, so "-1" parses as a number and has to be refused here.
        if (!parse_number(arg, s.fd) || s.fd < 0) return fail("expected fd:N");
    } else if (kind == "stdio" && !has_arg) {
        s.kind = PortSetting::Kind::stdio;
    } else if (kind == "tty") {
        s.kind = PortSetting::Kind::tty;
        if (arg.empty()) return fail("expected tty:/dev/...");
        s.path = std::string(arg);
    } else if (kind == "pty" && !has_arg) {
        s.kind = PortSetting::Kind::pty;
    } else {
        return fail("expected tcp:, listen:, fd:, stdio, tty: or pty: " + std::string(what));
    }
    // Options apply from left to right and a repeated one overrides the earlier: "irq=3,irq=5"
    // leaves 5. A trailing comma makes an empty option, which is refused as unknown.
    for (size_t i = 1; i < parts.size(); ++i) {
        std::string_view o = parts[i];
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
                return fail("uart= expects 8250, 16450, 16550 or 16550A: " + std::string(t));
        } else if (o.starts_with("irq=")) {
            // IRQ 0-2 are the timer's, the keyboard's and the cascade's.
            uint8_t irq = 0;
            if (!parse_number(o.substr(4), irq) || irq < 3 || irq > 15)
                return fail("irq= expects an IRQ from 3 to 15: " + std::string(o.substr(4)));
            s.irq = irq;
        } else if (o.starts_with("base=")) {
            std::string_view b = o.substr(5);
            // from_chars in base 16 takes no "0x" prefix, so it is cut off first; "3F8" and
            // "0x3F8" mean the same.
            if (b.starts_with("0x") || b.starts_with("0X")) b.remove_prefix(2);
            uint16_t base = 0;
            auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), base, 16);
            if (b.empty() || ec != std::errc() || p != b.data() + b.size() || base < 0x100 ||
                base > 0xFFF8 || base % 8 != 0)
                return fail("base= expects a port address such as 0x3F8 (8-aligned, 0x100 to "
                            "0xFFF8): " +
                            std::string(o.substr(5)));
            s.base = base;
        } else if (o.starts_with("baud=")) {
            uint32_t b = 0;
            // A rate of 1 would need a divisor of 115200, too big for the chip's 16-bit divisor; a
            // rate of 2 needs 57600, which fits.
            if (!parse_number(o.substr(5), b) || b < 2 || b > Uart::CLOCK_BPS)
                return fail("baud= expects a rate from 2 to 115200: " + std::string(o.substr(5)));
            s.uart.baud = b;
        } else {
            return fail("unknown option: " + std::string(o));
        }
    }
    return s;
}

std::unique_ptr<Line> make_line(const PortSetting& s, const std::string& name,
                                const SerialReport& report, std::string* error) {
    // The constructors that are handed why report failure by filling it, so a line object exists
    // even then; it is destroyed on the early return below.
    std::string why;
    std::unique_ptr<Line> line;
    switch (s.kind) {
        case PortSetting::Kind::listen:
            line = std::make_unique<ListenLine>(s.host, s.port, name, s.telnet, report, &why);
            break;
        case PortSetting::Kind::tcp:
            line = std::make_unique<TcpLine>(s.host, s.port, name, s.telnet, report);
            break;
        case PortSetting::Kind::fd:
            line = std::make_unique<FdLine>(s.fd, name, s.telnet, report);
            break;
        case PortSetting::Kind::stdio:
            line = std::make_unique<StdioLine>(name, s.telnet, report);
            break;
        case PortSetting::Kind::tty:
            line = std::make_unique<TtyLine>(s.path, name, s.telnet, report, &why);
            break;
        case PortSetting::Kind::pty:
            line = std::make_unique<PtyLine>(name, s.telnet, report, &why);
            break;
    }
    if (!why.empty()) {
        if (error) *error = why;
        return nullptr;
    }
    return line;
}

Serial::Serial(Machine& m, bool com34_alternative, SerialReport report)
    : m_(m), com34_alternative_(com34_alternative), report_(std::move(report)) {
    if (!report_) report_ = tell_sysop;
    for (int i = 0; i < 8; ++i) {
        // The machine is given pointers into absent_, so this object must stay in place while they
        // are mapped.
        absent_[i].serial = this;
        absent_[i].com_index = i;
        m_.map_io(address(i).base, 8, &absent_[i]);
    }
}

Serial::~Serial() {
    // Detaching maps the placeholders back and clears moved_, so the second loop finds each one at
    // the port's own address. The machine must still be alive here.
    for (int i = 0; i < 8; ++i) detach(i);
    for (int i = 0; i < 8; ++i) m_.unmap_io(address(i).base, 8);
}

uint8_t Serial::AbsentPort::io_in(uint16_t) {
    tell();
    return 0xFF;
}

void Serial::AbsentPort::io_out(uint16_t, uint8_t) {
    tell();
}

void Serial::AbsentPort::tell() {
    if (told) return;
    // Reads and writes share this flag, and nothing resets it when a UART comes and goes: one
    // report per port for the life of the Serial.
    told = true;
    serial->report_(why.empty() ? unset_port_text(com_index)
                                : "COM" + std::to_string(com_index + 1) +
                                      ": the program uses this port, but " + why);
}

ComAddress Serial::address(int com_index) const {
    // at() throws for an index outside 0 to 7, before the unchecked access beside it.
    if (moved_.at(com_index)) return *moved_[com_index];
    if (com34_alternative_ && (com_index == 2 || com_index == 3))
        return COM34_ALTERNATIVE[com_index - 2];
    return COM_ADDRESSES.at(com_index);
}

std::array<LineFactory, 8> line_factories(const PcSettings& settings) {
    std::array<LineFactory, 8> factories;
    for (int i = 0; i < 8; ++i) {
        const std::string& value = settings.com[i];
        if (value.empty()) continue;
        std::string com = "COM" + std::to_string(i + 1);
        // Text and name are captured by copy, so the factory doesn't depend on settings staying
        // alive.
        factories[i] = [value, com](const SerialReport& report,
                                    std::string* error) -> Serial::ConfiguredLine {
            // Each failure names the value it comes from.
            auto named = [&] {
                // Appends to the reason that the failed step has already stored.
                if (error) *error += " (in " + value + ")";
                return Serial::ConfiguredLine{};
            };
            auto p = parse_port_setting(value, error);
            if (!p) return named();
            auto line = make_line(*p, com, report, error);
            if (!line) return named();
            return {std::move(line), p->uart, p->base, p->irq};
        };
    }
    return factories;
}

Uart& Serial::attach(int com_index, std::unique_ptr<Line> line, UartConfig config,
                     std::optional<uint16_t> base, std::optional<uint8_t> irq) {
    // Detaching first drops an earlier base= or irq=, so address() gives the port's own place
    // again, where the placeholder now sits and is unmapped next. With a base of 0x2F0 on COM1,
    // the chip answers from 0x2F0 to 0x2F7 and the placeholder at 0x3F8 stays unmapped.
    detach(com_index);
    m_.unmap_io(address(com_index).base, 8);
    ComAddress a = address(com_index);
    if (base) a.base = *base;
    if (irq) a.irq = *irq;
    if (base || irq) moved_[com_index] = a;
    auto u = std::make_unique<Uart>(m_, a.base, std::move(line), config, a.irq);
    u->map_registers();
    // The machine gets a plain pointer while ports_ owns the chip, so detach must remove it there
    // before destroying it. The returned reference ends with the next attach or detach of this
    // port.
    m_.add_device(u.get());
    ports_[com_index] = std::move(u);
    return *ports_[com_index];
}

void Serial::detach(int com_index) {
    auto& u = ports_.at(com_index);
    if (!u) return;
    // Taken before moved_ is cleared, as the chip may sit away from the port's own address; the
    // placeholder below is mapped after the clearing, back at that own address.
    ComAddress a = address(com_index);
    m_.unmap_io(a.base, 8);
    m_.remove_device(u.get());
    u.reset();  // its interrupt output falls with it
    moved_[com_index].reset();
    m_.map_io(address(com_index).base, 8, &absent_[com_index]);
}

}  // namespace platform
