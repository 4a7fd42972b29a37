// What DOS needs of the world to run a program as a process of the host:
// that the child takes nothing of ours with it, and a terminal of its own
// when the machine has none to hand it. The host implements it; the
// composition root hands it to DOS. Descriptors are the numbers the host
// knows them by.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// A pseudo-terminal for one child: the child's side becomes its
// controlling terminal and standard handles; ours is read for what it
// writes and written with what is typed for it.
class ChildPty {
  public:
    virtual ~ChildPty() = default;
    virtual int ours() const = 0;
    virtual int childs() const = 0;
    // After the fork: the child's side is the child's alone, so that its
    // end reads as the end of the terminal.
    virtual void close_childs() = 0;
    // Appends what the child wrote; false once its side is closed for good.
    virtual bool read_output(std::string& into) = 0;
    // Types bytes for the child, as much as its input takes now; answers
    // how many.
    virtual size_t type(std::string_view bytes) = 0;
    // The terminal's foreground process group, or -1.
    virtual int foreground() const = 0;
};

class ChildHost {
  public:
    virtual ~ChildHost() = default;
    // A terminal of cols x rows; nullptr with *error set when none can be
    // made.
    virtual std::unique_ptr<ChildPty> make_terminal(int cols, int rows,
                                                         std::string* error) const = 0;
    // In the child, between fork and exec (no allocation, only system
    // calls): a session of its own with the terminal on fd as its
    // controlling terminal; and every descriptor from first up closed, but
    // keep (when not -1).
    virtual void take_terminal(int fd) const = 0;
    virtual void close_descriptors_from(int first, int keep) const = 0;
    // Both descriptors lead to the same open file, socket or terminal.
    virtual bool same_file(int a, int b) const = 0;
};

}  // namespace platform
