// The communications stack of the door: its one status word, the installed
// device layer, the table of open ports and the timers, with the operations
// on them. One CommStack is owned by the door runtime; it reaches the PC only
// through the machine and the run-time library it is given.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <new>
#include <string_view>

#include "comm/port.hpp"
#include "comm/routines.hpp"
#include "comm/status.hpp"
#include "comm/timers.hpp"
#include "comm/uart_driver.hpp"
#include "platform/dos/rtl.hpp"
#include "platform/pc/machine.hpp"

namespace comm {

// The stack's state, plain data.
struct CommState {
    uint16_t comm_status = 0;
    DeviceLayer device_layer{};
    PortRecord* port_table[PORT_TABLE_SIZE] = {};  // entry i (1..36) at [i - 1]
    const uint32_t* crc32_table = nullptr;
    uint32_t tick_count_at = 0x46C;  // linear address of the BIOS tick count (0040:006C)
    // The end-of-program handler that closes open ports, and the one it chains.
    bool closing_installed = false;
    platform::ExitProc previous_exit_proc{};
    // The UART driver's handler slots, address tables and COM3/COM4 choice.
    UartDriverState uart;
};

struct CommStack {
  public:
    CommStack(platform::Machine& m, platform::Rtl& rtl);
    ~CommStack();
    CommStack(const CommStack&) = delete;
    CommStack& operator=(const CommStack&) = delete;

    // Start-up of the stack's modules, in their order: shared routines, the
    // default device layer with the port table, the drivers given (the one
    // installed last is the default), the timers.
    void init(std::initializer_list<const Driver*> drivers);
    // Puts a driver's operations in the device layer's slots, each called
    // for this stack, and starts the driver.
    void install_driver(const Driver& driver);

    platform::Machine& machine() { return m_; }
    platform::Rtl& rtl() { return rtl_; }
    CommState& state() { return state_; }

    // --- status word and shared routines ----------------------------------
    uint16_t get_comm_status() const { return state_.comm_status; }
    void set_comm_status(uint16_t code) { state_.comm_status = code; }
    void init_comm_routines();
    void install_default_device_layer();
    const uint32_t* crc32_table() const { return state_.crc32_table; }

    // size bytes from the door's heap; false (and ref none) when the heap
    // cannot supply them.
    bool alloc_block(void*& ref, uint16_t size);
    void free_block(void*& ref, uint16_t size);
    // A plain record of type T from the heap, zero-filled.
    template <class T>
    bool alloc_record(T*& ref) {
        static_assert(sizeof(T) <= 0xFFFF);
        void* p = nullptr;
        ref = nullptr;
        if (!alloc_block(p, sizeof(T))) return false;
        ref = new (p) T{};
        return true;
    }
    template <class T>
    void free_record(T*& ref) {
        void* p = ref;
        free_block(p, sizeof(T));
        ref = nullptr;
    }

    // Whether COM3 and COM4 sit at the alternative addresses on this machine.
    bool machine_probe();

    // --- timers -------------------------------------------------------------
    void init_timers();
    int32_t tick_count();
    void start_timer(TickTimer& t, int32_t ticks);
    void start_timer_seconds(TickTimer& t, int32_t seconds);
    bool timer_expired(const TickTimer& t);
    int32_t elapsed_ticks(const TickTimer& t);
    int32_t elapsed_seconds(const TickTimer& t);
    void delay_ticks(int32_t ticks);
    void delay_ms(uint16_t ms);

    // --- port object --------------------------------------------------------
    DeviceLayer& dev() { return state_.device_layer; }
    // Entry i of the port table, 1..36.
    PortRecord*& port_entry(int i) { return state_.port_table[i - 1]; }

    // The error routine drivers install as dev_report_error.
    void report_error(PortRecord& port, uint16_t code);
    // For a timed wait: true (with 2923 or 2926 in the status) when the
    // timer has run out or the port's abort check answers true.
    bool wait_check(PortRecord& port, const TickTimer& t);

    void put_string(PortRecord& port, std::string_view text);
    void put_block(PortRecord& port, const uint8_t* buffer, uint16_t count, uint16_t& written);
    void put_block_bytewise(PortRecord& port, const uint8_t* buffer, uint16_t count,
                            uint16_t& written);
    void flush_input(PortRecord& port);
    void flush_output(PortRecord& port);
    uint16_t output_count(PortRecord& port);
    uint16_t output_free(PortRecord& port);
    void drain_output(PortRecord& port, uint16_t ticks);
    void enable_hw_flow(PortRecord& port, uint16_t high, uint16_t low, uint16_t options);
    void set_dtr(PortRecord& port, bool on);
    void set_rts(PortRecord& port, bool on);
    uint8_t read_modem_status(PortRecord& port, uint8_t keep_mask);
    // Keeping every bit clears none, and the status is a byte the handler
    // writes whole (the driver's reading leaves it in the record): asked
    // once per byte sent, it is read without holding interrupts off.
    bool carrier_detect(PortRecord& port) {
        state_.comm_status = 0;
        return dev().dev_modem_status(port) & MSR_DCD;
    }
    bool transmitter_empty(PortRecord& port);
    void set_abort_check(PortRecord& port, Proc<bool()> check);
    void set_port_options(PortRecord& port, uint16_t bits);
    void clear_port_options(PortRecord& port, uint16_t bits);
    bool port_options_set(const PortRecord& port, uint16_t bits) const;

    // Closes every port still in the table (the end-of-program handler).
    void close_all_ports();

  private:
    static void at_program_end(void* self);

    platform::Machine& m_;
    platform::Rtl& rtl_;
    CommState state_;
};

}  // namespace comm
