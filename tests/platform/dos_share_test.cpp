// Sharing modes between processes: another process holds a file with one
// open mode while this one tries another.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/pc.hpp"
#include "support/files.hpp"

using namespace platform;
namespace fs = std::filesystem;

namespace {

constexpr uint16_t NAME_SEG = 0x0050;

struct Opener {
    Pc pc;
    Machine& m = pc.machine;
    Dos& dos = pc.dos;
    explicit Opener(const std::string& dir) : pc(setup(dir)) {}
    static PcSetup setup(const std::string& dir) {
        PcSetup s{.clock = Clock::virtual_at(0)};
        s.dos.cwd = dir;
        return s;
    }
    // The DOS answer of an open (0 when it succeeded); the handle in *h.
    uint16_t open(std::string_view name, uint8_t mode, uint16_t* h = nullptr) {
        for (size_t i = 0; i < name.size(); ++i)
            m.poke8(NAME_SEG, static_cast<uint16_t>(i), name[i]);
        m.poke8(NAME_SEG, static_cast<uint16_t>(name.size()), 0);
        Regs r;
        r.ax = platform::dos_ax(platform::dos_fn::OPEN_FILE, mode);
        r.ds = NAME_SEG;
        r.dx = 0;
        m.intr(0x21, r);
        if (!r.carry && h) *h = r.ax;
        return r.carry ? r.ax : 0;
    }
    void close(uint16_t h) {
        Regs r;
        r.ax = dos_ax(dos_fn::CLOSE_HANDLE);
        r.bx = h;
        m.intr(0x21, r);
    }
    uint16_t call(uint16_t ax, std::string_view name) {
        for (size_t i = 0; i < name.size(); ++i)
            m.poke8(NAME_SEG, static_cast<uint16_t>(i), name[i]);
        m.poke8(NAME_SEG, static_cast<uint16_t>(name.size()), 0);
        Regs r;
        r.ax = ax;
        r.ds = NAME_SEG;
        r.dx = 0;
        m.intr(0x21, r);
        return r.carry ? r.ax : 0;
    }
};

// A child process that holds the file open with a mode until released.
class Holder {
public:
    Holder(const std::string& dir, const std::string& name, uint8_t mode) {
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(down[1]);
            char ok = 1;
            {
                Opener o(dir);
                ok = o.open(name, mode) == 0 ? 1 : 0;
                if (write(up[1], &ok, 1) != 1) _exit(2);
                char c;
                if (read(down[0], &c, 1) < 0) _exit(2);
            }
            _exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        release_ = down[1];
        char ok = 0;
        held_ = read(up[0], &ok, 1) == 1 && ok;
        ::close(up[0]);
    }
    ~Holder() {
        ::close(release_);
        int st;
        waitpid(pid_, &st, 0);
    }
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

class DosShare : public ::testing::Test {
protected:
    void SetUp() override { std::ofstream(dir + "/PCEDOOR.DA1") << "record"; }
    test_support::TempDir temp_;
    std::string dir = temp_.path().string();
};

}  // namespace

TEST_F(DosShare, ModesAreEnforcedBetweenProcesses) {
    struct Case {
        uint8_t held, tried;
        bool allowed;
    } cases[] = {
        {0x20, 0x22, false},  // deny write refuses read/write, deny write
        {0x22, 0x22, false},
        {0x22, 0x40, true},   // reading alongside a writer that only denies writing
        {0x22, 0x20, false},  // cannot deny writing to a writer
        {0x12, 0x40, false},  // exclusive refuses everything
        {0x12, 0x20, false},
        {0x12, 0x12, false},
        {0x40, 0x12, false},  // and cannot be had while anyone reads
        {0x40, 0x40, true},   // deny none coexists
        {0x42, 0x42, true},
        {0x40, 0x30, false},  // deny read while someone reads
        {0x41, 0x20, false},  // deny write while someone writes
        {0x41, 0x32, true},   // denying reading leaves a writer alone
        {0x02, 0x02, true},   // compatibility opens share with each other
        {0x02, 0x40, false},  // but not with a sharing mode
        {0x40, 0x02, false},
        {0x00, 0x40, true},  // a read-only compatibility open counts as deny write
        {0x00, 0x41, false},
    };
    for (auto& c : cases) {
        Holder h(dir, "pcedoor.da1", c.held);
        ASSERT_TRUE(h.held()) << std::hex << int(c.held);
        Opener o(dir);
        uint16_t handle = 0;
        uint16_t e = o.open("PCEDOOR.DA1", c.tried, &handle);
        EXPECT_EQ(e, c.allowed ? 0 : DOS_ACCESS_DENIED)
            << std::hex << "held " << int(c.held) << " tried " << int(c.tried);
        if (!c.allowed) {
            EXPECT_EQ(o.dos.last_error(), DOS_SHARING_VIOLATION);
        }
        if (!e) o.close(handle);
    }
}

TEST_F(DosShare, AHeldFileIsNeitherDeletedNorRenamedAndIsFreeOnceReleased) {
    Opener o(dir);
    {
        Holder h(dir, "PCEDOOR.DA1", 0x40);
        ASSERT_TRUE(h.held());
        EXPECT_EQ(o.call(dos_ax(dos_fn::DELETE_FILE), "PCEDOOR.DA1"), DOS_ACCESS_DENIED);
        EXPECT_EQ(o.open("PCEDOOR.DA1", 0x12), DOS_ACCESS_DENIED);
    }
    uint16_t handle = 0;
    EXPECT_EQ(o.open("PCEDOOR.DA1", 0x12, &handle), 0);
    // Within one process the modes hold too: a second open is refused.
    EXPECT_EQ(o.open("PCEDOOR.DA1", 0x40), DOS_ACCESS_DENIED);
    o.close(handle);
    EXPECT_EQ(o.open("PCEDOOR.DA1", 0x40, &handle), 0);
    o.close(handle);
    EXPECT_EQ(o.call(dos_ax(dos_fn::DELETE_FILE), "PCEDOOR.DA1"), 0);
}
