/*
 * Allocates and frees the record that ties a modem to its port, and hangs up by holding DTR low
 * for a while through the CommStack's port calls.
 */
#include "comm/modem.hpp"

#include "comm/comm_stack.hpp"

namespace comm {

void modem_init(CommStack& cs, ModemRecord*& handle, PortRecord& port) {
    cs.set_comm_status(0);
    if (!cs.alloc_record(handle)) {
        cs.dev().dev_report_error(port, OUT_OF_MEMORY);
        return;
    }
    handle->port = &port;
    handle->connect_rate = 0;
}

void modem_done(CommStack& cs, ModemRecord*& handle) {
    if (handle) cs.free_record(handle);
}

void modem_hang_up(CommStack& cs, ModemRecord* handle) {
    cs.set_comm_status(0);
    // A null handle, or one without a port, is ignored with status 0.
    if (!handle || !handle->port) return;
    cs.set_dtr(*handle->port, false);
    cs.delay_ticks(HANGUP_DTR_TICKS);
    cs.set_dtr(*handle->port, true);
    handle->connect_rate = 0;
}

}  // namespace comm
