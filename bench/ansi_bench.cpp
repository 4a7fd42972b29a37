// The local ANSI interpreter against libvterm on the same large ANSI
// stream (colour art, cursor moves, line ends and scrolling, erases), in
// one run: bytes per second of each, drawn into a 80x25 screen. Where
// valgrind is installed, the local row also gives the instructions per byte
// of each for the stream's first megabyte (callgrind counting only inside
// draw_local and draw_libvterm): instr_per_byte beside vterm_instr_per_byte,
// and instr_ratio = libvterm's / ours (>= 1: ours spends fewer).
//   build/bench/ansi_bench
// One of them alone under callgrind by hand (VORLIX_ANSI_RUN: local or
// libvterm), for callgrind_annotate:
//   VORLIX_ANSI_RUN=local valgrind --tool=callgrind --toggle-collect='*draw_local*'
//     build/bench/ansi_bench
#include <benchmark/benchmark.h>
#include <vterm.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>

#include "bench/callgrind.hpp"
#include "console/console.hpp"
#include "platform/dos/crt.hpp"
#include "platform/pc/speaker.hpp"
#include "platform/pc/video.hpp"

namespace {

// About 4 MB of what door screens are made of.
const std::string& ansi_stream() {
    // Built on the first call and kept, so both benchmarks read the same bytes. They fetch it
    // before their timed loops, which keeps the building out of the figures.
    static const std::string s = [] {
        std::mt19937 rng(1995);
        std::string out;
        const char* words[] = {"Welcome", "to",  "the",        "board",  "files", "messages", "|",
                               "---",     "[A]", "Statistics", "caller", "node",  "  "};
        while (out.size() < (4u << 20)) {
            switch (rng() % 10) {
                case 0:
                    // Column 70 is the furthest start: "Statistics" and its space, 11 characters,
                    // then just reach column 80.
                    out += "\x1B[" + std::to_string(1 + rng() % 25) + ";" +
                           std::to_string(1 + rng() % 70) + "H";
                    break;
                case 1:
                case 2:
                    // The leading 0 resets the attributes, so bold from an earlier piece does not
                    // carry over. Draws of 1, 5 and 4 give ESC[0;1;35;44m.
                    out += "\x1B[0;" + std::to_string(rng() % 2) + ";3" +
                           std::to_string(rng() % 8) + ";4" + std::to_string(rng() % 8) + "m";
                    break;
                case 3:
                    out += "\r\n";
                    break;
                case 4:
                    // Three in four erase to the end of the line; the full clear comes about once
                    // in 40 pieces.
                    out += rng() % 4 ? "\x1B[K" : "\x1B[2J";
                    break;
                case 5:
                    // The first C ends the cursor-forward sequence; the text drawn is ABCDE.
                    out += "\x1B[" + std::to_string(1 + rng() % 5) + "CABCDE";
                    break;
                default:
                    // 13 is the length of words; change both together.
                    out += words[rng() % 13];
                    out += ' ';
            }
        }
        return out;
    }();
    return s;
}

// The local screen: the machine, its video and the console over it.
struct LocalScreen {
    platform::Machine m{platform::Clock::virtual_at(platform::Clock::make_us(1995, 3, 5, 12))};
    platform::Video video{m};
    platform::Speaker speaker{m};
    platform::Crt crt{m};
    platform::Rtl rtl{m};
    std::optional<console::LocalConsole> con;
    LocalScreen() {
        crt.init();
        con.emplace(m, crt);
    }
};

// The caller's terminal: libvterm's screen, 80x25, CP437 bytes as they come.
struct Libvterm {
    VTerm* vt = vterm_new(25, 80);
    Libvterm() {
        vterm_set_utf8(vt, 0);
        vterm_screen_reset(vterm_obtain_screen(vt), 1);
    }
    ~Libvterm() { vterm_free(vt); }
    Libvterm(const Libvterm&) = delete;
    Libvterm& operator=(const Libvterm&) = delete;
};

// Each draws bytes in the pieces a terminal reads from its line; what the
// instruction counts count.
[[gnu::noinline]] void draw_local(LocalScreen& screen, std::string_view s) {
    for (std::size_t i = 0; i < s.size(); i += 4096)
        screen.con->local_ansi_write_text(s.substr(i, 4096));
    benchmark::DoNotOptimize(screen.m.mem(0xB800, 0));
}
[[gnu::noinline]] void draw_libvterm(Libvterm& screen, std::string_view s) {
    for (std::size_t i = 0; i < s.size(); i += 4096)
        vterm_input_write(screen.vt, s.data() + i, std::min<std::size_t>(4096, s.size() - i));
    benchmark::ClobberMemory();
}

// The bytes the instruction counts are taken on.
constexpr std::size_t COUNTED = 1u << 20;
constexpr const char* ANSI_RUN = "VORLIX_ANSI_RUN";

// One of them alone on the counted bytes, as VORLIX_ANSI_RUN names it.
int draw_alone(std::string_view which) {
    std::string_view s = std::string_view(ansi_stream()).substr(0, COUNTED);
    if (which == "local") {
        LocalScreen screen;
        draw_local(screen, s);
    } else if (which == "libvterm") {
        Libvterm screen;
        draw_libvterm(screen, s);
    } else {
        return 2;
    }
    return 0;
}

double instructions_per_byte(const char* which, const char* function) {
    return bench::callgrind_run({bench::self_program()}, {std::string(ANSI_RUN) + "=" + which},
                                function) /
           static_cast<double>(COUNTED);
}

void local_interpreter(benchmark::State& state) {
    LocalScreen screen;
    const std::string& s = ansi_stream();
    for (auto _ : state) draw_local(screen, s);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(s.size()));
    if (!bench::have_callgrind()) return;
    double ours = instructions_per_byte("local", "*draw_local*");
    double vterm = instructions_per_byte("libvterm", "*draw_libvterm*");
    state.counters["instr_per_byte"] = ours;
    state.counters["vterm_instr_per_byte"] = vterm;
    state.counters["instr_ratio"] = ours > 0 ? vterm / ours : 0;
}

void libvterm(benchmark::State& state) {
    Libvterm screen;
    const std::string& s = ansi_stream();
    for (auto _ : state) draw_libvterm(screen, s);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(s.size()));
}

BENCHMARK(local_interpreter)->Unit(benchmark::kMillisecond);
BENCHMARK(libvterm)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench::main_with_mode(argc, argv, ANSI_RUN, draw_alone);
}
