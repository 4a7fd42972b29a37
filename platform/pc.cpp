#include "platform/pc.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

namespace platform {

namespace {

Clock clock_of(const PcSettings& s, std::vector<std::string>& errors) {
    std::string err;
    Clock c = Clock::from_settings(s.time.empty() ? nullptr : s.time.c_str(),
                                   s.time_rate.empty() ? nullptr : s.time_rate.c_str(), &err);
    if (!err.empty()) errors.push_back(err);
    return c;
}

// The host descriptors the caller's lines use, as far as the settings say.
std::vector<int> line_fds(const PcSettings& s) {
    std::vector<int> fds;
    for (const auto& value : s.com) {
        if (value.empty()) continue;
        std::string err;
        auto p = parse_port_setting(value, &err);
        if (!p) continue;
        if (p->kind == PortSetting::Kind::stdio) {
            fds.push_back(0);
            fds.push_back(1);
        } else if (p->kind == PortSetting::Kind::fd) {
            fds.push_back(p->fd);
        }
    }
    return fds;
}

bool is_line(const std::vector<int>& fds, int fd) {
    return std::find(fds.begin(), fds.end(), fd) != fds.end();
}

}  // namespace

Pc::Pc(const PcSettings& s)
    : machine(clock_of(s, errors_)),
      rtl(machine),
      video(machine, s.adapter),
      speaker(machine),
      bios(machine),
      keyboard(machine),
      serial(machine),
      fossil(machine),
      dos(machine, DosConfig::from_settings(s)),
      crt(machine),
      terminal(0, 1) {
    errors_.insert(errors_.end(), s.errors.begin(), s.errors.end());
    // A PC program never dies of a closed pipe: a write to one is an error
    // the caller sees. (A child program must get the default back.)
    ::signal(SIGPIPE, SIG_IGN);
    bios.install();
    keyboard.install();
    dos.install();
    if (s.fossil) {
        // A resident FOSSIL driver owns the configured lines: the program
        // reaches them through INT 14h, and no UART answers for them.
        auto lines = serial.make_lines(s);
        for (int i = 0; i < 8; ++i)
            if (lines[i].line)
                fossil.attach(i, std::move(lines[i].line),
                              FossilConfig{.baud = lines[i].uart.baud});
        fossil.install();
    } else {
        serial.configure(s);
    }
    errors_.insert(errors_.end(), serial.errors().begin(), serial.errors().end());

    std::vector<int> lines = line_fds(s);
    ScreenMode mode = s.screen ? *s.screen : default_screen_mode(1, 2, lines);
    if (mode == ScreenMode::tty && (is_line(lines, 1) || !terminal.output_is_terminal()))
        mode = is_line(lines, 2) ? ScreenMode::headless : ScreenMode::dump;
    screen = std::make_unique<Screen>(machine, video, mode, 1, 2);
    screen->ring_for(speaker);
    if (!s.sysop_socket.empty()) {
        sysop = std::make_unique<SysopSocket>(machine, video, keyboard, s.sysop_socket);
        if (!sysop->ok()) {
            errors_.push_back(sysop->error());
            sysop.reset();
        } else {
            speaker.set_bell([this] {
                screen->bell();
                sysop->bell();
            });
        }
    }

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
    int source = Keyboard::choose_source(term_fd, stdin_is_line);
    if (source >= 0) keyboard.add_source(source);

    crt.init();
    rtl.set_output(&crt);
}

Pc::~Pc() {
    if (sysop) sysop->finish();
    if (screen) screen->finish();
    terminal.restore();
}

void Pc::start_program(const std::string& program_path, int argc, const char* const* argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    dos.load_program(rtl, program_path, args);
    rtl.set_args(argc, argv);
    rtl.program_path = std::string_view(dos.dos_path(program_path));
}

void Pc::finish() {
    machine.service();
    if (sysop) sysop->finish();
    screen->finish();
    terminal.restore();
}

}  // namespace platform
