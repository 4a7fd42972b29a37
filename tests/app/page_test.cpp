// The statistics page, cell by cell on the local screen and byte by byte in
// what the caller receives.
#include "app/page.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "runtime/input.hpp"
#include "runtime/startup.hpp"
#include "support/door_pc.hpp"

namespace {

using platform::PcKey;
using runtime::DropFileRecord;
using test_support::DoorPc;

// The same two colours in both forms, which have to change together. 0x1F is background 1 (blue)
// under foreground 15 (bright white), which the ANSI text gives as 44 with 1;37; 0x30 is black on
// cyan, given as 30;46.
constexpr uint8_t VALUE_ATTR = 0x1F, MARK_ATTR = 0x30;
const std::string VALUE_COLOUR = "\x1B[0;1;37;44m";
const std::string MARK_COLOUR = "\x1B[0;30;46m";

// Arguments run column first, like the tables below, but the ANSI sequence wants the row first:
// at(54, 4) gives ESC[4;54H.
std::string at(int column, int row) {
    return "\x1B[" + std::to_string(row) + ";" + std::to_string(column) + "H";
}

std::string template_bytes() {
    return test_support::slurp(std::filesystem::path(VORLIX_SOURCE_DIR) / "data" / "Halvenor.Ans");
}

// A caller with a value in every field the page shows.
void fill_account(DropFileRecord& d) {
    d.set_text(DropFileRecord::USER_NAME, "Mira Quellstone");
    d.set_text(DropFileRecord::USER_LOCATION, "Harrowgate, Low Fens");
    d.set_text(DropFileRecord::ACCOUNT_TEXT, "Regular");
    d.set_text(DropFileRecord::PHONE, "555-0142");
    d.set_text(DropFileRecord::BIRTH_DATE, "03-14-71");
    d.set_u16(DropFileRecord::TIME_PER_DAY, 90);
    d.set_u16(DropFileRecord::HOST_COUNT, 65535);
    d.set_u16(DropFileRecord::SECURITY_LEVEL, 110);
    d.set_u16(DropFileRecord::FILES_UPLOADED, 12);
    d.set_i32(DropFileRecord::BYTES_UPLOADED, 2147483647);
    d.set_i32(DropFileRecord::BYTES_DOWNLOADED_TODAY, 40960);
    d.set_u16(DropFileRecord::FILES_DOWNLOADED, 345);
    d.set_i32(DropFileRecord::BYTES_DOWNLOADED, -1);  // stored above 2^31 - 1
    d.set_i32(DropFileRecord::HOST_BYTE_COUNT, 77);
    d.set_u16(DropFileRecord::RATIO, 5);
    d.set_u8(DropFileRecord::HOST_NUMBER, 200);
    d.set_u16(DropFileRecord::BEST_UPLOAD_CPS, 1675);
    d.set_u16(DropFileRecord::BEST_DOWNLOAD_CPS, 3300);
    d.set_u16(DropFileRecord::CALLS, 431);
    d.set_text(DropFileRecord::COMMENT, "Brings the good tea");
    d.set_i32(DropFileRecord::BYTES_UPLOADED_WEEK, 1024);
    d.set_i32(DropFileRecord::BYTES_DOWNLOADED_WEEK, 2048);
    d.set_i32(DropFileRecord::BYTES_UPLOADED_MONTH, 4096);
    // Written as a subtraction because 2147483648 does not fit a 32-bit int, so the lowest value
    // cannot be had by putting a minus sign before it. The page must show it as -2147483648.
    d.set_i32(DropFileRecord::BYTES_DOWNLOADED_MONTH, -2147483647 - 1);
    d.set_text(DropFileRecord::LAST_DATE, "12-21-26");
    d.set_text(DropFileRecord::FIRST_DATE, "01-02-91");
}

// A value's first cell, counted from 1, and the text expected there. Row order matters, as the
// byte comparison joins the rows as they stand. The table is sized by app::VALUE_COUNT: a surplus
// row does not compile, while a missing one would leave a null text.
struct ExpectedValue {
    int column, row;
    const char* text;
};
// The filled account's values in drawing order.
const ExpectedValue VALUES[app::VALUE_COUNT] = {
    {15, 4, "Mira Quellstone"},
    {15, 5, "Harrowgate, Low Fens"},
    {15, 6, "Regular"},
    {15, 7, "555-0142"},
    {15, 8, "03-14-71"},
    {46, 6, "90"},
    {46, 7, "65535"},
    {46, 8, "110"},
    {18, 10, "12"},
    {18, 11, "2147483647"},
    {18, 12, "40960"},
    {42, 10, "345"},
    {42, 11, "-1"},
    {42, 12, "77"},
    {43, 14, "5"},
    {43, 15, "200"},
    {43, 16, "1675"},
    {43, 17, "3300"},
    {43, 18, "431"},
    {16, 22, "Brings the good tea"},
    {35, 20, "1024"},
    {35, 21, "2048"},
    {56, 20, "4096"},
    {56, 21, "-2147483648"},
    {16, 20, "12-21-26"},
    {16, 21, "01-02-91"},
};

// Puts the template among the door's files and turns time tracking off before a test starts. The
// test then picks its caller, adjusts the drop file and calls draw() last, because the page shows
// what the record holds at that moment.
struct Page : ::testing::Test {
    DoorPc pc;
    void SetUp() override {
        pc.host.write("Halvenor.Ans", template_bytes());
        pc.door.state.startup.time_tracking = false;
    }
    void remote_caller() {
        fill_account(pc.door.drop);
        pc.make_remote();
        pc.door.state.startup.ansi_output = false;  // the page turns it on itself
        // Drops whatever going remote has already sent, so that received() starts with the page's
        // first byte.
        pc.line.take_received();
    }
    void draw() {
        ASSERT_EQ(pc.run([&] { app::draw_page(pc.door); }), 0);
    }
    std::string local_text(int column, int row, size_t n) {
        return pc.row_text(row).substr(static_cast<size_t>(column - 1), n);
    }
    void expect_value_cells(int column, int row, std::string_view text) {
        for (size_t i = 0; i < text.size(); ++i) {
            int c = column + static_cast<int>(i);
            EXPECT_EQ(pc.char_at(c, row), static_cast<uint8_t>(text[i])) << c << "," << row;
            EXPECT_EQ(pc.attr_at(c, row), VALUE_ATTR) << c << "," << row;
        }
    }
    void set_mark_bytes(uint8_t v) {
        for (const app::MarkPlace& m : app::MARKS) pc.door.drop.set_u8(m.offset, v);
    }
};

TEST_F(Page, TheCallerGetsTheTemplateThenEveryValueAndMarkInItsPlace) {
    remote_caller();
    // Marks 1, 3 (kill-user) and VIP set; a 2 and a 255 draw nothing.
    pc.door.drop.set_u8(1182, 1);
    pc.door.drop.set_u8(1184, 1);
    pc.door.drop.set_u8(1193, 1);
    pc.door.drop.set_u8(1183, 2);
    pc.door.drop.set_u8(1390, 255);
    pc.door.drop.set_u16(DropFileRecord::RATIO_TYPE, 2);
    draw();

    std::string want = template_bytes();
    for (const ExpectedValue& v : VALUES) want += at(v.column, v.row) + VALUE_COLOUR + v.text;
    // Offsets 1182, 1184 and 1193 belong to rows 4, 6 and 14. The bytes 2 and 255 add nothing
    // here: a mark is drawn for the value 1, not for any nonzero byte.
    for (int row : {4, 6, 14}) want += at(54, row) + MARK_COLOUR + "X";
    // The ratio mark's row is 15 plus the type, so type 2 lands on row 17.
    want += at(7, 17) + MARK_COLOUR + "\xF9";
    want += at(1, 24) + "\x1B[0;37;40m" + at(3, 24);
    const std::string sent = pc.line.received();
    ASSERT_GE(sent.size(), want.size());
    EXPECT_EQ(sent.substr(0, want.size()), want);
    // Then the prompt in its colours (checked cell by cell below).
    EXPECT_NE(sent.find("P", want.size()), std::string::npos);
}

TEST_F(Page, TheLocalScreenShowsTheSameCells) {
    remote_caller();
    pc.door.drop.set_u8(1185, 1);
    pc.door.drop.set_u8(1389, 1);
    pc.door.drop.set_u8(1186, 2);
    pc.door.drop.set_u16(DropFileRecord::RATIO_TYPE, 3);
    draw();
    for (const ExpectedValue& v : VALUES) expect_value_cells(v.column, v.row, v.text);
    // The template's labels lead up to the values.
    EXPECT_EQ(local_text(3, 4, 12), "User name : ");
    EXPECT_EQ(local_text(31, 8, 15), "Security     : ");

    for (const app::MarkPlace& m : app::MARKS) {
        bool marked = m.offset == 1185 || m.offset == 1389;
        EXPECT_EQ(pc.char_at(54, m.row), marked ? 'X' : ' ') << m.row;
        // Blank mark cells must have the mark colour too, although an unset mark draws nothing: it
        // comes with the template.
        EXPECT_EQ(pc.attr_at(54, m.row), MARK_ATTR) << m.row;
    }
    // Ratio type 3 ("disabled") has its own row, 18.
    for (int row = 15; row <= 18; ++row)
        EXPECT_EQ(pc.char_at(7, row), row == 18 ? 0xF9 : ' ') << row;
    EXPECT_EQ(pc.attr_at(7, 18), MARK_ATTR);

    // The prompt, letter by letter in its colours on black.
    const std::string prompt = "Please press <REtURN!>";
    // One foreground for each of the 22 characters, spaces included; on background 0 the colour
    // number is the whole attribute. The size check below catches a prompt edited without its
    // colours, and sizeof counts entries because they are single bytes.
    const uint8_t colours[] = {8, 1, 9, 11, 15, 15, 15, 15, 15, 11, 9,
                               1, 1, 8, 1,  9,  11, 15, 11, 9,  1,  8};
    ASSERT_EQ(prompt.size(), sizeof colours);
    for (size_t i = 0; i < prompt.size(); ++i) {
        int column = 3 + static_cast<int>(i);
        EXPECT_EQ(pc.char_at(column, 24), static_cast<uint8_t>(prompt[i])) << column;
        EXPECT_EQ(pc.attr_at(column, 24), colours[i]) << column;
    }
    EXPECT_EQ(pc.crt.wherey(), 24);
    EXPECT_EQ(pc.crt.wherex(), 3 + static_cast<int>(prompt.size()));
}

TEST_F(Page, ValuesComeFiftyMillisecondsApart) {
    remote_caller();
    const int64_t start = pc.now();
    draw();
    // 25 pauses after the 26 values (none after the last), and one after
    // the ratio mark; no account mark is set.
    EXPECT_EQ(pc.now() - start, 26 * 50'000);
}

TEST_F(Page, ALongUserNameRunsOnUncut) {
    remote_caller();
    // The whole field, 30 characters: five more than the template's blank.
    const std::string name = "Bartholomew Ignatius Vandermee";
    pc.door.drop.set_text(DropFileRecord::USER_NAME, name, DropFileRecord::USER_NAME_LEN);
    draw();
    expect_value_cells(15, 4, name);
    // Thirty characters from column 15 end at column 44, so 45 is the first cell that must have
    // kept another colour.
    EXPECT_NE(pc.attr_at(45, 4), VALUE_ATTR);
}

TEST_F(Page, AnEmptyDropFileShowsZerosAndOnlyTheRatioMark) {
    // No host files: door_init leaves the door local with an empty record.
    ASSERT_EQ(pc.run([&] { runtime::door_init(pc.door); }), 0);
    ASSERT_TRUE(pc.door.state.startup.local_mode);
    draw();
    for (const ExpectedValue& v : VALUES) {
        // In the table, columns 15 and 16 hold the text fields; the values at other columns are
        // numbers, which show 0 when the record is empty.
        bool number = !(v.column == 15 || v.column == 16);
        if (number) {
            expect_value_cells(v.column, v.row, "0");
        } else {
            EXPECT_EQ(pc.char_at(v.column, v.row), ' ') << v.column << "," << v.row;
        }
    }
    for (const app::MarkPlace& m : app::MARKS) EXPECT_EQ(pc.char_at(54, m.row), ' ');
    // An empty record has ratio type 0, which is a type of its own and marks row 15.
    EXPECT_EQ(pc.char_at(7, 15), 0xF9);
    EXPECT_EQ(pc.line.received(), "");
}

TEST_F(Page, WithoutTheTemplateTheValuesStandOnTheClearedScreen) {
    std::filesystem::remove(pc.host.path() / "Halvenor.Ans");
    remote_caller();
    pc.door.drop.set_u8(1187, 1);
    // Gives the clearing something to remove; without this text a blank row 1 would prove nothing.
    pc.crt.write("left over from the BBS");
    draw();
    for (const ExpectedValue& v : VALUES) expect_value_cells(v.column, v.row, v.text);
    EXPECT_EQ(pc.char_at(54, 9), 'X');
    EXPECT_EQ(local_text(3, 24, 6), "Please");
    EXPECT_EQ(pc.row_text(1), std::string(80, ' '));
    EXPECT_EQ(pc.row_text(23), std::string(80, ' '));
    // Nothing of a template went to the caller: his screen is not cleared.
    EXPECT_EQ(pc.line.received().rfind(at(15, 4) + VALUE_COLOUR + "Mira", 0), 0u);
}

TEST_F(Page, AfterTheKeyBothScreensAreClearedAndTheTagStands) {
    remote_caller();
    draw();
    pc.line.take_received();
    pc.line.feed("\r");
    EXPECT_EQ(pc.run([&] { app::finish_page(pc.door); }), 0);
    EXPECT_EQ(pc.line.received(),
              "\x1B[2J\x1B[H" + at(1, 1) + "\x1B[0;35m(\x1B[0;1;37mBrumvale\x1B[0;35m)");
    EXPECT_EQ(local_text(1, 1, 10), "(Brumvale)");
    EXPECT_EQ(pc.attr_at(1, 1), 0x05);
    EXPECT_EQ(pc.attr_at(2, 1), 0x0F);
    EXPECT_EQ(pc.attr_at(10, 1), 0x05);
    // The tag takes ten cells, 1 + 8 + 1, so the other 70 of the row must be blank.
    EXPECT_EQ(pc.row_text(1).substr(10), std::string(70, ' '));
    for (int row = 2; row <= 25; ++row) EXPECT_EQ(pc.row_text(row), std::string(80, ' ')) << row;
}

TEST_F(Page, TheWholeDoorLocallyEndsWithTheTagAndExitCode0) {
    pc.rtl.set_args(2, std::array<const char*, 2>{"HALVENOR.EXE", "-N1"}.data());
    // Enter at the local keyboard, due after five seconds of the test clock: well beyond the 1.3
    // seconds of pauses that a filled page takes, so it is there to answer the prompt.
    pc.keyboard.push_key(PcKey{'\r', 0x1C, 0}, pc.now() + 5 * 1'000'000);
    EXPECT_EQ(pc.run_program([&] { app::statistics_page(pc.door); }), 0);
    EXPECT_EQ(local_text(1, 1, 10), "(Brumvale)");
    EXPECT_EQ(pc.row_text(24), std::string(80, ' '));
}

}  // namespace
