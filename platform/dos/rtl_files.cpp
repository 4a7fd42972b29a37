// Typed and text files of the run-time library over DOS handles, and the
// DOS calls behind them. Everything goes through INT 21h.
#include <algorithm>
#include <cstring>

#include "platform/dos/dos_fn.hpp"
#include "platform/dos/rtl.hpp"

namespace platform {

namespace {

// The DOS data area is split into fixed parts, so that a name, a find record and file data can be
// in it at once without overwriting each other. Each part starts at a multiple of 16 and the block
// starts on a paragraph, so the addresses given to DOS have offset 0.
constexpr uint16_t NAME_AREA = 0x000;      // ASCIIZ names
constexpr uint16_t SEARCH_AREA = 0x100;    // the library's find record
constexpr uint16_t TRANSFER_AREA = 0x180;  // data on its way to or from DOS
constexpr uint16_t TRANSFER_SIZE = Rtl::DATA_AREA_SIZE - TRANSFER_AREA;
constexpr uint16_t STANDARD_HANDLES = 5;  // never closed by the library

bool is_open(uint16_t mode) {
    return mode == FM_INPUT || mode == FM_OUTPUT || mode == FM_INOUT;
}
// A mode outside these four values marks a record that was not assigned; the opening calls refuse
// it before they use its name or handle.
bool is_known(uint16_t mode) {
    return is_open(mode) || mode == FM_CLOSED;
}

// Together with off_of() this keeps the offset in 0..15: linear 0x12345 becomes 1234:0005. Nearly
// the whole 64 KB segment is then left for a transfer that starts there.
uint16_t seg_of(uint32_t lin) {
    return static_cast<uint16_t>(lin >> 4);
}
uint16_t off_of(uint32_t lin) {
    return static_cast<uint16_t>(lin & 0xF);
}

}  // namespace

// --- I/O result ----------------------------------------------------------------

uint16_t Rtl::io_result() {
    // While in_out_res_ is nonzero the file calls below return without doing their work, so a
    // program that handles an error must take the code here before its next file call.
    uint16_t r = in_out_res_;
    in_out_res_ = 0;
    return r;
}

// io_result() clears the pending code before the halt, so that exit handlers can use files again.
// run_error() throws, so control does not come back to the caller.
void Rtl::fail_io() {
    run_error(static_cast<uint8_t>(io_result()));
}

// --- DOS calls -----------------------------------------------------------------

bool Rtl::ensure_data_area() {
    // The block is allocated at the first call that needs it and then reused, so data_area_ is 0
    // until one request has succeeded. A failed request is tried again at the next call.
    if (data_area_) return true;
    Regs r;
    r.set_ah(dos_fn::ALLOCATE_MEMORY);
    // DOS counts memory in paragraphs of 16 bytes and returns the segment of the block in AX.
    r.bx = DATA_AREA_SIZE / 16;
    m_.intr(0x21, r);
    if (r.carry || r.ax == 0) return false;
    data_area_ = Machine::linear(r.ax, 0);
    return true;
}

// The caller must have made ensure_data_area() succeed first. There is one name slot, so a name
// lasts only until the next call.
void Rtl::put_asciiz(std::string_view name, uint16_t& seg, uint16_t& off) {
    uint32_t at = data_area_ + NAME_AREA;
    // Cuts the name at 255 bytes, so that its closing zero still lands below the find record at
    // 0x100.
    size_t n = std::min<size_t>(name.size(), SEARCH_AREA - NAME_AREA - 1);
    for (size_t i = 0; i < n; ++i)
        m_.write8(static_cast<uint32_t>(at + i), static_cast<uint8_t>(name[i]));
    m_.write8(static_cast<uint32_t>(at + n), 0);
    seg = seg_of(at);
    off = off_of(at);
}

namespace {

// Turns the carry flag into a result where 0 means success. A failure that leaves AX at 0 becomes
// 1, so that it can't be taken for success.
uint16_t answer(const Regs& r) {
    return r.carry ? (r.ax ? r.ax : 1) : 0;
}

}  // namespace

// On failure handle keeps its old value, which append() and the reset and rewrite calls never use
// because they return on the error. The 8 is DOS's code for insufficient memory.
uint16_t Rtl::dos_open(std::string_view name, uint8_t mode, uint16_t& handle) {
    if (!ensure_data_area()) return 8;
    Regs r;
    put_asciiz(name, r.ds, r.dx);
    r.ax = dos_ax(dos_fn::OPEN_FILE, mode);
    m_.intr(0x21, r);
    if (!r.carry) handle = r.ax;
    return answer(r);
}

uint16_t Rtl::dos_get_attributes(std::string_view name, uint16_t& attr) {
    if (!ensure_data_area()) return 8;
    Regs r;
    put_asciiz(name, r.ds, r.dx);
    r.ax = dos_ax(dos_fn::FILE_ATTRIBUTES, dos_al::GET_ATTRIBUTES);
    m_.intr(0x21, r);
    if (!r.carry) attr = r.cx;
    return answer(r);
}

uint16_t Rtl::dos_create(std::string_view name, uint16_t attr, uint16_t& handle) {
    if (!ensure_data_area()) return 8;
    Regs r;
    put_asciiz(name, r.ds, r.dx);
    r.set_ah(dos_fn::CREATE_FILE);
    r.cx = attr;
    m_.intr(0x21, r);
    if (!r.carry) handle = r.ax;
    return answer(r);
}

uint16_t Rtl::dos_close(uint16_t handle) {
    Regs r;
    r.set_ah(dos_fn::CLOSE_HANDLE);
    r.bx = handle;
    m_.intr(0x21, r);
    return answer(r);
}

// Moves up to count bytes and sets done to the number moved. An error in a later piece leaves done
// at what the earlier pieces moved; a short transfer without an error returns 0, so callers must
// compare done with count.
uint16_t Rtl::dos_transfer(uint8_t fn, uint16_t handle, void* buf, uint16_t count, uint16_t& done) {
    done = 0;
    auto call = [&](uint32_t lin, uint16_t n, uint16_t& got) {
        Regs r;
        r.set_ah(fn);
        r.bx = handle;
        r.cx = n;
        r.ds = seg_of(lin);
        r.dx = off_of(lin);
        m_.intr(0x21, r);
        got = r.carry ? 0 : r.ax;
        return answer(r);
    };
    auto* bytes = static_cast<uint8_t*>(buf);
    if (count == 0) {  // a write of nothing truncates: no buffer needed
        uint16_t got;
        return call(data_area_ ? data_area_ : 0, 0, got);
    }
    // A buffer with both ends in the machine's memory can be reached by DOS directly. Other
    // buffers are host memory that DOS can't address, so their data goes through the transfer area
    // in pieces.
    if (m_.in_arena(bytes) && m_.in_arena(bytes + count - 1))
        return call(m_.linear_of(bytes), count, done);
    if (!ensure_data_area()) return 8;
    uint32_t xfer = data_area_ + TRANSFER_AREA;
    while (done < count) {
        uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(count - done, TRANSFER_SIZE));
        // Data is copied in before a write and out after a read, and a read copies just the bytes
        // DOS delivered, so the rest of the caller's buffer stays as it was.
        if (fn == dos_fn::WRITE_HANDLE) std::memcpy(m_.mem(xfer), bytes + done, n);
        uint16_t got;
        if (uint16_t e = call(xfer, n, got)) return e;
        if (fn == dos_fn::READ_HANDLE) std::memcpy(bytes + done, m_.mem(xfer), got);
        done = static_cast<uint16_t>(done + got);
        // A short piece means the end of the file on a read or a full disk on a write; asking
        // again would gain nothing.
        if (got < n) break;
    }
    return 0;
}

uint16_t Rtl::dos_read(uint16_t handle, void* buf, uint16_t count, uint16_t& done) {
    return dos_transfer(dos_fn::READ_HANDLE, handle, buf, count, done);
}

uint16_t Rtl::dos_write(uint16_t handle, const void* buf, uint16_t count, uint16_t& done) {
    return dos_transfer(dos_fn::WRITE_HANDLE, handle, const_cast<void*>(buf), count, done);
}

// Whence 0 counts from the start, 1 from the current position and 2 from the end. The offset
// travels in CX:DX, so 70000 (0x11170) goes as CX 1 and DX 0x1170; the new position comes back in
// DX:AX.
uint16_t Rtl::dos_seek(uint16_t handle, uint8_t whence, int32_t offset, uint32_t& pos) {
    Regs r;
    r.set_ah(dos_fn::SEEK_HANDLE);
    r.set_al(whence);
    r.bx = handle;
    r.cx = static_cast<uint16_t>(static_cast<uint32_t>(offset) >> 16);
    r.dx = static_cast<uint16_t>(offset);
    m_.intr(0x21, r);
    if (!r.carry) pos = (static_cast<uint32_t>(r.dx) << 16) | r.ax;
    return answer(r);
}

// Any failure of the search counts as absent, including a lack of memory for the data area.
bool Rtl::file_exists(std::string_view name, uint16_t attr) {
    SearchRec s;
    return find_first(name, attr, s) == 0;
}

uint16_t Rtl::find_first(std::string_view name, uint16_t attr, SearchRec& s) {
    return search(dos_fn::FIND_FIRST, name, attr, s);
}

uint16_t Rtl::find_next(SearchRec& s) {
    return search(dos_fn::FIND_NEXT, {}, 0, s);
}

uint16_t Rtl::search(uint8_t fn, std::string_view name, uint16_t attr, SearchRec& s) {
    if (!ensure_data_area()) return 8;  // insufficient memory
    // The search runs in the library's own record; the program's transfer
    // area is put back after it.
    Regs r;
    r.set_ah(dos_fn::GET_DTA);
    m_.intr(0x21, r);
    uint16_t dta_seg = r.es, dta_off = r.bx;
    uint32_t rec = data_area_ + SEARCH_AREA;
    // Loads the state of the caller's search, which find_next() needs to go on from the last
    // match. As each SearchRec carries its own state, several searches can be interleaved.
    std::memcpy(m_.mem(rec), s.bytes, SearchRec::SIZE);
    r = {};
    r.set_ah(dos_fn::SET_DTA);
    r.ds = seg_of(rec);
    r.dx = off_of(rec);
    m_.intr(0x21, r);
    r = {};
    if (fn == dos_fn::FIND_FIRST) put_asciiz(name, r.ds, r.dx);
    r.set_ah(fn);
    r.cx = attr;
    m_.intr(0x21, r);
    // Taken before r is used again to restore the transfer area, which would overwrite the carry
    // flag and AX.
    uint16_t result = r.carry ? r.ax : 0;
    std::memcpy(s.bytes, m_.mem(rec), SearchRec::SIZE);
    r = {};
    r.set_ah(dos_fn::SET_DTA);
    r.ds = dta_seg;
    r.dx = dta_off;
    m_.intr(0x21, r);
    return result;
}

// --- typed and untyped files ------------------------------------------------------

void Rtl::assign(FileRec& f, std::string_view name) {
    // Starts from a fresh record and forgets any handle in the old one, so an open file must be
    // closed before it is assigned again.
    f = FileRec{};
    f.name = name;
}

// Closes the file first if it is open, and stops if that close failed. When the open then fails
// the record stays closed. A record size of 0 selects 128 bytes.
void Rtl::reset(FileRec& f, uint16_t rec_size) {
    if (in_out_res_) return;
    if (!is_known(f.mode)) return set_result(FAULT_NOT_ASSIGNED);
    if (is_open(f.mode)) close(f);
    if (in_out_res_) return;
    if (f.name.empty()) return set_result(FAULT_FILE_NOT_FOUND);
    uint16_t h;
    if (uint16_t e = dos_open(f.name.view(), file_mode, h)) return set_result(e);
    f.handle = h;
    f.mode = FM_INOUT;
    f.rec_size = rec_size ? rec_size : 128;
}

// Follows the same steps as reset(), but creates the file, which empties one that already exists.
void Rtl::rewrite(FileRec& f, uint16_t rec_size) {
    if (in_out_res_) return;
    if (!is_known(f.mode)) return set_result(FAULT_NOT_ASSIGNED);
    if (is_open(f.mode)) close(f);
    if (in_out_res_) return;
    if (f.name.empty()) return set_result(FAULT_FILE_NOT_FOUND);
    uint16_t h;
    if (uint16_t e = dos_create(f.name.view(), 0, h)) return set_result(e);
    f.handle = h;
    f.mode = FM_INOUT;
    f.rec_size = rec_size ? rec_size : 128;
}

void Rtl::close(FileRec& f) {
    if (in_out_res_) return;
    if (!is_open(f.mode)) return set_result(FAULT_NOT_OPEN);
    uint16_t e = f.handle >= STANDARD_HANDLES ? dos_close(f.handle) : 0;
    // The record counts as closed even when DOS reports an error, so the handle is not closed a
    // second time.
    f.mode = FM_CLOSED;
    if (e) set_result(e);
}

uint16_t Rtl::rec_transfer(FileRec& f, uint8_t fn, void* buf, uint32_t bytes, uint32_t& done) {
    done = 0;
    auto* p = static_cast<uint8_t*>(buf);
    while (done < bytes) {
        // DOS takes a 16-bit count. With an offset of at most 15, a piece of 0xFFF0 bytes ends at
        // offset 0xFFFE at the latest and doesn't wrap round the segment.
        uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(bytes - done, 0xFFF0));
        uint16_t got;
        uint16_t e = dos_transfer(fn, f.handle, p + done, n, got);
        done += got;
        if (e) return e;
        if (got < n) break;
    }
    return 0;
}

void Rtl::read(FileRec& f, void* rec) {
    block_read(f, rec, 1, nullptr);
}

void Rtl::write(FileRec& f, const void* rec) {
    block_write(f, rec, 1, nullptr);
}

void Rtl::block_read(FileRec& f, void* buf, uint16_t count, uint16_t* result) {
    if (result) *result = 0;
    if (in_out_res_) return;
    if (!is_open(f.mode)) return set_result(FAULT_NOT_OPEN);
    if (f.mode == FM_OUTPUT) return set_result(FAULT_NOT_OPEN_INPUT);
    uint32_t want = static_cast<uint32_t>(count) * f.rec_size, done;
    if (uint16_t e = rec_transfer(f, dos_fn::READ_HANDLE, buf, want, done)) return set_result(e);
    // Only whole records count. Asking for 3 records of 128 bytes and getting 300 gives 2: a
    // caller with a result pointer sees the 2, one without gets FAULT_READ_PAST_EOF.
    uint16_t recs = static_cast<uint16_t>(done / f.rec_size);
    if (result)
        *result = recs;
    else if (recs < count)
        set_result(FAULT_READ_PAST_EOF);
}

// Mirrors block_read(): a short write is reported through result if there is one, else as
// FAULT_DISK_WRITE. After a DOS error result stays 0, even if some bytes were written.
void Rtl::block_write(FileRec& f, const void* buf, uint16_t count, uint16_t* result) {
    if (result) *result = 0;
    if (in_out_res_) return;
    if (!is_open(f.mode)) return set_result(FAULT_NOT_OPEN);
    if (f.mode == FM_INPUT) return set_result(FAULT_NOT_OPEN_OUTPUT);
    uint32_t want = static_cast<uint32_t>(count) * f.rec_size, done;
    if (want == 0) return;  // nothing to write; DOS would truncate
    if (uint16_t e = rec_transfer(f, dos_fn::WRITE_HANDLE, const_cast<void*>(buf), want, done))
        return set_result(e);
    uint16_t recs = static_cast<uint16_t>(done / f.rec_size);
    if (result)
        *result = recs;
    else if (recs < count)
        set_result(FAULT_DISK_WRITE);
}

void Rtl::seek(FileRec& f, int32_t rec) {
    if (in_out_res_) return;
    if (!is_open(f.mode)) return set_result(FAULT_NOT_OPEN);
    uint32_t pos;
    if (uint16_t e = dos_seek(f.handle, 0, rec * f.rec_size, pos)) set_result(e);
}

int32_t Rtl::file_size(FileRec& f) {
    if (in_out_res_) return 0;
    if (!is_open(f.mode)) {
        set_result(FAULT_NOT_OPEN);
        return 0;
    }
    uint32_t here, end, back;
    // DOS has no call here for the length, so the position is noted, the end is sought and the old
    // position is put back; without the last step the next read would start at the end.
    uint16_t e = dos_seek(f.handle, 1, 0, here);
    if (!e) e = dos_seek(f.handle, 2, 0, end);
    if (!e) e = dos_seek(f.handle, 0, static_cast<int32_t>(here), back);
    if (e) {
        set_result(e);
        return 0;
    }
    // A partial record at the end is dropped: 1000 bytes in records of 128 give 7.
    return static_cast<int32_t>(end / f.rec_size);
}

int32_t Rtl::file_pos(FileRec& f) {
    if (in_out_res_) return 0;
    if (!is_open(f.mode)) {
        set_result(FAULT_NOT_OPEN);
        return 0;
    }
    uint32_t here;
    if (uint16_t e = dos_seek(f.handle, 1, 0, here)) {
        set_result(e);
        return 0;
    }
    return static_cast<int32_t>(here / f.rec_size);
}

bool Rtl::eof(FileRec& f) {
    if (in_out_res_) return true;
    int32_t pos = file_pos(f);
    int32_t size = file_size(f);
    // Both numbers are whole records, so a partial last record counts as the end. An error also
    // gives true, which lets a loop that reads until eof() stop.
    return in_out_res_ != 0 || pos >= size;
}

// --- text files ---------------------------------------------------------------------

void Rtl::assign(TextRec& t, std::string_view name) {
    t = TextRec{};
    t.name = name;
}

void Rtl::attach(TextRec& t, uint16_t handle, uint16_t mode) {
    t.handle = handle;
    t.mode = mode;
    // Empties the buffer and forgets an earlier Ctrl-Z, so nothing from the last use of the record
    // leaks into this one.
    t.pos = t.end = 0;
    t.at_ctrl_z = false;
}

bool Rtl::ready_to_open(TextRec& t) {
    if (in_out_res_) return false;
    if (!is_known(t.mode)) {
        set_result(FAULT_NOT_ASSIGNED);
        return false;
    }
    if (is_open(t.mode)) close(t);
    return in_out_res_ == 0;
}

void Rtl::reset(TextRec& t) {
    if (!ready_to_open(t)) return;
    uint16_t h = 0;  // no name: standard input
    if (!t.name.empty())
        if (uint16_t e = dos_open(t.name.view(), 0, h)) return set_result(e);
    attach(t, h, FM_INPUT);
}

void Rtl::rewrite(TextRec& t) {
    if (!ready_to_open(t)) return;
    uint16_t h = 1;  // no name: standard output
    if (!t.name.empty())
        if (uint16_t e = dos_create(t.name.view(), 0, h)) return set_result(e);
    attach(t, h, FM_OUTPUT);
}

void Rtl::append(TextRec& t) {
    if (!ready_to_open(t)) return;
    uint16_t h = 1;
    if (!t.name.empty()) {
        // Mode 2 opens for reading and writing, as the tail is read before the text goes on.
        if (uint16_t e = dos_open(t.name.view(), 2, h)) return set_result(e);
        // Writing goes on at the end of the text: the first Ctrl-Z in its
        // last 128 bytes, else the end of the file.
        uint32_t size, pos;
        uint16_t e = dos_seek(h, 2, 0, size);
        if (!e && size > 0) {
            uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(size, TextRec::BUFFER_SIZE));
            // With 1000 bytes and a buffer of 128 the tail starts at 872; a Ctrl-Z at index 100 of
            // it puts the new end at 972. The text buffer is just scratch space here, and attach()
            // empties it.
            uint32_t start = size - n;
            uint16_t got = 0;
            e = dos_seek(h, 0, static_cast<int32_t>(start), pos);
            if (!e) e = dos_read(h, t.buf, n, got);
            const uint8_t* z = std::find(t.buf, t.buf + got, 0x1A);
            if (!e && z != t.buf + got) {
                e = dos_seek(h, 0, static_cast<int32_t>(start + (z - t.buf)), pos);
                uint16_t w;
                if (!e) e = dos_write(h, nullptr, 0, w);  // cut the Ctrl-Z and what follows
            } else if (!e) {
                e = dos_seek(h, 2, 0, pos);
            }
        }
        if (e) {
            // The handle isn't in the record yet, so close() could not release it later. The
            // result is ignored to keep the first error.
            dos_close(h);
            return set_result(e);
        }
    }
    attach(t, h, FM_OUTPUT);
}

bool Rtl::flush(TextRec& t) {
    if (t.mode != FM_OUTPUT || t.pos == 0) return true;
    uint16_t done;
    uint16_t n = t.pos;
    // Emptied before the write, so that data which failed to go out is dropped and not sent again
    // by a later flush or close.
    t.pos = 0;
    if (uint16_t e = dos_write(t.handle, t.buf, n, done)) {
        set_result(e);
        return false;
    }
    if (done < n) {
        set_result(FAULT_DISK_WRITE);
        return false;
    }
    return true;
}

void Rtl::close(TextRec& t) {
    if (in_out_res_) return;
    if (!is_open(t.mode)) return set_result(FAULT_NOT_OPEN);
    // A failed flush doesn't stop the close: the handle is still released and the record marked
    // closed.
    flush(t);
    uint16_t e = t.handle >= STANDARD_HANDLES ? dos_close(t.handle) : 0;
    t.mode = FM_CLOSED;
    t.pos = t.end = 0;
    if (e) set_result(e);
}

// Returns false both at the end of the file and on an error; only the error sets the I/O result.
bool Rtl::fill(TextRec& t) {
    uint16_t done = 0;
    t.pos = t.end = 0;
    if (uint16_t e = dos_read(t.handle, t.buf, TextRec::BUFFER_SIZE, done)) {
        set_result(e);
        return false;
    }
    t.end = done;
    return done > 0;
}

// When this returns false, buf[pos] holds a byte that can be read. A Ctrl-Z ends the text and is
// not consumed, and at_ctrl_z keeps the answer true until the file is opened again.
bool Rtl::eof_checked(TextRec& t) {
    if (in_out_res_) return true;
    if (!is_open(t.mode)) {
        set_result(FAULT_NOT_OPEN);
        return true;
    }
    if (t.mode != FM_INPUT) {
        set_result(FAULT_NOT_OPEN_INPUT);
        return true;
    }
    if (t.at_ctrl_z) return true;
    if (t.pos >= t.end && !fill(t)) return true;
    if (t.buf[t.pos] == 0x1A) t.at_ctrl_z = true;
    return t.at_ctrl_z;
}

void Rtl::write_text(TextRec& t, std::string_view s) {
    if (in_out_res_) return;
    if (!is_open(t.mode)) return set_result(FAULT_NOT_OPEN);
    if (t.mode != FM_OUTPUT) return set_result(FAULT_NOT_OPEN_OUTPUT);
    while (!s.empty()) {
        // There is room for at least one byte, because a full buffer is flushed at once. With a
        // buffer of 128 and pos 120, a text of 20 bytes goes as 8, a flush, then 12.
        size_t n = std::min<size_t>(s.size(), TextRec::BUFFER_SIZE - t.pos);
        std::memcpy(t.buf + t.pos, s.data(), n);
        t.pos = static_cast<uint16_t>(t.pos + n);
        s.remove_prefix(n);
        if (t.pos == TextRec::BUFFER_SIZE && !flush(t)) return;
    }
    // The standard handles are devices: what is written shows at once.
    if (t.handle < STANDARD_HANDLES) flush(t);
}

}  // namespace platform
