// The Z-Modem header decoder over any bytes from the line: it keeps its
// state in range, reads only what is waiting, and decodes the same headers
// (and the same cancel) whether the bytes come all at once or in pieces of
// any size, since it must keep its place between calls.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "comm/comm_stack.hpp"
#include "comm/fossil_driver.hpp"
#include "comm/zmodem.hpp"
#include "platform/dos/rtl.hpp"
#include "platform/pc/machine.hpp"

namespace {

// A port whose input is the bytes of the test, handed out up to a limit.
struct FuzzLine {
    const uint8_t* data = nullptr;
    size_t size = 0, pos = 0, limit = 0;
};

bool char_ready(void* line, comm::PortRecord&) {
    auto* l = static_cast<FuzzLine*>(line);
    return l->pos < l->limit;
}
void get_char(void* line, comm::PortRecord&, uint8_t& b) {
    auto* l = static_cast<FuzzLine*>(line);
    if (l->pos >= l->limit) std::abort();  // read with nothing waiting
    b = l->data[l->pos++];
}

struct Decoded {
    uint8_t type;
    uint8_t data[4];
    bool operator==(const Decoded& o) const {
        return type == o.type && std::memcmp(data, o.data, 4) == 0;
    }
};

struct Outcome {
    std::vector<Decoded> headers;
    bool cancelled = false;
    uint16_t errors = 0;
};

Outcome decode(const uint8_t* data, size_t size, size_t piece) {
    static platform::Machine machine(platform::Clock::virtual_at(0));
    static platform::Rtl rtl(machine);
    static comm::CommStack cs(machine, rtl);
    static bool started = false;
    if (!started) {
        rtl.init_heap(0x10000, 0x90000);
        cs.init({&comm::FOSSIL_DRIVER, &comm::UART_DRIVER});
        started = true;
    }
    FuzzLine line{data, size, 0, 0};
    cs.dev().dev_char_ready = {&char_ready, &line};
    cs.dev().dev_get_char = {&get_char, &line};
    comm::PortRecord port{};
    comm::ProtocolRecord engine{};
    engine.port = &port;
    comm::ZmodemRecord z{};
    z.protocol = &engine;
    Outcome out;
    while (line.limit < size) {
        line.limit = std::min(size, line.limit + piece);
        while (line.pos < line.limit) {
            size_t before = line.pos;
            comm::receive_header(cs, z);
            if (z.header_state > comm::HS_COMPLETE) std::abort();
            uint16_t s = comm::base_code(cs.get_comm_status());
            if (z.header_state == comm::HS_COMPLETE) {
                if (s != comm::HEADER_RECEIVED) std::abort();
                Decoded d{z.rx_type, {}};
                std::memcpy(d.data, z.rx_data, 4);
                out.headers.push_back(d);
                z.header_state = comm::HS_IDLE;
            } else if (s == comm::TRANSFER_CANCELLED) {
                out.cancelled = true;
                out.errors = engine.total_errors;
                return out;
            } else if (line.pos == before && s == comm::HEADER_PENDING) {
                std::abort();  // bytes waiting, none taken
            }
        }
    }
    out.errors = engine.total_errors;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t piece = data[0] % 16 + 1;
    Outcome whole = decode(data + 1, size - 1, size);
    Outcome pieces = decode(data + 1, size - 1, piece);
    if (whole.headers != pieces.headers) std::abort();
    if (whole.cancelled != pieces.cancelled) std::abort();
    if (whole.errors != pieces.errors) std::abort();
    return 0;
}
