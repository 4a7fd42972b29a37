// The door's own driver for 8250-family UARTs: it finds and types the chip,
// programs its registers, puts its interrupt handler on the port's IRQ
// through the 8259s, and moves bytes between the chip and the ring buffers
// of the port record. It fills every slot of the device layer.
#pragma once

#include <cstdint>

#include "comm/port.hpp"
#include "platform/pc/machine.hpp"

namespace comm {

struct CommStack;

// The 8250 family's registers as the 16550 datasheet names them: offsets from the
// base address, then the bits of each. The modem status and control bits
// and the line status bits the port object shares are in comm/port.hpp.
namespace uart_reg {
inline constexpr uint8_t RBR = 0, THR = 0, DLL = 0, IER = 1, DLM = 1, IIR = 2, FCR = 2, LCR = 3,
                         MCR = 4, LSR = 5, MSR = 6, SCR = 7;

// Interrupt enable register.
inline constexpr uint8_t IER_ERBFI = 0x01;   // received data available
inline constexpr uint8_t IER_ETBEI = 0x02;   // transmitter holding register empty
inline constexpr uint8_t IER_ELSI = 0x04;    // receiver line status
inline constexpr uint8_t IER_EDSSI = 0x08;   // modem status
inline constexpr uint8_t IER_UNUSED = 0xF0;  // read 0 on every part
inline constexpr uint8_t IER_RX_LINE_MODEM = IER_ERBFI | IER_ELSI | IER_EDSSI;
inline constexpr uint8_t IER_WITH_TX = IER_RX_LINE_MODEM | IER_ETBEI;

// Interrupt identification register.
inline constexpr uint8_t IIR_NO_INT = 0x01;  // no interrupt pending
inline constexpr uint8_t IIR_ID = 0x06;      // the pending cause, by priority:
inline constexpr uint8_t IIR_RLS = 0x06;     // receiver line status
inline constexpr uint8_t IIR_RDA = 0x04;     // received data (also the FIFO's time-out, with bit 3)
inline constexpr uint8_t IIR_THRE = 0x02;    // transmitter holding register empty
inline constexpr uint8_t IIR_MS = 0x00;      // modem status
inline constexpr uint8_t IIR_UNUSED = 0x30;  // read 0 on every part
inline constexpr uint8_t IIR_FIFOS = 0xC0;   // both set: working FIFOs on
inline constexpr uint8_t IIR_FIFO_SHIFT = 6;

// FIFO control register.
inline constexpr uint8_t FCR_OFF = 0x00;
inline constexpr uint8_t FCR_ENABLE = 0x01;
inline constexpr uint8_t FCR_TRIGGER_1 = 0x00, FCR_TRIGGER_4 = 0x40, FCR_TRIGGER_8 = 0x80,
                         FCR_TRIGGER_14 = 0xC0;

// Line control register.
inline constexpr uint8_t LCR_WLS = 0x03;  // word length: data bits - 5
inline constexpr uint8_t LCR_STB = 0x04;  // two stop bits
inline constexpr uint8_t LCR_PARITY_MASK = 0x38;
inline constexpr uint8_t LCR_PARITY_ODD = 0x08, LCR_PARITY_EVEN = 0x18, LCR_PARITY_MARK = 0x28,
                         LCR_PARITY_SPACE = 0x38;
inline constexpr uint8_t LCR_PARITY_SHIFT = 3;
inline constexpr uint8_t LCR_BREAK = 0x40, LCR_DLAB = 0x80;

// Modem control register (DTR, RTS and OUT2 in comm/port.hpp).
inline constexpr uint8_t MCR_OUT1 = 0x04;
inline constexpr uint8_t MCR_LOOP = 0x10;
inline constexpr uint8_t MCR_UNUSED = 0xE0;  // read 0 on every part

// Line status register (data ready, holding and transmitter empty in
// comm/port.hpp).
inline constexpr uint8_t LSR_OE = 0x02;  // overrun error
inline constexpr uint8_t LSR_PE = 0x04;  // parity error
inline constexpr uint8_t LSR_FE = 0x08;  // framing error
inline constexpr uint8_t LSR_BI = 0x10;  // break interrupt
inline constexpr uint8_t LSR_ERRORS = LSR_OE | LSR_PE | LSR_FE;

// Modem status register: the change bits the port keeps until the
// foreground takes them.
inline constexpr uint8_t MSR_DELTAS_KEPT = MSR_DCTS | MSR_DDSR | MSR_DDCD;

// What the scratch register is tried with: the 8250 has none.
inline constexpr uint8_t SCR_TEST = 0xF0;
}  // namespace uart_reg

// The 8259s.
inline constexpr uint16_t PIC1_COMMAND = 0x20, PIC1_MASK = 0x21;
inline constexpr uint16_t PIC2_COMMAND = 0xA0, PIC2_MASK = 0xA1;
inline constexpr uint8_t PIC_EOI = 0x20;            // non-specific end of interrupt
inline constexpr uint8_t PIC_CASCADE_IRQ = 2;       // the second controller on the first
inline constexpr uint8_t PIC_SECOND_FIRST_IRQ = 8;  // IRQ 8..15 on the second
inline constexpr uint8_t PIC_IRQ_BASE_VECTOR = 0x08, PIC2_IRQ_BASE_VECTOR = 0x70;

// Software flow options (dev_sw_flow).
inline constexpr uint8_t SW_FLOW_RECEIVE = 0x01;   // send XOFF/XON as the input ring fills and empties
inline constexpr uint8_t SW_FLOW_TRANSMIT = 0x02;  // obey the caller's XOFF/XON

// What uart_type answers.
enum UartKind : uint8_t {
    UART_NONE = 0,
    UART_8250B = 1,   // no scratch register
    UART_16450 = 2,   // no FIFOs
    UART_16550 = 3,   // FIFOs that do not work
    UART_16550A = 4,  // working FIFOs
};
const char* uart_type_name(uint8_t type);

inline constexpr int COM_PORT_COUNT = 8;  // COM1..COM8, com_index 0..7
inline constexpr int UART_HANDLER_SLOTS = 8;

// The port addresses as the machine ships them, COM1..COM8.
inline constexpr uint16_t COM_BASES[COM_PORT_COUNT] = {0x3F8,  0x2F8,  0x3E8,  0x2E8,
                                                       0x4220, 0x4228, 0x5220, 0x5228};
inline constexpr uint8_t COM_IRQS[COM_PORT_COUNT] = {4, 3, 4, 3, 3, 3, 3, 3};
inline constexpr uint8_t COM_VECTORS[COM_PORT_COUNT] = {0x0C, 0x0B, 0x0C, 0x0B,
                                                        0x0B, 0x0B, 0x0B, 0x0B};
// COM3 and COM4: where some machines put them, and where most do.
inline constexpr uint16_t COM34_ALT_BASES[2] = {0x3220, 0x3228};
inline constexpr uint8_t COM34_ALT_IRQS[2] = {3, 3};
inline constexpr uint8_t COM34_ALT_VECTORS[2] = {0x0B, 0x0B};
inline constexpr uint16_t COM34_STD_BASES[2] = {0x3E8, 0x2E8};
inline constexpr uint8_t COM34_STD_IRQS[2] = {4, 3};
inline constexpr uint8_t COM34_STD_VECTORS[2] = {0x0C, 0x0B};

// com34_address_mode: which addresses COM3 and COM4 get when opened.
enum Com34Mode : uint8_t {
    COM34_ALTERNATIVE = 0,
    COM34_STANDARD = 1,
    COM34_PROBE = 2,   // the alternative set where machine_probe says so
    COM34_AS_SET = 3,  // the tables as dev_set_port_address left them
};

// The driver's own state, owned by the comm stack. The address tables start
// as the machine ships them; dev_set_port_address changes them.
struct UartDriverState {
    uint16_t base[COM_PORT_COUNT] = {COM_BASES[0], COM_BASES[1], COM_BASES[2], COM_BASES[3],
                                     COM_BASES[4], COM_BASES[5], COM_BASES[6], COM_BASES[7]};
    uint8_t irq[COM_PORT_COUNT] = {COM_IRQS[0], COM_IRQS[1], COM_IRQS[2], COM_IRQS[3],
                                   COM_IRQS[4], COM_IRQS[5], COM_IRQS[6], COM_IRQS[7]};
    uint8_t vector[COM_PORT_COUNT] = {COM_VECTORS[0], COM_VECTORS[1], COM_VECTORS[2],
                                      COM_VECTORS[3], COM_VECTORS[4], COM_VECTORS[5],
                                      COM_VECTORS[6], COM_VECTORS[7]};
    uint8_t com34_address_mode = COM34_PROBE;
    bool slot_in_use[UART_HANDLER_SLOTS] = {};  // slot j at [j - 1]
    // The UART type of the port in slot j, found at open.
    uint8_t slot_type[UART_HANDLER_SLOTS] = {};
    // The interrupt entry points; entry j serves slot j.
    platform::Vector entry[UART_HANDLER_SLOTS] = {};
};

// --- set-up -------------------------------------------------------------------
uint8_t uart_type(CommStack& cs, uint16_t base, bool test_presence);
bool fifo_on(CommStack& cs, uint16_t base);
void set_fifo(CommStack& cs, uint16_t base, bool enable, uint8_t level);
// The base address dev_open uses for a port number (for COM3 and COM4 the
// address set com34_address_mode picks, which it also loads into the
// tables); 0 for a port number beyond COM8.
uint16_t uart_port_base(CommStack& cs, uint8_t com_index);
// The driver: its operations fill every slot of the device layer; its
// start frees every handler slot and prepares the entry points.
extern const Driver UART_DRIVER;

// The device-layer slots of this driver.
namespace uart {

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
void dev_activate(CommStack& cs, PortRecord& port, bool set_vector);
void dev_deactivate(CommStack& cs, PortRecord& port, bool restore_vector);
void dev_save_state(CommStack& cs, PortRecord& port, UartState& state);
void dev_restore_state(CommStack& cs, PortRecord& port, const UartState& state);
void dev_set_port_address(CommStack& cs, uint8_t com_index, uint16_t base, uint8_t irq,
                          uint8_t vector);

// The data path.
void dev_get_char(CommStack& cs, PortRecord& port, uint8_t& b);
void dev_peek_char(CommStack& cs, PortRecord& port, uint8_t& b, uint16_t n);
void dev_put_char(CommStack& cs, PortRecord& port, uint8_t b);
void dev_start_transmit(CommStack& cs, PortRecord& port);
bool dev_char_ready(CommStack& cs, PortRecord& port);
bool dev_transmit_ready(CommStack& cs, PortRecord& port);
void dev_send_break(CommStack& cs, PortRecord& port);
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

// Shared by the two halves of the driver.
// Starts the next queued byte unless flow control holds the transmitter.
void send_next_queued(CommStack& cs, PortRecord& port);
// Waits for the holding register, at most TX_WAIT_TICKS, and writes b;
// false when the wait ran out and b was not written.
constexpr int32_t TX_WAIT_TICKS = 2;
bool send_direct(CommStack& cs, PortRecord& port, uint8_t b);
// Fills the driver state's eight interrupt entry points.
void prepare_entry_points(CommStack& cs);

}  // namespace uart
}  // namespace comm
