// The Linux side of running a child program: what it may hold of ours, and
// the terminal it gets when the program has none of its own to give it.
//
// A child program belongs to the local console: it gets its standard
// input, output and error and nothing else. Every descriptor the program
// takes or makes is close-on-exec, and the child closes whatever is left
// above its standard ones before it runs (close_range, else a walk of
// /proc/self/fd, else every number up to the limit), so no caller's line,
// listening socket, sysop socket or pipe of ours outlives the program in a
// child.
#pragma once

#include "platform/pc/children.hpp"

namespace platform {

// Marks a descriptor close-on-exec (one the host passed on to us).
void set_close_on_exec(int fd);

class HostChildren final : public ChildHost {
  public:
    std::unique_ptr<ChildPty> make_terminal(int cols, int rows,
                                                 std::string* error) const override;
    void take_terminal(int fd) const override;
    void close_descriptors_from(int first, int keep) const override;
    bool same_file(int a, int b) const override;
};

// The one the process uses.
const ChildHost& host_children();

}  // namespace platform
