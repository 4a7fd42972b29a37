// The Z-Modem frame layer: headers and subpackets byte for byte, the
// escaping rules for every byte value, CRCs checked against a plain bitwise
// computation, the file-information block, and the header decoder fed
// whole, in pieces, corrupted and cancelled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comm/zmodem.hpp"
#include "support/scripted_receiver.hpp"
#include "tests/comm/transfer_pc.hpp"

using namespace comm;
using transfer_test::random_bytes;
using transfer_test::TransferPc;

namespace {

// CRCs computed bit by bit, apart from the tables under test.
using test_support::crc16_of;
using test_support::crc32_of;

// Undoes ZDLE escaping; stops after the frame end (kept as 0x100 + char).
std::vector<int> unescape(std::string_view s) {
    std::vector<int> out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto b = static_cast<uint8_t>(s[i]);
        if (b != ZDLE) {
            out.push_back(b);
            continue;
        }
        auto c = static_cast<uint8_t>(s[++i]);
        // Frame ends are lifted above 0xFF, so ZCRCE ('h', 0x68) comes out as 0x168 and cannot be
        // taken for a data byte 0x68. Other escaped bytes get bit 6 flipped back, as 0x58 to 0x18.
        // The loop runs on past the frame end, so the CRC behind it is in the result too.
        if (c >= 'h' && c <= 'k')
            out.push_back(0x100 + c);
        else
            out.push_back(c ^ 0x40);
    }
    return out;
}

// Calls the frame layer directly, with no receiver at the far end: sent() shows what the layer
// wrote and feed() plays the peer. Settings such as peer_crc32 and header_state live in the record
// z, so they last from one call to the next within a test.
struct FramesTest : ::testing::Test {
    TransferPc pc;
    ZmodemRecord* z = nullptr;

    void SetUp() override {
        zmodem_init(pc.comm, z, *pc.port);
        ASSERT_EQ(pc.status(), 0);
        ASSERT_NE(z, nullptr);
    }
    void TearDown() override { zmodem_done(pc.comm, z); }

    std::string sent() { return pc.line.take_received(); }
    void feed(std::string_view bytes) {
        pc.line.feed(bytes);
        if (pc.comm.dev().dev_char_ready(*pc.port)) receive_header(pc.comm, *z);
    }
    // An escaped header as this sender puts it on the line.
    std::string escaped_header(uint8_t type, std::array<uint8_t, 4> data, bool crc32) {
        z->peer_crc32 = crc32;
        std::copy(data.begin(), data.end(), z->tx_data);
        send_escaped_header(pc.comm, *z, type);
        return sent();
    }
};

TEST_F(FramesTest, HexHeadersAreLowerCaseWithCrc16AndXonExceptAfterZfinAndZack) {
    send_hex_header(pc.comm, *z, ZRQINIT);
    // Fourteen digits: type 00, data 00000000, CRC 0000. The literal is split after \x18 because a
    // hex escape takes in the hex digits that follow it and would swallow the B.
    EXPECT_EQ(sent(), std::string("**\x18" "B00000000000000\r\x8a\x11"));
    put_position(z->tx_data, 0x23);
    send_hex_header(pc.comm, *z, ZFIN);
    EXPECT_EQ(sent(), std::string("**\x18" "B0823000000aebf\r\x8a"));
    // The CRC covers the type and the four data bytes as raw values, not as the digits sent. The
    // length 5 is given because the zero bytes would otherwise cut the string short.
    const std::string zrinit_data("\x01\x00\x00\x00\x23", 5);
    EXPECT_EQ(crc16_of(zrinit_data), 0xbe50);
    std::memcpy(z->tx_data, "\x00\x00\x00\x23", 4);
    send_hex_header(pc.comm, *z, ZRINIT);
    EXPECT_EQ(sent(), std::string("**\x18" "B0100000023be50\r\x8a\x11"));
    send_hex_header(pc.comm, *z, ZACK);
    std::string ack = sent();
    EXPECT_EQ(ack.substr(0, 6), "**\x18" "B03");
    EXPECT_EQ(ack.substr(ack.size() - 2), "\r\x8a");
}

TEST_F(FramesTest, EscapedHeadersCarryTheirCrcOfTheAgreedKind) {
    std::string h16 = escaped_header(ZDATA, {0x00, 0x04, 0x00, 0x00}, false);
    EXPECT_EQ(h16.substr(0, 3), "*\x18" "A");
    // The lead-in is cut off first, since unescape would take its ZDLE and the "A" for an escaped
    // pair. Type, four data bytes and two CRC bytes remain, which makes seven.
    std::vector<int> f16 = unescape(h16.substr(3));
    ASSERT_EQ(f16.size(), 7u);
    std::string body{0x0A, 0x00, 0x04, 0x00, 0x00};
    uint16_t crc16 = crc16_of(body);
    EXPECT_EQ(f16[5], crc16 >> 8);
    EXPECT_EQ(f16[6], crc16 & 0xFF);

    std::string h32 = escaped_header(ZDATA, {0x00, 0x04, 0x00, 0x00}, true);
    EXPECT_EQ(h32.substr(0, 3), "*\x18" "C");
    std::vector<int> f32 = unescape(h32.substr(3));
    ASSERT_EQ(f32.size(), 9u);
    uint32_t crc32 = crc32_of(body);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(f32[5 + i], static_cast<int>((crc32 >> (8 * i)) & 0xFF));
}

TEST_F(FramesTest, EveryByteIsEscapedByTheRuleInForce) {
    for (bool controls : {false, true}) {
        z->escape_controls = controls;
        for (int b = 0; b < 256; ++b) {
            // The CR rule looks at the byte sent before, so a neutral one is set here and the loop
            // tests the rules that depend on the byte alone.
            z->last_sent = 'x';
            escape_byte(pc.comm, *z, static_cast<uint8_t>(b));
            bool flow = b == 0x10 || b == 0x11 || b == 0x13 || b == 0x18 || b == 0x90 ||
                        b == 0x91 || b == 0x93;
            // The mask picks 0x00 to 0x1F and 0x80 to 0x9F. So 0x98, absent from the list above,
            // goes bare with controls off and as 18 D8 with controls on.
            bool escaped = flow || (controls && (b & 0x60) == 0);
            std::string want = escaped ? std::string{char(ZDLE), char(b ^ 0x40)} : std::string(1, char(b));
            ASSERT_EQ(sent(), want) << "byte " << b << " controls " << controls;
        }
    }
    // A CR after "@" is escaped, in either half of the code table.
    z->escape_controls = false;
    for (uint8_t cr : {uint8_t{0x0D}, uint8_t{0x8D}}) {
        escape_byte(pc.comm, *z, 0xC0);
        escape_byte(pc.comm, *z, cr);
        EXPECT_EQ(sent(), (std::string{char(0xC0), char(ZDLE), char(cr ^ 0x40)}));
        escape_byte(pc.comm, *z, 'A');
        escape_byte(pc.comm, *z, cr);
        EXPECT_EQ(sent(), (std::string{'A', char(cr)}));
    }
}

TEST_F(FramesTest, SubpacketsEndWithTheirFrameEndAndCrc) {
    std::string data = random_bytes(1024, 7);
    for (bool crc32 : {false, true}) {
        for (uint8_t end : {ZCRCE, ZCRCG, ZCRCW}) {
            z->peer_crc32 = crc32;
            z->block_end = end;
            std::memcpy(z->data_buffer, data.data(), data.size());
            z->data_length = 1024;
            int32_t before = z->protocol->position;
            encode_subpacket(pc.comm, *z, z->data_buffer, 1024);
            EXPECT_GE(z->encoded_length, 1024);
            send_subpacket(pc.comm, *z);
            // The position moves by the 1024 file bytes, however many bytes the escapes added on
            // the line.
            EXPECT_EQ(z->protocol->position, before + 1024);
            std::vector<int> f = unescape(sent());
            std::size_t crc_bytes = crc32 ? 4 : 2;
            // With ZCRCW and CRC-32 this is 1024 + 1 + 4 + 1 = 1030: data, frame end, CRC and the
            // XON that follows ZCRCW.
            ASSERT_EQ(f.size(), 1024 + 1 + crc_bytes + (end == ZCRCW ? 1 : 0));
            std::string decoded(f.begin(), f.begin() + 1024);
            EXPECT_EQ(decoded, data);
            EXPECT_EQ(f[1024], 0x100 + end);
            // The CRC takes in the frame end character but not the ZDLE in front of it.
            std::string covered = data + char(end);
            uint32_t want = crc32 ? crc32_of(covered) : crc16_of(covered);
            uint32_t got = 0;
            // Puts the CRC together in its line order: CRC-32 comes low byte first, CRC-16 high
            // byte first.
            for (std::size_t i = 0; i < crc_bytes; ++i)
                got = crc32 ? got | static_cast<uint32_t>(f[1025 + i]) << (8 * i)
                            : got << 8 | static_cast<uint32_t>(f[1025 + i]);
            EXPECT_EQ(got, want) << "crc32 " << crc32;
            if (end == ZCRCW) {
                EXPECT_EQ(f.back(), XON);
            }
        }
    }
    // An empty block: only the frame end and the CRC.
    z->peer_crc32 = false;
    z->block_end = ZCRCE;
    z->data_length = 0;
    encode_subpacket(pc.comm, *z, z->data_buffer, 0);
    // The encoded length leaves out the frame end and the CRC, which still go out with
    // send_subpacket.
    EXPECT_EQ(z->encoded_length, 0);
    send_subpacket(pc.comm, *z);
    uint16_t crc = crc16_of("h");
    EXPECT_EQ(unescape(sent()), (std::vector<int>{0x100 + 'h', crc >> 8, crc & 0xFF}));
}

TEST_F(FramesTest, FileInformationNamesTheFileInLowerCaseWithSizeAndTime) {
    ProtocolRecord& p = *z->protocol;
    p.file_name = "C:\\DL\\TEST.ZIP";
    p.file_size = 3000;
    p.file_time = unix_to_file_time(1797940800);
    p.file_seconds = 1797940800;  // what prepare_read found for it
    build_file_info(pc.comm, *z);
    std::string info(reinterpret_cast<char*>(z->data_buffer), z->data_length);
    // The 14 bytes are the name (8), its zero byte and "3000 " (5). The literal is split because
    // \0 followed by digits would be read as one longer octal escape.
    EXPECT_EQ(info, std::string("test.zip\0" "3000 ", 14) + octal12(1797940800).str() + '\0');
    p.file_name = "/srv/Files/Demo.Zip";
    // With no file time the block ends right after the size, without the blank and the octal
    // field. The full-path option keeps the directories, which the first name above lost.
    p.file_time = 0;
    p.options = PROTOCOL_FULL_PATH;
    build_file_info(pc.comm, *z);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(z->data_buffer), z->data_length),
              std::string("/srv/files/demo.zip\0" "3000\0", 25));
}

TEST_F(FramesTest, TheDecoderTakesHeadersWholeOrByteByByte) {
    const std::string zrinit("**\x18" "B0100000023be50\r\x8a\x11");
    for (bool split : {false, true}) {
        z->header_state = HS_IDLE;
        if (split)
            for (char c : "x" + zrinit) feed(std::string(1, c));
        else
            feed("x" + zrinit);
        EXPECT_EQ(z->header_state, HS_COMPLETE) << split;
        EXPECT_EQ(pc.status(), HEADER_RECEIVED);
        EXPECT_EQ(z->rx_type, ZRINIT);
        EXPECT_EQ(std::vector<uint8_t>(z->rx_data, z->rx_data + 4),
                  (std::vector<uint8_t>{0, 0, 0, 0x23}));
    }
    // Escaped headers of both kinds, split right after a ZDLE.
    for (bool crc32 : {false, true}) {
        std::string h = escaped_header(ZRPOS, {0x18, 0x11, 0x7F, 0xFF}, crc32);
        z->header_state = HS_IDLE;
        // Searching from index 3 skips the lead-in ZDLE. The data byte 0x18 travels as 18 58 and
        // the cut falls between the two, so the second piece decodes rightly only if the pending
        // ZDLE was remembered.
        std::size_t cut = h.find('\x18', 3) + 1;
        feed(h.substr(0, cut));
        EXPECT_TRUE(z->zdle_pending);
        EXPECT_EQ(pc.status(), HEADER_PENDING);
        feed(h.substr(cut));
        EXPECT_EQ(pc.status(), HEADER_RECEIVED) << crc32;
        EXPECT_EQ(z->rx_type, ZRPOS);
        EXPECT_EQ(get_position(z->rx_data), static_cast<int32_t>(0xFF7F1118u));
    }
}

TEST_F(FramesTest, ABadHeaderIsCountedAndTheNextOneIsTaken) {
    std::string good = escaped_header(ZACK, {1, 2, 3, 4}, true);
    std::string bad = good;
    // Index 4 is the first data byte, after "*", ZDLE, "C" and the type. It turns from 1 to 0, so
    // the header keeps its shape and fails on the CRC alone.
    bad[4] ^= 0x01;
    z->header_state = HS_IDLE;
    feed(bad);
    EXPECT_EQ(pc.status(), REPORTED + HEADER_CRC_ERROR);
    EXPECT_EQ(z->protocol->total_errors, 1);
    EXPECT_EQ(z->header_state, HS_IDLE);
    feed(good);
    EXPECT_EQ(pc.status(), HEADER_RECEIVED);
    EXPECT_EQ(z->rx_type, ZACK);
}

TEST_F(FramesTest, FiveCansInARowCancelFourDoNot) {
    feed(std::string(4, '\x18') + "x");
    EXPECT_EQ(pc.status(), HEADER_PENDING);
    // Eight CANs have arrived by now, but the "x" broke the run, so the count stands at four
    // again.
    feed(std::string(4, '\x18'));
    EXPECT_EQ(pc.status(), HEADER_PENDING);
    feed("\x18");
    EXPECT_EQ(base_code(pc.status()), TRANSFER_CANCELLED);
    // Inside an escaped header too, as lead bytes or after a ZDLE.
    z->header_state = HS_IDLE;
    z->can_count = 0;
    // CAN and ZDLE are the same byte, 0x18, so the run has to be counted even where the decoder
    // also reads these bytes as escapes.
    feed("*\x18" "C\x04" + std::string(5, '\x18'));
    EXPECT_EQ(base_code(pc.status()), TRANSFER_CANCELLED);
}

}  // namespace
