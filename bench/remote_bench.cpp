// The built door sending to a caller on a loopback socket, end to end:
//  - the statistics page, a 1 MB ANSI template and the page's own template
//    repeated to 1 MB, unpaced, against libvterm parsing the bytes the door
//    sent in the same run (ratio >= 1: the door sends faster than the
//    caller's terminal can draw);
//  - a 32 KB template paced at 115200 bps (goal: within 1 % of 11520 cps),
//    its processor time beside the floor of any sender waking every 2 ms
//    (floor_cpu_pct: a bare wait-and-send loop, measured in the same run);
//  - the door's processor time while it waits 20 s for the caller's key
//    (goal: under 0.1 % of a core), the median of three runs, and how often
//    it wakes meanwhile;
//  - key latency: from the caller's key to the first byte of the door's
//    answer (median of 10 runs, goal at most 5 ms), and the door's wake-ups
//    a second while it waits (at most 10), beside a minimal echo program on
//    the same kind of socket (echo_ms, anchors/socket_waiter.c);
//  - memory: the proportional set size (PSS) of each of 1, 30 and 300
//    doors waiting at once for the caller's key (goal at most 600 KiB at
//    30), beside the same number of minimal programs waiting on a socket.
//
//   build/bench/remote_bench
//
// Each benchmark runs once (the door is started per run); the figures are
// counters, the processor times those of the door's process. Where valgrind
// is installed, each sending row also runs the door under callgrind twice
// (a small and the full template) and gives the instructions per byte sent
// (instr_per_byte): this machine's speed varies, that count does not.
// VORLIX_CALLGRIND_KEEP=DIR keeps those profiles (callgrind.<template size>).
// The 1 MB rows' anchor in instructions is libvterm's own count for the same
// bytes (vterm_instr_per_byte; instr_ratio = libvterm's / the door's, >= 1:
// the door spends fewer instructions on a byte than the caller's terminal).
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>

#include "bench/callgrind.hpp"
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

// The door's own page template, whole copies of it up to about n bytes.
std::string page_template(size_t n) {
    const std::string one = read_file(fs::path(VORLIX_SOURCE_DIR) / "data" / "Halvenor.Ans");
    std::string s;
    while (!one.empty() && s.size() + one.size() <= n) s += one;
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
    // wrap: a command the door runs under (callgrind).
    DoorRun(const std::string& tmpl, const std::string& options, std::vector<std::string> env = {},
            int32_t lock_rate = 0, std::vector<std::string> wrap = {}) {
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
        wrap.push_back(door_binary());
        wrap.push_back("-N1");
        door.emplace(std::move(wrap),
                     door_environment(host, "tcp:127.0.0.1:" + std::to_string(port) + options,
                                      "headless", std::move(env)),
                     cwd, std::vector<std::pair<int, int>>{});
        fd = accept_within(listener, milliseconds(wrap.size() > 2 ? 60000 : 5000));
    }
    ~DoorRun() {
        finish(milliseconds(3000));
        ::close(listener);
    }
    // Answers the prompt and lets the door end.
    void finish(milliseconds limit) {
        if (fd < 0) return;
        ::send(fd, "\r", 1, MSG_NOSIGNAL);
        // Read on, so a door still sending never waits for room.
        auto end = Clock::now() + limit;
        char buf[65536];
        while (Clock::now() < end && !door->wait(milliseconds(0))) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0 && ::read(fd, buf, sizeof buf) <= 0) break;
        }
        door->wait(end > Clock::now() ? std::chrono::duration_cast<milliseconds>(end - Clock::now())
                                      : milliseconds(0));
        ::close(fd);
        fd = -1;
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
                if (last == Clock::time_point{}) {
                    // No size asked for (the page): up to the prompt.
                    last = now;
                    d.door_cpu_s = (cpu_ns(door->pid()) - cpu_first) / 1e9;
                }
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

// libvterm's instructions per byte for the same bytes, the anchor of the
// door's instr_per_byte: this program parses them under callgrind
// (VORLIX_VTERM_PARSE, see main), counting only libvterm's input calls.
double vterm_instructions_per_byte(const std::string& bytes) {
    if (!bench::have_callgrind() || bytes.empty()) return 0;
    TempDir out;
    write_file(out.path() / "bytes", bytes);
    return bench::callgrind_run({bench::self_program()},
                                {"VORLIX_VTERM_PARSE=" + (out.path() / "bytes").string()},
                                "vterm_input_write") /
           static_cast<double>(bytes.size());
}

// Instructions the door executes in one whole run with this template,
// counted by callgrind (0 without valgrind); *sent: the bytes it sent.
double door_instructions(const std::string& tmpl, const std::string& options,
                         std::vector<std::string> env, int32_t lock_rate, size_t* sent) {
    if (!bench::have_callgrind()) return 0;
    TempDir out;
    std::string file = (out.path() / "callgrind.out").string();
    {
        DoorRun run(tmpl, options, std::move(env), lock_rate, bench::callgrind_prefix(file));
        Delivery d = run.collect(tmpl.size(), milliseconds(600000));
        if (!d.ok) return 0;
        *sent = d.bytes.size();
        run.finish(milliseconds(120000));
    }
    // VORLIX_CALLGRIND_KEEP=DIR keeps each run's profile there, for
    // callgrind_annotate by stage.
    if (const char* keep = std::getenv("VORLIX_CALLGRIND_KEEP")) {
        std::error_code ec;
        fs::copy_file(file, fs::path(keep) / ("callgrind." + std::to_string(tmpl.size())),
                      fs::copy_options::overwrite_existing, ec);
    }
    return bench::callgrind_total(file);
}

// The door's instructions per byte sent: the difference between a run with
// the template and one with its first few kilobytes, so start-up and the
// end drop out.
double instructions_per_byte(const std::string& tmpl, const std::string& options,
                             const std::vector<std::string>& env = {}, int32_t lock_rate = 0) {
    std::string small = tmpl.substr(0, std::min<size_t>(tmpl.size() / 8, 4096));
    size_t small_sent = 0, big_sent = 0;
    double a = door_instructions(small, options, env, lock_rate, &small_sent);
    double b = door_instructions(tmpl, options, env, lock_rate, &big_sent);
    if (a <= 0 || b <= 0 || big_sent <= small_sent) return 0;
    return (b - a) / static_cast<double>(big_sent - small_sent);
}

void unpaced(benchmark::State& state, const std::string& tmpl) {
    // What the door sent, not the template: libvterm's anchor counts the
    // bytes the caller's terminal really draws.
    std::string sent;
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
        state.counters["door_MBps"] = static_cast<double>(d.bytes.size()) / d.first_to_last_s / 1e6;
        sent = std::move(d.bytes);
    }
    if (!tmpl.empty()) {
        double door = instructions_per_byte(tmpl, "", {"VORLIX_TIME_RATE=1000"});
        double vterm = vterm_instructions_per_byte(sent);
        state.counters["instr_per_byte"] = door;
        state.counters["vterm_instr_per_byte"] = vterm;
        state.counters["instr_ratio"] = door > 0 ? vterm / door : 0;
    }
}

void BM_PageUnpaced(benchmark::State& state) {
    unpaced(state, "");
}
void BM_AnsiFile1MUnpaced(benchmark::State& state) {
    unpaced(state, ansi_file(1 << 20));
}
void BM_PageTemplate1MUnpaced(benchmark::State& state) {
    unpaced(state, page_template(1 << 20));
}

// The floor under the paced row, in the same run: a loop that does nothing
// but what any paced sender must, a wait of one burst (2 ms) and one send
// of a burst's bytes into a loopback TCP socket. Its processor time in
// percent of a core: the host's own cost of waking 500 times a second.
double burst_floor_cpu_pct() {
    int port = 0;
    int listener = listen_loopback(port);
    int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (listener < 0 || ::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    int in = accept_within(listener, milliseconds(5000));
    std::thread reader([in] {
        char buf[65536];
        while (::read(in, buf, sizeof buf) > 0) {
        }
    });
    const char burst[23] = {};  // 2 ms of characters at 115200 bps
    timespec c0{}, c1{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    auto t0 = Clock::now();
    for (int i = 0; i < 1000; ++i) {
        pollfd p{out, POLLIN, 0};
        timespec wait{0, 2'000'000};
        ::ppoll(&p, 1, &wait, nullptr);
        ::send(out, burst, sizeof burst, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    ::shutdown(out, SHUT_RDWR);
    reader.join();
    ::close(out);
    ::close(in);
    ::close(listener);
    double cpu = static_cast<double>(c1.tv_sec - c0.tv_sec) + static_cast<double>(c1.tv_nsec - c0.tv_nsec) * 1e-9;
    return cpu / wall * 100.0;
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
        // The door's processor, not this process's (the CPU column).
        state.counters["door_cpu_pct"] = d.door_cpu_s / d.first_to_last_s * 100.0;
        state.counters["floor_cpu_pct"] = burst_floor_cpu_pct();
    }
    state.counters["instr_per_byte"] =
        instructions_per_byte(tmpl, ",pace,baud=115200", {}, 115200);
}

// Times the process gave up the processor so far (each wait that slept).
double sleeps(pid_t pid) {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = s.find("voluntary_ctxt_switches:");
    return at == std::string::npos ? 0 : std::atof(s.c_str() + at + 24);
}

void BM_WaitingForTheCallersKey(benchmark::State& state) {
    std::vector<double> cpu, wakes;
    for (auto _ : state) {
        DoorRun run("", "");
        Delivery d = run.collect(1, milliseconds(30000));
        if (!d.ok) {
            state.SkipWithError("the door did not show the page");
            return;
        }
        std::this_thread::sleep_for(milliseconds(200));  // the last refreshes
        double c0 = cpu_ns(run.door->pid()), w0 = sleeps(run.door->pid());
        auto t0 = Clock::now();
        std::this_thread::sleep_for(milliseconds(20000));
        double c1 = cpu_ns(run.door->pid()), w1 = sleeps(run.door->pid());
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(wall);
        cpu.push_back((c1 - c0) / 1e9 / wall * 100.0);
        wakes.push_back((w1 - w0) / wall);
    }
    state.counters["cpu_pct_of_core"] = bench::median(cpu);
    state.counters["wakeups_per_s"] = bench::median(wakes);
}

// The minimal program on a socket, built beside this bench.
std::string socket_waiter() {
    return bench::beside_this_program("socket_waiter");
}

// Milliseconds from a byte sent on fd to the first byte back (-1: none in
// 5 s); what was there before is read away first.
double reply_ms(int fd, char key) {
    char buf[65536];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    auto t0 = Clock::now();
    if (::send(fd, &key, 1, MSG_NOSIGNAL) != 1) return -1;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return -1;
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    return ms;
}

void BM_KeyLatency(benchmark::State& state) {
    std::vector<double> door, echo, wakes;
    for (auto _ : state) {
        for (int i = 0; i < 10; ++i) {
            DoorRun run("", "");
            if (!run.collect(1, milliseconds(30000)).ok) {
                state.SkipWithError("the door did not show the page");
                return;
            }
            std::this_thread::sleep_for(milliseconds(200));  // the last refreshes
            double w0 = sleeps(run.door->pid());
            auto t0 = Clock::now();
            std::this_thread::sleep_for(milliseconds(1000));
            double w1 = sleeps(run.door->pid());
            wakes.push_back((w1 - w0) / std::chrono::duration<double>(Clock::now() - t0).count());
            door.push_back(reply_ms(run.fd, '\r'));
        }
        int port = 0;
        int listener = listen_loopback(port);
        Child anchor({socket_waiter(), std::to_string(port), "echo"}, {}, fs::current_path(), {});
        int fd = accept_within(listener, milliseconds(5000));
        for (int i = 0; i < 10 && fd >= 0; ++i) echo.push_back(reply_ms(fd, '\r'));
        if (fd >= 0) ::close(fd);
        ::close(listener);
        anchor.wait(milliseconds(2000));
        state.SetIterationTime(1);
    }
    if (std::find(door.begin(), door.end(), -1.0) != door.end()) {
        state.SkipWithError("the door did not answer a key");
        return;
    }
    state.counters["key_ms"] = bench::median(door);
    state.counters["key_ms_max"] = *std::max_element(door.begin(), door.end());
    state.counters["echo_ms"] = bench::median(echo);
    state.counters["wakeups_per_s"] = bench::median(wakes);
}

// A field of /proc/PID/smaps_rollup, in KiB.
double smaps_kib(pid_t pid, const char* field) {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/smaps_rollup");
    size_t at = s.find("\n" + std::string(field) + ":");
    return at == std::string::npos ? 0 : std::atof(s.c_str() + at + std::strlen(field) + 2);
}

void BM_MemoryPerWaitingDoor(benchmark::State& state) {
    size_t n = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        std::vector<std::unique_ptr<DoorRun>> doors;
        for (size_t i = 0; i < n; ++i) doors.push_back(std::make_unique<DoorRun>("", ""));
        for (auto& d : doors)
            if (!d->collect(1, milliseconds(60000)).ok) {
                state.SkipWithError("a door did not show the page");
                return;
            }
        std::this_thread::sleep_for(milliseconds(500));
        double pss = 0, dirty = 0;
        for (auto& d : doors) {
            pss += smaps_kib(d->door->pid(), "Pss");
            dirty += smaps_kib(d->door->pid(), "Private_Dirty");
        }
        // Every door answered at once, then put away.
        for (auto& d : doors) ::send(d->fd, "\r", 1, MSG_NOSIGNAL);
        doors.clear();

        int port = 0;
        int listener = listen_loopback(port);
        std::vector<std::unique_ptr<Child>> anchors;
        std::vector<int> fds;
        for (size_t i = 0; i < n; ++i) {
            anchors.push_back(std::make_unique<Child>(
                std::vector<std::string>{socket_waiter(), std::to_string(port)},
                std::vector<std::string>{}, fs::current_path(), std::vector<std::pair<int, int>>{}));
            fds.push_back(accept_within(listener, milliseconds(5000)));
        }
        std::this_thread::sleep_for(milliseconds(200));
        double anchor_pss = 0;
        for (auto& a : anchors) anchor_pss += smaps_kib(a->pid(), "Pss");
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
        for (auto& a : anchors) a->wait(milliseconds(2000));
        ::close(listener);

        state.SetIterationTime(1);
        state.counters["door_pss_kib"] = pss / static_cast<double>(n);
        state.counters["door_private_dirty_kib"] = dirty / static_cast<double>(n);
        state.counters["anchor_pss_kib"] = anchor_pss / static_cast<double>(n);
    }
}

}  // namespace

BENCHMARK(BM_KeyLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryPerWaitingDoor)
    ->Arg(1)
    ->Arg(30)
    ->Arg(300)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageUnpaced)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnsiFile1MUnpaced)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageTemplate1MUnpaced)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnsiFile32KPaced115200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WaitingForTheCallersKey)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// VORLIX_VTERM_PARSE=FILE: only parse FILE with libvterm, for callgrind.
int main(int argc, char** argv) {
    return bench::main_with_mode(argc, argv, "VORLIX_VTERM_PARSE", [](std::string_view parse) {
        benchmark::DoNotOptimize(vterm_seconds(read_file(parse)));
        return 0;
    });
}
