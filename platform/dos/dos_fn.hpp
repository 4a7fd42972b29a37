// The DOS functions by name: what a program puts in AH (and, for those that
// take one, in AL) before INT 21h. DOS's table and every caller use these.
#pragma once

#include <cstdint>

#include "platform/pc/regs.hpp"

namespace platform {

// The DOS functions, by their number in AH of INT 21h.
namespace dos_fn {
constexpr uint8_t SELECT_DRIVE = 0x0E;
constexpr uint8_t GET_DRIVE = 0x19;
constexpr uint8_t SET_DTA = 0x1A;
constexpr uint8_t SET_VECTOR = 0x25;
constexpr uint8_t GET_DATE = 0x2A;
constexpr uint8_t SET_DATE = 0x2B;
constexpr uint8_t GET_TIME = 0x2C;
constexpr uint8_t SET_TIME = 0x2D;
constexpr uint8_t PARSE_FILE_NAME = 0x29;
constexpr uint8_t GET_DTA = 0x2F;
constexpr uint8_t GET_VERSION = 0x30;
constexpr uint8_t BREAK_CHECK = 0x33;
constexpr uint8_t GET_VECTOR = 0x35;
constexpr uint8_t FREE_SPACE = 0x36;
constexpr uint8_t MAKE_DIR = 0x39;
constexpr uint8_t REMOVE_DIR = 0x3A;
constexpr uint8_t CHANGE_DIR = 0x3B;
constexpr uint8_t CREATE_FILE = 0x3C;
constexpr uint8_t OPEN_FILE = 0x3D;
constexpr uint8_t CLOSE_HANDLE = 0x3E;
constexpr uint8_t READ_HANDLE = 0x3F;
constexpr uint8_t WRITE_HANDLE = 0x40;
constexpr uint8_t DELETE_FILE = 0x41;
constexpr uint8_t SEEK_HANDLE = 0x42;
constexpr uint8_t FILE_ATTRIBUTES = 0x43;
constexpr uint8_t IOCTL = 0x44;
constexpr uint8_t DUPLICATE_HANDLE = 0x45;
constexpr uint8_t FORCE_DUPLICATE = 0x46;
constexpr uint8_t GET_CWD = 0x47;
constexpr uint8_t ALLOCATE_MEMORY = 0x48;
constexpr uint8_t FREE_MEMORY = 0x49;
constexpr uint8_t RESIZE_MEMORY = 0x4A;
constexpr uint8_t EXEC = 0x4B;
constexpr uint8_t TERMINATE = 0x4C;
constexpr uint8_t CHILD_RETURN_CODE = 0x4D;
constexpr uint8_t FIND_FIRST = 0x4E;
constexpr uint8_t FIND_NEXT = 0x4F;
constexpr uint8_t SET_PSP = 0x50;
constexpr uint8_t GET_PSP = 0x51;
constexpr uint8_t LIST_OF_LISTS = 0x52;
constexpr uint8_t RENAME_FILE = 0x56;
constexpr uint8_t FILE_DATE_TIME = 0x57;
constexpr uint8_t EXTENDED_ERROR = 0x59;
constexpr uint8_t CREATE_UNIQUE = 0x5A;
constexpr uint8_t CREATE_NEW = 0x5B;
constexpr uint8_t GET_PSP_62 = 0x62;
constexpr uint8_t LONG_NAMES = 0x71;  // the long-file-name functions, by AL
}  // namespace dos_fn

// What AL selects in the functions that take a sub-function or a mode there.
namespace dos_al {
constexpr uint8_t OPEN_READ = 0x00;  // OPEN_FILE's access modes
constexpr uint8_t OPEN_WRITE = 0x01;
constexpr uint8_t OPEN_READ_WRITE = 0x02;
constexpr uint8_t SEEK_FROM_START = 0x00;  // SEEK_HANDLE's origins
constexpr uint8_t SEEK_FROM_CURRENT = 0x01;
constexpr uint8_t SEEK_FROM_END = 0x02;
constexpr uint8_t GET_ATTRIBUTES = 0x00;  // FILE_ATTRIBUTES
constexpr uint8_t SET_ATTRIBUTES = 0x01;
constexpr uint8_t IOCTL_HANDLE_IS_REMOTE = 0x0A;
constexpr uint8_t PARSE_SKIP_SEPARATORS = 0x01;  // PARSE_FILE_NAME's options
constexpr uint8_t GET_DATE_TIME = 0x00;          // FILE_DATE_TIME
constexpr uint8_t SET_DATE_TIME = 0x01;
constexpr uint8_t EXEC_LOAD_AND_RUN = 0x00;
constexpr uint8_t LFN_FILE_INFO = 0xA6;  // LONG_NAMES: a file's information by handle
}  // namespace dos_al

// The record LFN_FILE_INFO fills at DS:DX; its times are FILETIMEs (UTC,
// 100 ns since 1601), low double word first.
constexpr uint16_t FILE_INFO_SIZE = 52;
constexpr uint16_t FILE_INFO_WRITE_TIME = 20;
constexpr uint16_t FILE_INFO_SIZE_LOW = 36;
constexpr int64_t FILETIME_AT_1970 = 116444736000000000;
constexpr int64_t FILETIME_PER_SECOND = 10000000;

// AX for a DOS call.
constexpr uint16_t dos_ax(uint8_t fn, uint8_t al = 0) {
    return ax_of(fn, al);
}

}  // namespace platform
