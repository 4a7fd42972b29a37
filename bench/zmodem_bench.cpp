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
#include <random>

#include "tests/e2e/support/rz_line.hpp"

namespace {

using namespace e2e;
using Seconds = std::chrono::duration<double>;

constexpr const char* CHILD_MODE = "VORLIX_ZMODEM_BENCH_FILE";
constexpr double LINE_CPS = 11520;

std::string random_file(const fs::path& p, std::size_t n) {
    std::mt19937 rng(1995);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    write_file(p, s);
    return s;
}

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

std::string self_path() {
    return fs::read_symlink("/proc/self/exe").string();
}

// The instructions callgrind counted in argv (without its children).
double callgrind_instructions(const fs::path& dir, std::vector<std::string> argv,
                              std::vector<std::string> env) {
    fs::path out = dir / "callgrind.out";
    std::vector<std::string> cmd{"/usr/bin/valgrind", "--tool=callgrind", "-q",
                                 "--callgrind-out-file=" + out.string()};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    env.push_back("PATH=/usr/bin:/bin");
    Child c(cmd, env, dir, {});
    if (c.wait(milliseconds(900000)) != 0) return 0;
    std::string text = read_file(out);
    std::size_t at = text.find("\ntotals: ");
    if (at == std::string::npos) at = text.find("\nsummary: ");
    if (at == std::string::npos) return 0;
    return std::atof(text.c_str() + text.find(' ', at) + 1);
}

// Instructions per byte of file: the difference between a 2 MB and a
// 512 KB send, so the fixed costs drop out.
double per_byte(const fs::path& dir, const std::function<double(const fs::path&)>& count) {
    constexpr std::size_t BIG = 2u << 20, SMALL = 512u << 10;
    random_file(dir / "big.bin", BIG);
    random_file(dir / "small.bin", SMALL);
    double big = count(dir / "big.bin"), small = count(dir / "small.bin");
    return big > 0 && small > 0 ? (big - small) / static_cast<double>(BIG - SMALL) : 0;
}

double ours_per_byte(const fs::path& dir) {
    return per_byte(dir, [&](const fs::path& f) {
        return callgrind_instructions(dir, {self_path()}, {std::string(CHILD_MODE) + "=" + f.string()});
    });
}

double sz_per_byte(const fs::path& dir) {
    return per_byte(dir, [&](const fs::path& f) {
        SocketPair line;
        fs::path into = dir / ("into-" + f.stem().string());
        fs::create_directories(into);
        auto rz = start_receiver(into, line.b, {"-q", "-y"});
        fs::path out = dir / "callgrind.out";
        Child c({"/usr/bin/valgrind", "--tool=callgrind", "-q", "--callgrind-out-file=" + out.string(),
                 SZ, "-q", f.string()},
                {"PATH=/usr/bin:/bin"}, dir, {{line.a, 0}, {line.a, 1}});
        if (c.wait(milliseconds(900000)) != 0 || rz->wait(milliseconds(60000)) != 0) return 0.0;
        std::string text = read_file(out);
        std::size_t at = text.find("\ntotals: ");
        if (at == std::string::npos) at = text.find("\nsummary: ");
        return at == std::string::npos ? 0.0 : std::atof(text.c_str() + text.find(' ', at) + 1);
    });
}

void BM_Unpaced20M(benchmark::State& state) {
    TempDir tmp;
    fs::path file = tmp.path() / "random.bin";
    random_file(file, 20u << 20);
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
    if (::access("/usr/bin/valgrind", X_OK) == 0) {
        state.counters["ours_instr_per_byte"] = ours_per_byte(tmp.path());
        state.counters["sz_instr_per_byte"] = sz_per_byte(tmp.path());
    }
}
BENCHMARK(BM_Unpaced20M)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Paced115200(benchmark::State& state) {
    TempDir tmp;
    fs::path file = tmp.path() / "random.bin";
    std::size_t size = 256u << 10;
    random_file(file, size);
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

int main(int argc, char** argv) {
    // Under callgrind: one send of the named file, nothing else.
    if (const char* f = std::getenv(CHILD_MODE)) {
        fs::path file(f);
        return ours_seconds(file, file.parent_path() / ("into-" + file.stem().string()), false) > 0 ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
