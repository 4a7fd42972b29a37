// The PC speaker: timer channel 2 (ports 0x42/0x43) gated through port
// 0x61 bits 0 (gate) and 1 (speaker data). Every change of what the speaker
// sounds is kept as a tone event, so tests can read what was played; on the
// sysop's terminal each beep (a run of tones until silence) rings the
// terminal bell once.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/pc/machine.hpp"

namespace platform {

class Speaker : public IoHandler {
  public:
    static constexpr uint32_t PIT_HZ = 1193182;

    struct Tone {
        int64_t at_us;  // clock time the tone began
        uint32_t hz;    // 0: silence
        bool operator==(const Tone&) const = default;
    };

    explicit Speaker(Machine& m);
    ~Speaker() override;
    Speaker(const Speaker&) = delete;
    Speaker& operator=(const Speaker&) = delete;

    // What the speaker sounds now (0: silent).
    uint32_t hz() const { return hz_; }
    const std::vector<Tone>& tones() const { return tones_; }
    void clear_tones() { tones_.clear(); }

    // Called when a beep begins (silence turns into a tone).
    void set_bell(std::function<void()> bell) { bell_ = std::move(bell); }

    uint8_t io_in(uint16_t port) override;
    void io_out(uint16_t port, uint8_t value) override;
    PortName port_name(uint16_t port, bool out) const;

  private:
    void update();

    // The longest history kept; older events are dropped first.
    static constexpr size_t MAX_TONES = 1 << 16;

    Machine& m_;
    std::function<void()> bell_;
    std::vector<Tone> tones_;
    uint32_t hz_ = 0;
    uint16_t divisor_ = 0;  // 0 counts as 65536, as on the 8253
    uint8_t access_ = 3;    // 1 low byte, 2 high byte, 3 low then high
    bool high_next_ = false;
    uint8_t port61_ = 0;
    uint8_t refresh_ = 0;
};

}  // namespace platform
