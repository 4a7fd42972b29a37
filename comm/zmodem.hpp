// The Z-Modem sender (send side only): its record, the state machine that
// is stepped until a batch is over, and its frame layer: hex and escaped
// headers, data subpackets with ZDLE escaping and CRC-16 or CRC-32, the
// file-information block, and a header decoder that consumes only the bytes
// already waiting and keeps its place between calls.
#pragma once

#include <cstdint>

#include "comm/comm_stack.hpp"
#include "comm/protocol.hpp"

namespace comm {

// --- constants -----------------------------------------------------------------
inline constexpr uint16_t ZMODEM_OPTIONS = 0;
inline constexpr uint16_t MAX_BLOCK = 1024;
inline constexpr uint16_t ENCODED_SIZE = 2048;  // every byte of a full block escaped
inline constexpr uint16_t SHRINK_FLOOR = 256;
inline constexpr uint16_t RECOVERY_BLOCKS = 4;
inline constexpr uint16_t DATA_RETRY_LIMIT = 20;
inline constexpr uint16_t BLOCK_OVERHEAD = 20;
inline constexpr uint16_t OUTPUT_MARGIN = 30;  // frame end, an escaped CRC-32, XON
inline constexpr uint16_t END_STATUS_INTERVAL = 18;
inline constexpr uint8_t CAN_LIMIT = 5;
inline constexpr uint16_t ZMODEM_HANDSHAKE_TICKS = 1092;  // 60 s
inline constexpr uint16_t FINAL_TICKS = 364;              // 20 s
inline constexpr uint8_t ZMNEW = 5;  // ZF1: transfer if the source is newer
// Once the receiver has answered the opening, a batch in which no file byte
// goes further and no file is answered for this long is given up.
inline constexpr uint16_t PROGRESS_TICKS = 1092;  // 60 s
// A repeated request for the last restart's position is acted on only once
// the line has been quiet this long after the sender's output left.
inline constexpr uint16_t REPEAT_QUIET_TICKS = 18;  // 1 s

inline constexpr uint8_t ZPAD = '*';
inline constexpr uint8_t ZDLE = 0x18;  // the same byte as CAN
inline constexpr uint8_t CAN = 0x18;
inline constexpr uint8_t XON = 0x11;
inline constexpr uint8_t XOFF = 0x13;
inline constexpr uint8_t ZBIN = 'A';    // escaped header, CRC-16
inline constexpr uint8_t ZHEX = 'B';    // hex header
inline constexpr uint8_t ZBIN32 = 'C';  // escaped header, CRC-32
// Frame ends of a data subpacket.
inline constexpr uint8_t ZCRCE = 'h';  // end of frame, header follows
inline constexpr uint8_t ZCRCG = 'i';  // frame goes on, no answer
inline constexpr uint8_t ZCRCQ = 'j';  // frame goes on, ZACK expected
inline constexpr uint8_t ZCRCW = 'k';  // end of frame, ZACK expected
inline constexpr uint8_t ZRUB0 = 'l';  // 0x7F
inline constexpr uint8_t ZRUB1 = 'm';  // 0xFF
inline constexpr char START_STRING[] = "rz\r";

// Frame types.
enum FrameType : uint8_t {
    ZRQINIT = 0,
    ZRINIT = 1,
    ZSINIT = 2,
    ZACK = 3,
    ZFILE = 4,
    ZSKIP = 5,
    ZNAK = 6,
    ZABORT = 7,
    ZFIN = 8,
    ZRPOS = 9,
    ZDATA = 10,
    ZEOF = 11,
    ZFERR = 12,
    ZCRC = 13,
    ZCHALLENGE = 14,
    ZCOMPL = 15,
    ZCAN = 16,
    ZFREECNT = 17,
    ZCOMMAND = 18,
};

// ZRINIT ZF0 capability bits that the sender honours.
inline constexpr uint8_t CANFC32 = 0x20;
inline constexpr uint8_t ESCCTL = 0x40;

// Sender states.
enum SenderState : uint8_t {
    ZS_START = 0,
    ZS_WAIT_ZRINIT = 1,
    ZS_NEXT_FILE = 2,
    ZS_SEND_ZFILE = 3,
    ZS_WAIT_ZRPOS = 4,
    ZS_SEND_ZDATA = 5,
    ZS_READ_BLOCK = 6,
    ZS_HAND_OVER = 7,
    ZS_WAIT_ZACK = 8,
    ZS_SEND_ZEOF = 9,
    ZS_DRAIN = 10,
    ZS_WAIT_EOF_ANSWER = 11,
    ZS_SEND_ZFIN = 12,
    ZS_WAIT_ZFIN = 13,
    ZS_ABORT = 14,
    ZS_FINISH = 15,
    ZS_DONE = 16,
};

// Header decoder states.
enum HeaderState : uint8_t {
    HS_IDLE = 0,      // looking for "*"
    HS_PAD = 1,       // "*" seen
    HS_ZDLE = 2,      // "*" ZDLE seen
    HS_BIN16 = 3,     // escaped fields, CRC-16
    HS_BIN32 = 4,     // escaped fields, CRC-32
    HS_HEX = 5,       // hex fields, CRC-16
    HS_COMPLETE = 6,  // a complete, valid header is held
};

// Results of zmodem_step.
inline constexpr int STEP_BUSY = 0;
inline constexpr int STEP_WAITING = 1;
inline constexpr int STEP_DONE = 2;

struct ZmodemRecord {
    ProtocolRecord* protocol;  // first, so a handle to this is one to the engine's
    bool crc32_now;
    bool peer_crc32;
    uint8_t attention[32];
    uint8_t file_management;
    uint16_t final_timeout;
    bool escape_controls;
    uint8_t state;
    uint8_t header_state;
    TickTimer timeout_timer;
    uint16_t encoded_length;
    bool last_block;
    uint8_t block_end;
    bool hex_pending;
    uint8_t hex_high;
    bool zdle_pending;
    bool flow_skipped;
    uint8_t hex_index;
    uint8_t escaped_index;
    bool file_started;
    uint8_t can_count;
    uint16_t saved_status;
    uint16_t window_count;
    bool timing;
    bool recovering;
    uint16_t good_blocks;
    uint8_t* data_buffer;
    uint16_t data_length;
    uint8_t* encoded_buffer;
    uint8_t rx_data[4];
    uint8_t rx_type;
    uint8_t tx_data[4];
    uint16_t peer_buffer_size;
    uint8_t last_sent;
    // The decoder's running CRC. A header may arrive, or be sent, between
    // encoding a subpacket and handing it to the port; headers keep their
    // CRCs apart from the engine's register, which holds the subpacket's.
    uint32_t header_crc;
    // The position of the last restart, until the receiver answers after it
    // (-1: none), and a repeat of it waiting for the line to fall quiet.
    int32_t restart_position;
    bool repeat_pending;
    TickTimer repeat_timer;
    // The furthest file position handed to the port, and the deadline for
    // the next progress.
    int32_t progress_mark;
    TickTimer progress_timer;
};

// The handle that the engine's procedures receive for this record.
inline ProtocolHandle handle_of(const ZmodemRecord* z) {
    return &z->protocol;
}

// --- the sender -------------------------------------------------------------------
void zmodem_init(CommStack& cs, ZmodemRecord*& handle, PortRecord& port);
void zmodem_done(CommStack& cs, ZmodemRecord*& handle);
// Sends everything the engine's next_file supplies; the result is in
// comm_status (0: at least one file sent, the batch ended normally).
void zmodem_send(CommStack& cs, ZmodemRecord& z);
void zmodem_prepare(CommStack& cs, ZmodemRecord& z);
// One step; STEP_BUSY, STEP_WAITING or STEP_DONE.
int zmodem_step(CommStack& cs, ZmodemRecord& z);
void cancel_transfer(CommStack& cs, ZmodemRecord& z);
void send_attention(CommStack& cs, ZmodemRecord& z);

// --- the frame layer ---------------------------------------------------------------
void escape_byte(CommStack& cs, ZmodemRecord& z, uint8_t b);
void send_hex_header(CommStack& cs, ZmodemRecord& z, uint8_t type);
void send_escaped_header(CommStack& cs, ZmodemRecord& z, uint8_t type);
void encode_subpacket(CommStack& cs, ZmodemRecord& z, const uint8_t* source, uint16_t length);
void send_subpacket(CommStack& cs, ZmodemRecord& z);
void build_file_info(CommStack& cs, ZmodemRecord& z);
// Consumes waiting bytes; leaves HEADER_RECEIVED, HEADER_PENDING, a cancel
// or a CRC error in comm_status.
void receive_header(CommStack& cs, ZmodemRecord& z);
// The decoder's byte readers: false when no byte (or no whole byte) is
// waiting yet.
bool read_raw(CommStack& cs, ZmodemRecord& z, uint8_t& b);
bool read_escaped(CommStack& cs, ZmodemRecord& z, uint8_t& b);

// A position in header data order (least significant byte first).
void put_position(uint8_t data[4], int32_t position);
int32_t get_position(const uint8_t data[4]);

}  // namespace comm
