// What a program the machine runs may hold of ours, and the terminal it gets
// when the program has none of its own to give it.
//
// A child program belongs to the local console: it gets its standard
// input, output and error and nothing else. Every descriptor the program
// takes or makes is close-on-exec, and the child closes whatever is left
// above its standard ones before it runs, so no caller's line, listening
// socket, sysop socket or pipe of ours outlives the program in a child.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace platform {

// Marks a descriptor close-on-exec (one the host passed on to us).
void set_close_on_exec(int fd);
// Closes every descriptor from first up, but keep (when not -1). Safe
// between fork and exec: no allocation, only system calls.
void close_descriptors_from(int first, int keep = -1);
// Both descriptors lead to the same open file, socket or terminal.
bool same_file(int a, int b);

// A pseudo-terminal for a child: the child's side becomes its controlling
// terminal and standard handles; ours is read for what it writes and
// written with what is typed for it.
class ChildPty {
  public:
    ChildPty() = default;
    ~ChildPty();
    ChildPty(const ChildPty&) = delete;
    ChildPty& operator=(const ChildPty&) = delete;

    // Makes the pair, the child's side cols x rows; false with *error set.
    bool open(int cols, int rows, std::string* error);
    int ours() const { return master_; }
    int childs() const { return slave_; }
    // After the fork: the child's side is the child's alone, so that its
    // end reads as the end of the terminal.
    void close_childs();

    // In the child, between fork and exec: a session of its own with the
    // terminal on fd as its controlling terminal.
    static void take_as_controlling(int fd);

    // Appends what the child wrote; false once its side is closed for good.
    bool read_output(std::string& into);
    // Types bytes for the child, as much as its input queue takes now;
    // answers how many.
    size_t type(std::string_view bytes);
    // The terminal's foreground process group, or -1.
    pid_t foreground() const;

  private:
    int master_ = -1, slave_ = -1;
};

}  // namespace platform
