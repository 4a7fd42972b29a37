// A register-level model of the 8250 family of UARTs (8250, 16450, 16550,
// 16550A) on the machine's I/O bus, driving a line backend. The chip's
// interrupt output is wired to an IRQ of the 8259s (OUT2 gates it, as on
// the PC's serial card); cards may share the IRQ.
//
// Unpaced, a character written to the chip leaves when the machine next
// services its devices (and at once while it does, so the driver's handler
// drains its ring in one interrupt, a byte per transmitter-empty cause).
// Paced, it leaves when its time on the line at the programmed rate has
// passed; the machine wakes for that in bursts, and every character time
// since the last service is played then, the handler run at each.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/pc/line.hpp"
#include "platform/pc/machine.hpp"

namespace platform {

enum class UartType : uint8_t { uart8250, uart16450, uart16550, uart16550A };

struct UartConfig {
    UartType type = UartType::uart16550A;
    std::optional<uint32_t> baud;  // the chip's rate at power-on
    bool pace = false;             // characters leave at the programmed rate
};

// Register offsets and bits, by the 16550 datasheet's names.
namespace uart_reg {
constexpr uint8_t RBR = 0, THR = 0, IER = 1, IIR = 2, FCR = 2, LCR = 3, MCR = 4, LSR = 5, MSR = 6,
                  SCR = 7;
// Interrupts enabled: received data, transmitter holding register empty,
// receiver line status, modem status.
constexpr uint8_t IER_ERBFI = 0x01, IER_ETBEI = 0x02, IER_ELSI = 0x04, IER_EDSSI = 0x08;
constexpr uint8_t IER_CAUSES = IER_ERBFI | IER_ETBEI | IER_ELSI | IER_EDSSI;
// Word length (data bits - 5), stop bits, parity enable, even and stick
// parity; the frame is the six together.
constexpr uint8_t LCR_WLS = 0x03, LCR_STB = 0x04, LCR_PEN = 0x08, LCR_EPS = 0x10, LCR_STICK = 0x20;
constexpr uint8_t LCR_FRAME = LCR_WLS | LCR_STB | LCR_PEN | LCR_EPS | LCR_STICK;
constexpr uint8_t LCR_BREAK = 0x40, LCR_DLAB = 0x80;
constexpr uint8_t MCR_DTR = 0x01, MCR_RTS = 0x02, MCR_OUT1 = 0x04, MCR_OUT2 = 0x08, MCR_LOOP = 0x10;
constexpr uint8_t MCR_BITS = MCR_DTR | MCR_RTS | MCR_OUT1 | MCR_OUT2 | MCR_LOOP;
constexpr uint8_t LSR_DR = 0x01, LSR_OE = 0x02, LSR_PE = 0x04, LSR_FE = 0x08, LSR_BI = 0x10,
                  LSR_THRE = 0x20, LSR_TEMT = 0x40, LSR_FIFO_ERROR = 0x80;
constexpr uint8_t MSR_DCTS = 0x01, MSR_DDSR = 0x02, MSR_TERI = 0x04, MSR_DDCD = 0x08,
                  MSR_CTS = 0x10, MSR_DSR = 0x20, MSR_RI = 0x40, MSR_DCD = 0x80;
// No interrupt pending, else the cause: modem status, transmitter holding
// register empty, received data available, receiver line status, character
// time-out indication.
constexpr uint8_t IIR_NO_INT = 0x01, IIR_MS = 0x00, IIR_THRE = 0x02, IIR_RDA = 0x04, IIR_RLS = 0x06,
                  IIR_CTI = 0x0C;
constexpr uint8_t IIR_FIFOS_16550 = 0x80, IIR_FIFOS = 0xC0;  // FIFOs on, as each part shows it
constexpr uint8_t FCR_ENABLE = 0x01, FCR_RCVR_RESET = 0x02, FCR_XMIT_RESET = 0x04;
}  // namespace uart_reg

// The chip's FIFOs: at most N entries, no allocation.
template <class T, size_t N>
class SmallFifo {
  public:
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    void clear() { count_ = 0; }
    T& front() { return buf_[head_]; }
    T& back() { return buf_[(head_ + count_ - 1) % N]; }
    const T& operator[](size_t i) const { return buf_[(head_ + i) % N]; }
    void push_back(const T& v) {
        if (count_ == N) return;
        buf_[(head_ + count_) % N] = v;
        ++count_;
    }
    void pop_front() {
        if (count_ == 0) return;
        head_ = (head_ + 1) % N;
        --count_;
    }

  private:
    T buf_[N]{};
    size_t head_ = 0, count_ = 0;
};

class Uart final : public IoHandler, public Device {
  public:
    static constexpr uint32_t CLOCK_BPS = 115200;  // rate of divisor 1
    static constexpr size_t FIFO_SIZE = 16;
    // Paced, the machine wakes for the transmitter at most this often: the
    // characters meanwhile leave together, each at its own time.
    static constexpr int64_t PACE_BURST_US = 2000;

    // irq: the 8259 input the chip's interrupt output is wired to (none: -1).
    Uart(Machine& m, uint16_t base, std::unique_ptr<Line> line, UartConfig config, int irq = -1);
    ~Uart() override;
    Uart(const Uart&) = delete;
    Uart& operator=(const Uart&) = delete;

    uint8_t io_in(uint16_t port) override { return IN[(port - base_) & 7](this, port); }
    void io_out(uint16_t port, uint8_t value) override { OUT[(port - base_) & 7](this, port, value); }
    // Puts the eight registers on the bus, each reached through its own
    // routines: a driver's access costs no decoding of the address.
    void map_registers();

    void service() override;
    void wait_handles(WaitList& handles) override;
    bool busy() const override;
    int64_t next_event_us() const override;

    uint16_t base() const { return base_; }
    // What the trace calls the chip ("COM1"; default "UART").
    void set_name(const char* name) { name_ = name; }
    // A register by its datasheet name, as the divisor latch bit selects it.
    PortName port_name(uint16_t port, bool out) const;
    UartType type() const { return config_.type; }
    Line& line() { return *line_; }
    // The interrupt output (after the OUT2 gate).
    bool irq_level() const { return irq_level_; }
    uint16_t divisor() const { return divisor_; }
    uint32_t bps() const { return CLOCK_BPS / (divisor_ ? divisor_ : 65536u); }
    // One character's time on the line at the programmed rate and frame.
    int64_t char_time_ns() const;

  private:
    // One register's read and write as the bus calls them; the registers a
    // driver's handler uses for every byte take the short way while the
    // line is open.
    template <uint8_t R>
    static uint8_t in_reg(void* ctx, uint16_t port);
    template <uint8_t R>
    static void out_reg(void* ctx, uint16_t port, uint8_t value);
    using InFn = uint8_t (*)(void*, uint16_t);
    using OutFn = void (*)(void*, uint16_t, uint8_t);
    static const InFn IN[8];
    static const OutFn OUT[8];

    // The short ways the hot registers may take, as the state allows them:
    // one look at a byte instead of the conditions behind it. Worked out
    // again whenever an access or a service has taken the long way; the
    // short ways keep it true themselves.
    static constexpr uint8_t FAST_DATA = 0x01;      // open, divisor latch off
    static constexpr uint8_t FAST_RX_EMPTY = 0x02;  // open, nothing received
    static constexpr uint8_t FAST_QUIET = 0x04;     // open, both ways empty, no error latched
    // FAST_DATA, unpaced, not in loopback, holding and shift registers
    // empty: a character written goes straight to the line (while the
    // machine services its devices).
    static constexpr uint8_t FAST_DIRECT = 0x08;
    void refresh_fast();
    // The long ways, apart so the short ones stay small.
    [[gnu::noinline]] uint8_t in_slow(uint8_t reg);
    [[gnu::noinline]] void out_slow(uint8_t reg, uint8_t value);

    bool has_fifo_hardware() const { return config_.type >= UartType::uart16550; }
    size_t rx_capacity() const { return fifo_on_ ? FIFO_SIZE : 1; }
    size_t tx_capacity() const { return fifo_on_ ? FIFO_SIZE : 1; }
    bool loopback() const { return mcr_ & uart_reg::MCR_LOOP; }
    int64_t now_ns() const { return m_.clock().now_us() * 1000; }
    // The transmitter's present: the moment being played while it catches up.
    int64_t tx_now_ns() const { return tx_clock_ns_ >= 0 ? tx_clock_ns_ : now_ns(); }

    void ensure_open();
    uint8_t io_in_other(uint8_t reg);
    uint8_t read_iir();
    uint8_t read_iir_id();
    void write_thr(uint8_t value);
    void write_direct(uint8_t value);
    [[gnu::noinline]] void write_unstaged(uint8_t value);
    void write_ier(uint8_t value);
    void write_fcr(uint8_t value);
    void io_out_other(uint8_t reg, uint8_t value);
    uint8_t read_lsr_register();
    uint8_t read_lsr();
    uint8_t interrupt_id() const {
        uint8_t active = causes_ & ier_;
        // Most often nothing is pending at all, or the transmitter alone.
        if (active == 0) return uart_reg::IIR_NO_INT;
        if (active == uart_reg::IER_ETBEI) return uart_reg::IIR_THRE;
        return interrupt_by_priority(active);
    }
    uint8_t interrupt_by_priority(uint8_t active) const;
    // The causes pending, each at its enable bit in IER. The transmitter's
    // is set and cleared where it changes; the others are worked out again
    // by update_irq, which every change of the receiver, the line status or
    // the modem status is followed by before the access ends.
    bool thre_pending() const { return causes_ & uart_reg::IER_ETBEI; }
    void set_thre_pending(bool on) {
        causes_ = on ? (causes_ | uart_reg::IER_ETBEI) : (causes_ & ~uart_reg::IER_ETBEI);
    }
    void refresh_causes();
    void update_irq() {
        refresh_causes();
        drive_irq();
    }
    // The output after the OUT2 gate, from the causes as they stand: a look
    // at one byte, and the 8259 touched only when the level moves.
    void drive_irq() {
        bool level = causes_ & raised_;
        if (level == irq_level_) return;
        irq_level_ = level;
        if (wire_) wire_.share(level);
    }
    void refresh_msr();
    void receive_char(uint8_t byte, uint8_t errors);
    void reveal_top();
    void pull_rx();
    void load_tsr(int64_t at_ns);
    void advance_tx(int64_t now_ns);
    void move_tx(int64_t now_ns);
    bool deliver(uint8_t byte);
    void finish_sending();
    static constexpr int64_t FINISH_SENDING_MS = 1000;
    void check_timeout();
    void format_changed();
    bool transmitter_busy() const { return !tx_.empty() || tsr_full_; }

    Machine& m_;
    uint16_t base_;
    const char* name_ = "UART";
    std::unique_ptr<Line> line_;
    UartConfig config_;
    Pic::Wire wire_;
    bool opened_ = false;
    bool hold_rx_ = false;  // keys that came while the first use waited stay on the line
    bool irq_level_ = false;
    bool lsr_polled_ = false;  // the last access was a read of LSR
    bool input_watched_ = false;  // the line's input was in the machine's last wait

    uint8_t ier_ = 0, lcr_ = 0x03, mcr_ = uart_reg::MCR_DTR | uart_reg::MCR_RTS, scr_ = 0;
    // The PC's serial card passes the interrupt only with OUT2 on; in
    // loopback the chip disconnects OUT2 from its pin. All causes pass, or
    // none.
    uint8_t irq_gate_ = 0;
    uint8_t raised_ = 0;  // IER through the gate: the causes that raise the output
    uint16_t divisor_ = 1;
    bool fifo_on_ = false;
    uint8_t iir_fifo_bits_ = 0;  // what IIR shows of the FIFOs
    size_t trigger_ = 1;

    struct RxEntry {
        uint8_t byte, errors;
    };
    SmallFifo<RxEntry, FIFO_SIZE> rx_;
    uint8_t rbr_last_ = 0;
    uint8_t lsr_errors_ = 0;  // OE, PE, FE, BI as latched
    bool fifo_error_ = false;
    bool timeout_ = false;
    int64_t rx_activity_ns_ = 0;

    SmallFifo<uint8_t, FIFO_SIZE> tx_;
    bool tsr_full_ = false;
    uint8_t tsr_ = 0;
    int64_t tsr_done_ns_ = 0;
    int64_t tx_free_ns_ = 0;
    uint8_t causes_ = 0;
    uint8_t fast_ = 0;
    bool line_full_ = false;  // the line refused the shift register's character
    int64_t tx_clock_ns_ = -1;  // while catching up: the moment played
    bool tx_moved_ = false;     // characters left since the last service began
    int64_t served_us_ = INT64_MIN / 2;  // paced: when the last burst was played

    uint8_t msr_in_ = 0, msr_delta_ = 0;
};

}  // namespace platform
