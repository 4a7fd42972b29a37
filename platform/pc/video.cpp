/*
 * Emulates a text-mode PC display card and its BIOS on top of the machine's memory and ports. A
 * program reaches it by INT 10h, which int10 passes to bios and on through a table indexed by AH,
 * or by port accesses, which io_in and io_out map onto the register array. The active page, its
 * start and the eight cursor positions are kept in the BIOS data area and read back from there
 * when needed. update_crtc_cursor turns them into CRTC addresses, and display_cells and cursor
 * work from those registers alone. A change to the page, its start or the active cursor therefore
 * shows only once update_crtc_cursor has run.
 */
#include "platform/pc/video.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace platform {

namespace {

// BIOS data area offsets (segment 0040h).
constexpr uint16_t BDA = 0x40;
// BDA_PAGE_START counts bytes, while the CRTC start registers count cells of two bytes.
// BDA_CURSOR_POS is the first of eight words, one per page, with the column in the low byte and
// the row in the high byte.
constexpr uint16_t BDA_EQUIPMENT = 0x10, BDA_MODE = 0x49, BDA_COLS = 0x4A, BDA_PAGE_SIZE = 0x4C,
                   BDA_PAGE_START = 0x4E, BDA_CURSOR_POS = 0x50, BDA_CURSOR_SHAPE = 0x60,
                   BDA_PAGE = 0x62, BDA_CRTC_BASE = 0x63, BDA_MODE_REG = 0x65, BDA_ROWS = 0x84,
                   BDA_CHAR_HEIGHT = 0x85, BDA_EGA_INFO = 0x87, BDA_EGA_SWITCHES = 0x88,
                   BDA_VGA_FLAGS = 0x89;

// CRTC registers the BIOS programs.
constexpr int CRTC_CURSOR_START = 10, CRTC_CURSOR_END = 11, CRTC_START_HI = 12, CRTC_START_LO = 13,
              CRTC_CURSOR_HI = 14, CRTC_CURSOR_LO = 15;

}  // namespace

// An EGA or VGA answers at both the 3Bx and the 3Dx ports, because it can switch between mode 7
// and the colour modes; the other two cards have one range each. next_scan_lines_ has to be chosen
// before set_mode, which takes the scan lines and the font height from it.
Video::Video(Machine& m, Adapter adapter) : m_(m), adapter_(adapter) {
    bool mono = adapter_ == Adapter::mono;
    if (adapter_ != Adapter::mono) {
        m_.map_io(0x3D4, 2, this);
        m_.map_io(0x3D8, 1, this);
        m_.map_io(0x3DA, 1, this);
    }
    if (adapter_ != Adapter::cga) {
        m_.map_io(0x3B4, 2, this);
        m_.map_io(0x3B8, 1, this);
        m_.map_io(0x3BA, 1, this);
    }
    m_.set_vector(0x10, Vector{&Video::int10, this});
    // Equipment word bits 4-5: the initial video mode (10b colour 80x25, 11b mono).
    uint16_t eq = m_.peek16(BDA, BDA_EQUIPMENT) & ~0x0030;
    m_.poke16(BDA, BDA_EQUIPMENT, static_cast<uint16_t>(eq | (mono ? 0x30 : 0x20)));
    next_scan_lines_ = adapter_ == Adapter::vga ? 400 : adapter_ == Adapter::cga ? 200 : 350;
    set_mode(mono ? 7 : 3, true);
}

Video::~Video() {
    // The vector is cleared only while it still points at this object, so whoever has taken INT
    // 10h since then keeps it.
    if (m_.get_vector(0x10) == Vector{&Video::int10, this}) m_.set_vector(0x10, Vector{});
    if (adapter_ != Adapter::mono) {
        m_.unmap_io(0x3D4, 2);
        m_.unmap_io(0x3D8, 1);
        m_.unmap_io(0x3DA, 1);
    }
    if (adapter_ != Adapter::cga) {
        m_.unmap_io(0x3B4, 2);
        m_.unmap_io(0x3B8, 1);
        m_.unmap_io(0x3BA, 1);
    }
}

void Video::int10(void* ctx, Regs& r) {
    static_cast<Video*>(ctx)->bios(r);
}

// Bytes of text memory from segment() on. This bounds the clearing in set_mode, the number of
// pages and the start address that display_cells accepts.
uint32_t Video::memory_size() const {
    switch (adapter_) {
        case Adapter::mono:
            return 4096;
        case Adapter::cga:
            return 16384;
        default:
            return 32768;
    }
}

uint16_t Video::page_size() const {
    // The BIOS rounds a page up to a whole 256 bytes (4000 -> 4096).
    return static_cast<uint16_t>((cols_ * rows_ * 2 + 255) & ~255);
}

// On a VGA, 80x25 gives 32768 / 4096 = 8 pages and 80x50 gives 32768 / 8192 = 4. With 40 columns
// the division gives 16, which is cut to 8 because the BIOS data area has eight cursor positions.
int Video::pages() const {
    return std::clamp(static_cast<int>(memory_size() / page_size()), 1, 8);
}

// The page is not checked here; write_cells and bios_read_cell compare it with pages() before they
// call.
uint32_t Video::page_linear(uint8_t page) const {
    return Machine::linear(segment(), 0) + static_cast<uint32_t>(page) * page_size();
}

const uint8_t* Video::display_cells() {
    uint32_t start = (static_cast<uint32_t>(crtc_[CRTC_START_HI]) << 8) | crtc_[CRTC_START_LO];
    // The registers count cells, hence the doubling. A program can load any start address, so it
    // is held back far enough for a whole page to fit: at most 32768 - 4096 = 28672 for 80x25 on a
    // VGA.
    start = std::min<uint32_t>(start * 2, memory_size() - page_size());
    return m_.mem(Machine::linear(segment(), 0) + start);
}

// A mode the card does not have returns false before anything is changed. Otherwise the whole
// state is rebuilt: geometry, registers, page 0 and all eight cursors at the top left.
bool Video::set_mode(uint8_t mode, bool clear) {
    bool colour_mode = mode <= 3;
    if (mode != 7 && !colour_mode) return false;  // graphics modes are not there
    if (adapter_ == Adapter::mono && mode != 7) return false;
    if (adapter_ == Adapter::cga && mode == 7) return false;
    // This comes first because segment() depends on it: the clearing below must reach B000h for
    // mode 7 and B800h for the others.
    mode_ = mode;
    cols_ = mode <= 1 ? 40 : 80;
    scan_lines_ = next_scan_lines_;
    if (adapter_ == Adapter::ega) scan_lines_ = 350;
    // Each font height gives 25 rows with its scan lines: 200 / 8, 350 / 14 and 400 / 16.
    char_height_ = scan_lines_ == 200 ? 8 : scan_lines_ == 350 ? 14 : 16;
    rows_ = 25;
    blink_ = true;
    mode_reg_ = mode == 7 ? 0x29 : static_cast<uint8_t>(mode <= 1 ? 0x28 : 0x29);
    if (clear) {
        uint8_t* p = m_.mem(Machine::linear(segment(), 0));
        // All of the text memory is blanked, not just the first page, with spaces in attribute
        // 07h.
        for (uint32_t i = 0; i < memory_size(); i += 2) {
            p[i] = ' ';
            p[i + 1] = 0x07;
        }
    }
    // This also wipes the cursor shape registers, so set_cursor_shape has to come later.
    std::memset(crtc_, 0, sizeof crtc_);
    m_.poke16(BDA, BDA_PAGE_START, 0);
    m_.poke8(BDA, BDA_PAGE, 0);
    for (int i = 0; i < 8; ++i) m_.poke16(BDA, BDA_CURSOR_POS + 2 * i, 0);
    write_geometry();
    if (ega_or_better()) {
        // Bit 7 records that the mode was set without clearing the screen. write_geometry
        // preserves it, and bios_get_mode returns it with the mode number.
        uint8_t info = m_.peek8(BDA, BDA_EGA_INFO) & 0x7F;
        m_.poke8(BDA, BDA_EGA_INFO, static_cast<uint8_t>(info | (clear ? 0 : 0x80)));
    }
    set_cursor_shape(mode == 7 ? 0x0B0C : 0x0607);
    update_crtc_cursor();
    return true;
}

// Copies the geometry members into the BIOS data area, where programs look for them. set_mode and
// load_font call it once those members have their new values.
void Video::write_geometry() {
    m_.poke8(BDA, BDA_MODE, mode_);
    m_.poke16(BDA, BDA_COLS, static_cast<uint16_t>(cols_));
    m_.poke16(BDA, BDA_PAGE_SIZE, page_size());
    m_.poke16(BDA, BDA_CRTC_BASE, mode_ == 7 ? 0x3B4 : 0x3D4);
    m_.poke8(BDA, BDA_MODE_REG, mode_reg_);
    // The EGA and VGA BIOS keep the row count and font height; the older
    // cards leave these bytes zero, which programs read as 25 rows.
    if (!ega_or_better()) return;
    // The byte holds the number of the last row: 24 for 25 rows.
    m_.poke8(BDA, BDA_ROWS, static_cast<uint8_t>(rows_ - 1));
    m_.poke16(BDA, BDA_CHAR_HEIGHT, static_cast<uint16_t>(char_height_));
    // 256K on board, this card active; bit 1: a monochrome monitor.
    uint8_t info =
        static_cast<uint8_t>((m_.peek8(BDA, BDA_EGA_INFO) & 0x80) | 0x60 | (mode_ == 7 ? 0x02 : 0));
    m_.poke8(BDA, BDA_EGA_INFO, info);
    // bios_alternate_select returns the same two values in CL, so a change must be made in both
    // places.
    m_.poke8(BDA, BDA_EGA_SWITCHES, mode_ == 7 ? 0x0B : 0x09);
    // The scan lines are coded in bits 4 and 7: 400 lines give 0x11, 200 give 0x81 and 350 give
    // 0x01.
    if (adapter_ == Adapter::vga)
        m_.poke8(BDA, BDA_VGA_FLAGS,
                 static_cast<uint8_t>(0x01 | (scan_lines_ == 400   ? 0x10
                                              : scan_lines_ == 200 ? 0x80
                                                                   : 0)));
}

// Changes the row count without a mode set, so the cells in memory stay. The 8-line font gives 400
// / 8 = 50 rows, or 350 / 8 = 43 with the fraction dropped. The page size changes with the rows,
// so the old page start no longer fits and the display returns to page 0.
void Video::load_font(int height) {
    if (!ega_or_better()) return;
    if (height == 16 && adapter_ != Adapter::vga) return;  // the EGA has no 8x16 font
    char_height_ = height;
    rows_ = std::min(MAX_ROWS, scan_lines_ / height);
    write_geometry();
    m_.poke16(BDA, BDA_PAGE_START, 0);
    m_.poke8(BDA, BDA_PAGE, 0);
    crtc_[CRTC_START_HI] = crtc_[CRTC_START_LO] = 0;
    // A cursor below the new last row comes back onto the screen.
    for (int i = 0; i < 8; ++i) {
        int col, row;
        get_cursor_pos(static_cast<uint8_t>(i), col, row);
        if (row >= rows_) set_cursor_pos(static_cast<uint8_t>(i), col, rows_ - 1);
    }
    update_crtc_cursor();
}

// Positions are stored without clamping, so a program can park the cursor below the last row;
// cursor() then reports it as not visible. The CRTC follows only when the page is the active one.
void Video::set_cursor_pos(uint8_t page, int col, int row) {
    if (page > 7) return;
    m_.poke8(BDA, static_cast<uint16_t>(BDA_CURSOR_POS + 2 * page), static_cast<uint8_t>(col));
    m_.poke8(BDA, static_cast<uint16_t>(BDA_CURSOR_POS + 2 * page + 1), static_cast<uint8_t>(row));
    if (page == m_.peek8(BDA, BDA_PAGE)) update_crtc_cursor();
}

void Video::get_cursor_pos(uint8_t page, int& col, int& row) {
    // The mask keeps the read inside the eight cursor words: page 9 reads page 1. set_cursor_pos
    // ignores such a page instead.
    page &= 7;
    col = m_.peek8(BDA, static_cast<uint16_t>(BDA_CURSOR_POS + 2 * page));
    row = m_.peek8(BDA, static_cast<uint16_t>(BDA_CURSOR_POS + 2 * page + 1));
}

// CH is the start line and CL the end line. Bits 5-6 of CH are stored along with it, and cursor()
// uses them to tell whether the cursor is off.
void Video::set_cursor_shape(uint16_t cx) {
    m_.poke16(BDA, BDA_CURSOR_SHAPE, cx);
    crtc_[CRTC_CURSOR_START] = static_cast<uint8_t>(cx >> 8);
    crtc_[CRTC_CURSOR_END] = static_cast<uint8_t>(cx);
}

// Example for page 1 in 80x25: the page start of 4096 bytes is cell 2048, so a cursor at row 2,
// column 5 has address 2048 + 165 = 2213, stored as 08h and A5h.
void Video::update_crtc_cursor() {
    uint8_t page = m_.peek8(BDA, BDA_PAGE);
    int col, row;
    get_cursor_pos(page, col, row);
    uint32_t start = m_.peek16(BDA, BDA_PAGE_START) / 2u;
    uint32_t addr = start + static_cast<uint32_t>(row * cols_ + col);
    crtc_[CRTC_START_HI] = static_cast<uint8_t>(start >> 8);
    crtc_[CRTC_START_LO] = static_cast<uint8_t>(start);
    crtc_[CRTC_CURSOR_HI] = static_cast<uint8_t>(addr >> 8);
    crtc_[CRTC_CURSOR_LO] = static_cast<uint8_t>(addr);
}

Video::Cursor Video::cursor() const {
    Cursor c;
    int start_addr = (crtc_[CRTC_START_HI] << 8) | crtc_[CRTC_START_LO];
    // The cursor address counts from the start of text memory, so the display start is taken off.
    // A negative result means the cursor lies before the displayed cells, and the row is then set
    // to rows_, which makes it invisible below.
    int addr = ((crtc_[CRTC_CURSOR_HI] << 8) | crtc_[CRTC_CURSOR_LO]) - start_addr;
    c.col = addr >= 0 ? addr % cols_ : 0;
    c.row = addr >= 0 ? addr / cols_ : rows_;
    int start = crtc_[CRTC_CURSOR_START] & 0x1F, end = crtc_[CRTC_CURSOR_END] & 0x1F;
    bool off = (crtc_[CRTC_CURSOR_START] & 0x60) == 0x20;
    // A VGA shows nothing when the start line is below the end line; the
    // older cards wrap the cursor round the cell.
    c.visible = !off && c.row < rows_ && (start <= end || adapter_ != Adapter::vga);
    // Shapes given for an 8-line cell are scaled to the font by the EGA/VGA.
    int scale = (end <= 7 && char_height_ > 8) ? 8 : char_height_;
    c.block = start > end || (end - start + 1) * 2 >= scale;
    return c;
}

// Works on the active page, with all four edges inclusive. The window is clipped at the right and
// bottom, and nothing happens if that leaves it empty.
void Video::scroll(bool up, int lines, uint8_t attr, int top, int left, int bottom, int right) {
    bottom = std::min(bottom, rows_ - 1);
    right = std::min(right, cols_ - 1);
    if (top > bottom || left > right) return;
    int height = bottom - top + 1;
    // Zero lines, or more than the window holds, blanks the whole window.
    if (lines <= 0 || lines > height) lines = height;
    uint8_t* cells = m_.mem(page_linear(m_.peek8(BDA, BDA_PAGE)));
    size_t width = static_cast<size_t>(right - left + 1) * 2;
    auto line = [&](int row) { return cells + (row * cols_ + left) * 2; };
    const int kept = height - lines;
    if (kept > 0 && left == 0 && right == cols_ - 1) {
        // Whole rows lie one after the other: one move for all of them.
        std::memmove(line(up ? top : top + lines), line(up ? top + lines : top),
                     width * static_cast<size_t>(kept));
    } else if (up) {
        // Moving up, rows are copied from the top down, so each source row is read before it is
        // overwritten. Moving down needs the opposite order.
        for (int row = top; row + lines <= bottom; ++row)
            std::memmove(line(row), line(row + lines), width);
    } else {
        for (int row = bottom; row - lines >= top; --row)
            std::memmove(line(row), line(row - lines), width);
    }
    // One blank row built once, four cells at a time (a cell is the
    // character, then the attribute), copied into each row opened.
    const uint16_t cell = std::endian::native == std::endian::little
                              ? static_cast<uint16_t>(attr << 8 | ' ')
                              : static_cast<uint16_t>(' ' << 8 | attr);
    // 80 cells of two bytes fill these 20 words exactly; the clipping above keeps the width within
    // that.
    uint64_t blank[MAX_COLS / 4];
    // The multiplication repeats the cell in all four 16-bit parts. The count is rounded up, so 5
    // cells (10 bytes) fill two words, of which memcpy takes only the 10 bytes.
    std::fill_n(blank, (width + 7) / 8, cell * 0x0001'0001'0001'0001ull);
    // Scrolling rows 5-14 by 3 opens rows 12-14 when moving up and rows 5-7 when moving down.
    int first = up ? bottom - lines + 1 : top;
    for (int row = first; row < first + lines; ++row) std::memcpy(line(row), blank, width);
}

// Leaves the cursor where it is. A null attr keeps the attributes already in the cells.
void Video::write_cells(uint8_t page, uint8_t ch, const uint8_t* attr, uint16_t count) {
    if (page >= pages()) return;
    int col, row;
    get_cursor_pos(page, col, row);
    uint32_t cell = static_cast<uint32_t>(row * cols_ + col);
    // The limit is the rounded page, not the visible screen: 2048 cells for 80x25, of which 2000
    // are shown. A cursor stored beyond it writes nothing.
    uint32_t last = page_size() / 2u;
    uint8_t* p = m_.mem(page_linear(page));
    // Goes on along the page in memory, as the BIOS does; never past it.
    for (uint16_t i = 0; i < count && cell < last; ++i, ++cell) {
        p[cell * 2] = ch;
        if (attr) p[cell * 2 + 1] = *attr;
    }
}

// Prints at the cursor and moves it on. Backspace steps left without erasing and stops at column
// 0, and a line feed keeps the column. A character in the last column of row 24 wraps to row 25,
// which scrolls the screen and leaves the cursor at the start of row 24.
void Video::teletype(uint8_t page, uint8_t ch) {
    int col, row;
    get_cursor_pos(page, col, row);
    switch (ch) {
        case 0x07:
            beep();
            return;
        case 0x08:
            if (col > 0) --col;
            break;
        case 0x0D:
            col = 0;
            break;
        case 0x0A:
            ++row;
            break;
        default:
            write_cells(page, ch, nullptr, 1);
            if (++col >= cols_) {
                col = 0;
                ++row;
            }
    }
    if (row >= rows_) {
        // The new line takes the attribute of the cell under the cursor.
        row = rows_ - 1;
        // The attribute is read before the scroll moves that cell up. The column is limited
        // because set_cursor_pos stores any value, even one beyond the row.
        uint8_t attr = m_.mem(page_linear(page))[(row * cols_ + std::min(col, cols_ - 1)) * 2 + 1];
        scroll(true, 1, attr, 0, 0, rows_ - 1, cols_ - 1);
    }
    set_cursor_pos(page, col, row);
}

void Video::beep() {
    // The BIOS's own beep: about 896 Hz on timer channel 2 for a quarter
    // of a second.
    uint16_t divisor = 1331;
    // This command makes channel 2 a square wave and has it take the divisor low byte first, so
    // the order of the next two writes matters: 1331 is 0x0533, sent as 33h and then 05h.
    m_.outb(0x43, 0xB6);
    m_.outb(0x42, static_cast<uint8_t>(divisor));
    m_.outb(0x42, static_cast<uint8_t>(divisor >> 8));
    uint8_t b = m_.inb(0x61);
    // Bits 0 and 1 open the timer gate and connect the speaker; the other bits of the port are
    // kept.
    m_.outb(0x61, b | 0x03);
    // The caller is held until the machine's clock reaches this time. The clock is checked again
    // after each idle, so an early return from it does not shorten the tone.
    int64_t until = m_.clock().now_us() + 250'000;
    while (m_.clock().now_us() < until) m_.idle(until);
    m_.outb(0x61, b & 0xFC);
}

// INT 10h: one named handler per function, by its number in AH; a function
// without one changes nothing.
const std::array<Video::Entry, 256>& Video::handlers() {
    // Built once, on the first call. With 256 entries, any value of AH can index it without a
    // range check.
    static const std::array<Entry, 256> table = [] {
        std::array<Entry, 256> t{};
        using namespace video_fn;
        NAMED_HANDLER(t, SET_MODE, &Video::bios_set_mode);
        NAMED_HANDLER(t, SET_CURSOR_SHAPE, &Video::bios_set_cursor_shape);
        NAMED_HANDLER(t, SET_CURSOR, &Video::bios_set_cursor);
        NAMED_HANDLER(t, GET_CURSOR, &Video::bios_get_cursor);
        NAMED_HANDLER(t, SELECT_PAGE, &Video::bios_select_page);
        NAMED_HANDLER(t, SCROLL_UP, &Video::bios_scroll);
        NAMED_HANDLER(t, SCROLL_DOWN, &Video::bios_scroll);
        NAMED_HANDLER(t, READ_CELL, &Video::bios_read_cell);
        NAMED_HANDLER(t, WRITE_CELLS, &Video::bios_write_cells);
        NAMED_HANDLER(t, WRITE_CHARS, &Video::bios_write_chars);
        NAMED_HANDLER(t, TELETYPE, &Video::bios_teletype);
        NAMED_HANDLER(t, GET_MODE, &Video::bios_get_mode);
        NAMED_HANDLER(t, PALETTE, &Video::bios_palette);
        NAMED_HANDLER(t, CHARACTER_GENERATOR, &Video::bios_character_generator);
        NAMED_HANDLER(t, ALTERNATE_SELECT, &Video::bios_alternate_select);
        NAMED_HANDLER(t, DISPLAY_COMBINATION, &Video::bios_display_combination);
        return t;
    }();
    return table;
}

void Video::bios(Regs& r) {
    const Entry& h = handlers()[r.ah()];
    // Traced before the handler runs, so the registers are still those the program passed;
    // functions without a handler are traced too.
    if (m_.trace().on(trace::BIOS)) [[unlikely]] m_.trace().call("bios", 0x10, h.name, r);
    if (h.fn) (this->*h.fn)(r);
}

void Video::bios_set_mode(Regs& r) {
    const uint8_t mode = r.al() & static_cast<uint8_t>(~video_sub::SET_MODE_KEEP_MEMORY);
    // Bit 7 of AL keeps the screen only on an EGA or VGA: AL=83h there sets mode 3 over the old
    // text, while a CGA sets mode 3 and clears.
    set_mode(mode, !(r.al() & video_sub::SET_MODE_KEEP_MEMORY) || !ega_or_better());
}

void Video::bios_set_cursor_shape(Regs& r) {
    set_cursor_shape(r.cx);
}

void Video::bios_set_cursor(Regs& r) {
    set_cursor_pos(r.bh(), r.dl(), r.dh());
}

void Video::bios_get_cursor(Regs& r) {
    int col, row;
    get_cursor_pos(r.bh(), col, row);
    r.set_dl(static_cast<uint8_t>(col));
    r.set_dh(static_cast<uint8_t>(row));
    r.cx = m_.peek16(BDA, BDA_CURSOR_SHAPE);
}

void Video::bios_select_page(Regs& r) {
    if (r.al() >= pages()) return;
    m_.poke8(BDA, BDA_PAGE, r.al());
    // The start is in bytes. Both fields must be written before update_crtc_cursor, which reads
    // them to move the display and the cursor.
    m_.poke16(BDA, BDA_PAGE_START, static_cast<uint16_t>(r.al() * page_size()));
    update_crtc_cursor();
}

void Video::bios_scroll(Regs& r) {
    // One handler serves both directions and tells them apart by AH. AL is the line count, BH the
    // attribute, CH/CL the top left corner and DH/DL the bottom right.
    scroll(r.ah() == video_fn::SCROLL_UP, r.al(), r.bh(), r.ch(), r.cl(), r.dh(), r.dl());
}

void Video::bios_read_cell(Regs& r) {
    if (r.bh() >= pages()) return;
    int col, row;
    get_cursor_pos(r.bh(), col, row);
    const uint8_t* p = m_.mem(page_linear(r.bh())) + (row * cols_ + col) * 2;
    r.ax = static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void Video::bios_write_cells(Regs& r) {
    uint8_t attr = r.bl();
    write_cells(r.bh(), r.al(), &attr, r.cx);
}

void Video::bios_write_chars(Regs& r) {
    write_cells(r.bh(), r.al(), nullptr, r.cx);
}

void Video::bios_teletype(Regs& r) {
    // The page in BH is ignored: output goes to the active page, which is also the one scroll
    // moves.
    teletype(m_.peek8(BDA, BDA_PAGE), r.al());
}

void Video::bios_get_mode(Regs& r) {
    r.set_al(static_cast<uint8_t>(mode_ | (m_.peek8(BDA, BDA_EGA_INFO) & 0x80)));
    r.set_ah(static_cast<uint8_t>(cols_));
    r.set_bh(m_.peek8(BDA, BDA_PAGE));
}

void Video::bios_palette(Regs& r) {
    // This switches blinking on an EGA or VGA; the older cards do it by bit 5 of the mode
    // register, in io_out.
    if (r.al() == video_sub::PALETTE_BLINK && ega_or_better()) blink_ = r.bl() != 0;
}

void Video::bios_character_generator(Regs& r) {
    if (!ega_or_better()) return;
    switch (r.al()) {
        case video_sub::LOAD_FONT_8X14:
            load_font(14);
            break;
        case video_sub::LOAD_FONT_8X8:
            load_font(8);
            break;
        case video_sub::LOAD_FONT_8X16:
            load_font(16);
            break;
        case video_sub::FONT_INFORMATION:
            r.cx = static_cast<uint16_t>(char_height_);
            r.set_dl(static_cast<uint8_t>(rows_ - 1));
            r.es = 0xC000;
            r.bp = 0;
            break;
        default:  // loads without recalculating the rows change nothing here
            break;
    }
}

void Video::bios_alternate_select(Regs& r) {
    if (!ega_or_better()) return;
    if (r.bl() == video_sub::EGA_INFORMATION) {
        r.set_bh(mode_ == 7 ? 1 : 0);
        r.set_bl(3);  // 256K
        r.set_ch(0);
        r.set_cl(mode_ == 7 ? 0x0B : 0x09);
    } else if (r.bl() == video_sub::SELECT_SCAN_LINES && adapter_ == Adapter::vga && r.al() <= 2) {
        // Takes effect at the next mode set, not at once. After AL=1 and a new mode 3, the 8x8
        // font gives 43 rows; after AL=2 it gives 50.
        next_scan_lines_ = r.al() == 0 ? 200 : r.al() == 1 ? 350 : 400;
        r.set_al(video_fn::ALTERNATE_SELECT);  // supported
    }
}

void Video::bios_display_combination(Regs& r) {
    if (adapter_ == Adapter::vga && r.al() == video_sub::GET_DISPLAY_COMBINATION) {
        r.set_al(video_fn::DISPLAY_COMBINATION);  // supported
        r.bx = 0x0008;  // VGA with an analogue colour display, no second one
    }
}

PortName Video::port_name(uint16_t port, bool) const {
    const char* crtc = (port & 0xFFF0) == 0x3B0 ? "CRTC-MDA" : "CRTC-CGA";
    switch (port & 0x0F) {
        case 0x4: return {crtc, "INDEX"};
        case 0x5: return {crtc, "DATA"};
        case 0x8: return {crtc, "MODE"};
        default: return {crtc, "STATUS"};
    }
}

// Only the low digit of the port is decoded, so the 3Bx and 3Dx ports reach the same registers.
uint8_t Video::io_in(uint16_t port) {
    switch (port & 0x0F) {
        case 0x04:
            return crtc_index_;
        case 0x05:
            return crtc_index_ < 32 ? crtc_[crtc_index_] : 0xFF;
        case 0x08:
            return mode_reg_;
        case 0x0A:
            // Display enable and retrace toggle, so retrace waits end.
            status_ ^= 0x09;
            return status_;
        default:
            return 0xFF;
    }
}

// CRTC writes do not reach the BIOS data area, so a cursor or start address set here lasts until
// update_crtc_cursor next runs. Data for an index of 32 or more is dropped, as the array ends
// there.
void Video::io_out(uint16_t port, uint8_t value) {
    switch (port & 0x0F) {
        case 0x04:
            crtc_index_ = value;
            break;
        case 0x05:
            if (crtc_index_ < 32) crtc_[crtc_index_] = value;
            break;
        case 0x08:
            mode_reg_ = value;
            if (!ega_or_better()) blink_ = value & 0x20;
            break;
        default:
            break;
    }
}

}  // namespace platform
