// A small Z-Modem receiver for tests, on the far end of the test line: it
// parses every frame the sender puts there with its own decoder, checks
// every CRC, keeps the files, and answers as a receiver would; a test
// changes what it announces, answers a frame itself (`before`), or asks for
// a restart. pump() reads and answers; ReceiverDevice pumps it at every
// wait of the machine.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "comm/zmodem.hpp"
#include "platform/pc/machine.hpp"
#include "support/test_line.hpp"

namespace test_support {

using namespace comm;

inline uint16_t crc16_of(std::string_view data) {
    uint16_t crc = 0;
    for (unsigned char b : data) {
        crc = static_cast<uint16_t>(crc ^ (b << 8));
        for (int k = 0; k < 8; ++k)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}
inline uint32_t crc32_of(std::string_view data) {
    uint32_t crc = 0xFFFFFFFF;
    for (unsigned char b : data) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

inline std::string hex_header(uint8_t type, uint32_t data) {
    std::string body{static_cast<char>(type)};
    for (int i = 0; i < 4; ++i) body += static_cast<char>(data >> (8 * i));
    uint16_t crc = crc16_of(body);
    body += static_cast<char>(crc >> 8);
    body += static_cast<char>(crc);
    std::string s = "**\x18" "B";
    const char* digits = "0123456789abcdef";
    for (unsigned char b : body) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s + "\r\x8a\x11";
}

// What the receiver saw, frame by frame.
struct Frame {
    char kind;  // 'A', 'B', 'C': a header of that form; 'd': a data subpacket
    uint8_t type = 0;
    uint32_t data = 0;
    std::string payload;  // subpackets
    uint8_t end = 0;      // subpackets: the frame-end character
    bool xon_after = false;
};

class ScriptedReceiver {
  public:
    explicit ScriptedReceiver(TestLine& line) : line_(line) {}

    // --- what it announces and does ----------------------------------------
    uint8_t zf0 = CANFC32;
    uint16_t buffer_size = 0;
    bool answer_zrqinit = true;
    bool answer_zfin = true;
    bool answer_eof = true;
    bool silent = false;  // after the opening: never answers again
    // Called for each frame; true when it has answered it itself.
    std::function<bool(const Frame&)> before;

    // --- what it got -----------------------------------------------------------
    std::vector<Frame> frames;
    std::map<std::string, std::string> files;  // name -> bytes
    std::vector<std::string> infos;            // file information blocks
    std::string line_noise;                    // bytes between frames
    std::string raw;                           // everything, as it came
    int bad_crcs = 0;

    void send(const std::string& bytes) { line_.feed(bytes); }
    // Asks for the data again from what has arrived, and drops what comes
    // until the new data frame starts there.
    void request_restart() {
        send(hex_header(ZRPOS, static_cast<uint32_t>(files[current_].size())));
        discarding_ = true;
    }
    int misplaced_frames = 0;  // ZDATA at a position other than the one due

    // Reads what the sender put on the line and answers it.
    void pump() {
        std::string got = line_.take_received();
        raw += got;
        in_ += got;
        while (parse_one()) {
        }
    }

    const Frame* first(char kind, uint8_t type) const {
        for (const auto& f : frames)
            if (f.kind == kind && f.type == type) return &f;
        return nullptr;
    }
    int count_headers(uint8_t type) const {
        int n = 0;
        for (const auto& f : frames) n += f.kind != 'd' && f.type == type;
        return n;
    }
    std::vector<std::size_t> subpacket_sizes() const {
        std::vector<std::size_t> s;
        for (const auto& f : frames)
            if (f.kind == 'd' && f.type == ZDATA) s.push_back(f.payload.size());
        return s;
    }

  private:
    // One ZDLE-decoded byte at i; -1 when more bytes are needed, 0x100 + c
    // for a frame end.
    int decoded(std::size_t& i) const {
        if (i >= in_.size()) return -1;
        auto b = static_cast<uint8_t>(in_[i]);
        if (b != ZDLE) {
            ++i;
            return b;
        }
        if (i + 1 >= in_.size()) return -1;
        auto c = static_cast<uint8_t>(in_[i + 1]);
        i += 2;
        if (c >= 'h' && c <= 'k') return 0x100 + c;
        if (c == 'l') return 0x7F;
        if (c == 'm') return 0xFF;
        return c ^ 0x40;
    }

    bool parse_one() {
        if (in_subpacket_) return parse_subpacket();
        std::size_t star = in_.find('*');
        if (star == std::string::npos) {
            line_noise += in_;
            in_.clear();
            return false;
        }
        line_noise += in_.substr(0, star);
        in_.erase(0, star);
        if (in_.rfind("**\x18" "B", 0) == 0) return parse_hex();
        if (in_.size() < 3) return false;
        if (in_[1] == '\x18' && (in_[2] == 'A' || in_[2] == 'C')) return parse_escaped(in_[2]);
        line_noise += in_[0];
        in_.erase(0, 1);
        return true;
    }

    bool parse_hex() {
        if (in_.size() < 4 + 14 + 2) return false;
        std::string body;
        for (int k = 0; k < 7; ++k) body += static_cast<char>(std::stoi(in_.substr(4 + 2 * k, 2), nullptr, 16));
        std::size_t used = 18;
        if (in_[used] == '\r') ++used;
        if (used < in_.size() && static_cast<uint8_t>(in_[used]) == 0x8A) ++used;
        if (used < in_.size() && in_[used] == '\x11') ++used;
        in_.erase(0, used);
        if (crc16_of(body) != 0) ++bad_crcs;
        take_header('B', body);
        return true;
    }

    bool parse_escaped(char form) {
        std::size_t i = 3;
        std::string body;
        std::size_t want = form == 'C' ? 9 : 7;
        while (body.size() < want) {
            int b = decoded(i);
            if (b < 0) return false;
            body += static_cast<char>(b);
        }
        in_.erase(0, i);
        bool good = form == 'C' ? crc32_of(body) == 0x2144DF1C : crc16_of(body) == 0;
        if (!good) ++bad_crcs;
        take_header(form, body);
        return true;
    }

    bool parse_subpacket() {
        std::size_t i = 0;
        std::string payload;
        int end = -1;
        while (end < 0) {
            int b = decoded(i);
            if (b < 0) return false;
            if (b >= 0x100)
                end = b - 0x100;
            else
                payload += static_cast<char>(b);
        }
        std::string crc_bytes;
        for (int k = 0; k < (crc32_ ? 4 : 2); ++k) {
            int b = decoded(i);
            if (b < 0) return false;
            crc_bytes += static_cast<char>(b);
        }
        Frame f{'d', subpacket_of_, 0, payload, static_cast<uint8_t>(end), false};
        if (i < in_.size() && in_[i] == '\x11' && end == ZCRCW) {
            f.xon_after = true;
            ++i;
        }
        in_.erase(0, i);
        std::string covered = payload + static_cast<char>(end);
        bool good = crc32_ ? crc32_of(covered + crc_bytes) == 0x2144DF1C
                           : crc16_of(covered + crc_bytes) == 0;
        if (!good) ++bad_crcs;
        in_subpacket_ = end == ZCRCG || end == ZCRCQ;
        frames.push_back(f);
        if (discarding_) {
            in_subpacket_ = false;  // what follows is searched for the new header
            return true;
        }
        if (subpacket_of_ == ZFILE) {
            infos.push_back(payload);
            current_ = payload.substr(0, payload.find('\0'));
            files[current_];
        }
        if (before && before(f)) {
            in_subpacket_ = in_subpacket_ && !discarding_;
            return true;
        }
        if (subpacket_of_ == ZFILE) {
            if (!silent) send(hex_header(ZRPOS, 0));
        } else {
            files[current_] += payload;
            if (end == ZCRCW && !silent) send(hex_header(ZACK, static_cast<uint32_t>(files[current_].size())));
        }
        return true;
    }

    void take_header(char form, const std::string& body) {
        Frame f{form, static_cast<uint8_t>(body[0]), 0, {}, 0, false};
        for (int k = 0; k < 4; ++k) f.data |= static_cast<uint32_t>(static_cast<uint8_t>(body[1 + k])) << (8 * k);
        frames.push_back(f);
        if (f.type == ZFILE || f.type == ZDATA) {
            in_subpacket_ = true;
            subpacket_of_ = f.type;
            crc32_ = form == 'C';
        }
        if (f.type == ZDATA) {
            bool due = f.data == files[current_].size();
            if (discarding_ && due) discarding_ = false;
            if (!discarding_ && !due) ++misplaced_frames;
        }
        if (before && before(f)) return;
        if (silent && f.type != ZRQINIT) return;
        switch (f.type) {
            case ZRQINIT:
                if (answer_zrqinit)
                    send(hex_header(ZRINIT, static_cast<uint32_t>(buffer_size) |
                                                static_cast<uint32_t>(zf0) << 24));
                break;
            case ZEOF:
                if (answer_eof) send(hex_header(ZRINIT, static_cast<uint32_t>(zf0) << 24));
                break;
            case ZFIN:
                if (answer_zfin) send(hex_header(ZFIN, 0));
                break;
            default:
                break;
        }
    }

    TestLine& line_;
    std::string in_;
    bool in_subpacket_ = false;
    uint8_t subpacket_of_ = 0;
    bool crc32_ = false;
    std::string current_;
    bool discarding_ = false;
};

// Pumps a receiver whenever the machine waits.
class ReceiverDevice : public platform::Device {
  public:
    ReceiverDevice(platform::Machine& m, ScriptedReceiver& rx) : m_(m), rx_(rx) { m.add_device(this); }
    ~ReceiverDevice() override { m_.remove_device(this); }
    ReceiverDevice(const ReceiverDevice&) = delete;
    ReceiverDevice& operator=(const ReceiverDevice&) = delete;
    void service() override { rx_.pump(); }

  private:
    platform::Machine& m_;
    ScriptedReceiver& rx_;
};

}  // namespace test_support
