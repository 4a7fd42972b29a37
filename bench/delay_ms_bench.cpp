// delay_ms on the real clock: how close a 50 ms wait comes to 50 ms, and
// how little processor it takes meanwhile.
//
//   build/bench/delay_ms_bench
//
// Time is the measured wall time per call (manual timing); CPU is the
// processor time per call; median_error_us is the median of (wall - 50 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "comm/comm_stack.hpp"
#include "comm/fossil_driver.hpp"
#include "platform/dos/rtl.hpp"
#include "platform/host/outside.hpp"
#include "platform/pc/bios.hpp"
#include "platform/pc/machine.hpp"

namespace {

void BM_DelayMs50(benchmark::State& state) {
    platform::Machine m(platform::Clock::real(platform::host_outside()));
    platform::Bios bios(m);
    bios.install();
    platform::Rtl rtl(m);
    comm::CommStack cs(m, rtl);
    cs.init({&comm::FOSSIL_DRIVER, &comm::UART_DRIVER});
    std::vector<double> errors_us;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        cs.delay_ms(50);
        auto t1 = std::chrono::steady_clock::now();
        double s = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(s);
        errors_us.push_back(s * 1e6 - 50'000.0);
    }
    std::sort(errors_us.begin(), errors_us.end());
    if (!errors_us.empty()) {
        state.counters["median_error_us"] = errors_us[errors_us.size() / 2];
        state.counters["max_error_us"] = errors_us.back();
        state.counters["min_error_us"] = errors_us.front();
    }
}
BENCHMARK(BM_DelayMs50)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
