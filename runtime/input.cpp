/*
 * Merges the local keyboard and the caller's port into one stream of one-byte key codes, and
 * enforces the call's limits while it waits. wait_key polls both sides, the local one first, and
 * checks carrier, idle time and minutes left as it loops, so calling it may end the program.
 * get_key builds on it and turns cursor sequences into single codes. The idle timer, the warning
 * flags and the origin of the last key are shared through door.state.watchdog, and a half-received
 * UTF-8 character is kept in door.state.charset. Both time limits finish through end_call, which
 * lets the farewell drain before hanging up.
 */
#include "runtime/input.hpp"

#include <string>

#include "comm/comm_stack.hpp"
#include "comm/modem.hpp"
#include "console/texts.hpp"
#include "platform/pc/regs.hpp"
#include "runtime/display.hpp"
#include "runtime/output.hpp"
#include "runtime/startup.hpp"
#include "runtime/sysop_keys.hpp"

namespace runtime {

namespace {


void start_inactivity_timer(Door& door) {
    door.comm.start_timer_seconds(door.state.watchdog.inactivity_timer, door.state.watchdog.inactivity_limit);
}

int32_t idle_seconds(Door& door) {
    return door.comm.elapsed_seconds(door.state.watchdog.inactivity_timer);
}

// Must hold before door_port is dereferenced; the callers below rely on it as their guard.
bool remote_port(Door& door) {
    return !door.state.startup.local_mode && door.state.startup.door_port;
}

bool caller_byte_ready(Door& door) {
    return remote_port(door) && door.comm.dev().dev_char_ready(*door.state.startup.door_port);
}

// Carrier is tested only where there is a caller's port to test.
bool remote_carrier_lost(Door& door) {
    return remote_port(door) && carrier_lost(door);
}

// The farewell leaves before the line drops, or a slow caller never reads
// it; a line that takes nothing is given up on after a while.
void wait_until_sent(Door& door) {
    // Needs a caller's port, which end_call checks first.
    comm::PortRecord& port = *door.state.startup.door_port;
    comm::TickTimer limit;
    door.comm.start_timer_seconds(limit, FAREWELL_SECONDS);
    while (door.comm.carrier_detect(port) && !door.comm.timer_expired(limit)) {
        // Both tests are needed: with the buffer empty, the last byte may still be on its way out
        // of the transmitter.
        if (port.out_count == 0 && door.comm.transmitter_empty(port)) return;
        give_up_time_slice(door);
    }
}

[[noreturn]] void end_for_time_limit(Door& door) {
    set_color(door, 7, 0);
    output_newline(door);
    output_text(door, "Your time limit has expired, please call back tomorrow.");
    end_call(door);
}

[[noreturn]] void end_for_inactivity(Door& door) {
    show_host_screen(door, "TIMEOUT");
    output_newline(door);
    // Has to be on before the next text goes out, or its "|07" would be shown as characters
    // instead of setting the colour.
    door.state.startup.expand_pipe_codes = true;
    Text at = "|07Vorlix: Inactivity occured at ";
    at += console::time_text(door.rtl.date_time(), 'E');
    output_text(door, at.view());
    Text on = " on ";
    on += console::date_text(door.rtl.date_time(), 'L');
    on += ".";
    output_text(door, on.view());
    end_call(door);
}

// After an Esc: whether more of a sequence follows. The quick polls catch
// bytes that came in with the Esc; the ticks give a sequence split over the
// line time to arrive.
bool sequence_follows(Door& door) {
    for (int32_t count = ESC_WINDOW_POLLS; --count > 0;)
        if (key_available(door)) return true;
    comm::TickTimer window;
    door.comm.start_timer(window, ESC_WINDOW_TICKS);
    while (!door.comm.timer_expired(window)) {
        give_up_time_slice(door);
        if (key_available(door)) return true;
    }
    // One last look, for a byte that came in after the last poll but before the timer was seen to
    // have run out.
    return key_available(door);
}

}  // namespace

// Codes in the listed ranges move up by 128: Up, scan code 72, becomes 200 (KEY_UP), and F1, 59,
// becomes 187. The ranges stop at 127, so the sum is at most 255 and fits the byte.
uint8_t fold_scan_code(uint8_t s) {
    bool high = s == 15 || (s >= 16 && s <= 25) || (s >= 30 && s <= 38) || (s >= 44 && s <= 50) ||
                (s >= 59 && s <= 68) || (s >= 71 && s <= 73) || s == 75 || s == 77 ||
                (s >= 79 && s <= 127);
    if (high) return static_cast<uint8_t>(s + 128);
    // Scan codes that already have the high bit cannot take another 128; F11, 133, becomes 139.
    if (s >= 128 && s <= 140) return static_cast<uint8_t>(s + 6);
    return s;
}

uint8_t read_local_key(Door& door) {
    platform::Regs r;
    r.set_ah(0x00);
    door.machine.intr(0x16, r);
    // The BIOS gives 0 in AL for an extended key and its scan code in AH. If both are 0 the result
    // is 0, which wait_key takes as no key.
    if (r.al() != 0) return r.al();
    return fold_scan_code(r.ah());
}

bool local_key_waiting(Door& door) {
    platform::Regs r;
    r.set_ah(0x01);
    door.machine.intr(0x16, r);
    // The BIOS sets the zero flag when its buffer is empty; a waiting key stays there for
    // read_local_key.
    return !r.zero;
}

bool key_available(Door& door) {
    return local_key_waiting(door) || caller_byte_ready(door);
}

uint8_t read_caller_byte(Door& door) {
    comm::PortRecord& port = *door.state.startup.door_port;
    uint8_t b = 0;
    // Cleared first, so that the test after the read sees only this read's error.
    door.comm.set_comm_status(0);
    door.comm.dev().dev_get_char(port, b);
    if (door.comm.get_comm_status() != 0) door.comm.flush_input(port);
    // A UTF-8 caller's character is its code page 437 byte once it is
    // whole; its first bytes, and one CP437 lacks, are no key (0).
    if (door.state.charset.utf8) {
        int c = door.state.charset.keys.feed(b);
        return c >= 0 ? static_cast<uint8_t>(c) : 0;
    }
    return b;
}

void show_warning_line(Door& door, std::string_view warning) {
    output_text(door, "\x1B[1A");
    output_text(door, "\x07\x07");
    // After the text the cursor goes down one line and left by the text's length: a 38-character
    // warning ends with ESC[38D. This brings it back only if the warning fits on the line from the
    // cursor's column.
    Text line(warning);
    line += "\x1B";
    line += "[1B";
    line += "\x1B";
    line += "[";
    line += console::number_text(static_cast<int32_t>(warning.size()));
    line += "D";
    output_text(door, line.view());
}

uint8_t wait_key(Door& door) {
    DoorState& s = door.state;
    // Each turn of the outer loop is a fresh wait: a key used up by the sysop's hot keys comes
    // back here, which restarts the idle timer and allows the inactivity warning again.
    for (;;) {
        uint8_t key = 0;
        s.watchdog.key_from_caller = true;
        start_inactivity_timer(door);
        s.watchdog.inactivity_warned = false;
        bool restart = false;
        while (!restart) {
            if (remote_carrier_lost(door)) end_lost_call(door);

            if (local_key_waiting(door)) {
                key = read_local_key(door);
                s.watchdog.key_from_caller = false;
                if (!s.watchdog.sysop_keys_off && handle_sysop_key(door, key)) {
                    restart = true;
                    continue;
                }
            } else if (caller_byte_ready(door)) {
                // May give 0 for part of a UTF-8 character; the inner loop then goes on without
                // restarting the idle timer.
                key = read_caller_byte(door);
                s.watchdog.key_from_caller = true;
            }

            give_up_time_slice(door);

            // The limits are checked also on the pass that read a key: a key
            // that comes after a limit has passed does not save the call.
            if (idle_seconds(door) >= s.watchdog.inactivity_warning && !s.watchdog.inactivity_warned) {
                s.watchdog.inactivity_warned = true;
                Text w = "Warning: Inactivity timeout in ";
                // The seconds left when the warning is due: a limit of 300 and a warning at 240
                // announce 60.
                w += console::number_text(int32_t{s.watchdog.inactivity_limit} - s.watchdog.inactivity_warning);
                w += " sec.";
                show_warning_line(door, w.view());
            }
            // Without a drop file there is no caller's time to run out.
            if (s.startup.time_tracking && s.startup.drop_file_loaded) {
                int16_t m = minutes_left(door);
                // Unlike inactivity_warned, time_warned is not reset by a new wait, so this
                // warning does not come back with every key.
                if (m == 2 && !s.watchdog.time_warned) {
                    s.watchdog.time_warned = true;
                    show_warning_line(door,
                                      "Warning: Less then 2 minutes remaining for this call.");
                } else if (m == 0) {
                    end_for_time_limit(door);
                }
            }
            if (idle_seconds(door) >= s.watchdog.inactivity_limit) end_for_inactivity(door);

            if (key != 0) return key;
        }
    }
}

uint8_t get_key(Door& door) {
    uint8_t c = wait_key(door);
    if (c != KEY_ESC) return c;
    if (!sequence_follows(door)) return KEY_ESC;
    uint8_t c2 = wait_key(door);
    // Esc followed by something other than "[" is dropped and the second key stands alone: Esc,
    // "x" gives "x".
    if (c2 != '[') return c2;
    uint8_t c3 = wait_key(door);
    // Lower-case letters are folded for the comparison only ("a", 97, becomes 65); an unlisted
    // byte is returned as it came.
    switch (c3 >= 'a' && c3 <= 'z' ? c3 - 32 : c3) {
        case 'A':
            return KEY_UP;
        case 'B':
            return KEY_DOWN;
        case 'C':
            return KEY_RIGHT;
        case 'D':
            return KEY_LEFT;
        case 'H':
            return KEY_HOME;
        case 'K':
            return KEY_END;
        default:
            return c3;
    }
}

void discard_input(Door& door) {
    while (local_key_waiting(door)) read_local_key(door);
    if (remote_port(door)) door.comm.flush_input(*door.state.startup.door_port);
    // Drops a half-decoded character too, or the next byte would be taken as the rest of one whose
    // start was thrown away.
    door.state.charset.keys = {};
}

void end_call(Door& door) {
    if (remote_port(door)) {
        // Must come before the hang-up, which would cut off what is still waiting to be sent.
        wait_until_sent(door);
        comm::modem_hang_up(door.comm, door.modem);
    }
    door.rtl.halt(0);
}

void give_up_time_slice(Door& door) {
    platform::Regs task_switcher;
    // Both requests are made each time, as nothing here finds out which kind of multitasker is
    // running; their results are not read.
    task_switcher.ax = 0x1000;
    door.machine.intr(0x15, task_switcher);
    platform::Regs virtual_machine;
    virtual_machine.ax = 0x1680;
    door.machine.intr(0x2F, virtual_machine);
}

}  // namespace runtime
