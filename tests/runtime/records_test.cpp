/*
 * Checks that the host's fixed-layout records, kept as raw byte arrays, hold their fields at the
 * right offsets with the right width and sign. One test starts from random bytes so that stray
 * writes show up; the others start from a blank record and compare the accessors with bytes or
 * fields set directly, including lengths and offsets that run past the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "runtime/door.hpp"

namespace runtime {
namespace {

template <class R>
R random_record(unsigned seed) {
    R r;
    std::mt19937 rng(seed);
    for (auto& b : r.bytes) b = static_cast<uint8_t>(rng());
    return r;
}

// Every field the door writes changes only its own bytes.
TEST(Records, WritesTouchOnlyTheirField) {
    const DropFileRecord before = random_record<DropFileRecord>(1);
    DropFileRecord r = before;
    r.set_minutes_left(-3);
    r.set_security_level(65535);
    r.set_vip(1);
    r.set_kill_user(0);
    EXPECT_EQ(r.minutes_left(), -3);
    EXPECT_EQ(r.security_level(), 65535);
    EXPECT_EQ(r.vip(), 1);
    EXPECT_EQ(r.kill_user(), 0);
    // The two 16-bit fields own two bytes apiece, 1317 and 1318 for the minutes and 1143 and 1144
    // for the security level; the two flags own one byte apiece.
    const std::size_t touched[] = {1317, 1318, 1143, 1144, 1193, 1184};
    for (std::size_t i = 0; i < DropFileRecord::SIZE; ++i) {
        if (std::find(std::begin(touched), std::end(touched), i) != std::end(touched)) continue;
        ASSERT_EQ(r.bytes[i], before.bytes[i]) << "byte " << i;
    }
}

TEST(Records, LittleEndianFieldsAtTheirOffsets) {
    DropFileRecord r;
    r.bytes[1147] = 0x34;
    r.bytes[1148] = 0x12;
    // Four 0xFF bytes read as -1 because the counter is a signed 32-bit value; the credit below is
    // signed too, in 16 bits, so FE FF is -2.
    r.bytes[1173] = 0xFF;
    r.bytes[1174] = 0xFF;
    r.bytes[1175] = 0xFF;
    r.bytes[1176] = 0xFF;
    r.bytes[1268] = 0xFE;
    r.bytes[1269] = 0xFF;
    EXPECT_EQ(r.calls(), 0x1234);
    EXPECT_EQ(r.bytes_uploaded(), -1);
    EXPECT_EQ(r.file_credit(), -2);
    r.set_minutes_left(0x0102);
    EXPECT_EQ(r.bytes[1317], 0x02);
    EXPECT_EQ(r.bytes[1318], 0x01);
    r.bytes[1192] = 1;  // mark 10 sits after a gap at 1191
    r.bytes[1389] = 1;
    EXPECT_EQ(r.account_mark(10), 1);
    EXPECT_EQ(r.account_mark(11), 1);
    EXPECT_EQ(r.account_mark(13), 0);
}

TEST(Records, TextsKeepToTheirWidthAndTheRecord) {
    DropFileRecord r;
    r.set_text(DropFileRecord::USER_NAME, std::string(40, 'x'), DropFileRecord::USER_NAME_LEN);
    EXPECT_EQ(r.bytes[0], 30);
    EXPECT_EQ(r.user_name().size(), 30u);
    EXPECT_EQ(r.bytes[31], 0);  // the next field is untouched
    r.bytes[0] = 200;           // a length byte past the width reads as the width
    EXPECT_EQ(r.user_name().size(), 30u);

    // A text without a width of its own never reads past the record's end.
    HostConfigRecord c;
    // The length byte claims 255, but just two bytes follow it in the record, so two are returned.
    // An offset or index past the end gives an empty text.
    c.bytes[HostConfigRecord::SIZE - 3] = 255;
    EXPECT_EQ(c.text(HostConfigRecord::SIZE - 3).size(), 2u);
    EXPECT_EQ(c.text(HostConfigRecord::SIZE + 5).size(), 0u);
    EXPECT_EQ(c.computer_type_name(65535).size(), 0u);

    c.set_color(5, "\x1B[0;1;33m");
    EXPECT_EQ(c.color_yellow(), "\x1B[0;1;33m");
    // The sequence has nine characters, and its length byte comes first in the slot.
    EXPECT_EQ(c.bytes[3662], 9);
}

TEST(Records, ConferenceAndCounters) {
    ConferenceRecord k;
    k.set_text(ConferenceRecord::NAME, "Main Board", ConferenceRecord::NAME_LEN);
    k.set_text(ConferenceRecord::DIRECTORY, "C:\\PCB\\MAIN\\");
    // A 2 instead of 1 shows that the flag is not tested for equality with 1.
    k.set_u8(ConferenceRecord::HAS_MSGBASE, 2);
    EXPECT_EQ(k.name(), "Main Board");
    EXPECT_EQ(k.directory(), "C:\\PCB\\MAIN\\");
    EXPECT_TRUE(k.has_msgbase());
    BbsDatRecord b;
    b.set_i32(BbsDatRecord::TOTAL_CALLS, 123456);
    b.set_u16(BbsDatRecord::CALLS_TODAY, 42);
    EXPECT_EQ(b.total_calls(), 123456);
    EXPECT_EQ(b.calls_today(), 42);
}

}  // namespace
}  // namespace runtime
