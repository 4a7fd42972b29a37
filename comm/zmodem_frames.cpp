// The Z-Modem frame layer: how each header and subpacket looks on the line,
// and the decoder of the receiver's headers.
#include <array>
#include <cstring>

#include "comm/zmodem.hpp"

namespace comm {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";
// What the CRC-32 register holds once a message and its own complemented CRC, low byte first, have
// run through it; take_field compares with this instead of picking the CRC bytes out.
constexpr uint32_t CRC32_RESIDUE = 0xDEBB20E3;
constexpr uint8_t CR = 0x0D;

// How a byte goes on the line: as it is, always escaped, or escaped only
// after an "@" (so that "@" CR never reaches a network's command mode).
enum Escape : uint8_t { PLAIN = 0, ALWAYS = 1, AFTER_AT = 2 };

constexpr std::array<uint8_t, 256> escape_table(bool controls) {
    std::array<uint8_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        // Bits 5 and 6 both clear means 00-1F or 80-9F, so with controls set this branch takes CR
        // as well. AFTER_AT is therefore found only in the table built without controls.
        if (controls && (b & 0x60) == 0)
            t[b] = ALWAYS;
        else if (b == 0x10 || b == 0x11 || b == 0x13 || b == 0x18 || b == 0x90 || b == 0x91 ||
                 b == 0x93)
            t[b] = ALWAYS;
        else if ((b & 0x7F) == CR)
            t[b] = AFTER_AT;
    }
    return t;
}
constexpr auto ESCAPE_FLOW = escape_table(false);
constexpr auto ESCAPE_CONTROLS = escape_table(true);

const std::array<uint8_t, 256>& escapes_of(const ZmodemRecord& z) {
    return z.escape_controls ? ESCAPE_CONTROLS : ESCAPE_FLOW;
}

// The escaped form of b at out; its length (1 or 2).
inline int escape_into(const std::array<uint8_t, 256>& table, uint8_t& last_sent, uint8_t b,
                       uint8_t* out) {
    uint8_t how = table[b];
    // The test looks at the last byte on the line, not the last source byte, and ignores its bit
    // 7. A CR after "@" goes out as 18 4D, since 0D ^ 40 = 4D, and last_sent becomes 4D.
    if (how == ALWAYS || (how == AFTER_AT && (last_sent & 0x7F) == 0x40)) {
        out[0] = ZDLE;
        out[1] = static_cast<uint8_t>(b ^ 0x40);
        last_sent = out[1];
        return 2;
    }
    out[0] = b;
    last_sent = b;
    return 1;
}

// A frame being put together before it goes to the port in one block.
struct FrameBytes {
    // add relies on the frame fitting. The longest built here takes 21 bytes: an escaped CRC-32
    // header with three lead bytes and nine fields of up to two bytes each.
    uint8_t bytes[64];
    uint16_t length = 0;
    void add(uint8_t b) { bytes[length++] = b; }
    void add_hex(uint8_t b) {
        add(static_cast<uint8_t>(HEX_DIGITS[b >> 4]));
        add(static_cast<uint8_t>(HEX_DIGITS[b & 0x0F]));
    }
    void add_escaped(ZmodemRecord& z, uint8_t b) {
        length = static_cast<uint16_t>(length + escape_into(escapes_of(z), z.last_sent, b,
                                                            bytes + length));
    }
};

void put_frame(CommStack& cs, ZmodemRecord& z, const FrameBytes& f) {
    uint16_t written = 0;
    cs.put_block(*z.protocol->port, f.bytes, f.length, written);
}

uint32_t crc_start(bool crc32) {
    return crc32 ? 0xFFFFFFFFu : 0u;
}

void fold(CommStack& cs, bool crc32, uint32_t& crc, uint8_t b) {
    if (crc32)
        crc = crc32_update(cs.crc32_table(), crc, b);
    else
        crc = crc16_update(static_cast<uint16_t>(crc), b);
}

// The CRC-16 of the bytes folded so far.
uint16_t crc16_result(uint32_t crc) {
    // Two zero bytes finish a CRC-16. The sender gets the value to transmit; on a received header
    // whose CRC bytes were folded in too, the same call must give 0.
    auto c = static_cast<uint16_t>(crc);
    c = crc16_update(c, 0);
    return crc16_update(c, 0);
}

// The finished CRC, escaped, in its byte order.
void add_crc(ZmodemRecord& z, uint32_t crc, FrameBytes& f) {
    // CRC-32 goes out complemented and low byte first, CRC-16 high byte first; the decoder's
    // checks depend on both orders. crc must have been started under the current crc32_now.
    if (z.crc32_now) {
        crc = ~crc;
        for (int i = 0; i < 4; ++i) f.add_escaped(z, static_cast<uint8_t>(crc >> (8 * i)));
    } else {
        uint16_t c = crc16_result(crc);
        f.add_escaped(z, static_cast<uint8_t>(c >> 8));
        f.add_escaped(z, static_cast<uint8_t>(c));
    }
}

// Bytes of these values that belong to a header field arrive escaped, so a bare one is flow
// control from the line and can be dropped.
bool is_flow_byte(uint8_t b) {
    return b == XON || b == XOFF || b == (XON | 0x80) || b == (XOFF | 0x80);
}

// One more CAN; true (with the cancel reported) at the limit.
bool count_can(CommStack& cs, ZmodemRecord& z) {
    // The count lives in the record, so five CANs in a row add up across calls. The readers reset
    // it on another byte, except on flow control, which they skip before counting.
    if (++z.can_count < CAN_LIMIT) return false;
    cs.dev().dev_report_error(*z.protocol->port, TRANSFER_CANCELLED);
    return true;
}

uint8_t hex_value(uint8_t c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    return 0;
}

bool is_frame_end_status(uint16_t s) {
    return s == GOT_ZCRCE || s == GOT_ZCRCG || s == GOT_ZCRCQ || s == GOT_ZCRCW;
}

// Takes field i of the header being decoded; after the last CRC byte the
// check decides.
void take_field(CommStack& cs, ZmodemRecord& z, uint8_t& index, uint8_t b) {
    // index belongs to the record, so a header can stop after any field and go on at the next
    // call. Field 0 is the type, 1 to 4 the data, and the rest the CRC, which is folded but not
    // stored.
    bool crc32 = z.header_state == HS_BIN32;
    if (index == 0) {
        z.header_crc = crc_start(crc32);
        z.rx_type = b;
    } else if (index <= 4) {
        z.rx_data[index - 1] = b;
    }
    fold(cs, crc32, z.header_crc, b);
    ++index;
    uint8_t last = crc32 ? 9 : 7;
    if (index < last) return;
    bool good = crc32 ? z.header_crc == CRC32_RESIDUE : crc16_result(z.header_crc) == 0;
    if (good) {
        // receive_header reads no further in this state. The header's user has to set header_state
        // back before the next one can be decoded.
        z.header_state = HS_COMPLETE;
        cs.set_comm_status(HEADER_RECEIVED);
    } else {
        cs.dev().dev_report_error(*z.protocol->port, REPORTED + HEADER_CRC_ERROR);
        ++z.protocol->total_errors;
        z.header_state = HS_IDLE;
    }
}

}  // namespace

void put_position(uint8_t data[4], int32_t position) {
    auto p = static_cast<uint32_t>(position);
    for (int i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(p >> (8 * i));
}

int32_t get_position(const uint8_t data[4]) {
    // Each byte is widened to unsigned first, because a top byte of 80 hex or more shifted by 24
    // would not fit an int.
    return static_cast<int32_t>(static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                                static_cast<uint32_t>(data[2]) << 16 |
                                static_cast<uint32_t>(data[3]) << 24);
}

// --- sending -----------------------------------------------------------------------

void escape_byte(CommStack& cs, ZmodemRecord& z, uint8_t b) {
    FrameBytes f;
    f.add_escaped(z, b);
    put_frame(cs, z, f);
}

void send_hex_header(CommStack& cs, ZmodemRecord& z, uint8_t type) {
    FrameBytes f;
    for (char c : {'*', '*'}) f.add(static_cast<uint8_t>(c));
    f.add(ZDLE);
    f.add(ZHEX);
    // Hex headers carry CRC-16 even when the peer takes CRC-32, so crc32_now is left alone.
    // ZRQINIT with four zero data bytes gives fourteen "0" digits, its CRC being 0 as well.
    uint16_t crc = 0;
    auto add = [&](uint8_t b) {
        f.add_hex(b);
        crc = crc16_update(crc, b);
    };
    add(type);
    for (uint8_t b : z.tx_data) add(b);
    crc = crc16_result(crc);
    f.add_hex(static_cast<uint8_t>(crc >> 8));
    f.add_hex(static_cast<uint8_t>(crc));
    f.add(CR);
    f.add(0x8A);
    if (type != ZFIN && type != ZACK) f.add(XON);
    put_frame(cs, z, f);
}

void send_escaped_header(CommStack& cs, ZmodemRecord& z, uint8_t type) {
    // Header and subpackets both follow peer_crc32, because the receiver expects the data after
    // this header to have the CRC size that ZBIN or ZBIN32 announced.
    z.crc32_now = z.peer_crc32;
    FrameBytes f;
    f.add(ZPAD);
    f.add(ZDLE);
    f.add(z.crc32_now ? ZBIN32 : ZBIN);
    uint32_t crc = crc_start(z.crc32_now);
    f.add_escaped(z, type);
    fold(cs, z.crc32_now, crc, type);
    for (uint8_t b : z.tx_data) {
        f.add_escaped(z, b);
        fold(cs, z.crc32_now, crc, b);
    }
    add_crc(z, crc, f);
    put_frame(cs, z, f);
}

void encode_subpacket(CommStack& cs, ZmodemRecord& z, const uint8_t* source, uint16_t length) {
    z.crc32_now = z.peer_crc32;
    const auto& table = escapes_of(z);
    uint8_t* out = z.encoded_buffer;
    uint8_t last = z.last_sent;
    uint32_t crc = crc_start(z.crc32_now);
    if (z.crc32_now) {
        const uint32_t* crc_table = cs.crc32_table();
        for (uint16_t i = 0; i < length; ++i) {
            uint8_t b = source[i];
            out += escape_into(table, last, b, out);
            crc = crc32_update(crc_table, crc, b);
        }
    } else {
        for (uint16_t i = 0; i < length; ++i) {
            uint8_t b = source[i];
            out += escape_into(table, last, b, out);
            crc = crc16_update(static_cast<uint16_t>(crc), b);
        }
    }
    // The CRC stays unfinished here because it must still take in the frame end, which
    // send_subpacket folds. That leaves block_end free to change after encoding.
    z.protocol->crc = crc;
    z.last_sent = last;
    z.encoded_length = static_cast<uint16_t>(out - z.encoded_buffer);
}

void send_subpacket(CommStack& cs, ZmodemRecord& z) {
    ProtocolRecord& p = *z.protocol;
    if (z.encoded_length > 0) {
        uint16_t written = 0;
        cs.put_block(*p.port, z.encoded_buffer, z.encoded_length, written);
    }
    // The frame end counts in the CRC, but the ZDLE before it does not. Folding changes p.crc, so
    // a subpacket has to be encoded again before it can be sent again.
    fold(cs, z.crc32_now, p.crc, z.block_end);
    FrameBytes f;
    f.add(ZDLE);
    f.add(z.block_end);
    add_crc(z, p.crc, f);
    if (z.block_end == ZCRCW) f.add(XON);
    put_frame(cs, z, f);
    // Progress counts source bytes, not escaped ones: a block of 1024 that grew to 1060 on the
    // line still advances position by 1024.
    p.position += z.data_length;
    p.bytes_sent += z.data_length;
    p.status_due = true;
}

void build_file_info(CommStack&, ZmodemRecord& z) {
    ProtocolRecord& p = *z.protocol;
    std::memset(z.data_buffer, 0, MAX_BLOCK);
    // The path stays as it is (on Linux its case names the file; a ZCRC
    // request opens it again); the name announced is lower case anyway.
    PathText name = (p.options & PROTOCOL_FULL_PATH) ? p.file_name : PathText(file_name_part(p.file_name));
    Text info;
    for (std::size_t i = 0; i < name.size(); ++i) {
        uint8_t c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
        if (c == '\\') c = '/';
        info.push_back(c);
    }
    std::size_t at = 0;
    std::memcpy(z.data_buffer, info.data(), info.size());
    at += info.size() + 1;  // the name's zero byte
    Text rest;
    rest += std::to_string(p.file_size);
    if (p.file_time != 0) {
        rest += ' ';
        rest += octal12(static_cast<uint32_t>(p.file_seconds));
    }
    std::memcpy(z.data_buffer + at, rest.data(), rest.size());
    at += rest.size() + 1;  // the final zero byte
    z.data_length = static_cast<uint16_t>(at);
    p.bytes_sent = 0;
    p.status_due = true;
}

// --- receiving -------------------------------------------------------------------

bool read_raw(CommStack& cs, ZmodemRecord& z, uint8_t& b) {
    PortRecord& port = *z.protocol->port;
    while (cs.dev().dev_char_ready(port)) {
        uint8_t c = 0;
        cs.dev().dev_get_char(port, c);
        if (c == XON || c == XOFF) continue;
        // Header starts and hex fields are 7-bit text, so bit 7 is dropped: the 8A that ends a hex
        // header reads as LF.
        c &= 0x7F;
        if (c == CAN) {
            if (count_can(cs, z)) return false;
        } else {
            z.can_count = 0;
        }
        b = c;
        return true;
    }
    return false;
}

bool read_escaped(CommStack& cs, ZmodemRecord& z, uint8_t& b) {
    PortRecord& port = *z.protocol->port;
    while (cs.dev().dev_char_ready(port)) {
        uint8_t c = 0;
        cs.dev().dev_get_char(port, c);
        z.flow_skipped = is_flow_byte(c);
        if (z.flow_skipped) continue;
        if (c == CAN) {
            // A lead ZDLE, or a CAN after one: both count towards the cancel.
            if (count_can(cs, z)) return false;
            z.zdle_pending = true;
            continue;
        }
        z.can_count = 0;
        if (!z.zdle_pending) {
            b = c;
            return true;
        }
        z.zdle_pending = false;
        // After ZDLE, h to k are frame ends, reported through comm_status with false; l and m
        // stand for 7F and FF. The rest is undone with the same XOR: 58 gives 18.
        switch (c) {
            case ZCRCE: cs.set_comm_status(GOT_ZCRCE); return false;
            case ZCRCG: cs.set_comm_status(GOT_ZCRCG); return false;
            case ZCRCQ: cs.set_comm_status(GOT_ZCRCQ); return false;
            case ZCRCW: cs.set_comm_status(GOT_ZCRCW); return false;
            case ZRUB0: b = 0x7F; return true;
            case ZRUB1: b = 0xFF; return true;
            default: b = static_cast<uint8_t>(c ^ 0x40); return true;
        }
    }
    return false;
}

void receive_header(CommStack& cs, ZmodemRecord& z) {
    // A header still held is not overwritten by the bytes after it.
    cs.set_comm_status(z.header_state == HS_COMPLETE ? HEADER_RECEIVED : HEADER_PENDING);
    while (z.header_state != HS_COMPLETE) {
        uint8_t b = 0;
        bool got;
        switch (z.header_state) {
            case HS_BIN16:
            case HS_BIN32:
                got = read_escaped(cs, z, b);
                break;
            case HS_HEX:
                got = read_raw(cs, z, b);
                if (got) {
                    // The first digit waits in the record for its partner, which may only arrive
                    // in a later call.
                    if (!z.hex_pending) {
                        z.hex_pending = true;
                        z.hex_high = hex_value(b);
                        continue;
                    }
                    z.hex_pending = false;
                    b = static_cast<uint8_t>(z.hex_high << 4 | hex_value(b));
                }
                break;
            default:
                got = read_raw(cs, z, b);
                break;
        }
        uint16_t status = cs.get_comm_status();
        if (base_code(status) == TRANSFER_CANCELLED) return;
        if (!got) {
            // A frame end where a header field should be: not a header.
            if (is_frame_end_status(status))
                z.header_state = HS_IDLE;
            else
                cs.set_comm_status(HEADER_PENDING);
            return;
        }
        switch (z.header_state) {
            case HS_IDLE:
                if (b == ZPAD) z.header_state = HS_PAD;
                break;
            case HS_PAD:
                // Further pads keep this state, so the "**" ZDLE of a hex header is found as well
                // as "*" ZDLE.
                if (b == ZDLE)
                    z.header_state = HS_ZDLE;
                else if (b != ZPAD)
                    z.header_state = HS_IDLE;
                break;
            case HS_ZDLE:
                if (b == ZBIN || b == ZBIN32) {
                    z.header_state = b == ZBIN ? HS_BIN16 : HS_BIN32;
                    // A new header starts with no field count or half-read escape from an earlier
                    // one.
                    z.escaped_index = 0;
                    z.zdle_pending = false;
                } else if (b == ZHEX) {
                    z.header_state = HS_HEX;
                    z.hex_index = 0;
                    z.hex_pending = false;
                } else {
                    z.header_state = HS_IDLE;
                }
                break;
            case HS_BIN16:
            case HS_BIN32:
                take_field(cs, z, z.escaped_index, b);
                break;
            case HS_HEX:
                take_field(cs, z, z.hex_index, b);
                break;
        }
        // Another pass would replace the error with HEADER_PENDING once the bytes run out, so the
        // caller is told now.
        if (base_code(cs.get_comm_status()) == HEADER_CRC_ERROR) return;
    }
}

}  // namespace comm
