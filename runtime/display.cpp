#include "runtime/display.hpp"

#include <string>

#include "comm/comm_stack.hpp"
#include "console/console.hpp"
#include "runtime/hostfiles.hpp"
#include "runtime/input.hpp"
#include "runtime/output.hpp"
#include "runtime/startup.hpp"

namespace runtime {

namespace {

// Closes the display file on every way out, also when a key read or an
// output ends the program under it.
class OpenFile {
  public:
    OpenFile(platform::Rtl& rtl, platform::TextRec& f) : rtl_(rtl), f_(f) {}
    ~OpenFile() {
        if (f_.mode != platform::FM_CLOSED) rtl_.dos_close(f_.handle);
        f_.mode = platform::FM_CLOSED;
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

  private:
    platform::Rtl& rtl_;
    platform::TextRec& f_;
};

// The next byte of the file without taking it; false at the end.
bool peek_char(platform::Rtl& rtl, platform::TextRec& f, uint8_t& c) {
    if (rtl.eof(f)) return false;
    c = f.buf[f.pos];
    return true;
}

// CR, LF and Ctrl-Z, where a run of a line's bytes ends.
constexpr bool ends_run(uint8_t c) {
    constexpr uint32_t STOPS = 1u << '\r' | 1u << '\n' | 1u << 0x1A;
    return c <= 0x1A && (STOPS >> c & 1u);
}

// The bytes from the file's position up to a line end or the end of its
// buffer, each to the caller and the local screen as the copy loop puts a
// byte, in blocks: the carrier asked before each block the port takes at
// once (only a wait for room lets it change), the block then drawn.
// False when the carrier is gone; last is the last byte put.
bool put_run(Door& door, platform::TextRec& f, uint8_t& last) {
    const std::string_view held(reinterpret_cast<const char*>(f.buf), f.end);
    const auto stop =
        static_cast<uint16_t>(f.pos + platform::find_below(held.substr(f.pos), 0x1B, ends_run));
    while (f.pos < stop && door.rtl.peek_io_result() == 0) {
        if (carrier_lost(door)) return false;
        std::string_view run = held.substr(f.pos, stop - f.pos);
        if (!door.state.startup.local_mode) run = run.substr(0, send_bytes(door, run));
        door.console.local_ansi_write_run(run);
        f.pos = static_cast<uint16_t>(f.pos + run.size());
        last = static_cast<uint8_t>(run.back());
    }
    return true;
}

}  // namespace

void show_text_file(Door& door, std::string_view name, bool more_prompt) {
    // A cut name could name another file: a name past the text limit is
    // refused, and a choice that would pass it is not tried.
    if (name.size() > Text::capacity) {
        door.rtl.writeln_output(DISPLAY_NAME_TOO_LONG);
        return;
    }
    if (door.rtl.file_exists(name)) return show_file_contents(door, name, more_prompt);
    if (name.size() + 4 > Text::capacity) return;
    Text ans(name), asc(name);
    ans += ".ANS";
    asc += ".ASC";
    if (door.state.startup.ansi_output && door.rtl.file_exists(ans.view()))
        return show_file_contents(door, ans.view(), more_prompt);
    if (door.rtl.file_exists(asc.view())) show_file_contents(door, asc.view(), more_prompt);
}

void show_file_contents(Door& door, std::string_view name, bool more_prompt) {
    platform::Rtl& rtl = door.rtl;
    platform::TextRec f;
    uint16_t error = 1;
    for (int attempt = 0; attempt < DISPLAY_OPEN_ATTEMPTS && error != 0; ++attempt)
        error = open_shared_text(door.rtl, f, name, true, true, TextOpen::read);
    if (error != 0) {
        tell_unopened_unless_missing(door, "cannot show", name);
        return;
    }
    OpenFile guard(rtl, f);
    // The local screen's hardware cursor follows at each line end and each
    // wait, not at each byte.
    platform::Crt::CursorHold hold(door.crt);

    // The counter is a byte and the page length unsigned: with page length
    // 0 the prompt never comes.
    uint8_t lines = 0;
    const uint16_t prompt_at = static_cast<uint16_t>(door.drop.page_length() - 1);
    auto put = [&door](uint8_t b) {
        if (!door.state.startup.local_mode) send_byte(door, b);
        door.console.local_ansi_write(b);
    };
    uint8_t c = 0;
    for (;;) {
        if (rtl.eof(f)) return;
        if (carrier_lost(door)) return;
        // A line end read as characters goes alone.
        if (ends_run(f.buf[f.pos])) {
            const uint8_t previous = c;
            c = rtl.read_char(f);
            rtl.io_check();
            // Files written on Linux end their lines in LF alone: an empty
            // line's lone LF goes out as the CR LF it stands for.
            if (c == '\n' && previous != '\r') put('\r');
            put(c);
        }
        // The bytes up to a line end need no question but the carrier's:
        // they go as runs out of the file's buffer.
        while (!rtl.eof(f)) {
            const uint16_t at = f.pos;
            if (!put_run(door, f, c)) return;
            if (f.pos == at) break;
        }

        uint8_t next = 0;
        bool more = peek_char(rtl, f, next);
        // A line end is CR (with or without its LF) or an LF alone; the LF
        // after an empty line's CR is that line's own.
        if (more && next != '\r' && (next != '\n' || c == '\r')) continue;
        // A line end: skip it in the file and send a line end of our own.
        if (more) {
            rtl.read_char(f);
            if (next == '\r' && peek_char(rtl, f, next) && next == '\n') rtl.read_char(f);
        }
        c = '\n';
        output_newline(door);
        ++lines;
        if (more_prompt && lines >= prompt_at) {
            save_cursor(door);
            output_text(door, "More [Y/n] >");
            uint8_t key = get_key(door);
            if (key == 'N' || key == 'n') {
                output_newline(door);
                rtl.close(f);
                discard_input(door);
                return;
            }
            restore_cursor(door);
            lines = 0;
        }
    }
}

void show_host_screen(Door& door, std::string_view name) {
    // Not a Text: a display directory near the limit must be refused by
    // the file display, not cut into another name.
    std::string path(door.config.display_dir().view());
    path += name;
    show_text_file(door, path, false);
}

}  // namespace runtime
