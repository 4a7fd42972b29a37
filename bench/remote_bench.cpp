// The built door sending to a caller on a loopback socket, end to end:
//  - the statistics page and a 1 MB ANSI template unpaced, against libvterm
//    parsing the same bytes in the same run (ratio >= 1: the door sends
//    faster than the caller's terminal can draw);
//  - a 32 KB template paced at 115200 bps (goal: within 1 % of 11520 cps);
//  - the door's processor time while it waits 10 s for the caller's key
//    (goal: under 0.1 % of a core).
//
//   build/bench/remote_bench
//
// Each benchmark runs once (the door is started per run); the figures are
// counters.
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>

#include "tests/e2e/support/door_harness.hpp"

namespace {

using namespace e2e;

// An ANSI template of about n bytes: coloured lines of CP437 text, CR LF.
std::string ansi_file(size_t n) {
    std::string s = "\x1b[2J\x1b[H";
    const char* box = "\xC9\xCD\xCD\xBB \xB3\xB0\xB1\xB2\xDB\xB3 \xC8\xCD\xCD\xBC ";
    for (int line = 0; s.size() < n; ++line) {
        s += "\x1b[0;" + std::to_string(30 + line % 8) + ";" + std::to_string(40 + (line / 8) % 8) +
             "m";
        s += "Line " + std::to_string(line) + " ";
        s += box;
        s += "\x1b[1;37mThe quick brown fox ";
        s += box;
        s += "\r\n";
    }
    return s;
}

// Processor time of a process so far, in nanoseconds.
double cpu_ns(pid_t pid) {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/schedstat");
    return std::atof(s.c_str());
}

struct Delivery {
    std::string bytes;           // everything received, up to the prompt
    double first_to_last_s = 0;  // from the first byte to the n-th
    double longest_gap_s = 0;    // the longest wait between reads before the n-th byte
    size_t gap_at = 0;           // bytes received before that wait
    double door_cpu_s = 0;       // the door's processor time meanwhile
    bool ok = false;
};

// Starts the door dialling the bench's socket, in a directory whose
// Halvenor.Ans is the given template (empty: the door's own template), and
// collects what it sends until want bytes or the prompt have arrived.
struct DoorRun {
    TempDir tmp;
    HostDir host{tmp.path() / "host"};
    int listener = -1, port = 0, fd = -1;
    std::optional<Child> door;

    // lock_rate: the rate the host locked the port at, which the door sets
    // the UART to (0: the sample's).
    DoorRun(const std::string& tmpl, const std::string& options, std::vector<std::string> env = {},
            int32_t lock_rate = 0) {
        if (lock_rate) {
            DropFileRecord r = host.drop();
            r.set_i32(DropFileRecord::LOCK_RATE, lock_rate);
            host.set_drop(r);
        }
        fs::path cwd = fs::path(door_binary()).parent_path();
        if (!tmpl.empty()) {
            cwd = tmp.path() / "door";
            fs::create_directories(cwd);
            write_file(cwd / "Halvenor.Ans", tmpl);
        }
        listener = listen_loopback(port);
        door.emplace(std::vector<std::string>{door_binary(), "-N1"},
                     door_environment(host, "tcp:127.0.0.1:" + std::to_string(port) + options,
                                      "headless", std::move(env)),
                     cwd, std::vector<std::pair<int, int>>{});
        fd = accept_within(listener, milliseconds(5000));
    }
    ~DoorRun() {
        if (fd >= 0) {
            ::send(fd, "\r", 1, MSG_NOSIGNAL);
            door->wait(milliseconds(3000));
            ::close(fd);
        }
        ::close(listener);
    }

    Delivery collect(size_t want, milliseconds limit) {
        Delivery d;
        if (fd < 0) return d;
        auto end = Clock::now() + limit;
        Clock::time_point first{}, last{}, previous{};
        double cpu_first = 0;
        char buf[65536];
        while (Clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            auto now = Clock::now();
            if (d.bytes.empty()) {
                first = now;
                cpu_first = cpu_ns(door->pid());
            }
            if (!d.bytes.empty() && d.bytes.size() < want) {
                double gap = std::chrono::duration<double>(now - previous).count();
                if (gap > d.longest_gap_s) {
                    d.longest_gap_s = gap;
                    d.gap_at = d.bytes.size();
                }
            }
            previous = now;
            size_t before = d.bytes.size();
            d.bytes.append(buf, static_cast<size_t>(n));
            if (before < want && d.bytes.size() >= want) {
                last = now;
                d.door_cpu_s = (cpu_ns(door->pid()) - cpu_first) / 1e9;
            }
            if (d.bytes.size() >= want && d.bytes.find("se pr") != std::string::npos) {
                d.ok = true;
                break;
            }
        }
        if (last == Clock::time_point{}) last = Clock::now();
        d.first_to_last_s = std::chrono::duration<double>(last - first).count();
        return d;
    }
};

// Seconds libvterm takes to draw these bytes (as the caller's CP437
// terminal gets them), fed in reads of 4 KB.
double vterm_seconds(const std::string& bytes) {
    std::string utf8 = cp437_to_utf8(bytes);
    VtermScreen screen;
    auto t0 = Clock::now();
    for (size_t i = 0; i < utf8.size(); i += 4096)
        screen.feed_utf8(std::string_view(utf8).substr(i, 4096));
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void unpaced(benchmark::State& state, const std::string& tmpl) {
    for (auto _ : state) {
        // The page's 50 ms pauses run a thousand times faster; what is
        // left is sending.
        DoorRun run(tmpl, "", {"VORLIX_TIME_RATE=1000"});
        Delivery d = run.collect(tmpl.size(), milliseconds(60000));
        if (!d.ok) {
            state.SkipWithError("the door did not send the page");
            return;
        }
        double vt = vterm_seconds(d.bytes);
        state.SetIterationTime(d.first_to_last_s);
        state.counters["bytes"] = static_cast<double>(d.bytes.size());
        state.counters["door_cps"] = static_cast<double>(d.bytes.size()) / d.first_to_last_s;
        state.counters["vterm_cps"] = static_cast<double>(d.bytes.size()) / vt;
        state.counters["ratio"] = vt / d.first_to_last_s;
        state.counters["door_cpu_pct"] = d.door_cpu_s / d.first_to_last_s * 100.0;
    }
}

void BM_PageUnpaced(benchmark::State& state) {
    unpaced(state, "");
}
void BM_AnsiFile1MUnpaced(benchmark::State& state) {
    unpaced(state, ansi_file(1 << 20));
}

void BM_AnsiFile32KPaced115200(benchmark::State& state) {
    std::string tmpl = ansi_file(32 << 10);
    for (auto _ : state) {
        DoorRun run(tmpl, ",pace,baud=115200", {}, 115200);
        Delivery d = run.collect(tmpl.size(), milliseconds(60000));
        if (!d.ok) {
            state.SkipWithError("the door did not send the template");
            return;
        }
        // The first byte's own time on the wire is not in the interval.
        double cps = static_cast<double>(tmpl.size() - 1) / d.first_to_last_s;
        state.SetIterationTime(d.first_to_last_s);
        state.counters["cps"] = cps;
        state.counters["error_pct"] = (cps - 11520.0) / 11520.0 * 100.0;
        state.counters["longest_gap_ms"] = d.longest_gap_s * 1000.0;
        state.counters["gap_at"] = static_cast<double>(d.gap_at);
        state.counters["received"] = static_cast<double>(d.bytes.size());
    }
}

void BM_WaitingForTheCallersKey(benchmark::State& state) {
    for (auto _ : state) {
        DoorRun run("", "");
        Delivery d = run.collect(1, milliseconds(30000));
        if (!d.ok) {
            state.SkipWithError("the door did not show the page");
            return;
        }
        std::this_thread::sleep_for(milliseconds(200));  // the last refreshes
        double c0 = cpu_ns(run.door->pid());
        auto t0 = Clock::now();
        std::this_thread::sleep_for(milliseconds(10000));
        double c1 = cpu_ns(run.door->pid());
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(wall);
        state.counters["cpu_pct_of_core"] = (c1 - c0) / 1e9 / wall * 100.0;
    }
}

}  // namespace

BENCHMARK(BM_PageUnpaced)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnsiFile1MUnpaced)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnsiFile32KPaced115200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WaitingForTheCallersKey)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
