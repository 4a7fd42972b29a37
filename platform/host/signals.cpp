#include "platform/host/signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

// The handler's only way out: one byte per signal into a pipe that the
// machine's wait watches. One HostSignals per process.
int signal_pipe_write = -1;

void note_signal(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(signal_pipe_write, &b, 1);
    errno = saved;
}

}  // namespace

HostSignals::HostSignals(std::function<void(int)> received) : received_(std::move(received)) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_fd_ = p[0];
    signal_pipe_write = p[1];
    struct sigaction sa {};
    sa.sa_handler = note_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : CAUGHT) ::sigaction(sig, &sa, nullptr);
}

HostSignals::~HostSignals() {
    if (read_fd_ < 0) return;
    // What comes from now on is noted and left for end_process.
    ::close(read_fd_);
}

// The pipe is always in the machine's wait: a wait that found nothing
// ready found it empty, and a door waiting for a key makes no read of it.
void HostSignals::service(const MachineTime&, bool quiet) {
    if (!quiet) take();
}

void HostSignals::take() {
    if (read_fd_ < 0) return;
    unsigned char buf[32];
    ssize_t n;
    while ((n = ::read(read_fd_, buf, sizeof buf)) > 0)
        for (ssize_t i = 0; i < n; ++i) received_(buf[i]);
}

void HostSignals::wait_handles(WaitList& handles) const {
    if (read_fd_ >= 0) handles.push_back({read_fd_, true, false});
}

int end_process(int code, int signal) {
    if (signal == 0) return code;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(signal, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    return code;  // a signal whose default is to be ignored
}

}  // namespace platform
