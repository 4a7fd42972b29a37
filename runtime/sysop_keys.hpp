// The sysop's hot keys, offered every key typed at the local keyboard while
// the door waits for one.
#pragma once

#include <cstdint>

#include "runtime/door.hpp"

namespace runtime {

// Carries out the key's action; true when the key was taken (it is then
// dropped and the wait starts afresh).
bool handle_sysop_key(Door& door, uint8_t key);

}  // namespace runtime
