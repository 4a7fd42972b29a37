#include "app/halvenor.hpp"

#include <cstdio>

#include "app/page.hpp"
#include "platform/pc.hpp"
#include "runtime/door.hpp"
#include "runtime/startup.hpp"

namespace app {

int halvenor_main(int argc, char** argv) {
    int code = 0, signal = 0;
    {
        platform::Pc pc(platform::PcSetup::from_settings(platform::PcSettings::from_environment()));
        for (const auto& e : pc.setting_errors()) std::fprintf(stderr, "vorlix: %s\n", e.c_str());
        pc.start_program(argc, argv);
        runtime::Door door(pc.machine, pc.rtl, pc.crt);
        code = pc.run([&] {
            runtime::start_modules(door);
            statistics_page(door);
        });
        signal = pc.end_signal();
    }
    // Ended from outside: the process ends by that signal, once the PC and
    // its lines are put away.
    return platform::end_process(code, signal);
}

}  // namespace app
