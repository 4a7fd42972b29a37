#include "runtime/sysop_keys.hpp"

namespace runtime {

// No hot key is bound yet: every local key goes to the application.
bool handle_sysop_key(Door&, uint8_t) {
    return false;
}

}  // namespace runtime
