// The words for run-time fault numbers and the report the door shows when
// an internal fault ends it.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/text.hpp"

namespace runtime {

std::string_view fault_class(uint8_t fault);
std::string_view fault_description(uint8_t fault);
// "  " + class + ": " + description.
platform::Text fault_line(uint8_t fault);

}  // namespace runtime
