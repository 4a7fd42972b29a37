/*
 * Strips telnet commands out of a received byte stream and settles options with the peer. start()
 * makes the first offers and marks them as asked; decode() then runs each received byte through a
 * state machine, passes option verbs to negotiate() and appends plain bytes to data. state_ and
 * the per-option flags outlast a call, so a connection needs its own object, fed its bytes in
 * order.
 */
#include "platform/host/telnet.hpp"

namespace platform {

namespace {

bool we_do(uint8_t opt) {
    return opt == Telnet::OPT_BINARY || opt == Telnet::OPT_SGA || opt == Telnet::OPT_ECHO;
}
bool he_may(uint8_t opt) {
    return opt == Telnet::OPT_BINARY || opt == Telnet::OPT_SGA;
}

}  // namespace

// Marks each offer as asked, which is how negotiate() later tells an answer from a fresh request.
// Appends 15 bytes: three WILLs and two DOs of three bytes each.
void Telnet::start(std::vector<uint8_t>& out) {
    for (uint8_t opt : {OPT_BINARY, OPT_SGA, OPT_ECHO}) {
        asked_us_[opt] = true;
        send(WILL, opt, out);
    }
    for (uint8_t opt : {OPT_BINARY, OPT_SGA}) {
        asked_him_[opt] = true;
        send(DO, opt, out);
    }
}

// Each side answers only a request that changes an option, so two peers
// never loop (the rule of RFC 854, kept per option).
void Telnet::negotiate(uint8_t verb, uint8_t opt, std::vector<uint8_t>& reply) {
    switch (verb) {
        case WILL:
            if (!he_may(opt)) {
                send(DONT, opt, reply);
            } else if (!him_[opt]) {
                him_[opt] = true;
                // After our DO 0, his WILL 0 is the answer and nothing is sent. Unasked, it is his
                // own request, and DO 0 accepts it. A repeated WILL finds him_ set and gets no
                // reply.
                if (!asked_him_[opt]) send(DO, opt, reply);
            }
            asked_him_[opt] = false;
            break;
        case WONT:
            // Only switching off something that was on is confirmed; a refusal of our own request
            // needs no answer.
            if (him_[opt] && !asked_him_[opt]) send(DONT, opt, reply);
            him_[opt] = false;
            asked_him_[opt] = false;
            break;
        case DO:
            if (!we_do(opt)) {
                send(WONT, opt, reply);
            } else if (!us_[opt]) {
                us_[opt] = true;
                if (!asked_us_[opt]) send(WILL, opt, reply);
            }
            asked_us_[opt] = false;
            break;
        case DONT:
            if (us_[opt] && !asked_us_[opt]) send(WONT, opt, reply);
            us_[opt] = false;
            asked_us_[opt] = false;
            break;
    }
}

void Telnet::decode(const uint8_t* p, size_t n, std::vector<RxChar>& data,
                    std::vector<uint8_t>& reply) {
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = p[i];
        switch (state_) {
            case State::cr:
                // The CR is already stored, so only a NUL is dropped here. Any other byte, IAC
                // included, goes through the data case: CR LF gives both bytes.
                state_ = State::data;
                if (b == 0) break;  // CR NUL is a bare CR
                [[fallthrough]];
            case State::data:
                if (b == IAC) {
                    state_ = State::iac;
                } else {
                    data.push_back({b, 0});
                    if (b == '\r') state_ = State::cr;
                }
                break;
            case State::iac:
                state_ = State::data;
                if (b == IAC) {
                    data.push_back({IAC, 0});
                } else if (b == WILL) {
                    state_ = State::will;
                } else if (b == WONT) {
                    state_ = State::wont;
                } else if (b == DO) {
                    state_ = State::do_;
                } else if (b == DONT) {
                    state_ = State::dont;
                } else if (b == SB) {
                    state_ = State::sb;
                } else if (b == BRK) {
                    data.push_back({0, RX_BREAK});
                }
                // Other commands (NOP, GA, AYT, ...) carry nothing for the line.
                break;
            case State::will:
                negotiate(WILL, b, reply);
                state_ = State::data;
                break;
            case State::wont:
                negotiate(WONT, b, reply);
                state_ = State::data;
                break;
            case State::do_:
                negotiate(DO, b, reply);
                state_ = State::data;
                break;
            case State::dont:
                negotiate(DONT, b, reply);
                state_ = State::data;
                break;
            case State::sb:
                if (b == IAC) state_ = State::sb_iac;
                break;
            case State::sb_iac:
                // Contents of a subnegotiation are discarded. A doubled IAC is content too, so
                // only IAC SE leads back to data.
                state_ = b == SE ? State::data : State::sb;
                break;
        }
    }
}

}  // namespace platform
