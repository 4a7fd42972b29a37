#include "runtime/hostfiles.hpp"

#include "console/texts.hpp"
#include "runtime/startup.hpp"

namespace runtime {

namespace {

// Opens f with the file mode in force, retrying at once: another node or the
// host may hold the file for a moment.
bool open_with_retries(platform::Rtl& rtl, platform::FileRec& f, uint16_t rec_size) {
    for (int attempt = 0; attempt < HOST_FILE_ATTEMPTS; ++attempt) {
        rtl.reset(f, rec_size);
        if (rtl.io_result() == 0) return true;
    }
    return false;
}

// Reads one record of a host file into bytes; false when the file is not
// there or cannot be opened. A short file leaves the rest of the record as
// it was.
template <std::size_t N>
bool read_record(Door& door, std::string_view base, RawRecord<N>& rec) {
    platform::Rtl& rtl = door.rtl;
    Text name = host_file_name(door, base, true);
    if (!rtl.file_exists(name.view())) return false;
    set_file_sharing(door, true, false);
    platform::FileRec f;
    rtl.assign(f, name.view());
    if (!open_with_retries(rtl, f, static_cast<uint16_t>(N))) return false;
    rtl.read(f, rec.bytes);
    rtl.io_result();  // a short record is kept as far as it was read
    rtl.close(f);
    rtl.io_result();
    return true;
}

template <std::size_t N>
void write_record(Door& door, std::string_view base, const RawRecord<N>& rec) {
    platform::Rtl& rtl = door.rtl;
    set_file_sharing(door, false, false);
    platform::FileRec f;
    rtl.assign(f, host_file_name(door, base, true).view());
    if (!open_with_retries(rtl, f, static_cast<uint16_t>(N))) return;
    rtl.write(f, rec.bytes);
    rtl.io_check();
    rtl.close(f);
    rtl.io_check();
}

}  // namespace

Text host_file_name(const Door& door, std::string_view base, bool with_node) {
    Text name = door.state.startup.host_dir;
    name += base;
    if (with_node) name += static_cast<char>('0' + door.state.startup.node_number % 10);
    return name;
}

void read_drop_file(Door& door) {
    DoorState& s = door.state;
    if (!read_record(door, "PCEDOOR.DA", door.drop)) return;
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
    if (read_record(door, "EXPRESS.CF", door.config)) door.state.startup.config_loaded = true;
}

void write_back_host_files(Door& door) {
    DoorState& s = door.state;
    if (s.startup.drop_file_loaded) {
        if (s.startup.time_tracking) door.drop.set_minutes_left(minutes_left(door));
        write_record(door, "PCEDOOR.DA", door.drop);
    }
    if (s.startup.config_loaded) write_record(door, "EXPRESS.CF", door.config);
}

}  // namespace runtime
