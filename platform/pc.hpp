// The whole PC the door runs on, put together from the machine's settings:
// the machine itself, its BIOS services (video, keyboard, the small BIOS
// calls), the speaker, the serial ports and their lines (or the resident
// FOSSIL driver that owns those lines), DOS with the
// program's memory, the console service of the run-time library, and the
// sysop's screen and keyboard on the real terminal and, when set up, on a
// socket. One Pc per program run.
//
// A PcSetup says what the PC is made of; the door's settings give one
// (`PcSetup::from_settings`), and a test fills one in: a virtual clock, a
// headless screen, no console of the process, its own lines.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pc/bios.hpp"
#include "platform/dos/crt.hpp"
#include "platform/dos/dos.hpp"
#include "platform/pc/ems.hpp"
#include "platform/pc/fossil.hpp"
#include "platform/pc/keyboard.hpp"
#include "platform/pc/machine.hpp"
#include "platform/dos/rtl.hpp"
#include "platform/host/screen.hpp"
#include "platform/pc/serial.hpp"
#include "platform/pc/clock.hpp"
#include "platform/host/outside.hpp"
#include "platform/host/signals.hpp"
#include "platform/pc/speaker.hpp"
#include "platform/host/sysop.hpp"
#include "platform/host/terminal.hpp"
#include "platform/pc/video.hpp"
#include "platform/pc/xms.hpp"
#include "platform/settings.hpp"

namespace platform {

// What is put behind one serial port when the PC is built: the line and its
// chip's options, or no line with the reason in *error.
using LineFactory =
    std::function<Serial::ConfiguredLine(const SerialReport& report, std::string* error)>;
// The factories the VORLIX_COMn settings describe (empty where a value is
// empty); a value that does not parse fails when its line is made.
std::array<LineFactory, 8> line_factories(const PcSettings& settings);
// Builds the line a setting describes. Failures (a tty that does not open,
// a port that cannot be bound) give nullptr with the reason in *error.
std::unique_ptr<Line> make_line(const PortSetting& s, const std::string& name,
                                const SerialReport& report, std::string* error);
// Writes a line for the sysop on standard error, "vorlix: " in front.
void tell_sysop(const std::string& line);

struct PcSetup {
    Clock clock = Clock::virtual_at(Clock::make_us(1995, 3, 5, 12, 0, 0));
    Adapter adapter = Adapter::vga;
    // The local screen; nullopt: decided from what standard output and error
    // are (the process's console only).
    std::optional<ScreenMode> screen = ScreenMode::headless;
    // The process's own terminal (or a keyboard pipe on standard input) is
    // the sysop's screen and keyboard. Tests leave it off and script keys.
    bool process_console = false;
    // COM1..COM8: what each factory makes goes behind a UART, or behind the
    // resident FOSSIL driver when there is one. Empty: no device there.
    std::array<LineFactory, 8> lines{};
    // The descriptors the lines use, so that the console does not take them.
    std::vector<int> line_fds{};
    bool fossil = false;
    bool com34_alternative = false;
    // Where the lines tell the sysop what they are doing; empty: stderr.
    SerialReport serial_report{};
    DosConfig dos{};
    // The expanded and extended memory managers, in KB; 0: absent.
    uint32_t ems_kb = 0;
    uint32_t xms_kb = 0;
    // Telnet lines ask the caller's terminal type; one that speaks UTF-8
    // puts VORLIX_CHARSET=utf8 into the program's environment (give
    // dos.environment_room for it).
    bool ask_terminal_type = false;
    // Where the sysop's screen and keyboard are served too; empty: nowhere.
    std::string sysop_socket{};
    // What the maintainer traces (trace::PORT, ...; 0: nothing), into the
    // sink given (a test's, living longer than the PC) or else the file
    // named (empty: standard error).
    uint32_t trace = 0;
    TraceSink* trace_sink = nullptr;
    std::string trace_file{};
    // Problems met while making the setup, one line each.
    std::vector<std::string> errors{};

    // The PC the machine's settings describe, on the process's console.
    static PcSetup from_settings(const PcSettings& settings);
};

class Pc {
    // Where the trace goes: made first and gone last, as every part of the
    // PC may trace until it is gone.
    std::unique_ptr<TraceSink> trace_file_;

  public:
    explicit Pc(PcSetup setup);
    ~Pc();
    Pc(const Pc&) = delete;
    Pc& operator=(const Pc&) = delete;

    // Loads the program: its DOS memory, environment and command line.
    // program_path is the host path of the program file.
    void start_program(const std::string& program_path, int argc, const char* const* argv);
    // The same for the program this process runs: its own executable file
    // (argv[0] where the host cannot tell).
    void start_program(int argc, const char* const* argv);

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
    // The signal that ended the program from outside, or 0: the process is
    // to end by it once the PC is gone (end_process).
    int end_signal() const { return rtl.end_signal; }

    Machine machine;
    Rtl rtl;
    Video video;
    Speaker speaker;
    Bios bios;
    Keyboard keyboard;
    Serial serial;
    Fossil fossil;
    Ems ems;
    Xms xms;
    Dos dos;
    Crt crt;
    Terminal terminal;
    std::unique_ptr<Screen> screen;
    // The same screen and keyboard for a sysop on a socket (VORLIX_SYSOP).
    std::unique_ptr<SysopSocket> sysop;
    // The process's signals (with the process's console only).
    std::unique_ptr<HostSignals> signals;

  private:
    // A signal came: a hang-up of the line's own terminal is carrier lost,
    // anything else ends the program.
    void signalled(int sig);
    // The sysop's terminal around a child program: the picture left as at
    // an end and the terminal's own modes back, then raw again and the
    // whole picture drawn anew. Without a terminal the screen is drawn on,
    // none: the child runs on a terminal of its own, drawn on the screen.
    class ChildTerminal : public ChildConsole {
      public:
        explicit ChildTerminal(Pc& pc) : pc_(pc) {}
        int terminal_fd() const override;
        void hand_over() override;
        void take_back() override;
        bool keyboard_gone() const override;

      private:
        Pc& pc_;
    };

    void attach_lines(PcSetup& setup);
    void attach_sysop(const std::string& path);
    void terminal_type_told(const std::string& type);
    void take_console(ScreenMode mode, const std::vector<int>& line_fds);
    void finish();

    std::vector<std::string> errors_;
    ChildTerminal child_terminal_{*this};
    // The screen, the sysop's socket and the signals, kept moving by the
    // machine (gone first).
    std::vector<std::unique_ptr<Attached>> attached_;
};

}  // namespace platform
