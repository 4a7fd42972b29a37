// The PC keyboard and its BIOS service (INT 16h).
//
// Keys wait in the BIOS's own buffer in the BIOS data area: head pointer at
// 0040:001A, tail at 001C, sixteen words at 001E..003D (fifteen keys, one
// slot always free), so a program that empties the buffer by setting the
// head to the tail works as on the PC. A key stored into a full buffer is
// dropped, as on the PC. Keys from the sources (the sysop's terminal, a
// pipe, a test's script) are held back until the buffer has room instead:
// nothing typed ahead or piped in is lost, and a source is not read while
// keys wait for room (except to finish a sequence it has begun).
//
// Shift state. A terminal reports keys, not the Shift, Ctrl and Alt keys
// themselves, so each key carries the modifiers it was typed with, and the
// flag bytes 0040:0017 (bits 0-3) and 0040:0018 (bits 0-1) show them:
// - reading a key (AH=00h/10h) shows that key's modifiers, and they stay
//   shown until the next INT 16h call that looks at the buffer;
// - peeking (AH=01h/11h) shows the modifiers of the key at the head of the
//   buffer, or none when the buffer is empty (the keys are up again);
// - the flag calls (AH=02h/12h) only report; they change nothing.
// So a program that reads Shift-Up and then looks at 0040:0017 sees Shift
// held. The lock bits (4-7) are kept as the PC keeps them; the Insert key
// toggles bit 7 when it is typed.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pc/keys.hpp"
#include "platform/pc/machine.hpp"

namespace platform {

class Keyboard : public Device, public KeyFeed {
  public:
    explicit Keyboard(Machine& m);
    ~Keyboard() override;
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    // Takes INT 16h, sets up the buffer in the BIOS data area and joins the
    // machine's devices.
    void install();

    // Reads keys from a source: the sysop's terminal (already in raw mode)
    // or a pipe. Its end ends the source.
    void add_source(std::unique_ptr<KeySource> source);
    // KeyFeed: keys that something outside reads for the keyboard.
    int open_feed() override;
    void feed(int id, std::string_view bytes, bool decide = false) override;
    void close_feed(int id) override;

    // Scripted keys, in order; each arrives no earlier than machine time
    // at_us (0: at once). Raw bytes go through the terminal parser.
    void push_key(PcKey k, int64_t at_us = 0);
    void push_bytes(std::string_view bytes, int64_t at_us = 0);

    // Into the BIOS buffer now, as the keyboard interrupt would (no shift
    // state, no held keys); false, and the key dropped, when it is full.
    bool store(PcKey k);
    // Keys in the BIOS buffer.
    int buffered();
    // Every source has ended and nothing is left to deliver.
    bool sources_ended() const;

    void service() override;
    void wait_handles(WaitList& handles) override;
    int64_t next_event_us() const override;

    static constexpr uint16_t BUFFER_START = 0x1E, BUFFER_END = 0x3E;

  private:
    struct FdSource {
        std::unique_ptr<KeySource> source;  // none: a feed
        int feed_id = 0;
        bool ended = false;
        bool watched = false;  // in the machine's last wait
        KeyParser parser;
    };
    struct Scripted {
        int64_t at_us = 0;
        bool raw = false;
        PcKey key;
        std::string bytes;
    };

    static void int16(void* ctx, Regs& r);
    void handle(Regs& r);
    void run_script(int64_t now);
    bool wants_read(const FdSource& s) const;
    void read_source(FdSource& s, int64_t now);
    void move_waiting();
    bool put(PcKey k);
    bool take(PcKey& k, bool remove);
    void show(uint8_t modifiers);
    void pointers(uint16_t& head, uint16_t& tail);

    Machine& m_;
    std::vector<FdSource> sources_;
    int next_feed_ = 1;
    std::deque<Scripted> script_;
    KeyParser script_parser_;
    std::vector<PcKey> parsed_;
    std::deque<PcKey> waiting_;  // typed, waiting for room in the buffer
    uint8_t slot_shift_[(BUFFER_END - BUFFER_START) / 2] = {};
    Vector saved16_;
    bool installed_ = false;
};

}  // namespace platform
