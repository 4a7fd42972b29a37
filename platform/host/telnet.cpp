/*
 * Separates telnet commands from line data in received bytes and keeps both ends agreed on which
 * options are on. The decoder is a state machine that takes one byte at a time; a finished option
 * command goes to the negotiation and a finished subnegotiation to the terminal type check. Both
 * work on option states kept for each side, which the opening offers and the terminal type
 * question set before any answer arrives. Answers are appended to the caller's buffer, so nothing
 * is sent from here.
 */
#include "platform/host/telnet.hpp"

#include <cctype>

namespace platform {

namespace {

// Terminal type is not among these, so a DO for it is answered WONT: we ask for his type but never
// tell one.
bool we_do(uint8_t opt) {
    return opt == Telnet::OPT_BINARY || opt == Telnet::OPT_SGA || opt == Telnet::OPT_ECHO;
}

}  // namespace

bool speaks_utf8(std::string_view type) {
    std::string t;
    for (char ch : type) t += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (t.find("utf") != std::string::npos) return true;
    // These must stand at the start: "XTERM-256color" is lowered and matches "xterm", while "ansi"
    // or an empty type matches nothing and gives false.
    for (const char* prefix :
         {"xterm", "rxvt", "screen", "tmux", "linux", "putty", "konsole", "gnome", "alacritty",
          "kitty", "foot", "iterm", "wezterm", "vte", "vt100", "vt102", "vt220"})
        if (t.rfind(prefix, 0) == 0) return true;
    return false;
}

// A WILL for the terminal type that comes before we asked is answered DONT; asking first is what
// makes it acceptable.
bool Telnet::he_may(uint8_t opt) const {
    return opt == OPT_BINARY || opt == OPT_SGA || (opt == OPT_TTYPE && ttype_ != Ttype::not_asked);
}

void Telnet::start(std::vector<uint8_t>& out) {
    for (uint8_t opt : {OPT_BINARY, OPT_SGA, OPT_ECHO}) {
        // Marked as requested, so that his DO is taken as the answer and gets no reply.
        us_[opt] = Q::want_yes;
        send(WILL, opt, out);
    }
    for (uint8_t opt : {OPT_BINARY, OPT_SGA}) {
        him_[opt] = Q::want_yes;
        send(DO, opt, out);
    }
}

void Telnet::ask_terminal_type(std::vector<uint8_t>& out) {
    ttype_ = Ttype::asked;
    terminal_type_.clear();
    // DO goes out only from the off state; with the option on or already requested, the question
    // alone is sent.
    if (him_[OPT_TTYPE] == Q::no) {
        him_[OPT_TTYPE] = Q::want_yes;
        send(DO, OPT_TTYPE, out);
    }
    send_ttype_request(out);
}

// RFC 1143: a request that does not change an option's state is never
// answered, and an answer to our own request is not answered again, so two
// ends agree in one exchange and never loop.
void Telnet::negotiate(uint8_t verb, uint8_t opt, std::vector<uint8_t>& reply) {
    // WILL and WONT speak of his side, DO and DONT of ours, so the same option number has two
    // separate states.
    const bool his = verb == WILL || verb == WONT;
    const bool enable = verb == WILL || verb == DO;
    Q& s = his ? him_[opt] : us_[opt];
    const uint8_t yes = his ? DO : WILL, no = his ? DONT : WONT;
    // Kept because the state is overwritten below, and the terminal type step must tell a fresh
    // agreement from a repeated WILL.
    const Q before = s;
    if (enable) {
        if (s == Q::no) {
            if (his ? he_may(opt) : we_do(opt)) {
                s = Q::yes;
                send(yes, opt, reply);
            } else {
                send(no, opt, reply);
            }
        } else {
            s = Q::yes;  // agreed to our request, or already on
        }
    } else {
        // Only an option that was on is acknowledged: WONT after our unanswered DO is a refusal
        // and gets no reply.
        if (s == Q::yes) send(no, opt, reply);
        s = Q::no;  // refused, turned off, or already off
    }
    if (his && opt == OPT_TTYPE && ttype_ == Ttype::asked) {
        if (s == Q::no)
            ttype_ = Ttype::settled;  // he will not say
        else if (before != Q::yes)
            send_ttype_request(reply);  // he agreed just now: ask again
    }
}

void Telnet::subnegotiation() {
    // The question may have gone out twice; the first answer settles it and a second is ignored.
    if (sub_.size() < 2 || static_cast<uint8_t>(sub_[0]) != OPT_TTYPE ||
        static_cast<uint8_t>(sub_[1]) != TTYPE_IS || ttype_ != Ttype::asked)
        return;
    terminal_type_ = sub_.substr(2);
    ttype_ = Ttype::settled;
}

void Telnet::decode(const uint8_t* p, size_t n, std::vector<RxChar>& data,
                    std::vector<uint8_t>& reply) {
    // The state outlives the call, so a command cut off at the end of one read goes on with the
    // next.
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = p[i];
        switch (state_) {
            case State::cr:
                state_ = State::data;
                if (b == 0) break;  // CR NUL is a bare CR
                // Any other byte after CR is handled as usual, so CR LF yields both and an IAC
                // there still begins a command.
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
                    sub_.clear();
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
                // Room for the option, the IS byte and 64 characters; what exceeds these 66 bytes
                // is dropped, but the end is still looked for.
                if (b == IAC)
                    state_ = State::sb_iac;
                else if (sub_.size() < TTYPE_MAX + 2)
                    sub_ += static_cast<char>(b);
                break;
            case State::sb_iac:
                if (b == IAC) {  // a doubled 0xFF inside
                    if (sub_.size() < TTYPE_MAX + 2) sub_ += static_cast<char>(b);
                    state_ = State::sb;
                } else if (b == SE) {
                    subnegotiation();
                    state_ = State::data;
                } else {
                    state_ = State::sb;
                }
                break;
        }
    }
}

}  // namespace platform
