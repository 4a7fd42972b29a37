// The port object: one open serial line (`PortRecord`), and the table of
// operations (`DeviceLayer`) through which every port operation reaches the
// driver installed last. Both are plain records: a port record lives in the
// door's heap and may be swapped out and back byte for byte.
#pragma once

#include <cstdint>
#include <tuple>

#include "comm/proc.hpp"
#include "comm/timers.hpp"
#include "platform/pc/machine.hpp"

namespace comm {

struct CommStack;

// Port option bits.
inline constexpr uint16_t PORT_DELIMITED_1 = 0x0001;       // reserved: delimited reads
inline constexpr uint16_t PORT_DELIMITED_2 = 0x0002;       // reserved: delimited reads
inline constexpr uint16_t PORT_WRITE_PARTIAL = 0x0004;     // put as much as fits, not nothing
inline constexpr uint16_t PORT_DELIMITED_3 = 0x0008;       // reserved: delimited reads
inline constexpr uint16_t PORT_RESTORE_ON_CLOSE = 0x0010;  // restore the registers found at open
inline constexpr uint16_t PORT_DROP_ON_CLOSE = 0x0020;     // DTR and RTS drop at close
inline constexpr uint16_t PORT_RAISE_ON_OPEN = 0x0040;     // open with line raises DTR and RTS
inline constexpr uint16_t PORT_SECOND_PIC = 0x1000;        // internal: IRQ on the second 8259
inline constexpr uint16_t PORT_FOSSIL_WAIT_SEND = 0x2000;
inline constexpr uint16_t PORT_FOSSIL_EXACT_FREE = 0x4000;
inline constexpr uint16_t PORT_FOSSIL_ONE_SHORT = 0x8000;
inline constexpr uint16_t UART_DEFAULT_OPTIONS = 0x0077;
inline constexpr uint16_t FOSSIL_DEFAULT_OPTIONS = 0xA077;

inline constexpr int PORT_TABLE_SIZE = 36;  // entries 1..36
inline constexpr int UART_TABLE_LAST = 8;   // UART ports take 1..8, FOSSIL ports 9..36

// Parity codes.
enum Parity : uint8_t { PARITY_NONE = 0, PARITY_ODD, PARITY_EVEN, PARITY_MARK, PARITY_SPACE };

// Modem status bits (by the 16550 datasheet's names): the changes of CTS,
// DSR and DCD, then the lines.
inline constexpr uint8_t MSR_DCTS = 0x01;
inline constexpr uint8_t MSR_DDSR = 0x02;
inline constexpr uint8_t MSR_DDCD = 0x08;
inline constexpr uint8_t MSR_CTS = 0x10;
inline constexpr uint8_t MSR_DSR = 0x20;
inline constexpr uint8_t MSR_RI = 0x40;
inline constexpr uint8_t MSR_DCD = 0x80;
// Modem control bits.
inline constexpr uint8_t MCR_DTR = 0x01;
inline constexpr uint8_t MCR_RTS = 0x02;
inline constexpr uint8_t MCR_OUT2 = 0x08;
// Line status bits: data ready, transmitter holding register empty,
// transmitter empty.
inline constexpr uint8_t LSR_DR = 0x01;
inline constexpr uint8_t LSR_THRE = 0x20;
inline constexpr uint8_t LSR_TEMT = 0x40;

// The UART registers and the IRQ's interrupt vector, as found at open or
// saved around a suspension.
struct UartState {
    uint8_t ier = 0;
    uint8_t mcr = 0;
    uint8_t lcr = 0;
    uint8_t divisor_low = 0;
    uint8_t divisor_high = 0;
    uint8_t fifo_state = 0;
    platform::Vector vector{};
};

struct PortRecord;

using ErrorHook = void (*)(void* owner, uint16_t& code);

struct PortRecord {
    uint16_t base;
    uint16_t options;
    uint16_t in_size;
    uint16_t in_count;
    uint16_t out_size;
    uint16_t out_count;
    uint16_t overflow_count;
    uint16_t xoff_threshold;
    uint16_t xon_threshold;
    uint16_t hw_high_threshold;
    uint16_t hw_low_threshold;
    int32_t baud;
    uint8_t* in_buffer;
    uint8_t* in_head;
    uint8_t* in_tail;
    uint8_t* in_end;
    uint8_t* out_buffer;
    uint8_t* out_head;
    uint8_t* out_tail;
    uint8_t* out_end;
    uint8_t* extra_buffer;
    uint8_t* extra_head;
    uint8_t* extra_tail;
    uint8_t com_index;
    uint8_t vector;
    uint8_t irq;
    uint8_t ier_value;
    uint8_t table_index;
    uint8_t handler_slot;
    uint8_t modem_status;
    uint8_t modem_control;
    uint8_t line_status;
    uint8_t line_control;
    uint8_t sw_flow_options;
    bool xoff_received;
    bool xoff_sent;
    uint8_t xon_char;
    uint8_t xoff_char;
    bool break_received;
    bool transmitter_idle;
    bool buffered_output;
    bool tx_interrupt_armed;
    bool own_buffers;
    bool extra_buffer_allocated;
    bool no_ier_rearm;
    uint8_t parity;
    uint8_t data_bits;
    uint8_t stop_bits;
    uint8_t last_received;
    uint8_t tx_blocked;  // 0 no, 1 hardware flow, 2 XOFF
    uint8_t tx_active_levels;
    uint8_t tx_flow_mask;
    uint8_t rx_active_levels;
    uint8_t rx_flow_mask;
    bool rx_held;
    bool plain_codes;
    Proc<void(PortRecord*&)> close_proc;
    ErrorHook error_hook;
    void* hook_owner;
    Proc<bool()> abort_check;
    UartState saved_state;
};

// The defaults every new port record gets: an error hook that does nothing
// and an abort check that never aborts.
void default_error_hook(void* owner, uint16_t& code);
bool default_abort_check(void* owner);
inline constexpr Proc<bool()> DEFAULT_ABORT_CHECK{&default_abort_check, nullptr};
// A newly opened port's flow control, the same for either driver: none in
// either direction, nothing held, the usual XON and XOFF characters.
void reset_flow_control(PortRecord& p);

// The operation slots, in their order. Every port operation reaches the
// installed driver through these.
struct DeviceLayer {
    Proc<void(PortRecord*& port, uint8_t com_index, int32_t baud, uint8_t parity, uint8_t data_bits,
              uint8_t stop_bits, uint16_t in_size, uint16_t out_size, uint16_t options)>
        dev_open_with_line;
    Proc<void(PortRecord*& port, uint8_t com_index, uint16_t in_size, uint16_t out_size)> dev_open;
    Proc<void(PortRecord*& port)> dev_close;
    Proc<void(PortRecord& port, int32_t baud, uint8_t parity, uint8_t data_bits, uint8_t stop_bits)>
        dev_set_line;
    Proc<void(PortRecord& port, int32_t& baud, uint8_t& parity, uint8_t& data_bits,
              uint8_t& stop_bits, bool from_hardware)>
        dev_get_line;
    Proc<void(PortRecord& port, bool dtr, bool rts)> dev_set_modem;
    Proc<void(PortRecord& port, bool& dtr, bool& rts)> dev_get_modem;
    Proc<void(PortRecord& port, uint8_t& b)> dev_get_char;
    Proc<void(PortRecord& port, uint8_t& b, uint16_t n)> dev_peek_char;
    Proc<void(PortRecord& port, uint8_t b)> dev_put_char;
    Proc<void(PortRecord& port)> dev_start_transmit;
    Proc<bool(PortRecord& port)> dev_char_ready;
    Proc<bool(PortRecord& port)> dev_transmit_ready;
    Proc<void(PortRecord& port)> dev_send_break;
    Proc<void(PortRecord& port, bool set_vector)> dev_activate;
    Proc<void(PortRecord& port, bool restore_vector)> dev_deactivate;
    Proc<void(PortRecord& port, UartState& state)> dev_save_state;
    Proc<void(PortRecord& port, const UartState& state)> dev_restore_state;
    Proc<void(PortRecord& port, uint16_t code)> dev_report_error;
    Proc<uint8_t(PortRecord& port)> dev_line_status;
    Proc<uint8_t(PortRecord& port)> dev_modem_status;
    Proc<void(PortRecord& port, bool enable, uint16_t high, uint16_t low, uint16_t options)>
        dev_hw_flow;
    Proc<uint8_t(PortRecord& port)> dev_hw_flow_state;
    Proc<void(PortRecord& port, bool enable, uint16_t xoff_threshold, uint16_t xon_threshold,
              uint16_t options)>
        dev_sw_flow;
    Proc<uint8_t(PortRecord& port)> dev_sw_flow_state;
    Proc<void(PortRecord& port, uint8_t xon, uint8_t xoff, bool resume)> dev_sw_flow_chars;
    Proc<void(PortRecord& port, uint16_t& in_free, uint16_t& out_free, uint16_t& in_used,
              uint16_t& out_used)>
        dev_buffer_status;
    Proc<void(PortRecord& port, bool input, bool output)> dev_flush;
    Proc<void(uint8_t com_index, uint16_t base, uint8_t irq, uint8_t vector)> dev_set_port_address;
};

// Every slot of the layer in its order, for what is done to each alike.
inline constexpr auto DEVICE_SLOTS =
    std::tuple{&DeviceLayer::dev_open_with_line,  &DeviceLayer::dev_open,
               &DeviceLayer::dev_close,           &DeviceLayer::dev_set_line,
               &DeviceLayer::dev_get_line,        &DeviceLayer::dev_set_modem,
               &DeviceLayer::dev_get_modem,       &DeviceLayer::dev_get_char,
               &DeviceLayer::dev_peek_char,       &DeviceLayer::dev_put_char,
               &DeviceLayer::dev_start_transmit,  &DeviceLayer::dev_char_ready,
               &DeviceLayer::dev_transmit_ready,  &DeviceLayer::dev_send_break,
               &DeviceLayer::dev_activate,        &DeviceLayer::dev_deactivate,
               &DeviceLayer::dev_save_state,      &DeviceLayer::dev_restore_state,
               &DeviceLayer::dev_report_error,    &DeviceLayer::dev_line_status,
               &DeviceLayer::dev_modem_status,    &DeviceLayer::dev_hw_flow,
               &DeviceLayer::dev_hw_flow_state,   &DeviceLayer::dev_sw_flow,
               &DeviceLayer::dev_sw_flow_state,   &DeviceLayer::dev_sw_flow_chars,
               &DeviceLayer::dev_buffer_status,   &DeviceLayer::dev_flush,
               &DeviceLayer::dev_set_port_address};
static_assert(std::tuple_size_v<decltype(DEVICE_SLOTS)> * sizeof(Proc<void()>) ==
                  sizeof(DeviceLayer),
              "a slot of the layer is missing from DEVICE_SLOTS");

// f(slot) for each slot of d.
template <class F>
void for_each_slot(DeviceLayer& d, F&& f) {
    std::apply([&](auto... slot) { (f(d.*slot), ...); }, DEVICE_SLOTS);
}
// f(slot, same slot of from) for each slot of d.
template <class F>
void for_each_slot(DeviceLayer& d, const DeviceLayer& from, F&& f) {
    std::apply([&](auto... slot) { (f(d.*slot, from.*slot), ...); }, DEVICE_SLOTS);
}

// A driver as the comm stack knows it: the constant table of its
// operations, a plain function for each slot that installing the driver
// binds to the stack (a slot left empty keeps what the layer held), and
// what the driver does once, after its operations are in place.
struct Driver {
    DeviceLayer operations;
    void (*start)(CommStack& cs);
};

}  // namespace comm
