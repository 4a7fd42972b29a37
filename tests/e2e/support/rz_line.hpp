// The door's runtime in this process on a real line backend (a socket, a
// pty), with lrzsz's rz as the caller on the far end, and the relays a test
// puts between them: one that records, one that flips bits at a fixed seed,
// one that speaks telnet for rz. Real time throughout: rz runs at its own
// pace, and every wait has a deadline.
#pragma once

#include <pty.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "platform/host/line_fd.hpp"
#include "platform/host/outside.hpp"
#include "platform/pc.hpp"
#include "runtime/file_send.hpp"
#include "runtime/startup.hpp"
#include "tests/e2e/support/door_harness.hpp"

namespace e2e {

inline constexpr const char* RZ = "/usr/bin/rz";
inline constexpr const char* SZ = "/usr/bin/sz";

// A connected pair of stream sockets; each end closed with the pair unless
// taken.
struct SocketPair {
    int a = -1, b = -1;
    SocketPair() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            a = sv[0];
            b = sv[1];
        }
    }
    ~SocketPair() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
};

// rz receiving into dir, its standard input and output on fd, its messages
// kept in dir's "rz.log".
inline std::unique_ptr<Child> start_receiver(const fs::path& dir, int fd,
                                             std::vector<std::string> options = {},
                                             const char* program = RZ) {
    std::vector<std::string> argv{program};
    if (getenv("VORLIX_RZ_VERBOSE")) argv.push_back("-vvv");  // its log says more
    argv.insert(argv.end(), options.begin(), options.end());
    int log = ::open((dir / "rz.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto child = std::make_unique<Child>(argv, std::vector<std::string>{"PATH=/usr/bin:/bin", "TZ=UTC"},
                                         dir, std::vector<std::pair<int, int>>{{fd, 0}, {fd, 1}, {log, 2}});
    ::close(log);
    return child;
}

// Copies bytes both ways between two descriptors in a thread of its own,
// through a filter per direction. A filter gets what came, gives what goes
// on, and may put an answer in back (sent back where the bytes came from).
class Relay {
  public:
    using Filter = std::function<std::string(std::string_view in, std::string& back)>;

    Relay(int a, int b, Filter a_to_b = {}, Filter b_to_a = {})
        : a_(a), b_(b), a_to_b_(std::move(a_to_b)), b_to_a_(std::move(b_to_a)),
          thread_([this] { run(); }) {}
    ~Relay() {
        stop_ = true;
        thread_.join();
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Everything that went from a to b so far.
    std::string sent_to_b() {
        std::lock_guard<std::mutex> lock(mutex_);
        return recorded_;
    }

  private:
    // Gives up when the relay stops, so an end that nobody reads any more
    // cannot hold it.
    bool write_all(int fd, std::string_view s) {
        while (!s.empty() && !stop_) {
            ssize_t n = ::send(fd, s.data(), s.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 10);
                continue;
            }
            if (n <= 0) return false;
            s.remove_prefix(static_cast<size_t>(n));
        }
        return s.empty();
    }
    void run() {
        char buf[65536];
        bool open_a = true, open_b = true;
        while (!stop_ && (open_a || open_b)) {
            pollfd p[2] = {{open_a ? a_ : -1, POLLIN, 0}, {open_b ? b_ : -1, POLLIN, 0}};
            if (::poll(p, 2, 20) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                int from = i == 0 ? a_ : b_, to = i == 0 ? b_ : a_;
                ssize_t n = ::read(from, buf, sizeof buf);
                if (n <= 0) {
                    (i == 0 ? open_a : open_b) = false;
                    ::shutdown(to, SHUT_WR);
                    continue;
                }
                std::string_view in(buf, static_cast<size_t>(n));
                const Filter& f = i == 0 ? a_to_b_ : b_to_a_;
                std::string back;
                std::string out = f ? f(in, back) : std::string(in);
                if (i == 0) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    recorded_ += out;
                }
                write_all(to, out);
                if (!back.empty()) write_all(from, back);
            }
        }
    }

    int a_, b_;
    Filter a_to_b_, b_to_a_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string recorded_;
    std::thread thread_;
};

// Flips one random bit in about one byte of every `every`, at a fixed seed,
// in the first `until` bytes that pass (so the closing exchange is clean).
inline Relay::Filter bit_flipper(unsigned seed, unsigned every, std::size_t until,
                                 std::shared_ptr<int> flips) {
    auto rng = std::make_shared<std::mt19937>(seed);
    auto passed = std::make_shared<std::size_t>(0);
    return [rng, every, until, passed, flips](std::string_view in, std::string&) {
        std::string out(in);
        for (auto& c : out)
            if ((*passed)++ < until && (*rng)() % every == 0) {
                c = static_cast<char>(c ^ (1 << ((*rng)() % 8)));
                ++*flips;
            }
        return out;
    };
}

// The telnet side of a caller whose program speaks only bytes: commands
// from the door are taken out (and agreed to, each once), 0xFF doubled
// comes out single; from the program, 0xFF goes doubled.
inline Relay::Filter telnet_decoder() {
    struct State {
        std::string pending;
        std::set<std::pair<uint8_t, uint8_t>> answered;
    };
    auto st = std::make_shared<State>();
    return [st](std::string_view in, std::string& back) {
        constexpr uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254;
        std::string s = st->pending + std::string(in), out;
        st->pending.clear();
        std::size_t i = 0;
        while (i < s.size()) {
            auto b = static_cast<uint8_t>(s[i]);
            if (b != IAC) {
                out += s[i++];
                continue;
            }
            if (i + 1 >= s.size()) break;
            auto verb = static_cast<uint8_t>(s[i + 1]);
            if (verb == IAC) {
                out += static_cast<char>(IAC);
                i += 2;
            } else if (verb >= WILL && verb <= DONT) {
                if (i + 2 >= s.size()) break;
                auto option = static_cast<uint8_t>(s[i + 2]);
                if ((verb == WILL || verb == DO) && st->answered.insert({verb, option}).second) {
                    back += static_cast<char>(IAC);
                    back += static_cast<char>(verb == WILL ? DO : WILL);
                    back += static_cast<char>(option);
                }
                i += 3;
            } else if (verb == SB) {
                std::size_t end = s.find(std::string{char(IAC), char(SE)}, i);
                if (end == std::string::npos) break;
                i = end + 2;
            } else {
                i += 2;
            }
            (void)WONT;
        }
        st->pending = s.substr(i);
        return out;
    };
}
inline Relay::Filter telnet_encoder() {
    return [](std::string_view in, std::string&) {
        std::string out;
        for (char c : in) {
            out += c;
            if (static_cast<uint8_t>(c) == 0xFF) out += c;
        }
        return out;
    };
}

// The door's runtime on a PC whose COM1 is the given line; real time.
struct LineDoor {
    TempDir dir;
    platform::Pc pc;
    platform::Machine& machine = pc.machine;
    platform::Rtl& rtl = pc.rtl;
    platform::Crt& crt = pc.crt;
    platform::Keyboard& keyboard = pc.keyboard;
    runtime::Door door{machine, rtl, crt};

    explicit LineDoor(std::unique_ptr<platform::Line> line, platform::UartConfig config = {})
        : pc(setup(dir, std::move(line), config)) {
        pc.dos.load_program(rtl, (dir.path() / "HALVENOR.EXE").string(), {});
    }
    static std::unique_ptr<platform::Line> fd_line(int fd, bool telnet = false) {
        return std::make_unique<platform::FdLine>(fd, "COM1", telnet, nullptr);
    }

    // Runs body as the door's program, its caller's port open as door_init
    // opens it for a remote caller on COM1 (with out_size bytes of output
    // buffer, when given); then the end-of-program chain.
    int run(const std::function<void()>& body, uint16_t out_size = 0) {
        return rtl.run([&] {
            runtime::start_modules(door);
            door.drop.set_u8(runtime::DropFileRecord::COMM_PORT, 1);
            door.drop.set_u8(runtime::DropFileRecord::COMM_DRIVER, 0);
            door.state.startup.local_mode = false;
            door.state.startup.carrier_check = true;
            runtime::open_door_port(door);
            if (out_size) {
                comm::PortRecord*& p = door.state.startup.door_port;
                door.comm.dev().dev_close(p);
                door.comm.dev().dev_open(p, 0, 5000, out_size);
            }
            body();
        });
    }
    comm::PortRecord& port() { return *door.state.startup.door_port; }

  private:
    // The real clock, DOS over dir, the line behind COM1.
    static platform::PcSetup setup(const TempDir& dir, std::unique_ptr<platform::Line> line,
                                   platform::UartConfig config) {
        platform::PcSetup s;
        s.clock = platform::Clock::real(platform::host_outside());
        s.dos.cwd = dir.path().string();
        s.serial_report = [](const std::string&) {};  // the test's own messages only
        auto held = std::make_shared<std::unique_ptr<platform::Line>>(std::move(line));
        s.lines[0] = [held, config](const platform::SerialReport&, std::string*) {
            return platform::Serial::ConfiguredLine{std::move(*held), config, {}, {}};
        };
        return s;
    }
};

}  // namespace e2e
