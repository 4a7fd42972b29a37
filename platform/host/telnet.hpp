// The telnet side of a line: answers the usual option negotiation (binary
// both ways, suppress go-ahead, will echo), takes commands out of the input
// (also when a command is split across reads), turns CR NUL into CR, and
// doubles 0xFF on output, so that 8-bit data such as Z-Modem passes.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/pc/line.hpp"

namespace platform {

class Telnet {
  public:
    static constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250,
                             BRK = 243, SE = 240;
    static constexpr uint8_t OPT_BINARY = 0, OPT_ECHO = 1, OPT_SGA = 3;

    // What we offer when the connection starts.
    void start(std::vector<uint8_t>& out);
    // Received bytes: data goes to data (a telnet BREAK as a break
    // character), answers to reply.
    void decode(const uint8_t* p, size_t n, std::vector<RxChar>& data, std::vector<uint8_t>& reply);
    static void encode(uint8_t byte, std::vector<uint8_t>& out) {
        out.push_back(byte);
        if (byte == IAC) out.push_back(IAC);
    }

    // Option states, for tests.
    bool local_enabled(uint8_t opt) const { return us_[opt]; }
    bool remote_enabled(uint8_t opt) const { return him_[opt]; }

  private:
    enum class State : uint8_t { data, cr, iac, will, wont, do_, dont, sb, sb_iac };
    void negotiate(uint8_t verb, uint8_t opt, std::vector<uint8_t>& reply);
    static void send(uint8_t verb, uint8_t opt, std::vector<uint8_t>& out) {
        out.insert(out.end(), {IAC, verb, opt});
    }

    State state_ = State::data;
    std::array<bool, 256> us_{}, him_{};              // enabled on our side / his
    std::array<bool, 256> asked_us_{}, asked_him_{};  // our WILL / DO awaits his answer
};

}  // namespace platform
