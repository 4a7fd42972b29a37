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
#include "support/scripted_receiver.hpp"
#include "tests/comm/transfer_pc.hpp"

using namespace comm;
using transfer_test::random_bytes;
using transfer_test::same_bytes;
using transfer_test::TransferPc;
using test_support::crc32_of;
using test_support::Frame;
using test_support::hex_header;
using test_support::ScriptedReceiver;

namespace {

struct Logged {
    std::vector<uint16_t> codes;
    static void log(void* self, ProtocolHandle, uint16_t code) {
        static_cast<Logged*>(self)->codes.push_back(code);
    }
};

// The receiver gets its turn from inside zmodem_send: the sender calls user_hook, the hook pumps
// rx, and rx reads the line and answers on it. A test therefore sets up its script, sends, and
// looks at what rx and logged collected. pc stands before rx because rx is built on pc.line.
struct SendTest : ::testing::Test {
    TransferPc pc;
    ZmodemRecord* z = nullptr;
    ScriptedReceiver rx{pc.line};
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
        // No hook call follows the end of the send, so this picks up the last bytes, such as "OO"
        // or a cancel sequence. The status was read before it and is the sender's own.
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
    // Of the five subpackets the first four stream on without an answer; the short last one closes
    // the frame with another frame end.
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
    // The window of 4096 holds four blocks of 1024, so blocks 4 and 8 end in ZCRCW. The file is 9
    // * 1024 + 784 bytes, and the tenth block, of 784, ends the data with ZCRCE.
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
    // The choice made at the opening has to hold for the ZFILE and ZEOF headers too, not just for
    // the data.
    for (const auto& f : rx.frames) EXPECT_NE(f.kind, 'C');
    EXPECT_NE(rx.first('A', ZDATA), nullptr);
}

TEST_F(SendTest, EscctlEscapesEveryControlCharacter) {
    rx.zf0 = CANFC32 | ESCCTL;
    std::string data;
    // The cast wraps at 256, so each byte value occurs eight times.
    for (int i = 0; i < 2048; ++i) data += static_cast<char>(i);
    pc.dir.write("ctl.bin", data);
    ASSERT_EQ(send("ctl.bin"), 0);
    EXPECT_TRUE(same_bytes(rx.files["ctl.bin"], data));
    EXPECT_EQ(rx.bad_crcs, 0);
    // From the data header (type 10, escaped) to the closing hex header,
    // no control byte goes on the line bare, but ZDLE.
    std::size_t from = rx.raw.find("*\x18" "C\x18J");
    // The closing hex header is type 08, ZFIN. The range stops in front of it because hex headers
    // end in a bare CR, which would be counted.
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
    // The script sees each frame first. Returning true means it has dealt with the frame;
    // returning false leaves the frame to the receiver's usual answer. Kind 'd' is a subpacket,
    // and its type is that of the header it belongs to.
    rx.before = [&](const Frame& f) {
        if (f.kind == 'd' && f.type == ZFILE && !asked) {
            asked = true;
            rx.send(hex_header(ZCRC, 0));
            return true;
        }
        // The CRC answer does not start the data; the sender still waits for a position, which is
        // given here.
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
        // The counter stands last in the condition, so it moves on file-information subpackets
        // alone: the first finds 0 and is skipped, the second finds 1 and is taken.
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
            // The refusal of this command, a ZNAK, is what the script waits for before it sends
            // ZRINIT, so the batch goes on only once both requests have been answered.
            rx.send(hex_header(ZCOMMAND, 0));
            return true;
        }
        if (f.kind == 'B' && f.type == ZNAK) {
            // The capability flags are the last of the four data bytes. The number is sent low
            // byte first, so they belong in its top byte.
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
        // Blocks 3, 4 and 5 all start at 2048 and are refused at 1024, 512 and 256 bytes. The size
        // stays at 256 from there; four good blocks reach 3072, and the tenth is 1024 again.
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
    // Eleven headers with a minute's wait after each make 660 seconds on the virtual clock.
    EXPECT_NEAR(seconds_now() - start, 11 * 60, 5);
    EXPECT_EQ(z->protocol->total_errors, 11);
}

// The ZEOF goes again at each 20-second time-out, until a minute without
// progress ends the batch.
TEST_F(SendTest, AReceiverThatFallsSilentAfterTheDataEndsInTimeOuts) {
    pc.dir.write("x.bin", random_bytes(2000));
    rx.answer_eof = false;
    int64_t start = seconds_now();
    EXPECT_EQ(send("x.bin"), TIME_OUT);
    // Sent at about 0, 20 and 40 seconds; at 60 the limit is reached and no fourth goes out.
    EXPECT_EQ(rx.count_headers(ZEOF), 3);
    EXPECT_NEAR(seconds_now() - start, 60, 2);
    EXPECT_EQ(logged.codes.back(), LOG_FILE_ABORTED);
}

const std::string CANCEL_SEQUENCE = std::string(8, '\x18') + std::string(10, '\x08');

// A receiver that answers the opening and then nothing, and one that asks
// for the start of the file again and again: a minute without progress
// ends either with the cancel sequence.
TEST_F(SendTest, NoProgressForAMinuteGivesTheSendUp) {
    for (bool loop : {false, true}) {
        SCOPED_TRACE(loop);
        TransferPc other;
        ZmodemRecord* r = nullptr;
        zmodem_init(other.comm, r, *other.port);
        ASSERT_NE(r, nullptr);
        ScriptedReceiver receiver{other.line};
        // The fixture's hook would pump the fixture's own receiver. This round has its own PC and
        // receiver, so it needs a hook bound to those.
        struct Pump {
            ScriptedReceiver* rx;
            static void hook(void* self, ProtocolHandle) { static_cast<Pump*>(self)->rx->pump(); }
        } pump{&receiver};
        r->protocol->user_hook = {&Pump::hook, &pump};
        if (loop) {
            receiver.before = [&](const Frame& f) {
                // Subpackets keep arriving in this round, but each answer sends the file back to
                // position 0. Traffic alone must not count as progress.
                if (f.kind == 'd' || f.type == ZEOF) {
                    receiver.send(hex_header(ZRPOS, 0));
                    return true;
                }
                return false;
            };
        } else {
            // Swallows the ZFILE header and its subpacket without an answer, since both carry that
            // type. The opening is still answered as usual.
            receiver.before = [&](const Frame& f) { return f.type == ZFILE; };
        }
        other.dir.write("x.bin", random_bytes(300000));
        set_file_mask(handle_of(r), other.path("x.bin"));
        int64_t start = other.machine.clock().now_us();
        zmodem_send(other.comm, *r);
        uint16_t status = other.status();
        receiver.pump();
        double seconds = (other.machine.clock().now_us() - start) / 1e6;
        EXPECT_EQ(status, TIME_OUT);
        EXPECT_GE(seconds, 59);
        EXPECT_LE(seconds, 62);
        EXPECT_EQ(receiver.raw.substr(receiver.raw.size() - CANCEL_SEQUENCE.size()), CANCEL_SEQUENCE);
        // TearDown releases only the fixture's record, so this one is released here, while its PC
        // still exists.
        zmodem_done(other.comm, r);
    }
}

// A receiver that found a bad subpacket asks for its position again for
// each stretch of the old data it skips; the repeats arrive after the
// sender has restarted. It restarts once, and the blocks after it wait for
// their ZACKs.
TEST_F(SendTest, RepeatsOfARestartRequestRestartOnce) {
    std::string data = random_bytes(40000, 12);
    pc.dir.write("big.bin", data);
    int subpackets = 0;
    rx.before = [&](const Frame& f) {
        if (f.kind != 'd' || f.type != ZDATA) return false;
        if (++subpackets == 6) {
            rx.request_restart();
            // The sixth block starts at 5 * 1024 = 5120, so these five headers name the very
            // position the restart request asked for. The sender must not go back again for them.
            for (int k = 0; k < 5; ++k) rx.send(hex_header(ZRPOS, 5 * 1024));
            return true;
        }
        return false;
    };
    ASSERT_EQ(send("big.bin"), 0);
    EXPECT_TRUE(same_bytes(rx.files["big.bin"], data));
    EXPECT_EQ(rx.misplaced_frames, 0);
    int restarts = 0;
    // Leaves out subpackets and counts the data headers that start at 5120; a second restart would
    // add another.
    for (const auto& f : rx.frames) restarts += f.kind != 'd' && f.type == ZDATA && f.data == 5 * 1024;
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(z->protocol->total_errors, 1);
    // Four blocks of 512 after the restart, each one ZCRCW.
    std::vector<uint8_t> ends;
    for (const auto& f : rx.frames)
        if (f.kind == 'd' && f.type == ZDATA) ends.push_back(f.end);
    ASSERT_GE(ends.size(), 11u);
    // Entries 0 to 5 are the blocks up to the refused one. The next four wait for their ZACKs, and
    // entry 10 streams again.
    for (int k = 6; k < 10; ++k) EXPECT_EQ(ends[k], ZCRCW) << k;
    EXPECT_EQ(ends[10], ZCRCG);
}

TEST_F(SendTest, AMissingZfinAnswerStillEndsTheBatchNormally) {
    rx.answer_zfin = false;
    pc.dir.write("x.bin", "abc");
    int64_t start = seconds_now();
    EXPECT_EQ(send("x.bin"), 0);
    // The file is already delivered, so the unanswered ZFIN costs one 20-second wait and not the
    // result. "OO" goes out only after an answer.
    EXPECT_NEAR(seconds_now() - start, 20, 2);
    EXPECT_EQ(rx.line_noise.find("OO"), std::string::npos);
}

TEST_F(SendTest, FiveCansFromTheReceiverCancelTheBatch) {
    pc.dir.write("x.bin", random_bytes(50000));
    int subpackets = 0;
    rx.before = [&](const Frame& f) {
        // The file-information subpacket is counted too, so the CANs go out at the second data
        // subpacket. Returning false lets the receiver carry on as usual.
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
    // Says no for the first "after" calls and yes from then on: with 20, the 21st call is the
    // first to abort. It stays at yes, so later checks agree.
    static bool check(void* self) {
        auto* a = static_cast<AbortAfter*>(self);
        return ++a->calls > a->after;
    }
};

TEST_F(SendTest, TheLocalAbortPutsTheCancelSequenceOnTheLine) {
    pc.dir.write("x.bin", random_bytes(50000));
    AbortAfter abort{.calls = 0, .after = 20};
    // The check keeps a pointer to the local object, which has to outlive the send.
    pc.comm.set_abort_check(*pc.port, {&AbortAfter::check, &abort});
    EXPECT_EQ(send("x.bin"), TRANSFER_CANCELLED);
    std::string cancel = std::string(8, '\x18') + std::string(10, '\x08');
    EXPECT_EQ(rx.raw.substr(rx.raw.size() - cancel.size()), cancel);
    EXPECT_EQ(logged.codes.back(), LOG_FILE_ABORTED);
}

TEST_F(SendTest, AFileThatCannotBeOpenedCancelsTheBatch) {
    // Stands in for the mask search: it hands out one name that has no file behind it, then
    // reports the end of the list. The flag lives in the test, reached through self.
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
    // A refused init leaves the pointer null, so there is no record to pass to zmodem_done.
    EXPECT_EQ(r, nullptr);
}

}  // namespace
