/*
 * Draws the caller's account from the drop file record over an ANSI template, waits for a key and
 * ends the program. statistics_page runs the sequence: door_init, then draw_page, which gets its
 * texts from page_values and puts them on the screen through draw_at, then finish_page. The steps
 * share the door, which carries the record, the console and the output state. Control does not
 * come back to the caller, because finish_page ends in halt.
 */
#include "app/page.hpp"

#include "console/console.hpp"
#include "console/texts.hpp"
#include "runtime/display.hpp"
#include "runtime/input.hpp"
#include "runtime/output.hpp"
#include "runtime/startup.hpp"

namespace app {

using platform::Text;
using runtime::DropFileRecord;

void page_values(const DropFileRecord& d, PageValue (&out)[VALUE_COUNT]) {
    // Numbers in their natural length: 16-bit fields unsigned, 32-bit
    // fields signed (a count above 2^31 shows negative, as stored).
    auto n = [](int32_t v) { return console::number_text(v); };
    // The row order is the drawing order, so the comment on row 22 appears before the weekly
    // figures on row 20. A missing entry would still compile and leave a zeroed place, while the
    // page counts from 1, so keep VALUE_COUNT in step.
    const PageValue values[VALUE_COUNT] = {
        {{15, 4}, d.user_name()},
        {{15, 5}, d.user_location()},
        {{15, 6}, d.account_text()},
        {{15, 7}, d.phone()},
        {{15, 8}, d.birth_date()},
        {{46, 6}, n(d.time_per_day())},
        {{46, 7}, n(d.host_count())},
        {{46, 8}, n(d.security_level())},
        {{18, 10}, n(d.files_uploaded())},
        {{18, 11}, n(d.bytes_uploaded())},
        {{18, 12}, n(d.bytes_downloaded_today())},
        {{42, 10}, n(d.files_downloaded())},
        {{42, 11}, n(d.bytes_downloaded())},
        {{42, 12}, n(d.host_byte_count())},
        {{43, 14}, n(d.ratio())},
        {{43, 15}, n(d.host_number())},
        {{43, 16}, n(d.best_upload_cps())},
        {{43, 17}, n(d.best_download_cps())},
        {{43, 18}, n(d.calls())},
        {{16, 22}, d.comment()},
        {{35, 20}, n(d.bytes_uploaded_week())},
        {{35, 21}, n(d.bytes_downloaded_week())},
        {{56, 20}, n(d.bytes_uploaded_month())},
        {{56, 21}, n(d.bytes_downloaded_month())},
        {{16, 20}, d.last_date()},
        {{16, 21}, d.first_date()},
    };
    for (int i = 0; i < VALUE_COUNT; ++i) out[i] = values[i];
}

namespace {

void draw_at(runtime::Door& door, PagePlace at, uint8_t fg, uint8_t bg, std::string_view text) {
    runtime::goto_xy(door, at.column, at.row);
    runtime::set_color(door, fg, bg);
    runtime::output_text(door, text);
}

}  // namespace

void statistics_page(runtime::Door& door) {
    door.state.bar.about_text = ABOUT_TEXT;
    runtime::door_init(door);
    draw_page(door);
    finish_page(door);
}

void draw_page(runtime::Door& door) {
    // The page is ANSI artwork, whatever the drop file or "-A" said.
    door.state.startup.ansi_output = true;
    door.crt.clrscr();
    door.console.hide_cursor();

    PageValue values[VALUE_COUNT];
    page_values(door.drop, values);

    runtime::show_text_file(door, TEMPLATE_NAME, false);

    for (int i = 0; i < VALUE_COUNT; ++i) {
        draw_at(door, values[i].place, VALUE_FG, VALUE_BG, values[i].text.view());
        // No pause follows the last value: 26 values take 25 pauses, 1250 ms in all, and the first
        // mark comes straight after.
        if (i + 1 < VALUE_COUNT) door.console.pause_ms(VALUE_PAUSE_MS);
    }
    // Only a byte of exactly 1 is a mark.
    for (const MarkPlace& m : MARKS) {
        if (door.drop.u8(m.offset) != 1) continue;
        draw_at(door, {MARK_COLUMN, m.row}, MARK_FG, MARK_BG, "X");
        door.console.pause_ms(VALUE_PAUSE_MS);
    }
    uint16_t ratio_type = door.drop.ratio_type();
    // The type indexes a four-row table, so this test is also its bounds check: 2 gives row 17,
    // while 4 or more draws no dot.
    if (ratio_type < 4) {
        draw_at(door, {RATIO_MARK_COLUMN, RATIO_TYPE_ROWS[ratio_type]}, MARK_FG, MARK_BG, "\xF9");
        door.console.pause_ms(VALUE_PAUSE_MS);
    }

    // Puts the colours back to 7 on 0, since the last draw_at may have left the mark colours, 0 on
    // 3, in force.
    draw_at(door, PROMPT_LINE, PROMPT_FG, PROMPT_BG, "");
    runtime::goto_xy(door, PROMPT_PLACE.column, PROMPT_PLACE.row);
    runtime::output_text(door, PROMPT);
}

void finish_page(runtime::Door& door) {
    runtime::get_key(door);  // any key ends the page

    // Undoes draw_page's hide_cursor. It has to come before halt, as nothing after that call runs.
    door.console.restore_cursor_shape();
    runtime::clear_screen(door);
    runtime::goto_xy(door, 1, 1);
    runtime::output_text(door, GROUP_TAG);
    door.rtl.halt(0);
}

}  // namespace app
