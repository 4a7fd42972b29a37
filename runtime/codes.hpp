// Colour codes in door texts and display files: pipe codes ("|" and two
// decimal digits) and at-codes ("@X" and two hexadecimal digits, background
// and foreground), turned into ANSI sequences. Without ANSI the codes are
// removed, so the text reads cleanly on a plain terminal.
#pragma once

#include <array>

#include "platform/dos/text.hpp"

namespace runtime {

// The host's colour sequences 1-4 (normal, bright blue, bright white, blue),
// complete ANSI sequences inserted as they are stored.
using HostColours = std::array<platform::PText<10>, 4>;

void apply_pipe_codes(platform::Text& text, bool ansi_output, const HostColours& host);
void apply_at_codes(platform::Text& text, bool ansi_output, const HostColours& host);

// The sequence of at-code b f (b 0-9, f 0-15); empty when it has none.
platform::Text at_code_sequence(int b, int f, const HostColours& host);

}  // namespace runtime
