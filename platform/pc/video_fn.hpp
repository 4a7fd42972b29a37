// The video BIOS functions by name: what a program puts in AH (and, for
// those that take one, in AL or BL) before INT 10h. The BIOS's table and
// every caller use these.
#pragma once

#include <cstdint>

namespace platform {

// The video BIOS functions, by their number in AH of INT 10h.
namespace video_fn {
constexpr uint8_t SET_MODE = 0x00;
constexpr uint8_t SET_CURSOR_SHAPE = 0x01;
constexpr uint8_t SET_CURSOR = 0x02;
constexpr uint8_t GET_CURSOR = 0x03;
constexpr uint8_t SELECT_PAGE = 0x05;
constexpr uint8_t SCROLL_UP = 0x06;
constexpr uint8_t SCROLL_DOWN = 0x07;
constexpr uint8_t READ_CELL = 0x08;
constexpr uint8_t WRITE_CELLS = 0x09;  // character and attribute
constexpr uint8_t WRITE_CHARS = 0x0A;  // character only
constexpr uint8_t TELETYPE = 0x0E;
constexpr uint8_t GET_MODE = 0x0F;
constexpr uint8_t PALETTE = 0x10;
constexpr uint8_t CHARACTER_GENERATOR = 0x11;
constexpr uint8_t ALTERNATE_SELECT = 0x12;
constexpr uint8_t DISPLAY_COMBINATION = 0x1A;
}  // namespace video_fn

// What AL (or BL, for ALTERNATE_SELECT) selects in the functions with
// sub-functions.
namespace video_sub {
constexpr uint8_t SET_MODE_KEEP_MEMORY = 0x80;  // SET_MODE: the screen is not cleared
constexpr uint8_t PALETTE_BLINK = 0x03;         // PALETTE: blink or bright background
constexpr uint8_t LOAD_FONT_8X14 = 0x11;        // CHARACTER_GENERATOR
constexpr uint8_t LOAD_FONT_8X8 = 0x12;
constexpr uint8_t LOAD_FONT_8X16 = 0x14;
constexpr uint8_t FONT_INFORMATION = 0x30;
constexpr uint8_t EGA_INFORMATION = 0x10;    // ALTERNATE_SELECT, in BL
constexpr uint8_t SELECT_SCAN_LINES = 0x30;  // ALTERNATE_SELECT, in BL
constexpr uint8_t GET_DISPLAY_COMBINATION = 0x00;
}  // namespace video_sub

}  // namespace platform
