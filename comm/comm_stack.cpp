// The stack's start-up, its shared routines that need the machine, and the
// default device layer.
#include "comm/comm_stack.hpp"

#include <type_traits>

namespace comm {

static_assert(std::is_trivially_copyable_v<PortRecord>);
static_assert(std::is_trivially_copyable_v<DeviceLayer>);

CommStack::CommStack(platform::Machine& m, platform::Rtl& rtl) : m_(m), rtl_(rtl) {}

CommStack::~CommStack() {
    // A stack that goes before the program ends takes its handler off the
    // chain (when nothing was chained after it).
    if (state_.closing_installed && rtl_.exit_proc == platform::ExitProc{&at_program_end, this})
        rtl_.exit_proc = state_.previous_exit_proc;
}

void CommStack::init(std::initializer_list<const Driver*> drivers) {
    init_comm_routines();
    install_default_device_layer();
    for (const Driver* d : drivers) install_driver(*d);
    init_timers();
}

void CommStack::install_driver(const Driver& driver) {
    for_each_slot(dev(), driver.operations, [this](auto& slot, const auto& op) {
        if (op) slot = {op.fn, this};
    });
    if (driver.start) driver.start(*this);
}

// --- shared routines ---------------------------------------------------------

void CommStack::init_comm_routines() {
    // A request the heap cannot satisfy answers none instead of ending the
    // program: every open and buffer allocation turns that into status 8.
    rtl_.heap_returns_null = true;
    state_.crc32_table = CRC32_TABLE.data();
}

bool CommStack::alloc_block(void*& ref, uint16_t size) {
    ref = rtl_.get_mem(size);
    return ref != nullptr;
}

void CommStack::free_block(void*& ref, uint16_t size) {
    if (ref) rtl_.free_mem(ref, size);
    ref = nullptr;
}

bool CommStack::machine_probe() {
    if (m_.peek8(0xF000, 0xFFFE) > 0xFC) return false;  // PC, XT, PCjr
    platform::Regs r;
    r.set_ah(0xC0);
    r.es = 0;
    r.bx = 0;
    m_.intr(0x15, r);
    if (r.carry || (r.es == 0 && r.bx == 0)) return false;
    uint8_t model = m_.peek8(r.es, static_cast<uint16_t>(r.bx + 2));
    uint8_t submodel = m_.peek8(r.es, static_cast<uint16_t>(r.bx + 3));
    if (submodel & 0x80) return false;
    return model < 0xFC || (model == 0xFC && submodel > 3);
}

// --- the default device layer -------------------------------------------------

void default_error_hook(void*, uint16_t&) {}

bool default_abort_check(void*) {
    return false;
}

void reset_flow_control(PortRecord& p) {
    p.sw_flow_options = 0;
    p.xoff_received = p.xoff_sent = false;
    p.tx_flow_mask = p.rx_flow_mask = 0;
    p.rx_held = false;
    p.tx_blocked = 0;
    p.xon_char = 0x11;
    p.xoff_char = 0x13;
}

namespace {

template <class R, class... A>
R unsupported(void* owner, A...) {
    static_cast<CommState*>(owner)->comm_status = NOT_SUPPORTED;
    if constexpr (!std::is_void_v<R>) return R{};
}

template <class R, class... A>
void set_unsupported(Proc<R(A...)>& slot, CommState* s) {
    slot = {&unsupported<R, A...>, s};
}

}  // namespace

void CommStack::install_default_device_layer() {
    DeviceLayer& d = state_.device_layer;
    CommState* s = &state_;
    for_each_slot(d, [s](auto& slot) { set_unsupported(slot, s); });
    // Every driver installs the common error routine; having it here too
    // means the slot is never empty.
    d.dev_report_error = member_proc<&CommStack::report_error>(this);

    for (PortRecord*& p : state_.port_table) p = nullptr;

    if (!state_.closing_installed) {
        state_.closing_installed = true;
        state_.previous_exit_proc = rtl_.exit_proc;
        rtl_.exit_proc = {&at_program_end, this};
    }
}

// --- program end ----------------------------------------------------------------

void CommStack::at_program_end(void* self) {
    auto* cs = static_cast<CommStack*>(self);
    cs->rtl_.exit_proc = cs->state_.previous_exit_proc;
    cs->state_.closing_installed = false;
    cs->close_all_ports();
}

void CommStack::close_all_ports() {
    // The UART and the interrupt vectors are put back whatever ended the
    // program.
    for (int i = 1; i <= PORT_TABLE_SIZE; ++i) {
        PortRecord* p = port_entry(i);
        if (!p) continue;
        if (p->close_proc) p->close_proc(p);
        port_entry(i) = nullptr;
    }
}

}  // namespace comm
