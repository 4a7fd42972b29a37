// The small routines the comm stack shares: ranges, texts and paths, dates
// on day numbers, the CRC-16 update and the two CRC tables, and the open
// mode for reading files to be sent.
#pragma once

#include <array>
#include <cstdint>

#include "platform/dos/text.hpp"

namespace comm {

using platform::PText;
using platform::Text;

bool in_range(uint16_t value, uint16_t low, uint16_t high);

// --- texts and paths -----------------------------------------------------
// "/" separates like "\" (a sysop on Linux types Linux paths); where a
// separator is added, it is the kind the path already uses.
Text upcase_text(const Text& s);
Text add_backslash(const Text& path);
Text directory_part(const Text& path);
PText<64> file_name_part(const Text& path);

// --- dates ---------------------------------------------------------------
// Two-digit years are taken as 19xx, or 20xx when 19xx falls below the pivot.
inline constexpr int YEAR_PIVOT = 1900;
inline constexpr uint16_t NO_DATE = 0xFFFF;

struct DateStamp {
    uint16_t day = 0;     // since 1 January 1900 (day 0); NO_DATE for none
    int32_t seconds = 0;  // since midnight, 0..86399
    bool operator==(const DateStamp&) const = default;
};

bool is_leap_year(int year);
int days_in_month(int month, int year);
bool valid_date(int day, int month, int year);
uint16_t date_to_day_number(int day, int month, int year);
void day_number_to_date(uint16_t n, int& day, int& month, int& year);
int32_t hms_to_seconds(uint8_t hours, uint8_t minutes, uint8_t seconds);
void seconds_to_hms(int32_t s, uint8_t& hours, uint8_t& minutes, uint8_t& seconds);
void stamp_add(const DateStamp& source, DateStamp& result, int32_t days, int32_t seconds);
void stamp_difference(DateStamp a, DateStamp b, int32_t& days, int32_t& seconds);

// --- CRCs ----------------------------------------------------------------
// CRC-16/CCITT, polynomial 0x1021, most significant bit first.
inline constexpr std::array<uint16_t, 256> CRC16_TABLE = [] {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i << 8;
        for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
        t[i] = static_cast<uint16_t>(c);
    }
    return t;
}();

// CRC-32 of IEEE 802.3, reflected (polynomial 0xEDB88320).
inline constexpr std::array<uint32_t, 256> CRC32_TABLE = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[i] = c;
    }
    return t;
}();

// The byte goes in at the low end: a block's CRC is the update over its
// bytes and then two zero bytes.
constexpr uint16_t crc16_update(uint16_t crc, uint8_t b) {
    return static_cast<uint16_t>((crc << 8) ^ CRC16_TABLE[crc >> 8] ^ b);
}

// One byte into a running CRC-32 (start with 0xFFFFFFFF, invert at the end).
constexpr uint32_t crc32_update(const uint32_t* table, uint32_t crc, uint8_t b) {
    return table[(crc ^ b) & 0xFF] ^ (crc >> 8);
}

// Files to be sent are opened for reading, deny none.
inline constexpr uint8_t READ_FILE_MODE = 0x40;
uint8_t read_file_mode();

}  // namespace comm
