// Pipe codes and at-codes over any text, with and without ANSI: never past
// 255 characters, and without ANSI the result is never longer than the text.
#include <cstdint>
#include <cstdlib>

#include "runtime/codes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const runtime::HostColours host = {"\x1B[0;37m", "|15@X1F", "@X0F@X0F@", "\x1B[0;34m"};
    const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool ansi = data[0] & 1;
    platform::Text t(in);
    const std::size_t before = t.size();
    if (data[0] & 2) {
        runtime::apply_pipe_codes(t, ansi, host);
    } else {
        runtime::apply_at_codes(t, ansi, host);
    }
    if (t.size() > 255) std::abort();
    if (!ansi && t.size() > before) std::abort();
    return 0;
}
