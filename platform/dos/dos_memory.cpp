// Conventional memory: the chain of memory control blocks, allocation, the
// environment, the program segment prefix and the set-up of the program.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/dos/dos.hpp"
#include "platform/dos/rtl.hpp"

namespace platform {

namespace {

// Used twice: as the program path behind the first process's environment, and as the COMSPEC value
// when the configured variables bring none.
constexpr std::string_view SHELL_PATH = "Z:\\COMMAND.COM";

}  // namespace

// Rebuilds the chain from nothing and leaves psp_ on a fresh command interpreter. What the old
// chain and PSP held has to be saved beforehand, as load_program does with the handles.
void Dos::init_memory() {
    // DOS's own data: the list of lists, whose word before it names the
    // first MCB; then DOS's block and one free block up to 640 KB.
    m_.poke16(DOS_DATA_SEG, LIST_OF_LISTS_OFF - 2, FIRST_MCB_SEG);
    // Bytes 5 to 15 of the header are cleared so that no stale name is left at bytes 8 to 15.
    auto put_mcb = [&](uint16_t seg, char type, uint16_t owner, uint16_t size) {
        m_.poke8(seg, 0, static_cast<uint8_t>(type));
        m_.poke16(seg, 1, owner);
        m_.poke16(seg, 3, size);
        for (uint16_t i = 5; i < 16; ++i) m_.poke8(seg, i, 0);
    };
    // A block's size leaves out its own one-paragraph header, hence the minus one here. The next
    // header is at seg + size + 1.
    put_mcb(FIRST_MCB_SEG, 'M', DOS_OWNER, dos_data_paragraphs() - 1);
    m_.poke8(FIRST_MCB_SEG, 8, 'S');
    m_.poke8(FIRST_MCB_SEG, 9, 'D');
    uint16_t free_seg = FIRST_MCB_SEG + dos_data_paragraphs();
    // The last block has to end exactly at MEMORY_TOP_SEG, since memory_chain reports any other
    // end as a damaged chain.
    put_mcb(free_seg, 'Z', 0, static_cast<uint16_t>(MEMORY_TOP_SEG - free_seg - 1));

    // The command interpreter that started the program: its environment
    // and PSP, so that a process with its standard handles exists from the
    // start.
    psp_ = 0;
    // The environment comes first because the PSP records its segment. Both blocks therefore start
    // with DOS as owner (psp_ is 0) and are handed to the new PSP once its segment is known.
    uint16_t env = 0, psp = 0;
    make_environment(DOS_OWNER, SHELL_PATH, env);
    allocate(0x10, psp);
    // The interpreter is its own parent, so the chain of parents ends here.
    build_psp(psp, env, static_cast<uint16_t>(psp + 0x10), psp, "");
    m_.poke16(static_cast<uint16_t>(env - 1), 1, psp);
    m_.poke16(static_cast<uint16_t>(psp - 1), 1, psp);
    const char name[] = "COMMAND";
    for (int i = 0; i < 7; ++i) m_.poke8(static_cast<uint16_t>(psp - 1), 8 + i, name[i]);
    psp_ = psp;
    dta_ = Machine::linear(psp, Psp::DEFAULT_DTA);
}

// Walks the headers from the first MCB up to the 'Z' block. On damage it returns the blocks read
// so far and sets ok to false; ok may be null.
std::vector<McbInfo> Dos::memory_chain(bool* ok) const {
    auto& m = const_cast<Machine&>(m_);
    std::vector<McbInfo> out;
    bool good = true;
    uint16_t seg = m.peek16(DOS_DATA_SEG, LIST_OF_LISTS_OFF - 2);
    for (int guard = 0; guard < 0x4000; ++guard) {
        McbInfo b{seg, static_cast<char>(m.peek8(seg, 0)), m.peek16(seg, 1), m.peek16(seg, 3)};
        if (b.type != 'M' && b.type != 'Z') {
            good = false;
            break;
        }
        out.push_back(b);
        // Added in 32 bits, so a corrupt size runs past MEMORY_TOP_SEG and is caught instead of
        // wrapping round to a low segment.
        uint32_t next = static_cast<uint32_t>(seg) + b.size + 1;
        if (b.type == 'Z') {
            if (next != MEMORY_TOP_SEG) good = false;
            break;
        }
        if (next >= MEMORY_TOP_SEG) {
            good = false;
            break;
        }
        seg = static_cast<uint16_t>(next);
    }
    if (ok) *ok = good;
    return out;
}

// First fit. On success out is the segment after the header and the result is 0. When no block is
// big enough, out holds the largest free size in paragraphs, which callers rely on; with a damaged
// chain it is 0.
uint16_t Dos::allocate(uint16_t paragraphs, uint16_t& out) {
    bool good;
    auto chain = memory_chain(&good);
    if (!good) {
        out = 0;
        return DOS_CHAIN_DESTROYED;
    }
    uint16_t largest = 0;
    for (size_t i = 0; i < chain.size(); ++i) {
        if (chain[i].owner != 0) continue;
        // Join the free blocks that follow, as DOS does while it searches.
        McbInfo& b = chain[i];
        size_t j = i + 1;
        uint32_t size = b.size;
        char type = b.type;
        // Each block swallowed also gives up its header, so free blocks of 10 and 20 paragraphs
        // join to 31. The type comes from the last one, which keeps the 'Z' if the run reaches the
        // end of the chain.
        while (type == 'M' && j < chain.size() && chain[j].owner == 0) {
            size += chain[j].size + 1u;
            type = chain[j].type;
            ++j;
        }
        // The join is written to memory even if the block then proves too small. The index moves
        // to the last block swallowed, whose header no longer counts; b still refers to the first.
        if (j > i + 1) {
            m_.poke8(b.seg, 0, static_cast<uint8_t>(type));
            m_.poke16(b.seg, 3, static_cast<uint16_t>(size));
            b.size = static_cast<uint16_t>(size);
            b.type = type;
            i = j - 1;
        }
        if (size < paragraphs) {
            largest = std::max<uint16_t>(largest, static_cast<uint16_t>(size));
            continue;
        }
        if (size > paragraphs) {  // split the rest off as a free block
            // With a header at 1000h, 100 paragraphs free and 40 wanted, the rest gets its header
            // at 1029h and a size of 59, as one paragraph goes to that header. A surplus of one
            // paragraph leaves a free block of size 0.
            uint16_t rest = static_cast<uint16_t>(b.seg + 1 + paragraphs);
            m_.poke8(rest, 0, static_cast<uint8_t>(type));
            m_.poke16(rest, 1, 0);
            m_.poke16(rest, 3, static_cast<uint16_t>(size - paragraphs - 1));
            for (uint16_t k = 5; k < 16; ++k) m_.poke8(rest, k, 0);
            // The rest has taken over the old type, so this block is no longer the last even if it
            // was 'Z'.
            m_.poke8(b.seg, 0, 'M');
            m_.poke16(b.seg, 3, paragraphs);
        }
        // The owner must not be 0, which marks a block as free; before any process exists DOS
        // stands in.
        m_.poke16(b.seg, 1, psp_ ? psp_ : DOS_OWNER);
        for (uint16_t k = 8; k < 16; ++k) m_.poke8(b.seg, k, 0);
        out = static_cast<uint16_t>(b.seg + 1);
        return 0;
    }
    out = largest;
    return DOS_INSUFFICIENT_MEMORY;
}

// Takes the segment that allocate returned, one above the header. Clearing the owner is enough,
// because neighbouring free blocks are joined later by allocate or resize.
uint16_t Dos::free_block(uint16_t seg) {
    bool good;
    auto chain = memory_chain(&good);
    auto it = std::find_if(chain.begin(), chain.end(),
                           [&](const McbInfo& b) { return b.seg + 1 == seg; });
    if (it == chain.end()) return good ? DOS_BAD_BLOCK : DOS_CHAIN_DESTROYED;
    m_.poke16(it->seg, 1, 0);
    return 0;
}

// Grows or shrinks a block in place and never moves it. If the room is too small the block stays
// as it was and largest tells how far it could grow; in all other cases largest is 0.
uint16_t Dos::resize(uint16_t seg, uint16_t paragraphs, uint16_t& largest) {
    bool good;
    auto chain = memory_chain(&good);
    auto it = std::find_if(chain.begin(), chain.end(),
                           [&](const McbInfo& b) { return b.seg + 1 == seg; });
    largest = 0;
    if (it == chain.end()) return good ? DOS_BAD_BLOCK : DOS_CHAIN_DESTROYED;
    // What the block can reach: itself and the free blocks right after it.
    uint32_t avail = it->size;
    char type = it->type;
    auto j = it + 1;
    while (type == 'M' && j != chain.end() && j->owner == 0) {
        avail += j->size + 1u;
        type = j->type;
        ++j;
    }
    if (avail < paragraphs) {
        largest = static_cast<uint16_t>(avail);
        return DOS_INSUFFICIENT_MEMORY;
    }
    // A block of 50 followed by a free one of 30 can reach 81. Growing it to 60 first takes all
    // 81, then the split below gives back a free block of 20.
    if (paragraphs > it->size) {  // take the free blocks in
        m_.poke8(it->seg, 0, static_cast<uint8_t>(type));
        m_.poke16(it->seg, 3, static_cast<uint16_t>(avail));
    } else {
        // When shrinking, the free blocks behind are left alone, so the reach and the type go back
        // to the block's own.
        avail = it->size;
        type = it->type;
    }
    if (avail > paragraphs) {
        uint16_t rest = static_cast<uint16_t>(it->seg + 1 + paragraphs);
        m_.poke8(rest, 0, static_cast<uint8_t>(type));
        m_.poke16(rest, 1, 0);
        m_.poke16(rest, 3, static_cast<uint16_t>(avail - paragraphs - 1));
        for (uint16_t k = 5; k < 16; ++k) m_.poke8(rest, k, 0);
        m_.poke8(it->seg, 0, 'M');
    }
    m_.poke16(it->seg, 3, paragraphs);
    return 0;
}

// Builds the strings, an empty string, a count word of 1 and the program's path, then copies them
// to a new block owned by owner. The room is in bytes, kept spare for set_program_variable. On
// failure seg holds allocate's largest size, not a segment.
uint16_t Dos::make_environment(uint16_t owner, std::string_view program, uint16_t& seg,
                              uint16_t room) {
    std::string block;
    bool comspec = false;
    // Besides the string itself this counts the closing zero, the two count bytes and the path
    // with its zero.
    auto fits = [&](size_t more) {
        return block.size() + more + 3 + program.size() + 1 < ENV_LIMIT;
    };
    for (const std::string& e : config_.environment) {
        auto eq = e.find('=');
        // Entries without a name or without an equals sign are skipped.
        if (eq == std::string::npos || eq == 0) continue;
        std::string s = e;
        // The host separates directories with colons and DOS with semicolons: PATH=/bin:/usr/bin
        // becomes PATH=/bin;/usr/bin.
        if (e.compare(0, eq, "PATH") == 0) std::replace(s.begin() + eq + 1, s.end(), ':', ';');
        if (strncasecmp(e.c_str(), "COMSPEC=", 8) == 0) comspec = true;
        if (s.find('\0') != std::string::npos) continue;
        if (!fits(s.size() + 1)) {
            // A variable that does not fit is cut to the first ENV_CUT_VALUE characters of its
            // value, provided it is longer than that and the cut form fits. cut_variables_ maps
            // the cut text back to the full one.
            if (s.size() <= eq + 1 + ENV_CUT_VALUE || !fits(eq + 1 + ENV_CUT_VALUE + 1))
                continue;  // too much: left out
            s.resize(eq + 1 + ENV_CUT_VALUE);
            cut_variables_[s] = e;
        }
        block += s;
        block.push_back('\0');
    }
    if (!comspec) {
        block += "COMSPEC=";
        block += SHELL_PATH;
        block.push_back('\0');
    }
    if (block.empty()) block.push_back('\0');  // an empty environment is still two zero bytes
    block.push_back('\0');
    block.push_back('\1');
    block.push_back('\0');
    block.append(program);
    block.push_back('\0');
    // Rounded up to whole paragraphs: 33 bytes take 3.
    uint16_t paras = static_cast<uint16_t>((block.size() + room + 15) / 16);
    // allocate takes the owner from psp_, so it is switched for this one call and put back before
    // the result is looked at.
    uint16_t saved = psp_;
    psp_ = owner;
    uint16_t e = allocate(paras, seg);
    psp_ = saved;
    if (e) return e;
    std::copy(block.begin(), block.end(), m_.mem(seg, 0));
    return 0;
}

// Fills the 256-byte prefix of a process, whose block must already be allocated. It does not touch
// psp_ or the block's owner; the callers set those afterwards.
void Dos::build_psp(uint16_t psp, uint16_t env, uint16_t top, uint16_t parent,
                    std::string_view tail) {
    uint8_t* p = m_.mem(psp, 0);
    std::fill(p, p + Psp::SIZE, 0);
    // INT 20h at offset 0, so a program that jumps or returns there terminates.
    p[Psp::INT20] = 0xCD;
    p[Psp::INT20 + 1] = 0x20;
    m_.poke16(psp, Psp::MEMORY_TOP, top);
    m_.poke16(psp, Psp::PARENT, parent);
    Psp record(m_, psp);
    // The five standard handles map to entries 0 to 4 and the others are closed. load_program then
    // overwrites them with the handles it saved.
    for (uint16_t i = 0; i < Psp::HANDLE_SLOTS; ++i)
        record.set_handle(i, i < 5 ? static_cast<uint8_t>(i) : Psp::NO_FILE);
    record.set_environment(env);
    record.use_built_in_table();
    m_.poke32(psp, Psp::PREVIOUS_PSP, 0xFFFFFFFF);
    m_.poke16(psp, Psp::DOS_VERSION, 0x1606);  // the version DOS reports to this program
    p[Psp::DOS_CALL] = 0xCD;                   // INT 21h / RETF
    p[Psp::DOS_CALL + 1] = 0x21;
    p[Psp::DOS_CALL + 2] = 0xCB;
    // Two empty FCBs: drive 0, blank name and extension.
    std::fill(p + Psp::FCB1 + 1, p + Psp::FCB1 + 12, ' ');
    std::fill(p + Psp::FCB2 + 1, p + Psp::FCB2 + 12, ' ');
    // A longer tail is cut to TAIL_MAX. The length byte does not count the carriage return that
    // ends the text.
    size_t n = std::min<size_t>(tail.size(), Psp::TAIL_MAX);
    p[Psp::TAIL] = static_cast<uint8_t>(n);
    std::copy(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(n), p + Psp::TAIL + 1);
    p[Psp::TAIL + 1 + n] = 0x0D;
}

uint16_t Dos::env_segment() const {
    return Psp(const_cast<Machine&>(m_), psp_).environment();
}

// Replaces or adds a variable in the current program's environment, within the block it already
// has. The name is compared with its case, and an empty value is stored as such, not removed. On
// false the environment is unchanged.
bool Dos::set_program_variable(std::string_view name, std::string_view value) {
    uint16_t env = env_segment();
    if (env == 0) return false;
    // The size comes from the MCB one paragraph below the environment.
    const uint32_t room = static_cast<uint32_t>(m_.peek16(static_cast<uint16_t>(env - 1), 3)) * 16;
    const char* p = reinterpret_cast<const char*>(m_.mem(env, 0));
    // The strings, each ended by a 0, the list by an empty one; then the
    // count and the program's path.
    std::vector<std::string> strings;
    // The strings are copied out, since the block is later overwritten in place. An old entry of
    // the same name is dropped here and the new one goes to the end.
    uint32_t at = 0;
    while (at < room && p[at] != 0) {
        std::string s(p + at, strnlen(p + at, room - at));
        at += static_cast<uint32_t>(s.size()) + 1;
        if (!(s.size() > name.size() && s.compare(0, name.size(), name) == 0 && s[name.size()] == '='))
            strings.push_back(std::move(s));
    }
    if (at == 0) at = 1;  // an empty list is written as two zeros
    // Past the closing zero there must still be the count word and at least one byte of the path.
    if (at + 3 >= room) return false;
    std::string tail(p + at + 1, p + room);
    // Keeps the count word, the path and its zero, and drops the unused bytes behind them.
    tail = tail.substr(0, 2 + strnlen(tail.data() + 2, tail.size() - 2) + 1);
    strings.push_back(std::string(name) + "=" + std::string(value));
    std::string block;
    for (const std::string& s : strings) {
        block += s;
        block.push_back('\0');
    }
    block.push_back('\0');
    block += tail;
    if (block.size() > room) return false;
    std::copy(block.begin(), block.end(), m_.mem(env, 0));
    return true;
}

// Read from the MCB at each call, so it follows a resize; in paragraphs, header not counted.
uint16_t Dos::main_block_size() const {
    return const_cast<Machine&>(m_).peek16(static_cast<uint16_t>(psp_ - 1), 3);
}

// Sets up memory afresh, with the command interpreter as parent, then gives the program its
// environment, its block, its PSP and the runtime's heap and arguments.
void Dos::load_program(Rtl& rtl, std::string_view program_path,
                       const std::vector<std::string>& args, LoadOptions opt) {
    // A name with a drive or a backslash is DOS's already; anything else is the host's.
    bool dos_form = (program_path.size() >= 2 && program_path[1] == ':') ||
                    program_path.find('\\') != std::string_view::npos;
    std::string path = dos_form ? std::string(program_path) : dos_path(program_path);
    // The handles open so far stay open in the program.
    uint8_t handles[Psp::HANDLE_SLOTS];
    {
        // Copied before init_memory, which writes a new chain and a new PSP over this memory.
        // Slots beyond the table's count are taken as closed.
        uint16_t count;
        uint8_t* t = jft(count);
        for (int i = 0; i < Psp::HANDLE_SLOTS; ++i) handles[i] = i < count ? t[i] : Psp::NO_FILE;
    }
    init_memory();
    uint16_t shell = psp_;

    uint16_t env = 0, psp = 0;
    make_environment(shell, path, env, config_.environment_room);
    // 16 paragraphs for the PSP, then the image, then the heap rounded up. A sum above FFFFh is
    // capped, which is still more than 640 KB can hold and so leads to the fallback.
    uint32_t want = 0x10u + opt.image_paragraphs + (opt.heap_bytes + 15) / 16;
    uint16_t paras = static_cast<uint16_t>(std::min<uint32_t>(want, 0xFFFF));
    if (allocate(paras, psp) != 0) {
        // The failed call left the largest free size in psp; asking for exactly that takes the
        // whole block.
        uint16_t largest = psp;  // then all there is
        allocate(largest, psp);
    }
    uint16_t size = m_.peek16(static_cast<uint16_t>(psp - 1), 3);
    std::string tail;
    // Each argument gets a leading space, so a and b give " a b".
    for (auto& a : args) {
        tail.push_back(' ');
        tail += a;
    }
    build_psp(psp, env, static_cast<uint16_t>(psp + size), shell, tail);
    for (uint16_t i = 0; i < Psp::HANDLE_SLOTS; ++i) Psp(m_, psp).set_handle(i, handles[i]);
    // Both blocks were allocated while the interpreter was current; now they pass to the program
    // itself.
    m_.poke16(static_cast<uint16_t>(env - 1), 1, psp);
    m_.poke16(static_cast<uint16_t>(psp - 1), 1, psp);
    // The MCB carries the program's name, as DOS 4 and later write it.
    std::string base = path.substr(path.find_last_of("\\/:") + 1);
    // Together with the line above, C:\GAMES\PLAY.EXE gives PLAY. Names longer than eight
    // characters are cut below and shorter ones padded with zeros.
    base = base.substr(0, base.find('.'));
    for (size_t i = 0; i < 8; ++i)
        m_.poke8(static_cast<uint16_t>(psp - 1), static_cast<uint16_t>(8 + i),
                 i < base.size()
                     ? static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(base[i])))
                     : 0);
    psp_ = psp;
    dta_ = Machine::linear(psp, Psp::DEFAULT_DTA);

    uint16_t image = static_cast<uint16_t>(psp + 0x10);
    // With less memory than wanted the image is limited to what lies behind the PSP, and the heap
    // then starts where the block ends.
    uint16_t image_paras =
        std::min<uint16_t>(opt.image_paragraphs, static_cast<uint16_t>(size - 0x10));
    // The heap runs from the end of the image to the end of the block, as linear addresses.
    uint32_t heap_org = Machine::linear(static_cast<uint16_t>(image + image_paras), 0);
    uint32_t heap_end = static_cast<uint32_t>(psp + size) << 4;
    rtl.set_data_area(Machine::linear(image, RTL_DATA_OFFSET));
    rtl.init_heap(heap_org, heap_end);
    rtl.program_path = std::string_view(path);
    // The runtime gets the arguments whole and separate, not cut to the length of the PSP's
    // command tail.
    std::vector<const char*> argv{path.c_str()};
    for (auto& a : args) argv.push_back(a.c_str());
    rtl.set_args(static_cast<int>(argv.size()), argv.data());
}

void Dos::allocate_memory(Regs& r) {
    uint16_t out = 0;
    uint16_t e = allocate(r.bx, out);
    if (e) {
        fail(r, e);
        // Programs ask for FFFFh paragraphs on purpose to learn the largest free size from BX.
        r.bx = out;
    } else {
        ok(r);
        r.ax = out;
    }
}

void Dos::free_memory(Regs& r) {
    uint16_t e = free_block(r.es);
    if (e)
        fail(r, e);
    else
        ok(r);
}

// ES names the block and BX the new size in paragraphs; BX is changed on failure only, to the
// largest size possible.
void Dos::resize_memory(Regs& r) {
    uint16_t largest = 0;
    uint16_t e = resize(r.es, r.bx, largest);
    if (e) {
        fail(r, e);
        r.bx = largest;
    } else {
        ok(r);
    }
}

}  // namespace platform
