/*
 * Brings a door run up and takes it down again, with everything kept in the one Door.
 * start_modules must come first, as it records the two driver layers that open_door_port chooses
 * from. door_init then hooks the exit chain, reads the switches and host files, and either opens
 * the caller's port or settles on a local run. From the hook on, the program's end leads to
 * door_shutdown, which writes the host files back, reports a fault, closes the port and restores
 * the screen. The error exits print to the local standard output and halt with a code.
 */
#include "runtime/startup.hpp"

#include <algorithm>
#include <string>

#include "comm/fossil_driver.hpp"
#include "comm/modem.hpp"
#include "comm/uart_driver.hpp"
#include "console/ansi.hpp"
#include "console/texts.hpp"
#include "platform/dos/dos_fn.hpp"
#include "platform/dos/psp.hpp"
#include "platform/pc/regs.hpp"
#include "runtime/faults.hpp"
#include "runtime/hostfiles.hpp"

namespace runtime {

const char* const VORLIX_CREDIT = "[Vorlix 2.66 door kit]";
static_assert(HOST_DIR_MAX == 244, "the refusal names the limit");
const char* const HOST_DIR_TOO_LONG =
    "PCEXPRESS is too long: the host directory may have at most 244 characters.";

namespace {

constexpr uint8_t MODE_MONO = 7;
constexpr uint16_t PORT_BUFFER_SIZE = 5000;
// The BIOS data area keeps the current video mode in the byte at 0040:0049.
constexpr uint16_t BIOS_SEG = 0x40, BIOS_VIDEO_MODE = 0x49;

// Adapts door_shutdown to the exit procedure's untyped context, which door_init sets to the Door;
// that Door must therefore still exist when the program ends.
void shutdown_handler(void* ctx) {
    door_shutdown(*static_cast<Door*>(ctx));
}

// The minimum of two characters is what lets switch_letter read arg[1] without a test of its own.
// A lone "/" or "-" is no switch.
bool is_switch(const Text& arg) {
    return arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-');
}

char switch_letter(const Text& arg) {
    char c = static_cast<char>(arg[1]);
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The digit follows the letter directly: "-N5" gives node 5, while "-N" and "-Nx" give node 0.
void node_switch(Door& door, const Text& arg) {
    if (arg.size() > 3) command_line_error(door, "", 2);
    uint8_t c = arg.size() == 3 ? arg[2] : 0;
    door.state.startup.node_number = c >= '0' && c <= '9' ? static_cast<uint8_t>(c - '0') : 0;
}

// Stands in for the colours of a host configuration that was not loaded. Slots count from 1 and
// hold complete ANSI sequences, hence the closing "m"; the output path hands slots 1 to 4 to the
// pipe and at-code expansion.
void default_config_colors(Door& door) {
    static constexpr uint8_t ATTRS[6] = {7, 9, 15, 1, 14, 11};
    for (int k = 1; k <= 6; ++k)
        door.config.set_color(k, (console::ansi_foreground(ATTRS[k - 1]) + "m").view());
}

}  // namespace

void start_modules(Door& door) {
    // Order matters: modules that own hardware register their end handlers
    // here, before door_init registers the door's, so theirs run after it.
    door.console.reset_ansi_interpreter();
    door.console.install_console_output();
    door.fault_report = &show_fault_report;
    door.comm.init_comm_routines();
    door.comm.install_default_device_layer();
    // The FOSSIL driver and then the UART driver install their layers over
    // the defaults, the UART last so that it is the default driver; the
    // port's opening puts the one the drop file asks for back in force.
    door.comm.install_driver(comm::FOSSIL_DRIVER);
    // Has to be noted between the two installs: the state holds only the layer in force, and the
    // UART driver is about to replace it.
    door.fossil_layer = door.comm.state().device_layer;
    door.comm.install_driver(comm::UART_DRIVER);
    door.uart_layer = door.comm.state().device_layer;
    door.comm.init_timers();
    // The port object and the transfer engine need no start; program
    // execution notes the vectors as the door found them.
    door.exec.init();
    // The door runtime comes last; its only start-up work is the watchdog's
    // marks.
    door.state.watchdog.time_warned = false;
    door.state.watchdog.inactivity_warned = false;
}

void set_file_sharing(Door& door, bool others_read, bool others_write) {
    // The 2 is DOS read/write access, joined with the sharing bits. The mode is a lasting setting,
    // not one for a single open; door_shutdown sets it back to plain 2.
    door.rtl.file_mode = static_cast<uint8_t>(2 | sharing_bits(others_read, others_write));
}

// Answers 0 or the DOS error, and attaches t to a handle only on success, so t must not be read or
// written after any other answer. Besides opening the file it leaves file_mode set to the same
// sharing.
uint16_t open_shared_text(platform::Rtl& rtl, platform::TextRec& t, std::string_view name,
                          bool others_read, bool others_write, TextOpen how) {
    const uint8_t share = sharing_bits(others_read, others_write);
    rtl.file_mode = static_cast<uint8_t>(2 | share);
    rtl.assign(t, name);
    const std::string_view path = t.name.view();
    uint16_t handle = 0;
    uint16_t err = 0;
    switch (how) {
        case TextOpen::read:
            err = rtl.dos_open(path, share, handle);
            if (!err) rtl.attach(t, handle, platform::FM_INPUT);
            break;
        case TextOpen::write:
            err = rtl.dos_create(path, 0, handle);
            if (!err) {
                // The DOS create call takes a file attribute but no sharing mode, so the new file
                // is closed and opened again, write-only (1), with the sharing asked for.
                rtl.dos_close(handle);
                err = rtl.dos_open(path, static_cast<uint8_t>(1 | share), handle);
            }
            if (!err) rtl.attach(t, handle, platform::FM_OUTPUT);
            break;
        case TextOpen::append: {
            err = rtl.dos_open(path, static_cast<uint8_t>(1 | share), handle);
            // Only a file that does not exist is created. Any other error, such as a sharing
            // violation, goes back to the caller, and the existing file is not emptied by a
            // create.
            if (err == platform::FAULT_FILE_NOT_FOUND) {
                err = rtl.dos_create(path, 0, handle);
                if (!err) {
                    rtl.dos_close(handle);
                    err = rtl.dos_open(path, static_cast<uint8_t>(1 | share), handle);
                }
            }
            uint32_t pos = 0;
            // Origin 2 with offset 0 moves to the end of the file, so that writing adds to what is
            // there.
            if (!err) err = rtl.dos_seek(handle, 2, 0, pos);
            if (!err) {
                rtl.attach(t, handle, platform::FM_OUTPUT);
            } else if (handle) {
                rtl.dos_close(handle);
            }
            break;
        }
    }
    return err;
}


// Looks the name up, case and all, in the environment of the running program. An absent variable
// and an empty one both give an empty text. A value longer than Text holds is cut, and length then
// tells its full size; length is not written when the name is not found, so the caller must preset
// it.
Text env_value(Door& door, std::string_view name, std::size_t* length) {
    platform::Machine& m = door.machine;
    platform::Regs r;
    r.set_ah(platform::dos_fn::GET_PSP_62);  // the PSP of the running program
    m.intr(0x21, r);
    if (r.bx == 0) return {};
    uint16_t env = platform::Psp(m, r.bx).environment();
    if (env == 0) return {};
    // NAME=value strings, each ended by a 0, the block by an empty one.
    uint32_t at = platform::Machine::linear(env, 0);
    // Bounds the scan to 32 KB, so a block without its closing empty string cannot send it through
    // the rest of memory.
    const uint32_t end = at + 0x8000;
    while (at < end && m.read8(at) != 0) {
        uint32_t s = at;
        while (at < end && m.read8(at) != 0) ++at;
        std::size_t len = at - s;
        // Testing for "=" right after the name keeps a longer name from matching: looking for PATH
        // in "PATHEXT=..." finds an "E" there. The length test keeps that read inside the string.
        if (len > name.size() && m.read8(s + static_cast<uint32_t>(name.size())) == '=') {
            bool same = true;
            for (std::size_t i = 0; i < name.size() && same; ++i)
                same = m.read8(s + static_cast<uint32_t>(i)) == static_cast<uint8_t>(name[i]);
            if (same) {
                const uint32_t value = s + static_cast<uint32_t>(name.size()) + 1;
                // For "PCEXPRESS=C:\BBS" the value starts 9 + 1 = 10 bytes into the string and at
                // stands on its closing 0, which gives 6.
                if (length) *length = at - value;
                Text v;
                for (uint32_t p = value; p < at && !v.full(); ++p) v.push_back(m.read8(p));
                return v;
            }
        }
        // Steps over the string's closing 0; if another 0 follows, that is the empty string and
        // the loop ends.
        ++at;
    }
    return {};
}

// The value is compared in lower case, so "UTF-8" and "utf8" both count. An unset or empty
// variable leaves the charset as the port's opening left it.
void read_charset(Door& door) {
    Text v = env_value(door, "VORLIX_CHARSET");
    std::string name;
    for (std::size_t i = 0; i < v.size(); ++i)
        name += static_cast<char>(v[i] >= 'A' && v[i] <= 'Z' ? v[i] - 'A' + 'a' : v[i]);
    if (name == "utf8" || name == "utf-8") {
        door.state.charset.utf8 = true;
    } else if (!name.empty() && name != "cp437") {
        tell_sysop(door, "VORLIX_CHARSET=" + std::string(v.view()) +
                             " is not utf8 or cp437; code page 437 is sent");
    }
}

// Writes to handle 2, standard error, so the line reaches neither the caller nor the emulated
// local screen. DOS takes a 16-bit count, hence the cap on the length; the result of the write is
// not looked at.
void tell_sysop(Door& door, std::string_view line) {
    std::string text = "vorlix: " + std::string(line) + "\n";
    uint16_t done = 0;
    door.rtl.dos_write(2, text.data(),
                       static_cast<uint16_t>(std::min<std::size_t>(text.size(), 0xFFF0)), done);
}

// Goes through the arguments twice, with the host files read in between. Each pass passes over the
// letters that belong to the other, and unknown letters, through its default case. Arguments
// before first_switch are not looked at.
void parse_switches(Door& door) {
    DoorState& s = door.state;
    platform::Rtl& rtl = door.rtl;
    const int last = rtl.param_count();
    for (int i = s.startup.first_switch; i <= last; ++i) {
        Text arg = rtl.param_str(i);
        if (!is_switch(arg)) command_line_error(door, "", 2);
        switch (switch_letter(arg)) {
            case '?':
                // Halts the program, so control does not run on into the next case.
                show_switch_help(door);
            case 'D':
                door.crt.direct_video = false;
                break;
            case 'N':
                node_switch(door, arg);
                break;
            case 'Q':
                s.startup.quiet_mode = true;
                break;
            default:
                break;
        }
    }

    // A directory given with its separator keeps a single one. One too long
    // for its files' names is refused: a cut name would name another file.
    std::size_t length = 0;
    // length exceeds dir.size() only when the value was cut. The limit also counts a separator
    // still to be added: 243 characters without one make 244 and pass. With no variable set the
    // host directory becomes a single "\".
    Text dir = env_value(door, "PCEXPRESS", &length);
    const bool separated = !dir.empty() && (dir.back() == '\\' || dir.back() == '/');
    if (length > dir.size() || dir.size() + (separated ? 0 : 1) > HOST_DIR_MAX)
        fatal_exit(door, 2, HOST_DIR_TOO_LONG);
    s.startup.host_dir = dir;
    if (!separated) s.startup.host_dir += '\\';

    read_drop_file(door);
    read_host_config(door);

    // After the host files, so that these override the drop file.
    for (int i = s.startup.first_switch; i <= last; ++i) {
        Text arg = rtl.param_str(i);
        if (!is_switch(arg)) command_line_error(door, "", 2);
        switch (switch_letter(arg)) {
            case 'A':
                s.startup.ansi_output = false;
                break;
            case 'C':
                s.startup.carrier_check = false;
                break;
            case 'L':
                s.startup.local_mode = true;
                // Records that the sysop asked for the local run, which keeps
                // tell_unasked_local_run silent.
                s.startup.local_switch = true;
                break;
            case 'T':
                s.startup.time_tracking = false;
                break;
            default:
                break;
        }
    }
}

void show_switch_help(Door& door) {
    platform::Rtl& rtl = door.rtl;
    rtl.writeln_output();
    rtl.writeln_output(
        " Valid command line switches for all doors written with Vorlix Version 2.66");
    rtl.writeln_output();
    for (const char* line :
         {" -A  Force no ANSI color switch", " -C  Force no carrier checking switch",
          " -D  Force no direct screen writes switch", " -L  Force local mode switch",
          " -N  Node number switch", " -T  Time limit override switch",
          " -Q  Local quiet mode switch", " -?  This help screen switch"})
        rtl.writeln_output(line);
    rtl.writeln_output();
    Text rule;
    for (int i = 0; i < 25; ++i) rule += '\xC4';
    rtl.writeln_output((Text(" ") + rule + VORLIX_CREDIT + rule).view());
    rtl.halt(0);
}

// Prints the optional message and the fixed text for the code, then halts with that code as the
// exit code. It does not return, and its callers rely on that: node_switch goes on to read arg[2]
// as the only digit.
void command_line_error(Door& door, std::string_view message, uint8_t code) {
    platform::Rtl& rtl = door.rtl;
    rtl.writeln_output();
    rtl.writeln_output("Vorlix 2.66: Abnormal termination.");
    rtl.write_output((Text("ERROR #") + console::number_text(code) + " ").view());
    if (!message.empty()) rtl.writeln_output(message);
    switch (code) {
        case 1:
            rtl.writeln_output("Unknown or incorrect argument on command line.");
            break;
        case 2:
            rtl.writeln_output("Invalid or missing value in -N:x. \x22x\x22 should be 0..9");
            break;
        case 3:
            rtl.writeln_output("Invalid or missing value in -N:x. \x22x\x22 should be 1..9");
            break;
        default:
            if (message.empty()) rtl.writeln_output();
            break;
    }
    rtl.writeln_output();
    rtl.writeln_output("Use /? or -? for help with command line switches...");
    rtl.writeln_output();
    rtl.halt(code);
}

void fatal_exit(Door& door, uint8_t code, std::string_view message) {
    platform::Rtl& rtl = door.rtl;
    rtl.writeln_output();
    rtl.writeln_output((Text(message) + "\x07").view());
    rtl.writeln_output((Text("Error code: ") + console::number_text(code)).view());
    rtl.halt(code);
}

// Works on clock hours and minutes alone: started at 22:50 with a limit of 30, at 23:05 it gives
// 50 + 30 - 5 - 60 = 15. The result goes negative once the time is used up.
int16_t minutes_left(Door& door) {
    const DoorState& s = door.state;
    platform::DosDateTime now = door.rtl.date_time();
    int32_t hour = now.hour;
    // Midnight after a start in hour 23 counts as hour 24: started at 23:50 with a limit of 30, at
    // 0:10 it gives 50 + 30 - 10 - 60 = 10.
    if (s.startup.start_hour == 23 && hour == 0) hour = 24;
    int32_t left = static_cast<int32_t>(s.startup.start_minute) + s.startup.time_limit - now.minute -
                   (hour - static_cast<int32_t>(s.startup.start_hour)) * 60;
    return static_cast<int16_t>(left);
}

void open_door_port(Door& door) {
    DoorState& s = door.state;
    comm::CommStack& cs = door.comm;
    s.startup.door_port = nullptr;
    s.startup.uart_in_use = door.drop.comm_driver() != DropFileRecord::DRIVER_FOSSIL;
    // Must precede every call through cs.dev() below, which goes to the layer in force.
    cs.state().device_layer = s.startup.uart_in_use ? door.uart_layer : door.fossil_layer;
    // A port number outside COM1..COM8 is taken as COM1.
    uint8_t com = door.drop.comm_port();
    uint8_t index = com >= 1 && com <= 8 ? static_cast<uint8_t>(com - 1) : 0;

    uint8_t irq = door.config.port_irq();
    uint16_t base = door.config.port_base();
    if (irq != 0 && base != 0 && s.startup.uart_in_use) {
        // The usual PC mapping of interrupt lines to vectors: IRQ 4 gives 0x0C, and IRQ 10 on the
        // second controller gives 0x68 + 10 = 0x72. The configured address counts only when both
        // values are set; otherwise the driver's own stays.
        auto vector = static_cast<uint8_t>(irq < 8 ? 0x08 + irq : 0x68 + irq);
        cs.dev().dev_set_port_address(index, base, irq, vector);
    }

    if (s.startup.uart_in_use) {
        uint16_t port_base = comm::uart_port_base(cs, index);
        comm::uart_type(cs, port_base, false);
        if (!comm::fifo_on(cs, port_base)) comm::set_fifo(cs, port_base, true, 8);
    }

    // Cleared first, so that a status other than 0 after the opening comes from the opening.
    cs.set_comm_status(0);
    cs.dev().dev_open(s.startup.door_port, index, PORT_BUFFER_SIZE, PORT_BUFFER_SIZE);
    if (cs.get_comm_status() != 0 || !s.startup.door_port) {
        // With no port noted, the shutdown that follows the halt skips its port work.
        s.startup.door_port = nullptr;
        fatal_exit(door, static_cast<uint8_t>(cs.get_comm_status() % 256),
                   "Failed to open port...");
    }
    comm::PortRecord& port = *s.startup.door_port;
    // The port is already open here, so this exit leaves its closing to door_shutdown. The code is
    // the one end_lost_call uses.
    if (s.startup.carrier_check && !cs.carrier_detect(port)) fatal_exit(door, 99, "No carrier...");
    if (!s.startup.uart_in_use)
        cs.set_port_options(port, comm::PORT_FOSSIL_WAIT_SEND | comm::PORT_FOSSIL_ONE_SHORT);
    cs.set_dtr(port, true);
    cs.set_rts(port, true);
    cs.enable_hw_flow(port, 4000, 500, 10);
    comm::modem_init(cs, door.modem, port);
    if (cs.port_options_set(port, comm::PORT_DROP_ON_CLOSE))
        cs.clear_port_options(port, comm::PORT_DROP_ON_CLOSE);
}

// Makes open_door_port use the layer now in force, whichever driver the drop file names. It has to
// run after start_modules, which would overwrite both fields, and before door_init, which opens
// the port.
void Door::adopt_installed_layer() {
    uart_layer = fossil_layer = comm.state().device_layer;
}

// May be called again without harm. Afterwards carrier_lost answers false and the send functions
// drop their bytes, so later output reaches the local screen only.
void close_door_port(Door& door) {
    DoorState& s = door.state;
    if (s.startup.door_port) door.comm.dev().dev_close(s.startup.door_port);
    s.startup.door_port = nullptr;
    s.startup.carrier_check = false;
}

namespace {

// A local run that the sysop did not ask for with -L while a line is set
// up for a caller is told on standard error: the caller's screen stays
// blank, and this says why.
void tell_unasked_local_run(Door& door) {
    const StartupState& s = door.state.startup;
    if (!s.local_mode || s.local_switch) return;
    auto com_name = [](int n) { return "VORLIX_COM" + std::to_string(n); };
    std::string lines;
    // Collects the VORLIX_COMn variables that hold a value. With none set no line was meant for a
    // caller, and there is nothing to tell.
    for (int n = 1; n <= 8; ++n)
        if (!env_value(door, com_name(n)).empty()) lines += (lines.empty() ? "" : ", ") + com_name(n);
    if (lines.empty()) return;
    // As the sysop wrote the directory: a Linux path keeps its own separator.
    auto file = [&](std::string_view base) {
        std::string dir(s.host_dir.view());
        // parse_switches ends the directory with "\" when it had no separator, so "/srv/bbs" is
        // held as "/srv/bbs\" and shown as "/srv/bbs/". The size test leaves a bare "\" alone.
        if (dir.size() > 1 && dir.back() == '\\' && dir.find('/') != std::string::npos)
            dir.back() = '/';
        return std::string(host_file_name(door, base, true).view()).replace(0, dir.size(), dir);
    };
    // A file that is there but could not be read was told of already.
    auto missing = [&](std::string_view base) {
        return !door.rtl.file_exists(host_file_name(door, base, true).view());
    };
    std::string why;
    // The reasons are tried in the order in which they force a local run. With both files loaded
    // and no -L, what remains is local mode set by the host files.
    if (!s.drop_file_loaded) {
        if (!missing("PCEDOOR.DA")) return;
        why = "no drop file " + file("PCEDOOR.DA");
    } else if (!s.config_loaded) {
        if (!missing("EXPRESS.CF")) return;
        why = "no host configuration " + file("EXPRESS.CF");
    } else {
        why = file("PCEDOOR.DA") + " holds a local call (local_call=1)";
        uint8_t com = door.drop.comm_port();
        // Falls back to COM1 exactly as open_door_port does, so the port named is the one that
        // would have been opened.
        int n = com >= 1 && com <= 8 ? com : 1;
        if (env_value(door, com_name(n)).empty())
            why += " on COM" + std::to_string(n) + ", which has no line";
    }
    std::string line = "vorlix: " + why + ": the door runs locally and leaves " + lines + " unused\n";
    uint16_t done = 0;
    door.rtl.dos_write(2, line.data(), static_cast<uint16_t>(line.size()), done);
}

}  // namespace

void door_init(Door& door) {
    DoorState& s = door.state;
    platform::Rtl& rtl = door.rtl;
    door.saved_exit_proc = rtl.exit_proc;
    // Hooked before the switches are read, so that even a halt on a bad argument passes through
    // door_shutdown. The handler found here is kept and put back there.
    rtl.exit_proc = platform::ExitProc{shutdown_handler, &door};

    s.startup.saved_text_attr = door.crt.text_attr;
    s.startup.saved_video_mode = door.machine.peek8(BIOS_SEG, BIOS_VIDEO_MODE);
    if (s.startup.saved_video_mode == MODE_MONO) s.startup.mono_display = true;

    parse_switches(door);

    if (s.startup.mono_display) {
        // Comes after parse_switches, so nothing read there can override it. text_background keeps
        // three bits, 15 & 7 = 7, which gives black on light grey; with both text colours 0, a "^"
        // in the status lines changes nothing visible.
        s.startup.bar_background = 15;
        s.startup.bar_text_color = 0;
        s.startup.bar_highlight_color = 0;
    }
    // Without both host files there is not enough to serve a caller, so the run turns local
    // whatever the switches said.
    if (!s.startup.drop_file_loaded || !s.startup.config_loaded) {
        s.startup.local_mode = true;
        s.startup.carrier_check = false;
    }
    if (s.startup.local_mode) {
        s.startup.carrier_check = false;
        tell_unasked_local_run(door);
    } else {
        open_door_port(door);
    }
    // Once the port is open: a telnet line may have found the caller's
    // character set for us there.
    read_charset(door);
    if (!s.startup.config_loaded) default_config_colors(door);
}

void door_shutdown(Door& door) {
    DoorState& s = door.state;
    platform::Rtl& rtl = door.rtl;
    // Put back first: a fault or halt during the steps below then goes to the earlier handler and
    // does not enter this function again.
    rtl.exit_proc = door.saved_exit_proc;

    write_back_host_files(door);

    // Runs while the port is still open. Clearing error_addr and the exit code afterwards makes a
    // reported fault end the program like an ordinary exit.
    if (s.startup.intercept_errors && rtl.error_addr && door.fault_report) {
        door.fault_report(door);
        rtl.error_addr = false;
        rtl.exit_code = 0;
    }

    if (!s.startup.local_mode && s.startup.door_port) {
        comm::CommStack& cs = door.comm;
        comm::PortRecord& port = *s.startup.door_port;
        // Waits for unsent output only while the carrier is up, since on a dead line there is
        // nobody left to take it.
        if (cs.carrier_detect(port) && !cs.transmitter_empty(port)) cs.drain_output(port, 10);
        cs.flush_input(port);
        // Leaves the reference port stale, so everything that needs the port has to stand above
        // this line.
        close_door_port(door);
        comm::modem_done(cs, door.modem);
    }

    rtl.file_mode = 2;  // plain read/write for whatever opens files after us

    // The mode is set only if it changed, because setting a video mode clears the screen. The
    // attribute follows, so that a mode change cannot leave its own behind.
    if (door.machine.peek8(BIOS_SEG, BIOS_VIDEO_MODE) != s.startup.saved_video_mode)
        door.crt.text_mode(s.startup.saved_video_mode);
    door.crt.text_attr = s.startup.saved_text_attr;
}

}  // namespace runtime
