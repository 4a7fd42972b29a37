// The comm stack's status codes. Every operation that can fail clears
// `comm_status` on entry and leaves one of these in it; a code handed to a
// port's error routine carries REPORTED on top (12923 is a reported 2923),
// so callers that look for a particular failure compare modulo REPORTED.
#pragma once

#include <cstdint>

namespace comm {

inline constexpr uint16_t REPORTED = 10000;

inline constexpr uint16_t COMM_OK = 0;
inline constexpr uint16_t NO_FILE_NAME = 2;  // 1-255 otherwise: a DOS error code
inline constexpr uint16_t OUT_OF_MEMORY = 8;
inline constexpr uint16_t NO_PORT_ENTRY = 2900;  // or no free interrupt-handler slot
inline constexpr uint16_t OVERRUN_ERROR = 2901;
inline constexpr uint16_t PARITY_ERROR = 2902;
inline constexpr uint16_t FRAMING_ERROR = 2903;
inline constexpr uint16_t BUFFER_FULL = 2921;  // input lost, output refused, subpacket not taken
inline constexpr uint16_t NO_CHAR_WAITING = 2922;
inline constexpr uint16_t TIME_OUT = 2923;
inline constexpr uint16_t ABORTED = 2926;
inline constexpr uint16_t MODEM_COMMAND_UNKNOWN = 2931;
inline constexpr uint16_t NO_FOSSIL = 2950;
inline constexpr uint16_t FOSSIL_LINE_REFUSED = 8900;
inline constexpr uint16_t OUT_OF_RANGE = 8901;  // buffer size or flow threshold
inline constexpr uint16_t BAD_BAUD_RATE = 8903;
inline constexpr uint16_t INVALID_ARGUMENT = 8904;
inline constexpr uint16_t NOT_SUPPORTED = 8905;  // by the installed device layer
inline constexpr uint16_t NO_UART = 8906;
inline constexpr uint16_t PARITY_NOT_SUPPORTED = 8907;
inline constexpr uint16_t FOSSIL_NOT_SUPPORTED = 8911;
inline constexpr uint16_t TRANSFER_CANCELLED = 9902;
inline constexpr uint16_t MASK_PATH_NOT_FOUND = 9905;
inline constexpr uint16_t NO_FILE_SENT = 9906;
inline constexpr uint16_t HEADER_CRC_ERROR = 9915;
inline constexpr uint16_t EMPTY_FILE_MASK = 9916;
inline constexpr uint16_t GOT_ZCRCE = 9925;
inline constexpr uint16_t GOT_ZCRCW = 9926;
inline constexpr uint16_t GOT_ZCRCQ = 9927;
inline constexpr uint16_t GOT_ZCRCG = 9928;
inline constexpr uint16_t FILE_SKIPPED = 9930;
inline constexpr uint16_t NO_RECEIVER_ANSWER = 9934;
inline constexpr uint16_t OUTPUT_BUFFER_TOO_SMALL = 9936;
inline constexpr uint16_t HEADER_RECEIVED = 9937;
inline constexpr uint16_t HEADER_PENDING = 9938;
inline constexpr uint16_t MODEM_UNKNOWN_RESPONSE = 9940;
inline constexpr uint16_t MODEM_CONNECT = 9941;
inline constexpr uint16_t MODEM_RING = 9942;
inline constexpr uint16_t MODEM_NO_CARRIER = 9943;
inline constexpr uint16_t MODEM_NO_DIAL_TONE = 9944;
inline constexpr uint16_t MODEM_BUSY = 9945;
inline constexpr uint16_t MODEM_NO_ANSWER = 9947;
inline constexpr uint16_t MODEM_ERROR = 9950;

// The base code of a status, reported or not.
constexpr uint16_t base_code(uint16_t status) {
    return status % REPORTED;
}

}  // namespace comm
