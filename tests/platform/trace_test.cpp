// The maintainer's trace: each category's points, and nothing of the others;
// the setting's words, and a bad one reported by name; the file sink.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/trace_file.hpp"
#include "platform/pc.hpp"
#include "platform/pc/line.hpp"
#include "platform/settings.hpp"
#include "support/files.hpp"

using namespace platform;

namespace {

struct Captured : TraceSink {
    std::vector<std::string> lines;
    void write_line(std::string_view line) override { lines.emplace_back(line); }
    // The lines that hold every one of the parts.
    int count(const std::vector<const char*>& parts) const {
        int n = 0;
        for (const auto& l : lines) {
            bool all = true;
            for (const char* p : parts) all = all && l.find(p) != std::string::npos;
            n += all;
        }
        return n;
    }
};

// A PC with a loop line on COM1 and the trace of mask going to sink.
struct TracedPc {
    std::shared_ptr<LoopLine::Far> far;
    Pc pc;
    TracedPc(uint32_t mask, Captured& sink, bool fossil = false) : pc(setup(mask, sink, far, fossil)) {}
    static PcSetup setup(uint32_t mask, Captured& sink, std::shared_ptr<LoopLine::Far>& far,
                         bool fossil) {
        PcSetup s;
        s.fossil = fossil;
        s.trace = mask;
        s.trace_sink = &sink;
        s.lines[0] = [&far](const SerialReport&, std::string*) {
            auto line = std::make_unique<LoopLine>();
            far = line->far();
            return Serial::ConfiguredLine{std::move(line), {}, {}, {}};
        };
        return s;
    }
    void call(uint8_t n, uint16_t ax) {
        Regs r;
        r.ax = ax;
        pc.machine.intr(n, r);
    }
};

// What a program does that touches every category: programs COM1's rate
// (the divisor latch), sends "A", reads the line status and the interrupt
// mask, asks DOS its version, and writes a character through the video
// BIOS.
void exercise(TracedPc& t) {
    Machine& m = t.pc.machine;
    m.outb(0x3FB, 0x83);  // LCR with DLAB: offset 0 is the divisor's low byte
    m.outb(0x3F8, 0x0C);
    m.outb(0x3FB, 0x03);
    m.outb(0x3F8, 'A');
    m.service();
    (void)m.inb(0x3FD);
    (void)m.inb(0x21);  // a device the machine put on the bus before the trace was on
    t.call(0x21, 0x3000);
    t.call(0x10, 0x0E41);
}

struct Case {
    const char* setting;
    // Lines each case must find (every part in one line) ...
    std::vector<std::vector<const char*>> present;
    // ... and the points it must not show.
    std::vector<const char*> absent;
};

const Case CASES[] = {
    {"port",
     {{"port_out", "dev=COM1", "reg=LCR", "port=0x3fb", "value=0x83"},
      {"port_out", "dev=COM1", "reg=DLL", "value=0x0c"},
      {"port_out", "dev=COM1", "reg=THR", "value=0x41"},
      {"port_in", "dev=COM1", "reg=LSR", "port=0x3fd"},
      {"port_in", "dev=PIC1", "reg=IMR", "port=0x021"}},
     {" intr ", " dos ", " bios ", " line "}},
    {"intr",
     {{" intr ", "int=0x21", "ax=0x3000"}, {" intr ", "int=0x10", "ax=0x0e41"}},
     {"port_", " dos ", " bios ", " line "}},
    {"dos", {{" dos ", "fn=GET_VERSION", "ax=0x3000"}, {" dos_ret ", "fn=GET_VERSION", "cf=0"}},
     {"port_", " intr ", " bios ", " line "}},
    {"bios", {{" bios ", "int=0x10", "fn=TELETYPE", "ax=0x0e41"}},
     {"port_", " intr ", " dos ", " line "}},
    {"line", {{" line ", "port=COM1", "dir=out", "bytes=41"}},
     {"port_", " intr ", " dos ", " bios "}},
};

TEST(Trace, EachCategoryTracesItsPointsAndNoOthers) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.setting);
        std::string bad;
        auto mask = trace::parse_categories(c.setting, &bad);
        ASSERT_TRUE(mask);
        Captured sink;
        {
            TracedPc t(*mask, sink);
            exercise(t);
        }
        for (const auto& parts : c.present) EXPECT_GE(sink.count(parts), 1) << parts[0] << " " << parts[1];
        for (const char* point : c.absent) EXPECT_EQ(sink.count({point}), 0) << point;
    }
}

// The resident FOSSIL driver's calls by their table's names, and its
// line's bytes as a UART's are.
TEST(Trace, TheFossilsCallsAndLine) {
    Captured sink;
    {
        TracedPc t(trace::BIOS | trace::LINE, sink, true);
        Regs r;
        r.ax = 0x0400;  // INIT, COM1
        t.pc.machine.intr(0x14, r);
        r = {};
        r.ax = 0x0142;  // SEND_WAIT "B"
        t.pc.machine.intr(0x14, r);
        t.pc.machine.service();
    }
    EXPECT_EQ(sink.count({" bios ", "int=0x14", "fn=INIT", "dx=0x0000"}), 1);
    EXPECT_EQ(sink.count({" bios ", "int=0x14", "fn=SEND_WAIT", "ax=0x0142"}), 1);
    EXPECT_EQ(sink.count({" line ", "port=COM1", "dir=out", "bytes=42"}), 1);
}

TEST(Trace, LinesHaveOneFormatAtTheMachinesClock) {
    Captured sink;
    {
        TracedPc t(trace::ALL, sink);
        exercise(t);
    }
    ASSERT_FALSE(sink.lines.empty());
    // The virtual clock starts at noon: HH:MM:SS.uuuuuu POINT fields.
    for (const auto& l : sink.lines) {
        EXPECT_TRUE(l.starts_with("12:00:0")) << l;
        ASSERT_GT(l.size(), 17u) << l;
        EXPECT_EQ(l[8], '.') << l;
        EXPECT_EQ(l[15], ' ') << l;
        EXPECT_EQ(l.back(), '\n') << l;
        EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
    }
}

TEST(Trace, OffTracesNothing) {
    Captured sink;
    {
        TracedPc t(0, sink);
        exercise(t);
    }
    EXPECT_TRUE(sink.lines.empty());
}

TEST(Trace, TheSettingsWords) {
    std::string bad;
    EXPECT_EQ(trace::parse_categories("port,dos", &bad), trace::PORT | trace::DOS);
    EXPECT_EQ(trace::parse_categories(" line , intr ,", &bad), trace::LINE | trace::INTR);
    EXPECT_EQ(trace::parse_categories("all", &bad), trace::ALL);
    EXPECT_EQ(trace::parse_categories("bios,porty", &bad), std::nullopt);
    EXPECT_EQ(bad, "porty");
}

TEST(Trace, ABadCategoryIsOneLineNamingIt) {
    auto settings = [](const char* trace) {
        return PcSettings::from_environment([trace](const char* name) -> const char* {
            return std::string_view(name) == "VORLIX_TRACE" ? trace : nullptr;
        });
    };
    PcSettings s = settings("dos,interrupts");
    ASSERT_EQ(s.errors.size(), 1u);
    EXPECT_TRUE(s.errors[0].starts_with("VORLIX_TRACE: ")) << s.errors[0];
    EXPECT_TRUE(s.errors[0].ends_with(": interrupts")) << s.errors[0];
    EXPECT_EQ(s.trace, 0u);
    PcSettings good = settings("dos,line");
    EXPECT_TRUE(good.errors.empty());
    EXPECT_EQ(good.trace, trace::DOS | trace::LINE);
}

TEST(Trace, TheFileSinkAppendsWholeLines) {
    test_support::TempDir dir;
    const std::string path = (dir.path() / "trace.log").string();
    std::string why;
    for (int run = 0; run < 2; ++run) {
        auto sink = open_trace_file(path, &why);
        sink->write_line("12:00:00.000000 dos fn=GET_VERSION\n");
    }
    EXPECT_EQ(why, "");
    EXPECT_EQ(test_support::slurp(dir.path() / "trace.log"),
              "12:00:00.000000 dos fn=GET_VERSION\n12:00:00.000000 dos fn=GET_VERSION\n");
    // A file that cannot be opened: standard error instead, and why.
    auto sink = open_trace_file((dir.path() / "no" / "such" / "dir").string(), &why);
    EXPECT_TRUE(sink);
    EXPECT_TRUE(why.starts_with("VORLIX_TRACE_FILE: cannot open")) << why;
}

}  // namespace
