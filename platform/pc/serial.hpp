// The machine's serial ports: where COM1..COM8 sit on the bus and which IRQ
// they raise, and the UARTs the setup puts there with the lines behind them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/line.hpp"
#include "platform/host/line_fd.hpp"
#include "platform/pc/machine.hpp"
#include "platform/host/settings.hpp"
#include "platform/pc/uart.hpp"

namespace platform {

struct ComAddress {
    uint16_t base;
    uint8_t irq;
    uint8_t vector;
};

// COM1..COM8.
inline constexpr std::array<ComAddress, 8> COM_ADDRESSES = {{
    {0x3F8, 4, 0x0C},
    {0x2F8, 3, 0x0B},
    {0x3E8, 4, 0x0C},
    {0x2E8, 3, 0x0B},
    {0x4220, 3, 0x0B},
    {0x4228, 3, 0x0B},
    {0x5220, 3, 0x0B},
    {0x5228, 3, 0x0B},
}};
// COM3 and COM4 on machines that put them elsewhere.
inline constexpr std::array<ComAddress, 2> COM34_ALTERNATIVE = {{
    {0x3220, 3, 0x0B},
    {0x3228, 3, 0x0B},
}};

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
};
// nullopt, with the reason in *error, for a value that does not parse.
std::optional<PortSetting> parse_port_setting(const std::string& value, std::string* error);

// Builds the line a setting describes. Failures (a tty that does not open,
// a port that cannot be bound) give nullptr with the reason in *error.
std::unique_ptr<Line> make_line(const PortSetting& s, const std::string& name,
                                const SerialReport& report, std::string* error);

class Serial {
  public:
    // com34_alternative: COM3 and COM4 sit at the alternative addresses.
    explicit Serial(Machine& m, bool com34_alternative = false, SerialReport report = nullptr);
    ~Serial();
    Serial(const Serial&) = delete;
    Serial& operator=(const Serial&) = delete;

    // Creates the UARTs the settings ask for; problems are listed in errors().
    void configure(const PcSettings& settings);
    // The lines the settings put behind COM1..COM8, each with its chip's
    // options, for whatever is to drive them (none where a setting is empty
    // or fails; problems are listed in errors()).
    struct ConfiguredLine {
        std::unique_ptr<Line> line;
        UartConfig uart;
    };
    std::array<ConfiguredLine, 8> make_lines(const PcSettings& settings);
    // Puts a UART driving line at COMn (com_index 0..7), replacing any.
    Uart& attach(int com_index, std::unique_ptr<Line> line, UartConfig config = {});
    void detach(int com_index);
    Uart* uart(int com_index) { return ports_.at(com_index).get(); }
    ComAddress address(int com_index) const;
    const std::vector<std::string>& errors() const { return errors_; }

  private:
    Machine& m_;
    bool com34_alternative_;
    SerialReport report_;
    std::array<std::unique_ptr<Uart>, 8> ports_;
    std::vector<std::string> errors_;
};

}  // namespace platform
