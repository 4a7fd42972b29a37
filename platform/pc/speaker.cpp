#include "platform/pc/speaker.hpp"

namespace platform {

Speaker::Speaker(Machine& m) : m_(m) {
    m_.map_io(0x42, 2, this);
    m_.map_io(0x61, 1, this);
}

Speaker::~Speaker() {
    m_.unmap_io(0x42, 2);
    m_.unmap_io(0x61, 1);
}

PortName Speaker::port_name(uint16_t port, bool) const {
    if (port == 0x61) return {"PPI", "PORTB"};
    return {"PIT", port == 0x43 ? "MODE" : "CH2"};
}

uint8_t Speaker::io_in(uint16_t port) {
    if (port == 0x61) {
        // Bit 4 toggles with memory refresh, bit 5 follows the channel's
        // output; programs poll them for short waits.
        refresh_ ^= 0x30;
        return static_cast<uint8_t>((port61_ & 0x0F) | refresh_);
    }
    if (port == 0x42) return static_cast<uint8_t>(divisor_);
    return 0xFF;
}

void Speaker::io_out(uint16_t port, uint8_t value) {
    switch (port) {
        case 0x43:
            // Only channel 2 is the speaker's; a latch command changes nothing.
            if ((value >> 6) == 2 && (value & 0x30)) {
                access_ = (value >> 4) & 3;
                high_next_ = access_ == 2;
            }
            return;
        case 0x42:
            if (high_next_)
                divisor_ = static_cast<uint16_t>((divisor_ & 0x00FF) | (value << 8));
            else
                divisor_ = static_cast<uint16_t>((divisor_ & 0xFF00) | value);
            if (access_ == 3) high_next_ = !high_next_;
            break;
        case 0x61:
            port61_ = value;
            break;
        default:
            return;
    }
    update();
}

void Speaker::update() {
    uint32_t hz = 0;
    if ((port61_ & 0x03) == 0x03) {
        uint32_t d = divisor_ ? divisor_ : 65536;
        hz = (PIT_HZ + d / 2) / d;
    }
    // A divisor written in two bytes passes through a half-written value;
    // only the whole one counts while the gate is open.
    if (access_ == 3 && high_next_) return;
    if (hz == hz_) return;
    bool starts = hz_ == 0;
    hz_ = hz;
    if (tones_.size() >= MAX_TONES) tones_.erase(tones_.begin(), tones_.begin() + MAX_TONES / 2);
    tones_.push_back(Tone{m_.clock().now_us(), hz});
    if (starts && bell_) bell_();
}

}  // namespace platform
