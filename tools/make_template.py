#!/usr/bin/env python3
"""Writes data/Halvenor.Ans, the statistics page's artwork.

The door writes each value at a fixed (column, row); every label below ends
just before its value's column, and each value's blank is painted in the
value colours (white on blue) so the page looks filled in as it fills.
Lines stop at column 79: a PC console wraps as soon as column 80 is written,
so a full-width line followed by CR LF would leave an empty line behind.
The page ends on row 23; the display's final line end puts the cursor on
row 24, where the door writes its prompt.

Run: python3 tools/make_template.py > data/Halvenor.Ans
"""
import sys

ESC = "\x1b"
W = 79  # last column written

# CP437 box drawing
DH, DV = "\xcd", "\xba"
TL, TR, BL, BR = "\xc9", "\xbb", "\xc8", "\xbc"
DL_S, DR_S = "\xc7", "\xb6"  # double vertical with single stub
SH, SV = "\xc4", "\xb3"
S_DOWN, S_UP, S_LEFT = "\xc2", "\xc1", "\xb4"
BULLET = "\xfa"

FRAME = ESC + "[0;36m"
TITLE = ESC + "[0;1;33m"
HEAD = ESC + "[0;1;36m"
LABEL = ESC + "[0;37m"
BLANK = ESC + "[0;1;37;44m"
MARK = ESC + "[0;30;46m"
DIM = ESC + "[0;1;30m"

DIVIDER = 52  # the column between the account and the flags panel


class Row:
    """One screen row built cell by cell, then emitted with colour runs."""

    def __init__(self):
        self.cells = [(" ", LABEL)] * (W + 1)  # index 1..W

    def put(self, col, text, colour):
        for i, ch in enumerate(text):
            if col + i > W:
                raise SystemExit(f"text runs past column {W}: {text!r}")
            self.cells[col + i] = (ch, colour)
        return self

    def blank(self, col, width):
        return self.put(col, " " * width, BLANK)

    def label(self, col, text, value_col):
        # A label ends with ": " right before its value's column.
        text = text + ": "
        if col + len(text) != value_col:
            raise SystemExit(f"label {text!r} at {col} does not end at {value_col}")
        return self.put(col, text, LABEL)

    def render(self):
        out, current = [], None
        for ch, colour in self.cells[1:]:
            if colour != current:
                out.append(colour)
                current = colour
            out.append(ch)
        return "".join(out)


def frame_row(left, fill, right, joins=None, heads=()):
    r = Row().put(1, left + fill * (W - 2) + right, FRAME)
    for col, ch in (joins or {}).items():
        r.put(col, ch, FRAME)
    for col, text in heads:
        r.put(col, " " + text + " ", HEAD)
    return r


def body_row(divider=True):
    r = Row().put(1, DV, FRAME).put(W, DV, FRAME)
    if divider:
        r.put(DIVIDER, SV, FRAME)
    return r


FLAG_LABELS = {  # row: label of the account mark drawn at column 54
    4: "Flag 1", 5: "Flag 2", 6: "Marked for deletion", 7: "Flag 4", 8: "Flag 5",
    9: "Flag 6", 10: "Flag 7", 11: "Flag 8", 12: "Flag 9", 13: "Flag 10",
    14: "VIP", 15: "Flag 11", 16: "Flag 12",
}
# Ratio types 0-3 on rows 15-18; type 3 ("disabled") has its own row.
RATIO_TYPES = {15: "Files and bytes", 16: "Files only", 17: "Bytes only", 18: "Disabled"}


def flags(r, row):
    if row in FLAG_LABELS:
        r.put(53, "[", FRAME).put(54, " ", MARK).put(55, "]", FRAME)
        r.put(57, FLAG_LABELS[row], LABEL)
    return r


def page():
    rows = {}
    rows[1] = frame_row(TL, DH, TR)
    title = "H A L V E N O R"
    sub = "your account at a glance"
    r = body_row(divider=False)
    r.put(3, title, TITLE).put(3 + len(title) + 3, BULLET + " " + sub, LABEL)
    r.put(W - 1 - len("Brumvale"), "Brumvale", DIM)
    rows[2] = r
    rows[3] = frame_row(DL_S, SH, DR_S, {DIVIDER: S_DOWN}, [(3, "Caller"), (DIVIDER + 2, "Account flags")])

    # Rows 4-8: the caller, with the time and security figures at column 46.
    left = [(4, "User name", 25), (5, "Location", 25), (6, "Account", 15),
            (7, "Phone", 15), (8, "Birth date", 10)]
    right = {6: "Minutes a day", 7: "Host count", 8: "Security"}
    for row, text, width in left:
        r = flags(body_row(), row)
        r.label(3, f"{text:<10}", 15).blank(15, width)
        if row in right:
            r.label(31, f"{right[row]:<13}", 46).blank(46, 5)
        rows[row] = r

    rows[9] = flags(frame_row(DL_S, SH, DV, {DIVIDER: S_LEFT}, [(3, "Transfers")]), 9)
    rows[9].put(W, DV, FRAME).put(DIVIDER + 1, " " * (W - DIVIDER - 1), LABEL)
    flags(rows[9], 9)

    for row, l_text, r_text in [(10, "Files up", "Files down"), (11, "Bytes up", "Bytes down"),
                                (12, "Bytes today", "Host bytes")]:
        r = flags(body_row(), row)
        r.label(3, f"{l_text:<13}", 18).blank(18, 11)
        r.label(30, f"{r_text:<10}", 42).blank(42, 10)
        rows[row] = r

    r = frame_row(DL_S, SH, DV, {DIVIDER: S_LEFT}, [(3, "Ratio type"), (26, "Figures")])
    r.put(DIVIDER + 1, " " * (W - DIVIDER - 1), LABEL)
    rows[13] = flags(r, 13)

    figures = {14: "Ratio", 15: "Host number", 16: "Best upload", 17: "Best download", 18: "Calls"}
    for row in range(14, 19):
        r = flags(body_row(), row)
        if row in RATIO_TYPES:
            r.put(6, "[", FRAME).put(7, " ", MARK).put(8, "]", FRAME).put(10, RATIO_TYPES[row], LABEL)
        r.label(28, f"{figures[row]:<13}", 43).blank(43, 5)
        rows[row] = r

    rows[19] = frame_row(DL_S, SH, DR_S, {DIVIDER: S_UP}, [(3, "Calls and traffic")])
    for row, first, second, third in [(20, "Last call", "Week up", "Month up"),
                                      (21, "First call", "Week dn", "Month dn")]:
        r = body_row(divider=False)
        r.label(3, f"{first:<11}", 16).blank(16, 8)
        r.label(25, f"{second:<8}", 35).blank(35, 11)
        r.label(45, f"{third:<9}", 56).blank(56, 11)
        rows[row] = r
    r = body_row(divider=False)
    r.label(3, f"{'Comment':<11}", 16).blank(16, 45)
    rows[22] = r
    rows[23] = frame_row(BL, DH, BR)

    lines = [rows[i].render() for i in range(1, 24)]
    return ESC + "[2J" + ESC + "[H" + "\r\n".join(lines) + ESC + "[0m\r\n"


if __name__ == "__main__":
    sys.stdout.buffer.write(page().encode("latin-1"))
