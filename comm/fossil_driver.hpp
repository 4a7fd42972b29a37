// The device layer over a resident FOSSIL driver: every port operation is a
// call of INT 14h. The FOSSIL driver keeps the buffers and runs the
// interrupts, so a FOSSIL port's record has no rings and writes go to the
// driver byte by byte. Operations the FOSSIL interface does not offer
// report code 18911.
#pragma once

#include <cstdint>

#include "comm/port.hpp"

namespace comm {

struct CommStack;

// The INT 14h functions the layer calls.
namespace fossil_fn {
inline constexpr uint8_t SET_RATE = 0x00, SEND_WAIT = 0x01, RECEIVE_WAIT = 0x02, STATUS = 0x03,
                         INIT = 0x04, SET_DTR = 0x06, PURGE_OUTPUT = 0x09, PURGE_INPUT = 0x0A,
                         SEND_NO_WAIT = 0x0B, PEEK = 0x0C, FLOW_CONTROL = 0x0F, DRIVER_INFO = 0x1B;
}  // namespace fossil_fn
inline constexpr uint16_t FOSSIL_SIGNATURE = 0x1954;
inline constexpr uint8_t FOSSIL_INTERRUPT = 0x14;
// Function 0Fh bits.
inline constexpr uint8_t FOSSIL_OBEY_XON = 0x01, FOSSIL_CTS_RTS = 0x02, FOSSIL_SEND_XON = 0x08;
// FOSSIL ports take the port table's entries 9..36.
inline constexpr int FOSSIL_TABLE_FIRST = UART_TABLE_LAST + 1;

// The rate code of function 00h for a bit rate; -1 when it has none.
int fossil_rate_code(int32_t baud);

// The driver: its operations fill every slot of the device layer but
// dev_start_transmit, which no operation on a FOSSIL port calls.
extern const Driver FOSSIL_DRIVER;

}  // namespace comm
