// The macro engine over any text, with values taken from the input (so
// values may name macros, themselves included): it always ends, and the
// text stays within 255 characters.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "runtime/macros.hpp"

namespace {

struct InputValues : runtime::MacroValues {
    std::vector<std::string_view> values;
    int asked = 0;
    platform::Text macro_value(runtime::Macro m) override {
        ++asked;
        if (values.empty()) return {};
        return values[static_cast<std::size_t>(m) % values.size()];
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // The text, then the values, separated by NUL bytes.
    InputValues v;
    std::size_t cut = in.find('\0');
    std::string_view text = in.substr(0, cut);
    while (cut != std::string_view::npos) {
        std::size_t next = in.find('\0', cut + 1);
        v.values.push_back(
            in.substr(cut + 1, next == std::string_view::npos ? next : next - cut - 1));
        cut = next;
    }
    platform::Text t(text);
    runtime::expand_text_macros(t, v);
    if (t.size() > 255 || v.asked > runtime::MAX_MACRO_REPLACEMENTS) std::abort();
    return 0;
}
