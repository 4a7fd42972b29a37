// The host's records as any bytes: the drop file and the host configuration
// drawn as the statistics page draws them, with the text macros and colour
// codes that read them. Nothing reads past a record, and the local screen
// stays on its page.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "app/page.hpp"
#include "fuzz/door_run.hpp"
#include "runtime/output.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::Pc& pc = fuzz::pc();
    runtime::Door door(pc.machine, pc.rtl, pc.crt);
    // The drop file first, then the configuration; what is missing is 0.
    const size_t drop = std::min(size, runtime::DropFileRecord::SIZE);
    std::memcpy(door.drop.bytes, data, drop);
    std::memcpy(door.config.bytes, data + drop,
                std::min(size - drop, runtime::HostConfigRecord::SIZE));
    door.state.startup.drop_file_loaded = door.state.startup.config_loaded = true;
    fuzz::run_local(door, [&] {
        app::draw_page(door);
        // Every macro of the page's kind, and the host's colour sequences.
        runtime::output_text(door,
                             "@USERNAME@ @LOCATION@ @PHONENR@ @LASTDATE@ @LASTTIME@ @CALLS@ "
                             "@SECLEVELS@ @TIMELEFT@ @UPS@ @DOWNS@ @UPK@ @DOWNK@ @RATIO@ "
                             "@RATIOTYPE@ @COMPUTERTYPE@ @BOARDNAME@ @SYSOP@ @BBSLOCATION@ "
                             "@NODENR@ @BAUD@ @TIMEDAY@ |51a|52b|53c|54d");
    });
    return 0;
}
