/*
 * Builds the two rows of the status bar as text and draws them on the local screen. bar_page_lines
 * turns the drop record, the clock or fixed help into a pair of lines in which a caret switches
 * the highlight; show_bar_page cuts them to the row, passes them to show_top_lines, notes the page
 * in bar_page and then draws the marks. The redraw functions later change a single cell without
 * rebuilding the page. Label widths and the BAR_ columns belong together: a longer label moves the
 * blank away from the column its mark is drawn in.
 */
#include "runtime/status_bar.hpp"

#include "console/texts.hpp"
#include "runtime/output.hpp"
#include "runtime/startup.hpp"

namespace runtime {

namespace {

using console::fit_left;
using console::number_text;

// The help pages are fixed; "\x18".."\x1B" are the arrow glyphs.
constexpr const char* HELP_PAGES[4][2] = {
    {" Alt: [^C^]hat    Send [^G^]arbage    [^H^]ang Up    [^Q^]uit Door    Clean [^S^]creen",
     "      [^T^]ype File    [^Z^]end File  [^J^]ump 2 Dos [^L^]ockout"},
    {" Shift: [^\x18^] Inc Time 1 Min    [^\x1A^] Inc Time 5 Min    To Inc Acx 5 [^Page Up^]",
     "        [^\x19^] Dec Time 1 Min    [^\x1B^] Dec Time 5 Min    To Dec Acx 5 [^Page Down^]"},
    {" Shift: [^Insert^] Toggle Vip  User    [^Home^] Will Send Bell To Wpke User Up ;)",
     "        [^Delete^] Toggle Kill User    [^End^]  Toggle 25/43/50 Screen Lines Mode"},
    {" [^F1^]..[^F4^] Information  [^F5^] Help: Alt Keys  [^F6^] Help: Arrow/PgUp/PgDn Keys",
     " [^F7^] Help: Ins/Home/Del/End Keys  [^F9^] About Door  [^F10^] Removes The Bar"},
};

// The kit's own line under the application's.
constexpr const char* BANNER =
    " \xC4\xC4[^Vorlix 2.66^ door kit by ^the Vorlix team^ \xFA each call ends where it "
    "should]\xC4\xC4";

// The longest a bar line may be on screen: a line that filled the 80th
// column would leave the cursor on the row below, and the clearing after it
// would wipe a row of the caller's screen.
constexpr int MAX_VISIBLE = 79;

// Fixed widths keep everything after a field in its column, however short the data is.
Text padded(const Text& t, int width) {
    return fit_left(t.view(), width, ' ');
}

// The Vip blank has to fall on BAR_VIP_COLUMN: 7 + 30 + 2 + 30 + 8 = 77 characters stand before
// it, carets not counted, so it is column 78.
Text account_page(const DropFileRecord& d) {
    return Text(" User [^") + padded(d.user_name(), 30) + "^][^" + padded(d.user_location(), 30) +
           "^]  Vip [ ]";
}

BarLines page_1(const DropFileRecord& d) {
    return {account_page(d),
            Text(" Comment [^") + padded(d.comment(), 45) + "^]  Help F5-F8   Chat [ ]"};
}

BarLines page_2(Door& door) {
    const DropFileRecord& d = door.drop;
    // Decimal megabytes, and the division drops the remainder: 1999999 bytes show as 1.
    constexpr int32_t MB = 1000000;
    return {Text(" LvL [^") + number_text(d.security_level(), 3) + "^] UL(#/Mb) [^" +
                number_text(d.files_uploaded(), 5) + "^/^" + number_text(d.bytes_uploaded() / MB, 5) +
                "^] Posted  [^" + number_text(d.messages_posted(), 5) + "^] Calls [^" +
                number_text(d.calls(), 5) + "^]",
            Text(" Min [^") + number_text(minutes_left(door), 3) + "^] DL(#/Mb) [^" +
                number_text(d.files_downloaded(), 5) + "^/^" +
                number_text(d.bytes_downloaded() / MB, 5) + "^] Recived [^" +
                number_text(d.messages_received(), 5) + "^] Kill User [ ]"};
}

// Eleven places hold even -2147483648, the longest signed 32-bit number. With them each row comes
// to 79 shown characters, just what kept_to_row lets through.
BarLines page_3(const DropFileRecord& d) {
    // "DL Month" has the width of "UL Month", so the two rows line up.
    return {Text(" UL Week [^") + number_text(d.bytes_uploaded_week(), 11) + "^]      UL Month [^" +
                number_text(d.bytes_uploaded_month(), 11) + "^]      Byte Cred [^" +
                number_text(d.byte_credit(), 11) + "^]",
            Text(" DL Week [^") + number_text(d.bytes_downloaded_week(), 11) +
                "^]      DL Month [^" + number_text(d.bytes_downloaded_month(), 11) +
                "^]      File Cred [^" + number_text(d.file_credit(), 11) + "^]"};
}

BarLines page_4(const DropFileRecord& d) {
    // The extra blank after "Baud rate" makes up for a field of 5 places against 6 under it, so
    // both first fields end in column 18. The dates and times go in unpadded and set the length of
    // the rest.
    return {Text(" Baud rate  [^") + number_text(d.connect_rate(), 5) + "^] Top UL CPS [^" +
                number_text(d.best_upload_cps(), 4) + "^] Lastdate [^" + d.last_date() +
                "^] First date [^" + d.first_date() + "^]",
            Text(" Lock rate [^") + number_text(d.lock_rate(), 6) + "^] Top DL CPS [^" +
                number_text(d.best_download_cps(), 4) + "^] Lasttime [^" + d.last_time() +
                "^] Birthdate  [^" + d.birth_date() + "^]"};
}

// The line cut to MAX_VISIBLE shown characters; its carets stay even, so
// the highlight toggle ends as it began.
Text kept_to_row(const Text& line) {
    Text out;
    int shown = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '^') {
            // Goes on instead of stopping, so that carets beyond the cut are still copied. Of a
            // line with 84 shown characters the last 5 are dropped.
            if (shown == MAX_VISIBLE) continue;
            ++shown;
        }
        out += static_cast<char>(line[i]);
    }
    return out;
}

bool bar_shows(const Door& door, uint8_t page) {
    // bar_page alone does not tell whether the bar is on screen, since show_bar_page hides it for
    // page 10 without noting that number.
    return door.state.output.top_lines_active && door.state.bar.bar_page == page;
}

void draw_mark(Door& door, bool set, uint8_t colour, int column, int row) {
    const StartupState& s = door.state.startup;
    // A cleared mark is a space in the bar's ordinary colours, like the blank the page text has in
    // that place.
    if (set)
        local_write_at(door, colour, s.bar_background, column, row, BAR_MARK);
    else
        local_write_at(door, s.bar_text_color, s.bar_background, column, row, " ");
}

}  // namespace

BarLines bar_page_lines(Door& door, uint8_t page) {
    switch (page) {
        case 1:
            return page_1(door.drop);
        case 2:
            return page_2(door);
        case 3:
            return page_3(door.drop);
        case 4:
            return page_4(door.drop);
        case 5:
        case 6:
        case 7:
        case 8:
            // Pages 5-8 are entries 0-3 of HELP_PAGES.
            return {HELP_PAGES[page - 5][0], HELP_PAGES[page - 5][1]};
        case 9:
            return {Text(door.state.bar.about_text.view()), BANNER};
        default:
            return {};
    }
}

void show_bar_page(Door& door, uint8_t page) {
    if (page == 10) {
        hide_top_lines(door);
        return;
    }
    // Redraws elsewhere pass bar_page back in; a number without a page leaves the screen and
    // bar_page as they are.
    if (page < 1 || page > 9) return;
    BarLines lines = bar_page_lines(door, page);
    show_top_lines(door, kept_to_row(lines.line1).view(), kept_to_row(lines.line2).view());
    door.state.bar.bar_page = page;
    // The page text has a blank between the brackets, so only marks that are set need drawing, and
    // only after the rows themselves are written.
    if (page == 1) {
        if (door.drop.vip() != 0) draw_mark(door, true, BAR_VIP_COLOR, BAR_VIP_COLUMN, 1);
        if (door.drop.chat_request()) draw_mark(door, true, BAR_ALERT_COLOR, BAR_CHAT_COLUMN, 2);
    } else if (page == 2 && door.drop.kill_user() != 0) {
        draw_mark(door, true, BAR_ALERT_COLOR, BAR_KILL_COLUMN, 2);
    }
}

void redraw_vip_mark(Door& door) {
    // Nothing is lost while another page is up: show_bar_page reads the flag afresh when page 1 is
    // drawn again.
    if (bar_shows(door, 1)) draw_mark(door, door.drop.vip() != 0, BAR_VIP_COLOR, BAR_VIP_COLUMN, 1);
}

void redraw_kill_mark(Door& door) {
    if (bar_shows(door, 2))
        draw_mark(door, door.drop.kill_user() != 0, BAR_ALERT_COLOR, BAR_KILL_COLUMN, 2);
}

}  // namespace runtime
