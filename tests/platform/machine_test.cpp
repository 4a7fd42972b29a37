// The machine core: memory, the I/O bus, vectors, the interrupt flag, the
// 8259 pair, the tick count and the end-of-program chain.
#include "platform/host/outside.hpp"
#include "platform/pc/machine.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/dos/rtl.hpp"
#include "platform/dos/text.hpp"

using namespace platform;

namespace {

Machine virtual_machine(int hour = 12, int minute = 0, int second = 0) {
    return Machine(Clock::virtual_at(Clock::make_us(1995, 3, 5, hour, minute, second)));
}

}  // namespace

TEST(Text, CutsAtItsCapacity) {
    PText<5> t("abcdefgh");
    EXPECT_EQ(t, "abcde");
    t.clear();
    t += "abc";
    t += "def";
    EXPECT_EQ(t, "abcde");
    t.push_back('x');
    EXPECT_EQ(t.size(), 5u);
    Text big(std::string(300, 'a'));
    EXPECT_EQ(big.size(), 255u);
    big.erase(0, 250);
    EXPECT_EQ(big.size(), 5u);
}

TEST(Text, FindBelowFindsWhatAByteByByteLookFinds) {
    // Texts of every length around the eight-byte looks, mostly high bytes
    // with a few low ones, some of which the stop picks: the first picked
    // is the one a plain scan finds, at every offset into the text.
    std::mt19937 rng(11);
    const auto stop = [](uint8_t c) { return c == 0x1B || c == 0x0A || c == 0x00; };
    for (int round = 0; round < 2000; ++round) {
        std::string s(rng() % 40, 'x');
        for (char& c : s) {
            const uint32_t r = rng() % 16;
            c = static_cast<char>(r == 0 ? rng() % 0x1C : r == 1 ? 0x1B : 0x1C + rng() % 0xE4);
        }
        for (std::size_t from = 0; from <= s.size(); ++from) {
            const std::string_view v = std::string_view(s).substr(from);
            std::size_t want = 0;
            while (want < v.size() && !stop(static_cast<uint8_t>(v[want]))) ++want;
            ASSERT_EQ(find_below(v, 0x1C, stop), want) << round << " " << from;
        }
    }
}

TEST(Machine, MemoryIsSegmentedAndWordsAreLittleEndian) {
    Machine m = virtual_machine();
    m.poke16(0x1234, 0x0010, 0xBEEF);
    EXPECT_EQ(m.peek8(0x1235, 0x0000), 0xEF);  // same linear address
    EXPECT_EQ(m.peek8(0x1235, 0x0001), 0xBE);
    m.poke32(0x2000, 0, 0x11223344);
    EXPECT_EQ(m.peek16(0x2000, 2), 0x1122);
    EXPECT_EQ(m.peek8(0xF000, 0xFFFE), 0xFC);  // an AT
}

TEST(Machine, TickCountFollowsTheClockAndWrapsAtMidnight) {
    Machine m = virtual_machine(0, 0, 0);
    EXPECT_EQ(m.peek32(0x40, 0x6C), 0u);
    m.clock().advance_us(60 * Clock::US_PER_SECOND);
    EXPECT_EQ(m.peek32(0x40, 0x6C), 1092u);  // 60 s of 1573040 ticks a day
    m.clock().set_us(Clock::make_us(1995, 3, 5, 23, 59, 59) + 999'999);
    EXPECT_EQ(m.ticks(), Machine::TICKS_PER_DAY - 1);
    m.clock().advance_us(1);
    EXPECT_EQ(m.ticks(), 0u);
    EXPECT_EQ(m.peek8(0x40, 0x70), 1);  // midnight flag
}

TEST(Machine, IdleMovesTheVirtualClockOneTickAtATime) {
    Machine m = virtual_machine();
    uint32_t t0 = m.ticks();
    m.idle();
    EXPECT_EQ(m.ticks(), t0 + 1);
    int64_t now = m.clock().now_us();
    m.idle(now + 1000);  // a deadline before the next tick
    EXPECT_EQ(m.clock().now_us(), now + 1000);
}

TEST(Machine, UnmappedPortsReadFloatingHigh) {
    Machine m = virtual_machine();
    EXPECT_EQ(m.inb(0x3F8), 0xFF);
    m.outb(0x3F8, 1);  // goes nowhere
}

// Cards put in and taken out many times over (a port attached again and
// again): the bus keeps answering for the ones there, however many came
// and went.
TEST(Machine, TheBusOutlivesManyDevicesComingAndGoing) {
    struct Card {
        uint8_t id;
        uint8_t written = 0;
    };
    auto in = [](void* c, uint16_t) { return static_cast<Card*>(c)->id; };
    auto out = [](void* c, uint16_t, uint8_t v) { static_cast<Card*>(c)->written = v; };
    Machine m = virtual_machine();
    Card fixed{0x42};
    m.map_io(0x300, 8, IoPort{in, out, &fixed});
    std::vector<Card> cards(1000);
    for (size_t i = 0; i < cards.size(); ++i) {
        cards[i].id = static_cast<uint8_t>(i);
        for (uint16_t r = 0; r < 8; ++r) m.map_io(static_cast<uint16_t>(0x3F8 + r), 1, IoPort{in, out, &cards[i]});
        ASSERT_EQ(m.inb(0x3FD), static_cast<uint8_t>(i));
    }
    m.outb(0x3F8, 7);
    EXPECT_EQ(cards.back().written, 7);
    EXPECT_EQ(m.inb(0x307), 0x42);
    m.unmap_io(0x3F8, 8);
    EXPECT_EQ(m.inb(0x3F8), 0xFF);
}

namespace {

struct Recorder {
    std::vector<int> seen;
    Machine* m = nullptr;
    bool eoi = true;
};

void record_irq(void* ctx, Regs&) {
    auto* r = static_cast<Recorder*>(ctx);
    r->seen.push_back(r->m->interrupts_enabled() ? -1 : 1);
    if (r->eoi) r->m->outb(0x20, 0x20);
}

}  // namespace

TEST(Machine, HardwareInterruptsWaitForTheFlagTheMaskAndTheEoi) {
    Machine m = virtual_machine();
    Recorder rec;
    rec.m = &m;
    rec.eoi = false;
    m.set_vector(0x0B, Vector{record_irq, &rec});
    m.outb(0x21, 0xFF);      // all masked
    m.pic().pulse(3);
    EXPECT_TRUE(rec.seen.empty());
    m.cli();
    m.outb(0x21, 0xF7);      // unmask IRQ 3, but interrupts are off
    EXPECT_TRUE(rec.seen.empty());
    m.sti();                 // delivered now, with interrupts off inside
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(rec.seen[0], 1);
    m.pic().pulse(3);        // in service and not acknowledged: held
    m.service();
    EXPECT_EQ(rec.seen.size(), 1u);
    rec.eoi = true;
    m.outb(0x20, 0x20);      // EOI releases the second request
    EXPECT_EQ(rec.seen.size(), 2u);
    EXPECT_TRUE(m.interrupts_enabled());
}

TEST(Machine, SlaveInterruptsCascadeThroughIrq2) {
    Machine m = virtual_machine();
    int hits = 0;
    struct Ctx {
        Machine* m;
        int* hits;
    } ctx{&m, &hits};
    m.set_vector(0x73, Vector{[](void* c, Regs&) {
                                  auto* x = static_cast<Ctx*>(c);
                                  ++*x->hits;
                                  x->m->outb(0xA0, 0x20);
                                  x->m->outb(0x20, 0x20);
                              },
                              &ctx});
    m.outb(0xA1, 0xF7);  // IRQ 11 unmasked on the slave
    m.pic().pulse(11);
    m.service();
    EXPECT_EQ(hits, 0);  // cascade still masked on the master
    m.outb(0x21, 0xFB);
    EXPECT_EQ(hits, 1);
}

TEST(Machine, PicInitialisationAndEoiForms) {
    Machine m = virtual_machine();
    int hits = 0;
    struct Ctx {
        Machine* m;
        int* hits;
    } ctx{&m, &hits};
    // Single mode with ICW4: ICW2 then ICW4, no ICW3.
    m.outb(0x20, 0x13);
    m.outb(0x21, 0x50);
    m.outb(0x21, 0x01);
    m.outb(0x21, 0xF7);  // the mask, not taken as an ICW
    EXPECT_EQ(m.inb(0x21), 0xF7);
    m.set_vector(0x53, Vector{[](void* c, Regs&) {
                                  auto* x = static_cast<Ctx*>(c);
                                  ++*x->hits;
                                  x->m->outb(0x20, 0xA0);  // rotate on non-specific EOI
                              },
                              &ctx});
    m.pic().pulse(3);
    m.service();
    m.pic().pulse(3);
    m.service();
    EXPECT_EQ(hits, 2);  // the rotating EOI ended the first one
    EXPECT_EQ(m.pic().master.isr, 0);
    // No handler on a reprogrammed slave vector: the default acknowledges both chips.
    m.outb(0xA0, 0x11);
    m.outb(0xA1, 0x28);
    m.outb(0xA1, 0x02);
    m.outb(0xA1, 0x01);
    m.outb(0x21, 0xF3);
    m.pic().pulse(9);
    m.service();
    EXPECT_EQ(m.pic().slave.isr, 0);
    EXPECT_EQ(m.pic().master.isr, 0);
}

namespace {

struct Chain {
    Rtl* rtl;
    ExitProc saved;
    std::vector<int>* order;
    int id;
    bool halt_inside;
};

void chain_handler(void* ctx) {
    auto* c = static_cast<Chain*>(ctx);
    c->rtl->exit_proc = c->saved;
    c->order->push_back(c->id);
    if (c->halt_inside) c->rtl->halt(7);
}

}  // namespace

TEST(Rtl, EndOfProgramHandlersRunOnceInReverseOrderEvenWhenOneHalts) {
    Machine m = virtual_machine();
    Rtl rtl(m);
    std::vector<int> order;
    Chain first{&rtl, rtl.exit_proc, &order, 1, false};
    rtl.exit_proc = ExitProc{chain_handler, &first};
    Chain second{&rtl, rtl.exit_proc, &order, 2, true};
    rtl.exit_proc = ExitProc{chain_handler, &second};
    int code = rtl.run([&] { rtl.halt(3); });
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
    EXPECT_EQ(code, 7);
}

// The watchdog, the sysop's keys and the transfer engine end the program
// from deep inside waits, an interrupt handler included: the end handlers
// still find interrupts on and delivered, and no interrupts-off scope on
// the way out stops the program.
TEST(Rtl, AHaltInsideAnInterruptHandlerLeavesInterruptsDeliveredAgain) {
    Machine m = virtual_machine();
    Rtl rtl(m);
    struct Ctx {
        Rtl* rtl;
        int hits = 0;
        bool halt = true;
    } ctx{&rtl};
    // Halts before its EOI, as a handler that ends the call does.
    m.set_vector(0x0B, Vector{[](void* c, Regs&) {
                                  auto* x = static_cast<Ctx*>(c);
                                  ++x->hits;
                                  if (x->halt) x->rtl->halt(99);
                                  x->rtl->machine().outb(0x20, 0x20);
                              },
                              &ctx});
    m.outb(0x21, 0xF7);
    struct Seen {
        Machine* m;
        Ctx* ctx;
        bool flag_on = false;
        int hits = 0;
    } seen{&m, &ctx};
    rtl.exit_proc = ExitProc{[](void* p) {
                                 auto* s = static_cast<Seen*>(p);
                                 s->flag_on = s->m->interrupts_enabled();
                                 s->ctx->halt = false;
                                 s->m->pic().pulse(3);
                                 s->m->service();
                                 s->m->pic().pulse(3);
                                 s->m->service();
                                 s->hits = s->ctx->hits;
                             },
                             &seen};
    int code = rtl.run([&] {
        InterruptsOff outer(m);
        InterruptsOff off(m);  // leaving it with the flag off delivers nothing
        m.pic().pulse(3);
        EXPECT_EQ(ctx.hits, 0);
    });
    EXPECT_EQ(code, 99);
    EXPECT_TRUE(seen.flag_on);
    EXPECT_EQ(seen.hits, 3);
    EXPECT_EQ(m.pic().master.isr, 0);
    EXPECT_TRUE(m.interrupts_enabled());

    // A halt that unwinds through an interrupts-off scope puts the flag back
    // and delivers nothing on the way.
    Rtl again(m);
    ctx.rtl = &again;
    code = again.run([&] {
        InterruptsOff off(m);
        m.pic().pulse(3);
        again.halt(5);
    });
    EXPECT_EQ(code, 5);
    EXPECT_EQ(ctx.hits, 3);
    EXPECT_TRUE(m.interrupts_enabled());
    m.service();  // delivered at the next chance
    EXPECT_EQ(ctx.hits, 4);
}

// An end asked for from outside reaches the program at its next wait, as
// Ctrl-Break does, and the end-of-program chain runs as for any halt; the
// chain itself is not cut short by another one.
TEST(Rtl, AnEndFromOutsideHaltsAtTheNextWaitAndTheChainRuns) {
    Machine m = virtual_machine();
    Rtl rtl(m);
    struct Seen {
        Machine* m;
        int waits_done = 0;
        bool ran = false;
    } seen{&m};
    rtl.exit_proc = ExitProc{[](void* p) {
                                 auto* s = static_cast<Seen*>(p);
                                 s->m->request_end(15);
                                 s->m->idle();  // goes on
                                 s->ran = true;
                             },
                             &seen};
    int code = rtl.run([&] {
        m.request_end(15);
        EXPECT_EQ(rtl.end_signal, 0);  // nothing happens between waits
        for (;; ++seen.waits_done) m.idle();
    });
    EXPECT_EQ(code, Rtl::CTRL_BREAK_EXIT_CODE);
    EXPECT_EQ(rtl.end_signal, 15);
    EXPECT_EQ(seen.waits_done, 0);
    EXPECT_TRUE(seen.ran);
}

TEST(Rtl, AFaultThatNoHandlerClearsEndsWithItsNumber) {
    Machine m = virtual_machine();
    Rtl rtl(m);
    struct Sink : TextSink {
        std::string s;
        void write_text(std::string_view b) override { s += b; }
    } sink;
    rtl.set_output(&sink);
    int code = rtl.run([&] { rtl.run_error(FAULT_READ_PAST_EOF); });
    EXPECT_EQ(code, 100);
    EXPECT_EQ(sink.s, "Runtime error 100 at 0000:0000.\r\n");
}

TEST(Clock, ParsesTheSettingAndRejectsNonsense) {
    auto t = Clock::parse("2026-12-22T23:59:30");
    ASSERT_TRUE(t);
    LocalTime lt = Clock::split(*t);
    EXPECT_EQ(lt.year, 2026);
    EXPECT_EQ(lt.day_of_week, 2);  // a Tuesday
    EXPECT_EQ(lt.second, 30);
    for (const char* bad : {"", "2026-02-30T00:00:00", "2026-12-22", "2026-12-22T24:00:00",
                            "2026-12-22T10:00:00x", "garbage"})
        EXPECT_FALSE(Clock::parse(bad)) << bad;
    EXPECT_EQ(Clock::split(Clock::make_us(1995, 3, 5)).day_of_week, 0);  // Sunday
}

TEST(Clock, RealClockRunsAtTheGivenRate) {
    Clock c = Clock::real_from(Clock::make_us(2000, 1, 1), 1000.0, host_outside());
    int64_t a = c.now_us();
    struct timespec ts{0, 2'000'000};
    nanosleep(&ts, nullptr);
    EXPECT_GE(c.now_us() - a, 1'900'000);  // 2 ms at 1000x is about 2 s
}

TEST(Rtl, HeapBlocksComeFromItsRangeAndJoinWhenFreed) {
    Machine m = virtual_machine();
    Rtl rtl(m);
    rtl.init_heap(0x20000, 0x20000 + 1024);
    void* a = rtl.get_mem(100);
    void* b = rtl.get_mem(100);
    ASSERT_TRUE(a && b);
    EXPECT_GE(m.linear_of(a), 0x20000u);
    EXPECT_LT(m.linear_of(b), 0x20000u + 1024);
    EXPECT_EQ(rtl.mem_avail(), 1024u - 2 * 104);
    rtl.heap_returns_null = true;
    EXPECT_EQ(rtl.get_mem(2000), nullptr);
    rtl.free_mem(a, 100);
    rtl.free_mem(b, 100);
    EXPECT_EQ(rtl.max_avail(), 1024u);
    rtl.heap_returns_null = false;
    int code = rtl.run([&] { rtl.get_mem(5000); });
    EXPECT_EQ(code, FAULT_HEAP_OVERFLOW);
}
