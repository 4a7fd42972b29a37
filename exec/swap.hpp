// Running a child with the door's memory given up: everything of the door
// but a resident area of 88 paragraphs at the start of its main block goes
// to expanded memory, extended memory or a swap file, the child runs, and
// every byte and every block comes back at its place.
//
// The swap data: the main block from paragraph 88 to its end, then for each
// further block of the door, in chain order, a 16-byte header and the block
// with its memory control block.
#pragma once

#include <cstdint>

#include "exec/exec.hpp"

namespace exec {

// Methods.
constexpr int SWAP_RUN_AND_END = -1;
constexpr int SWAP_NONE = 0;
constexpr int SWAP_EMS = 1;
constexpr int SWAP_XMS = 2;
constexpr int SWAP_FILE = 4;

// The resident area: paragraphs kept, the bytes from PSP offset 5Ch saved.
constexpr uint16_t RESIDENT_PARAGRAPHS = 88;
constexpr uint16_t RESIDENT_SAVE_OFFSET = 0x5C;
constexpr uint16_t RESIDENT_SAVE_BYTES = RESIDENT_PARAGRAPHS * 16 - RESIDENT_SAVE_OFFSET;  // 1316
// Where the main block's saved data begins, from its MCB.
constexpr uint16_t MAIN_DATA_OFFSET = (RESIDENT_PARAGRAPHS + 1) * 16;  // 1424

// A block header of the swap data.
namespace block_header {
constexpr uint16_t MCB = 0;
constexpr uint16_t SIZE = 2;
constexpr uint16_t DATA_OFFSET = 4;
constexpr uint16_t SAVED = 6;
constexpr uint16_t FOLLOWING = 8;
constexpr uint16_t BYTES = 16;
}  // namespace block_header

// The swap space for flags (1, 2 or 4), or -1 (none could be set up) or -2
// (the resident area would overlap the code copied into it).
int prepare_swap(Exec& e, uint16_t flags, const Text& swap_file_name);
// Runs the child; returns once the door is back (except run-and-end).
uint16_t spawn_swapped(Exec& e, int method, const Text& program, const Text& parameters,
                       const EnvironmentBlock& environment, const Redirections& redirections);
// Gives the swap space back when nothing is run after all.
void release_swap(Exec& e);

}  // namespace exec
