// The Hayes modem behind the caller's port. The door only ever hangs it up,
// by dropping DTR for a moment; it sends no commands and reads no answers.
#pragma once

#include <cstdint>

#include "comm/port.hpp"

namespace comm {

struct CommStack;

// How long DTR stays low for a hang-up (about 0.44 s).
inline constexpr int32_t HANGUP_DTR_TICKS = 8;

// One per open port, in the door's heap.
struct ModemRecord {
    PortRecord* port;
    int32_t connect_rate;  // bits per second as last known; 0 after a hang-up
};

// A new record on port, or none (8 reported to the port) without memory.
void modem_init(CommStack& cs, ModemRecord*& handle, PortRecord& port);
// Releases the record; an empty handle is left alone.
void modem_done(CommStack& cs, ModemRecord*& handle);
// Drops DTR for HANGUP_DTR_TICKS and raises it again; RTS stays as it is.
void modem_hang_up(CommStack& cs, ModemRecord* handle);

}  // namespace comm
