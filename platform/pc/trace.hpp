// What a maintainer can watch the machine do (VORLIX_TRACE): named trace
// points in a few categories, each event one line in one format,
//
//   HH:MM:SS.uuuuuu POINT field=value ...
//
// at the machine's clock, written to a sink the composition root hands
// over. A point whose category is off costs one test of a bit mask.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/pc/trace_sink.hpp"

namespace platform {

class Clock;
class Line;
struct Regs;

namespace trace {
// The categories, one bit each.
constexpr uint32_t PORT = 1u << 0;  // I/O port accesses, by device and register
constexpr uint32_t INTR = 1u << 1;  // interrupts called and hardware ones delivered
constexpr uint32_t DOS = 1u << 2;   // DOS calls, by function name
constexpr uint32_t BIOS = 1u << 3;  // BIOS calls (video, FOSSIL), by function name
constexpr uint32_t LINE = 1u << 4;  // the bytes on each serial line, both ways

struct Category {
    const char* name;
    uint32_t bit;
};
// VORLIX_TRACE's words; "all" is every one of them.
inline constexpr std::array<Category, 5> CATEGORIES{{
    {"port", PORT},
    {"intr", INTR},
    {"dos", DOS},
    {"bios", BIOS},
    {"line", LINE},
}};
constexpr uint32_t ALL = PORT | INTR | DOS | BIOS | LINE;

// A comma-separated list of category names (blanks around them allowed)
// as a mask; nullopt with the first unknown word in *bad.
std::optional<uint32_t> parse_categories(std::string_view list, std::string* bad);
}  // namespace trace

class Trace {
  public:
    explicit Trace(const Clock& clock) : clock_(clock) {}

    // The check at every point: is this category on?
    bool on(uint32_t category) const { return mask_ & category; }
    uint32_t mask() const { return mask_; }

    // One event: the point's name and its fields, printf-style.
    [[gnu::format(printf, 3, 4)]] void event(const char* point, const char* fields, ...);
    // A call of a table of named handlers: the interrupt, the function's
    // name (nullptr: a function the table has none for) and the registers.
    void call(const char* point, uint8_t n, const char* name, const Regs& r);

  private:
    // Machine::set_trace: the categories to trace, and where to; no sink
    // traces nothing.
    friend class Machine;
    void set(uint32_t mask, TraceSink* sink) {
        sink_ = sink;
        mask_ = sink ? mask : 0;
    }

    const Clock& clock_;
    TraceSink* sink_ = nullptr;
    uint32_t mask_ = 0;
};

// An entry of a table of named handlers (INT 21h's, 10h's, 14h's): the
// handler and its function's name, which the trace gives.
template <class Fn>
struct NamedHandler {
    Fn fn = nullptr;
    const char* name = nullptr;
};
// Fills table[fn] with the handler and fn's name as written.
#define NAMED_HANDLER(table, fn, handler) ((table)[fn] = {handler, #fn})

// A line with its bytes traced: what passes either way, as "line" events
// naming the port, a run of bytes per event.
std::unique_ptr<Line> traced_line(std::unique_ptr<Line> line, Trace& trace, std::string port);

}  // namespace platform
