// Keys as the PC's keyboard BIOS knows them, the parser that turns what a
// terminal sends (xterm, VT220, rxvt and Linux console sequences) into
// them, and the key source the keyboard reads those bytes from.
//
// Rules the parser follows:
// - Alt comes as an ESC prefix (ESC x, ESC ESC [ A) or as the meta bit
//   (0x80 + c). A byte 0x80-0xFF is taken as UTF-8 when it and the bytes
//   after it form a complete, valid UTF-8 character; that character becomes
//   its code page 437 byte (dropped when CP437 has no such character).
//   Otherwise it is the meta bit on its low seven bits.
// - A lone ESC, or bytes that may still grow into a sequence, wait
//   ESC_WAIT_US of machine time after the last byte; then ESC is Esc, ESC [
//   is Alt-[, ESC O is Alt-Shift-O, and a cut-off sequence is dropped.
// - A sequence the parser does not know is dropped whole; so is one longer
//   than any key's (MAX_SEQUENCE), up to its final byte, however it is
//   split over reads.
// - Ctrl-] (0x1D, also Ctrl-5 on most terminals) holds Shift down for the
//   next key: for terminals, or tmux without xterm-keys, that send cursor
//   and editing keys without their Shift modifier, or keep Shift-PgUp and
//   Shift-Insert for themselves. Ctrl-] twice is one Ctrl-].
//   With Shift an F-key gets its Shift scan code and a letter its capital.
// - CR is Enter; LF is Enter too (so a piped script of lines works), except
//   directly after a CR, where CR LF is one Enter. 0x08 and 0x7F are both
//   Backspace.
// - Extended keys carry ASCII 0 (the form an 84-key keyboard gives, also for
//   F11, F12 and the Alt and Ctrl cursor keys of the enhanced keyboard).
// - The modifiers of each key are recorded with it: Shift as left Shift,
//   also for characters typed with Shift on a US keyboard ("A", "!"). With
//   several modifiers the BIOS's precedence picks the scan code: Alt, then
//   Ctrl, then Shift.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pc/codepage.hpp"
#include "platform/pc/outside.hpp"

namespace platform {

// Bits of the keyboard flag byte at 0040:0017.
constexpr uint8_t KB_RIGHT_SHIFT = 0x01;
constexpr uint8_t KB_LEFT_SHIFT = 0x02;
constexpr uint8_t KB_CTRL = 0x04;
constexpr uint8_t KB_ALT = 0x08;
constexpr uint8_t KB_SCROLL_LOCK = 0x10;
constexpr uint8_t KB_NUM_LOCK = 0x20;
constexpr uint8_t KB_CAPS_LOCK = 0x40;
constexpr uint8_t KB_INSERT = 0x80;
constexpr uint8_t KB_MODIFIERS = 0x0F;

// One keystroke: the character (0 for an extended key), the scan code, and
// the modifiers held while it was typed (bits 0-3 of 0040:0017).
struct PcKey {
    uint8_t ascii = 0;
    uint8_t scan = 0;
    uint8_t shift = 0;
    uint16_t word() const { return static_cast<uint16_t>(scan << 8 | ascii); }
    bool operator==(const PcKey&) const = default;
};

// One step of parsing at the front of s (not empty). used == 0: more bytes
// are needed to decide. Otherwise the first `used` bytes are consumed and
// give `key` when has_key is set (a dropped sequence gives none). With
// final set, no more bytes are coming soon and everything is decided.
struct KeyStep {
    size_t used = 0;
    bool has_key = false;
    PcKey key;
    // The bytes used are the start of a sequence too long for any key; what
    // follows of it, up to its final byte, is to be dropped too.
    bool overlong = false;
};
KeyStep parse_key(std::string_view s, bool final);

// The longest escape sequence the parser waits for the end of.
inline constexpr size_t MAX_SEQUENCE = 32;

// The key as typed with Shift held (the form the shift prefix gives).
PcKey with_shift(PcKey k);

class KeyParser {
  public:
    static constexpr int64_t ESC_WAIT_US = 40'000;

    // Bytes read at machine time now_us; the keys they finish are appended.
    // They join the bytes still waiting, however late: a reader that knows
    // they came after a pause calls expire() first.
    void feed(std::string_view bytes, int64_t now_us, std::vector<PcKey>& out);
    // Decides what has waited until its deadline by now_us.
    void expire(int64_t now_us, std::vector<PcKey>& out);
    // No more bytes will come: decides everything now.
    void finish(std::vector<PcKey>& out);
    // Machine time at which waiting bytes get decided; INT64_MAX if none.
    int64_t deadline_us() const;

  private:
    void drain(bool final, std::vector<PcKey>& out);
    // Drops the rest of an overlong sequence; the bytes used.
    size_t skip_overlong(std::string_view rest);
    // A parsed key out, through the shift prefix.
    void deliver(PcKey k, std::vector<PcKey>& out);

    std::string pending_;
    int64_t last_byte_us_ = 0;
    bool after_cr_ = false;
    bool overlong_ = false;
    bool shift_next_ = false;
};

// Keys that something outside reads for the keyboard (a socket a sysop
// attaches to): its bytes go through a parser of their own, as a source's
// do.
class KeyFeed {
  public:
    virtual int open_feed() = 0;
    // decide: the bytes have waited for the rest of a sequence already, so
    // what they hold is decided now.
    virtual void feed(int id, std::string_view bytes, bool decide = false) = 0;
    // What still waits in its parser is decided, and the feed forgotten.
    virtual void close_feed(int id) = 0;

  protected:
    ~KeyFeed() = default;
};

// Where the keyboard's bytes come from: the sysop's terminal, a pipe.
class KeySource {
  public:
    virtual ~KeySource() = default;
    // Up to n bytes that are there now, never waiting: how many, 0 when none
    // has come yet, -1 when the source has ended (end of file, a dead
    // terminal).
    virtual int read(char* buf, size_t n) = 0;
    // What the machine's wait wakes for when bytes come.
    virtual WaitHandle handle() const = 0;
};

}  // namespace platform
