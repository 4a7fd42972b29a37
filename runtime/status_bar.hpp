// The sysop's status bar: two rows at the top of the local screen, never
// sent to the caller, with four pages of the caller's account, four of hot
// key help and one about the door, switched by the function keys.
#pragma once

#include <cstdint>

#include "runtime/door.hpp"

namespace runtime {

// Pages 1-9 draw that page into the bar (showing the bar if it was hidden)
// and become bar_page; page 10 hides the bar; any other number does nothing.
void show_bar_page(Door& door, uint8_t page);

// The two lines of page 1-9 in the "^" notation, as show_bar_page draws
// them (empty for any other page).
struct BarLines {
    Text line1, line2;
};
BarLines bar_page_lines(Door& door, uint8_t page);

// The places the hot keys redraw in place (columns of bar rows 1 and 2).
inline constexpr int BAR_VIP_COLUMN = 78;         // page 1, row 1
inline constexpr int BAR_CHAT_COLUMN = 78;        // page 1, row 2
inline constexpr int BAR_KILL_COLUMN = 62;        // page 2, row 2
inline constexpr int BAR_LEVEL_COLUMN = 7;        // page 2, row 1
inline constexpr int BAR_MINUTES_COLUMN = 7;      // page 2, row 2
inline constexpr uint8_t BAR_VIP_COLOR = 138;     // blinking light green
inline constexpr uint8_t BAR_ALERT_COLOR = 140;   // blinking light red
inline constexpr const char* BAR_MARK = "\x04";   // the diamond

// The bar's marks of the account's VIP and kill-user flags, drawn or
// cleared in place when the page showing them is in the bar.
void redraw_vip_mark(Door& door);
void redraw_kill_mark(Door& door);

}  // namespace runtime
