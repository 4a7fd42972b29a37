// The local ANSI interpreter against libvterm on the same large ANSI
// stream (colour art, cursor moves, line ends and scrolling, erases), in
// one run: bytes per second of each, drawn into a 80x25 screen.
//   build/bench/ansi_bench
#include <benchmark/benchmark.h>
#include <vterm.h>

#include <algorithm>
#include <random>
#include <string>

#include "console/console.hpp"
#include "platform/dos/crt.hpp"
#include "platform/pc/speaker.hpp"
#include "platform/pc/video.hpp"

namespace {

// About 4 MB of what door screens are made of.
const std::string& ansi_stream() {
    static const std::string s = [] {
        std::mt19937 rng(1995);
        std::string out;
        const char* words[] = {"Welcome", "to",  "the",        "board",  "files", "messages", "|",
                               "---",     "[A]", "Statistics", "caller", "node",  "  "};
        while (out.size() < (4u << 20)) {
            switch (rng() % 10) {
                case 0:
                    out += "\x1B[" + std::to_string(1 + rng() % 25) + ";" +
                           std::to_string(1 + rng() % 70) + "H";
                    break;
                case 1:
                case 2:
                    out += "\x1B[0;" + std::to_string(rng() % 2) + ";3" +
                           std::to_string(rng() % 8) + ";4" + std::to_string(rng() % 8) + "m";
                    break;
                case 3:
                    out += "\r\n";
                    break;
                case 4:
                    out += rng() % 4 ? "\x1B[K" : "\x1B[2J";
                    break;
                case 5:
                    out += "\x1B[" + std::to_string(1 + rng() % 5) + "CABCDE";
                    break;
                default:
                    out += words[rng() % 13];
                    out += ' ';
            }
        }
        return out;
    }();
    return s;
}

void local_interpreter(benchmark::State& state) {
    platform::Machine m(platform::Clock::virtual_at(platform::Clock::make_us(1995, 3, 5, 12)));
    platform::Video video(m);
    platform::Speaker speaker(m);
    platform::Crt crt(m);
    platform::Rtl rtl(m);
    crt.init();
    console::LocalConsole con(m, crt);
    const std::string& s = ansi_stream();
    for (auto _ : state) {
        for (std::size_t i = 0; i < s.size(); i += 4096)
            con.local_ansi_write_text(std::string_view(s).substr(i, 4096));
        benchmark::DoNotOptimize(m.mem(0xB800, 0));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(s.size()));
}

void libvterm(benchmark::State& state) {
    VTerm* vt = vterm_new(25, 80);
    vterm_set_utf8(vt, 0);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    const std::string& s = ansi_stream();
    for (auto _ : state) {
        // In the pieces a terminal reads from its line.
        for (std::size_t i = 0; i < s.size(); i += 4096)
            vterm_input_write(vt, s.data() + i, std::min<std::size_t>(4096, s.size() - i));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(s.size()));
    vterm_free(vt);
}

BENCHMARK(local_interpreter)->Unit(benchmark::kMillisecond);
BENCHMARK(libvterm)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
