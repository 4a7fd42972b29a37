#include "platform/pc.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "platform/host/telnet.hpp"
#include "platform/host/child_io.hpp"
#include "platform/host/key_input.hpp"
#include "platform/host/line_fd.hpp"
#include "platform/host/trace_file.hpp"

namespace platform {

namespace {

// The host descriptors a caller's line of this setting uses.
void add_line_fds(const PortSetting& p, std::vector<int>& fds) {
    if (p.kind == PortSetting::Kind::stdio) {
        fds.push_back(0);
        fds.push_back(1);
    } else if (p.kind == PortSetting::Kind::fd) {
        fds.push_back(p.fd);
    }
}

bool is_line(const std::vector<int>& fds, int fd) {
    return std::find(fds.begin(), fds.end(), fd) != fds.end();
}

constexpr const char* CHARSET_VARIABLE = "VORLIX_CHARSET";
constexpr const char* CHARSET_UTF8 = "utf8";
constexpr uint16_t CHARSET_ROOM = 32;  // "VORLIX_CHARSET=utf8" and its 0

// VORLIX_TIME / VORLIX_TIME_RATE, or the host's time. Each bad value adds a
// line to errors, and the host's time (or rate) is used.
Clock clock_from_settings(const std::string& time, const std::string& rate_setting,
                          std::vector<std::string>& errors) {
    const Outside& host = host_outside();
    double rate = 1.0;
    if (!rate_setting.empty()) {
        char* end = nullptr;
        double r = std::strtod(rate_setting.c_str(), &end);
        if (end && *end == 0 && r >= Clock::MIN_RATE && r <= Clock::MAX_RATE)
            rate = r;
        else
            errors.push_back("VORLIX_TIME_RATE: expected a number from 0.01 to 1000: " +
                             rate_setting);
    }
    if (!time.empty()) {
        if (auto t = Clock::parse(time)) return Clock::real_from(*t, rate, host);
        errors.push_back("VORLIX_TIME: expected YYYY-MM-DDTHH:MM:SS: " + time);
    }
    if (rate != 1.0) return Clock::real_from(host.local_us(), rate, host);
    return Clock::real(host);
}

}  // namespace

void tell_sysop(const std::string& line) {
    std::string text = "vorlix: " + line + "\n";
    [[maybe_unused]] ssize_t n = ::write(2, text.data(), text.size());
}

std::unique_ptr<Line> make_line(const PortSetting& s, const std::string& name,
                                const SerialReport& report, std::string* error) {
    std::string why;
    std::unique_ptr<Line> line;
    switch (s.kind) {
        case PortSetting::Kind::listen:
            line = std::make_unique<ListenLine>(s.host, s.port, name, s.telnet, report, &why);
            break;
        case PortSetting::Kind::tcp:
            line = std::make_unique<TcpLine>(s.host, s.port, name, s.telnet, report);
            break;
        case PortSetting::Kind::fd:
            line = std::make_unique<FdLine>(s.fd, name, s.telnet, report);
            break;
        case PortSetting::Kind::stdio:
            line = std::make_unique<StdioLine>(name, s.telnet, report);
            break;
        case PortSetting::Kind::tty:
            line = std::make_unique<TtyLine>(s.path, name, s.telnet, report, &why);
            break;
        case PortSetting::Kind::pty:
            line = std::make_unique<PtyLine>(name, s.telnet, report, &why);
            break;
    }
    if (!why.empty()) {
        if (error) *error = why;
        return nullptr;
    }
    return line;
}

std::array<LineFactory, 8> line_factories(const PcSettings& settings) {
    std::array<LineFactory, 8> factories;
    for (int i = 0; i < 8; ++i) {
        const std::string& value = settings.com[i];
        if (value.empty()) continue;
        std::string com = "COM" + std::to_string(i + 1);
        factories[i] = [value, com](const SerialReport& report,
                                    std::string* error) -> Serial::ConfiguredLine {
            // Each failure names the value it comes from.
            auto named = [&] {
                if (error) *error += " (in " + value + ")";
                return Serial::ConfiguredLine{};
            };
            auto p = parse_port_setting(value, error);
            if (!p) return named();
            auto line = make_line(*p, com, report, error);
            if (!line) return named();
            return {std::move(line), p->uart, p->base, p->irq};
        };
    }
    return factories;
}

PcSetup PcSetup::from_settings(const PcSettings& s) {
    PcSetup setup;
    setup.clock = clock_from_settings(s.time, s.time_rate, setup.errors);
    setup.errors.insert(setup.errors.end(), s.errors.begin(), s.errors.end());
    setup.adapter = s.adapter;
    setup.screen = s.screen;
    setup.process_console = true;
    setup.fossil = s.fossil;
    setup.dos.drives = s.drives;
    setup.dos.environment = s.environment;
    setup.ask_terminal_type = s.ask_terminal_type;
    if (s.ask_terminal_type) setup.dos.environment_room = CHARSET_ROOM;
    setup.ems_kb = s.ems_kb;
    setup.xms_kb = s.xms_kb;
    setup.sysop_socket = s.sysop_socket;
    setup.trace = s.trace;
    setup.trace_file = s.trace_file;
    setup.lines = line_factories(s);
    for (const auto& value : s.com) {
        std::string parse_error;
        if (auto p = value.empty() ? std::nullopt : parse_port_setting(value, &parse_error))
            add_line_fds(*p, setup.line_fds);
    }
    return setup;
}

Pc::Pc(PcSetup s)
    : machine(std::move(s.clock), &host_outside()),
      rtl(machine),
      video(machine, s.adapter),
      speaker(machine),
      bios(machine),
      keyboard(machine),
      serial(machine, s.com34_alternative, s.serial_report ? s.serial_report : tell_sysop),
      fossil(machine),
      ems(machine, s.ems_kb),
      xms(machine, s.xms_kb),
      dos(machine, std::move(s.dos)),
      crt(machine),
      terminal(0, 1) {
    errors_ = std::move(s.errors);
    if (s.trace) {
        TraceSink* sink = s.trace_sink;
        if (!sink) {
            std::string why;
            trace_file_ = open_trace_file(s.trace_file, &why);
            if (!why.empty()) errors_.push_back(why);
            sink = trace_file_.get();
        }
        machine.set_trace(s.trace, sink);
    }
    bios.install();
    keyboard.install();
    dos.install();
    if (s.ems_kb) ems.install();
    if (s.xms_kb) xms.install();
    attach_lines(s);
    dos.set_child_host(&host_children());
    dos.set_report(tell_sysop);
    dos.set_line_fds(s.line_fds);

    const std::vector<int>& lines = s.line_fds;
    ScreenMode mode = s.screen.value_or(ScreenMode::headless);
    if (s.process_console) {
        // A PC program never dies of a closed pipe: a write to one is an
        // error the caller sees. (A child program gets the default back.)
        ::signal(SIGPIPE, SIG_IGN);
        // Nor of a file grown past its limit: that is a full disk to DOS.
        ::signal(SIGXFSZ, SIG_IGN);
        if (!s.screen) mode = default_screen_mode(1, 2, lines);
        if (mode == ScreenMode::tty && (is_line(lines, 1) || !terminal.output_is_terminal()))
            mode = is_line(lines, 2) ? ScreenMode::headless : ScreenMode::dump;
    }
    screen = std::make_unique<Screen>(video, mode, 1, 2);
    attached_.push_back(std::make_unique<Attached>(machine, *screen));
    speaker.set_bell([this] { screen->bell(); });
    if (!s.sysop_socket.empty()) attach_sysop(s.sysop_socket);
    if (s.process_console) {
        take_console(mode, lines);
        dos.set_child_console(&child_terminal_);
        dos.set_on_terminate([this] {
            screen->finish();
            terminal.restore();
        });
        signals = std::make_unique<HostSignals>([this](int sig) { signalled(sig); });
        attached_.push_back(std::make_unique<Attached>(machine, *signals));
        // A signal while a child runs: the child ends first, then the door.
        dos.set_end_check(signals->wake_fd(), [this] {
            signals->take();
            return machine.end_requested() != 0;
        });
    }

    crt.init();
    rtl.set_output(&crt);
}

// The sysop's socket beside the screen: the picture, the keys and the bell
// reach him too.
void Pc::attach_sysop(const std::string& path) {
    sysop = std::make_unique<SysopSocket>(video, keyboard, path);
    if (!sysop->ok()) {
        errors_.push_back(sysop->error());
        sysop.reset();
    } else {
        attached_.push_back(std::make_unique<Attached>(machine, *sysop));
        speaker.set_bell([this] {
            screen->bell();
            sysop->bell();
        });
    }
}

void Pc::attach_lines(PcSetup& s) {
    for (int i = 0; i < 8; ++i) {
        if (!s.lines[i]) continue;
        std::string error;
        Serial::ConfiguredLine made = s.lines[i](serial.report(), &error);
        std::string name = "VORLIX_COM" + std::to_string(i + 1);
        if (!made.line) {
            errors_.push_back(name + ": " + error);
            serial.set_absent_reason(i, name + " could not be used");
            continue;
        }
        if (s.ask_terminal_type)
            made.line->ask_terminal_type([this](const std::string& type) { terminal_type_told(type); });
        if (s.fossil) {
            // A resident FOSSIL driver owns the configured lines: the program
            // reaches them through INT 14h, and no UART answers for them.
            fossil.attach(i, std::move(made.line), FossilConfig{.baud = made.uart.baud});
            serial.set_absent_reason(i, "no UART answers there: the FOSSIL driver serves its line");
        } else {
            serial.attach(i, std::move(made.line), made.uart, made.base, made.irq);
        }
    }
    if (s.fossil) {
        fossil.set_report(serial.report());
        fossil.install();
    }
}

// The program reads its character set from its environment once its line
// is up; a caller whose terminal speaks UTF-8 finds it set for him.
void Pc::terminal_type_told(const std::string& type) {
    if (!speaks_utf8(type)) return;
    if (!dos.set_program_variable(CHARSET_VARIABLE, CHARSET_UTF8))
        serial.report()(std::string("no room in the program's environment for ") +
                        CHARSET_VARIABLE + "=" + CHARSET_UTF8);
}

void Pc::take_console(ScreenMode mode, const std::vector<int>& lines) {
    // The sysop's keys: his terminal in raw mode, else a pipe on standard
    // input, unless standard input is the caller's line.
    bool stdin_is_line = is_line(lines, 0);
    int term_fd = -1;
    if (!stdin_is_line && terminal.input_is_terminal() && terminal.enter_raw(false))
        term_fd = terminal.in_fd();
    if (mode == ScreenMode::tty) {
        screen->set_terminal(&terminal);
        if (auto size = terminal.size()) screen->set_terminal_size(size->cols, size->rows);
    }
    keyboard.add_source(local_key_source(term_fd, stdin_is_line));
}

void Pc::signalled(int sig) {
    if (sig == SIGHUP) {
        bool line_hung_up = false;
        for (int i = 0; i < 8; ++i) {
            // A port's line sits behind its UART or else behind the FOSSIL driver. The loop goes
            // on after a match, so that several lines on the controlling terminal all learn of the
            // hang-up. With no match, SIGHUP ends the program like other signals.
            Line* l = serial.uart(i) ? &serial.uart(i)->line() : fossil.line(i);
            if (l && l->on_controlling_terminal()) {
                l->far_end_gone();
                line_hung_up = true;
            }
        }
        if (line_hung_up) return;
    }
    machine.request_end(sig);
}

int Pc::ChildTerminal::terminal_fd() const {
    // Only a terminal the local screen is drawn on is the sysop's console;
    // a door without one gives its child a terminal of its own.
    bool drawn = pc_.screen->mode() == ScreenMode::tty;
    return drawn && pc_.terminal.raw() ? pc_.terminal.in_fd() : -1;
}

bool Pc::ChildTerminal::keyboard_gone() const {
    return !pc_.sysop && pc_.keyboard.sources_ended();
}

void Pc::ChildTerminal::hand_over() {
    // The screen lets go while the terminal is still in the program's modes; take_back() undoes
    // the two steps in reverse.
    pc_.screen->suspend();
    pc_.terminal.pause();
}

void Pc::ChildTerminal::take_back() {
    pc_.terminal.resume();
    // The window may have been resized while the child ran, so the size is read again before the
    // screen resumes.
    if (auto size = pc_.terminal.size()) pc_.screen->set_terminal_size(size->cols, size->rows);
    pc_.screen->resume();
}

Pc::~Pc() {
    attached_.clear();
    if (sysop) sysop->finish();
    if (screen) screen->finish();
    terminal.restore();
}

void Pc::start_program(const std::string& program_path, int argc, const char* const* argv) {
    std::vector<std::string> args;
    // argv[0] is left out of the DOS arguments, while rtl receives the whole argv.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    dos.load_program(rtl, program_path, args);
    rtl.set_args(argc, argv);
    rtl.program_path = std::string_view(dos.dos_path(program_path));
}

void Pc::start_program(int argc, const char* const* argv) {
    std::error_code ec;
    // The error_code form does not throw: a failed lookup gives an empty path, and argv[0] is used
    // if there is one.
    std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (self.empty() && argc > 0) self = argv[0];
    start_program(self, argc, argv);
}

void Pc::finish() {
    // The devices get one more turn before the sysop's socket and screen are closed.
    machine.service();
    if (sysop) sysop->finish();
    screen->finish();
    terminal.restore();
}

}  // namespace platform
