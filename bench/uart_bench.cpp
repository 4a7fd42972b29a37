// The door's send path in process.
//  - BM_PutCharUnpaced: bytes through the port's output ring, the UART
//    driver's interrupt handler and the chip model to a loop line, one at a
//    time as the door's output routines hand them over (waiting for room as
//    they do).
//  - BM_PutBlock20M: a 20 MB file through put_block, the ring, the handler,
//    the chip and a socketpair (an fd: line) on the real clock, against cat
//    writing the same file into the same kind of socket and lrzsz's sz
//    sending it to rz, in the same run (goal: at least 100 MB/s). Beside
//    them the floor of any chip under this driver: the same file through
//    the handler's five port accesses a byte to a chip that keeps nothing
//    but its transmitter bit and a stage, reached through direct calls
//    (floor_MBps) and compiled into the loop (floor_inlined_MBps); and the
//    driver's real path (put_block, the ring, the handler, Machine::inb and
//    outb, the 8259 wire) with that least chip in the model's place
//    (minimal_chip_MBps): what the door costs with a chip that does nothing.
//  - BM_PortAccess: the bus alone, with the trace compiled in and off: a
//    write and a read of a 16550's scratch register (on a loop line) through
//    Machine::outb and inb, a million of each; BM_PortAccessTraced the same
//    with every category of the trace on, into a sink that drops the lines.
//
//    Where valgrind is installed, the row also gives each one's
//    instructions per byte of file (callgrind counting only inside the
//    door's, the floor's and the inlined floor's function, a 3 MB run less
//    a 1 MB one so the set-up drops out): door_instr_per_byte beside
//    floor_instr_per_byte and floor_inlined_instr_per_byte, their ratio
//    door_over_floor_instr (goal at most 1.5), minimal_chip_instr_per_byte,
//    and sz's own (sz_instr_per_byte, sz alone, a 2 MB send less a 512 KB
//    one).
//
//   build/bench/uart_bench
// Instructions an access (the total over 2,000,000):
//   valgrind --tool=callgrind --toggle-collect='*port_loop*'
//     build/bench/uart_bench --benchmark_filter='PortAccess/'
// One stage of the block row under callgrind by hand, for callgrind_annotate
// (VORLIX_BLOCK_MB: the file's size in MB; VORLIX_BLOCK_RUN: door, floor or
// inlined or minimal, that run alone):
//   VORLIX_BLOCK_MB=2 VORLIX_BLOCK_RUN=door valgrind --tool=callgrind
//     --toggle-collect='*door_seconds*' build/bench/uart_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bench/callgrind.hpp"
#include "platform/host/outside.hpp"
#include "platform/host/line_fd.hpp"
#include "tests/comm/uart_pc.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void BM_PutCharUnpaced(benchmark::State& state) {
    uart_test::UartPc pc;
    auto far = pc.attach(0);
    if (comm::uart_type(pc.comm, comm::COM_BASES[0], false) == comm::UART_16550A)
        comm::set_fifo(pc.comm, comm::COM_BASES[0], true, 8);
    comm::PortRecord* port = nullptr;
    pc.dev().dev_open(port, 0, 8192, 8192);
    if (!port) {
        state.SkipWithError("no port");
        return;
    }
    uint8_t b = 0;
    for (auto _ : state) {
        if (pc.comm.output_free(*port) == 0) pc.machine.idle();
        pc.dev().dev_put_char(*port, b++);
        if (far->from_uart.size() >= 65536) far->from_uart.clear();
    }
    state.SetBytesProcessed(state.iterations());
    pc.dev().dev_close(port);
}

// 20 MB; VORLIX_BLOCK_MB sets another size (a smaller one for callgrind).
size_t block_file_size() {
    const char* mb = std::getenv("VORLIX_BLOCK_MB");
    return (mb && std::atoi(mb) > 0 ? static_cast<size_t>(std::atoi(mb)) : 20u) << 20;
}

// A file that does not compress, in its own directory.
struct BlockFile {
    test_support::TempDir dir;
    fs::path path = dir.path() / "block.bin";
    std::string bytes = bench::random_bytes(block_file_size());
    BlockFile() { test_support::spit(path, bytes); }
};

// Reads one end of a socket until n bytes or its end have come.
std::thread drain(int fd, size_t n, std::atomic<size_t>* got) {
    return std::thread([fd, n, got] {
        std::vector<char> buf(1 << 16);
        while (*got < n) {
            ssize_t r = ::read(fd, buf.data(), buf.size());
            if (r <= 0) break;
            *got += static_cast<size_t>(r);
        }
    });
}

// What a chip of the bench sends: a 4 KB stage written to the socket when
// full.
struct SocketStage {
    std::array<uint8_t, 4096> bytes{};
    size_t staged = 0;
    int fd = -1;

    void put(uint8_t v) {
        bytes[staged++] = v;
        if (staged == bytes.size()) flush();
    }
    void flush() {
        for (size_t at = 0; at < staged;) {
            ssize_t n = ::send(fd, bytes.data() + at, staged - at, MSG_NOSIGNAL);
            if (n <= 0) std::abort();
            at += static_cast<size_t>(n);
        }
        staged = 0;
    }
};

// The least chip this driver can send through on this bus: the driver's
// ring and handler, the bus and the 8259 wire as the door has them, and a
// chip that keeps only its transmitter cause, its enable register, its
// interrupt output and a 4 KB stage written to the socket when full.
struct MinimalChip final : platform::IoHandler {
    uint16_t base = 0;
    uint8_t causes = 0, ier = 0;
    bool level = false;
    platform::Pic::Wire wire;
    SocketStage stage;

    void drive() {
        bool l = causes & ier;
        if (l == level) return;
        level = l;
        wire.share(l);
    }
    uint8_t io_in(uint16_t port) override {
        using namespace platform::uart_reg;
        switch (port - base) {
            case IIR:
                if (!(causes & ier & IER_ETBEI)) return IIR_NO_INT;
                causes &= static_cast<uint8_t>(~IER_ETBEI);
                drive();
                return IIR_THRE;
            case IER: return ier;
            case LSR: return LSR_THRE | LSR_TEMT;
            default: return 0;
        }
    }
    void io_out(uint16_t port, uint8_t v) override {
        using namespace platform::uart_reg;
        switch (port - base) {
            case IER:
                ier = v & IER_CAUSES;
                if (ier & IER_ETBEI) causes |= IER_ETBEI;
                break;
            case THR:
                stage.put(v);
                causes |= IER_ETBEI;
                break;
            default: return;
        }
        drive();
    }
};

// Seconds the door's driver takes to send the file with put_block: through
// the UART model and an fd: line to a socketpair, or (minimal) through a
// MinimalChip put in the model's place once the port is open.
double driver_seconds(const BlockFile& f, std::atomic<size_t>* got, bool minimal) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    platform::Machine machine(platform::Clock::real(platform::host_outside()));
    platform::Rtl rtl(machine);
    comm::CommStack cs(machine, rtl);
    platform::Serial serial(machine, false, [](const std::string&) {});
    rtl.init_heap(0x10000, 0x90000);
    cs.init({&comm::FOSSIL_DRIVER, &comm::UART_DRIVER});
    if (minimal)
        serial.attach(0, std::make_unique<platform::LoopLine>());
    else
        serial.attach(0, std::make_unique<platform::FdLine>(sv[0], "COM1", false, nullptr));
    const uint16_t base = comm::COM_BASES[0];
    if (comm::uart_type(cs, base, false) == comm::UART_16550A) comm::set_fifo(cs, base, true, 8);
    comm::PortRecord* port = nullptr;
    cs.dev().dev_open(port, 0, 8192, 16384);
    if (!port) return 0;
    cs.set_port_options(*port, comm::PORT_WRITE_PARTIAL);
    MinimalChip chip;
    if (minimal) {
        chip.base = base;
        chip.stage.fd = sv[0];
        chip.wire = machine.pic().wire(4);
        chip.ier = machine.inb(static_cast<uint16_t>(base + platform::uart_reg::IER));
        machine.map_io(base, 8, &chip);
    }
    auto t0 = Clock::now();
    std::thread reader = drain(sv[1], f.bytes.size(), got);
    const auto* data = reinterpret_cast<const uint8_t*>(f.bytes.data());
    size_t sent = 0;
    while (sent < f.bytes.size()) {
        auto n = static_cast<uint16_t>(std::min<size_t>(8192, f.bytes.size() - sent));
        uint16_t written = 0;
        cs.put_block(*port, data + sent, n, written);
        sent += written;
        if (written < n) machine.idle();
    }
    if (minimal) chip.stage.flush();
    // Until the reader has it all: the line may still hold what the socket
    // had no room for.
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (*got < f.bytes.size() && Clock::now() < deadline) machine.idle();
    reader.join();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    cs.dev().dev_close(port);
    ::close(sv[1]);
    if (minimal) ::close(sv[0]);
    return s;
}

[[gnu::noinline]] double door_seconds(const BlockFile& f, std::atomic<size_t>* got) {
    return driver_seconds(f, got, false);
}
[[gnu::noinline]] double minimal_chip_seconds(const BlockFile& f, std::atomic<size_t>* got) {
    return driver_seconds(f, got, true);
}

// The floor under the block row. The driver makes five port accesses for
// every byte (IIR, LSR, IER, LSR, THR) and its interrupt output falls and
// rises once a byte. This chip does only that: one cause, an interrupt
// level, a 4 KB stage written to the socket when full. FloorBus<true>
// reaches it through a direct call a register, the cheapest dispatch a bus
// of devices can have; FloorBus<false> compiles it into the loop, which no
// bus can.
struct FloorChip {
    uint8_t causes = 0, ier = 0;
    bool level = false;
    unsigned edges = 0;
    SocketStage stage;

    void drive() {
        bool l = causes & ier;
        if (l != level) {
            level = l;
            edges += l;
        }
    }
    uint8_t in(uint8_t reg) {
        using namespace platform::uart_reg;
        if (reg != IIR) return LSR_THRE | LSR_TEMT;
        if (!(causes & ier & IER_ETBEI)) return IIR_NO_INT;
        causes &= static_cast<uint8_t>(~IER_ETBEI);
        drive();
        return IIR_THRE;
    }
    void out(uint8_t reg, uint8_t v) {
        using namespace platform::uart_reg;
        if (reg == IER) {
            ier = v;
        } else {
            stage.put(v);
        }
        causes |= IER_ETBEI;
        drive();
    }
};

template <bool Called>
struct FloorBus {
    FloorChip& chip;
    [[gnu::noinline]] static uint8_t called_in(FloorChip& c, uint8_t reg) { return c.in(reg); }
    [[gnu::noinline]] static void called_out(FloorChip& c, uint8_t reg, uint8_t v) { c.out(reg, v); }
    uint8_t in(uint8_t reg) {
        if constexpr (Called) return called_in(chip, reg);
        return chip.in(reg);
    }
    void out(uint8_t reg, uint8_t v) {
        if constexpr (Called) return called_out(chip, reg, v);
        chip.out(reg, v);
    }
};

// The handler's loop over the identification register, its transmitter
// case only, draining a block of the file.
template <bool Called>
double floor_seconds(const BlockFile& f, std::atomic<size_t>* got) {
    using namespace platform::uart_reg;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    FloorChip chip;
    chip.stage.fd = sv[0];
    FloorBus<Called> bus{chip};
    auto t0 = Clock::now();
    std::thread reader = drain(sv[1], f.bytes.size(), got);
    const auto* data = reinterpret_cast<const uint8_t*>(f.bytes.data());
    uint8_t line_status = 0;
    for (size_t sent = 0; sent < f.bytes.size();) {
        size_t n = std::min<size_t>(8192, f.bytes.size() - sent);
        const uint8_t* next = data + sent;
        const uint8_t* end = next + n;
        bus.out(IER, IER_CAUSES);
        for (uint8_t id = bus.in(IIR); !(id & IIR_NO_INT); id = bus.in(IIR)) {
            line_status |= bus.in(LSR);
            if (next == end) {
                bus.out(IER, IER_CAUSES & ~IER_ETBEI);
                continue;
            }
            bus.out(IER, IER_CAUSES);
            if (bus.in(LSR) & LSR_THRE) bus.out(THR, *next++);
        }
        sent += n;
    }
    chip.stage.flush();
    reader.join();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(line_status);
    benchmark::DoNotOptimize(chip.edges);
    ::close(sv[0]);
    ::close(sv[1]);
    return s;
}

// Runs argv with its standard input and output on fds, its errors to
// nowhere; the pid.
pid_t spawn(const std::vector<std::string>& argv, int in, int out, const fs::path& cwd) {
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = bench::start_program(argv, {}, {{in, 0}, {out, 1}, {null_fd, 2}}, cwd);
    ::close(null_fd);
    return pid;
}

double cat_seconds(const BlockFile& f, std::atomic<size_t>* got) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto t0 = Clock::now();
    pid_t pid = spawn({"/bin/cat", f.path.string()}, in, sv[0], f.dir.path());
    ::close(sv[0]);
    std::thread reader = drain(sv[1], f.bytes.size(), got);
    reader.join();
    ::waitpid(pid, nullptr, 0);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(sv[1]);
    ::close(in);
    return s;
}

// sz sending the file to rz over a socketpair; 0 without lrzsz.
double sz_seconds(const BlockFile& f) {
    if (::access("/usr/bin/sz", X_OK) != 0 || ::access("/usr/bin/rz", X_OK) != 0) return 0;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    fs::path into = f.dir.path() / "rz";
    fs::create_directories(into);
    auto t0 = Clock::now();
    pid_t s = spawn({"/usr/bin/sz", "-q", f.path.string()}, sv[0], sv[0], f.dir.path());
    pid_t r = spawn({"/usr/bin/rz", "-q", "-y"}, sv[1], sv[1], into);
    ::close(sv[0]);
    ::close(sv[1]);
    int st_s = 0, st_r = 0;
    ::waitpid(s, &st_s, 0);
    ::waitpid(r, &st_r, 0);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::error_code ec;
    if (fs::file_size(into / "block.bin", ec) != f.bytes.size()) return 0;
    return secs;
}

constexpr int PORT_LOOPS = 1'000'000;

// The loop the callgrind figure counts.
[[gnu::noinline]] unsigned port_loop(platform::Machine& m, uint16_t scr) {
    unsigned sum = 0;
    for (int i = 0; i < PORT_LOOPS; ++i) {
        m.outb(scr, static_cast<uint8_t>(i));
        sum += m.inb(scr);
    }
    return sum;
}

void port_access(benchmark::State& state, bool traced) {
    platform::Machine machine(platform::Clock::virtual_at(0));
    platform::Serial serial(machine, false, [](const std::string&) {});
    struct Drop : platform::TraceSink {
        void write_line(std::string_view) override {}
    } drop;
    if (traced) machine.set_trace(platform::trace::ALL, &drop);
    serial.attach(0, std::make_unique<platform::LoopLine>());
    const uint16_t scr = comm::COM_BASES[0] + platform::uart_reg::SCR;
    for (auto _ : state) benchmark::DoNotOptimize(port_loop(machine, scr));
    state.SetItemsProcessed(state.iterations() * 2 * PORT_LOOPS);
}

void BM_PortAccess(benchmark::State& state) { port_access(state, false); }
void BM_PortAccessTraced(benchmark::State& state) { port_access(state, true); }

// The block runs one at a time, for callgrind: VORLIX_BLOCK_RUN names it.
constexpr const char* BLOCK_RUN = "VORLIX_BLOCK_RUN";

struct BlockRun {
    const char* name;
    const char* function;  // callgrind's pattern for the function it counts
    double (*seconds)(const BlockFile&, std::atomic<size_t>*);
};
constexpr BlockRun BLOCK_RUNS[] = {
    {"door", "*door_seconds*", door_seconds},
    {"floor", "*floor_seconds<true>*", floor_seconds<true>},
    {"inlined", "*floor_seconds<false>*", floor_seconds<false>},
    {"minimal", "*minimal_chip_seconds*", minimal_chip_seconds},
};

// One run alone, as VORLIX_BLOCK_RUN names it; the exit status.
int block_run_alone(std::string_view name) {
    for (const BlockRun& r : BLOCK_RUNS) {
        if (name != r.name) continue;
        BlockFile f;
        std::atomic<size_t> got = 0;
        return r.seconds(f, &got) > 0 && got == f.bytes.size() ? 0 : 1;
    }
    return 2;
}

// A block run's instructions per byte of file, by callgrind: 3 MB less 1 MB.
double block_instructions_per_byte(const BlockRun& r) {
    auto count = [&](int mb) {
        return bench::callgrind_run(
            {bench::self_program()},
            {std::string(BLOCK_RUN) + "=" + r.name, "VORLIX_BLOCK_MB=" + std::to_string(mb)},
            r.function);
    };
    return bench::per_byte(count(3), count(1), 3u << 20, 1u << 20);
}

void BM_PutBlock20M(benchmark::State& state) {
    BlockFile f;
    for (auto _ : state) {
        std::atomic<size_t> door_got = 0, cat_got = 0, floor_got = 0, inlined_got = 0, minimal_got = 0;
        double door = door_seconds(f, &door_got);
        double minimal = minimal_chip_seconds(f, &minimal_got);
        double cat = cat_seconds(f, &cat_got);
        double sz = sz_seconds(f);
        double floor = floor_seconds<true>(f, &floor_got);
        double inlined = floor_seconds<false>(f, &inlined_got);
        size_t all = f.bytes.size();
        if (door <= 0 || door_got != all || cat_got != all || floor_got != all || inlined_got != all ||
            minimal_got != all) {
            state.SkipWithError("a block run did not deliver the file");
            return;
        }
        double mb = static_cast<double>(f.bytes.size()) / 1e6;
        state.SetIterationTime(door);
        state.counters["door_MBps"] = mb / door;
        state.counters["cat_MBps"] = mb / cat;
        state.counters["sz_rz_MBps"] = sz > 0 ? mb / sz : 0;
        state.counters["floor_MBps"] = mb / floor;
        state.counters["floor_inlined_MBps"] = mb / inlined;
        state.counters["minimal_chip_MBps"] = mb / minimal;
    }
    if (!bench::have_callgrind()) return;
    double door = block_instructions_per_byte(BLOCK_RUNS[0]);
    double floor = block_instructions_per_byte(BLOCK_RUNS[1]);
    state.counters["door_instr_per_byte"] = door;
    state.counters["floor_instr_per_byte"] = floor;
    state.counters["floor_inlined_instr_per_byte"] = block_instructions_per_byte(BLOCK_RUNS[2]);
    state.counters["door_over_floor_instr"] = floor > 0 ? door / floor : 0;
    state.counters["minimal_chip_instr_per_byte"] = block_instructions_per_byte(BLOCK_RUNS[3]);
    state.counters["sz_instr_per_byte"] = bench::sz_instructions_per_byte();
}

}  // namespace

BENCHMARK(BM_PutCharUnpaced);
BENCHMARK(BM_PortAccess)->Iterations(1);
BENCHMARK(BM_PortAccessTraced)->Iterations(1);
BENCHMARK(BM_PutBlock20M)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return bench::main_with_mode(argc, argv, BLOCK_RUN, block_run_alone);
}
