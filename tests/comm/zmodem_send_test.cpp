// The Z-Modem sender against a small scripted receiver on the test line,
// for what a real receiver cannot be made to do: ask for a window with a
// buffer size, refuse CRC-32, ask for the file's CRC, skip a file,
// challenge, send commands, go quiet, cancel, or ask for restarts at given
// places. The receiver parses every frame with its own decoder and checks
// every CRC; time is virtual, so the long time-outs run in milliseconds.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "comm/zmodem.hpp"
#include "tests/comm/transfer_pc.hpp"

using namespace comm;
using transfer_test::random_bytes;
using transfer_test::same_bytes;
using transfer_test::TransferPc;

namespace {

uint16_t crc16_of(std::string_view data) {
    uint16_t crc = 0;
    for (unsigned char b : data) {
        crc = static_cast<uint16_t>(crc ^ (b << 8));
        for (int k = 0; k < 8; ++k)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}
uint32_t crc32_of(std::string_view data) {
    uint32_t crc = 0xFFFFFFFF;
    for (unsigned char b : data) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

std::string hex_header(uint8_t type, uint32_t data) {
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
    explicit ScriptedReceiver(TransferPc& pc) : pc_(pc) {}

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

    void send(const std::string& bytes) { pc_.line.feed(bytes); }
    // Asks for the data again from what has arrived, and drops what comes
    // until the new data frame starts there.
    void request_restart() {
        send(hex_header(ZRPOS, static_cast<uint32_t>(files[current_].size())));
        discarding_ = true;
    }
    int misplaced_frames = 0;  // ZDATA at a position other than the one due

    // Reads what the sender put on the line and answers it.
    void pump() {
        std::string got = pc_.line.take_received();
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

    TransferPc& pc_;
    std::string in_;
    bool in_subpacket_ = false;
    uint8_t subpacket_of_ = 0;
    bool crc32_ = false;
    std::string current_;
    bool discarding_ = false;
};

struct Logged {
    std::vector<uint16_t> codes;
    static void log(void* self, ProtocolHandle, uint16_t code) {
        static_cast<Logged*>(self)->codes.push_back(code);
    }
};

struct SendTest : ::testing::Test {
    TransferPc pc;
    ZmodemRecord* z = nullptr;
    ScriptedReceiver rx{pc};
    Logged logged;
    std::vector<uint16_t> block_sizes;  // before each step
    int steps = 0;

    static void hook(void* self, ProtocolHandle h) {
        auto* t = static_cast<SendTest*>(self);
        t->rx.pump();
        t->block_sizes.push_back((**h).block_size);
        ++t->steps;
    }

    void SetUp() override {
        zmodem_init(pc.comm, z, *pc.port);
        ASSERT_EQ(pc.status(), 0);
        z->protocol->user_hook = {&hook, this};
        z->protocol->log_file = {&Logged::log, &logged};
    }
    void TearDown() override { zmodem_done(pc.comm, z); }

    // Sends what the mask names; the final status.
    uint16_t send(const std::string& mask) {
        set_file_mask(handle_of(z), pc.path(mask));
        zmodem_send(pc.comm, *z);
        uint16_t s = pc.status();
        rx.pump();
        return s;
    }
    int64_t seconds_now() const { return pc.machine.clock().now_us() / 1000000; }
};

TEST_F(SendTest, AFileArrivesWithCrc32AndStreamingSubpackets) {
    std::string data = random_bytes(5000);
    pc.dir.write("Report.Bin", data);
    ASSERT_EQ(send("Report.Bin"), 0);
    EXPECT_EQ(rx.bad_crcs, 0);
    EXPECT_TRUE(same_bytes(rx.files["report.bin"], data));
    ASSERT_EQ(rx.infos.size(), 1u);
    EXPECT_EQ(rx.infos[0].substr(0, 16), std::string("report.bin\0" "5000 ", 16));
    EXPECT_EQ(rx.first('C', ZFILE)->data, 0x00050000u);  // ZF1 = ZMNEW
    EXPECT_EQ(rx.subpacket_sizes(), (std::vector<std::size_t>{1024, 1024, 1024, 1024, 904}));
    int streaming = 0;
    for (const auto& f : rx.frames)
        if (f.kind == 'd' && f.type == ZDATA) streaming += f.end == ZCRCG;
    EXPECT_EQ(streaming, 4);
    EXPECT_EQ(rx.count_headers(ZDATA), 1);
    EXPECT_EQ(rx.first('C', ZEOF)->data, 5000u);
    EXPECT_EQ(rx.first('B', ZFIN)->kind, 'B');
    EXPECT_EQ(rx.line_noise.substr(0, 3), "rz\r");
    EXPECT_EQ(rx.line_noise.substr(rx.line_noise.size() - 2), "OO");
    EXPECT_EQ(logged.codes, (std::vector<uint16_t>{LOG_FILE_CHOSEN, LOG_FILE_SENT}));
    EXPECT_FALSE(pc.port->plain_codes);
}

TEST_F(SendTest, ABufferSizeGetsAZcrcwWindowAndAZackWaitEachTime) {
    rx.buffer_size = 4096;
    std::string data = random_bytes(10000);
    pc.dir.write("win.bin", data);
    ASSERT_EQ(send("win.bin"), 0);
    EXPECT_TRUE(same_bytes(rx.files["win.bin"], data));
    std::vector<uint8_t> ends;
    for (const auto& f : rx.frames)
        if (f.kind == 'd' && f.type == ZDATA) {
            ends.push_back(f.end);
            if (f.end == ZCRCW) {
                EXPECT_TRUE(f.xon_after);
            }
        }
    EXPECT_EQ(ends, (std::vector<uint8_t>{ZCRCG, ZCRCG, ZCRCG, ZCRCW, ZCRCG, ZCRCG, ZCRCG, ZCRCW,
                                          ZCRCG, ZCRCE}));
    EXPECT_EQ(rx.count_headers(ZDATA), 3);  // a new frame after each ZACK
}

TEST_F(SendTest, AReceiverWithoutCrc32GetsCrc16Throughout) {
    rx.zf0 = 0;
    std::string data = random_bytes(3000);
    pc.dir.write("a.bin", data);
    ASSERT_EQ(send("a.bin"), 0);
    EXPECT_EQ(rx.bad_crcs, 0);
    EXPECT_TRUE(same_bytes(rx.files["a.bin"], data));
    for (const auto& f : rx.frames) EXPECT_NE(f.kind, 'C');
    EXPECT_NE(rx.first('A', ZDATA), nullptr);
}

TEST_F(SendTest, EscctlEscapesEveryControlCharacter) {
    rx.zf0 = CANFC32 | ESCCTL;
    std::string data;
    for (int i = 0; i < 2048; ++i) data += static_cast<char>(i);
    pc.dir.write("ctl.bin", data);
    ASSERT_EQ(send("ctl.bin"), 0);
    EXPECT_TRUE(same_bytes(rx.files["ctl.bin"], data));
    EXPECT_EQ(rx.bad_crcs, 0);
    // From the data header (type 10, escaped) to the closing hex header,
    // no control byte goes on the line bare, but ZDLE.
    std::size_t from = rx.raw.find("*\x18" "C\x18J");
    std::size_t to = rx.raw.find("**\x18" "B08");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    int bare = 0;
    for (std::size_t i = from; i < to; ++i) {
        auto b = static_cast<uint8_t>(rx.raw[i]);
        bare += (b & 0x60) == 0 && b != ZDLE;
    }
    EXPECT_EQ(bare, 0);
}

TEST_F(SendTest, TheFileCrcIsAnsweredWhileTheFileHeaderIsPending) {
    std::string data = random_bytes(3000, 4);
    pc.dir.write("crc.bin", data);
    bool asked = false;
    rx.before = [&](const Frame& f) {
        if (f.kind == 'd' && f.type == ZFILE && !asked) {
            asked = true;
            rx.send(hex_header(ZCRC, 0));
            return true;
        }
        if (f.kind == 'B' && f.type == ZCRC) {
            rx.send(hex_header(ZRPOS, 0));
            return true;
        }
        return false;
    };
    ASSERT_EQ(send("crc.bin"), 0);
    const Frame* answer = rx.first('B', ZCRC);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->data, ~crc32_of(data));  // the register, not inverted
    EXPECT_TRUE(same_bytes(rx.files["crc.bin"], data));
}

TEST_F(SendTest, ASkippedFileIsLoggedAndTheNextOneGoes) {
    pc.dir.write("one.dat", "first");
    pc.dir.write("two.dat", "second");
    int file_headers = 0;
    rx.before = [&](const Frame& f) {
        if (f.kind == 'd' && f.type == ZFILE && file_headers++ == 0) {
            rx.send(hex_header(ZSKIP, 0));
            return true;
        }
        return false;
    };
    ASSERT_EQ(send("*.dat"), 0);
    EXPECT_EQ(rx.infos.size(), 2u);
    EXPECT_EQ(rx.files.size(), 2u);  // the skipped one stays empty
    EXPECT_EQ(logged.codes,
              (std::vector<uint16_t>{LOG_FILE_CHOSEN, LOG_FILE_SKIPPED, LOG_FILE_CHOSEN, LOG_FILE_SENT}));
}

TEST_F(SendTest, AChallengeIsEchoedAndACommandRefused) {
    pc.dir.write("c.bin", "x");
    rx.answer_zrqinit = false;
    int step = 0;
    rx.before = [&](const Frame& f) {
        if (f.kind == 'B' && f.type == ZRQINIT && step == 0) {
            ++step;
            rx.send(hex_header(ZCHALLENGE, 0x12345678));
            rx.send(hex_header(ZCOMMAND, 0));
            return true;
        }
        if (f.kind == 'B' && f.type == ZNAK) {
            rx.send(hex_header(ZRINIT, static_cast<uint32_t>(CANFC32) << 24));
            return true;
        }
        return false;
    };
    ASSERT_EQ(send("c.bin"), 0);
    ASSERT_NE(rx.first('B', ZACK), nullptr);
    EXPECT_EQ(rx.first('B', ZACK)->data, 0x12345678u);
    EXPECT_NE(rx.first('B', ZNAK), nullptr);
    EXPECT_EQ(rx.files["c.bin"], "x");
}

TEST_F(SendTest, AMaskThatMatchesNothingStillOpensAndClosesTheExchange) {
    EXPECT_EQ(send("*.none"), NO_FILE_SENT);
    ASSERT_GE(rx.frames.size(), 2u);
    EXPECT_EQ(rx.frames[0].type, ZRQINIT);
    EXPECT_EQ(rx.frames[1].type, ZFIN);
    EXPECT_EQ(rx.count_headers(ZFILE), 0);
}

TEST_F(SendTest, AnEmptyFileIsOneEmptySubpacketAndZeofAtZero) {
    pc.dir.write("empty", "");
    ASSERT_EQ(send("empty"), 0);
    EXPECT_EQ(rx.subpacket_sizes(), std::vector<std::size_t>{0});
    EXPECT_EQ(rx.count_headers(ZDATA), 1);
    EXPECT_EQ(rx.first('C', ZEOF)->data, 0u);
}

TEST_F(SendTest, RestartsHalveTheBlocksDownTo256AndFourGoodOnesBringBack1024) {
    std::string data = random_bytes(40000, 9);
    pc.dir.write("big.bin", data);
    // Three restarts in a row, each asking again for the last subpacket,
    // then one more later on.
    int subpackets = 0;
    rx.before = [&](const Frame& f) {
        if (f.kind != 'd' || f.type != ZDATA) return false;
        ++subpackets;
        if (subpackets == 3 || subpackets == 4 || subpackets == 5 || subpackets == 14) {
            rx.request_restart();
            return true;
        }
        return false;
    };
    ASSERT_EQ(send("big.bin"), 0);
    EXPECT_EQ(z->protocol->total_errors, 4);
    EXPECT_TRUE(same_bytes(rx.files["big.bin"], data));
    EXPECT_EQ(rx.misplaced_frames, 0);
    EXPECT_EQ(rx.bad_crcs, 0);
    std::vector<std::size_t> sizes = rx.subpacket_sizes();
    ASSERT_GE(sizes.size(), 14u);
    EXPECT_EQ(sizes[2], 1024u);
    EXPECT_EQ(sizes[3], 512u);
    EXPECT_EQ(sizes[4], 256u);
    for (int k = 5; k < 9; ++k) EXPECT_EQ(sizes[k], 256u) << k;
    EXPECT_EQ(sizes[9], 1024u);
}

TEST_F(SendTest, AReceiverThatNeverAnswersEndsIn9934AfterTheRetries) {
    rx.answer_zrqinit = false;
    pc.dir.write("x.bin", "x");
    int64_t start = seconds_now();
    EXPECT_EQ(send("x.bin"), NO_RECEIVER_ANSWER);
    EXPECT_EQ(rx.count_headers(ZRQINIT), 11);  // the first and ten more
    EXPECT_NEAR(seconds_now() - start, 11 * 60, 5);
    EXPECT_EQ(z->protocol->total_errors, 11);
}

TEST_F(SendTest, AReceiverThatFallsSilentAfterTheDataEndsInTimeOuts) {
    pc.dir.write("x.bin", random_bytes(2000));
    rx.answer_eof = false;
    int64_t start = seconds_now();
    EXPECT_EQ(send("x.bin"), TIME_OUT);
    EXPECT_EQ(rx.count_headers(ZEOF), 21);
    EXPECT_NEAR(seconds_now() - start, 21 * 20, 5);
    EXPECT_EQ(logged.codes.back(), LOG_FILE_ABORTED);
}

TEST_F(SendTest, AMissingZfinAnswerStillEndsTheBatchNormally) {
    rx.answer_zfin = false;
    pc.dir.write("x.bin", "abc");
    int64_t start = seconds_now();
    EXPECT_EQ(send("x.bin"), 0);
    EXPECT_NEAR(seconds_now() - start, 20, 2);
    EXPECT_EQ(rx.line_noise.find("OO"), std::string::npos);
}

TEST_F(SendTest, FiveCansFromTheReceiverCancelTheBatch) {
    pc.dir.write("x.bin", random_bytes(50000));
    int subpackets = 0;
    rx.before = [&](const Frame& f) {
        if (f.kind == 'd' && ++subpackets == 3) rx.send(std::string(5, '\x18'));
        return false;
    };
    pc.line.set_draining(true);
    // The CANs arrive while the sender waits for room in the port.
    EXPECT_EQ(send("x.bin"), TRANSFER_CANCELLED);
    EXPECT_EQ(logged.codes.back(), LOG_FILE_ABORTED);
}

struct AbortAfter {
    int calls = 0, after = 0;
    static bool check(void* self) {
        auto* a = static_cast<AbortAfter*>(self);
        return ++a->calls > a->after;
    }
};

TEST_F(SendTest, TheLocalAbortPutsTheCancelSequenceOnTheLine) {
    pc.dir.write("x.bin", random_bytes(50000));
    AbortAfter abort{.calls = 0, .after = 20};
    pc.comm.set_abort_check(*pc.port, {&AbortAfter::check, &abort});
    EXPECT_EQ(send("x.bin"), TRANSFER_CANCELLED);
    std::string cancel = std::string(8, '\x18') + std::string(10, '\x08');
    EXPECT_EQ(rx.raw.substr(rx.raw.size() - cancel.size()), cancel);
    EXPECT_EQ(logged.codes.back(), LOG_FILE_ABORTED);
}

TEST_F(SendTest, AFileThatCannotBeOpenedCancelsTheBatch) {
    struct Missing {
        static bool next(void* self, ProtocolHandle, PathText& name) {
            auto* done = static_cast<bool*>(self);
            if (*done) return false;
            *done = true;
            name = "NOWHERE.BIN";
            return true;
        }
    };
    bool done = false;
    z->protocol->next_file = {&Missing::next, &done};
    EXPECT_EQ(send("ignored"), TRANSFER_CANCELLED);
    EXPECT_NE(rx.raw.find(std::string(8, '\x18') + std::string(10, '\b')), std::string::npos);
}

TEST_F(SendTest, APortWhoseOutputBufferIsTooSmallIsRefused) {
    TransferPc small(2000);
    ZmodemRecord* r = nullptr;
    zmodem_init(small.comm, r, *small.port);
    EXPECT_EQ(small.status(), REPORTED + OUTPUT_BUFFER_TOO_SMALL);
    EXPECT_EQ(r, nullptr);
}

}  // namespace
