#include "platform/pc/serial.hpp"

namespace platform {

const char* const COM_NAMES[8] = {"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8"};

std::string unset_port_text(int com_index) {
    std::string n = std::to_string(com_index + 1);
    return "COM" + n + ": the program uses this port, but VORLIX_COM" + n + " is not set";
}

Serial::Serial(Machine& m, bool com34_alternative, SerialReport report)
    : m_(m), com34_alternative_(com34_alternative), report_(std::move(report)) {
    for (int i = 0; i < 8; ++i) {
        absent_[i].serial = this;
        absent_[i].com_index = i;
        m_.map_io(address(i).base, 8, &absent_[i]);
    }
}

Serial::~Serial() {
    // Detaching maps the placeholders back and clears moved_, so the second loop finds each one at
    // the port's own address. The machine must still be alive here.
    for (int i = 0; i < 8; ++i) detach(i);
    for (int i = 0; i < 8; ++i) m_.unmap_io(address(i).base, 8);
}

uint8_t Serial::AbsentPort::io_in(uint16_t) {
    tell();
    return 0xFF;
}

void Serial::AbsentPort::io_out(uint16_t, uint8_t) {
    tell();
}

PortName Serial::AbsentPort::port_name(uint16_t, bool) const {
    return {COM_NAMES[com_index], "absent"};
}

void Serial::AbsentPort::tell() {
    if (told) return;
    told = true;
    if (!serial->report_) return;
    serial->report_(why.empty() ? unset_port_text(com_index)
                                : "COM" + std::to_string(com_index + 1) +
                                      ": the program uses this port, but " + why);
}

ComAddress Serial::address(int com_index) const {
    // at() throws for an index outside 0 to 7, before the unchecked access beside it.
    if (moved_.at(com_index)) return *moved_[com_index];
    if (com34_alternative_ && (com_index == 2 || com_index == 3))
        return COM34_ALTERNATIVE[com_index - 2];
    return COM_ADDRESSES.at(com_index);
}

Uart& Serial::attach(int com_index, std::unique_ptr<Line> line, UartConfig config,
                     std::optional<uint16_t> base, std::optional<uint8_t> irq) {
    detach(com_index);
    m_.unmap_io(address(com_index).base, 8);
    ComAddress a = address(com_index);
    if (base) a.base = *base;
    if (irq) a.irq = *irq;
    if (base || irq) moved_[com_index] = a;
    if (m_.trace().on(trace::LINE)) line = traced_line(std::move(line), m_.trace(), COM_NAMES[com_index]);
    auto u = std::make_unique<Uart>(m_, a.base, std::move(line), config, a.irq);
    u->set_name(COM_NAMES[com_index]);
    u->map_registers();
    m_.add_device(u.get());
    ports_[com_index] = std::move(u);
    return *ports_[com_index];
}

void Serial::detach(int com_index) {
    auto& u = ports_.at(com_index);
    if (!u) return;
    // Taken before moved_ is cleared, as the chip may sit away from the port's own address; the
    // placeholder below is mapped after the clearing, back at that own address.
    ComAddress a = address(com_index);
    m_.unmap_io(a.base, 8);
    m_.remove_device(u.get());
    u.reset();  // its interrupt output falls with it
    moved_[com_index].reset();
    m_.map_io(address(com_index).base, 8, &absent_[com_index]);
}

}  // namespace platform
