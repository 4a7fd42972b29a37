// What the PC needs of the world it runs in, in its own terms: the host's
// time, and a wait that wakes when a handle the devices name is ready. The
// host implements it; the composition root hands it to the machine, whose
// idle() is the one place that waits on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

// A handle of the outside world a wait can wake for (the number the host
// knows it by), and what to wake for.
struct WaitHandle {
    int id = -1;
    bool read = false;
    bool write = false;
};
using WaitList = std::vector<WaitHandle>;

class Outside {
  public:
    virtual ~Outside() = default;
    // The host's steady time in ns (any origin).
    virtual int64_t monotonic_ns() const = 0;
    // The host's local date and time: µs since 1970-01-01 00:00 local.
    virtual int64_t local_us() const = 0;
    // Waits until a handle is ready or ns have passed (0: only looks; an
    // empty list just sleeps). How many are ready: 0 when time ran out, -1
    // when the wait was cut short without looking.
    virtual int wait(const WaitList& handles, int64_t ns) const = 0;
    // n bytes of zeroed memory whose pages are made only when first
    // written, and their return; nullptr: none to be had this way.
    virtual void* map_zeroed(size_t /*n*/) const { return nullptr; }
    virtual void unmap(void* /*p*/, size_t /*n*/) const {}
};

// The machine's clock, read only when asked.
class MachineTime {
  public:
    virtual int64_t now_us() const = 0;

  protected:
    ~MachineTime() = default;
};

// Something outside the PC the machine keeps moving (the sysop's screen, a
// socket a sysop attaches to, the signals that end the program): its
// handles are in every wait of the machine, and it is serviced whenever the
// machine services its devices.
class Waitable {
  public:
    virtual ~Waitable() = default;
    // time: the machine's clock; quiet: the last wait found the handles
    // quiet, so there is nothing to read yet.
    virtual void service(const MachineTime& time, bool quiet) = 0;
    virtual void wait_handles(WaitList& /*handles*/) const {}
    // The machine's clock time by which it needs servicing; INT64_MAX: none.
    virtual int64_t next_event_us() const { return INT64_MAX; }
    // Host time in ns until it wants servicing for a picture; -1: none.
    // Only a real clock waits for a picture: virtual time never moves for
    // one.
    virtual int64_t picture_due_ns() const { return -1; }
};

}  // namespace platform
