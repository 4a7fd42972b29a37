// The display adapter: text memory at B800h (B000h in mode 7), the video
// fields of the BIOS data area, the CRT controller's cursor and start
// registers, and the video BIOS (INT 10h). Text modes only, 80 (or 40)
// columns, 25 rows, or 43/50 with the 8x8 font where the card has one.
//
// What each adapter can do follows the real cards: a CGA has 200 scan lines
// and one 8x8 font (always 25 rows, no EGA information); the monochrome
// adapter has mode 7 only; an EGA has 350 lines (43 rows with the 8x8
// font); a VGA 400 lines (50 rows with the 8x8 font) and answers the
// display-combination call.
#pragma once

#include <array>
#include <cstdint>

#include "platform/pc/machine.hpp"
#include "platform/pc/picture.hpp"
#include "platform/pc/video_fn.hpp"

namespace platform {

enum class Adapter { vga, ega, cga, mono };

class Video final : public IoHandler, public Picture {
  public:
    static constexpr uint16_t COLOUR_SEGMENT = 0xB800, MONO_SEGMENT = 0xB000;
    static constexpr int MAX_ROWS = 50, MAX_COLS = 80;

    // Powers the card on in mode 3 (mode 7 for the monochrome adapter) and
    // puts the video BIOS on INT 10h.
    Video(Machine& m, Adapter adapter = Adapter::vga);
    ~Video() override;
    Video(const Video&) = delete;
    Video& operator=(const Video&) = delete;

    Adapter adapter() const { return adapter_; }
    bool ega_or_better() const { return adapter_ == Adapter::ega || adapter_ == Adapter::vga; }

    // The mode in force and its geometry, as the card shows it.
    uint8_t mode() const override { return mode_; }
    int cols() const override { return cols_; }
    int rows() const override { return rows_; }
    int char_height() const { return char_height_; }
    uint16_t segment() const { return mode_ == 7 ? MONO_SEGMENT : COLOUR_SEGMENT; }
    // Bit 7 of an attribute blinks (true, the power-on state) or gives a
    // bright background (false, INT 10h AX=1003h BL=0).
    bool blink_enabled() const override { return blink_; }

    // The cells on display (the CRTC start address): rows() x cols() words,
    // character in the low byte, attribute in the high byte.
    const uint8_t* display_cells() override;
    uint8_t char_at(int col, int row) { return display_cells()[(row * cols_ + col) * 2]; }
    uint8_t attr_at(int col, int row) { return display_cells()[(row * cols_ + col) * 2 + 1]; }

    // The hardware cursor (CRTC registers), relative to the displayed cells.
    Cursor cursor() const override;

    // The video BIOS entry (INT 10h).
    void bios(Regs& r);

    // CRTC index/data, the mode and status registers.
    uint8_t io_in(uint16_t port) override;
    void io_out(uint16_t port, uint8_t value) override;
    PortName port_name(uint16_t port, bool out) const;

  private:
    static void int10(void* ctx, Regs& r);
    // INT 10h: one named handler per function.
    using Handler = void (Video::*)(Regs&);
    using Entry = NamedHandler<Handler>;
    static const std::array<Entry, 256>& handlers();
    void bios_set_mode(Regs& r);
    void bios_set_cursor_shape(Regs& r);
    void bios_set_cursor(Regs& r);
    void bios_get_cursor(Regs& r);
    void bios_select_page(Regs& r);
    void bios_scroll(Regs& r);
    void bios_read_cell(Regs& r);
    void bios_write_cells(Regs& r);
    void bios_write_chars(Regs& r);
    void bios_teletype(Regs& r);
    void bios_get_mode(Regs& r);
    void bios_palette(Regs& r);
    void bios_character_generator(Regs& r);
    void bios_alternate_select(Regs& r);
    void bios_display_combination(Regs& r);
    bool set_mode(uint8_t mode, bool clear);
    void load_font(int height);
    void write_geometry();
    uint32_t page_linear(uint8_t page) const;
    uint16_t page_size() const;
    int pages() const;
    void set_cursor_pos(uint8_t page, int col, int row);
    void get_cursor_pos(uint8_t page, int& col, int& row);
    void set_cursor_shape(uint16_t cx);
    void scroll(bool up, int lines, uint8_t attr, int top, int left, int bottom, int right);
    void write_cells(uint8_t page, uint8_t ch, const uint8_t* attr, uint16_t count);
    void teletype(uint8_t page, uint8_t ch);
    void beep();
    void update_crtc_cursor();
    uint32_t memory_size() const;

    Machine& m_;
    Adapter adapter_;
    uint8_t mode_ = 3;
    int cols_ = 80, rows_ = 25, char_height_ = 16;
    int scan_lines_ = 400;       // of the mode in force
    int next_scan_lines_ = 400;  // chosen by AH=12h BL=30h for the next mode set
    bool blink_ = true;
    uint8_t crtc_index_ = 0;
    uint8_t crtc_[32] = {};
    uint8_t mode_reg_ = 0x29;
    uint8_t status_ = 0;
};

}  // namespace platform
