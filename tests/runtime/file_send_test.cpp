// The door's file send: the transfer window cell by cell (rows, fields,
// colours, the bar), the screen under it put back exactly, and send_file
// with a scripted receiver on the caller's line: local mode, a port it
// cannot use, the sysop's Esc, other keys, a mask that matches nothing, and
// Alt-Z from the sysop's keys.
#include "runtime/file_send.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "runtime/input.hpp"
#include "runtime/sysop_keys.hpp"
#include "support/door_pc.hpp"
#include "support/scripted_receiver.hpp"

namespace {

using platform::PcKey;
using test_support::DoorPc;
using test_support::ReceiverDevice;
using test_support::ScriptedReceiver;
using namespace runtime;

constexpr uint8_t TEXT = 1, HIGH = 14, BACK = 3;
// Background in the high four bits, foreground in the low four: labels are 3 << 4 | 1 = 0x31,
// values 3 << 4 | 14 = 0x3E.
constexpr uint8_t LABEL_ATTR = BACK << 4 | TEXT, VALUE_ATTR = BACK << 4 | HIGH;

// One byte, the horizontal line of the PC character set; a std::string so that + joins it to
// literals.
const std::string RULE = "\xC4";
std::string rule(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += RULE;
    return s;
}

// s padded with spaces to n characters.
std::string fit(std::string s, std::size_t n) {
    // resize also cuts a string longer than n, so the result is n characters either way.
    s.resize(n, ' ');
    return s;
}

// The window tests drive transfer_window directly on a record of their own, z, which handle()
// makes at its first call. Tests that go through send_file leave z null.
struct FileSendTest : ::testing::Test {
    DoorPc pc;
    comm::ZmodemRecord* z = nullptr;

    void SetUp() override {
        pc.make_remote();
        StartupState& s = pc.door.state.startup;
        // These must match the constants above, from which the expected attributes are computed.
        s.bar_text_color = TEXT;
        s.bar_highlight_color = HIGH;
        s.bar_background = BACK;
    }
    void TearDown() override {
        // Runs before pc is destroyed, while the comm stack that z was made on still exists.
        if (z) comm::zmodem_done(pc.comm, z);
    }
    // Later calls answer the same record, so what a test writes through z is what the window
    // shows.
    comm::ProtocolHandle handle() {
        if (!z) comm::zmodem_init(pc.comm, z, *pc.door.state.startup.door_port);
        return comm::handle_of(z);
    }
    // A screen full of characters and colours that the window must not keep.
    void fill_screen() {
        // The fixed seed gives the same 80 * 25 * 2 = 4000 bytes in every run, characters and
        // attributes alike.
        std::mt19937 rng(3);
        uint8_t* cells = pc.machine.mem(0xB800, 0);
        for (int i = 0; i < 4000; ++i) cells[i] = static_cast<uint8_t>(rng());
    }
    // The length is given because the cells can hold zero bytes, which would end a C string early.
    std::string screen_bytes(uint16_t seg = 0xB800) {
        return std::string(reinterpret_cast<char*>(pc.machine.mem(seg, 0)), 4000);
    }
    // The text of row r from column c, n characters.
    std::string cells(int c, int r, int n) { return pc.row_text(r).substr(c - 1, n); }
    // Puts the figures straight into the protocol record and redraws with both flags false,
    // neither opening (true, false) nor closing (false, true) the window. It reads z before
    // calling handle(), so the test must have called handle() already. Time is in timer ticks,
    // about 18.2 a second: 182 is 10 seconds.
    void update(int32_t size, int32_t sent, int32_t ticks, int32_t start = 0, uint16_t errors = 0) {
        comm::ProtocolRecord& p = *z->protocol;
        p.file_size = size;
        p.bytes_sent = sent;
        p.elapsed = ticks;
        p.start_offset = start;
        p.total_errors = errors;
        transfer_window(pc.door, handle(), false, false);
    }
    // Counts full blocks from column 4 of row 8 and stops at the first other character, so blocks
    // left standing further right do not show in the result.
    int filled_bar() {
        int n = 0;
        while (n < 74 && pc.char_at(4 + n, 8) == 0xDB) ++n;
        return n;
    }
};

TEST_F(FileSendTest, TheWindowsRowsLabelsAndColours) {
    pc.door.state.file_send.window_title = DOWNLOAD_TITLE;
    transfer_window(pc.door, handle(), true, false);
    const std::string rows[] = {
        " " + rule(64) + "[DownLoading]-",
        " FileName-:",
        " " + rule(78),
        " Estimated-Time" + RULE + ":       FileSize" + rule(2) + "--:         Bytes   TroughPut" +
            rule(2) + "--:      CPS",
        " Elapsed-Time" + RULE + "--:       Transferred-:         Bytes   Efficiency" + RULE +
            "--:      %",
        " Remaining-Time-:       Remaining" + RULE + "--:         Bytes   Total-Errors-:      #",
        " \xDA" + rule(76) + "\xBF",
        " \xB3 " + std::string(74, '\xB1') + " \xB3",
        " \xC0" + rule(76) + "\xD9",
    };
    for (int r = 1; r <= 9; ++r) {
        // Screen rows and columns count from 1, the array and the strings from 0.
        EXPECT_EQ(cells(1, r, rows[r - 1].size()), rows[r - 1]) << "row " << r;
        for (std::size_t c = 1; c <= rows[r - 1].size(); ++c)
            ASSERT_EQ(pc.attr_at(static_cast<int>(c), r), LABEL_ATTR) << "row " << r << " col " << c;
    }
    EXPECT_EQ(rows[0].size(), 79u);
    // Row 10: the kit's name and the origin's name in the highlight colour.
    std::string row10 = pc.trimmed_row(10);
    // The origin's name has no fixed length here, so the row is checked from both ends: 9
    // characters, then the 45 of the title, then the last 8.
    EXPECT_EQ(row10.substr(0, 9), " " + rule(7) + "[");
    EXPECT_EQ(row10.substr(9, 45), "Vorlix V2.66 INTERNAL Z-MODEM TRANSFER WINDOW");
    EXPECT_EQ(row10.substr(row10.size() - 8), "]" + rule(7));
    // Columns 10 to 15 are the six letters of "Vorlix"; the space after them is back in the label
    // colour.
    for (int c = 10; c <= 15; ++c) EXPECT_EQ(pc.attr_at(c, 10), VALUE_ATTR) << c;
    EXPECT_EQ(pc.attr_at(16, 10), LABEL_ATTR);
    EXPECT_EQ(pc.door.crt.text_attr, VALUE_ATTR);  // what follows is highlighted
}

TEST_F(FileSendTest, FieldsShowTheFigures) {
    pc.door.state.file_send.window_title = DOWNLOAD_TITLE;
    comm::ProtocolHandle h = handle();
    transfer_window(pc.door, h, true, false);
    z->protocol->file_name = "/srv/files/Demo.Zip";
    z->protocol->line_cps = 240;  // 2400 bits per second
    // 2200 bytes in 10 s: 220 characters per second, 92 % of the line.
    update(100000, 2200, 182, 0, 3);
    // The directory is dropped from the name, and the blanks up to column 79 are part of the
    // check.
    EXPECT_EQ(cells(12, 2, 68), fit(" Demo.Zip", 68));
    EXPECT_EQ(cells(38, 4, 8), "  100000");
    EXPECT_EQ(cells(38, 5, 8), "    2200");
    EXPECT_EQ(cells(38, 6, 8), "   97800");
    EXPECT_EQ(cells(69, 4, 5), "  220");
    // 220 of 240 is 91.67 %, shown rounded up.
    EXPECT_EQ(cells(69, 5, 5), "   92");
    EXPECT_EQ(cells(69, 6, 5), "    3");
    EXPECT_EQ(cells(18, 5, 6), "  0:10");
    EXPECT_EQ(cells(18, 4, 6), "      ");  // no estimate
    for (int c = 38; c < 46; ++c) EXPECT_EQ(pc.attr_at(c, 4), VALUE_ATTR);
    // 2200 * 74 / 100000 is 1.63 and one cell is expected: the bar drops the fraction where the
    // percentage rounds.
    EXPECT_EQ(filled_bar(), 1);  // 2.2 % of 74
    // 65 seconds, half the file: "  1:05", half a bar.
    update(100000, 50000, comm::seconds_to_ticks(65));
    EXPECT_EQ(cells(18, 5, 6), "  1:05");
    EXPECT_EQ(filled_bar(), 37);
    for (int c = 4; c < 4 + 37; ++c) EXPECT_EQ(pc.attr_at(c, 8), VALUE_ATTR);
    EXPECT_EQ(pc.attr_at(4 + 37, 8), LABEL_ATTR);
}

TEST_F(FileSendTest, ARestartClearsTheBarAndAnEmptyFileFillsIt) {
    // 800 of 1000 is 59.2 cells and 300 is 22.2, so the bar has to shrink from 59 to 22.
    comm::ProtocolHandle h = handle();
    transfer_window(pc.door, h, true, false);
    update(1000, 800, 100);
    EXPECT_EQ(filled_bar(), 59);
    update(1000, 300, 120);  // the sender went back
    EXPECT_EQ(filled_bar(), 22);
    EXPECT_EQ(pc.char_at(4 + 22, 8), 0xB1);
    EXPECT_EQ(pc.attr_at(4 + 22, 8), LABEL_ATTR);
    // The last cell of the longer bar. filled_bar() stops at the gap and would miss a block left
    // here.
    EXPECT_EQ(pc.char_at(4 + 58, 8), 0xB1);
    // With size and bytes sent both 0 there is no ratio to draw; the open file tells an empty
    // file, already complete, from no file yet.
    z->protocol->file_open = true;
    update(0, 0, 10);
    EXPECT_EQ(filled_bar(), 74);
}

TEST_F(FileSendTest, BeforeAnyFileIsOpenTheBarIsEmpty) {
    comm::ProtocolHandle h = handle();
    transfer_window(pc.door, h, true, false);
    ASSERT_FALSE(z->protocol->file_open);
    update(0, 0, 10);
    EXPECT_EQ(filled_bar(), 0);
}

TEST_F(FileSendTest, TheScreenUnderTheWindowComesBackExactly) {
    fill_screen();
    pc.door.crt.gotoxy(33, 17);
    // Differs from both window colours, so an attribute left behind by the window would be
    // noticed.
    pc.door.crt.text_attr = 0x5A;
    std::string before = screen_bytes();
    comm::ProtocolHandle h = handle();
    transfer_window(pc.door, h, true, false);
    update(5000, 1000, 50);
    // Shows that the window did draw; otherwise the comparison after closing would prove nothing.
    EXPECT_NE(screen_bytes(), before);
    transfer_window(pc.door, h, false, true);
    EXPECT_EQ(screen_bytes(), before);
    EXPECT_EQ(pc.door.crt.wherex(), 33);
    EXPECT_EQ(pc.door.crt.wherey(), 17);
    EXPECT_EQ(pc.door.crt.text_attr, 0x5A);
}

TEST_F(FileSendTest, OnAMonochromeAdapterTheScreenAtB000IsSaved) {
    pc.door.crt.text_mode(platform::Crt::MONO);
    // In mode 7 text memory is at B000, the segment compared below.
    ASSERT_EQ(pc.machine.peek8(0x40, 0x49), 7);
    pc.door.crt.gotoxy(1, 20);
    pc.door.crt.write("under the window");
    std::string before = screen_bytes(0xB000);
    comm::ProtocolHandle h = handle();
    transfer_window(pc.door, h, true, false);
    // The first line character of the title row, so the window was drawn on this screen too.
    EXPECT_EQ(pc.char_at(2, 1), 0xC4);
    transfer_window(pc.door, h, false, true);
    EXPECT_EQ(screen_bytes(0xB000), before);
}

// Members are built in this order after the base's pc and destroyed in reverse, so the device goes
// before the receiver it was given.
struct SendFileTest : FileSendTest {
    ScriptedReceiver rx{pc.line};
    ReceiverDevice device{pc.machine, rx};
};

TEST_F(SendFileTest, AFileGoesToTheCallerAndTheScreenComesBack) {
    std::string data(20000, 'x');
    // 31 is odd, so the low byte runs through all 256 values, control characters included: i = 232
    // gives 7192, whose low byte is 0x18, the ZMODEM escape.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
    pc.host.write("Demo.Bin", data);
    fill_screen();
    std::string before = screen_bytes();
    EXPECT_TRUE(send_file(pc.door, (pc.host.path() / "Demo.Bin").string()));
    // The file arrives under a lower-case name, though it is Demo.Bin on the host.
    EXPECT_EQ(rx.files["demo.bin"], data);
    EXPECT_EQ(screen_bytes(), before);
    EXPECT_EQ(pc.door.state.file_send.transfer_handle, nullptr);
    // The send's abort check went with it: a later timed wait on the port
    // leaves the sysop's keys alone.
    comm::PortRecord& port = *pc.door.state.startup.door_port;
    EXPECT_EQ(port.abort_check, comm::DEFAULT_ABORT_CHECK);
    pc.keyboard.push_key(PcKey{'x', 0x2D, 0});
    comm::TickTimer t;
    pc.comm.start_timer(t, 18);
    EXPECT_FALSE(pc.comm.wait_check(port, t));
    EXPECT_TRUE(local_key_waiting(pc.door));
}

TEST_F(SendFileTest, EscCancelsAndOtherKeysAreLost) {
    pc.host.write("a.bin", std::string(50000, 'a'));
    // Queued before the send starts, the key is read and dropped during the transfer, which still
    // succeeds.
    pc.keyboard.push_key(PcKey{'q', 0x10, 0});
    EXPECT_TRUE(send_file(pc.door, (pc.host.path() / "a.bin").string()));
    EXPECT_FALSE(local_key_waiting(pc.door));

    // Leaves the bytes of the first send out of the search below.
    rx.raw.clear();
    pc.keyboard.push_key(PcKey{27, 0x01, 0});
    EXPECT_FALSE(send_file(pc.door, (pc.host.path() / "a.bin").string()));
    EXPECT_EQ(pc.comm.get_comm_status(), comm::TRANSFER_CANCELLED);
    rx.pump();
    // The ZMODEM cancel sequence: a run of CAN bytes ends the session, and the backspaces wipe
    // them from a plain terminal.
    EXPECT_NE(rx.raw.find(std::string(8, '\x18') + std::string(10, '\b')), std::string::npos);
}

TEST_F(SendFileTest, AMaskThatMatchesNothingStillOpensAndClosesTheExchange) {
    EXPECT_FALSE(send_file(pc.door, (pc.host.path() / "*.none").string()));
    EXPECT_EQ(pc.comm.get_comm_status(), comm::NO_FILE_SENT);
    // ZRQINIT opens the session and ZFIN ends it, so the caller's side is not left waiting
    // although no file was offered.
    EXPECT_EQ(rx.count_headers(comm::ZRQINIT), 1);
    EXPECT_EQ(rx.count_headers(comm::ZFIN), 1);
}

TEST_F(SendFileTest, NothingHappensInLocalModeOrOnAPortTooSmall) {
    pc.host.write("a.bin", "abc");
    std::string path = (pc.host.path() / "a.bin").string();
    std::string before = screen_bytes();
    pc.door.state.startup.local_mode = true;
    EXPECT_FALSE(send_file(pc.door, path));
    pc.door.state.startup.local_mode = false;
    // A reference to the pointer itself, so the reopened port becomes the door's port.
    comm::PortRecord*& port = pc.door.state.startup.door_port;
    pc.comm.dev().dev_close(port);
    // The same port with 2000 bytes for output instead of 5000, too few for the transfer.
    pc.comm.dev().dev_open(port, 1, 5000, 2000);
    EXPECT_FALSE(send_file(pc.door, path));
    EXPECT_EQ(pc.comm.get_comm_status(), comm::REPORTED + comm::OUTPUT_BUFFER_TOO_SMALL);
    EXPECT_EQ(screen_bytes(), before);
    pc.line.take_received();
    rx.pump();
    EXPECT_TRUE(rx.frames.empty());
}

TEST_F(SendFileTest, AltZSendsThePathTheSysopTypesButNoMask) {
    pc.host.write("NOTES.TXT", "the notes");
    std::string path = (pc.host.path() / "NOTES.TXT").string();
    auto alt_z = [&](const std::string& typed) {
        // An extended key arrives as character 0 plus a scan code; the key constant is that code
        // plus 128.
        pc.keyboard.push_key(PcKey{0, static_cast<uint8_t>(KEY_ALT_Z - 128), 0});
        // The path is queued before Alt-Z is handled, ready for the prompt to read.
        for (char c : typed) pc.keyboard.push_key(PcKey{static_cast<uint8_t>(c), 0, 0});
        uint8_t key = read_local_key(pc.door);
        return handle_sysop_key(pc.door, key);
    };
    EXPECT_TRUE(alt_z(path + "\r"));
    EXPECT_EQ(rx.files["notes.txt"], "the notes");
    // A mask, a missing file, and a good path given up with Esc instead of Enter.
    for (const std::string& typed : {(pc.host.path() / "*.TXT").string() + "\r",
                                     (pc.host.path() / "MISSING").string() + "\r", path + "\x1B"}) {
        rx.frames.clear();
        // True says that the key was a sysop key, not that a file went; the empty frame list shows
        // that none did.
        EXPECT_TRUE(alt_z(typed)) << typed;
        rx.pump();
        EXPECT_TRUE(rx.frames.empty()) << typed;
    }
}

}  // namespace
