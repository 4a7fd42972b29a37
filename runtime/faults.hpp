// The words for run-time fault numbers and the report the door shows when
// an internal fault ends it.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/dos/text.hpp"
#include "runtime/door.hpp"

namespace runtime {

std::string_view fault_class(uint8_t fault);
std::string_view fault_description(uint8_t fault);
// "  " + class + ": " + description.
platform::Text fault_line(uint8_t fault);

// The fault's line through output_line.
void describe_fault(Door& door, uint8_t fault);
// The whole report, to the caller and the local screen, for the fault the
// program is ending with; then the fault is cleared (exit code 0, no
// further message). door_shutdown calls it through Door::fault_report.
void show_fault_report(Door& door);

}  // namespace runtime
