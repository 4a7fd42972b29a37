// PC text attributes turned into the ANSI colour sequences a caller's
// terminal understands.
#pragma once

#include <cstdint>

#include "platform/dos/text.hpp"

namespace console {

// ANSI colour digit of a PC colour 0-7 (PC blue 1 is ANSI 4, red 4 is 1, ...).
inline constexpr char ANSI_DIGITS[] = "04261537";
constexpr char ansi_digit(int pc_colour) {
    return ANSI_DIGITS[pc_colour & 7];
}
// PC colour of an ANSI colour 0-7; the table is its own inverse.
constexpr uint8_t pc_colour_of_ansi(int ansi) {
    return static_cast<uint8_t>(ANSI_DIGITS[ansi & 7] - '0');
}

// "\x1B[" + "5;" or "0;" + "1;" when bright + "3" and the digit; no final
// "m", so callers can add a background.
platform::PText<20> ansi_foreground(uint8_t attribute);
// continued: ";4" + digit, to follow a foreground; else "\x1B[4" + digit.
platform::PText<20> ansi_background(uint8_t colour, bool continued);

}  // namespace console
