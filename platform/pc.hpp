// The whole PC the door runs on, put together from the machine's settings:
// the machine itself, its BIOS services (video, keyboard, the small BIOS
// calls), the speaker, the serial ports and their lines (or the resident
// FOSSIL driver that owns those lines), DOS with the
// program's memory, the console service of the run-time library, and the
// sysop's screen and keyboard on the real terminal and, when set up, on a
// socket. One Pc per program run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/pc/bios.hpp"
#include "platform/dos/crt.hpp"
#include "platform/dos/dos.hpp"
#include "platform/pc/fossil.hpp"
#include "platform/pc/keyboard.hpp"
#include "platform/pc/machine.hpp"
#include "platform/dos/rtl.hpp"
#include "platform/host/screen.hpp"
#include "platform/pc/serial.hpp"
#include "platform/host/settings.hpp"
#include "platform/pc/speaker.hpp"
#include "platform/host/sysop.hpp"
#include "platform/host/terminal.hpp"
#include "platform/pc/video.hpp"

namespace platform {

class Pc {
  public:
    explicit Pc(const PcSettings& settings);
    ~Pc();
    Pc(const Pc&) = delete;
    Pc& operator=(const Pc&) = delete;

    // Loads the program: its DOS memory, environment and command line.
    // program_path is the host path of the program file.
    void start_program(const std::string& program_path, int argc, const char* const* argv);

    // Runs the program body and its end-of-program chain, then leaves the
    // last picture on the sysop's terminal (or dumps it) and gives the exit
    // code.
    template <class F>
    int run(F&& body) {
        int code = rtl.run(std::forward<F>(body));
        finish();
        return code;
    }

    // Problems with the settings, for the sysop (one line each).
    const std::vector<std::string>& setting_errors() const { return errors_; }

    Machine machine;
    Rtl rtl;
    Video video;
    Speaker speaker;
    Bios bios;
    Keyboard keyboard;
    Serial serial;
    Fossil fossil;
    Dos dos;
    Crt crt;
    Terminal terminal;
    std::unique_ptr<Screen> screen;
    // The same screen and keyboard for a sysop on a socket (VORLIX_SYSOP).
    std::unique_ptr<SysopSocket> sysop;

  private:
    void finish();

    std::vector<std::string> errors_;
};

}  // namespace platform
