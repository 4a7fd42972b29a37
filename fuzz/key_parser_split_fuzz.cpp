// The terminal key parser fed any bytes in one read and in pieces (the cuts
// taken from the input): the same keys come out either way.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/pc/keys.hpp"

namespace {

std::vector<platform::PcKey> keys_of(std::string_view bytes, const std::vector<size_t>& cuts) {
    platform::KeyParser p;
    std::vector<platform::PcKey> out;
    size_t at = 0;
    // All at one moment: no pause between the pieces decides anything.
    for (size_t cut : cuts) {
        p.feed(bytes.substr(at, cut - at), 1000, out);
        at = cut;
    }
    p.feed(bytes.substr(at), 1000, out);
    p.finish(out);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte seeds where the cuts fall; the rest is what was typed.
    uint32_t seed = data[0] * 2654435761u + 1;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<size_t> cuts;
    for (size_t i = 1; i < bytes.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        if ((seed >> 16) % 3 == 0) cuts.push_back(i);
    }
    if (keys_of(bytes, {}) != keys_of(bytes, cuts)) std::abort();
    return 0;
}
