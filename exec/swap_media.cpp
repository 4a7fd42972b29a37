#include "exec/swap_media.hpp"

#include <algorithm>
#include <cstring>

namespace exec {

using platform::Machine;
using platform::Regs;
namespace dos_fn = platform::dos_fn;
namespace dos_al = platform::dos_al;

namespace {

constexpr uint8_t EMS_INTERRUPT = 0x67;
constexpr uint16_t EMS_PAGE_PARAGRAPHS = 1024;
constexpr uint16_t FILE_PIECE = 2048;       // paragraphs per write
constexpr uint16_t FILE_WHOLE_REST = 2304;  // below this the rest goes at once

class EmsMedium : public Medium {
  public:
    using Medium::Medium;
    bool write(uint32_t lin, uint32_t bytes) override { return copy(lin, bytes, true); }
    bool read(uint32_t lin, uint32_t bytes) override { return copy(lin, bytes, false); }
    void release() override {
        Regs r;
        r.dx = x_.c.handle;
        x_.m.intr(EMS_INTERRUPT, (r.ax = 0x4500, r));
    }
    bool finish_writing() override {
        Regs r;
        r.ax = 0x4400;
        r.bx = 0xFFFF;
        r.dx = x_.c.handle;
        x_.m.intr(EMS_INTERRUPT, r);  // unmapped; the answer does not matter
        page_ = -1;
        offset_ = 0;
        return true;
    }

  private:
    bool copy(uint32_t lin, uint32_t bytes, bool out) {
        const uint32_t page_bytes = EMS_PAGE_PARAGRAPHS * 16u;
        while (bytes) {
            if (page_ < 0 || offset_ == page_bytes) {
                Regs r;
                r.ax = 0x4400;
                r.bx = static_cast<uint16_t>(++page_);
                r.dx = x_.c.handle;
                x_.m.intr(EMS_INTERRUPT, r);
                if (r.ah() != 0) return false;
                offset_ = 0;
            }
            uint32_t n = std::min(bytes, page_bytes - offset_);
            uint8_t* frame = x_.m.mem(x_.c.ems_frame, 0) + offset_;
            if (out)
                std::memcpy(frame, x_.m.mem(lin), n);
            else
                std::memcpy(x_.m.mem(lin), frame, n);
            offset_ += n;
            lin += n;
            bytes -= n;
        }
        return true;
    }
    int page_ = -1;
    uint32_t offset_ = 0;
};

class XmsMedium : public Medium {
  public:
    using Medium::Medium;
    bool write(uint32_t lin, uint32_t bytes) override { return move(lin, bytes, true); }
    bool read(uint32_t lin, uint32_t bytes) override { return move(lin, bytes, false); }
    void release() override {
        Regs r;
        r.set_ah(0x0A);
        r.dx = x_.c.handle;
        x_.m.call_far(x_.c.xms_entry_seg, x_.c.xms_entry_off, r);
    }
    bool finish_writing() override {
        offset_ = 0;
        return true;
    }

  private:
    // One driver move between conventional memory and the block.
    bool move(uint32_t lin, uint32_t bytes, bool out) {
        uint32_t conventional = (static_cast<uint32_t>(lin >> 4) << 16) | (lin & 0xF);
        uint16_t rec = resident_area::MOVE;
        x_.m.poke32(x_.psp, rec + 0, bytes);
        x_.m.poke16(x_.psp, rec + 4, out ? 0 : x_.c.handle);
        x_.m.poke32(x_.psp, rec + 6, out ? conventional : offset_);
        x_.m.poke16(x_.psp, rec + 10, out ? x_.c.handle : 0);
        x_.m.poke32(x_.psp, rec + 12, out ? offset_ : conventional);
        Regs r;
        r.set_ah(0x0B);
        r.ds = x_.psp;
        r.si = rec;
        if (!x_.m.call_far(x_.c.xms_entry_seg, x_.c.xms_entry_off, r) || r.ax != 1) return false;
        offset_ += bytes;
        return true;
    }
    uint32_t offset_ = 0;
};

class FileMedium : public Medium {
  public:
    using Medium::Medium;
    bool write(uint32_t lin, uint32_t bytes) override {
        return pieces(lin, bytes, dos_fn::WRITE_HANDLE);
    }
    bool read(uint32_t lin, uint32_t bytes) override {
        return pieces(lin, bytes, dos_fn::READ_HANDLE);
    }
    void release() override {
        if (open_) close();
        Regs r;
        r.ds = x_.psp;
        r.dx = resident_area::CONTROL_NAME;
        x_.dos(dos_fn::DELETE_FILE, r);
    }
    bool finish_writing() override { return close(); }
    bool open_for_reading() override {
        Regs r;
        r.ds = x_.psp;
        r.dx = resident_area::CONTROL_NAME;
        Regs a = x_.dos(dos_fn::OPEN_FILE, dos_al::OPEN_READ, r);
        if (a.carry) return false;
        x_.c.handle = a.ax;
        open_ = true;
        return true;
    }

  private:
    bool close() {
        open_ = false;
        Regs r;
        r.bx = x_.c.handle;
        return !x_.dos(dos_fn::CLOSE_HANDLE, r).carry;
    }
    // 32 KB at a time; the whole rest when less than 36 KB remain.
    bool pieces(uint32_t lin, uint32_t bytes, uint8_t fn) {
        while (bytes) {
            uint32_t paragraphs = bytes / 16;
            uint32_t n = (paragraphs < FILE_WHOLE_REST) ? bytes : FILE_PIECE * 16u;
            Regs r;
            r.bx = x_.c.handle;
            r.cx = static_cast<uint16_t>(n);
            r.ds = static_cast<uint16_t>(lin >> 4);
            r.dx = static_cast<uint16_t>(lin & 0xF);
            Regs a = x_.dos(fn, r);
            if (a.carry || a.ax != n) return false;
            lin += n;
            bytes -= n;
        }
        return true;
    }
    bool open_ = true;  // from its creation on
};

}  // namespace

std::unique_ptr<Medium> medium_for(SwappedDoor& x) {
    switch (x.c.method) {
        case SWAP_EMS: return std::make_unique<EmsMedium>(x);
        case SWAP_XMS: return std::make_unique<XmsMedium>(x);
        case SWAP_FILE: return std::make_unique<FileMedium>(x);
        default: return nullptr;
    }
}

bool try_ems(SwappedDoor& x) {
    Regs v = x.dos(dos_fn::GET_VECTOR, EMS_INTERRUPT, {});
    if (std::memcmp(x.m.mem(v.es, 10), "EMMXXXX0", 8) != 0) return false;
    Regs r;
    r.ax = 0x4000;
    x.m.intr(EMS_INTERRUPT, r);
    if (r.ah() != 0) return false;
    r = {};
    r.ax = 0x4600;
    x.m.intr(EMS_INTERRUPT, r);
    if (r.ah() != 0 || r.al() < 0x30) return false;
    r = {};
    r.ax = 0x4100;
    x.m.intr(EMS_INTERRUPT, r);
    if (r.ah() != 0) return false;
    x.c.ems_frame = r.bx;
    r = {};
    r.ax = 0x4300;
    r.bx = static_cast<uint16_t>((x.c.total_paragraphs + EMS_PAGE_PARAGRAPHS - 1) /
                                 EMS_PAGE_PARAGRAPHS);
    x.m.intr(EMS_INTERRUPT, r);
    if (r.ah() != 0) return false;
    x.c.handle = r.dx;
    return true;
}

bool try_xms(SwappedDoor& x) {
    Regs r;
    r.ax = 0x4300;
    x.m.intr(0x2F, r);
    if (r.al() != 0x80) return false;
    r = {};
    r.ax = 0x4310;
    x.m.intr(0x2F, r);
    x.c.xms_entry_seg = r.es;
    x.c.xms_entry_off = r.bx;
    Regs a;
    a.set_ah(0x09);
    a.dx = static_cast<uint16_t>((x.c.total_paragraphs + 63) / 64);
    if (!x.m.call_far(r.es, r.bx, a) || a.ax != 1) return false;
    x.c.handle = a.dx;
    return true;
}

bool try_file(SwappedDoor& x, uint16_t flags, const Text& name) {
    uint16_t seg, off;
    // Room for the unique name DOS appends.
    std::string n(name.view());
    x.e.put_name(n, Exec::SCRATCH_NAME_A, seg, off);
    Regs r;
    r.ds = seg;
    r.dx = off;
    r.cx = (flags & EXEC_FILE_HIDDEN) ? platform::ATTR_HIDDEN : 0;
    Regs a = x.dos((flags & EXEC_FILE_UNIQUE) ? dos_fn::CREATE_UNIQUE : dos_fn::CREATE_FILE, r);
    if (a.carry) return false;
    x.c.handle = a.ax;
    std::string full;
    for (uint32_t at = Machine::linear(seg, off); x.m.read8(at) && full.size() < 80; ++at)
        full.push_back(static_cast<char>(x.m.read8(at)));
    x.c.swap_file = std::string_view(full);
    auto give_up = [&] {
        Regs c;
        c.bx = x.c.handle;
        x.dos(dos_fn::CLOSE_HANDLE, c);
        x.e.put_name(full, Exec::SCRATCH_NAME_A, seg, off);
        Regs d;
        d.ds = seg;
        d.dx = off;
        x.dos(dos_fn::DELETE_FILE, d);
        return false;
    };
    bool reserve = !(flags & EXEC_FILE_NO_RESERVE);
    if (reserve && (flags & EXEC_FILE_NO_RESERVE_ON_NETWORK)) {
        Regs q;
        q.bx = x.c.handle;
        Regs remote = x.dos(dos_fn::IOCTL, dos_al::IOCTL_HANDLE_IS_REMOTE, q);
        if (!remote.carry && (remote.dx & 0x8000)) reserve = false;
    }
    if (reserve) {
        uint32_t last = x.c.total_paragraphs * 16u - 1;
        Regs s;
        s.bx = x.c.handle;
        s.cx = static_cast<uint16_t>(last >> 16);
        s.dx = static_cast<uint16_t>(last);
        if (x.dos(dos_fn::SEEK_HANDLE, dos_al::SEEK_FROM_START, s).carry) return give_up();
        x.e.put_name("", Exec::SCRATCH_NAME_B, seg, off);
        Regs w;
        w.bx = x.c.handle;
        w.cx = 1;
        w.ds = seg;
        w.dx = off;
        Regs wrote = x.dos(dos_fn::WRITE_HANDLE, w);
        if (wrote.carry || wrote.ax != 1) return give_up();
        Regs back;
        back.bx = x.c.handle;
        if (x.dos(dos_fn::SEEK_HANDLE, dos_al::SEEK_FROM_START, back).carry) return give_up();
    }
    return true;
}

}  // namespace exec
