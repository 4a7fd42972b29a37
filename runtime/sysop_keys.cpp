#include "runtime/sysop_keys.hpp"

#include <algorithm>

#include "console/texts.hpp"
#include "platform/dos/dos.hpp"
#include "platform/pc/regs.hpp"
#include "platform/pc/video_fn.hpp"
#include "runtime/display.hpp"
#include "runtime/file_send.hpp"
#include "runtime/input.hpp"
#include "runtime/output.hpp"
#include "runtime/startup.hpp"
#include "runtime/status_bar.hpp"

namespace runtime {

namespace {

// The highest values the sysop can step to; both fit the three-place fields of bar page 2.
constexpr uint16_t LEVEL_MAX = 255;
constexpr int32_t TIME_MAX = 999;
constexpr uint8_t FILL_DOT = 0xFA;   // the field's "·"
constexpr char RULE = '\xC4';        // the prompt's "─"

const char* const TYPE_PROMPT = "[ ^Enter path + filename to display or Esc to quit^ ]";
const char* const SEND_PROMPT = "[ ^Enter path & filename of the file to send, Esc=Quit ^]";

// --- the caller's account -----------------------------------------------------

void toggle_vip(Door& door) {
    // Any non-zero flag counts as set, and the toggle leaves exactly 0 or 1.
    door.drop.set_vip(door.drop.vip() ? 0 : 1);
    redraw_vip_mark(door);
    beep(door);
}

// Rising when the mark is taken off, falling when it is put on, so the
// sysop hears which he did: 2001 steps of 1 Hz, 1 ms each.
void sweep(Door& door, bool rising) {
    constexpr uint16_t LOW = 2000, HIGH = 4000;
    for (uint32_t step = 0; step <= HIGH - LOW; ++step) {
        door.crt.sound(static_cast<uint16_t>(rising ? LOW + step : HIGH - step));
        door.comm.delay_ms(1);
    }
    door.crt.nosound();
}

void toggle_kill_user(Door& door) {
    // Kept from before the change because it picks the direction of the sweep. The bar's mark
    // follows only after the sweep, about two seconds later.
    bool was_set = door.drop.kill_user() != 0;
    door.drop.set_kill_user(was_set ? 0 : 1);
    sweep(door, was_set);
    redraw_kill_mark(door);
}

void redraw_page_2_field(Door& door, int row, int32_t value) {
    // Only the figures between the brackets are rewritten, so the width of 3 here has to match the
    // fields in page_2.
    if (!door.state.output.top_lines_active || door.state.bar.bar_page != 2) return;
    const StartupState& s = door.state.startup;
    local_write_at(door, s.bar_highlight_color, s.bar_background,
                   row == 1 ? BAR_LEVEL_COLUMN : BAR_MINUTES_COLUMN, row,
                   console::number_text(value, 3).view());
}

// Within 0-255. A step down past 0 wraps as 16 bits and is caught as such;
// a step up is counted wide, so a level near 65535 cannot wrap to a low one.
void change_level(Door& door, int delta) {
    // At 253 a step of +5 gives 258 and is held to 255; at 3 a step of -5 wraps to 65534, which is
    // above 255 and becomes 0.
    uint16_t level = door.drop.security_level();
    if (delta > 0)
        level = static_cast<uint16_t>(std::min<int32_t>(int32_t{level} + delta, LEVEL_MAX));
    else if ((level = static_cast<uint16_t>(level + delta)) > LEVEL_MAX)
        level = 0;
    door.drop.set_security_level(level);
    redraw_page_2_field(door, 1, level);
    beep(door);
}

void change_time(Door& door, int delta) {
    // Added as 32 bits and then held to 0-999, so the value fits time_limit again: 997 + 5 ends as
    // 999, 3 - 5 as 0.
    int32_t limit = int32_t{door.state.startup.time_limit} + delta;
    if (limit > TIME_MAX) limit = TIME_MAX;
    if (limit < 0) limit = 0;
    door.state.startup.time_limit = static_cast<int16_t>(limit);
    // The field shows the minutes left, not the limit, so it is worked out anew from the limit
    // just stored.
    redraw_page_2_field(door, 2, minutes_left(door));
    beep(door);
}

// --- talking to the caller ----------------------------------------------------------

void chat(Door& door) {
    show_host_screen(door, "CHATSTART");
    uint8_t c = 0;
    while (c != KEY_ESC) {
        c = get_key(door);
        if (c == KEY_RUBOUT) c = KEY_BACKSPACE;
        if (c == KEY_BACKSPACE) output_text(door, "\x1B[1D ");
        if (c == KEY_ENTER) output_newline(door);
        Text echo = door.state.watchdog.key_from_caller ? door.config.color_cyan()
                                                        : door.config.color_yellow();
        echo += static_cast<char>(c);
        output_text(door, echo.view());
    }
    show_host_screen(door, "CHATEND");
}

[[noreturn]] void quit_door(Door& door) {
    set_color(door, 15, 0);
    clear_screen(door);
    output_line(door, "\x07");
    output_line(door, "The Sysop is throwing you uut of the door!");
    output_line(door, (Text("Standby as control returns to ") + door.config.board_name()).view());
    // Five steps of 200 ms, so the caller has about a second to read this before the door halts
    // with exit code 1.
    for (int n = 5; n >= 1; --n) {
        output_text(door, (console::number_text(n) + " ").view());
        door.comm.delay_ms(200);
    }
    output_text(door, "Poff!");
    door.rtl.halt(1);
}

// A small generator of our own (the ranges are all that matter), seeded
// from the clock at its first use.
uint16_t random_below(Door& door, uint16_t n) {
    uint32_t& seed = door.state.hotkeys.random_seed;
    // A seed of 0 stands for not yet seeded; the low bit set here makes sure that even a tick
    // count of 0 gives a usable one.
    if (seed == 0) seed = static_cast<uint32_t>(door.comm.tick_count()) | 1;
    seed = seed * 134775813u + 1;
    // The upper 16 bits are scaled to 0 up to n - 1: 8000h with n = 222 gives 32768 * 222 / 65536
    // = 111.
    return static_cast<uint16_t>((uint64_t{seed >> 16} * n) >> 16);
}

void send_garbage(Door& door) {
    // 0-14 plus 8, so 8 to 22 characters.
    int count = random_below(door, 15) + 8;
    for (int i = 0; i < count; ++i) {
        // 0-221 plus 33, so codes 33 to 254: no space and no control code below it is sent.
        char c = static_cast<char>(random_below(door, 222) + 33);
        output_text(door, std::string_view(&c, 1));
    }
}

void type_file(Door& door) {
    Text name = prompt_file_name(door, TYPE_PROMPT);
    // Esc at the prompt comes back as an empty name, which is turned away here as well.
    if (!names_plain_file(door, name.view())) return;
    output_newline(door);
    show_text_file(door, name.view(), true);
}

// Only an existing plain file: a wildcard mask does not pass.
void send_a_file(Door& door) {
    Text name = prompt_file_name(door, SEND_PROMPT);
    if (!names_plain_file(door, name.view())) return;
    send_file(door, name.view());
}

[[noreturn]] void lock_out(Door& door) {
    // Stored before end_call, which does not return.
    door.drop.set_security_level(0);
    show_host_screen(door, "LOCKOUT");
    end_call(door);
}

// The sysop's shell: the caller is told, the shell runs with the port put
// aside, and what either side typed meanwhile is thrown away.
void dos_shell(Door& door) {
    output_text(door, "SysOp has left the building...");
    door.exec.put_env("PROMPT=Type \x22" "EXIT\x22 to return to Vorlix Version 2.66$_$p$g");
    const StartupState& s = door.state.startup;
    door.exec.run_command("", door.comm, s.local_mode ? nullptr : s.door_port);
    // What reached the line meanwhile comes in now, to be thrown away too:
    // a tick lets the chip's receive time-out hand over what its FIFO holds
    // below the trigger level.
    door.comm.delay_ticks(1);
    discard_input(door);
    output_text(door, "Thnx for waiting.");
}

// --- the table ----------------------------------------------------------------

struct HotKey {
    uint8_t key;
    // Such a row is passed over while Shift is up, so a plain arrow key is reported as not
    // handled.
    bool needs_shift;
    // The lambdas in the table capture nothing, which is what lets them convert to this plain
    // pointer.
    void (*action)(Door&);
};

// In the order they are compared; the first row that matches acts.
constexpr HotKey HOT_KEYS[] = {
    {KEY_F1, false, [](Door& d) { show_bar_page(d, 1); }},
    {KEY_F1 + 1, false, [](Door& d) { show_bar_page(d, 2); }},
    {KEY_F1 + 2, false, [](Door& d) { show_bar_page(d, 3); }},
    {KEY_F1 + 3, false, [](Door& d) { show_bar_page(d, 4); }},
    {KEY_F1 + 4, false, [](Door& d) { show_bar_page(d, 5); }},
    {KEY_F1 + 5, false, [](Door& d) { show_bar_page(d, 6); }},
    {KEY_F1 + 6, false, [](Door& d) { show_bar_page(d, 7); }},
    {KEY_F1 + 7, false, [](Door& d) { show_bar_page(d, 8); }},
    {KEY_F1 + 8, false, [](Door& d) { show_bar_page(d, 9); }},
    {KEY_F10, false, [](Door& d) { show_bar_page(d, 10); }},
    {KEY_INSERT, true, toggle_vip},
    {KEY_DELETE, true, toggle_kill_user},
    {KEY_HOME, true, [](Door& d) { output_text(d, "\x07"); }},
    {KEY_END, true, toggle_screen_lines},
    {KEY_PGUP, true, [](Door& d) { change_level(d, +5); }},
    {KEY_PGDN, true, [](Door& d) { change_level(d, -5); }},
    {KEY_UP, true, [](Door& d) { change_time(d, +1); }},
    {KEY_DOWN, true, [](Door& d) { change_time(d, -1); }},
    {KEY_RIGHT, true, [](Door& d) { change_time(d, +5); }},
    {KEY_LEFT, true, [](Door& d) { change_time(d, -5); }},
    {KEY_ALT_C, false, chat},
    {KEY_ALT_Q, false, [](Door& d) { quit_door(d); }},
    {KEY_ALT_H, false, [](Door& d) { end_call(d); }},
    {KEY_ALT_G, false, send_garbage},
    {KEY_ALT_T, false, type_file},
    {KEY_ALT_S, false, [](Door& d) { clear_screen(d); }},
    {KEY_ALT_J, false, dos_shell},
    {KEY_ALT_Z, false, send_a_file},
    {KEY_ALT_L, false, [](Door& d) { lock_out(d); }},
};

// The raw code of the next key at the local keyboard: its character, 0 for
// an extended key.
uint8_t raw_local_code(Door& door) {
    // BIOS keyboard service 0 waits for a key and takes it whole: an extended key gives AL = 0 and
    // leaves no second byte for the next call.
    platform::Regs r;
    r.set_ah(0x00);
    door.machine.intr(0x16, r);
    return r.al();
}

}  // namespace

bool handle_sysop_key(Door& door, uint8_t key) {
    const bool shift = door.console.shift_pressed();
    for (const HotKey& k : HOT_KEYS) {
        if (k.key != key || (k.needs_shift && !shift)) continue;
        k.action(door);
        // Says that a row took the key, even if its action found nothing to do.
        return true;
    }
    return false;
}

// Borrows the bar's two rows for the question and reads the local keyboard through the BIOS, so
// the caller's keys do not get into the name. Esc, or Enter with nothing typed, gives an empty
// name.
Text prompt_file_name(Door& door, std::string_view prompt) {
    Text row1 = Text(" ") + console::fit_centre(prompt, 80, RULE);
    Text row2 = Text(" [^") + console::fit_left("\xFA", FILE_NAME_MAX, static_cast<char>(FILL_DOT)) +
                "^]";
    show_top_lines(door, row1.view(), row2.view());

    save_local_cursor(door);
    const StartupState& s = door.state.startup;
    text_color(door.crt, s.bar_highlight_color);
    text_background(door.crt, s.bar_background);
    // The first dot of the field: a blank and a bracket stand before it in row 2, and the caret
    // takes no column.
    door.console.place_cursor(3, 2);

    Text name;
    uint8_t c = 0;
    while (c != KEY_ENTER && c != KEY_ESC) {
        c = raw_local_code(door);
        // The length test keeps the typing inside the dotted field; the 0 of an extended key is
        // below 32 and is ignored.
        if (c >= 32 && c <= 154 && name.size() < FILE_NAME_MAX) {
            name += static_cast<char>(c);
            door.crt.write_char(c);
        } else if (c == KEY_BACKSPACE && !name.empty()) {
            name.erase(name.size() - 1, 1);
            // Back one column, the fill dot over the character, and back again.
            door.crt.write("\x08\xFA\x08");
        } else if (c == KEY_ESC) {
            name.clear();
        }
    }

    restore_local_cursor(door);
    // The prompt was written over the bar, and bar_page still names the page that belongs there.
    show_bar_page(door, door.state.bar.bar_page);
    return name;
}

bool names_plain_file(Door& door, std::string_view name) {
    if (name.empty()) return false;
    uint16_t attr = 0;
    // The name is cut to 79 characters, the longest path DOS takes; a file that is not there makes
    // the call return an error.
    if (door.rtl.dos_get_attributes(name.substr(0, 79), attr) != 0) return false;
    return (attr & (platform::ATTR_DIRECTORY | platform::ATTR_VOLUME)) == 0;
}

void toggle_screen_lines(Door& door) {
    platform::Crt& crt = door.crt;
    bool& tall = door.state.hotkeys.tall_screen;
    // Only an EGA or VGA answers the call for its information.
    platform::Regs info = platform::Crt::video_bios(
        door.machine, platform::ax_of(platform::video_fn::ALTERNATE_SELECT),
        platform::video_sub::EGA_INFORMATION, 0xFFFF);
    if (info.cx != 0xFFFF && !tall) {
        crt.text_mode(platform::Crt::CO80 | platform::Crt::FONT8X8);
        tall = true;
    } else {
        crt.text_mode(door.state.startup.mono_display ? platform::Crt::MONO : platform::Crt::CO80);
        tall = false;
    }
    if (door.state.output.top_lines_active) {
        crt.window(1, 3, 80, crt.screen_rows());
        show_bar_page(door, door.state.bar.bar_page);
    } else {
        crt.window(1, 1, 80, crt.screen_rows());
    }
}

void beep(Door& door) {
    // 5 ms at 200 Hz is one full wave, heard as a click more than a tone.
    door.crt.sound(200);
    door.comm.delay_ms(5);
    door.crt.nosound();
}

}  // namespace runtime
