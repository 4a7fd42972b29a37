// The telnet side of a line: answers the usual option negotiation (binary
// both ways, suppress go-ahead, will echo), takes commands out of the input
// (also when a command is split across reads), turns CR NUL into CR, and
// doubles 0xFF on output, so that 8-bit data such as Z-Modem passes. On
// request it asks the far end's terminal type (TERMINAL-TYPE).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pc/line.hpp"

namespace platform {

class Telnet {
  public:
    static constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250,
                             BRK = 243, SE = 240;
    static constexpr uint8_t OPT_BINARY = 0, OPT_ECHO = 1, OPT_SGA = 3, OPT_TTYPE = 24;
    static constexpr uint8_t TTYPE_IS = 0, TTYPE_SEND = 1;
    // The longest terminal type kept (the option allows 40 characters).
    static constexpr size_t TTYPE_MAX = 64;

    // What we offer when the connection starts.
    void start(std::vector<uint8_t>& out);
    // Asks the far end's terminal type. The question is sent with its
    // subnegotiation at once too, for a client that agreed to the option
    // before (with the board that handed the connection on).
    void ask_terminal_type(std::vector<uint8_t>& out);
    // Asked and neither answered nor refused yet.
    bool terminal_type_pending() const { return ttype_ == Ttype::asked; }
    // The far end's answer; empty when refused or not asked.
    const std::string& terminal_type() const { return terminal_type_; }

    // Received bytes: data goes to data (a telnet BREAK as a break
    // character), answers to reply.
    void decode(const uint8_t* p, size_t n, std::vector<RxChar>& data, std::vector<uint8_t>& reply);
    static void encode(uint8_t byte, std::vector<uint8_t>& out) {
        out.push_back(byte);
        if (byte == IAC) out.push_back(IAC);
    }

    // Option states, for tests.
    bool local_enabled(uint8_t opt) const { return us_[opt] == Q::yes; }
    bool remote_enabled(uint8_t opt) const { return him_[opt] == Q::yes; }

  private:
    enum class State : uint8_t { data, cr, iac, will, wont, do_, dont, sb, sb_iac };
    // An option's state on one side, as RFC 1143 keeps it. We never ask to
    // turn an option off, so its "want no" state and queue never arise.
    enum class Q : uint8_t { no, yes, want_yes };
    enum class Ttype : uint8_t { not_asked, asked, settled };

    void negotiate(uint8_t verb, uint8_t opt, std::vector<uint8_t>& reply);
    void subnegotiation();
    bool he_may(uint8_t opt) const;
    static void send(uint8_t verb, uint8_t opt, std::vector<uint8_t>& out) {
        out.insert(out.end(), {IAC, verb, opt});
    }
    static void send_ttype_request(std::vector<uint8_t>& out) {
        out.insert(out.end(), {IAC, SB, OPT_TTYPE, TTYPE_SEND, IAC, SE});
    }

    State state_ = State::data;
    std::array<Q, 256> us_{}, him_{};  // enabled on our side / his
    Ttype ttype_ = Ttype::not_asked;
    std::string terminal_type_;
    std::string sub_;  // the subnegotiation being received (its start)
};

// Terminals of today speak UTF-8; those named ANSI (ANSI-BBS, SyncTERM,
// NetRunner and the like) and any we do not know are taken as code page 437.
bool speaks_utf8(std::string_view terminal_type);

}  // namespace platform
