/*
 * Carries two fixed-size records between the host's per-node files and the Door object:
 * read_record fills door.drop and door.config, and write_record later puts them back. The two
 * loaded flags in the start-up state join the halves, so a record whose file was not opened is not
 * written over the host's copy. Opening goes through open_records, which uses the file mode in
 * force, so set_file_sharing has to come before it. When an open fails, the reason is asked of DOS
 * afterwards and put into one line for the sysop.
 */
#include "runtime/hostfiles.hpp"

#include <algorithm>
#include <string>

#include "console/texts.hpp"
#include "platform/dos/dos.hpp"
#include "platform/pc/regs.hpp"
#include "runtime/startup.hpp"

namespace runtime {

namespace {

// The extended error of the last DOS call that failed.
uint16_t last_dos_error(Door& door) {
    // DOS holds a single such code, which a later failing call replaces, so ask for it before
    // doing other DOS work.
    platform::Regs r;
    r.set_ah(platform::dos_fn::EXTENDED_ERROR);
    door.machine.intr(0x21, r);
    return r.ax;
}

std::string dos_error_reason(uint16_t dos_error) {
    switch (dos_error) {
        case platform::DOS_FILE_NOT_FOUND:
            return "no such file";
        case platform::DOS_PATH_NOT_FOUND:
            return "no such directory";
        case platform::DOS_TOO_MANY_FILES:
            return "too many open files";
        case platform::DOS_ACCESS_DENIED:
            return "access denied";
        case platform::DOS_WRITE_PROTECTED:
            return "read-only file system";
        case platform::DOS_UNKNOWN_MEDIA:
            return "not a regular file";
        case platform::DOS_SHARING_VIOLATION:
            return "in use by another program";
        // A code without words still reaches the sysop as its number: 87 gives "DOS error 87".
        default:
            return "DOS error " + std::to_string(dos_error);
    }
}

void tell_error(Door& door, std::string_view doing, std::string_view name, uint16_t dos_error,
                std::string_view then) {
    // A Linux path is shown as the sysop wrote it, whichever separator the
    // door put between the directory and the name.
    std::string shown(name);
    // Only a name that begins with "/" is changed: "/bbs\EXPRESS.CF1" is shown as
    // "/bbs/EXPRESS.CF1", while "C:\BBS\EXPRESS.CF1" keeps its backslashes.
    if (!shown.empty() && shown[0] == '/') std::replace(shown.begin(), shown.end(), '\\', '/');
    std::string line = std::string(doing) + " " + shown + " (" + dos_error_reason(dos_error) + ")";
    if (!then.empty()) line += "; " + std::string(then);
    tell_sysop(door, line);
}

// Reads one record of a host file into bytes; false when the file is not
// there or cannot be opened, which the sysop is told. A short file leaves
// the rest of the record as it was.
template <std::size_t N>
bool read_record(Door& door, std::string_view base, std::string_view what, RawRecord<N>& rec) {
    platform::Rtl& rtl = door.rtl;
    Text name = host_file_name(door, base, true);
    // Leaving here, before any open is tried, is what keeps a missing file unreported.
    if (!rtl.file_exists(name.view())) return false;
    set_file_sharing(door, true, false);
    platform::FileRec f;
    if (!open_records(door, f, name.view(), static_cast<uint16_t>(N), HOST_FILE_ATTEMPTS)) {
        tell_unopened(door, "cannot read " + std::string(what), name.view(),
                      "the door runs locally");
        return false;
    }
    rtl.read(f, rec.bytes);
    rtl.io_result();  // a short record is kept as far as it was read
    rtl.close(f);
    rtl.io_result();
    // True means that the file was opened, not that a whole record arrived, as neither result
    // above is tested.
    return true;
}

// What cannot be written back is lost: the sysop is told, the exit code
// stays.
template <std::size_t N>
void write_record(Door& door, std::string_view base, std::string_view what, std::string_view lost,
                  const RawRecord<N>& rec) {
    platform::Rtl& rtl = door.rtl;
    set_file_sharing(door, false, false);
    platform::FileRec f;
    Text name = host_file_name(door, base, true);
    if (!open_records(door, f, name.view(), static_cast<uint16_t>(N), HOST_FILE_ATTEMPTS)) {
        tell_unopened(door, "cannot write back " + std::string(what), name.view(), lost);
        return;
    }
    rtl.write(f, rec.bytes);
    // From here on a failure is no longer just told: io_check makes it a fault, unlike the
    // io_result calls in read_record.
    rtl.io_check();
    rtl.close(f);
    rtl.io_check();
}

}  // namespace

bool open_records(Door& door, platform::FileRec& f, std::string_view name, uint16_t rec_size,
                  int attempts) {
    platform::Rtl& rtl = door.rtl;
    rtl.assign(f, name);
    // There is no pause between tries, and io_result takes each reset's result before the next
    // one. With attempts at 0 nothing is opened and the answer is false.
    for (int attempt = 0; attempt < attempts; ++attempt) {
        rtl.reset(f, rec_size);
        if (rtl.io_result() == 0) return true;
    }
    return false;
}

void tell_unopened(Door& door, std::string_view doing, std::string_view name,
                   std::string_view then) {
    // The error is fetched as an argument, so before tell_error does any output of its own.
    tell_error(door, doing, name, last_dos_error(door), then);
}

void tell_unopened_unless_missing(Door& door, std::string_view doing, std::string_view name) {
    // Fetched once and kept, so that the test and the message speak of the same error.
    const uint16_t e = last_dos_error(door);
    if (e != platform::DOS_FILE_NOT_FOUND && e != platform::DOS_PATH_NOT_FOUND)
        tell_error(door, doing, name, e, {});
}

Text host_file_name(const Door& door, std::string_view base, bool with_node) {
    Text name = door.state.startup.host_dir;
    name += base;
    // Only the last digit counts: node 12 gives "PCEDOOR.DA2". The extension so stays at three
    // characters.
    if (with_node) name += static_cast<char>('0' + door.state.startup.node_number % 10);
    return name;
}

void read_drop_file(Door& door) {
    DoorState& s = door.state;
    // On false the start-up values keep what they had, and drop_file_loaded is not set.
    if (!read_record(door, "PCEDOOR.DA", "the drop file", door.drop)) return;
    s.startup.ansi_output = door.drop.ansi() != 0;
    s.startup.local_mode = door.drop.local_call() != 0;
    s.startup.time_limit = door.drop.minutes_left();
    s.startup.time_tracking = true;
    platform::DosDateTime now = door.rtl.date_time();
    s.startup.start_hour = static_cast<uint16_t>(now.hour);
    s.startup.start_minute = static_cast<uint16_t>(now.minute);
    s.startup.drop_file_loaded = true;
}

void read_host_config(Door& door) {
    if (read_record(door, "EXPRESS.CF", "the host configuration", door.config))
        door.state.startup.config_loaded = true;
}

void write_back_host_files(Door& door) {
    DoorState& s = door.state;
    if (s.startup.drop_file_loaded) {
        // The minutes must go into the record before write_record copies its bytes out. With time
        // accounting off, the record's own minutes go back.
        if (s.startup.time_tracking) door.drop.set_minutes_left(minutes_left(door));
        write_record(door, "PCEDOOR.DA", "the drop file",
                     "the caller's minutes and the sysop's changes of this call are lost",
                     door.drop);
    }
    // Tested apart from the drop file: if that one could not be opened, the configuration is still
    // written.
    if (s.startup.config_loaded)
        write_record(door, "EXPRESS.CF", "the host configuration", "it stays as it was",
                     door.config);
}

}  // namespace runtime
