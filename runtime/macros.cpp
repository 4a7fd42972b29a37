#include "runtime/macros.hpp"

namespace runtime {

using platform::Text;

int match_macro(std::string_view s) {
    // The token: up to 21 characters after the "@", ending with the first
    // "@" collected, upper-cased.
    platform::PText<21> token;
    for (std::size_t i = 1; i < s.size() && token.size() < 21; ++i) {
        char c = s[i];
        token.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
        if (c == '@') break;
    }
    for (int k = 0; k < MACRO_COUNT; ++k) {
        if (token.view() == MACRO_NAMES[k]) return k;
    }
    return -1;
}

void expand_text_macros(Text& text, MacroValues& values) {
    for (int round = 0; round < MAX_MACRO_REPLACEMENTS; ++round) {
        std::size_t p = text.find('@');
        if (p == std::string_view::npos) return;
        int k = match_macro(text.substr(p));
        if (k < 0) return;
        Text value = values.macro_value(static_cast<Macro>(k));
        Text result(text.substr(0, p));
        result += value;
        result += text.substr(p + 1 + MACRO_NAMES[k].size());
        text = result;
    }
}

std::string_view ratio_type_text(uint16_t type) {
    static constexpr std::string_view WORDS[] = {"files+bytes", "files only", "bytes only",
                                                 "disabled"};
    return type < 4 ? WORDS[type] : "unknown";
}

}  // namespace runtime
