// The Z-Modem sender: its record and the state machine that is stepped,
// one action at a time, until the batch is over.
#include <algorithm>
#include <cstring>

#include "comm/zmodem.hpp"

namespace comm {

namespace {

constexpr uint8_t CANCEL_CANS = 8;
constexpr uint8_t CANCEL_BACKSPACES = 10;
// These two values in the attention string are instructions, not data: send_attention turns 0xDD
// into a break and 0xDE into a pause of 18 ticks, about one second at 18.2 ticks a second.
constexpr uint8_t ATTENTION_BREAK = 0xDD;
constexpr uint8_t ATTENTION_PAUSE = 0xDE;
constexpr int32_t ATTENTION_PAUSE_TICKS = 18;

ProtocolRecord& engine(ZmodemRecord& z) {
    return *z.protocol;
}
PortRecord& port_of(ZmodemRecord& z) {
    return *z.protocol->port;
}
void report(CommStack& cs, ZmodemRecord& z, uint16_t code) {
    cs.dev().dev_report_error(port_of(z), static_cast<uint16_t>(REPORTED + code));
}
uint16_t status(CommStack& cs) {
    return cs.get_comm_status();
}

void release_buffers(CommStack& cs, ZmodemRecord& z) {
    void* data = z.data_buffer;
    void* encoded = z.encoded_buffer;
    cs.free_block(data, MAX_BLOCK);
    cs.free_block(encoded, ENCODED_SIZE);
    z.data_buffer = z.encoded_buffer = nullptr;
}

// In these states zmodem_step looks for a header before it runs the state's action. ZS_HAND_OVER
// is among them so that a ZRPOS is noticed while data is still streaming.
bool waits_for_header(uint8_t state) {
    switch (state) {
        case ZS_WAIT_ZRINIT:
        case ZS_WAIT_ZRPOS:
        case ZS_HAND_OVER:
        case ZS_WAIT_ZACK:
        case ZS_WAIT_EOF_ANSWER:
        case ZS_WAIT_ZFIN:
            return true;
        default:
            return false;
    }
}

int step_result(uint8_t state) {
    switch (state) {
        case ZS_WAIT_ZRINIT:
        case ZS_WAIT_ZRPOS:
        case ZS_READ_BLOCK:
        case ZS_HAND_OVER:
        case ZS_WAIT_ZACK:
        case ZS_DRAIN:
        case ZS_WAIT_EOF_ANSWER:
        case ZS_WAIT_ZFIN:
            return STEP_WAITING;
        case ZS_DONE:
            return STEP_DONE;
        default:
            return STEP_BUSY;
    }
}

// What a waiting state was given in this step.
bool got_header(CommStack& cs) {
    return status(cs) == HEADER_RECEIVED;
}
bool bad_or_time_out(CommStack& cs) {
    uint16_t s = base_code(status(cs));
    return s == HEADER_CRC_ERROR || s == TIME_OUT;
}
bool is_cancel(uint8_t type) {
    return type == ZCAN || type == ZABORT;
}

// One more failed exchange of the opening or the file header; past the
// limit the batch ends with the given code reported.
bool try_again(CommStack& cs, ZmodemRecord& z, uint16_t code) {
    // Only a count above retry_limit ends the batch: with a limit of 10, ten failures are each
    // followed by another send and the eleventh aborts. After false the caller has to return
    // without sending.
    ProtocolRecord& e = engine(z);
    ++e.retries;
    ++e.total_errors;
    if (e.retries <= e.retry_limit) return true;
    report(cs, z, code);
    z.state = ZS_ABORT;
    return false;
}

// Waits at most ticks until the port's buffer and the chip have sent
// everything: what was put is then on the line, whatever happens next.
void wait_until_sent(CommStack& cs, PortRecord& port, int32_t ticks) {
    TickTimer t;
    cs.start_timer(t, ticks);
    cs.drain_output(port, static_cast<uint16_t>(ticks));
    while (!cs.transmitter_empty(port) && !cs.timer_expired(t)) cs.machine().idle();
    cs.set_comm_status(0);
}

void start_wait(CommStack& cs, ZmodemRecord& z, uint16_t ticks) {
    cs.start_timer(z.timeout_timer, ticks);
}

// The buffer size comes low byte first: 00 04 gives 0x0400, or 1024. A size of 0 makes
// read_next_block stream without asking for acknowledgements.
void take_capabilities(ZmodemRecord& z) {
    // ZP0, ZP1 give the buffer size; ZF0 is the fourth data byte.
    z.peer_buffer_size = static_cast<uint16_t>(z.rx_data[0] | z.rx_data[1] << 8);
    z.peer_crc32 = z.rx_data[3] & CANFC32;
    z.escape_controls = z.rx_data[3] & ESCCTL;
}

// The batch moved on: a file answered, or file bytes further than ever.
void progressed(CommStack& cs, ZmodemRecord& z) {
    cs.start_timer(z.progress_timer, PROGRESS_TICKS);
}

// Sending begins again at p, in smaller blocks for a while, each waiting
// for the receiver's ZACK (see read_next_block).
void restart_at(CommStack& cs, ZmodemRecord& z, int32_t p) {
    ProtocolRecord& e = engine(z);
    e.position = p;
    e.bytes_sent = p;
    if (e.block_size > SHRINK_FLOOR) e.block_size = static_cast<uint16_t>(e.block_size / 2);
    z.recovering = true;
    z.good_blocks = 0;
    z.restart_position = p;
    z.repeat_pending = false;
    cs.flush_output(port_of(z));
    z.state = ZS_SEND_ZDATA;
}

// No progress within the bound: the cancel sequence, and the code the
// state's own time-out gives (the port not taking the data, or no answer).
void give_up(CommStack& cs, ZmodemRecord& z) {
    uint16_t code = z.state == ZS_HAND_OVER ? BUFFER_FULL : TIME_OUT;
    cancel_transfer(cs, z);
    report(cs, z, code);
    z.state = ZS_ABORT;
}

// The receiver has answered since the last restart: it is in step again.
void back_in_step(ZmodemRecord& z) {
    z.restart_position = -1;
    z.repeat_pending = false;
}

// A ZRPOS in the data phase. A receiver that finds a bad subpacket asks
// again for the same position for every few kilobytes it then skips, and
// what it skips is what was already on the way (queues of the line, the
// far side's buffers): those repeats reach us after the restart they asked
// for. Restarting for each would cut into the very frame the receiver is
// about to take, and it would ask again, without end. So a repeat of the
// restart's position before the receiver has answered anything is held,
// and acted on only if the line stays quiet after it (our restart frame was
// lost or damaged).
void answer_zrpos(CommStack& cs, ZmodemRecord& z, bool count_error) {
    int32_t p = get_position(z.rx_data);
    if (p == z.restart_position) {
        z.repeat_pending = true;
        cs.start_timer(z.repeat_timer, REPEAT_QUIET_TICKS);
        return;
    }
    if (count_error) ++engine(z).total_errors;
    restart_at(cs, z, p);
}

// A held repeat whose quiet time has passed since everything left: the
// restart frame did not arrive, so it goes again.
bool repeat_due(CommStack& cs, ZmodemRecord& z) {
    if (!z.repeat_pending) return false;
    PortRecord& port = port_of(z);
    if (cs.output_count(port) > 0 || !cs.transmitter_empty(port)) {
        cs.start_timer(z.repeat_timer, REPEAT_QUIET_TICKS);
        return false;
    }
    if (!cs.timer_expired(z.repeat_timer)) return false;
    ++engine(z).total_errors;
    restart_at(cs, z, z.restart_position);
    return true;
}

// Serves the first sending and the repeats alike, so data_buffer and data_length must still hold
// the file information when it is called. ZCRCW ends the subpacket in a way that asks the receiver
// for an answer.
void send_file_header(CommStack& cs, ZmodemRecord& z) {
    send_escaped_header(cs, z, ZFILE);
    z.block_end = ZCRCW;
    encode_subpacket(cs, z, z.data_buffer, z.data_length);
    send_subpacket(cs, z);
}

// --- the states -------------------------------------------------------------------

void start_batch(CommStack& cs, ZmodemRecord& z) {
    ProtocolRecord& e = engine(z);
    z.can_count = 0;
    std::memcpy(z.attention, START_STRING, sizeof START_STRING);
    send_attention(cs, z);
    // send_attention sends only what is in z.attention, so the start string is lent to that field
    // and cleared once it has gone out.
    std::memset(z.attention, 0, sizeof z.attention);
    std::memset(z.tx_data, 0, sizeof z.tx_data);
    send_hex_header(cs, z, ZRQINIT);
    e.retries = 0;
    start_wait(cs, z, e.handshake_timeout);
    z.state = ZS_WAIT_ZRINIT;
    z.header_state = HS_IDLE;
}

void wait_zrinit(CommStack& cs, ZmodemRecord& z) {
    ProtocolRecord& e = engine(z);
    if (got_header(cs)) {
        switch (z.rx_type) {
            case ZRINIT:
                take_capabilities(z);
                progressed(cs, z);
                z.state = ZS_NEXT_FILE;
                break;
            case ZCHALLENGE:
                std::memcpy(z.tx_data, z.rx_data, 4);
                send_hex_header(cs, z, ZACK);
                break;
            case ZRQINIT:
                break;
            default:  // ZCOMMAND among them: refused
                send_hex_header(cs, z, ZNAK);
                break;
        }
    } else if (bad_or_time_out(cs)) {
        if (!try_again(cs, z, NO_RECEIVER_ANSWER)) return;
        std::memset(z.tx_data, 0, sizeof z.tx_data);
        send_hex_header(cs, z, ZRQINIT);
        start_wait(cs, z, e.handshake_timeout);
    }
}

void next_file(CommStack& cs, ZmodemRecord& z) {
    ProtocolRecord& e = engine(z);
    ProtocolHandle h = handle_of(&z);
    PathText name;
    if (!e.next_file(h, name)) {
        z.state = ZS_SEND_ZFIN;
        return;
    }
    // The name stays as the search found it: on Linux its case matters.
    e.file_name = name;
    // Set with the first file and kept for the rest of the batch. It tells finish_batch that there
    // was a file at all, and abort_batch that there is one to finish and log.
    z.file_started = true;
    e.log_file(h, LOG_FILE_CHOSEN);
    e.prepare_read(h);
    if (status(cs) != 0) {
        cancel_transfer(cs, z);
        z.state = ZS_ABORT;
        return;
    }
    cs.start_timer(e.transfer_timer, 0);
    z.timing = true;
    z.tx_data[0] = 0;  // ZF3
    z.tx_data[1] = 0;  // ZF2
    // The flag bytes travel in reverse order, ZF3 first, so file_management at index 2 lands in
    // ZF1.
    z.tx_data[2] = z.file_management;
    z.tx_data[3] = 0;  // ZF0
    build_file_info(cs, z);
    e.status_due = true;
    z.state = ZS_SEND_ZFILE;
}

void send_zfile(CommStack& cs, ZmodemRecord& z) {
    ProtocolRecord& e = engine(z);
    send_file_header(cs, z);
    e.bytes_sent = 0;
    e.retries = 0;
    start_wait(cs, z, e.handshake_timeout);
    z.state = ZS_WAIT_ZRPOS;
    z.header_state = HS_IDLE;
}

void wait_zrpos(CommStack& cs, ZmodemRecord& z) {
    ProtocolRecord& e = engine(z);
    ProtocolHandle h = handle_of(&z);
    if (got_header(cs)) {
        switch (z.rx_type) {
            case ZRPOS:
                e.position = e.bytes_sent = e.start_offset = get_position(z.rx_data);
                z.progress_mark = e.position;
                back_in_step(z);
                progressed(cs, z);
                z.state = ZS_SEND_ZDATA;
                break;
            case ZNAK:
                // The file header arrived damaged: again at once, as one of
                // the tries.
                if (!try_again(cs, z, TIME_OUT)) return;
                send_file_header(cs, z);
                start_wait(cs, z, e.handshake_timeout);
                break;
            case ZSKIP:
                progressed(cs, z);
                cs.set_comm_status(FILE_SKIPPED);
                show_status_now(cs, h, false, false);
                cs.set_comm_status(0);
                finish_read(cs, h);
                e.log_file(h, LOG_FILE_SKIPPED);
                z.state = ZS_NEXT_FILE;
                break;
            case ZCRC: {
                uint32_t crc = file_crc32(cs, h, e.file_name.view(), 0);
                if (status(cs) != 0) {
                    z.state = ZS_ABORT;
                    break;
                }
                put_position(z.tx_data, static_cast<int32_t>(crc));
                send_hex_header(cs, z, ZCRC);
                break;
            }
            default:  // ZRINIT among them
                break;
        }
    } else if (bad_or_time_out(cs)) {
        if (!try_again(cs, z, TIME_OUT)) return;
        send_file_header(cs, z);
        start_wait(cs, z, e.handshake_timeout);
    }
}

// Opens a data frame at the current position. It is entered at the start of a file, after a ZACK
// and after a restart, which is why the window count begins again at zero here.
void send_zdata(CommStack& cs, ZmodemRecord& z) {
    ProtocolRecord& e = engine(z);
    z.window_count = 0;
    e.retries = 0;
    put_position(z.tx_data, e.position);
    send_escaped_header(cs, z, ZDATA);
    z.state = ZS_READ_BLOCK;
}

void read_next_block(CommStack& cs, ZmodemRecord& z) {
    ProtocolRecord& e = engine(z);
    if (z.recovering && ++z.good_blocks > RECOVERY_BLOCKS) {
        // Back to full size at once, not in steps.
        z.recovering = false;
        e.block_size = std::max(e.block_size, MAX_BLOCK);
    }
    z.data_length = e.block_size;
    z.last_block = e.read_block(handle_of(&z), z.data_buffer, z.data_length);
    if (uint16_t s = status(cs)) {
        cancel_transfer(cs, z);
        cs.set_comm_status(s);
        z.state = ZS_ABORT;
        return;
    }
    if (z.peer_buffer_size > 0) {
        // Kept from wrapping, so a buffer near 64 KB still gets its ZCRCW.
        uint32_t w = static_cast<uint32_t>(z.window_count) + z.data_length;
        z.window_count = static_cast<uint16_t>(std::min<uint32_t>(w, 0xFFFF));
    }
    if (z.last_block)
        z.block_end = ZCRCE;
    else if (z.recovering || (z.peer_buffer_size > 0 && z.window_count >= z.peer_buffer_size))
        // After a restart each block waits for its ZACK, so the receiver
        // finds the new frame at once and nothing more piles up behind it.
        z.block_end = ZCRCW;
    else
        z.block_end = ZCRCG;
    encode_subpacket(cs, z, z.data_buffer, z.data_length);
    start_wait(cs, z, e.data_timeout);
    e.retries = 0;
    z.state = ZS_HAND_OVER;
}

void hand_over(CommStack& cs, ZmodemRecord& z) {
    ProtocolRecord& e = engine(z);
    uint16_t s = status(cs);
    if (s == HEADER_PENDING) {
        if (repeat_due(cs, z)) return;
        if (cs.output_free(port_of(z)) <= z.encoded_length + OUTPUT_MARGIN) return;
        send_subpacket(cs, z);
        e.status_due = true;
        if (e.position > z.progress_mark) {
            z.progress_mark = e.position;
            progressed(cs, z);
        }
        if (z.last_block) {
            e.retries = 0;
            z.state = ZS_SEND_ZEOF;
        } else {
            start_wait(cs, z, e.data_timeout);
            z.state = z.block_end == ZCRCW ? ZS_WAIT_ZACK : ZS_READ_BLOCK;
        }
    } else if (s == HEADER_RECEIVED) {
        if (is_cancel(z.rx_type)) {
            report(cs, z, TRANSFER_CANCELLED);
            z.state = ZS_ABORT;
        } else if (z.rx_type == ZRPOS) {
            answer_zrpos(cs, z, true);
        } else if (z.rx_type != ZACK && z.rx_type != ZSKIP && z.rx_type != ZRINIT) {
            send_escaped_header(cs, z, ZNAK);
        }
    } else if (base_code(s) == HEADER_CRC_ERROR) {
        send_escaped_header(cs, z, ZNAK);
    } else if (base_code(s) == TIME_OUT) {
        report(cs, z, BUFFER_FULL);
        z.state = ZS_ABORT;
    }
}

void wait_zack(CommStack& cs, ZmodemRecord& z) {
    ProtocolRecord& e = engine(z);
    if (got_header(cs)) {
        if (z.rx_type == ZACK) {
            back_in_step(z);
            z.state = ZS_SEND_ZDATA;
        } else if (is_cancel(z.rx_type)) {
            report(cs, z, TRANSFER_CANCELLED);
            z.state = ZS_ABORT;
        } else if (z.rx_type == ZRPOS) {
            answer_zrpos(cs, z, true);
        } else {
            send_escaped_header(cs, z, ZNAK);
        }
    } else if (bad_or_time_out(cs)) {
        ++e.total_errors;
        z.state = ZS_SEND_ZDATA;
    } else {
        repeat_due(cs, z);
    }
}

void send_zeof(CommStack& cs, ZmodemRecord& z) {
    ProtocolRecord& e = engine(z);
    put_position(z.tx_data, e.position);
    send_escaped_header(cs, z, ZEOF);
    start_wait(cs, z, e.data_timeout);
    cs.start_timer(e.status_timer, END_STATUS_INTERVAL);
    z.state = ZS_DRAIN;
}

void drain(CommStack& cs, ZmodemRecord& z) {
    // The time for the answer starts only when ZEOF has left the output buffer. On a slow line a
    // full buffer could otherwise use up the wait before the receiver has seen the end of the
    // file.
    if (cs.output_count(port_of(z)) == 0) {
        z.state = ZS_WAIT_EOF_ANSWER;
        z.header_state = HS_IDLE;
        start_wait(cs, z, z.final_timeout);
    } else if (cs.timer_expired(z.timeout_timer)) {
        cs.set_comm_status(TIME_OUT);
        z.state = ZS_ABORT;
    }
}

void wait_eof_answer(CommStack& cs, ZmodemRecord& z) {
    ProtocolRecord& e = engine(z);
    ProtocolHandle h = handle_of(&z);
    if (got_header(cs)) {
        switch (z.rx_type) {
            case ZRINIT:
            case ZSKIP:
                finish_read(cs, h);
                cs.set_comm_status(0);
                e.log_file(h, LOG_FILE_SENT);
                back_in_step(z);
                progressed(cs, z);
                z.state = ZS_NEXT_FILE;
                break;
            case ZRPOS:
                answer_zrpos(cs, z, false);
                break;
            case ZACK:
                break;
            case ZCAN:
            case ZABORT:
                report(cs, z, TRANSFER_CANCELLED);
                z.state = ZS_ABORT;
                break;
            default:
                send_escaped_header(cs, z, ZNAK);
                break;
        }
    } else if (bad_or_time_out(cs)) {
        ++e.retries;
        ++e.total_errors;
        z.state = e.retries > DATA_RETRY_LIMIT ? ZS_ABORT : ZS_SEND_ZEOF;
    } else {
        repeat_due(cs, z);
    }
}

void send_zfin(CommStack& cs, ZmodemRecord& z) {
    ProtocolRecord& e = engine(z);
    put_position(z.tx_data, e.position);
    send_hex_header(cs, z, ZFIN);
    start_wait(cs, z, z.final_timeout);
    e.retries = 0;
    z.state = ZS_WAIT_ZFIN;
    z.header_state = HS_IDLE;
}

void wait_zfin(CommStack& cs, ZmodemRecord& z) {
    if (got_header(cs)) {
        if (z.rx_type == ZFIN) {
            cs.put_string(port_of(z), "OO");
            // The "OO" is on the line before anything can flush or close the
            // port; a receiver that misses it waits long for nothing.
            wait_until_sent(cs, port_of(z), END_STATUS_INTERVAL);
        }
        cs.set_comm_status(0);
        z.state = ZS_FINISH;
    } else if (bad_or_time_out(cs)) {
        // By now the files have been dealt with, so a missing or damaged farewell does not turn
        // the batch into a failure.
        cs.set_comm_status(0);
        z.state = ZS_FINISH;
    }
}

void abort_batch(CommStack& cs, ZmodemRecord& z) {
    ProtocolHandle h = handle_of(&z);
    if (z.file_started) {
        finish_read(cs, h);
        engine(z).log_file(h, LOG_FILE_ABORTED);
    }
    uint16_t s = status(cs);
    cs.flush_output(port_of(z));
    cs.set_comm_status(s);
    z.state = ZS_FINISH;
}

void finish_batch(CommStack& cs, ZmodemRecord& z) {
    uint16_t s = status(cs);
    cs.flush_input(port_of(z));
    end_transfer(cs, handle_of(&z));
    port_of(z).plain_codes = false;
    // A batch that met no error but never found a file ends with NO_FILE_SENT. An error code that
    // is already there takes precedence.
    if (s == 0 && !z.file_started) s = NO_FILE_SENT;
    cs.set_comm_status(s);
    z.timing = false;
    z.state = ZS_DONE;
}

using StateAction = void (*)(CommStack&, ZmodemRecord&);
// The table is indexed by the state's value, so its order must follow the ZS_ constants. ZS_DONE
// has no entry: after STEP_DONE, zmodem_step must not be called again until zmodem_prepare has
// reset the state.
constexpr StateAction STATE_ACTIONS[] = {
    start_batch,  wait_zrinit, next_file,       send_zfile, wait_zrpos, send_zdata,
    read_next_block, hand_over, wait_zack,      send_zeof,  drain,      wait_eof_answer,
    send_zfin,    wait_zfin,   abort_batch,     finish_batch,
};
static_assert(std::size(STATE_ACTIONS) == ZS_DONE);

}  // namespace

// --- creation and release ------------------------------------------------------

void zmodem_init(CommStack& cs, ZmodemRecord*& handle, PortRecord& port) {
    cs.set_comm_status(0);
    handle = nullptr;
    ProtocolRecord* p = nullptr;
    protocol_init(cs, p, port, ZMODEM_OPTIONS);
    if (cs.get_comm_status() != 0) return;
    ZmodemRecord* z = nullptr;
    if (!cs.alloc_record(z)) {
        protocol_done(cs, p);
        cs.dev().dev_report_error(port, OUT_OF_MEMORY);
        return;
    }
    z->protocol = p;
    // hand_over waits until more than the encoded block plus the margin is free. In a smaller
    // buffer the largest block would never find that room, so the record is refused here.
    if (port.own_buffers && port.out_size < ENCODED_SIZE + OUTPUT_MARGIN) {
        // The port's output buffer cannot take a whole subpacket.
        cs.free_record(z);
        protocol_done(cs, p);
        cs.set_comm_status(REPORTED + OUTPUT_BUFFER_TOO_SMALL);
        return;
    }
    void* data = nullptr;
    void* encoded = nullptr;
    // The second block is asked for only if the first was granted, so encoded is never held on
    // this path and only data has to be given back.
    if (!cs.alloc_block(data, MAX_BLOCK) || !cs.alloc_block(encoded, ENCODED_SIZE)) {
        cs.free_block(data, MAX_BLOCK);
        cs.free_record(z);
        protocol_done(cs, p);
        cs.dev().dev_report_error(port, OUT_OF_MEMORY);
        return;
    }
    z->data_buffer = static_cast<uint8_t*>(data);
    z->encoded_buffer = static_cast<uint8_t*>(encoded);
    p->position = 0;
    z->crc32_now = true;
    z->peer_crc32 = true;
    p->file_time = 0;
    p->block_size = MAX_BLOCK;
    std::memset(z->attention, 0, sizeof z->attention);
    z->file_management = ZMNEW;
    p->block_overhead = BLOCK_OVERHEAD;
    p->handshake_timeout = ZMODEM_HANDSHAKE_TICKS;
    z->recovering = false;
    z->good_blocks = 0;
    z->zdle_pending = false;
    z->hex_pending = false;
    z->final_timeout = FINAL_TICKS;
    z->escape_controls = false;
    // The handle is set last: it stays null on every earlier return, and a caller who sees it
    // filled has a complete record.
    handle = z;
}

void zmodem_done(CommStack& cs, ZmodemRecord*& handle) {
    if (!handle) return;
    release_buffers(cs, *handle);
    protocol_done(cs, handle->protocol);
    cs.free_record(handle);
}

// --- the batch -------------------------------------------------------------------

void zmodem_prepare(CommStack& cs, ZmodemRecord& z) {
    ProtocolRecord& e = engine(z);
    ProtocolHandle h = handle_of(&z);
    e.first_search = true;
    port_of(z).plain_codes = true;
    z.header_state = HS_IDLE;
    reset_statistics(h);
    begin_transfer(cs, h);
    cs.start_timer(e.status_timer, e.status_interval);
    e.status_due = false;
    z.timing = false;
    z.state = ZS_START;
    z.file_started = false;
    z.saved_status = 0;
    z.progress_mark = 0;
    back_in_step(z);
    cs.set_comm_status(0);
}

void zmodem_send(CommStack& cs, ZmodemRecord& z) {
    zmodem_prepare(cs, z);
    if (cs.get_comm_status() != 0) return;
    z.state = ZS_START;
    ProtocolHandle h = handle_of(&z);
    for (;;) {
        engine(z).user_hook(h);
        // STEP_WAITING alone does not call for idling. A step from ZS_HAND_OVER to ZS_READ_BLOCK
        // returns it too, yet the next block can be read at once, so the state is compared as
        // well.
        uint8_t before = z.state;
        int result = zmodem_step(cs, z);
        if (result == STEP_DONE) break;
        // Still waiting where it was: the machine moves the line meanwhile.
        if (result == STEP_WAITING && z.state == before) cs.machine().idle();
    }
    end_transfer(cs, h);
    port_of(z).plain_codes = false;
}

int zmodem_step(CommStack& cs, ZmodemRecord& z) {
    ProtocolRecord& e = engine(z);
    PortRecord& port = port_of(z);
    ProtocolHandle h = handle_of(&z);
    cs.set_comm_status(z.saved_status);

    // A batch that is already ending is not cancelled again.
    if (status(cs) != TRANSFER_CANCELLED && z.state < ZS_ABORT && port.abort_check &&
        port.abort_check()) {
        cancel_transfer(cs, z);
        report(cs, z, TRANSFER_CANCELLED);
        cs.set_comm_status(TRANSFER_CANCELLED);
        z.state = ZS_ABORT;
    }

    // The receiver has answered the opening but nothing goes forward: a
    // receiver that stopped reading, or asks for the same data for ever.
    if (z.state > ZS_WAIT_ZRINIT && z.state < ZS_ABORT && cs.timer_expired(z.progress_timer))
        give_up(cs, z);

    if (e.status_due || cs.timer_expired(e.status_timer)) {
        if (z.timing) e.elapsed = cs.elapsed_ticks(e.transfer_timer);
        show_status_now(cs, h, false, false);
        cs.start_timer(e.status_timer,
                       z.state == ZS_DRAIN ? END_STATUS_INTERVAL : e.status_interval);
        e.status_due = false;
    }

    if (waits_for_header(z.state)) {
        if (cs.dev().dev_char_ready(port)) {
            receive_header(cs, z);
            if (base_code(status(cs)) == TRANSFER_CANCELLED) z.state = ZS_ABORT;
        } else {
            cs.set_comm_status(HEADER_PENDING);
        }
        // A line that never falls silent still runs out of time.
        if (status(cs) == HEADER_PENDING && cs.timer_expired(z.timeout_timer))
            cs.set_comm_status(TIME_OUT);
    }

    STATE_ACTIONS[z.state](cs, z);

    uint16_t s = status(cs);
    if (s == HEADER_RECEIVED || s == HEADER_PENDING) cs.set_comm_status(0);
    if (z.header_state == HS_COMPLETE) z.header_state = HS_IDLE;
    z.saved_status = status(cs);
    return step_result(z.state);
}

void cancel_transfer(CommStack& cs, ZmodemRecord& z) {
    ProtocolRecord& e = engine(z);
    PortRecord& port = port_of(z);
    uint16_t n = cs.output_count(port);
    // Takes back what was counted as sent but is still queued, less the overhead of the whole
    // blocks in it. With 3000 bytes queued, blocks of 1024 and an overhead of 20, 3000 / 1024 = 2,
    // so 3000 - 40 = 2960 comes off.
    if (n > e.block_size && e.block_size > 0)
        e.bytes_sent -= n - (n / e.block_size) * e.block_overhead;
    cs.flush_output(port);
    uint8_t sequence[CANCEL_CANS + CANCEL_BACKSPACES];
    std::memset(sequence, CAN, CANCEL_CANS);
    std::memset(sequence + CANCEL_CANS, 0x08, CANCEL_BACKSPACES);
    cs.put_string(port, std::string_view(reinterpret_cast<const char*>(sequence), sizeof sequence));
    // Long enough for the sequence to leave at the line's rate (one tick at
    // any usual speed), so the receiver sees every CAN.
    int32_t ticks = 1;
    // The 18 bytes are counted as 10 bits each, at 18.2 ticks a second. At 300 baud 18 * 10 * 182
    // / 3000 gives 10, so 11 ticks in all; at 9600 it gives 0 and the one tick remains.
    if (port.baud > 0) ticks += static_cast<int32_t>(sizeof sequence * 10 * 182 / (port.baud * 10));
    wait_until_sent(cs, port, ticks);
    // Set after the wait, because wait_until_sent ends by clearing the status.
    cs.set_comm_status(TRANSFER_CANCELLED);
}

void send_attention(CommStack& cs, ZmodemRecord& z) {
    PortRecord& port = port_of(z);
    // A zero byte ends the string early; a field filled to its last byte is bounded by the loop
    // itself.
    for (uint8_t b : z.attention) {
        if (b == 0) break;
        if (b == ATTENTION_BREAK)
            cs.dev().dev_send_break(port);
        else if (b == ATTENTION_PAUSE)
            cs.delay_ticks(ATTENTION_PAUSE_TICKS);
        else
            cs.dev().dev_put_char(port, b);
        if (cs.get_comm_status() != 0) break;
    }
}

}  // namespace comm
