// A 2 MB file over a line that flips bits on the way to the caller, sent
// by the door to lrzsz's rz and, through the same relay with the same
// seeds, by lrzsz's sz: the door must get the file through as often as sz
// does. Unpaced socket lines with a relay in between, as a caller across a
// network has them: much of what the sender wrote is still on the way when
// the receiver's complaint comes back. The seeds run side by side.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "tests/e2e/support/rz_line.hpp"

namespace e2e {
namespace {

constexpr std::size_t FILE_SIZE = 2000000;
constexpr unsigned SEEDS = 20;
// A run that gets through takes a few seconds, even with the sanitizers and
// forty at once on two cores.
constexpr milliseconds RECEIVER_LIMIT{25000};

const std::string& file_bytes() {
    static const std::string bytes = [] {
        std::mt19937 rng(99);
        std::string s(FILE_SIZE, '\0');
        for (auto& c : s) c = static_cast<char>(rng());
        return s;
    }();
    return bytes;
}

struct Run {
    bool intact = false;
    int flips = 0;
};

// rz on the far side of a relay that flips one bit in about one byte of
// every `every` going to it; send(socket, file, rz) runs the sender on the
// near side until it and rz are done (rz is stopped then).
using Sender = std::function<void(int, const fs::path&, Child&)>;
Run through_noise(unsigned seed, unsigned every, const Sender& send) {
    TempDir tmp;
    fs::path file = tmp.path() / "big.bin", inbox = tmp.path() / "in";
    fs::create_directories(inbox);
    write_file(file, file_bytes());
    SocketPair sender_side, rz_side;
    auto flips = std::make_shared<int>(0);
    {
        Relay relay(sender_side.b, rz_side.a, bit_flipper(seed, every, FILE_SIZE, flips));
        auto rz = start_receiver(inbox, rz_side.b, {"-q"});
        ::close(rz_side.b);  // rz holds it now; its end is the line's end
        rz_side.b = -1;
        send(sender_side.a, file, *rz);
        ::close(sender_side.a);
        sender_side.a = -1;
    }
    return {read_file(inbox / "big.bin") == file_bytes(), *flips};
}

void door_sends(int fd, const fs::path& file, Child& rz) {
    LineDoor door(LineDoor::fd_line(fd));
    door.run([&] { runtime::send_file(door.door, file.string()); });
    rz.wait(RECEIVER_LIMIT);
}

// rz may wait a while after sz has gone (sz's last bytes are not what it
// looks for): the first of the two to end ends the run, the other is given
// a moment.
void sz_sends(int fd, const fs::path& file, Child& rz) {
    int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    Child sz({SZ, "-q", file.string()}, {"PATH=/usr/bin:/bin", "TZ=UTC"}, file.parent_path(),
             {{fd, 0}, {fd, 1}, {quiet, 2}});
    ::close(quiet);
    eventually([&] { return sz.wait(milliseconds(0)) || rz.wait(milliseconds(0)); }, RECEIVER_LIMIT);
    rz.wait(milliseconds(2000));
}

struct Sweep {
    int intact = 0, flips = 0;
    std::string failed;  // the seeds that did not arrive
};

// Every seed for the door and for sz, all at once.
std::pair<Sweep, Sweep> sweep(unsigned every) {
    std::vector<Run> door(SEEDS), sz(SEEDS);
    std::vector<std::thread> runs;
    for (unsigned s = 0; s < SEEDS; ++s) {
        runs.emplace_back([&, s] { door[s] = through_noise(s + 1, every, door_sends); });
        runs.emplace_back([&, s] { sz[s] = through_noise(s + 1, every, sz_sends); });
    }
    for (auto& t : runs) t.join();
    auto sum = [](const std::vector<Run>& r) {
        Sweep w;
        for (unsigned s = 0; s < r.size(); ++s) {
            w.intact += r[s].intact;
            w.flips += r[s].flips;
            if (!r[s].intact) w.failed += " " + std::to_string(s + 1);
        }
        return w;
    };
    return {sum(door), sum(sz)};
}

TEST(NoisyLine, OneBitIn100000BytesCostsTheDoorAtMostOneSeedOf20) {
    auto [door, sz] = sweep(100000);
    EXPECT_GE(door.flips, 200);  // about 20 a file
    EXPECT_GE(door.intact, 19) << "door lost seeds" << door.failed << "; sz lost" << sz.failed;
}

TEST(NoisyLine, OneBitIn20000BytesArrivesAsOftenAsWithSz) {
    auto [door, sz] = sweep(20000);
    EXPECT_GE(door.flips, 1000);
    EXPECT_GE(door.intact, sz.intact) << "door lost seeds" << door.failed << "; sz lost" << sz.failed;
}

}  // namespace
}  // namespace e2e
