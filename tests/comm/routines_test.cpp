// The shared routines: dates on day numbers, paths, CRCs, the machine probe,
// the heap policy and the default device layer.
#include <gtest/gtest.h>

#include <string>

#include "comm/comm_stack.hpp"
#include "support/test_line.hpp"

using namespace comm;
using platform::Text;
using test_support::TestPc;

TEST(DayNumbers, FollowTheCalendarFrom1900To2078) {
    // The numbers count from 0 at 1 January 1900. That year has no 29 February, so 28 February is
    // 58 and 1 March follows directly with 59.
    struct Case {
        int d, m, y;
        uint16_t n;
    } cases[] = {
        {1, 1, 1900, 0},       {28, 2, 1900, 58},      {1, 3, 1900, 59},      {1, 1, 1970, 25567},
        {31, 12, 2078, 65378}, {29, 2, 1900, NO_DATE}, {1, 1, 2079, NO_DATE}, {29, 2, 1996, 35122},
        {0, 5, 1995, NO_DATE}, {1, 13, 1995, NO_DATE}, {1, 1, 95, 34698},  // two digits mean 19xx
    };
    for (auto& c : cases) {
        EXPECT_EQ(date_to_day_number(c.d, c.m, c.y), c.n) << c.d << "/" << c.m << "/" << c.y;
    }
    int d, m, y;
    // The number for no date converts to zeros in all three fields.
    day_number_to_date(NO_DATE, d, m, y);
    EXPECT_EQ(d + m + y, 0);
    // Every valid day converts back to its date, and the dates are
    // consecutive.
    int pd = 31, pm = 12, py = 1899;
    // The previous date starts as 31 December 1899, so day 0 passes the same test as any other
    // change of year.
    for (uint32_t n = 0; n <= 65378; ++n) {
        day_number_to_date(static_cast<uint16_t>(n), d, m, y);
        // A date follows the previous one in one of three ways: the next day of the same month,
        // the first of the next month after that month's last day, or 1 January after December.
        bool next = (d == pd + 1 && m == pm && y == py) ||
                    (d == 1 && pd == days_in_month(pm, py) &&
                     ((m == pm + 1 && y == py) || (m == 1 && pm == 12 && y == py + 1)));
        ASSERT_TRUE(next) << n << ": " << d << "/" << m << "/" << y;
        ASSERT_EQ(date_to_day_number(d, m, y), n);
        pd = d, pm = m, py = y;
    }
}

TEST(DayNumbers, LeapYears) {
    // Century years are leap only when 400 divides them, so 1900 and 2100 are not and 2000 is.
    // Years divisible by 4000 are an exception to that, and a two-digit year is read as 19xx.
    EXPECT_FALSE(is_leap_year(1900));
    EXPECT_TRUE(is_leap_year(1996));
    EXPECT_TRUE(is_leap_year(2000));
    EXPECT_FALSE(is_leap_year(2100));
    EXPECT_FALSE(is_leap_year(4000));
    EXPECT_TRUE(is_leap_year(96));
    EXPECT_EQ(days_in_month(2, 1996), 29);
    EXPECT_EQ(days_in_month(2, 1900), 28);
    EXPECT_EQ(days_in_month(0, 1996), 0);
    EXPECT_TRUE(valid_date(29, 2, 2000));
    EXPECT_FALSE(valid_date(31, 4, 2000));
}

TEST(DateStamps, AddAndDifferenceCarryOverMidnight) {
    // Starting values of -1 show that the call writes both results, zeros included.
    int32_t days = -1, secs = -1;
    // One day less 100 seconds: a day is borrowed, and 86400 + 100 - 200 gives 86300.
    stamp_difference({10, 100}, {9, 200}, days, secs);
    EXPECT_EQ(days, 0);
    EXPECT_EQ(secs, 86300);
    // The same stamps the other way round give the same answer, so the difference has no sign.
    stamp_difference({9, 200}, {10, 100}, days, secs);
    EXPECT_EQ(days, 0);
    EXPECT_EQ(secs, 86300);
    stamp_difference({7, 50}, {3, 10}, days, secs);
    EXPECT_EQ(days, 4);
    EXPECT_EQ(secs, 40);

    DateStamp r;
    // Ten seconds less twenty is -10, which becomes 86390 on the day before.
    stamp_add({5, 10}, r, 0, -20);
    EXPECT_EQ(r, (DateStamp{4, 86390}));
    // The sum of 87000 seconds is one day and 600 seconds, so the day goes from 5 to 7: one added,
    // one carried.
    stamp_add({5, 86000}, r, 1, 1000);
    EXPECT_EQ(r, (DateStamp{7, 600}));
    // The seconds come to -172795. Two days have to be borrowed, which leaves 5 seconds on day 3,
    // so a single correction by one day would not do.
    stamp_add({5, 10}, r, 0, -2 * 86400 - 5);
    EXPECT_EQ(r, (DateStamp{3, 5}));
}

TEST(DateStamps, HoursMinutesSeconds) {
    // An hour of 25 counts as 1, giving 3600 + 60 + 1.
    EXPECT_EQ(hms_to_seconds(25, 1, 1), 3661);
    uint8_t h = 9, m = 9, s = 9;
    // A negative time gives 0:00:00; the nines show that all three results are written.
    seconds_to_hms(-1, h, m, s);
    EXPECT_EQ(h + m + s, 0);
    seconds_to_hms(86399, h, m, s);
    EXPECT_EQ(h, 23);
    EXPECT_EQ(m, 59);
    EXPECT_EQ(s, 59);
}

TEST(Paths, SplitAndJoinWithEitherSeparator) {
    // The added separator is the kind the path already uses, a backslash when it has none, and no
    // separator is added to an empty path, a bare drive or a path that ends in one. The directory
    // part loses its last separator except at a root, where "C:\" and "/" would otherwise change
    // their meaning.
    struct Case {
        const char *path, *with_backslash, *dir, *name;
    } cases[] = {
        {"", "", "", ""},
        {"C:", "C:", "C:", ""},
        {"C:\\", "C:\\", "C:\\", ""},
        {"C:\\DOORS", "C:\\DOORS\\", "C:\\", "DOORS"},
        {"C:\\DIR\\FILE.EXT", "C:\\DIR\\FILE.EXT\\", "C:\\DIR", "FILE.EXT"},
        {"C:FILE", "C:FILE\\", "C:", "FILE"},
        {"\\FILE", "\\FILE\\", "\\", "FILE"},
        {"FILE", "FILE\\", "", "FILE"},
        {"/srv/files", "/srv/files/", "/srv", "files"},
        {"/srv/files/demo.zip", "/srv/files/demo.zip/", "/srv/files", "demo.zip"},
        {"/srv/files/", "/srv/files/", "/srv/files", ""},
        {"/FILE", "/FILE/", "/", "FILE"},
        {"C:/FILE", "C:/FILE/", "C:/", "FILE"},
    };
    for (auto& c : cases) {
        Text p(c.path);
        EXPECT_EQ(add_backslash(p), c.with_backslash) << c.path;
        EXPECT_EQ(directory_part(p), c.dir) << c.path;
        EXPECT_EQ(file_name_part(p), c.name) << c.path;
    }
    // A name longer than 64 characters is cut to 64.
    EXPECT_EQ(file_name_part(Text("C:\\" + std::string(100, 'x'))).size(), 64u);
}

TEST(Texts, UpcaseChangesOnlyAsciiLetters) {
    // The characters ` and { stand directly beside a to z, and @ directly before A, so a range
    // that is off by one would show. Bytes above 127 pass unchanged.
    EXPECT_EQ(upcase_text(Text("az AZ {}`@ \x84\xA4")), "AZ AZ {}`@ \x84\xA4");
    // Both limits belong to the range.
    EXPECT_TRUE(in_range(10, 10, 65521));
    EXPECT_TRUE(in_range(65521, 10, 65521));
    EXPECT_FALSE(in_range(9, 10, 65521));
    EXPECT_FALSE(in_range(65522, 10, 65521));
    EXPECT_EQ(read_file_mode(), 0x40);
}

TEST(Crc, TablesAndKnownChecksums) {
    EXPECT_EQ(CRC16_TABLE[0], 0x0000);
    // Entry 1 is the polynomial itself, as the 16-bit table works from the high bit down. The
    // 32-bit table is reflected, so its polynomial stands at entry 128.
    EXPECT_EQ(CRC16_TABLE[1], 0x1021);
    EXPECT_EQ(CRC16_TABLE[128], 0x9188);
    EXPECT_EQ(CRC16_TABLE[255], 0x1EF0);
    EXPECT_EQ(CRC32_TABLE[1], 0x77073096u);
    EXPECT_EQ(CRC32_TABLE[128], 0xEDB88320u);
    EXPECT_EQ(CRC32_TABLE[255], 0x2D02EF8Du);

    const std::string check = "123456789";
    uint16_t crc16 = 0;
    for (char c : check) crc16 = crc16_update(crc16, static_cast<uint8_t>(c));
    // This form of the update moves the message through the register, so two zero bytes have to
    // follow the text before the checksum is complete.
    crc16 = crc16_update(crc16_update(crc16, 0), 0);
    EXPECT_EQ(crc16, 0x31C3);

    TestPc pc;
    ASSERT_EQ(pc.comm.crc32_table(), CRC32_TABLE.data());
    uint32_t crc32 = 0xFFFFFFFF;
    for (char c : check)
        crc32 = crc32_update(pc.comm.crc32_table(), crc32, static_cast<uint8_t>(c));
    // Inverting the register at the end gives the standard CRC-32 check value for these nine
    // digits.
    EXPECT_EQ(~crc32, 0xCBF43926u);
}

namespace {

// A BIOS system-configuration service answering with a table at F000:E6F5.
struct ConfigService {
    // Stands in for interrupt 15h and answers function C0h only. Any other function, or a service
    // switched off by present, gets carry set and 86h in AH.
    platform::Machine* m;
    bool present = true;
    uint8_t model = 0xFC, submodel = 0;
    static void handler(void* ctx, platform::Regs& r) {
        auto* s = static_cast<ConfigService*>(ctx);
        if (r.ah() != 0xC0 || !s->present) {
            r.carry = true;
            r.set_ah(0x86);
            return;
        }
        // The table starts with a word holding the number of bytes after it; model and submodel
        // follow at offsets 2 and 3. ES:BX points to the word, not to the model.
        s->m->poke16(0xF000, 0xE6F5, 8);
        s->m->poke8(0xF000, 0xE6F7, s->model);
        s->m->poke8(0xF000, 0xE6F8, s->submodel);
        r.es = 0xF000;
        r.bx = 0xE6F5;
        r.carry = false;
        r.set_ah(0);
    }
};

}  // namespace

TEST(MachineProbe, ReadsTheModelByteAndTheConfigurationTable) {
    TestPc pc;
    EXPECT_FALSE(pc.comm.machine_probe());  // no service answers
    ConfigService svc{&pc.machine};
    // The vector keeps the address of svc, so the loop below can change the answers without
    // installing the handler again.
    pc.machine.set_vector(0x15, {&ConfigService::handler, &svc});
    struct Case {
        uint8_t model_byte;
        bool present;
        uint8_t model, submodel;
        bool answer;
    } cases[] = {
        {0xFC, true, 0xFC, 0x00, false},  // an AT
        {0xFC, true, 0xFC, 0x04, true},   {0xFC, true, 0xFA, 0x00, true},
        {0xFC, true, 0xF8, 0x80, false},   // submodel bit 7
        {0xFC, false, 0xF8, 0x00, false},  // the service fails
        {0xFE, true, 0xF8, 0x00, false},   // an XT never asks
        {0xF8, true, 0xF8, 0x01, true},
    };
    for (auto& c : cases) {
        // This is the byte in the machine's memory, separate from the model in the service's
        // table. The cases set the two independently to show which one decides.
        pc.machine.set_model_byte(c.model_byte);
        svc.present = c.present;
        svc.model = c.model;
        svc.submodel = c.submodel;
        EXPECT_EQ(pc.comm.machine_probe(), c.answer)
            << std::hex << int(c.model_byte) << " " << int(c.model) << " " << int(c.submodel);
    }
}

TEST(Heap, AllocBlockAnswersNoneWhenTheHeapCannotSupply) {
    TestPc pc;
    // A heap of only 1024 bytes: after a block of 1000, at most 24 are left and a request for 100
    // has to fail.
    pc.rtl.init_heap(0x20000, 0x20000 + 1024);
    void* a = nullptr;
    ASSERT_TRUE(pc.comm.alloc_block(a, 1000));
    uint32_t at = pc.machine.linear_of(a);
    EXPECT_GE(at, pc.rtl.heap_org());
    EXPECT_LE(at + 1000, pc.rtl.heap_end());
    // A pointer that is not null beforehand shows that the failed call clears it.
    void* b = reinterpret_cast<void*>(1);
    EXPECT_FALSE(pc.comm.alloc_block(b, 100));  // no fault: the program goes on
    EXPECT_EQ(b, nullptr);
    pc.comm.free_block(a, 1000);
    EXPECT_EQ(a, nullptr);
    pc.comm.free_block(a, 1000);  // none: nothing to give back
    // A block as large as the whole heap can be had again only when the first one was given back
    // completely and the second free_block left the heap as it was.
    EXPECT_TRUE(pc.comm.alloc_block(b, 1024));
}

TEST(DefaultDeviceLayer, EverySlotAnswersNotSupported) {
    TestPc pc;
    pc.comm.install_default_device_layer();
    DeviceLayer& d = pc.comm.dev();
    PortRecord rec{};
    PortRecord* p = nullptr;
    int32_t baud = 0;
    uint8_t b = 0, parity = 0, bits = 0, stop = 0;
    bool dtr = false, rts = false;
    uint16_t w1, w2, w3, w4;
    UartState st;
    auto& status = pc.comm.state().comm_status;
    // Checks the report of one slot and then clears the status. Without the clearing, a slot that
    // reports nothing would pass on the code left by the one before it. The comma after each call
    // makes sure the slot has run first.
    auto check = [&](const char* slot) {
        EXPECT_EQ(status, NOT_SUPPORTED) << slot;
        status = 0;
    };
    d.dev_open_with_line(p, 1, 2400, 0, 8, 1, 5000, 5000, 0x77), check("open_with_line");
    d.dev_open(p, 1, 5000, 5000), check("open");
    // Neither way of opening may leave a port behind, so the dev_close that follows is given a
    // null port and still only reports.
    EXPECT_EQ(p, nullptr);
    d.dev_close(p), check("close");
    d.dev_set_line(rec, 2400, 0, 8, 1), check("set_line");
    d.dev_get_line(rec, baud, parity, bits, stop, true), check("get_line");
    d.dev_set_modem(rec, true, true), check("set_modem");
    d.dev_get_modem(rec, dtr, rts), check("get_modem");
    d.dev_get_char(rec, b), check("get_char");
    d.dev_peek_char(rec, b, 1), check("peek_char");
    d.dev_put_char(rec, 'x'), check("put_char");
    d.dev_start_transmit(rec), check("start_transmit");
    EXPECT_FALSE(d.dev_char_ready(rec)), check("char_ready");
    EXPECT_FALSE(d.dev_transmit_ready(rec)), check("transmit_ready");
    d.dev_send_break(rec), check("send_break");
    d.dev_activate(rec, true), check("activate");
    d.dev_deactivate(rec, true), check("deactivate");
    d.dev_save_state(rec, st), check("save_state");
    d.dev_restore_state(rec, st), check("restore_state");
    EXPECT_EQ(d.dev_line_status(rec), 0), check("line_status");
    EXPECT_EQ(d.dev_modem_status(rec), 0), check("modem_status");
    d.dev_hw_flow(rec, true, 4000, 500, 10), check("hw_flow");
    EXPECT_EQ(d.dev_hw_flow_state(rec), 0), check("hw_flow_state");
    d.dev_sw_flow(rec, true, 4000, 500, 1), check("sw_flow");
    EXPECT_EQ(d.dev_sw_flow_state(rec), 0), check("sw_flow_state");
    d.dev_sw_flow_chars(rec, 0x11, 0x13, true), check("sw_flow_chars");
    d.dev_buffer_status(rec, w1, w2, w3, w4), check("buffer_status");
    d.dev_flush(rec, true, true), check("flush");
    d.dev_set_port_address(2, 0x3E8, 4, 0x0C), check("set_port_address");
    // And through the port object: no carrier on a port nobody drives.
    EXPECT_FALSE(pc.comm.carrier_detect(rec));
    EXPECT_EQ(status, NOT_SUPPORTED);
}
