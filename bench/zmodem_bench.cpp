// Z-Modem sends to lrzsz's rz, ours against lrzsz's sz in the same run:
//  - BM_Unpaced20M: a 20 MB random file over a socketpair, as fast as the
//    line goes (goal: ours takes no longer than sz; sz_over_ours >= 1).
//  - BM_Paced115200: a 256 KB random file at 115200 bps: ours through the
//    UART's paced transmitter, sz through a relay that lets 11520 bytes a
//    second pass; efficiency = file bytes / (seconds x 11520) (goal: ours
//    equals sz's, about 96.7 % on random data).
// Where valgrind is installed, the unpaced row also gives the instructions
// per byte of file of ours and of sz (callgrind, 2 MB minus 512 KB, so the
// start-up cost drops out): this machine's speed varies, that count does
// not.
//
//   build/bench/zmodem_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>

#include "bench/callgrind.hpp"
#include "tests/e2e/support/rz_line.hpp"

namespace {

using namespace e2e;
using Seconds = std::chrono::duration<double>;

constexpr const char* CHILD_MODE = "VORLIX_ZMODEM_BENCH_FILE";
constexpr double LINE_CPS = 11520;

// Our sender to rz over a socketpair; seconds until rz has it all, or 0.
double ours_seconds(const fs::path& file, const fs::path& into, bool paced) {
    SocketPair line;
    platform::UartConfig config;
    config.pace = paced;
    LineDoor door(LineDoor::fd_line(line.a), config);
    line.a = -1;
    fs::create_directories(into);
    auto t0 = Clock::now();
    auto rz = start_receiver(into, line.b, {"-q", "-y"});
    bool ok = false;
    door.run([&] { ok = runtime::send_file(door.door, file.string()); });
    auto rc = rz->wait(milliseconds(600000));
    double s = Seconds(Clock::now() - t0).count();
    std::error_code ec;
    bool whole = fs::file_size(into / file.filename(), ec) == fs::file_size(file);
    return ok && rc == 0 && whole ? s : 0;
}

// sz to rz, straight or through a relay that passes cps bytes a second
// each way; seconds until both are done, or 0.
double sz_seconds(const fs::path& file, const fs::path& into, double cps) {
    SocketPair sz_side, rz_side;
    std::unique_ptr<Relay> relay;
    if (cps > 0) {
        auto pace = [cps](std::shared_ptr<Clock::time_point> due) {
            return [cps, due](std::string_view in, std::string&) {
                auto now = Clock::now();
                if (*due < now) *due = now;
                *due += std::chrono::duration_cast<Clock::duration>(Seconds(in.size() / cps));
                std::this_thread::sleep_until(*due);
                return std::string(in);
            };
        };
        relay = std::make_unique<Relay>(sz_side.b, rz_side.a,
                                        pace(std::make_shared<Clock::time_point>()),
                                        pace(std::make_shared<Clock::time_point>()));
    }
    int sz_fd = sz_side.a, rz_fd = cps > 0 ? rz_side.b : sz_side.b;
    fs::create_directories(into);
    auto t0 = Clock::now();
    Child sz({SZ, "-q", file.string()}, {"PATH=/usr/bin:/bin"}, file.parent_path(),
             {{sz_fd, 0}, {sz_fd, 1}});
    auto rz = start_receiver(into, rz_fd, {"-q", "-y"});
    auto a = sz.wait(milliseconds(600000));
    auto b = rz->wait(milliseconds(600000));
    double s = Seconds(Clock::now() - t0).count();
    std::error_code ec;
    bool whole = fs::file_size(into / file.filename(), ec) == fs::file_size(file);
    return a == 0 && b == 0 && whole ? s : 0;
}

// --- instructions, by callgrind ----------------------------------------------

// Our send's instructions per byte of file: this program sending one file
// alone under callgrind (CHILD_MODE), a 2 MB send less a 512 KB one, so the
// fixed costs drop out.
double ours_per_byte(const fs::path& dir) {
    constexpr std::size_t BIG = 2u << 20, SMALL = 512u << 10;
    auto count = [&](const fs::path& f, std::size_t n) {
        bench::write_random_file(f, n);
        return bench::callgrind_run({bench::self_program()},
                                    {std::string(CHILD_MODE) + "=" + f.string()});
    };
    return bench::per_byte(count(dir / "big.bin", BIG), count(dir / "small.bin", SMALL), BIG,
                           SMALL);
}

void BM_Unpaced20M(benchmark::State& state) {
    TempDir tmp;
    fs::path file = tmp.path() / "random.bin";
    bench::write_random_file(file, 20u << 20);
    double mb = 20.0 * (1 << 20) / 1e6;
    for (auto _ : state) {
        double ours = ours_seconds(file, tmp.path() / "ours", false);
        double sz = sz_seconds(file, tmp.path() / "sz", 0);
        if (ours <= 0 || sz <= 0) {
            state.SkipWithError("a send did not deliver the file");
            return;
        }
        state.SetIterationTime(ours);
        state.counters["ours_MBps"] = mb / ours;
        state.counters["sz_MBps"] = mb / sz;
        state.counters["sz_over_ours"] = sz / ours;
    }
    if (bench::have_callgrind()) {
        state.counters["ours_instr_per_byte"] = ours_per_byte(tmp.path());
        state.counters["sz_instr_per_byte"] = bench::sz_instructions_per_byte();
    }
}
BENCHMARK(BM_Unpaced20M)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Paced115200(benchmark::State& state) {
    TempDir tmp;
    fs::path file = tmp.path() / "random.bin";
    std::size_t size = 256u << 10;
    bench::write_random_file(file, size);
    for (auto _ : state) {
        double ours = ours_seconds(file, tmp.path() / "ours", true);
        double sz = sz_seconds(file, tmp.path() / "sz", LINE_CPS);
        if (ours <= 0 || sz <= 0) {
            state.SkipWithError("a send did not deliver the file");
            return;
        }
        state.SetIterationTime(ours);
        state.counters["ours_efficiency_pct"] = 100.0 * static_cast<double>(size) / (ours * LINE_CPS);
        state.counters["sz_efficiency_pct"] = 100.0 * static_cast<double>(size) / (sz * LINE_CPS);
    }
}
BENCHMARK(BM_Paced115200)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Under callgrind (CHILD_MODE): one send of the named file, nothing else.
int main(int argc, char** argv) {
    return bench::main_with_mode(argc, argv, CHILD_MODE, [](std::string_view f) {
        fs::path file(f);
        return ours_seconds(file, file.parent_path() / ("into-" + file.stem().string()), false) > 0 ? 0 : 1;
    });
}
