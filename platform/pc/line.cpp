/*
 * Moves characters through the shared Far record, returning false for empty input or full output.
 */
#include "platform/pc/line.hpp"

namespace platform {

bool LoopLine::read(uint8_t& byte, uint8_t& errors) {
    if (far_->to_uart.empty()) return false;
    byte = far_->to_uart.front().byte;
    errors = far_->to_uart.front().errors;
    far_->to_uart.pop_front();
    return true;
}

bool LoopLine::write_byte(uint8_t byte) {
    if (far_->from_uart.size() >= far_->capacity) return false;
    far_->from_uart.push_back(byte);
    return true;
}

void LoopLine::set_outputs(bool dtr, bool rts) {
    // Compared before the stored level is replaced, so setting DTR low twice counts once.
    if (far_->dtr && !dtr) ++far_->hangups;
    far_->dtr = dtr;
    far_->rts = rts;
}

}  // namespace platform
