// The machine's serial ports: where COM1..COM8 sit on the bus and which IRQ
// they raise, and the UARTs the setup puts there with the lines behind them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pc/line.hpp"
#include "platform/pc/machine.hpp"
#include "platform/pc/uart.hpp"

namespace platform {

// The ports' names, COM1 to COM8, as the trace gives them.
extern const char* const COM_NAMES[8];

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

// What the sysop is told when a program uses a COM port the settings leave
// empty (com_index 0..7).
std::string unset_port_text(int com_index);

class Serial {
  public:
    // com34_alternative: COM3 and COM4 sit at the alternative addresses;
    // report: where the lines tell the sysop what they are doing (nowhere
    // when empty).
    explicit Serial(Machine& m, bool com34_alternative = false, SerialReport report = nullptr);
    ~Serial();
    Serial(const Serial&) = delete;
    Serial& operator=(const Serial&) = delete;

    // A line for a port, with its chip's options (no line: nothing there).
    struct ConfiguredLine {
        std::unique_ptr<Line> line;
        UartConfig uart;
        std::optional<uint16_t> base;
        std::optional<uint8_t> irq;
    };
    // Puts a UART driving line at COMn (com_index 0..7), replacing any; at
    // the port's own address and IRQ unless the card is set elsewhere.
    Uart& attach(int com_index, std::unique_ptr<Line> line, UartConfig config = {},
                 std::optional<uint16_t> base = std::nullopt,
                 std::optional<uint8_t> irq = std::nullopt);
    // Why no chip answers at COMn, for the sysop when a program looks there
    // (the default: its setting is not there).
    void set_absent_reason(int com_index, std::string why) { absent_.at(com_index).why = why; }
    void detach(int com_index);
    Uart* uart(int com_index) { return ports_.at(com_index).get(); }
    ComAddress address(int com_index) const;
    // Where the lines tell the sysop what they are doing.
    const SerialReport& report() const { return report_; }

  private:
    // A COM port without a device: no chip answers (the bus floats high),
    // and the first program that looks for one there is told why.
    class AbsentPort : public IoHandler {
      public:
        uint8_t io_in(uint16_t port) override;
        void io_out(uint16_t port, uint8_t value) override;
        PortName port_name(uint16_t port, bool out) const;
        Serial* serial = nullptr;
        int com_index = 0;
        bool told = false;
        std::string why;  // empty: the setting is not there

      private:
        void tell();
    };

    Machine& m_;
    bool com34_alternative_;
    SerialReport report_;
    std::array<std::unique_ptr<Uart>, 8> ports_;
    std::array<std::optional<ComAddress>, 8> moved_;  // set by base= or irq=
    std::array<AbsentPort, 8> absent_;
};

}  // namespace platform
