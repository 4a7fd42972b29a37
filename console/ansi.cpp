/*
 * Splits a PC text attribute from the top bit down into blink, bright and colour and spells them
 * as ANSI text: 140 gives ESC [5;1;31. Backgrounds are built separately.
 */
#include "console/ansi.hpp"

namespace console {

platform::PText<20> ansi_foreground(uint8_t attribute) {
    platform::PText<20> s("\x1B[");
    int rest = attribute;
    if (rest >= 128) {
        s += "5;";
        rest -= 128;
    } else {
        s += "0;";
    }
    if (rest > 7) {
        s += "1;";
        rest -= 8;
    }
    s += '3';
    s += ansi_digit(rest);
    return s;
}

platform::PText<20> ansi_background(uint8_t colour, bool continued) {
    platform::PText<20> s(continued ? ";4" : "\x1B[4");
    s += ansi_digit(colour);
    return s;
}

}  // namespace console
