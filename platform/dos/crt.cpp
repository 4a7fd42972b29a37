#include "platform/dos/crt.hpp"

#include <algorithm>

#include "platform/dos/text.hpp"
#include "platform/pc/speaker.hpp"
#include "platform/pc/video_fn.hpp"

namespace platform {

namespace {

constexpr uint16_t BDA = 0x40;

// The bytes a console acts on rather than shows.
constexpr bool is_control(uint8_t c) {
    return c == 0x07 || c == 0x08 || c == 0x0A || c == 0x0D;
}

uint16_t cell_pos(int col, int row) {
    return static_cast<uint16_t>((row << 8) | (col & 0xFF));
}

}  // namespace

Crt::Crt(Machine& m) : m_(m) {}

Regs Crt::video_bios(Machine& m, uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx) {
    Regs r;
    r.ax = ax;
    r.bx = bx;
    r.cx = cx;
    r.dx = dx;
    m.intr(0x10, r);
    return r;
}

int Crt::screen_cols() {
    const uint8_t* bda = m_.mem(BDA, 0);
    uint16_t c = static_cast<uint16_t>(bda[0x4A] | (bda[0x4B] << 8));
    return c ? c : 80;
}

int Crt::screen_rows() {
    // Zero on the cards before the EGA, which have 25 rows.
    uint8_t r = m_.mem(BDA, 0)[0x84];
    return r ? r + 1 : 25;
}

void Crt::init() {
    last_mode_ = m_.peek8(BDA, 0x49);
    if (screen_rows() > 25) last_mode_ |= FONT8X8;
    cursor_behind_ = false;  // a mode set put the controller where the BIOS has it
    left_ = 0;
    top_ = 0;
    right_ = screen_cols() - 1;
    bottom_ = screen_rows() - 1;
    // Start in the colour already on the screen under the cursor.
    text_attr = video_bios(m_, ax_of(video_fn::READ_CELL)).ah();
}

void Crt::window(int x1, int y1, int x2, int y2) {
    if (x1 < 1 || y1 < 1 || x1 > x2 || y1 > y2 || x2 > screen_cols() || y2 > screen_rows()) return;
    left_ = x1 - 1;
    top_ = y1 - 1;
    right_ = x2 - 1;
    bottom_ = y2 - 1;
    gotoxy(1, 1);
}

void Crt::get_cursor(int& col, int& row) {
    if (direct_video) {
        // Where the BIOS keeps it: page 0 in the data area.
        const uint8_t* bda = m_.mem(BDA, 0);
        col = bda[0x50];
        row = bda[0x51];
        return;
    }
    Regs r = video_bios(m_, ax_of(video_fn::GET_CURSOR));
    col = r.dl();
    row = r.dh();
}

void Crt::put_cursor(int col, int row) {
    // The BIOS programs the controller too.
    cursor_behind_ = false;
    video_bios(m_, ax_of(video_fn::SET_CURSOR), 0, 0, cell_pos(col, row));
}

void Crt::sync_cursor() {
    if (!cursor_behind_) return;
    const uint8_t* bda = m_.mem(BDA, 0);
    put_cursor(bda[0x50], bda[0x51]);
}

void Crt::gotoxy(int x, int y) {
    int col = left_ + x - 1, row = top_ + y - 1;
    if (x < 1 || y < 1 || col > right_ || row > bottom_) return;
    put_cursor(col, row);
}

int Crt::wherex() {
    int col, row;
    get_cursor(col, row);
    return col - left_ + 1;
}

int Crt::wherey() {
    int col, row;
    get_cursor(col, row);
    return row - top_ + 1;
}

void Crt::scroll_region(int lines, int left, int top, int right, int bottom) {
    video_bios(m_, ax_of(video_fn::SCROLL_UP, static_cast<uint8_t>(lines)),
               static_cast<uint16_t>(text_attr << 8), cell_pos(left, top), cell_pos(right, bottom));
}

void Crt::clrscr() {
    scroll_region(0, left_, top_, right_, bottom_);
    put_cursor(left_, top_);
}

void Crt::clreol() {
    int col, row;
    get_cursor(col, row);
    if (col <= right_) scroll_region(0, col, row, right_, row);
}

void Crt::new_line(int& row) {
    if (++row > bottom_) {
        row = bottom_;
        scroll_region(1, left_, top_, right_, bottom_);
    }
}

inline uint8_t* Crt::cell_at(int col, int row) {
    const int cols = screen_cols();
    if (col >= cols || row >= screen_rows()) return nullptr;
    const uint16_t seg = m_.mem(BDA, 0)[0x49] == MONO ? 0xB000 : 0xB800;
    return m_.mem(seg, static_cast<uint16_t>((row * cols + col) * 2));
}

inline void Crt::store_cell(uint8_t c, int col, int row) {
    if (uint8_t* cell = cell_at(col, row)) {
        cell[0] = c;
        cell[1] = text_attr;
    }
}

inline void Crt::put_char(uint8_t c, int& col, int& row) {
    if (direct_video) {
        store_cell(c, col, row);
    } else {
        put_cursor(col, row);
        video_bios(m_, ax_of(video_fn::WRITE_CELLS, c), text_attr, 1);
    }
    if (++col > right_) {
        col = left_;
        new_line(row);
    }
}

void Crt::write(std::string_view bytes) {
    if (bytes.empty()) return;
    int col, row;
    get_cursor(col, row);
    const int was_col = col, was_row = row;
    for (char ch : bytes) {
        auto c = static_cast<uint8_t>(ch);
        switch (c) {
            case 0x07:
                video_bios(m_, ax_of(video_fn::TELETYPE, 0x07));  // the BIOS beeps
                break;
            case 0x08:
                if (col > left_) --col;
                break;
            case 0x0A:
                new_line(row);
                break;
            case 0x0D:
                col = left_;
                break;
            default:
                put_char(c, col, row);
        }
    }
    if (!direct_video) return put_cursor(col, row);
    // Put back where the BIOS keeps it, and on the controller, as the BIOS
    // would.
    uint8_t* bda = m_.mem(BDA, 0);
    bda[0x50] = static_cast<uint8_t>(col);
    bda[0x51] = static_cast<uint8_t>(row);
    move_crtc_cursor(was_col, was_row);
}

void Crt::write_char(uint8_t c) {
    bool control = is_control(c);
    if (!direct_video || control) return write_one(c);
    // Writing video memory directly, a character costs no BIOS call: the
    // cursor is where the BIOS keeps it (page 0 in the data area), and is
    // put back there and on the CRT controller, as the BIOS would. Every
    // call below is the last thing done, so the common case saves nothing.
    uint8_t* bda = m_.mem(BDA, 0);
    const int col = bda[0x50], row = bda[0x51];
    store_cell(c, col, row);
    if (col + 1 > right_) return end_of_row(col, row);
    bda[0x50] = static_cast<uint8_t>(col + 1);
    if (cursor_holds_ > 0) {
        cursor_behind_ = true;
        return;
    }
    move_crtc_cursor(col, row);
}

void Crt::write_chars(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<uint8_t>(bytes[i]);
        if (!direct_video || cursor_holds_ == 0 || is_control(c)) {
            write_char(c);
            ++i;
        } else {
            i += store_stretch(bytes.substr(i));
        }
    }
}

std::size_t Crt::store_stretch(std::string_view bytes) {
    uint8_t* bda = m_.mem(BDA, 0);
    const int col = bda[0x50], row = bda[0x51];
    // Each character but the last leaves the cursor inside the window.
    const std::size_t room = col <= right_ ? static_cast<std::size_t>(right_ - col) + 1 : 1;
    const std::size_t n = 1 + find_below(bytes.substr(1, room - 1), 0x0E, is_control);
    if (uint8_t* cell = cell_at(col, row)) {
        const std::size_t shown = std::min(n, static_cast<std::size_t>(screen_cols() - col));
        const uint8_t attr = text_attr;  // not read again after each store
        for (std::size_t k = 0; k < shown; ++k) {
            cell[2 * k] = static_cast<uint8_t>(bytes[k]);
            cell[2 * k + 1] = attr;
        }
    }
    const int last = col + static_cast<int>(n) - 1;
    if (last + 1 > right_) {
        end_of_row(last, row);
    } else {
        bda[0x50] = static_cast<uint8_t>(last + 1);
        cursor_behind_ = true;
    }
    return n;
}

void Crt::write_one(uint8_t c) {
    char ch = static_cast<char>(c);
    write(std::string_view(&ch, 1));
}

void Crt::end_of_row(int was_col, int was_row) {
    int row = was_row;
    new_line(row);
    uint8_t* bda = m_.mem(BDA, 0);
    bda[0x50] = static_cast<uint8_t>(left_);
    bda[0x51] = static_cast<uint8_t>(row);
    if (cursor_holds_ > 0) {
        cursor_behind_ = true;
        return;
    }
    move_crtc_cursor(was_col, was_row);
}

void Crt::move_crtc_cursor(int was_col, int was_row) {
    const uint8_t* bda = m_.mem(BDA, 0);
    const bool behind = cursor_behind_;
    cursor_behind_ = false;
    if (bda[0x62] != 0) return;  // another page on display
    const int cols = screen_cols();
    uint32_t start = (bda[0x4E] | (bda[0x4F] << 8)) / 2u;
    uint32_t was = start + static_cast<uint32_t>(was_row * cols + was_col);
    uint32_t addr = start + static_cast<uint32_t>(bda[0x51] * cols + bda[0x50]);
    auto crtc = static_cast<uint16_t>(bda[0x63] | (bda[0x64] << 8));
    // The controller holds the cursor where the BIOS put it (unless it was
    // held back); its high byte needs writing only when it changes.
    if (behind || was >> 8 != addr >> 8) {
        m_.outb(crtc, 0x0E);  // cursor location, high byte
        m_.outb(static_cast<uint16_t>(crtc + 1), static_cast<uint8_t>(addr >> 8));
    }
    m_.outb(crtc, 0x0F);
    m_.outb(static_cast<uint16_t>(crtc + 1), static_cast<uint8_t>(addr));
}

void Crt::text_mode(uint16_t mode) {
    video_bios(m_, ax_of(video_fn::SET_MODE, static_cast<uint8_t>(mode & 0x7F)));
    if (mode & FONT8X8) {
        // Only an EGA or VGA answers for its information, and has the font.
        Regs r =
            video_bios(m_, ax_of(video_fn::ALTERNATE_SELECT), video_sub::EGA_INFORMATION, 0xFFFF);
        if (r.cx != 0xFFFF)
            video_bios(m_, ax_of(video_fn::CHARACTER_GENERATOR, video_sub::LOAD_FONT_8X8), 0x0000);
    }
    // The colour in force survives the switch.
    uint8_t attr = text_attr;
    init();
    text_attr = attr;
    last_mode_ = static_cast<uint16_t>(m_.peek8(BDA, 0x49) | (screen_rows() > 25 ? FONT8X8 : 0));
}

void Crt::delay(uint32_t ms) {
    sync_cursor();  // the sysop sees where the screen stands while we wait
    int64_t until = m_.clock().now_us() + static_cast<int64_t>(ms) * 1000;
    while (m_.clock().now_us() < until) m_.idle(until);
}

void Crt::sound(uint16_t hz) {
    if (hz == 0) {
        nosound();
        return;
    }
    uint32_t divisor = std::min<uint32_t>(Speaker::PIT_HZ / hz, 0xFFFF);
    m_.outb(0x43, 0xB6);  // channel 2, low then high byte, square wave
    m_.outb(0x42, static_cast<uint8_t>(divisor));
    m_.outb(0x42, static_cast<uint8_t>(divisor >> 8));
    m_.outb(0x61, m_.inb(0x61) | 0x03);
}

void Crt::nosound() {
    m_.outb(0x61, m_.inb(0x61) & 0xFC);
}

}  // namespace platform
