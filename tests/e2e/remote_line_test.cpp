// What the caller does to the line, end to end: he hangs up while the page
// is drawn, he sits idle until the door gives up on him, he sends rubbish
// and telnet commands in pieces. The door runs as a host would start it,
// its local screen dumped at the end.
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <random>

#include "tests/e2e/support/page_checks.hpp"

namespace e2e {
namespace {

constexpr milliseconds PAGE_LIMIT{15000}, SHORT_LIMIT{5000};

TEST(RemoteLine, CallerHangingUpWhileThePageIsDrawnEndsTheDoorWith99) {
    TempDir tmp;
    HostDir host(tmp.path() / "host");
    DialledLine line;
    DumpedDoor door(host, line.com1());
    Caller caller(line.answer());
    ASSERT_GE(caller.fd(), 0) << door.err();
    // The template has come, the values are still being filled in.
    ASSERT_TRUE(caller.wait_for([&] { return caller.received().size() >= 64; }, PAGE_LIMIT));
    EXPECT_FALSE(caller.screen().contains(PROMPT));
    caller.close();
    auto rc = door.wait(SHORT_LIMIT);
    ASSERT_TRUE(rc.has_value()) << door.err();
    EXPECT_EQ(*rc, 99) << door.err();
    EXPECT_TRUE(host.drop_written_back());
    EXPECT_EQ(host.drop().minutes_left(), MINUTES_LEFT);
}

TEST(RemoteLine, IdleCallerIsHungUpOnEvenThoughTheHostHoldsTheLine) {
    TempDir tmp;
    HostDir host(tmp.path() / "host");
    int sp[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    // Like a host, the test keeps its own copy of the door's end (sp[1]):
    // only a real hang-up ends the call, closing alone would not.
    DumpedDoor door(host, "fd:3", {{sp[1], 3}}, {"VORLIX_TIME_RATE=100"});
    Caller caller(sp[0]);
    ASSERT_TRUE(caller.wait_for_text(PROMPT, PAGE_LIMIT)) << caller.screen().text() << door.err();
    EXPECT_TRUE(caller.wait_eof(milliseconds(15000))) << caller.screen().text();
    auto rc = door.wait(SHORT_LIMIT);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 0) << door.err();
    EXPECT_TRUE(host.drop_written_back());
    EXPECT_LT(host.drop().minutes_left(), MINUTES_LEFT);
    ::close(sp[1]);
}

// Ends the page with Enter unless the caller's earlier bytes already took
// the door's one key; either way the door must end normally.
void expect_normal_end(Caller& caller, DumpedDoor& door, const HostDir& host) {
    ASSERT_TRUE(caller.wait_for_text(PROMPT, PAGE_LIMIT)) << caller.screen().text() << door.err();
    expect_page_content(caller.screen(), host);
    if (!caller.wait_for([&] { return caller.screen().row_text(0) == TAG; }, milliseconds(300)))
        caller.send("\r");
    auto rc = door.wait(SHORT_LIMIT);
    ASSERT_TRUE(rc.has_value()) << door.err();
    EXPECT_EQ(*rc, 0) << door.err();
    caller.wait_for([&] { return caller.screen().row_text(0) == TAG; }, SHORT_LIMIT);
    expect_tag_only(caller.screen());
    EXPECT_TRUE(host.drop_written_back());
}

TEST(RemoteLine, AHostDirectoryOf120CharactersServesARemoteCaller) {
    // Linux paths of this length are ordinary; their drop file's name is
    // far past the old 79 characters.
    TempDir tmp;
    fs::path dir = tmp.path();
    while (dir.string().size() < 100) dir /= "bbs-nodes";
    std::string last(120 - dir.string().size() - 1, 'n');
    dir /= last;
    ASSERT_EQ(dir.string().size(), 120u);
    HostDir host(dir);
    int sp[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    DumpedDoor door(host, "fd:3", {{sp[1], 3}});
    ::close(sp[1]);
    Caller caller(sp[0]);
    expect_normal_end(caller, door, host);
    EXPECT_EQ(host.drop().minutes_left(), MINUTES_LEFT);
}

TEST(RemoteLine, RandomBytesFromTheCallerDoNoHarm) {
    TempDir tmp;
    HostDir host(tmp.path() / "host");
    DialledLine line;
    DumpedDoor door(host, line.com1());
    Caller caller(line.answer());
    ASSERT_GE(caller.fd(), 0) << door.err();
    std::mt19937 rng(6);
    std::string noise(4096, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    // In pieces while the page is drawn.
    for (size_t i = 0; i < noise.size(); i += 512) {
        caller.send(std::string_view(noise).substr(i, 512));
        caller.pump(milliseconds(10));
    }
    expect_normal_end(caller, door, host);
}

// A telnet caller the door has dialled, the page drawn up to its prompt.
struct TelnetCallAtThePrompt {
    TempDir tmp;
    HostDir host{tmp.path() / "host"};
    DialledLine line;
    DumpedDoor door{host, line.com1(",telnet")};
    Caller caller{line.answer(), true};
    void reach_prompt() {
        ASSERT_GE(caller.fd(), 0) << door.err();
        ASSERT_TRUE(caller.wait_for_text(PROMPT, PAGE_LIMIT)) << caller.screen().text()
                                                              << door.err();
    }
};

TEST(RemoteLine, TelnetCommandsSplitAcrossReadsAreNotKeys) {
    TelnetCallAtThePrompt call;
    ASSERT_NO_FATAL_FAILURE(call.reach_prompt());
    HostDir& host = call.host;
    DumpedDoor& door = call.door;
    Caller& caller = call.caller;
    // Window size, option answers, a no-op and a subnegotiation with a
    // doubled 0xFF inside, one byte per segment.
    static const char commands[] =
        "\xFF\xFB\x1F"                            // WILL NAWS
        "\xFF\xFA\x1F\x00\x50\x00\x19\xFF\xF0"    // SB NAWS 80x25 SE
        "\xFF\xFD\x01\xFF\xFC\x22\xFF\xF1"        // DO ECHO, WONT LINEMODE, NOP
        "\xFF\xFA\x18\x00x\xFF\xFFterm\xFF\xF0";  // SB TERMINAL-TYPE IS ... SE
    for (size_t i = 0; i + 1 < sizeof commands; ++i) {
        caller.send(std::string_view(commands + i, 1));
        caller.pump(milliseconds(15));
    }
    // None of it was a key: the page is still up, the door still waits.
    EXPECT_FALSE(
        caller.wait_for([&] { return caller.screen().row_text(0) == TAG; }, milliseconds(500)));
    EXPECT_FALSE(door.wait(milliseconds(0)).has_value());
    // A telnet client's Enter: CR NUL, split too.
    caller.send("\r");
    std::this_thread::sleep_for(milliseconds(15));  // its own segment
    caller.send(std::string_view("\0", 1));
    expect_normal_end(caller, door, host);
}

TEST(RemoteLine, FloodOfTelnetNoOpsHoldsNeitherThePageNorTheKey) {
    // His client refuses the door's question about his terminal, or never
    // answers it: then the flood begins while the door still waits.
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "refuses");
        TempDir tmp;
        HostDir host(tmp.path() / "host");
        DialledLine line;
        DumpedDoor door(host, line.com1(",telnet"));
        Caller caller(line.answer(), true);
        caller.set_terminal_type(std::nullopt, silent);
        ASSERT_GE(caller.fd(), 0) << door.err();
        // 10 MB of commands that are no keys, sent as fast as the line takes
        // them while the page is drawn, then Enter.
        const size_t FLOOD = 10 << 20;
        std::string chunk;
        for (int i = 0; i < 32768; ++i) chunk += "\xFF\xF1";
        ::fcntl(caller.fd(), F_SETFL, ::fcntl(caller.fd(), F_GETFL) | O_NONBLOCK);
        size_t sent = 0;
        auto end = Clock::now() + milliseconds(30000);
        while (sent < FLOOD && Clock::now() < end) {
            ssize_t n = ::send(caller.fd(), chunk.data() + sent % chunk.size(),
                               chunk.size() - sent % chunk.size(), MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
            caller.pump(milliseconds(n > 0 ? 0 : 5));
        }
        ASSERT_EQ(sent, FLOOD);
        ::fcntl(caller.fd(), F_SETFL, ::fcntl(caller.fd(), F_GETFL) & ~O_NONBLOCK);
        caller.send("\r");
        ASSERT_TRUE(caller.wait_for_text(PROMPT, PAGE_LIMIT)) << caller.screen().text() << door.err();
        expect_page_content(caller.screen(), host);
        caller.wait_for([&] { return caller.screen().row_text(0) == TAG; }, milliseconds(30000));
        expect_tag_only(caller.screen());
        auto rc = door.wait(SHORT_LIMIT);
        ASSERT_TRUE(rc.has_value()) << door.err();
        EXPECT_EQ(*rc, 0) << door.err();
    }
}


// A caller on listen: who hangs up at the prompt is a lost carrier like on
// any line; a caller who rings meanwhile is not put into the call he left,
// and the next door answers afresh.
TEST(RemoteLine, ListenCallerHangingUpAtThePromptEndsTheDoorWith99) {
    for (bool telnet : {false, true}) {
        SCOPED_TRACE(telnet ? "telnet" : "raw");
        TempDir tmp;
        HostDir host(tmp.path() / "host");
        int port = free_port();
        std::string com1 = "listen:127.0.0.1:" + std::to_string(port) + (telnet ? ",telnet" : "");
        {
            DumpedDoor door(host, com1);
            Caller caller(connect_within(port, SHORT_LIMIT), telnet);
            ASSERT_TRUE(caller.wait_for_text(PROMPT, PAGE_LIMIT))
                << caller.screen().text() << door.err();
            caller.close();
            Caller next(connect_within(port, SHORT_LIMIT), telnet);
            auto rc = door.wait(milliseconds(1000));
            ASSERT_TRUE(rc.has_value()) << door.err();
            EXPECT_EQ(*rc, 99) << door.err();
            EXPECT_TRUE(host.drop_written_back());
            EXPECT_EQ(host.drop().minutes_left(), MINUTES_LEFT);
            EXPECT_TRUE(next.wait_eof(SHORT_LIMIT));
            EXPECT_EQ(next.screen().text().find(TAG), std::string::npos) << next.screen().text();
        }
        host.set_drop(host.drop());
        DumpedDoor fresh(host, com1);
        Caller caller(connect_within(port, SHORT_LIMIT), telnet);
        expect_normal_end(caller, fresh, host);
    }
}


// On a paced 2400 bps line the last bytes are still in the driver and the
// chip when the program ends or hangs up: the caller gets them all. (The
// clock runs 50 times as fast, so the line's time passes quickly.)
TEST(RemoteLine, APacedCallerGetsTheClosingScreenAndTheInactivityLineWhole) {
    for (bool idle : {false, true}) {
        SCOPED_TRACE(idle ? "idle" : "enter");
        TempDir tmp;
        HostDir host(tmp.path() / "host");
        DialledLine line;
        DumpedDoor door(host, line.com1(",pace,baud=2400"), {}, {"VORLIX_TIME_RATE=50"});
        Caller caller(line.answer());
        ASSERT_GE(caller.fd(), 0) << door.err();
        ASSERT_TRUE(caller.wait_for_text(PROMPT, PAGE_LIMIT))
            << caller.screen().text() << door.err();
        if (!idle) caller.send("\r");
        EXPECT_TRUE(caller.wait_eof(PAGE_LIMIT)) << caller.screen().text();
        auto rc = door.wait(SHORT_LIMIT);
        ASSERT_TRUE(rc.has_value()) << door.err();
        EXPECT_EQ(*rc, 0) << door.err();
        const std::string& got = caller.received();
        if (idle) {
            size_t at = got.find("Vorlix: Inactivity occured at ");
            ASSERT_NE(at, std::string::npos) << caller.screen().text();
            EXPECT_TRUE(got.ends_with(" on Saturday March 14, 2026."))
                << got.substr(at) << "\n" << door.err();
        } else {
            expect_tag_only(caller.screen());
            EXPECT_TRUE(got.ends_with("Brumvale\x1B[0;35m)")) << got.substr(got.size() - 40);
        }
    }
}

// A host configured for its card at IRQ 5: the door hooks IRQ 5, and the
// machine's card is put there with irq= (and base=), so the page arrives.
TEST(RemoteLine, AHostConfiguredForIrq5IsMatchedByThePortsOptions) {
    TempDir tmp;
    HostDir host(tmp.path() / "host");
    fs::path config;
    for (auto& e : fs::directory_iterator(host.path()))
        if (strcasecmp(e.path().filename().c_str(), "EXPRESS.CF1") == 0) config = e.path();
    ASSERT_FALSE(config.empty());
    ASSERT_EQ(std::system((shell_quote(tool_binary("hostfile")) + " set config " +
                           shell_quote(config.string()) + " port_irq=5 port_base=0x2E8")
                              .c_str()),
              0);
    DialledLine line;
    DumpedDoor door(host, line.com1(",irq=5,base=0x2E8"));
    Caller caller(line.answer());
    ASSERT_GE(caller.fd(), 0) << door.err();
    expect_normal_end(caller, door, host);
}

// The door's peak resident memory, in KB, from the kernel's count.
long peak_kb(pid_t pid) {
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// A caller who floods telnet requests and never reads the answers is held
// like a sender of data: the door reads no more while its answers cannot
// leave, so it stays small. Up to 100 MB are offered; the figure is
// printed for the record.
TEST(RemoteLine, FloodOfTelnetRequestsFromACallerWhoNeverReadsKeepsTheDoorSmall) {
    TelnetCallAtThePrompt call;
    ASSERT_NO_FATAL_FAILURE(call.reach_prompt());
    DumpedDoor& door = call.door;
    Caller& caller = call.caller;
    long before = peak_kb(door.pid());
    std::string chunk;
    for (int i = 0; i < 21845; ++i) chunk += "\xFF\xFD\x63";  // IAC DO 99: refused each time
    const size_t FLOOD = 100u << 20;
    ::fcntl(caller.fd(), F_SETFL, ::fcntl(caller.fd(), F_GETFL) | O_NONBLOCK);
    size_t sent = 0;
    auto last_progress = Clock::now();
    while (sent < FLOOD && Clock::now() - last_progress < milliseconds(2000)) {
        ssize_t n = ::send(caller.fd(), chunk.data() + sent % chunk.size(),
                           chunk.size() - sent % chunk.size(), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            last_progress = Clock::now();
        } else {
            std::this_thread::sleep_for(milliseconds(5));
        }
    }
    long peak = peak_kb(door.pid());
    std::printf("telnet request flood: %zu bytes taken, door's peak RSS %ld KB (%ld KB at the "
                "prompt)\n",
                sent, peak, before);
    EXPECT_LT(sent, FLOOD);  // held in the kernel's buffers
#if !defined(__SANITIZE_ADDRESS__)
    // (The sanitizer keeps freed memory in quarantine, so there the figure
    // counts what was ever allocated, not what the door holds.)
    EXPECT_LT(peak, 16 * 1024);
#endif
    // Still the caller's door: his hang-up ends it as always.
    caller.close();
    auto rc = door.wait(SHORT_LIMIT);
    ASSERT_TRUE(rc.has_value()) << door.err();
    EXPECT_EQ(*rc, 99);
}

}  // namespace
}  // namespace e2e
