// The telnet decoder fed any bytes in one read and in pieces (the cuts taken
// from the input): the same data and the same replies come out either way,
// and the replies stay bounded by what came in.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/host/telnet.hpp"

namespace {

struct Decoded {
    std::vector<platform::RxChar> data;
    std::vector<uint8_t> reply;
};

bool same(const std::vector<platform::RxChar>& a, const std::vector<platform::RxChar>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].byte != b[i].byte || a[i].errors != b[i].errors) return false;
    return true;
}

Decoded decode(const uint8_t* p, size_t n, const std::vector<size_t>& cuts) {
    platform::Telnet t;
    Decoded d;
    std::vector<uint8_t> start;
    t.start(start);
    size_t at = 0;
    for (size_t cut : cuts) {
        t.decode(p + at, cut - at, d.data, d.reply);
        at = cut;
    }
    t.decode(p + at, n - at, d.data, d.reply);
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint32_t seed = data[0] * 2654435761u + 7;
    const uint8_t* p = data + 1;
    const size_t n = size - 1;
    std::vector<size_t> cuts;
    for (size_t i = 1; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        if ((seed >> 16) % 3 == 0) cuts.push_back(i);
    }
    Decoded whole = decode(p, n, {}), pieces = decode(p, n, cuts);
    if (!same(whole.data, pieces.data) || whole.reply != pieces.reply) std::abort();
    // Data never grows (CR NUL becomes CR, IAC IAC one byte); each reply
    // answers a command of at least three bytes with at most three.
    if (whole.data.size() > n || whole.reply.size() > n) std::abort();
    return 0;
}
