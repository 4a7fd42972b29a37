#include "runtime/output.hpp"

#include <algorithm>

#include "comm/comm_stack.hpp"
#include "console/ansi.hpp"
#include "console/texts.hpp"
#include "runtime/codes.hpp"
#include "runtime/macros.hpp"

namespace runtime {

namespace {

HostColours host_colours(const Door& door) {
    return {door.config.color(1), door.config.color(2), door.config.color(3), door.config.color(4)};
}

void output(Door& door, std::string_view text, bool line_end) {
    Text t(text);
    if (carrier_lost(door)) end_lost_call(door);
    expand_output_text(door, t);
    if (line_end) t += "\x0D\x0A";
    if (!door.state.startup.local_mode) {
        for (std::size_t i = 0; i < t.size();) i += send_bytes(door, t.view().substr(i));
    }
    if (door.state.startup.quiet_mode) {
        // The caller has had his bells; the sysop's speaker stays quiet.
        for (std::size_t i = t.size(); i-- > 0;) {
            if (t[i] == 0x07) t.erase(i, 1);
        }
    }
    door.console.local_ansi_write_text(t.view());
}

}  // namespace

void expand_output_text(Door& door, Text& t) {
    const DoorState& s = door.state;
    if (s.startup.expand_pipe_codes && t.contains('|'))
        apply_pipe_codes(t, s.startup.ansi_output, host_colours(door));
    if (s.startup.expand_macros && t.contains('@')) expand_text_macros(door, t);
    if (s.startup.expand_at_codes && t.contains('@')) apply_at_codes(t, s.startup.ansi_output, host_colours(door));
}

void output_text(Door& door, std::string_view text) {
    output(door, text, false);
}
void output_line(Door& door, std::string_view text) {
    output(door, text, true);
}
void output_newline(Door& door) {
    output_text(door, "\x0D\x0A");
}

void end_lost_call(Door& door) {
    door.rtl.writeln_output("No carrier..., Exiting with error level 99.");
    // A lost call is an ordinary end, even in the middle of a fault report.
    door.rtl.error_addr = false;
    door.rtl.halt(99);
}

namespace {

// A modem that holds CTS low after the line dropped would keep us waiting
// for ever: a minute without room is a lost call. Kept out of the way of
// the byte that finds room at once.
[[gnu::noinline]] void wait_for_room(Door& door, comm::PortRecord& port) {
    comm::CommStack& cs = door.comm;
    platform::Machine& m = door.machine;
    // The sysop sees the local screen as far as it has got meanwhile.
    door.crt.sync_cursor();
    // One wait most often makes room. The minute counts from the wait that
    // did not, in whole ticks, one more than the minute holds, so it is
    // never shorter than the minute.
    m.idle();
    if (cs.dev().dev_transmit_ready(port)) return;
    comm::TickTimer give_up;
    cs.start_timer(give_up, comm::seconds_to_ticks(SEND_STALL_SECONDS) + 1);
    while (!cs.dev().dev_transmit_ready(port)) {
        if (cs.timer_expired(give_up)) end_lost_call(door);
        m.idle();
    }
}

// The driver says when one more byte fits; a FOSSIL's free-space count may
// read 0 long before its buffer is full.
inline void put_raw(Door& door, comm::PortRecord& port, uint8_t b) {
    comm::DeviceLayer& dev = door.comm.dev();
    if (!dev.dev_transmit_ready(port)) wait_for_room(door, port);
    dev.dev_put_char(port, b);
}

[[gnu::noinline]] void put_utf8(Door& door, comm::PortRecord& port, uint8_t b) {
    for (char u : platform::cp437_utf8(b)) put_raw(door, port, static_cast<uint8_t>(u));
}

}  // namespace

void send_byte(Door& door, uint8_t b) {
    comm::PortRecord* port = door.state.startup.door_port;
    if (!port) return;
    // A UTF-8 caller gets each character of the upper half as its glyph;
    // the control range and ASCII are the same in both.
    if (door.state.charset.utf8 && b >= 0x80) return put_utf8(door, *port, b);
    put_raw(door, *port, b);
}

std::size_t send_bytes(Door& door, std::string_view bytes) {
    comm::PortRecord* port = door.state.startup.door_port;
    if (!port || bytes.empty()) return bytes.size();
    // A port whose driver keeps its own ring takes a block into it, under
    // one interrupts-off scope. Byte by byte: any other port, a UTF-8
    // caller, and a port without room, where the byte that waits goes
    // alone (the carrier may have gone meanwhile).
    comm::CommStack& cs = door.comm;
    uint16_t count = 0;
    if (port->own_buffers && !door.state.charset.utf8 && cs.dev().dev_transmit_ready(*port))
        count = static_cast<uint16_t>(
            std::min<std::size_t>({bytes.size(), cs.output_free(*port), 0xFFFF}));
    uint16_t written = 0;
    if (count > 0)
        cs.put_block(*port, reinterpret_cast<const uint8_t*>(bytes.data()), count, written);
    if (written > 0) return written;
    send_byte(door, static_cast<uint8_t>(bytes[0]));
    return 1;
}

void send_raw_byte(Door& door, uint8_t b) {
    if (comm::PortRecord* port = door.state.startup.door_port) put_raw(door, *port, b);
}

void set_color(Door& door, uint8_t foreground, uint8_t background) {
    if (!door.state.startup.ansi_output) return;
    Text seq(console::ansi_foreground(foreground));
    seq += console::ansi_background(background, true);
    seq += 'm';
    output_text(door, seq.view());
}

void goto_xy(Door& door, int column, int row) {
    Text seq("\x1B[");
    seq += console::number_text(row);
    seq += ';';
    seq += console::number_text(column);
    seq += 'H';
    output_text(door, seq.view());
}

void save_cursor(Door& door) {
    output_text(door, "\x1B[s");
}
void restore_cursor(Door& door) {
    output_text(door, "\x1B[u");
}

void clear_screen(Door& door) {
    if (!door.state.startup.local_mode) {
        const auto& seq = door.state.startup.clear_screen_sequence;
        for (std::size_t i = 0; i < seq.size(); ++i) send_byte(door, seq[i]);
    }
    door.crt.clrscr();
}

void text_color(platform::Crt& crt, uint8_t colour) {
    uint8_t a = static_cast<uint8_t>((crt.text_attr & 0x70) | (colour & 0x0F));
    if (colour > 0x0F) a |= 0x80;
    crt.text_attr = a;
}

void text_background(platform::Crt& crt, uint8_t colour) {
    crt.text_attr = static_cast<uint8_t>((crt.text_attr & 0x8F) | ((colour & 0x07) << 4));
}

void save_local_cursor(Door& door) {
    DoorState& s = door.state;
    s.output.saved_cursor_x = static_cast<uint8_t>(door.crt.wherex());
    s.output.saved_cursor_y = static_cast<uint8_t>(door.crt.wherey());
    s.output.saved_cursor_attr = door.crt.text_attr;
}

void restore_local_cursor(Door& door) {
    const DoorState& s = door.state;
    door.crt.gotoxy(s.output.saved_cursor_x, s.output.saved_cursor_y);
    door.crt.text_attr = s.output.saved_cursor_attr;
}

void local_write_at(Door& door, uint8_t attribute, uint8_t background, int column, int row,
                    std::string_view text) {
    if ((row != 1 && row != 2) || column < 1 || column > 80) return;
    uint8_t a = attribute, b = background;
    if (door.state.startup.mono_display) {
        if (b == 7) {
            a = a > 128 ? 128 : 0;
        } else {
            // Raise dark shades to ones a monochrome screen shows.
            b = 0;
            if (a <= 6)
                a = 7;
            else if (a >= 8 && a <= 14)
                a = 15;
            else if (a >= 128 && a <= 134)
                a = 135;
            else if (a >= 136 && a <= 142)
                a = 143;
        }
    }
    save_local_cursor(door);
    door.console.hide_cursor();
    text_color(door.crt, a);
    text_background(door.crt, b);
    door.console.place_cursor(column, row);
    // Kept to its line: a status text never runs into the window below.
    door.crt.write(text.substr(0, static_cast<std::size_t>(81 - column)));
    restore_local_cursor(door);
    door.console.restore_cursor_shape();
}

void caret_write(Door& door, std::string_view text) {
    DoorState& s = door.state;
    for (char c : text) {
        if (c == '^') {
            text_color(door.crt, s.output.caret_toggle ? s.startup.bar_text_color : s.startup.bar_highlight_color);
            s.output.caret_toggle = !s.output.caret_toggle;
        } else {
            door.crt.write_char(static_cast<uint8_t>(c));
        }
    }
    door.crt.clreol();
}

void show_top_lines(Door& door, std::string_view line1, std::string_view line2) {
    DoorState& s = door.state;
    save_local_cursor(door);
    door.console.hide_cursor();
    text_color(door.crt, s.startup.bar_text_color);
    text_background(door.crt, s.startup.bar_background);
    door.console.place_cursor(1, 1);
    caret_write(door, line1);
    door.console.place_cursor(1, 2);
    caret_write(door, line2);
    if (!s.output.top_lines_active) {
        door.crt.window(1, 3, 80, door.crt.screen_rows());
        // The same place on the screen, now counted from the window's top.
        s.output.saved_cursor_y = static_cast<uint8_t>(std::max(1, s.output.saved_cursor_y - 2));
        s.output.top_lines_active = true;
    }
    restore_local_cursor(door);
    door.console.restore_cursor_shape();
}

void hide_top_lines(Door& door) {
    DoorState& s = door.state;
    if (!s.output.top_lines_active) return;
    save_local_cursor(door);
    door.console.hide_cursor();
    door.crt.window(1, 1, 80, door.crt.screen_rows());
    for (int row = 1; row <= 2; ++row) {
        door.crt.gotoxy(1, row);
        door.crt.clreol();
    }
    s.output.saved_cursor_y = static_cast<uint8_t>(s.output.saved_cursor_y + 2);
    s.output.top_lines_active = false;
    restore_local_cursor(door);
    door.console.restore_cursor_shape();
}

}  // namespace runtime
