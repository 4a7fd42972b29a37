// What the display adapter shows, for a picture sink outside the PC (the
// sysop's terminal, a socket a sysop attaches to) to draw: the geometry, the
// cells and the hardware cursor.
#pragma once

#include <cstdint>

namespace platform {

class Picture {
  public:
    struct Cursor {
        int col = 0, row = 0;
        bool visible = true;
        bool block = false;  // covers most of the cell (else an underline)
    };

    virtual int cols() const = 0;
    virtual int rows() const = 0;
    virtual uint8_t mode() const = 0;
    // Bit 7 of an attribute blinks (true) or gives a bright background.
    virtual bool blink_enabled() const = 0;
    // rows() x cols() words, character in the low byte, attribute in the
    // high byte.
    virtual const uint8_t* display_cells() = 0;
    // Relative to the displayed cells.
    virtual Cursor cursor() const = 0;

  protected:
    ~Picture() = default;
};

}  // namespace platform
