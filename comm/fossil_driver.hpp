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

// Fills the device layer with this driver's operations (all but
// dev_start_transmit, which no operation on a FOSSIL port calls).
void install_fossil_driver(CommStack& cs);
// Start-up: installs the layer once.
void init_fossil_driver(CommStack& cs);

// The device-layer slots of this driver.
namespace fossil {

void dev_open_with_line(CommStack& cs, PortRecord*& port, uint8_t com_index, int32_t baud,
                        uint8_t parity, uint8_t data_bits, uint8_t stop_bits, uint16_t in_size,
                        uint16_t out_size, uint16_t options);
void dev_open(CommStack& cs, PortRecord*& port, uint8_t com_index, uint16_t in_size,
              uint16_t out_size);
void dev_close(CommStack& cs, PortRecord*& port);
void dev_set_line(CommStack& cs, PortRecord& port, int32_t baud, uint8_t parity, uint8_t data_bits,
                  uint8_t stop_bits);
void dev_get_line(CommStack& cs, PortRecord& port, int32_t& baud, uint8_t& parity,
                  uint8_t& data_bits, uint8_t& stop_bits, bool from_hardware);
void dev_set_modem(CommStack& cs, PortRecord& port, bool dtr, bool rts);
void dev_get_modem(CommStack& cs, PortRecord& port, bool& dtr, bool& rts);
void dev_get_char(CommStack& cs, PortRecord& port, uint8_t& b);
void dev_peek_char(CommStack& cs, PortRecord& port, uint8_t& b, uint16_t n);
void dev_put_char(CommStack& cs, PortRecord& port, uint8_t b);
bool dev_char_ready(CommStack& cs, PortRecord& port);
bool dev_transmit_ready(CommStack& cs, PortRecord& port);
void dev_send_break(CommStack& cs, PortRecord& port);
void dev_activate(CommStack& cs, PortRecord& port, bool set_vector);
void dev_deactivate(CommStack& cs, PortRecord& port, bool restore_vector);
void dev_save_state(CommStack& cs, PortRecord& port, UartState& state);
void dev_restore_state(CommStack& cs, PortRecord& port, const UartState& state);
uint8_t dev_line_status(CommStack& cs, PortRecord& port);
uint8_t dev_modem_status(CommStack& cs, PortRecord& port);
void dev_hw_flow(CommStack& cs, PortRecord& port, bool enable, uint16_t high, uint16_t low,
                 uint16_t options);
uint8_t dev_hw_flow_state(CommStack& cs, PortRecord& port);
void dev_sw_flow(CommStack& cs, PortRecord& port, bool enable, uint16_t xoff_threshold,
                 uint16_t xon_threshold, uint16_t options);
uint8_t dev_sw_flow_state(CommStack& cs, PortRecord& port);
void dev_sw_flow_chars(CommStack& cs, PortRecord& port, uint8_t xon, uint8_t xoff, bool resume);
void dev_buffer_status(CommStack& cs, PortRecord& port, uint16_t& in_free, uint16_t& out_free,
                       uint16_t& in_used, uint16_t& out_used);
void dev_flush(CommStack& cs, PortRecord& port, bool input, bool output);
void dev_set_port_address(CommStack& cs, uint8_t com_index, uint16_t base, uint8_t irq,
                          uint8_t vector);

}  // namespace fossil
}  // namespace comm
