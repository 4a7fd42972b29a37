// Ends that come from outside the program: the signals a board, a sysop or
// the system sends (SIGTERM, SIGINT, SIGQUIT, SIGHUP). The handler only
// notes the signal; the machine hears of it when it next services its
// devices, so nothing runs at an unsafe moment.
#pragma once

#include <csignal>
#include <functional>
#include <vector>

#include "platform/pc/outside.hpp"

namespace platform {

class HostSignals final : public Waitable {
  public:
    // The signals this takes over from their default action.
    static constexpr int CAUGHT[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

    // received is called, from service() or take(), once for each signal
    // that came.
    explicit HostSignals(std::function<void(int)> received);
    ~HostSignals() override;
    HostSignals(const HostSignals&) = delete;
    HostSignals& operator=(const HostSignals&) = delete;

    // Reads the pipe unless the machine's last wait found it empty.
    void service(const MachineTime& time, bool quiet) override;
    void wait_handles(WaitList& handles) const override;
    // Reads the pipe.
    void take();
    // What becomes readable when a signal came (-1 when none can be told).
    int wake_fd() const { return read_fd_; }

  private:
    std::function<void(int)> received_;
    int read_fd_ = -1;
};

// The process's end once everything is put away: with the exit code, or,
// when a signal ended the program, by that signal (so that whoever started
// the door sees what ended it). Returns only the exit code.
int end_process(int code, int signal);

}  // namespace platform
