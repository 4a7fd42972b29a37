// The door run locally on a pseudo-terminal, as the sysop runs it at his
// own screen with no caller:
//  - BM_LocalPageEnter: the page shown, Enter typed, the time until the
//    door has ended (enter_ms) and until its last output (last_output_ms),
//    the median of 10 runs, beside a minimal program that reads a key on a
//    terminal and ends (anchor_ms, anchor_last_output_ms: anchors/tty_key.c),
//    measured the same way in the same run.
//  - BM_LocalPageInstructions: where valgrind is installed, the
//    instructions of one whole such run (page_run_minstr, millions, by
//    callgrind), of which the dynamic loader's (loader_minstr, in ld.so),
//    beside the anchor's whole run (anchor_run_minstr).
//
//   build/bench/local_bench
// Another build of the door weighed against this one (its absolute path:
// the door runs in its own directory):
//   VORLIX_DOOR=$PWD/other-build/halvenor build/bench/local_bench
#include <benchmark/benchmark.h>
#include <pty.h>

#include "bench/callgrind.hpp"
#include "tests/e2e/support/door_harness.hpp"

namespace {

using namespace e2e;

struct EnterTimes {
    double end_ms = -1;          // from Enter to the program's end
    double last_output_ms = -1;  // from Enter to its last output
};

// A program on its own pseudo-terminal of 80x25 (its standard input,
// output and error), its output read into a terminal screen; killed at the
// end if still running.
class PtyProgram {
  public:
    PtyProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const fs::path& cwd) {
        winsize ws{};
        ws.ws_row = 25;
        ws.ws_col = 80;
        int slave = -1;
        if (::openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) return;
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
        child_.emplace(argv, env, cwd,
                       std::vector<std::pair<int, int>>{{slave, 0}, {slave, 1}, {slave, 2}});
        // Only the program holds the terminal now: its end reads as EIO here.
        ::close(slave);
    }
    ~PtyProgram() {
        child_.reset();
        if (master_ >= 0) ::close(master_);
    }
    PtyProgram(const PtyProgram&) = delete;
    PtyProgram& operator=(const PtyProgram&) = delete;

    // Reads until the screen shows text, within limit.
    bool shows(std::string_view text, milliseconds limit) {
        auto end = Clock::now() + limit;
        while (Clock::now() < end && !screen_.contains(text))
            if (!pump(milliseconds(20))) return false;
        return screen_.contains(text);
    }
    // Reads whatever comes for a while (the page's last refreshes).
    void settle(milliseconds d) {
        auto end = Clock::now() + d;
        while (Clock::now() < end && pump(milliseconds(10))) {
        }
    }
    // Types Enter; the times until the program ends and until its last
    // output (-1: it did not end within limit).
    EnterTimes enter(milliseconds limit) {
        EnterTimes t;
        auto t0 = Clock::now();
        if (!child_ || ::write(master_, "\r", 1) != 1) return t;
        auto end = t0 + limit;
        auto last = t0, done = t0;
        bool open = true, ended = false;
        while (Clock::now() < end && !ended) {
            if (open) {
                got_ = 0;
                open = pump(milliseconds(1));
                if (got_ > 0) last = Clock::now();
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            ended = child_->wait(milliseconds(0)).has_value();
            if (ended) done = Clock::now();
        }
        // What the program wrote before its end is still to be read.
        for (got_ = 0; open && pump(milliseconds(0)) && got_ > 0; got_ = 0) last = Clock::now();
        if (!ended) return t;
        t.end_ms = std::chrono::duration<double, std::milli>(done - t0).count();
        t.last_output_ms = std::chrono::duration<double, std::milli>(last - t0).count();
        return t;
    }

  private:
    // One wait for output of at most d, fed to the screen; false once the
    // terminal has closed.
    bool pump(milliseconds d) {
        if (master_ < 0) return false;
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(d.count())) <= 0) return true;
        char buf[65536];
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return false;  // EIO once the slave side is closed
        got_ += static_cast<size_t>(n);
        screen_.feed_utf8(std::string_view(buf, static_cast<size_t>(n)));
        return true;
    }

    int master_ = -1;
    std::optional<Child> child_;
    size_t got_ = 0;
    VtermScreen screen_;
};

// The sample caller at the local keyboard: no line, the local screen on the
// terminal the door runs on.
struct LocalDoor {
    TempDir tmp;
    HostDir host{tmp.path() / "host"};
    LocalDoor() {
        DropFileRecord r = host.drop();
        r.set_u8(DropFileRecord::LOCAL_CALL, 1);
        host.set_drop(r);
    }
    std::vector<std::string> env() const {
        return door_environment(host, "", "tty", {"TERM=xterm", "LANG=C.UTF-8"});
    }
    std::vector<std::string> argv() const { return {door_binary(), "-N1"}; }
    fs::path cwd() const { return fs::path(door_binary()).parent_path(); }
};

// The minimal program at a terminal, built beside this bench.
std::string tty_key() {
    return bench::beside_this_program("tty_key");
}

// One run: the prompt shown, Enter typed; the times, or -1 where the
// prompt did not show or the program did not end.
EnterTimes page_then_enter(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const fs::path& cwd) {
    PtyProgram p(argv, env, cwd);
    if (!p.shows(PROMPT, milliseconds(30000))) return {};
    p.settle(milliseconds(200));
    return p.enter(milliseconds(5000));
}

void BM_LocalPageEnter(benchmark::State& state) {
    std::vector<double> door_end, door_last, anchor_end, anchor_last;
    for (auto _ : state) {
        for (int i = 0; i < 10; ++i) {
            LocalDoor d;
            EnterTimes t = page_then_enter(d.argv(), d.env(), d.cwd());
            EnterTimes a = page_then_enter({tty_key()}, {"PATH=/usr/bin:/bin"}, fs::current_path());
            if (t.end_ms < 0 || a.end_ms < 0) {
                state.SkipWithError(t.end_ms < 0 ? "the door did not end after Enter"
                                                 : "the anchor did not end after Enter");
                return;
            }
            door_end.push_back(t.end_ms);
            door_last.push_back(t.last_output_ms);
            anchor_end.push_back(a.end_ms);
            anchor_last.push_back(a.last_output_ms);
        }
        state.SetIterationTime(1);
    }
    state.counters["enter_ms"] = bench::median(door_end);
    state.counters["enter_ms_max"] = *std::max_element(door_end.begin(), door_end.end());
    state.counters["last_output_ms"] = bench::median(door_last);
    state.counters["anchor_ms"] = bench::median(anchor_end);
    state.counters["anchor_last_output_ms"] = bench::median(anchor_last);
}

// The instructions of a whole page-and-Enter run under callgrind, and of
// them the dynamic loader's (the object ld-linux); 0 where it failed.
struct RunInstructions {
    double total = 0, loader = 0;
};

RunInstructions page_run_instructions(const std::vector<std::string>& argv,
                                      std::vector<std::string> env, const fs::path& cwd) {
    RunInstructions r;
    TempDir dir;
    std::string out = (dir.path() / "callgrind.out").string();
    std::vector<std::string> cmd = bench::callgrind_prefix(out);
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    {
        PtyProgram p(cmd, env, cwd);
        if (!p.shows(PROMPT, milliseconds(120000))) return r;
        if (p.enter(milliseconds(60000)).end_ms < 0) return r;
    }
    r.total = bench::callgrind_total(out);
    r.loader = bench::callgrind_object_total(out, "/ld-linux");
    return r;
}

void BM_LocalPageInstructions(benchmark::State& state) {
    if (!bench::have_callgrind()) {
        state.SkipWithError("no valgrind");
        return;
    }
    for (auto _ : state) {
        LocalDoor d;
        RunInstructions door = page_run_instructions(d.argv(), d.env(), d.cwd());
        RunInstructions anchor =
            page_run_instructions({tty_key()}, {"PATH=/usr/bin:/bin"}, fs::current_path());
        if (door.total <= 0 || anchor.total <= 0) {
            state.SkipWithError("a run under callgrind failed");
            return;
        }
        state.SetIterationTime(1);
        state.counters["page_run_minstr"] = door.total / 1e6;
        state.counters["loader_minstr"] = door.loader / 1e6;
        state.counters["anchor_run_minstr"] = anchor.total / 1e6;
    }
}

}  // namespace

BENCHMARK(BM_LocalPageEnter)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalPageInstructions)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
