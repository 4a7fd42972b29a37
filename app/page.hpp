// The statistics page: the caller's account drawn over the template, one
// key, the group tag.
#pragma once

#include <cstdint>

#include "runtime/door.hpp"

namespace app {

// Where each part of the page goes (1-based column, row).
struct PagePlace {
    int column, row;
};

inline constexpr const char* TEMPLATE_NAME = "Halvenor.Ans";
inline constexpr const char* PROMPT =
    "|08P|01l|09e|11a|15se pr|11e|09s|01s |08<|01R|09E|11t|15U|11R|09N|01!|08>";
// The door's line on the status bar's about page.
inline constexpr const char* ABOUT_TEXT =
    " [^Halvenor^] your own account statistics on one page, from ^Brumvale^";
inline constexpr const char* GROUP_TAG = "|05(|15Brumvale|05)";
inline constexpr uint32_t VALUE_PAUSE_MS = 50;
// Values 15 on 1, marks 0 on 3, the prompt line 7 on 0.
inline constexpr uint8_t VALUE_FG = 15, VALUE_BG = 1;
inline constexpr uint8_t MARK_FG = 0, MARK_BG = 3;
inline constexpr uint8_t PROMPT_FG = 7, PROMPT_BG = 0;
inline constexpr PagePlace PROMPT_LINE{1, 24}, PROMPT_PLACE{3, 24};
inline constexpr int MARK_COLUMN = 54;
inline constexpr int RATIO_MARK_COLUMN = 7;
// Ratio types 0 (files and bytes), 1 (files only), 2 (bytes only) and 3
// (disabled) have a row each in the template.
inline constexpr int RATIO_TYPE_ROWS[4] = {15, 16, 17, 18};

// The value texts in drawing order, each with its place.
struct PageValue {
    PagePlace place;
    platform::Text text;
};
inline constexpr int VALUE_COUNT = 26;
void page_values(const runtime::DropFileRecord& drop, PageValue (&out)[VALUE_COUNT]);

// Account marks in drawing order: the byte's offset in the drop file and
// the row of its "X".
struct MarkPlace {
    uint16_t offset;
    int row;
};
inline constexpr MarkPlace MARKS[13] = {
    {1182, 4},  {1183, 5},  {1184, 6},  {1185, 7},  {1186, 8},  {1187, 9},  {1188, 10},
    {1189, 11}, {1190, 12}, {1192, 13}, {1193, 14}, {1389, 15}, {1390, 16},
};

// The door's main sequence: door_init, draw_page, finish_page.
[[noreturn]] void statistics_page(runtime::Door& door);
// After door_init: ANSI on, the local screen cleared, the template, the
// values, the marks and the prompt.
void draw_page(runtime::Door& door);
// The key, then both screens cleared and the group tag; ends the program
// with exit code 0.
[[noreturn]] void finish_page(runtime::Door& door);

}  // namespace app
