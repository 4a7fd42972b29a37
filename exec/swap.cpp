#include "exec/swap.hpp"

#include <algorithm>
#include <cstring>

#include "exec/swap_media.hpp"

namespace exec {

using platform::Machine;
using platform::Psp;
using platform::Regs;
namespace dos_fn = platform::dos_fn;
namespace dos_al = platform::dos_al;

namespace {

// Where the resident code's image lies in the program, from the PSP.
constexpr uint16_t CODE_SOURCE_PARAGRAPHS = 0x100;

constexpr uint8_t RESULT_FATAL_EXIT = 255;

uint16_t mcb_size(Machine& m, uint16_t mcb) {
    return m.peek16(mcb, 3);
}
uint16_t mcb_owner(Machine& m, uint16_t mcb) {
    return m.peek16(mcb, 1);
}
char mcb_type(Machine& m, uint16_t mcb) {
    return static_cast<char>(m.peek8(mcb, 0));
}
bool is_further(const SwappedDoor& x, uint16_t mcb) {
    return mcb_owner(x.m, mcb) == x.psp && mcb != x.c.main_mcb && mcb != x.c.kept_env_mcb;
}

void write_control(SwappedDoor& x) {
    uint16_t at = resident_area::CONTROL;
    x.m.poke16(x.psp, at + 0, x.c.xms_entry_off);
    x.m.poke16(x.psp, at + 2, x.c.xms_entry_seg);
    x.m.poke16(x.psp, at + 4, x.c.first_further_mcb);
    x.m.poke16(x.psp, at + 6, x.c.main_mcb);
    x.m.poke16(x.psp, at + 8, x.c.env_mcb);
    x.m.poke16(x.psp, at + 10, x.c.kept_env_mcb);
    x.m.poke16(x.psp, at + 12, x.c.ems_frame);
    x.m.poke16(x.psp, at + 14, x.c.handle);
    x.m.poke16(x.psp, at + 16, x.c.further_count);
    x.m.poke8(x.psp, at + 18, static_cast<uint8_t>(x.c.method));
    std::string_view name = x.c.swap_file.view().substr(0, 80);
    for (size_t i = 0; i < name.size(); ++i)
        x.m.poke8(x.psp, static_cast<uint16_t>(resident_area::CONTROL_NAME + i), name[i]);
    x.m.poke8(x.psp, static_cast<uint16_t>(resident_area::CONTROL_NAME + name.size()), 0);
}

SwappedDoor context(Exec& e) {
    uint16_t psp = e.dos(dos_fn::GET_PSP_62).bx;
    return SwappedDoor{e, e.machine(), psp, e.swap};
}

}  // namespace

int prepare_swap(Exec& e, uint16_t flags, const Text& name) {
    SwappedDoor x = context(e);
    Machine& m = x.m;
    SwapControl& c = x.c;
    c = SwapControl{};
    c.main_mcb = static_cast<uint16_t>(x.psp - 1);
    uint16_t env = Psp(m, x.psp).environment();
    c.env_mcb = env ? static_cast<uint16_t>(env - 1) : 0;
    if (flags & EXEC_KEEP_ENVIRONMENT) c.kept_env_mcb = c.env_mcb;
    if (CODE_SOURCE_PARAGRAPHS <= RESIDENT_PARAGRAPHS) return -2;

    Regs lists = x.dos(dos_fn::LIST_OF_LISTS);
    uint16_t mcb = m.peek16(lists.es, static_cast<uint16_t>(lists.bx - 2));
    if (mcb_type(m, mcb) != 'M') mcb = c.main_mcb;
    c.total_paragraphs = mcb_size(m, c.main_mcb) - RESIDENT_PARAGRAPHS;
    for (int guard = 0; guard < 0x10000; ++guard) {
        char type = mcb_type(m, mcb);
        if (type != 'M' && type != 'Z') break;
        if (is_further(x, mcb)) {
            if (!c.further_count++) c.first_further_mcb = mcb;
            c.total_paragraphs += mcb_size(m, mcb) + 2u;
        }
        if (type == 'Z') break;
        mcb = static_cast<uint16_t>(mcb + mcb_size(m, mcb) + 1);
    }

    const int order_ems_first[] = {SWAP_EMS, SWAP_XMS, SWAP_FILE};
    const int order_xms_first[] = {SWAP_XMS, SWAP_EMS, SWAP_FILE};
    for (int method : (flags & EXEC_XMS_FIRST) ? order_xms_first : order_ems_first) {
        if (!(flags & method)) continue;
        bool ok = method == SWAP_EMS   ? try_ems(x)
                  : method == SWAP_XMS ? try_xms(x)
                                       : try_file(x, flags, name);
        if (ok) {
            c.method = static_cast<int8_t>(method);
            return method;
        }
    }
    return -1;
}

void release_swap(Exec& e) {
    SwappedDoor x = context(e);
    if (x.c.method == SWAP_FILE) write_control(x);  // the name the file reader deletes
    if (auto medium = medium_for(x)) medium->release();
    x.c.method = 0;
}

namespace {

// The header in front of a further block.
void put_header(SwappedDoor& x, uint16_t at, uint16_t mcb, uint16_t data_offset, uint16_t saved,
                uint16_t following) {
    x.m.poke16(x.psp, at + block_header::MCB, mcb);
    x.m.poke16(x.psp, at + block_header::SIZE, mcb_size(x.m, mcb));
    x.m.poke16(x.psp, at + block_header::DATA_OFFSET, data_offset);
    x.m.poke16(x.psp, at + block_header::SAVED, saved);
    x.m.poke16(x.psp, at + block_header::FOLLOWING, following);
    for (uint16_t i = 10; i < block_header::BYTES; ++i) x.m.poke8(x.psp, at + i, 0);
}

// The door's further blocks in chain order, or 0x0501.
uint16_t further_blocks(SwappedDoor& x, std::vector<uint16_t>& blocks) {
    uint16_t mcb = x.c.first_further_mcb;
    while (blocks.size() < x.c.further_count) {
        char type = mcb_type(x.m, mcb);
        if (type != 'M' && type != 'Z') return RESULT_CHAIN_BROKEN;
        if (is_further(x, mcb)) blocks.push_back(mcb);
        if (blocks.size() == x.c.further_count) break;
        if (type != 'M') return RESULT_CHAIN_BROKEN;
        mcb = static_cast<uint16_t>(mcb + mcb_size(x.m, mcb) + 1);
    }
    return 0;
}

uint16_t swap_out(SwappedDoor& x, Medium& out) {
    std::vector<uint16_t> blocks;
    if (uint16_t e = further_blocks(x, blocks)) return e;
    uint16_t main_size = mcb_size(x.m, x.c.main_mcb);
    put_header(x, resident_area::MAIN_HEADER, x.c.main_mcb, MAIN_DATA_OFFSET,
               static_cast<uint16_t>(main_size - RESIDENT_PARAGRAPHS), x.c.further_count);
    auto write_next_header = [&](size_t i) {
        if (i >= blocks.size()) return true;
        uint16_t size = mcb_size(x.m, blocks[i]);
        put_header(x, resident_area::HEADER, blocks[i], 0, static_cast<uint16_t>(size + 1),
                   static_cast<uint16_t>(blocks.size() - i - 1));
        return out.write(x.lin(resident_area::HEADER), block_header::BYTES);
    };
    if (!out.write(Machine::linear(x.c.main_mcb, MAIN_DATA_OFFSET),
                   (main_size - RESIDENT_PARAGRAPHS) * 16u) ||
        !write_next_header(0))
        return RESULT_SWAP_OUT_FAILED;
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (!out.write(Machine::linear(blocks[i], 0), (mcb_size(x.m, blocks[i]) + 1u) * 16u) ||
            !write_next_header(i + 1))
            return RESULT_SWAP_OUT_FAILED;
    }
    if (!out.finish_writing()) return RESULT_SWAP_OUT_FAILED;
    return 0;
}

// Makes a free block of size paragraphs whose MCB sits at seg, starting the
// walk at from; false when the chain there does not allow it.
bool recreate_block(SwappedDoor& x, uint16_t& from, uint16_t seg, uint16_t size) {
    Machine& m = x.m;
    uint16_t b = from;
    for (;;) {
        char type = mcb_type(m, b);
        if (type != 'M' && type != 'Z') return false;
        uint32_t end = b + mcb_size(m, b);  // last paragraph of the block
        if (seg >= b && seg <= end) break;
        if (type == 'Z') return false;
        b = static_cast<uint16_t>(end + 1);
    }
    if (b < seg) {  // seg lies inside: split so that an MCB starts there
        if (mcb_owner(m, b) != 0) return false;
        uint32_t end = b + mcb_size(m, b);
        m.poke8(seg, 0, m.peek8(b, 0));
        m.poke16(seg, 1, 0);
        m.poke16(seg, 3, static_cast<uint16_t>(end - seg));
        m.poke8(b, 0, 'M');
        m.poke16(b, 3, static_cast<uint16_t>(seg - b - 1));
    }
    if (mcb_owner(m, seg) != 0) return false;
    while (mcb_size(m, seg) < size) {
        if (mcb_type(m, seg) != 'M') return false;
        uint16_t next = static_cast<uint16_t>(seg + mcb_size(m, seg) + 1);
        char nt = mcb_type(m, next);
        if ((nt != 'M' && nt != 'Z') || mcb_owner(m, next) != 0) return false;
        m.poke16(seg, 3, static_cast<uint16_t>(mcb_size(m, seg) + mcb_size(m, next) + 1));
        m.poke8(seg, 0, static_cast<uint8_t>(nt));
    }
    if (mcb_size(m, seg) > size) {
        uint16_t rest = static_cast<uint16_t>(seg + size + 1);
        m.poke8(rest, 0, m.peek8(seg, 0));
        m.poke16(rest, 1, 0);
        m.poke16(rest, 3, static_cast<uint16_t>(mcb_size(m, seg) - size - 1));
        m.poke8(seg, 0, 'M');
        m.poke16(seg, 3, size);
    }
    if (seg == x.c.env_mcb) Psp(m, x.psp).set_environment(static_cast<uint16_t>(seg + 1));
    from = seg;
    return true;
}

// Brings the door back from the medium; false on any failure.
bool swap_in(SwappedDoor& x, Medium& in) {
    uint16_t main_saved = x.m.peek16(x.psp, resident_area::MAIN_HEADER + block_header::SAVED);
    uint16_t count = x.m.peek16(x.psp, resident_area::MAIN_HEADER + block_header::FOLLOWING);
    if (!in.read(Machine::linear(x.c.main_mcb, MAIN_DATA_OFFSET), main_saved * 16u)) return false;
    uint16_t from = x.c.first_further_mcb;
    for (uint16_t i = 0; i < count; ++i) {
        if (!in.read(x.lin(resident_area::HEADER), block_header::BYTES)) return false;
        uint16_t seg = x.m.peek16(x.psp, resident_area::HEADER + block_header::MCB);
        uint16_t size = x.m.peek16(x.psp, resident_area::HEADER + block_header::SIZE);
        uint16_t saved = x.m.peek16(x.psp, resident_area::HEADER + block_header::SAVED);
        if (!recreate_block(x, from, seg, size)) return false;
        if (!in.read(Machine::linear(seg, 0), saved * 16u)) return false;
    }
    return true;
}

void put_resident_code(SwappedDoor& x) {
    // The resident part's image: the method's reader, then the common part.
    static const char TAG[] = "VORLIX 2.66 resident ";
    for (uint16_t i = 0; i < resident_area::METHOD_CODE_BYTES + resident_area::COMMON_CODE_BYTES;
         ++i) {
        uint8_t b = static_cast<uint8_t>(TAG[i % (sizeof TAG - 1)]);
        if (i < resident_area::METHOD_CODE_BYTES) b = static_cast<uint8_t>(b ^ (x.c.method & 0x7F));
        x.m.poke8(x.psp, static_cast<uint16_t>(resident_area::CODE + i), b);
    }
    write_control(x);
}

struct HandleSave {
    uint16_t count;
    uint32_t pointer;
};

// The door's handle table, its count and pointer as prepare_psp set them aside.
void put_back_handle_table(Machine& m, Psp prefix) {
    const uint16_t psp = prefix.segment();
    for (uint16_t i = 0; i < Psp::HANDLE_SLOTS; ++i)
        prefix.set_handle(i, m.peek8(psp, resident_area::HANDLES + i));
    prefix.set_handle_count(m.peek16(psp, resident_area::HANDLE_COUNT));
    prefix.set_handle_table(m.peek16(psp, resident_area::HANDLE_POINTER + 2),
                            m.peek16(psp, resident_area::HANDLE_POINTER));
}

// The door's handle table, its count and pointer set aside; the table as
// the child inherits it: the first five handles, the rest closed.
void set_handle_table_aside(SwappedDoor& x, Psp prefix) {
    Machine& m = x.m;
    const uint16_t psp = x.psp;
    uint16_t count = prefix.handle_count();
    uint16_t toff = prefix.handle_table_offset(), tseg = prefix.handle_table_segment();
    for (uint16_t i = 0; i < Psp::HANDLE_SLOTS; ++i)
        m.poke8(psp, resident_area::HANDLES + i, prefix.handle(i));
    m.poke16(psp, resident_area::HANDLE_COUNT, count);
    m.poke16(psp, resident_area::HANDLE_POINTER, toff);
    m.poke16(psp, resident_area::HANDLE_POINTER + 2, tseg);
    prefix.set_handle_count(Psp::HANDLE_SLOTS);
    bool new_dos = x.e.dos_major > 3 || (x.e.dos_major == 3 && x.e.dos_minor >= 33);
    if (new_dos && !prefix.built_in_table()) {
        for (uint16_t i = 0; i < 5; ++i)
            prefix.set_handle(i, m.peek8(tseg, static_cast<uint16_t>(toff + i)));
        prefix.use_built_in_table();
    }
    for (uint16_t i = 5; i < Psp::HANDLE_SLOTS; ++i) prefix.set_handle(i, Psp::NO_FILE);
}

// The standard streams redirected for the child, each previous one kept as
// a duplicate. Unless kept, its end undoes it all: the previous streams and
// the door's handle table come back.
class RedirectedStreams {
  public:
    RedirectedStreams(SwappedDoor& x, Psp prefix) : x_(x), prefix_(prefix) {}
    ~RedirectedStreams() {
        if (kept_) return;
        for (uint16_t h = 0; h < 3; ++h) {
            if (duplicates[h] == 0xFFFF) continue;
            Regs f;
            f.bx = duplicates[h];
            f.cx = h;
            x_.dos(dos_fn::FORCE_DUPLICATE, f);
            Regs c;
            c.bx = duplicates[h];
            x_.dos(dos_fn::CLOSE_HANDLE, c);
        }
        put_back_handle_table(x_.m, prefix_);
    }
    RedirectedStreams(const RedirectedStreams&) = delete;
    RedirectedStreams& operator=(const RedirectedStreams&) = delete;

    // 0, or the result for the first stream that cannot be redirected.
    uint16_t redirect(const Redirections& redirections) {
        const uint32_t names[3] = {redirections.input, redirections.output, redirections.error};
        for (uint16_t h = 0; h < 3; ++h)
            if (names[h])
                if (uint16_t err = redirect(h, x_.e.heap_text(names[h]))) return err;
        return 0;
    }
    void keep() { kept_ = true; }

    uint16_t duplicates[3] = {0xFFFF, 0xFFFF, 0xFFFF};

  private:
    uint16_t redirect(uint16_t h, const Text& text) {
        std::string name(text.view());
        bool append = h > 0 && !name.empty() && name[0] == '>';
        if (append) name.erase(0, 1);
        uint16_t seg, off;
        x_.e.put_name(name, Exec::SCRATCH_NAME_A, seg, off);
        Regs r;
        r.ds = seg;
        r.dx = off;
        Regs o;
        if (h == 0) {
            o = x_.dos(dos_fn::OPEN_FILE, dos_al::OPEN_READ, r);
        } else if (append) {
            o = x_.dos(dos_fn::OPEN_FILE, dos_al::OPEN_READ_WRITE, r);
            if (o.carry) o = x_.dos(dos_fn::CREATE_FILE, r);
            if (!o.carry) {
                Regs s;
                s.bx = o.ax;
                x_.dos(dos_fn::SEEK_HANDLE, dos_al::SEEK_FROM_END, s);
            }
        } else {
            r.cx = 0;
            o = x_.dos(dos_fn::CREATE_FILE, r);
        }
        if (o.carry) return static_cast<uint16_t>(RESULT_BAD_REDIRECTION + o.ax);
        Regs d;
        d.bx = h;
        Regs dup = x_.dos(dos_fn::DUPLICATE_HANDLE, d);
        if (dup.carry) return static_cast<uint16_t>(RESULT_BAD_REDIRECTION + dup.ax);
        duplicates[h] = dup.ax;
        Regs f;
        f.bx = o.ax;
        f.cx = h;
        Regs forced = x_.dos(dos_fn::FORCE_DUPLICATE, f);
        Regs c;
        c.bx = o.ax;
        x_.dos(dos_fn::CLOSE_HANDLE, c);
        if (forced.carry) return static_cast<uint16_t>(RESULT_BAD_REDIRECTION + forced.ax);
        return 0;
    }

    SwappedDoor& x_;
    Psp prefix_;
    bool kept_ = false;
};

// The duplicates and the table entries 5-10 hidden from the child.
void hide_from_child(SwappedDoor& x, Psp prefix, const uint16_t (&duplicates)[3]) {
    for (uint16_t h = 0; h < 3; ++h)
        x.m.poke16(x.psp, static_cast<uint16_t>(resident_area::DUPLICATES + 2 * h),
                   duplicates[h]);
    for (uint16_t i = 0; i < 6; ++i) {
        x.m.poke8(x.psp, static_cast<uint16_t>(resident_area::HIDDEN + i),
                  prefix.handle(static_cast<uint16_t>(5 + i)));
        prefix.set_handle(static_cast<uint16_t>(5 + i), Psp::NO_FILE);
    }
}

// The EXEC parameter block, the tail and the file control blocks.
void put_parameter_block(SwappedDoor& x, const Text& parameters, int method,
                         const EnvironmentBlock& env) {
    Machine& m = x.m;
    const uint16_t psp = x.psp;
    uint16_t env_seg = 0;
    if (env.at) env_seg = method > 0 ? static_cast<uint16_t>(psp + RESIDENT_PARAGRAPHS)
                                     : static_cast<uint16_t>(env.at >> 4);
    std::string_view tail = parameters.view().substr(0, 126);
    m.poke8(psp, resident_area::TAIL, static_cast<uint8_t>(tail.size()));
    for (size_t i = 0; i < tail.size(); ++i)
        m.poke8(psp, static_cast<uint16_t>(resident_area::TAIL + 1 + i), tail[i]);
    m.poke8(psp, static_cast<uint16_t>(resident_area::TAIL + 1 + tail.size()), '\r');
    m.poke16(psp, resident_area::PARAM_BLOCK + 0, env_seg);
    m.poke16(psp, resident_area::PARAM_BLOCK + 2, resident_area::TAIL);
    m.poke16(psp, resident_area::PARAM_BLOCK + 4, psp);
    m.poke16(psp, resident_area::PARAM_BLOCK + 6, resident_area::FCB1);
    m.poke16(psp, resident_area::PARAM_BLOCK + 8, psp);
    m.poke16(psp, resident_area::PARAM_BLOCK + 10, resident_area::FCB2);
    m.poke16(psp, resident_area::PARAM_BLOCK + 12, psp);
    Regs p1;
    p1.ds = psp;
    p1.si = resident_area::TAIL + 1;
    p1.es = psp;
    p1.di = resident_area::FCB1;
    Regs after = x.dos(dos_fn::PARSE_FILE_NAME, dos_al::PARSE_SKIP_SEPARATORS, p1);
    Regs p2;
    p2.ds = psp;
    p2.si = after.si;
    p2.es = psp;
    p2.di = resident_area::FCB2;
    x.dos(dos_fn::PARSE_FILE_NAME, dos_al::PARSE_SKIP_SEPARATORS, p2);
}

// The PSP made ready: the handle table as the child inherits it, the
// redirections, the EXEC parameter block, the command tail, the path.
uint16_t prepare_psp(SwappedDoor& x, const Text& program, const Text& parameters, int method,
                     const EnvironmentBlock& env, const Redirections& redirections) {
    Psp prefix(x.m, x.psp);
    set_handle_table_aside(x, prefix);
    RedirectedStreams streams(x, prefix);
    if (uint16_t err = streams.redirect(redirections)) return err;
    streams.keep();
    hide_from_child(x, prefix, streams.duplicates);
    put_parameter_block(x, parameters, method, env);
    // The door's own command tail is empty meanwhile.
    x.m.poke8(x.psp, Psp::TAIL, 0);
    x.m.poke8(x.psp, Psp::TAIL + 1, '\r');
    std::string_view path = program.view().substr(0, 80);
    for (size_t i = 0; i < path.size(); ++i)
        x.m.poke8(x.psp, static_cast<uint16_t>(resident_area::PATH + i), path[i]);
    x.m.poke8(x.psp, static_cast<uint16_t>(resident_area::PATH + path.size()), 0);
    return 0;
}

void iret(void*, Regs&) {}

}  // namespace

namespace {

// The resident area's bytes kept in the door's own memory; put back at the
// end of the scope.
class ResidentAreaKept {
  public:
    explicit ResidentAreaKept(SwappedDoor& x) : x_(x) {
        std::memcpy(x_.m.mem(x_.e.resident_copy), x_.m.mem(x_.psp, RESIDENT_SAVE_OFFSET),
                    RESIDENT_SAVE_BYTES);
    }
    ~ResidentAreaKept() {
        std::memcpy(x_.m.mem(x_.psp, RESIDENT_SAVE_OFFSET), x_.m.mem(x_.e.resident_copy),
                    RESIDENT_SAVE_BYTES);
    }
    ResidentAreaKept(const ResidentAreaKept&) = delete;
    ResidentAreaKept& operator=(const ResidentAreaKept&) = delete;

  private:
    SwappedDoor& x_;
};

// All of the door's memory but the resident area (and, when swapping, the
// environment copied behind it) given back to DOS.
void give_up_memory(SwappedDoor& x, int method, const EnvironmentBlock& env) {
    Machine& m = x.m;
    const uint16_t psp = x.psp;
    bool swapping = method > 0;
    if (swapping || method == SWAP_RUN_AND_END) {
        uint16_t keep = RESIDENT_PARAGRAPHS;
        if (swapping && env.at) {
            std::memmove(m.mem(static_cast<uint16_t>(psp + RESIDENT_PARAGRAPHS), 0), m.mem(env.at),
                         env.size);
            keep = static_cast<uint16_t>(keep + ((env.size + 1) / 2 + 7) / 8);
        }
        Regs r;
        r.es = psp;
        r.bx = keep;
        x.dos(dos_fn::RESIZE_MEMORY, r);
    }
    if (swapping) {
        std::vector<uint16_t> blocks;
        further_blocks(x, blocks);
        for (uint16_t mcb : blocks) {
            Regs r;
            r.es = static_cast<uint16_t>(mcb + 1);
            x.dos(dos_fn::FREE_MEMORY, r);
            if (mcb == x.c.env_mcb) Psp(m, psp).set_environment(0);
        }
    }
}

// The child run from the resident area; its word and carry kept there.
void run_child(SwappedDoor& x) {
    Regs run;
    run.ds = x.psp;
    run.dx = resident_area::PATH;
    run.es = x.psp;
    run.bx = resident_area::PARAM_BLOCK;
    Regs ran = x.dos(dos_fn::EXEC, dos_al::EXEC_LOAD_AND_RUN, run);
    x.m.poke16(x.psp, resident_area::RESULT, ran.ax);
    x.m.poke16(x.psp, resident_area::RESULT + 2, ran.carry ? 1 : 0);
}

// The table entries hidden from the child and the previous standard
// streams back.
void put_back_streams(SwappedDoor& x) {
    Machine& m = x.m;
    const uint16_t psp = x.psp;
    for (uint16_t i = 0; i < 6; ++i)
        Psp(m, psp).set_handle(static_cast<uint16_t>(5 + i),
                               m.peek8(psp, static_cast<uint16_t>(resident_area::HIDDEN + i)));
    for (uint16_t h = 0; h < 3; ++h) {
        uint16_t dup = m.peek16(psp, static_cast<uint16_t>(resident_area::DUPLICATES + 2 * h));
        if (dup == 0xFFFF) continue;
        Regs f;
        f.bx = dup;
        f.cx = h;
        x.dos(dos_fn::FORCE_DUPLICATE, f);
        Regs cl;
        cl.bx = dup;
        x.dos(dos_fn::CLOSE_HANDLE, cl);
    }
}

// The main block grown back and the door read in from the medium; the
// process ends when it cannot come back.
void come_back(SwappedDoor& x, int method, Medium& medium, uint16_t main_size) {
    Regs grow;
    grow.es = x.psp;
    grow.bx = main_size;
    if (x.dos(dos_fn::RESIZE_MEMORY, grow).carry) x.end_process(RESULT_FATAL_EXIT);
    if (!medium.open_for_reading()) {
        medium.release();
        x.end_process(RESULT_FATAL_EXIT);
    }
    if (!swap_in(x, medium)) {
        medium.release();
        x.end_process(method == SWAP_XMS ? 0 : RESULT_FATAL_EXIT);
    }
    medium.release();
}

}  // namespace

uint16_t spawn_swapped(Exec& e, int method, const Text& program, const Text& parameters,
                       const EnvironmentBlock& env, const Redirections& redirections) {
    SwappedDoor x = context(e);
    Machine& m = x.m;
    SwapControl& c = x.c;
    const uint16_t psp = x.psp;
    if (CODE_SOURCE_PARAGRAPHS <= RESIDENT_PARAGRAPHS) return RESULT_SWAP_PREPARATION + 2;
    bool swapping = method > 0;
    if (swapping && method != SWAP_EMS && method != SWAP_XMS && method != SWAP_FILE)
        return RESULT_BAD_METHOD;
    if (!swapping) {
        c = SwapControl{};
        c.main_mcb = static_cast<uint16_t>(psp - 1);
        c.method = static_cast<int8_t>(method);
    }

    bool failed;
    uint16_t word;
    {
        ResidentAreaKept area(x);
        std::unique_ptr<Medium> medium = medium_for(x);
        if (swapping) {
            write_control(x);
            if (uint16_t err = swap_out(x, *medium)) {
                medium->release();
                return err;
            }
        }
        put_resident_code(x);
        if (uint16_t err = prepare_psp(x, program, parameters, method, env, redirections)) {
            if (swapping) medium->release();
            return err;
        }
        VectorForScope divide_error(m, 0, {&iret, nullptr});

        // From here on only the resident area is the door's.
        uint16_t main_size = mcb_size(m, c.main_mcb);
        give_up_memory(x, method, env);
        run_child(x);
        put_back_streams(x);
        if (method == SWAP_RUN_AND_END)
            x.end_process(static_cast<uint8_t>(x.dos(dos_fn::CHILD_RETURN_CODE).ax));
        if (swapping) come_back(x, method, *medium, main_size);

        // Back in the door.
        put_back_handle_table(m, Psp(m, psp));
        failed = m.peek16(psp, resident_area::RESULT + 2) != 0;
        word = m.peek16(psp, resident_area::RESULT);
    }
    c.method = 0;
    if (failed) return static_cast<uint16_t>(RESULT_EXEC_FAILED + (word & 0xFF));
    return x.dos(dos_fn::CHILD_RETURN_CODE).ax;
}

}  // namespace exec
