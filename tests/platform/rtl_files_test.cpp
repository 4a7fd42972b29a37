// The run-time library's typed and text files over the emulated DOS: the
// I/O result, its stickiness, the fault numbers and the checked form.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/dos/dos.hpp"
#include "platform/dos/rtl.hpp"
#include "platform/pc.hpp"
#include "support/files.hpp"

using namespace platform;
namespace fs = std::filesystem;

namespace {

using test_support::slurp;
using test_support::spit;

// Runs the run-time library's file calls in a temporary host directory through the emulated DOS,
// then compares results and the bytes on disk. The fixture makes that directory the DOS current
// directory, so bare names resolve there. Failures collect in one result shared by all files;
// io_result returns and clears it, and until then later operations do nothing, so each expected
// failure must be read before the next step. The sink keeps the output of the test that ends a
// program with a fault.
struct Capture : TextSink {
    std::string text;
    void write_text(std::string_view b) override { text += b; }
};

class RtlFiles : public ::testing::Test {
protected:
    static PcSetup setup(const std::string& dir) {
        PcSetup s{.clock = Clock::virtual_at(0)};
        s.dos.cwd = dir;
        return s;
    }
    void SetUp() override { dos->load_program(rtl, dir + "/door", {}); }
    std::string read_text(TextRec& t) {
        std::string s;
        while (!rtl.eof(t)) s.push_back(static_cast<char>(rtl.read_char(t)));
        return s;
    }

    // Members are built in this order and destroyed in reverse: the directory must exist before
    // its path is taken and the machine is set up, and must outlast the machine.
    test_support::TempDir temp_;
    std::string dir = temp_.path().string();
    Pc pc{setup(dir)};
    Machine& m = pc.machine;
    Rtl& rtl = pc.rtl;
    Dos* dos = &pc.dos;
};

}  // namespace

TEST_F(RtlFiles, TypedFilesWriteReadSeekAndEndWithReadPastEof) {
    FileRec f;
    rtl.assign(f, "RECS.DAT");
    // The record size is 4 bytes, and from here sizes, seeks and positions count records, not
    // bytes.
    rtl.rewrite(f, 4);
    for (uint32_t v : {1u, 2u, 3u}) rtl.write(f, &v);
    EXPECT_EQ(rtl.file_size(f), 3);
    // Records count from 0, so this reads the second one, and the position is then 2.
    rtl.seek(f, 1);
    uint32_t v = 0;
    rtl.read(f, &v);
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(rtl.file_pos(f), 2);
    EXPECT_FALSE(rtl.eof(f));
    rtl.read(f, &v);
    EXPECT_TRUE(rtl.eof(f));
    EXPECT_EQ(rtl.io_result(), 0);
    rtl.close(f);
    spit(dir + "/recs.dat", slurp(dir + "/RECS.DAT") + "ab");  // a short last record

    rtl.file_mode = 0x40;
    rtl.reset(f, 4);
    // Record 3 would take bytes 12 to 15, and the file ends before that, so the read reports the
    // end of the file.
    rtl.seek(f, 3);
    rtl.read(f, &v);
    EXPECT_EQ(rtl.io_result(), FAULT_READ_PAST_EOF);
    EXPECT_EQ(rtl.io_result(), 0);  // reading it cleared it
    rtl.close(f);
    EXPECT_EQ(rtl.io_result(), 0);
}

TEST_F(RtlFiles, AnIoResultStopsEveryOperationUntilItIsRead) {
    spit(dir + "/there.dat", "abcd");
    // Two files, to show that the pending error belongs to the library and not to one file.
    FileRec f, g;
    rtl.assign(f, "missing.dat");
    rtl.reset(f);
    rtl.assign(g, "THERE.DAT");
    rtl.reset(g, 1);  // does nothing: the first error stands
    EXPECT_EQ(g.mode, FM_CLOSED);
    EXPECT_EQ(rtl.io_result(), FAULT_FILE_NOT_FOUND);
    rtl.reset(g, 1);
    EXPECT_EQ(g.mode, FM_INOUT);
    EXPECT_EQ(rtl.io_result(), 0);
    rtl.close(g);
    rtl.close(g);
    EXPECT_EQ(rtl.io_result(), FAULT_NOT_OPEN);
    char c;
    rtl.read(g, &c);
    EXPECT_EQ(rtl.io_result(), FAULT_NOT_OPEN);
    rtl.assign(f, "nodir\\x.dat");
    rtl.rewrite(f);
    EXPECT_EQ(rtl.io_result(), FAULT_PATH_NOT_FOUND);

    // reset opens with the file mode: a file held exclusively is refused.
    uint16_t h;
    // 0x12 asks DOS for read-write access with all sharing denied, so even the read-only,
    // deny-none open of mode 0x40 below fails.
    ASSERT_EQ(rtl.dos_open("there.dat", 0x12, h), 0);
    rtl.file_mode = 0x40;
    rtl.reset(g, 1);
    EXPECT_EQ(rtl.io_result(), FAULT_ACCESS_DENIED);
    rtl.dos_close(h);
}

TEST_F(RtlFiles, TheCheckedFormEndsTheProgramWithTheFault) {
    Capture out;
    rtl.set_output(&out);
    FileRec f;
    int code = rtl.run([&] {
        rtl.assign(f, "missing.dat");
        rtl.reset(f);
        // reset only records the error; this check is what ends the program, with the fault number
        // as its exit code.
        rtl.io_check();
        ADD_FAILURE() << "went on after the fault";
    });
    EXPECT_EQ(code, 2);
    EXPECT_NE(out.text.find("Runtime error 2"), std::string::npos);
}

TEST_F(RtlFiles, LargeRecordsMoveFromTheArenaAndFromTheHost) {
    std::string data(15211, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    spit(dir + "/EXPRESS.CF1", data);
    FileRec f;
    rtl.assign(f, "express.cf1");
    rtl.reset(f, 15211);
    std::vector<char> host(15211);
    rtl.read(f, host.data());
    EXPECT_EQ(rtl.io_result(), 0);
    EXPECT_EQ(std::string(host.data(), host.size()), data);
    rtl.seek(f, 0);
    // The vector above is host memory, while this block comes from the emulated machine's own; the
    // same read must fill either.
    char* in_arena = static_cast<char*>(rtl.get_mem(15211));
    rtl.read(f, in_arena);
    EXPECT_EQ(std::memcmp(in_arena, data.data(), data.size()), 0);
    rtl.seek(f, 0);
    in_arena[0] = 'Z';
    // The file is one record long, so this rewrites it in place and only the first byte differs.
    rtl.write(f, in_arena);
    rtl.close(f);
    EXPECT_EQ(rtl.io_result(), 0);
    EXPECT_EQ(slurp(dir + "/EXPRESS.CF1"), "Z" + data.substr(1));
}

TEST_F(RtlFiles, TextFilesBufferEndAtCtrlZAndAppend) {
    TextRec t;
    rtl.assign(t, "notes.txt");
    rtl.rewrite(t);
    std::string line(300, 'x');
    rtl.write_text(t, line);
    rtl.write_text(t, "\r\nend");
    // 305 bytes were written, so at least three are still held back until the close.
    EXPECT_LT(slurp(dir + "/notes.txt").size(), 303u);  // still partly in the buffer
    rtl.close(t);
    EXPECT_EQ(slurp(dir + "/notes.txt"), line + "\r\nend");

    // The literal is split because a hex escape would take the letters d, e and f as more digits.
    spit(dir + "/z.txt",
         "abc\x1A"
         "def");
    rtl.assign(t, "Z.TXT");
    rtl.reset(t);
    EXPECT_EQ(read_text(t), "abc");
    // eof is true at the Ctrl-Z, yet the character itself can still be read.
    EXPECT_EQ(rtl.read_char(t), 0x1A);
    rtl.close(t);

    // Appending starts at the Ctrl-Z, so the mark and the text after it are lost. Without a mark,
    // as in notes.txt below, it starts at the end.
    rtl.append(t);
    rtl.write_text(t, "de");
    rtl.close(t);
    EXPECT_EQ(slurp(dir + "/z.txt"), "abcde");
    rtl.assign(t, "notes.txt");
    rtl.append(t);
    rtl.write_text(t, "!");
    rtl.close(t);
    EXPECT_EQ(slurp(dir + "/notes.txt"), line + "\r\nend!");
    EXPECT_EQ(rtl.io_result(), 0);

    // Writing to a file read, reading a file written, missing files.
    rtl.reset(t);
    // A text file is open one way only: reset for reading, rewrite and append for writing.
    rtl.write_text(t, "x");
    EXPECT_EQ(rtl.io_result(), FAULT_NOT_OPEN_OUTPUT);
    rtl.close(t);
    rtl.rewrite(t);
    rtl.read_char(t);
    EXPECT_EQ(rtl.io_result(), FAULT_NOT_OPEN_INPUT);
    rtl.close(t);
    rtl.assign(t, "gone.txt");
    rtl.append(t);
    EXPECT_EQ(rtl.io_result(), FAULT_FILE_NOT_FOUND);
    EXPECT_EQ(t.mode, FM_CLOSED);
}

TEST_F(RtlFiles, FileExistsSearchesWithoutDisturbingTheTransferArea) {
    spit(dir + "/PCEDOOR.DA1", "x");
    fs::create_directory(dir + "/adir");
    Regs r;
    r.set_ah(platform::dos_fn::GET_DTA);
    m.intr(0x21, r);
    // Compared as linear addresses, since different segment:offset pairs can name the same byte.
    uint32_t before = Machine::linear(r.es, r.bx);
    EXPECT_TRUE(rtl.file_exists("pcedoor.da1"));
    EXPECT_TRUE(rtl.file_exists("PCEDOOR.DA?"));
    EXPECT_FALSE(rtl.file_exists("pcedoor.da2"));
    EXPECT_FALSE(rtl.file_exists("adir"));  // a directory is not a file here
    // 0x37 includes the directory attribute bit, 0x10, which lets the search match directories.
    EXPECT_TRUE(rtl.file_exists("adir", 0x37));
    // Cleared so that the old ES:BX cannot pass for a fresh answer.
    r = {};
    r.set_ah(platform::dos_fn::GET_DTA);
    m.intr(0x21, r);
    EXPECT_EQ(Machine::linear(r.es, r.bx), before);
}
