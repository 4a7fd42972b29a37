/*
 * Answers the PC's requests for time, waiting and memory with direct system calls. The object
 * holds no state, so one constant instance serves the whole process.
 */
#include "platform/host/outside.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <time.h>

namespace platform {

int64_t HostOutside::monotonic_ns() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Adding the zone offset gives microseconds as a local wall clock counts them: 1000 s at one hour
// east of UTC becomes 4,600,000,000.
int64_t HostOutside::local_us() const {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t secs = ts.tv_sec;
    tm lt{};
    localtime_r(&secs, &lt);
    return (static_cast<int64_t>(secs) + lt.tm_gmtoff) * 1'000'000 + ts.tv_nsec / 1000;
}

// A time of zero or less only looks and never blocks. The poll result is passed on: the number of
// ready descriptors, 0 on timeout, -1 on error, including an interrupted wait.
int HostOutside::wait(const WaitList& handles, int64_t ns) const {
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    if (handles.empty()) {
        if (ns > 0) ::nanosleep(&ts, nullptr);
        return 0;
    }
    // Kept between waits, so a wait allocates nothing once it has grown.
    thread_local std::vector<pollfd> fds;
    fds.clear();
    for (const WaitHandle& h : handles)
        fds.push_back(pollfd{h.id, static_cast<short>((h.read ? POLLIN : 0) | (h.write ? POLLOUT : 0)), 0});
    return ns > 0 ? ::ppoll(fds.data(), fds.size(), &ts, nullptr) : ::poll(fds.data(), fds.size(), 0);
}

// The kernel's zero pages: nothing is touched until the PC writes it.
void* HostOutside::map_zeroed(size_t n) const {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void HostOutside::unmap(void* p, size_t n) const { ::munmap(p, n); }

const Outside& host_outside() {
    static const HostOutside outside;
    return outside;
}

}  // namespace platform
