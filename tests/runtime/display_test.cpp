// Text files shown to the caller and on the local screen, with the
// ".ANS"/".ASC" choice and the More prompt.
#include "runtime/display.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>

#include "runtime/input.hpp"
#include "runtime/output.hpp"
#include "support/door_pc.hpp"

namespace {

using platform::PcKey;
using runtime::show_text_file;
using test_support::DoorPc;

struct Display : ::testing::Test {
    DoorPc pc;
    void SetUp() override {
        pc.make_remote();
        pc.door.state.startup.time_tracking = false;
        pc.line.take_received();
    }
    std::string show(const std::string& name, bool more = false) {
        EXPECT_EQ(pc.run([&] { show_text_file(pc.door, name, more); }), 0);
        return pc.line.take_received();
    }
    // n numbered lines "L1".."Ln", each ended by CR LF.
    static std::string numbered(int n) {
        std::string s;
        for (int i = 1; i <= n; ++i) s += "L" + std::to_string(i) + "\r\n";
        return s;
    }
    void page_length(uint16_t n) { pc.door.drop.set_u16(runtime::DropFileRecord::PAGE_LENGTH, n); }
};

TEST_F(Display, ChoosesTheFileByNameAndAnsiSetting) {
    struct Case {
        bool exact, ans, asc, ansi;
        const char* shown;
    };
    const Case cases[] = {
        {true, true, true, true, "exact"}, {true, true, true, false, "exact"},
        {false, true, true, true, "ans"},  {false, true, true, false, "asc"},
        {false, true, false, false, ""},   {false, false, true, true, "asc"},
        {false, false, false, true, ""},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(pc.host.path() / "SCREEN");
        std::filesystem::remove(pc.host.path() / "SCREEN.ANS");
        std::filesystem::remove(pc.host.path() / "SCREEN.ASC");
        if (c.exact) pc.host.write("SCREEN", "exact");
        if (c.ans) pc.host.write("SCREEN.ANS", "ans");
        if (c.asc) pc.host.write("SCREEN.ASC", "asc");
        pc.door.state.startup.ansi_output = c.ansi;
        std::string want = *c.shown ? std::string(c.shown) + "\r\n" : "";
        EXPECT_EQ(show("SCREEN"), want) << c.exact << c.ans << c.asc << c.ansi;
    }
}

TEST_F(Display, SendsTheBytesAsTheyAreUpToCtrlZ) {
    // Pipe codes and macros stay literal; the local screen still interprets
    // the ANSI sequences.
    pc.host.write("RAW.ASC", "|15@USER@\x1B[1;33mX\r\nsecond\x1A after");
    EXPECT_EQ(show("RAW.ASC"), "|15@USER@\x1B[1;33mX\r\nsecond\r\n");
    EXPECT_EQ(pc.row_text(1).substr(0, 10), "|15@USER@X");
    EXPECT_EQ(pc.attr_at(10, 1), 0x0E);
    EXPECT_EQ(pc.row_text(2).substr(0, 7), "second ");
}

TEST_F(Display, AnEmptyLineIsPassedThroughAndNotCounted) {
    page_length(3);
    pc.keyboard.push_key(PcKey{' ', 0x39, 0});
    // "a", an empty line, "b": one counted line end after "a", the empty
    // line's CR LF read as characters, then "b" counted: the prompt comes
    // after "b" (two counted lines = page length - 1).
    pc.host.write("GAP", "a\r\n\r\nb\r\nc\r\n");
    EXPECT_EQ(show("GAP", true), "a\r\n\r\nb\r\n\x1B[sMore [Y/n] >\x1B[uc\r\n");
}

TEST_F(Display, LinesEndingInLfAloneAreShownAndCountedAsCrLf) {
    // The same screens written with CR LF and with LF alone (a Linux
    // editor's), empty lines and a last line without its end included.
    const std::string crlf[] = {"a\r\nb\r\n", "a\r\n\r\nb\r\nc\r\nd", "\r\nx\r\n\r\n",
                                numbered(7)};
    page_length(3);
    for (const std::string& dos : crlf) {
        std::string unix_text;
        for (char ch : dos)
            if (ch != '\r') unix_text += ch;
        for (int k = 0; k < 4; ++k) pc.keyboard.push_key(PcKey{' ', 0x39, 0});
        pc.host.write("DOS", dos);
        const std::string want = show("DOS", true);
        const std::string screen = pc.screen_text();
        runtime::discard_input(pc.door);
        pc.crt.clrscr();
        for (int k = 0; k < 4; ++k) pc.keyboard.push_key(PcKey{' ', 0x39, 0});
        pc.host.write("UNIX", unix_text);
        EXPECT_EQ(show("UNIX", true), want) << unix_text;
        EXPECT_EQ(pc.screen_text(), screen) << unix_text;
        runtime::discard_input(pc.door);
        pc.crt.clrscr();
    }
}

TEST_F(Display, LinesOfAnyLengthAcrossTheFileBufferComeOutWhole) {
    // Lines from empty to a few buffers long, so that line ends (CR LF
    // split too) fall on every side of a buffer's end.
    std::mt19937 rng(11);
    std::string dos, unix_text;
    for (int i = 0; i < 60; ++i) {
        std::string line;
        const int n = static_cast<int>(rng() % 300);
        for (int k = 0; k < n; ++k) line += static_cast<char>(' ' + rng() % 95);
        dos += line + "\r\n";
        unix_text += line + "\n";
    }
    pc.host.write("DOS", dos);
    pc.host.write("UNIX", unix_text);
    EXPECT_EQ(show("DOS"), dos);
    const std::string screen = pc.screen_text();
    pc.crt.clrscr();
    EXPECT_EQ(show("UNIX"), dos);
    EXPECT_EQ(pc.screen_text(), screen);
}

TEST_F(Display, LongNamesWorkAndOnesPastTheTextLimitAreRefused) {
    // A path of 200 characters is shown whole; one of 256 is refused with a
    // line on the local screen, never cut to a shorter (other) name.
    std::filesystem::path dir = pc.host.path();
    while (dir.string().size() < 160) dir /= "long-directory-name";
    std::filesystem::create_directories(dir);
    std::string name = (dir / "SCREEN").string();
    name.insert(name.rfind('/') + 1, std::string(200 - name.size(), 'S'));
    ASSERT_EQ(name.size(), 200u);
    pc.host.write(name + ".ANS", "long one");
    pc.door.state.startup.ansi_output = true;
    EXPECT_EQ(show(name), "long one\r\n");

    std::string too_long = name + std::string(56, 'S');
    pc.host.write(too_long.substr(0, 255), "a cut name");
    EXPECT_EQ(show(too_long), "");
    EXPECT_NE(pc.output().find(runtime::DISPLAY_NAME_TOO_LONG), std::string::npos) << pc.output();
}

TEST_F(Display, MorePromptEveryScreenfulAndNStops) {
    page_length(24);
    pc.host.write("LONG", numbered(50));
    pc.keyboard.push_key(PcKey{'\r', 0x1C, 0});
    pc.keyboard.push_key(PcKey{'N', 0x31, 0x02});
    pc.keyboard.push_key(PcKey{'z', 0x2C, 0}, pc.now() + 60 * 1'000'000);
    std::string sent = show("LONG", true);
    std::string want = numbered(23) + "\x1B[sMore [Y/n] >\x1B[u";
    for (int i = 24; i <= 46; ++i) want += "L" + std::to_string(i) + "\r\n";
    want += "\x1B[sMore [Y/n] >\r\n";
    EXPECT_EQ(sent, want);
    // The reader's stop threw away what he typed after it.
    EXPECT_FALSE(runtime::local_key_waiting(pc.door));
}

TEST_F(Display, AnyOtherKeyGoesOnAndSmallPageLengthsWork) {
    struct Case {
        uint16_t page;
        int prompts;
    };
    // Six lines: page length 0 never prompts, 1 after every line, 3 after
    // every second one.
    const Case cases[] = {{0, 0}, {1, 6}, {3, 3}};
    for (const Case& c : cases) {
        page_length(c.page);
        pc.host.write("SIX", numbered(6));
        for (int i = 0; i < 6; ++i) pc.keyboard.push_key(PcKey{'y', 0x15, 0});
        std::string sent = show("SIX", true);
        int prompts = 0;
        for (size_t at = 0; (at = sent.find("More [Y/n] >", at)) != std::string::npos; ++at)
            ++prompts;
        EXPECT_EQ(prompts, c.prompts) << c.page;
        EXPECT_NE(sent.find("L6\r\n"), std::string::npos);
        runtime::discard_input(pc.door);
    }
}

TEST_F(Display, LocalModeSendsNothingButShowsLocally) {
    pc.door.state.startup.local_mode = true;
    pc.host.write("LOCAL.ANS", "\x1B[5;3Hhere");
    EXPECT_EQ(show("LOCAL"), "");
    EXPECT_EQ(pc.row_text(5).substr(2, 4), "here");
}

TEST_F(Display, AFileThatCannotBeOpenedShowsNothing) {
    pc.host.write("LOCKED", "secret");
    // Someone else holds the file and lets nobody in.
    uint16_t handle = 0;
    ASSERT_EQ(pc.rtl.dos_open("LOCKED", 0x12, handle), 0);
    EXPECT_EQ(show("LOCKED"), "");
    pc.rtl.dos_close(handle);
    EXPECT_EQ(show("LOCKED"), "secret\r\n");
}

// A FIFO under the name would hold the door in open for ever: it is
// refused at once and told; a missing file is not.
TEST_F(Display, ANodeThatIsNotAFileIsToldAndShowsNothing) {
    ASSERT_EQ(::mkfifo((pc.host.path() / "PIPE.ASC").c_str(), 0600), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(show("PIPE"), "");
    EXPECT_EQ(show("NOTHERE"), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "vorlix: cannot show PIPE.ASC (not a regular file)\n");
}

TEST_F(Display, WhileTheLineHoldsTheDoorTheLocalCursorIsWhereTheTextIs) {
    // The ring holds 5000 bytes and nothing leaves it: the door waits in
    // the middle of the line until it gives the call up.
    struct Watch : platform::Device {
        explicit Watch(DoorPc& door_pc) : pc(door_pc) {}
        void service() override {
            ++waits;
            const auto c = pc.video.cursor();
            agreed = agreed && c.col == pc.crt.wherex() - 1 && c.row == pc.crt.wherey() - 1;
        }
        DoorPc& pc;
        int waits = 0;
        bool agreed = true;
    } watch(pc);
    pc.line.set_draining(false);
    pc.host.write("LONG", std::string(6000, 'x'));
    pc.machine.add_device(&watch);
    EXPECT_EQ(pc.run([&] { show_text_file(pc.door, "LONG", false); }), 99);
    pc.machine.remove_device(&watch);
    EXPECT_GT(watch.waits, 0);
    EXPECT_TRUE(watch.agreed);
}

TEST_F(Display, ACarrierLostWhileTheLineIsFullStopsAfterTheByteThatWaited) {
    // The ring holds 5000 bytes and nothing leaves it; while the door waits
    // for room the caller hangs up and the ring drains: the byte that
    // waited still goes, nothing after it, and the door ends at its next
    // output, as a byte-by-byte copy would.
    struct HangUp : platform::Device {
        explicit HangUp(DoorPc& door_pc) : pc(door_pc) {}
        void service() override {
            pc.line.set_carrier(false);
            pc.line.set_draining(true);
        }
        DoorPc& pc;
    } hang_up(pc);
    pc.line.set_draining(false);
    std::string text;
    for (int i = 0; i < 6000; ++i) text += static_cast<char>('a' + i % 26);
    pc.host.write("LONG", text);
    pc.machine.add_device(&hang_up);
    EXPECT_EQ(pc.run([&] {
        show_text_file(pc.door, "LONG", false);
        runtime::output_text(pc.door, "after");
    }),
              99);
    pc.machine.remove_device(&hang_up);
    EXPECT_EQ(pc.line.take_received(), text.substr(0, 5001));
}

TEST_F(Display, StopsQuietlyWhenTheCarrierDrops) {
    pc.host.write("CUT", numbered(3));
    pc.line.set_carrier(false);
    EXPECT_EQ(show("CUT"), "");
}

}  // namespace
