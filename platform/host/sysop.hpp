// The local screen and keyboard served on a Unix socket, for a sysop whose
// program runs with no terminal of its own (VORLIX_SYSOP=unix:PATH).
//
// A sysop who attaches (socat -,raw,echo=0 UNIX-CONNECT:PATH, or the
// sysop tool) sees the local screen drawn in full and then as it changes,
// by the same painter as the tty screen; what he types is the local
// keyboard, through the same key parser. One sysop at a time; detaching
// leaves the program running.
//
// Safety: the socket's directory must belong to the program's user and be
// writable by nobody else, and be reached through no symbolic link that
// another user could change; the socket is bound in the directory as it
// was checked, through a descriptor of it. The socket file is made with
// mode 0600, and a
// peer whose user id (SO_PEERCRED) is neither the program's nor root's is
// refused and told why. The file is removed at every end: here on a normal
// one, and by a small watcher process when the program dies otherwise (a
// signal, SIGKILL included), which removes it only while it is still the
// file made here.
//
// The sysop's terminal size: the sysop tool sends ESC [ 8 ; rows ; cols t
// on attach and on each resize; otherwise the size is asked with a cursor
// position report (ESC [ 6 n with the cursor moved far down and right),
// whose answer is taken out of the keys.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/screen.hpp"
#include "platform/pc/keys.hpp"
#include "platform/pc/outside.hpp"
#include "platform/pc/picture.hpp"

namespace platform {

class SysopSocket final : public Waitable {
  public:
    // Output waiting for a sysop whose terminal takes nothing is dropped past
    // this, and the picture drawn anew once it moves again.
    static constexpr size_t MAX_PENDING = 256 * 1024;

    // Makes the socket at path; when that fails, error() says why (one
    // line) and nothing is served. The sysop's keys go to keyboard.
    SysopSocket(Picture& video, KeyFeed& keyboard, std::string path);
    ~SysopSocket() override;
    SysopSocket(const SysopSocket&) = delete;
    SysopSocket& operator=(const SysopSocket&) = delete;

    bool ok() const { return listen_fd_ >= 0; }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }
    bool attached() const { return client_fd_ >= 0; }

    // Rings the attached sysop's bell with the next refresh.
    void bell() { bell_ = true; }
    // The last picture to the attached sysop, who is then let go; the
    // socket is closed and its file removed. Once.
    void finish();

    void service(const MachineTime& time, bool quiet) override;
    void wait_handles(WaitList& handles) const override;
    int64_t next_event_us() const override;
    int64_t picture_due_ns() const override;

  private:
    bool make_socket();
    void start_watcher();
    void accept_one();
    void refuse(int fd, const std::string& why);
    void detach();
    void read_keys();
    void take_keys(std::string_view bytes, bool flush);
    void refresh();
    void flush();
    void remove_file();

    Picture& video_;
    KeyFeed& keyboard_;
    int64_t now_us_ = 0;  // the machine's clock when last serviced
    std::string path_;
    std::string name_;  // the socket's name in its directory
    std::string error_;
    int dir_fd_ = -1;  // the socket's directory, as checked
    int listen_fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    int watcher_fd_ = -1;  // the watcher removes the file when this closes
    pid_t watcher_ = -1;

    // The attached sysop.
    int client_fd_ = -1;
    uid_t client_uid_ = 0;
    pid_t client_pid_ = 0;
    int feed_ = 0;
    std::unique_ptr<ScreenPainter> painter_;
    std::string out_;
    std::string held_;  // the start of what may be a size report
    int64_t held_since_us_ = 0;
    bool asked_size_ = false;
    bool bell_ = false;
    bool finished_ = false;
    std::chrono::steady_clock::time_point last_refresh_{};
};

}  // namespace platform
