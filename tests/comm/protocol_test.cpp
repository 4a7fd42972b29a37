// The file-transfer engine: the block reader against the file's bytes at
// every position, the files a mask selects, the whole-file CRC, file times,
// the status calls and the transferred-bytes estimate.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include <random>
#include <string>
#include <vector>

#include "comm/protocol.hpp"
#include "tests/comm/transfer_pc.hpp"

using namespace comm;
using transfer_test::random_bytes;
using transfer_test::TransferPc;

namespace {

// Drives the file-transfer engine against real files in a temporary directory, on a PC built
// afresh for each test. SetUp lets protocol_init fill in p, and the engine calls reach that record
// through h, while the tests set fields such as position and first_search directly. open_file
// writes a file and prepares it for reading, block_at then reads from a chosen position, and
// finish_read closes it before the next open. Outcomes come back both as results and as the comm
// stack's status, so the status has to be checked before another engine call replaces it.
struct ProtocolTest : ::testing::Test {
    TransferPc pc;
    ProtocolRecord* p = nullptr;
    // Holds the address of p, not its value, so it can be set up while p is still null and stays
    // right once protocol_init fills p in.
    ProtocolHandle h = &p;

    void SetUp() override {
        protocol_init(pc.comm, p, *pc.port, 0);
        ASSERT_EQ(pc.status(), 0);
        ASSERT_NE(p, nullptr);
    }
    void TearDown() override { protocol_done(pc.comm, p); }

    // Returns void because the ASSERT macros can only be used in a function that does.
    void open_file(const std::string& name, const std::string& bytes) {
        pc.dir.write(name, bytes);
        p->file_name = PathText(pc.path(name));
        prepare_read(pc.comm, h);
        ASSERT_EQ(pc.status(), 0);
        ASSERT_TRUE(p->file_open);
    }
    // The block at position; its bytes and the end-of-file answer.
    std::pair<std::string, bool> block_at(int32_t position, uint16_t count) {
        p->position = position;
        std::vector<uint8_t> out(count);
        // read_block lowers count to the number of bytes it delivered, so out is sized with the
        // count asked for and the string is cut to the count returned. At position 2048 of a
        // 3000-byte file, 1024 becomes 952.
        bool end = read_block(pc.comm, h, out.data(), count);
        return {std::string(out.begin(), out.begin() + count), end};
    }
};

TEST_F(ProtocolTest, InitSetsTheDefaultsAndTheLineRate) {
    EXPECT_EQ(p->port, pc.port);
    EXPECT_EQ(p->handshake_timeout, 182);
    EXPECT_EQ(p->retry_limit, 10);
    EXPECT_EQ(p->block_size, 128);
    EXPECT_EQ(p->data_timeout, 1092);
    EXPECT_EQ(p->status_interval, 91);
    EXPECT_EQ(p->line_cps, 11520);
    EXPECT_TRUE(pc.machine.in_arena(p));
    EXPECT_TRUE(pc.machine.in_arena(p->buffer));
}

TEST_F(ProtocolTest, BlocksOfAThreeThousandByteFile) {
    std::string data = random_bytes(3000);
    open_file("TEST.ZIP", data);
    EXPECT_EQ(p->file_size, 3000);
    EXPECT_NE(p->file_time, 0u);
    EXPECT_EQ(block_at(0, 1024), std::make_pair(data.substr(0, 1024), false));
    EXPECT_EQ(block_at(1024, 1024), std::make_pair(data.substr(1024, 1024), false));
    EXPECT_EQ(block_at(2048, 1024), std::make_pair(data.substr(2048), true));
    // The file lies at the start of the buffer, and everything behind its last byte must be
    // padding, not leftovers.
    for (int i = 3000; i < FILE_BUFFER_SIZE; ++i) ASSERT_EQ(p->buffer[i], PAD_BYTE) << i;
    // Back to an earlier position, and forward past the buffer.
    EXPECT_EQ(block_at(100, 256), std::make_pair(data.substr(100, 256), false));
    EXPECT_EQ(block_at(9000, 256), std::make_pair(std::string(), true));
    // Past the end but inside what the buffer holds: no bytes either.
    EXPECT_EQ(block_at(2048, 1024), std::make_pair(data.substr(2048), true));
    EXPECT_EQ(block_at(3500, 256), std::make_pair(std::string(), true));
    // Before the start (a receiver's position is any 32-bit value): no bytes.
    EXPECT_EQ(block_at(-5, 256), std::make_pair(std::string(), true));
}

TEST_F(ProtocolTest, AnEmptyFileEndsAtOnceAndAWholeBufferEndsWithAnEmptyBlock) {
    open_file("EMPTY", "");
    EXPECT_EQ(block_at(0, 1024), std::make_pair(std::string(), true));
    finish_read(pc.comm, h);
    EXPECT_FALSE(p->file_open);
    finish_read(pc.comm, h);  // a closed file: nothing

    std::string data = random_bytes(FILE_BUFFER_SIZE, 3);
    open_file("EXACT", data);
    for (int32_t at = 0; at < FILE_BUFFER_SIZE; at += 1024)
        ASSERT_EQ(block_at(at, 1024), std::make_pair(data.substr(at, 1024), false)) << at;
    // A file that fills the buffer exactly gives its last full block with false, and only this
    // further, empty read reports the end. A caller must therefore accept a last block of no
    // bytes.
    EXPECT_EQ(block_at(FILE_BUFFER_SIZE, 1024), std::make_pair(std::string(), true));
}

// Restarts at any position, block sizes that do not line up with the
// buffer: every block is the file's bytes, and the end comes exactly once.
TEST_F(ProtocolTest, EveryBlockIsTheFilesBytesWhateverThePositions) {
    for (int32_t size : {8200, 8300, 20000, 20480}) {
        SCOPED_TRACE(size);
        std::string data = random_bytes(static_cast<std::size_t>(size), static_cast<unsigned>(size));
        // Closes the previous round's file before the next one is opened. In the first round
        // nothing is open, and the call does nothing.
        finish_read(pc.comm, h);
        open_file("FILE" + std::to_string(size), data);
        std::mt19937 rng(static_cast<unsigned>(size));
        int32_t position = 0;
        for (int step = 0; step < 400; ++step) {
            uint16_t count = std::vector<uint16_t>{256, 512, 1024}[rng() % 3];
            // About one step in eight jumps. The remainder keeps the position between 0 and size -
            // 1, so substr below cannot throw.
            if (rng() % 8 == 0) position = static_cast<int32_t>(rng() % static_cast<unsigned>(size));
            auto [bytes, end] = block_at(position, count);
            std::string want = data.substr(static_cast<std::size_t>(position), count);
            ASSERT_EQ(bytes, want) << "at " << position << " count " << count;
            // A block that exactly reaches the end of these files counts as the last: with size
            // 20480, position 19456 and count 1024 give 20480 >= 20480. With size 8200, position
            // 8192 and count 256 yield 8 bytes and the end.
            ASSERT_EQ(end, position + count >= size) << "at " << position;
            // Starting over at 0 after the end keeps position below size for the next substr.
            position = end ? 0 : position + count;
        }
    }
}

TEST_F(ProtocolTest, PrepareReadReportsAMissingNameAndAMissingFile) {
    p->file_name.clear();
    prepare_read(pc.comm, h);
    EXPECT_EQ(pc.status(), NO_FILE_NAME);
    p->file_name = PathText(pc.path("NOWHERE"));
    prepare_read(pc.comm, h);
    EXPECT_EQ(pc.status(), 2);  // DOS: file not found
    EXPECT_FALSE(p->file_open);
}

TEST_F(ProtocolTest, MasksSelectTheirFilesAndReportWhatIsMissing) {
    pc.dir.write("one.bin", "1");
    pc.dir.write("two.bin", "22");
    pc.dir.write("three.txt", "333");
    std::string dir = pc.dir.path().string();
    set_file_mask(h, dir + "/*.bin");
    // Must be set again for each new mask, so that the next call starts a search instead of
    // continuing the last one.
    p->first_search = true;
    std::vector<std::string> names;
    PathText name;
    while (next_file_from_mask(pc.comm, h, name)) names.push_back(name.str());
    EXPECT_EQ(pc.status(), 0);  // used up: no report
    // Directory order depends on the host, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{dir + "/one.bin", dir + "/two.bin"}));

    struct Case {
        std::string mask;
        uint16_t status;
    } cases[] = {
        {dir + "/*.zip", NO_FILE_SENT},
        {dir + "/nodir/*.bin", MASK_PATH_NOT_FOUND},
        {"", EMPTY_FILE_MASK},
    };
    for (const auto& c : cases) {
        set_file_mask(h, c.mask);
        p->first_search = true;
        EXPECT_FALSE(next_file_from_mask(pc.comm, h, name)) << c.mask;
        EXPECT_EQ(pc.status(), c.status) << c.mask;
        // A failed search must not leave an earlier match in name.
        EXPECT_TRUE(name.empty());
    }
}

TEST_F(ProtocolTest, FileCrc32IsTheRegisterBeforeItsInversion) {
    pc.dir.write("abc", "abc");
    // The CRC-32 of "abc" is 0x352441C2, and its complement is the register value expected here. A
    // last argument of 0 takes in the whole file.
    EXPECT_EQ(file_crc32(pc.comm, h, pc.path("abc"), 0), 0xCADBBE3Du);
    EXPECT_EQ(pc.status(), 0);
    // The first two bytes only; the CRC-32 of "ab" is 0x9E83486D.
    EXPECT_EQ(file_crc32(pc.comm, h, pc.path("abc"), 2), ~0x9E83486Du);
    std::string big = random_bytes(20000);
    pc.dir.write("big", big);
    // The expected value is built a byte at a time from an all-ones register, leaving out the
    // final inversion just as file_crc32 does.
    uint32_t crc = 0xFFFFFFFF;
    for (char c : big) crc = crc32_update(CRC32_TABLE.data(), crc, static_cast<uint8_t>(c));
    EXPECT_EQ(file_crc32(pc.comm, h, pc.path("big"), 0), crc);
    file_crc32(pc.comm, h, pc.path("none"), 0);
    // The same DOS error 2 that prepare_read leaves bare arrives here with REPORTED added.
    EXPECT_EQ(pc.status(), REPORTED + 2);
}

// The packed DOS time is the host's local time; the moment sent is the
// file's own, in any zone (half-hour ones and odd seconds included).
TEST_F(ProtocolTest, TheFileTimeIsTheFilesMomentWhateverTheZone) {
    const char* zone = getenv("TZ");
    // Copied because the setenv calls below may invalidate the pointer getenv returned.
    std::string saved = zone ? zone : "";
    // POSIX zone offsets count westward: XST-5:30 is five and a half hours ahead of UTC, YST3:30
    // three and a half behind.
    for (const char* tz : {"UTC0", "XST-5:30", "YST3:30"}) {
        SCOPED_TRACE(tz);
        setenv("TZ", tz, 1);
        tzset();
        pc.dir.write("dated.bin", "x");
        // The second is odd, which a packed DOS time cannot hold, so file_seconds cannot be
        // derived from file_time alone. The two entries are the access and modification times.
        timespec times[2] = {{1797940801, 0}, {1797940801, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, pc.path("dated.bin").c_str(), times, 0), 0);
        p->file_name = PathText(pc.path("dated.bin"));
        prepare_read(pc.comm, h);
        ASSERT_TRUE(p->file_open);
        EXPECT_EQ(p->file_seconds, 1797940801);
        finish_read(pc.comm, h);
    }
    // zone is only tested for null here; the text comes from saved. A TZ that was not set is
    // removed again, since an empty one would mean something else.
    if (zone)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(ProtocolNumbers, Octal12AndFileTimes) {
    EXPECT_EQ(octal12(0), "000000000000");
    EXPECT_EQ(octal12(0x7FFFFFFF), "017777777777");
    // The value is taken as unsigned. 32 bits need at most eleven octal digits, so the first of
    // the twelve is 0.
    EXPECT_EQ(octal12(0xFFFFFFFF), "037777777777");
    // 22 December 2026, 12:00:00.
    uint32_t dos = static_cast<uint32_t>((2026 - 1980) << 9 | 12 << 5 | 22) << 16 | (12 << 11);
    // The high word is the date, (46 << 9) | (12 << 5) | 22 = 0x5D96, and the low word the time,
    // 12 << 11 = 0x6000.
    EXPECT_EQ(file_time_to_unix(dos), 1797940800);
    EXPECT_EQ(unix_to_file_time(1797940800), dos);
    // DOS keeps even seconds.
    EXPECT_EQ(file_time_to_unix(unix_to_file_time(1797940801)), 1797940800);
    // Month and day count from 1, so the earliest date is not a zero word. It lies 3652 days of
    // 86400 seconds after the Unix epoch.
    uint32_t first = static_cast<uint32_t>(0 << 9 | 1 << 5 | 1) << 16;  // 1 January 1980
    EXPECT_EQ(file_time_to_unix(first), 315532800);
}

struct StatusCalls {
    std::vector<std::pair<bool, bool>> calls;
    std::vector<uint16_t> statuses;
    // Must be set before the first status call, because record reads the status through it.
    CommStack* cs = nullptr;
    // Static, so that it can be registered as a plain function, with the object passed back as
    // self. Each call adds one entry to both vectors, which keeps their indexes in step.
    static void record(void* self, ProtocolHandle, bool starting, bool ending) {
        auto* s = static_cast<StatusCalls*>(self);
        s->calls.emplace_back(starting, ending);
        s->statuses.push_back(s->cs->get_comm_status());
    }
};

TEST_F(ProtocolTest, OnlyTheOutermostBracketStartsAndEndsTheStatusDisplay) {
    StatusCalls s;
    s.cs = &pc.comm;
    set_status_proc(h, {&StatusCalls::record, &s});
    begin_transfer(pc.comm, h);
    begin_transfer(pc.comm, h);
    pc.comm.set_comm_status(HEADER_PENDING);
    show_status_now(pc.comm, h, false, false);
    EXPECT_EQ(pc.status(), HEADER_PENDING);  // put back after the call
    end_transfer(pc.comm, h);
    end_transfer(pc.comm, h);
    end_transfer(pc.comm, h);
    using P = std::pair<bool, bool>;
    // Six calls leave five entries: the inner begin and end pass neither flag, the second end
    // closes the outer bracket, and the third finds no bracket open and shows nothing.
    EXPECT_EQ(s.calls, (std::vector<P>{{true, false}, {false, false}, {false, false},
                                       {false, false}, {false, true}}));
    EXPECT_EQ(s.statuses[2], 0);  // the display sees a clean status
}

TEST_F(ProtocolTest, BytesTransferredDiscountsWhatWaitsInThePort) {
    p->block_size = 1024;
    p->block_overhead = 20;
    p->bytes_sent = 5000;
    p->file_size = 6000;
    // With draining off, what is put in the port stays queued and counts as waiting.
    pc.line.set_draining(false);
    pc.comm.put_string(*pc.port, std::string(1000, 'x'));
    EXPECT_EQ(get_bytes_transferred(pc.comm, h), 5000);  // less than a block waits
    pc.comm.put_string(*pc.port, std::string(1100, 'x'));
    // 2100 waiting: two blocks' overhead is not file data.
    EXPECT_EQ(get_bytes_transferred(pc.comm, h), 5000 - (2100 - 40));
    // 2100 / 1024 gives two whole blocks, so 2 * 20 = 40 bytes are overhead and 2060 are file
    // data. That makes 2940 transferred and 3060 remaining.
    EXPECT_EQ(get_bytes_remaining(pc.comm, h), 6000 - (5000 - 2060));
    // 100 - 2060 would be negative, so the estimate stops at 0 and the whole file remains.
    p->bytes_sent = 100;
    EXPECT_EQ(get_bytes_transferred(pc.comm, h), 0);
    EXPECT_EQ(get_bytes_remaining(pc.comm, h), 6000);
}

TEST_F(ProtocolTest, ResetStatisticsKeepsTheSizeInsideABatch) {
    p->file_size = 10;
    p->bytes_sent = p->elapsed = 5;
    p->retries = p->total_errors = 3;
    // A nonzero nesting stands for an open batch: the counters are cleared but file_size survives.
    // At 0 the size is cleared as well.
    p->nesting = 1;
    reset_statistics(h);
    EXPECT_EQ(p->file_size, 10);
    EXPECT_EQ(p->bytes_sent + p->elapsed + p->retries + p->total_errors, 0);
    p->nesting = 0;
    reset_statistics(h);
    EXPECT_EQ(p->file_size, 0);
}

}  // namespace
