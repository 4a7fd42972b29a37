// The door's send path in process: bytes through the port's output ring,
// the UART driver's interrupt handler and the chip model to a loop line,
// one at a time as the door's output routines hand them over.
//
//   build/bench/uart_bench
#include <benchmark/benchmark.h>

#include "tests/comm/uart_pc.hpp"

namespace {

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
        pc.dev().dev_put_char(*port, b++);
        if (far->from_uart.size() >= 65536) far->from_uart.clear();
    }
    state.SetBytesProcessed(state.iterations());
    pc.dev().dev_close(port);
}

}  // namespace

BENCHMARK(BM_PutCharUnpaced);

BENCHMARK_MAIN();
