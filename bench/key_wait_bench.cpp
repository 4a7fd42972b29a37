// A door waiting for a key on the real clock: how much processor the wait
// loop takes while nobody types (goal: under 0.1 % of a core) and how often
// it wakes (goal: at most 10 times a second), and how long the page's 50 ms
// pauses really last (goal: median within 1 ms of 50).
//
//   build/bench/key_wait_bench
//
// BM_WaitKey20s: three 20-second waits; cpu_percent, the processor time of
// the whole process over the wall time in percent of one core, and
// wakeups_per_s, each the median of the three. BM_PagePause50ms: wall time per pause; median_ms, min_ms and
// max_ms over the pauses.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/host/outside.hpp"
#include "platform/pc/bios.hpp"
#include "platform/dos/crt.hpp"
#include "platform/dos/dos.hpp"
#include "platform/pc/keyboard.hpp"
#include "platform/pc/machine.hpp"
#include "platform/dos/rtl.hpp"
#include "platform/pc/video.hpp"
#include "runtime/door.hpp"
#include "runtime/input.hpp"
#include "runtime/startup.hpp"

namespace {

// A local door on the real clock, headless, with a scripted keyboard.
struct LocalDoor {
    platform::Machine m{platform::Clock::real(platform::host_outside())};
    platform::Rtl rtl{m};
    platform::Bios bios{m};
    platform::Keyboard keyboard{m};
    platform::Video video{m};
    platform::Dos dos{m};
    platform::Crt crt{m};
    runtime::Door door{m, rtl, crt};

    LocalDoor() {
        bios.install();
        keyboard.install();
        dos.install();
        dos.load_program(rtl, "C:\\HALVENOR.EXE", {});
        crt.init();
        runtime::start_modules(door);
        // The watchdog runs as for a caller with time left.
        door.state.startup.time_tracking = true;
        door.state.startup.time_limit = 600;
        platform::LocalTime now = m.clock().now();
        door.state.startup.start_hour = static_cast<uint16_t>(now.hour);
        door.state.startup.start_minute = static_cast<uint16_t>(now.minute);
    }
};

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Times this process gave up the processor so far (each wait that slept).
double sleeps() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_nvcsw);
}

void BM_WaitKey20s(benchmark::State& state) {
    LocalDoor d;
    std::vector<double> cpu, wakes;
    for (auto _ : state) {
        d.keyboard.push_key(platform::PcKey{'\r', 0x1C, 0}, d.m.clock().now_us() + 20'000'000);
        double c0 = cpu_seconds(), s0 = sleeps();
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(runtime::get_key(d.door));
        double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu.push_back(100.0 * (cpu_seconds() - c0) / w);
        wakes.push_back((sleeps() - s0) / w);
        state.SetIterationTime(w);
    }
    std::sort(cpu.begin(), cpu.end());
    std::sort(wakes.begin(), wakes.end());
    state.counters["cpu_percent"] = cpu[cpu.size() / 2];
    state.counters["wakeups_per_s"] = wakes[wakes.size() / 2];
}
BENCHMARK(BM_WaitKey20s)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

void BM_PagePause50ms(benchmark::State& state) {
    LocalDoor d;
    std::vector<double> ms;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        d.door.console.pause_ms(50);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        ms.push_back(s * 1e3);
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
        state.counters["median_ms"] = ms[ms.size() / 2];
        state.counters["min_ms"] = ms.front();
        state.counters["max_ms"] = ms.back();
    }
}
BENCHMARK(BM_PagePause50ms)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
