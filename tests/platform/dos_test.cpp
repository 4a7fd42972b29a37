// The emulated DOS: paths, file handles, directory search and the small
// services, called through INT 21h as a program calls them.
#include "platform/dos/dos.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/pc.hpp"
#include "support/files.hpp"

using namespace platform;
namespace fs = std::filesystem;

namespace {

using test_support::slurp;
using test_support::spit;

constexpr uint16_t NAME_SEG = 0x0050;  // two names at 0050:0000 and 0050:0100
// Data buffer for io() and buf() at offset 0. The search test puts its transfer area at offset
// 0200h of the same segment, clear of the bytes at the start.
constexpr uint16_t BUF_SEG = 0x9000;

// Each test gets its own temporary directory and its own PC whose current directory is that
// directory, so files, handles and the chosen drive do not carry over between tests. Requests go
// in through call(), and results are checked on the host side as well as in the returned
// registers.
class DosTest : public ::testing::Test {
protected:
    // Static because it runs in the initializer of pc, while the fixture is still being built.
    static PcSetup setup(const std::string& dir) {
        // The clock is virtual and starts at a fixed moment, so the date and time services can be
        // checked against exact numbers: 5 March 1995, 14:30:07.
        PcSetup s{.clock = Clock::virtual_at(Clock::make_us(1995, 3, 5, 14, 30, 7))};
        s.dos.cwd = dir;
        // D: is mapped before Sub/Deep exists. A test that looks for files through D: has to
        // create that directory first.
        s.dos.drives['D'] = dir + "/Sub/Deep";
        return s;
    }

    // The temporary directory as a DOS path.
    std::string dos_dir() const {
        // C: stands for the host's root, so a host path needs only the drive and turned
        // separators: /tmp/x becomes C:\tmp\x.
        std::string s = "C:" + dir;
        std::replace(s.begin(), s.end(), '/', '\\');
        return s;
    }
    // Takes the registers by value, so a caller can fill one Regs and use it for several calls
    // without the answers disturbing it. AX is overwritten by the ax argument; the other inputs
    // pass through unless a name is given.
    Regs call(uint16_t ax, std::string_view name = {}, Regs r = {}) {
        r.ax = ax;
        // Without a name DS:DX stays as the caller set it. Seek and the date call need this, since
        // DX is part of their data.
        if (!name.empty()) {
            put_name(0, name);
            r.ds = NAME_SEG;
            r.dx = 0;
        }
        m.intr(0x21, r);
        return r;
    }
    // Writes a zero-terminated name. call() puts its own at offset 0, so a second name at 0100h
    // survives as long as the first is at most 255 characters plus the zero.
    void put_name(uint16_t off, std::string_view s) {
        for (size_t i = 0; i < s.size(); ++i)
            m.poke8(NAME_SEG, static_cast<uint16_t>(off + i), s[i]);
        m.poke8(NAME_SEG, static_cast<uint16_t>(off + s.size()), 0);
    }
    // A failed open is recorded but does not stop the test; the value returned is then the error
    // code, not a handle.
    uint16_t open(std::string_view name, uint8_t mode) {
        Regs r = call(dos_ax(dos_fn::OPEN_FILE, mode), name);
        EXPECT_FALSE(r.carry) << name << " error " << r.ax;
        return r.ax;
    }
    // One helper for both directions: with data it copies the bytes to the buffer and CX is their
    // number, without data CX is count. A read therefore passes {} and a count, and {} with 0 is a
    // transfer of nothing.
    Regs io(uint8_t fn, uint16_t h, std::string_view data = {}, uint16_t count = 0) {
        Regs r;
        r.bx = h;
        r.ds = BUF_SEG;
        r.dx = 0;
        r.cx = data.empty() ? count : static_cast<uint16_t>(data.size());
        for (size_t i = 0; i < data.size(); ++i)
            m.poke8(BUF_SEG, static_cast<uint16_t>(i), data[i]);
        return call(static_cast<uint16_t>(fn << 8), {}, r);
    }
    // The bytes are whatever the last transfer left, with no terminator, so tests check the
    // returned count as well.
    std::string buf(size_t n) { return std::string(reinterpret_cast<char*>(m.mem(BUF_SEG, 0)), n); }

    // The order of these members matters: dir is taken from temp_, and pc is built from dir.
    // Destruction runs backwards, so the PC is gone before the directory object is.
    test_support::TempDir temp_;
    std::string dir = temp_.path().string();
    Pc pc{setup(dir)};
    Machine& m = pc.machine;
    Dos* dos = &pc.dos;
};

}  // namespace

TEST_F(DosTest, PathsAreFoundWithoutRegardToCaseWithEitherSeparator) {
    fs::create_directories(dir + "/Sub/Deep");
    spit(dir + "/Sub/Deep/File.TXT", "x");
    spit(dir + "/lower.dat", "y");
    const std::string file = dir + "/Sub/Deep/File.TXT";
    // A missing last part gives error 2 but still a host path, spelled as the caller wrote it,
    // while a missing directory gives 3. In the last case the two ".." stop at the root, and
    // substr(1) drops the host path's leading slash because the prefix already ends in a
    // separator.
    struct Case {
        std::string path;
        uint16_t error;
        std::string host;  // expected, when not empty
    } cases[] = {
        {dos_dir() + "\\SUB\\DEEP\\FILE.TXT", 0, file},
        {dir + "/sub/deep/file.txt", 0, file},
        {"sub\\deep\\file.txt", 0, file},
        {"Sub/DEEP\\..\\deep/./FILE.txt", 0, file},
        {"c:sub\\deep\\file.txt", 0, file},
        {"D:\\file.txt", 0, file},
        {"d:FILE.TXT", 0, file},
        {"sub\\missing\\file.txt", 3, ""},
        {"sub\\deep\\Missing.Txt", 2, dir + "/Sub/Deep/Missing.Txt"},
        {"lower.dat\\x", 3, ""},
        {"Q:\\anything", 3, ""},
        {"\\..\\..\\" + dir.substr(1) + "/LOWER.DAT", 0, dir + "/lower.dat"},
    };
    for (auto& c : cases) {
        // 99 is none of the expected answers, so host_path must also write the 0 of a success, not
        // only the errors.
        uint16_t err = 99;
        auto h = dos->host_path(c.path, &err);
        EXPECT_EQ(err, c.error) << c.path;
        if (!c.host.empty()) {
            // The "-" turns an absent result into an ordinary mismatch instead of reading an empty
            // optional.
            EXPECT_EQ(h.value_or("-"), c.host) << c.path;
        }
    }
    // An exact match wins over another spelling.
    spit(dir + "/Case", "1");
    // Two files only on a host file system that tells case apart.
    spit(dir + "/CASE", "2");
    EXPECT_EQ(*dos->host_path("Case"), dir + "/Case");
    // "case" matches neither spelling exactly, so byte order decides: 'A' (41h) sorts before 'a'
    // (61h).
    EXPECT_EQ(*dos->host_path("case"), dir + "/CASE");  // first in byte order

    // The file is reachable as C:\...\Sub\Deep\File.TXT too; the drive mapped closer to it is the
    // one named.
    EXPECT_EQ(dos->dos_path(file), "D:\\File.TXT");
    EXPECT_EQ(dos->dos_path("/etc/passwd"), "C:\\etc\\passwd");
    EXPECT_EQ(dos->dos_path("lower.dat"), dos_dir() + "\\lower.dat");
    EXPECT_EQ(*dos->host_path(dos->dos_path(dir + "/lower.dat")), dir + "/lower.dat");
}

TEST_F(DosTest, FilesAreCreatedWrittenReadAndSeeked) {
    Regs r = call(dos_ax(dos_fn::CREATE_FILE), "New.Dat");
    ASSERT_FALSE(r.carry);
    uint16_t h = r.ax;
    // Handles 0 to 4 are the standard ones.
    EXPECT_GE(h, 5);
    EXPECT_EQ(io(0x40, h, "0123456789").ax, 10);
    Regs s;
    s.bx = h;
    s.cx = 0;
    s.dx = 2;
    r = call(dos_ax(dos_fn::SEEK_HANDLE, dos_al::SEEK_FROM_START), {}, s);  // from the start
    EXPECT_EQ(r.ax, 2);
    r = io(0x3F, h, {}, 4);
    EXPECT_EQ(r.ax, 4);
    EXPECT_EQ(buf(4), "2345");
    // CX:DX is one signed 32-bit offset, here FFFFFFFEh or -2. The read of four bytes from 2 left
    // the position at 6, so the answer is 4.
    s.cx = 0xFFFF;
    s.dx = 0xFFFE;
    r = call(dos_ax(dos_fn::SEEK_HANDLE, dos_al::SEEK_FROM_CURRENT), {}, s);  // two back from here
    EXPECT_EQ(r.ax, 4);
    s.cx = s.dx = 0;
    r = call(dos_ax(dos_fn::SEEK_HANDLE, dos_al::SEEK_FROM_END), {}, s);  // the end gives the size
    EXPECT_EQ(r.ax, 10);
    EXPECT_EQ(r.dx, 0);
    // Position 7 is where the empty write will cut, which leaves "0123456" of the ten digits.
    s.dx = 7;
    call(dos_ax(dos_fn::SEEK_HANDLE, dos_al::SEEK_FROM_START), {}, s);
    EXPECT_EQ(io(0x40, h, {}, 0).ax, 0);  // a write of nothing cuts the file here
    EXPECT_EQ(call(dos_ax(dos_fn::CLOSE_HANDLE), {}, s).carry, false);
    EXPECT_EQ(slurp(dir + "/New.Dat"), "0123456");
    // s still holds the closed handle, so the second close must find it invalid.
    r = call(dos_ax(dos_fn::CLOSE_HANDLE), {}, s);
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.ax, DOS_INVALID_HANDLE);

    // A handle opened for reading does not write, and the other way round.
    h = open("NEW.DAT", 0x40);
    r = io(0x40, h, "x");
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.ax, DOS_ACCESS_DENIED);
    s.bx = h;
    call(dos_ax(dos_fn::CLOSE_HANDLE), {}, s);
    h = open("new.dat", 0x41);
    r = io(0x3F, h, {}, 1);
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.ax, DOS_ACCESS_DENIED);

    // Date and time of the handle, set and read back.
    s.bx = h;
    // DOS time packs hours, minutes and seconds halved: this is 13:45:20, the 10 standing for 20
    // seconds.
    s.cx = (13 << 11) | (45 << 5) | 10;
    // DOS date counts years from 1980, so 1994 is stored as 14, followed by month 7 and day 21.
    s.dx = ((1994 - 1980) << 9) | (7 << 5) | 21;
    EXPECT_FALSE(call(dos_ax(dos_fn::FILE_DATE_TIME, dos_al::SET_DATE_TIME), {}, s).carry);
    r = call(dos_ax(dos_fn::FILE_DATE_TIME, dos_al::GET_DATE_TIME), {}, s);
    EXPECT_EQ(r.cx, s.cx);
    EXPECT_EQ(r.dx, s.dx);
    call(dos_ax(dos_fn::CLOSE_HANDLE), {}, s);
}

TEST_F(DosTest, AttributesDeleteRenameAndErrors) {
    spit(dir + "/Plain.txt", "abc");
    fs::create_directory(dir + "/Folder");
    Regs r = call(dos_ax(dos_fn::FILE_ATTRIBUTES, dos_al::GET_ATTRIBUTES), "PLAIN.TXT");
    EXPECT_EQ(r.cx, ATTR_ARCHIVE);
    EXPECT_EQ(call(dos_ax(dos_fn::FILE_ATTRIBUTES, dos_al::GET_ATTRIBUTES), "folder").cx,
              ATTR_DIRECTORY);
    Regs s;
    // Only the read-only bit is set, yet the value read back also has the archive bit, as an
    // ordinary file had before.
    s.cx = ATTR_READ_ONLY;
    EXPECT_FALSE(
        call(dos_ax(dos_fn::FILE_ATTRIBUTES, dos_al::SET_ATTRIBUTES), "plain.txt", s).carry);
    EXPECT_EQ(call(dos_ax(dos_fn::FILE_ATTRIBUTES, dos_al::GET_ATTRIBUTES), "plain.txt").cx,
              ATTR_READ_ONLY | ATTR_ARCHIVE);
    // Read-only refuses writing and deleting, whoever the host user is.
    r = call(dos_ax(dos_fn::OPEN_FILE, dos_al::OPEN_READ_WRITE), "plain.txt");
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.ax, DOS_ACCESS_DENIED);
    EXPECT_EQ(call(dos_ax(dos_fn::DELETE_FILE), "plain.txt").ax, DOS_ACCESS_DENIED);
    // Makes the file writable again, since the rename and delete below still need it.
    s.cx = 0;
    call(dos_ax(dos_fn::FILE_ATTRIBUTES, dos_al::SET_ATTRIBUTES), "plain.txt", s);

    // The answers depend on the function as well as on what is absent: a missing file to open or
    // delete is "file not found", but a missing directory to remove is "path not found".
    struct Case {
        uint16_t ax;
        std::string name;
        uint16_t error;
    } errors[] = {
        {dos_ax(dos_fn::OPEN_FILE), "missing.txt", DOS_FILE_NOT_FOUND},
        {dos_ax(dos_fn::OPEN_FILE), "nodir\\missing.txt", DOS_PATH_NOT_FOUND},
        {dos_ax(dos_fn::OPEN_FILE), "folder", DOS_ACCESS_DENIED},
        {dos_ax(dos_fn::OPEN_FILE, 0x03), "plain.txt", DOS_INVALID_ACCESS},
        {dos_ax(dos_fn::CREATE_FILE), "nodir\\new.txt", DOS_PATH_NOT_FOUND},
        {dos_ax(dos_fn::DELETE_FILE), "missing.txt", DOS_FILE_NOT_FOUND},
        {dos_ax(dos_fn::FILE_ATTRIBUTES), "nodir\\x", DOS_PATH_NOT_FOUND},
        {dos_ax(dos_fn::CHANGE_DIR), "nodir", DOS_PATH_NOT_FOUND},
        {dos_ax(dos_fn::REMOVE_DIR), "missing", DOS_PATH_NOT_FOUND},
        {dos_ax(dos_fn::MAKE_DIR), "folder", DOS_ACCESS_DENIED},
        {dos_ax(dos_fn::OPEN_FILE), "Q:\\x", DOS_PATH_NOT_FOUND},
    };
    for (auto& c : errors) {
        r = call(c.ax, c.name);
        EXPECT_TRUE(r.carry) << c.name;
        EXPECT_EQ(r.ax, c.error) << std::hex << c.ax << " " << c.name;
    }

    // Rename takes the old name at DS:DX and the new one at ES:DI. The directory part is matched
    // to the existing Folder, while the new last part keeps the spelling given here.
    put_name(0x100, "FOLDER\\moved.TXT");
    s = {};
    s.es = NAME_SEG;
    s.di = 0x100;
    EXPECT_FALSE(call(dos_ax(dos_fn::RENAME_FILE), "plain.txt", s).carry);
    EXPECT_EQ(slurp(dir + "/Folder/moved.TXT"), "abc");
    // Only the second name changes; s still points ES:DI at it. A move to another drive letter is
    // refused and the file stays, as the delete that follows shows.
    put_name(0x100, "D:\\x");
    EXPECT_EQ(call(dos_ax(dos_fn::RENAME_FILE), "folder\\moved.txt", s).ax, DOS_NOT_SAME_DEVICE);
    EXPECT_FALSE(call(dos_ax(dos_fn::DELETE_FILE), "folder\\MOVED.txt").carry);
    EXPECT_FALSE(fs::exists(dir + "/Folder/moved.TXT"));
    EXPECT_FALSE(call(dos_ax(dos_fn::REMOVE_DIR), "FOLDER").carry);

    // A file of a name of DOS's choosing, given back after the directory.
    r = call(dos_ax(dos_fn::CREATE_UNIQUE), dos_dir() + "\\");
    ASSERT_FALSE(r.carry);
    // The chosen name is appended in place at DS:DX, so it must be copied out before the next
    // call() with a name overwrites it.
    std::string made(reinterpret_cast<char*>(m.mem(NAME_SEG, 0)));
    ASSERT_GT(made.size(), dos_dir().size() + 1);
    EXPECT_TRUE(fs::exists(*dos->host_path(made)));
    s = {};
    s.bx = r.ax;
    call(dos_ax(dos_fn::CLOSE_HANDLE), {}, s);
    EXPECT_FALSE(call(dos_ax(dos_fn::MAKE_DIR), "made").carry);
    EXPECT_TRUE(fs::is_directory(dir + "/made"));
}

// A FIFO, a socket or a device under a file's name would hold the whole PC
// in open (a FIFO waits for its other end): each is refused at once, access
// denied with 1Ah as the extended error, and left as it was.
TEST_F(DosTest, NodesThatAreNotFilesAreRefusedWithoutWaiting) {
    ASSERT_EQ(::mkfifo((dir + "/Pipe.dat").c_str(), 0666), 0);
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s/Sock.dat", dir.c_str());
    // Binding is what creates the socket's node in the directory.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The name is a link to a character device, so the refusal has to go by what the link leads
    // to.
    fs::create_symlink("/dev/zero", dir + "/Zero.dat");
    // A refusal that waited would end the test here rather than hang it.
    ::alarm(20);
    for (const char* name : {"pipe.dat", "sock.dat", "zero.dat"}) {
        for (uint16_t ax : {dos_ax(dos_fn::OPEN_FILE, dos_al::OPEN_READ),
                            dos_ax(dos_fn::OPEN_FILE, dos_al::OPEN_WRITE),
                            dos_ax(dos_fn::OPEN_FILE, dos_al::OPEN_READ_WRITE),
                            dos_ax(dos_fn::OPEN_FILE, 0x22), dos_ax(dos_fn::CREATE_FILE)}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(ax));
            Regs r = call(ax, name);
            EXPECT_TRUE(r.carry);
            EXPECT_EQ(r.ax, DOS_ACCESS_DENIED);
            // Asked right after the refusal, before another call can fail and replace the recorded
            // error.
            EXPECT_EQ(call(dos_ax(dos_fn::EXTENDED_ERROR)).ax, DOS_UNKNOWN_MEDIA);
        }
        // Still found, as a system file, so a program can tell it is there.
        EXPECT_FALSE(call(dos_ax(dos_fn::FIND_FIRST), name, Regs{.cx = ATTR_SYSTEM}).carry) << name;
    }
    ::alarm(0);
    ::close(sock);
    // CREATE_FILE was among the calls tried, so this also shows that it did not replace the nodes
    // with plain files.
    EXPECT_TRUE(fs::is_fifo(dir + "/Pipe.dat"));
    EXPECT_TRUE(fs::is_socket(dir + "/Sock.dat"));
    // A plain file opens as ever, and its handle does not read as a FIFO's.
    spit(dir + "/Plain.dat", "abc");
    uint16_t h = open("plain.dat", 0x22);
    Regs r = io(0x3F, h, {}, 10);
    // Ten bytes were asked for; a read that meets the end of the file succeeds with the shorter
    // count.
    EXPECT_EQ(r.ax, 3);
    EXPECT_EQ(buf(3), "abc");
}

TEST_F(DosTest, HandlesRunOutAtTwentyAndDuplicatesShareThePosition) {
    spit(dir + "/f", "abcdef");
    std::vector<uint16_t> hs;
    // Opens the same file until the table is full; the refusal is the only way out of the loop.
    for (;;) {
        Regs r = call(dos_ax(dos_fn::OPEN_FILE, dos_al::OPEN_READ), "f");
        if (r.carry) {
            EXPECT_EQ(r.ax, DOS_TOO_MANY_FILES);
            break;
        }
        hs.push_back(r.ax);
    }
    EXPECT_EQ(hs.size(), 15u);  // 20 minus the five standard handles
    Regs s;
    // Starts at 1 to keep the first handle open, and frees the entries that the duplicate below
    // needs.
    for (size_t i = 1; i < hs.size(); ++i) {
        s.bx = hs[i];
        call(dos_ax(dos_fn::CLOSE_HANDLE), {}, s);
    }
    s.bx = hs[0];
    Regs d = call(dos_ax(dos_fn::DUPLICATE_HANDLE), {}, s);
    ASSERT_FALSE(d.carry);
    // Reads "ab" through the original. The duplicate then gets "cd" and standard handle 0 gets
    // "ef", because all three move one shared position.
    io(0x3F, hs[0], {}, 2);
    EXPECT_EQ(io(0x3F, d.ax, {}, 2).ax, 2);
    EXPECT_EQ(buf(2), "cd");
    // 46h puts the file on a standard handle; the host sees it there.
    s.bx = hs[0];
    s.cx = 0;
    ASSERT_FALSE(call(dos_ax(dos_fn::FORCE_DUPLICATE), {}, s).carry);
    EXPECT_EQ(io(0x3F, 0, {}, 2).ax, 2);
    EXPECT_EQ(buf(2), "ef");
    EXPECT_NE(dos->host_fd(0), 0);
    // Only handle 0 was redirected; handle 1 still leads to the host's own descriptor.
    EXPECT_EQ(dos->host_fd(1), 1);
}

TEST_F(DosTest, FindFirstAndNextMatchWildcardsAndAttributes) {
    for (auto n : {"a.txt", "B.TXT", "long name file.text", "noext", ".hidden", "data.tar.gz"})
        spit(dir + "/" + n, "12345");
    fs::create_directory(dir + "/SubDir");
    // Attributes widen a search: asking for directories still returns ordinary files, and hidden
    // files appear only when asked for. The volume attribute alone matches nothing here. The
    // extension is the part after the last dot, so *.GZ finds data.tar.gz, and *.* also finds
    // names without a dot.
    struct Case {
        std::string pattern;
        uint8_t attr;
        std::set<std::string> names;  // empty: no match (12h)
    } cases[] = {
        {"*.txt", 0, {"a.txt", "B.TXT"}},
        {"?.TXT", 0, {"a.txt", "B.TXT"}},
        {"*.*", 0, {"a.txt", "B.TXT", "long name file.text", "noext", "data.tar.gz"}},
        {"*.*",
         ATTR_DIRECTORY,
         {"a.txt", "B.TXT", "long name file.text", "noext", "data.tar.gz", "SubDir", ".", ".."}},
        {"*",
         ATTR_HIDDEN,
         {"a.txt", "B.TXT", "long name file.text", "noext", "data.tar.gz", ".hidden"}},
        {"NOEXT", 0, {"noext"}},
        {"noext.*", 0, {"noext"}},
        {"*.GZ", 0, {"data.tar.gz"}},
        {"LONG*.TEX?", 0, {"long name file.text"}},
        {"subdir", 0, {}},
        {"subdir", ATTR_DIRECTORY, {"SubDir"}},
        {"*.zip", 0x37, {}},
        {"*.*", ATTR_VOLUME, {}},
    };
    Regs s;
    s.ds = BUF_SEG;
    s.dx = 0x200;
    call(dos_ax(dos_fn::SET_DTA), {}, s);  // the transfer area at BUF_SEG:0200
    for (auto& c : cases) {
        std::set<std::string> got;
        Regs q;
        q.cx = c.attr;
        Regs r = call(dos_ax(dos_fn::FIND_FIRST), dos_dir() + "\\" + c.pattern, q);
        while (!r.carry) {
            got.insert(reinterpret_cast<const char*>(m.mem(BUF_SEG, 0x200 + FIND_NAME_OFFSET)));
            r = call(dos_ax(dos_fn::FIND_NEXT));
        }
        // The loop ends with this same code whether the first search found nothing or a later one
        // ran out.
        EXPECT_EQ(r.ax, DOS_NO_MORE_FILES) << c.pattern;
        EXPECT_EQ(got, c.names) << c.pattern;
    }
    // The record of a found file.
    Regs q;
    ASSERT_FALSE(call(dos_ax(dos_fn::FIND_FIRST), "b.txt", q).carry);
    // Offsets in the search record: the attribute byte is at 15h and the 32-bit size at 1Ah. The
    // size is 5 for the "12345" written above.
    EXPECT_EQ(m.peek8(BUF_SEG, 0x200 + 0x15), ATTR_ARCHIVE);
    EXPECT_EQ(m.peek32(BUF_SEG, 0x200 + 0x1A), 5u);
    EXPECT_EQ(call(dos_ax(dos_fn::FIND_FIRST), "nodir\\*.*", q).ax, DOS_PATH_NOT_FOUND);
    // The command interpreter lives on Z:.
    ASSERT_FALSE(call(dos_ax(dos_fn::FIND_FIRST), "Z:\\*.*", q).carry);
    EXPECT_STREQ(reinterpret_cast<const char*>(m.mem(BUF_SEG, 0x200 + FIND_NAME_OFFSET)),
                 "COMMAND.COM");
    EXPECT_FALSE(
        call(dos_ax(dos_fn::FILE_ATTRIBUTES, dos_al::GET_ATTRIBUTES), "z:\\command.com").carry);
}

TEST_F(DosTest, DirectoriesDrivesAndTheSmallServices) {
    fs::create_directories(dir + "/Sub/Deep");
    Regs s;
    // Drive 0 means the current drive.
    s.set_dl(0);
    s.ds = BUF_SEG;
    s.si = 0;
    Regs r = call(dos_ax(dos_fn::GET_CWD), {}, s);
    ASSERT_FALSE(r.carry);
    // The answer has neither drive nor leading backslash, so the test puts them back before
    // comparing.
    EXPECT_EQ("C:\\" + std::string(reinterpret_cast<char*>(m.mem(BUF_SEG, 0))), dos_dir());
    EXPECT_FALSE(call(dos_ax(dos_fn::CHANGE_DIR), "sub\\DEEP").carry);
    call(dos_ax(dos_fn::GET_CWD), {}, s);
    // The directory was entered as sub\DEEP but is reported in the host's spelling.
    EXPECT_EQ("C:\\" + std::string(reinterpret_cast<char*>(m.mem(BUF_SEG, 0))),
              dos_dir() + "\\Sub\\Deep");
    EXPECT_EQ(*dos->host_path("..\\x"), dir + "/Sub/x");
    EXPECT_EQ(call(dos_ax(dos_fn::REMOVE_DIR), dos_dir() + "\\sub\\deep").ax,
              DOS_CURRENT_DIRECTORY);

    // Drives count from 0 for A: here, unlike in the current-directory call.
    EXPECT_EQ(call(dos_ax(dos_fn::GET_DRIVE)).al(), 2);  // C:
    s.dx = 3;                         // D:
    call(dos_ax(dos_fn::SELECT_DRIVE), {}, s);
    EXPECT_EQ(call(dos_ax(dos_fn::GET_DRIVE)).al(), 3);
    EXPECT_EQ(*dos->host_path("x.txt"), dir + "/Sub/Deep/x.txt");

    r = call(dos_ax(dos_fn::GET_VERSION));
    EXPECT_EQ(r.al(), 6);
    EXPECT_EQ(r.ah(), 22);
    r = call(dos_ax(dos_fn::GET_DATE));
    EXPECT_EQ(r.cx, 1995);
    EXPECT_EQ(r.dh(), 3);
    EXPECT_EQ(r.dl(), 5);
    EXPECT_EQ(r.al(), 0);  // a Sunday
    r = call(dos_ax(dos_fn::GET_TIME));
    EXPECT_EQ(r.ch(), 14);
    EXPECT_EQ(r.cl(), 30);
    EXPECT_EQ(r.dh(), 7);

    s = {};
    s.bx = 1;
    // Bit 7 of the device word tells a device from a file.
    EXPECT_TRUE(call(dos_ax(dos_fn::IOCTL), {}, s).dx & 0x80);  // a device
    spit(dir + "/f", "");
    // The full path is needed because D: is now the current drive and the file lies outside it.
    s.bx = open(dos_dir() + "\\f", 0);
    EXPECT_FALSE(call(dos_ax(dos_fn::IOCTL), {}, s).dx & 0x80);
    EXPECT_FALSE(call(dos_ax(dos_fn::IOCTL, dos_al::IOCTL_HANDLE_IS_REMOTE), {}, s).dx & 0x8000);

    // A saved vector goes back through 25h.
    Regs v;
    v.set_al(0x1C);
    // Static, since the handler is a lambda without captures and could not reach a local variable.
    static int hits = 0;
    m.set_vector(0x1C, {[](void*, Regs&) { ++hits; }, nullptr});
    // The handler is a host function, yet it has to come back as an ordinary ES:BX address that a
    // program can store.
    Regs saved = call(dos_ax(dos_fn::GET_VECTOR, 0x1C));
    // Clears the vector, so that the hit counted below can only come from the restored one.
    m.set_vector(0x1C, {});
    // Reading a vector answers in ES:BX but setting one takes DS:DX, so the halves change
    // registers.
    v.ds = saved.es;
    v.dx = saved.bx;
    call(dos_ax(dos_fn::SET_VECTOR, 0x1C), {}, v);
    Regs x;
    m.intr(0x1C, x);
    EXPECT_EQ(hits, 1);

    // A floppy drive with no disk asks the critical-error handler.
    int asked = 0;
    // The handler receives the pointer stored beside it, here the counter. Answering 3 in AL tells
    // DOS to fail the call rather than retry or abort.
    m.set_vector(0x24, {[](void* c, Regs& q) {
                            ++*static_cast<int*>(c);
                            q.set_al(3);
                        },
                        &asked});
    r = call(dos_ax(dos_fn::OPEN_FILE, dos_al::OPEN_READ), "A:\\FILE");
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.ax, DOS_FAIL_ON_INT24);
    // Exactly once: after the "fail" answer the open is not tried again.
    EXPECT_EQ(asked, 1);
}
