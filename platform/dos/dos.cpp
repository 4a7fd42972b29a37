// The INT 21h dispatcher, drives, the critical-error path and the small
// services (date, time, version, vectors, PSP, extended error).
#include "platform/dos/dos.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>


namespace platform {

namespace {

// Vectors handed out by 35h are host services; their "address" is a token
// in the ROM area that 25h takes back.
constexpr uint16_t VECTOR_TOKEN_SEG = 0xF100;

std::string trim_dir(std::string d) {
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    return d;
}

}  // namespace

Dos::Dos(Machine& m, DosConfig config) : m_(m), config_(std::move(config)) {
    if (config_.cwd.empty()) {
        char buf[PATH_MAX];
        config_.cwd = getcwd(buf, sizeof buf) ? buf : "/";
    }
    config_.cwd = trim_dir(config_.cwd);
    drives_.push_back({'C', "/", {}});
    for (auto& [letter, dir] : config_.drives) {
        char l = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
        if (l < 'A' || l > 'Z' || l == 'C' || dir.empty()) continue;
        std::string root = dir[0] == '/' ? dir : config_.cwd + "/" + dir;
        drives_.push_back({l, trim_dir(root), {}});
    }
    if (!drive_of('Z')) drives_.push_back({'Z', {}, {}});
    std::string cwd = config_.cwd;
    std::replace(cwd.begin(), cwd.end(), '/', '\\');
    drives_[0].cwd = cwd.substr(1);
    init_standard_files();
    init_memory();
}

Dos::~Dos() {
    if (!shell_rc_.empty()) ::unlink(shell_rc_.c_str());
    for (auto& f : sft_)
        if (!f.standard && f.fd >= 0) ::close(f.fd);
    if (installed_ && m_.get_vector(0x21) == Vector{&Dos::int21, this}) m_.set_vector(0x21, {});
    if (installed_ && m_.get_vector(0x24) == Vector{&Dos::int24, this}) m_.set_vector(0x24, {});
}

void Dos::install() {
    m_.set_vector(0x21, {&Dos::int21, this});
    m_.set_vector(0x24, {&Dos::int24, this});
    m_.set_vector(FAST_CONSOLE_OUTPUT, {&Dos::int29, this});
    installed_ = true;
}

void Dos::int29(void* ctx, Regs& r) {
    Regs v;
    v.ax = static_cast<uint16_t>(0x0E00 | r.al());
    static_cast<Dos*>(ctx)->m_.intr(0x10, v);
}

void Dos::int21(void* ctx, Regs& r) {
    static_cast<Dos*>(ctx)->service(r);
}

// The default critical-error handler: fail the call.
void Dos::int24(void*, Regs& r) {
    r.set_al(3);
}

const Dos::Drive* Dos::drive_of(char letter) const {
    letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    for (auto& d : drives_)
        if (d.letter == letter) return &d;
    return nullptr;
}

uint16_t Dos::critical_error(char drive) {
    // Drives A: and B: are floppy drives with no disk in them: DOS asks the
    // critical-error handler, as it would. Retry is answered a few times
    // (nothing will change), then taken as fail.
    if (in_critical_) return DOS_DRIVE_NOT_READY;
    ++in_critical_;
    uint16_t answer = 3;
    for (int attempt = 0; attempt < 8; ++attempt) {
        Regs r;
        r.set_ah(0x1A);  // disk error, allowed: fail, retry, ignore
        r.set_al(static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(drive)) - 'A'));
        r.di = 0x0002;  // drive not ready
        m_.intr(0x24, r);
        answer = r.al();
        if (answer != 1) break;
    }
    --in_critical_;
    last_error_ = answer == 3 ? DOS_FAIL_ON_INT24 : DOS_DRIVE_NOT_READY;
    return last_error_;
}

uint16_t Dos::check_drive(std::string_view p, char& letter) {
    letter = current_drive_;
    if (p.size() >= 2 && p[1] == ':') {
        letter = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
        if ((letter == 'A' || letter == 'B') && !drive_of(letter)) return critical_error(letter);
        if (!drive_of(letter)) return DOS_INVALID_DRIVE;
    }
    return 0;
}

uint16_t Dos::path_drive(std::string_view p, char& letter) {
    uint16_t e = check_drive(p, letter);
    return e == DOS_INVALID_DRIVE ? DOS_PATH_NOT_FOUND : e;
}

void Dos::fail(Regs& r, uint16_t error) {
    // A sharing conflict, a read-only medium and a node that is no file
    // answer 5; the extended error tells which.
    last_error_ = error;
    const bool denied = error == DOS_SHARING_VIOLATION || error == DOS_WRITE_PROTECTED ||
                        error == DOS_UNKNOWN_MEDIA;
    r.ax = denied ? DOS_ACCESS_DENIED : error;
    r.carry = true;
}

std::string Dos::read_asciiz(uint16_t seg, uint16_t off) const {
    // Longer than any DOS path can be: the rest is cut, which makes the
    // name unknown rather than reading on through memory.
    std::string s;
    uint32_t lin = Machine::linear(seg, off);
    auto& m = const_cast<Machine&>(m_);
    for (int i = 0; i < 512; ++i) {
        uint8_t c = m.read8(lin + i);
        if (!c) break;
        s.push_back(static_cast<char>(c));
    }
    return s;
}

void Dos::write_asciiz(uint16_t seg, uint16_t off, std::string_view s) {
    uint32_t lin = Machine::linear(seg, off);
    for (size_t i = 0; i < s.size(); ++i) m_.write8(static_cast<uint32_t>(lin + i), s[i]);
    m_.write8(static_cast<uint32_t>(lin + s.size()), 0);
}

// INT 21h: one named handler per function, by its number in AH.
const std::array<Dos::Entry, 256>& Dos::handlers() {
    static const std::array<Entry, 256> table = [] {
        std::array<Entry, 256> t{};
        using namespace dos_fn;
        NAMED_HANDLER(t, SELECT_DRIVE, &Dos::select_drive);
        NAMED_HANDLER(t, GET_DRIVE, &Dos::get_drive);
        NAMED_HANDLER(t, SET_DTA, &Dos::set_dta);
        NAMED_HANDLER(t, SET_VECTOR, &Dos::set_vector);
        NAMED_HANDLER(t, GET_DATE, &Dos::get_date);
        NAMED_HANDLER(t, SET_DATE, &Dos::refuse_clock_setting);
        NAMED_HANDLER(t, GET_TIME, &Dos::get_time);
        NAMED_HANDLER(t, SET_TIME, &Dos::refuse_clock_setting);
        NAMED_HANDLER(t, GET_DTA, &Dos::get_dta);
        NAMED_HANDLER(t, GET_VERSION, &Dos::get_version);
        NAMED_HANDLER(t, BREAK_CHECK, &Dos::break_check);
        NAMED_HANDLER(t, GET_VECTOR, &Dos::get_vector);
        NAMED_HANDLER(t, FREE_SPACE, &Dos::free_space);
        NAMED_HANDLER(t, MAKE_DIR, &Dos::make_dir);
        NAMED_HANDLER(t, REMOVE_DIR, &Dos::remove_dir);
        NAMED_HANDLER(t, CHANGE_DIR, &Dos::change_dir);
        NAMED_HANDLER(t, CREATE_FILE, &Dos::create_file);
        NAMED_HANDLER(t, OPEN_FILE, &Dos::open_existing);
        NAMED_HANDLER(t, CLOSE_HANDLE, &Dos::close_handle);
        NAMED_HANDLER(t, READ_HANDLE, &Dos::read_handle);
        NAMED_HANDLER(t, WRITE_HANDLE, &Dos::write_handle);
        NAMED_HANDLER(t, DELETE_FILE, &Dos::delete_file);
        NAMED_HANDLER(t, SEEK_HANDLE, &Dos::seek_handle);
        NAMED_HANDLER(t, FILE_ATTRIBUTES, &Dos::file_attributes);
        NAMED_HANDLER(t, IOCTL, &Dos::ioctl);
        NAMED_HANDLER(t, DUPLICATE_HANDLE, &Dos::duplicate_handle);
        NAMED_HANDLER(t, FORCE_DUPLICATE, &Dos::force_duplicate);
        NAMED_HANDLER(t, GET_CWD, &Dos::get_cwd);
        NAMED_HANDLER(t, ALLOCATE_MEMORY, &Dos::allocate_memory);
        NAMED_HANDLER(t, FREE_MEMORY, &Dos::free_memory);
        NAMED_HANDLER(t, RESIZE_MEMORY, &Dos::resize_memory);
        NAMED_HANDLER(t, FIND_FIRST, &Dos::find_first);
        NAMED_HANDLER(t, FIND_NEXT, &Dos::find_next);
        NAMED_HANDLER(t, SET_PSP, &Dos::set_psp);
        NAMED_HANDLER(t, GET_PSP, &Dos::get_psp);
        NAMED_HANDLER(t, LIST_OF_LISTS, &Dos::list_of_lists);
        NAMED_HANDLER(t, RENAME_FILE, &Dos::rename_file);
        NAMED_HANDLER(t, FILE_DATE_TIME, &Dos::file_date_time);
        NAMED_HANDLER(t, LONG_NAMES, &Dos::long_names);
        NAMED_HANDLER(t, EXTENDED_ERROR, &Dos::extended_error);
        NAMED_HANDLER(t, CREATE_UNIQUE, &Dos::create_unique);
        NAMED_HANDLER(t, CREATE_NEW, &Dos::create_new);
        NAMED_HANDLER(t, GET_PSP_62, &Dos::get_psp);
        NAMED_HANDLER(t, EXEC, &Dos::exec);
        NAMED_HANDLER(t, TERMINATE, &Dos::terminate);
        NAMED_HANDLER(t, PARSE_FILE_NAME, &Dos::parse_file_name);
        NAMED_HANDLER(t, CHILD_RETURN_CODE, &Dos::child_return_code);
        return t;
    }();
    return table;
}

void Dos::service(Regs& r) {
    const Entry& h = handlers()[r.ah()];
    Trace& tr = m_.trace();
    if (tr.on(trace::DOS)) [[unlikely]] tr.call("dos", 0x21, h.name, r);
    if (!h.fn)
        fail(r, DOS_INVALID_FUNCTION);
    else
        (this->*h.fn)(r);
    if (tr.on(trace::DOS)) [[unlikely]]
        tr.event("dos_ret", "fn=%s ax=0x%04x cf=%d", h.name ? h.name : "none", r.ax, r.carry);
}

void Dos::select_drive(Regs& r) {
    char l = static_cast<char>('A' + r.dl());
    if (r.dl() < 26 && drive_of(l)) current_drive_ = l;
    r.set_al(26);
}

void Dos::get_drive(Regs& r) {
    r.set_al(static_cast<uint8_t>(current_drive_ - 'A'));
}

void Dos::set_dta(Regs& r) {
    dta_ = Machine::linear(r.ds, r.dx);
}

void Dos::get_dta(Regs& r) {
    r.es = static_cast<uint16_t>(dta_ >> 4);
    r.bx = static_cast<uint16_t>(dta_ & 0xF);
}

// A vector as 35h gives it: in the segment of its driver when the machine
// knows one (a program finds the EMS manager's name there), else in the ROM
// area; the offset tells the vectors apart.
uint32_t Dos::vector_address(size_t token) const {
    uint16_t seg = m_.home_segment(vector_tokens_[token]);
    return (static_cast<uint32_t>(seg ? seg : VECTOR_TOKEN_SEG) << 16) |
           static_cast<uint16_t>(token * 4);
}

void Dos::set_vector(Regs& r) {
    Vector v{};
    uint32_t address = (static_cast<uint32_t>(r.ds) << 16) | r.dx;
    for (size_t i = 0; i < vector_tokens_.size(); ++i)
        if (vector_address(i) == address) v = vector_tokens_[i];
    m_.set_vector(r.al(), v);
}

void Dos::get_vector(Regs& r) {
    Vector v = m_.get_vector(r.al());
    auto it = std::find(vector_tokens_.begin(), vector_tokens_.end(), v);
    if (it == vector_tokens_.end()) it = vector_tokens_.insert(vector_tokens_.end(), v);
    uint32_t address = vector_address(static_cast<size_t>(it - vector_tokens_.begin()));
    r.es = static_cast<uint16_t>(address >> 16);
    r.bx = static_cast<uint16_t>(address);
}

void Dos::get_date(Regs& r) {
    LocalTime t = m_.clock().now();
    r.cx = static_cast<uint16_t>(t.year);
    r.set_dh(static_cast<uint8_t>(t.month));
    r.set_dl(static_cast<uint8_t>(t.day));
    r.set_al(static_cast<uint8_t>(t.day_of_week));
}

void Dos::get_time(Regs& r) {
    LocalTime t = m_.clock().now();
    r.set_ch(static_cast<uint8_t>(t.hour));
    r.set_cl(static_cast<uint8_t>(t.minute));
    r.set_dh(static_cast<uint8_t>(t.second));
    r.set_dl(static_cast<uint8_t>(t.microsecond / 10000));
}

// The host's clock is not ours to set.
void Dos::refuse_clock_setting(Regs& r) {
    r.set_al(0xFF);
}

void Dos::get_version(Regs& r) {
    r.ax = 0x1606;  // 6.22
    r.bx = 0xFF00;
    r.cx = 0;
}

// Ctrl-Break checking (off), and the boot drive (C:).
void Dos::break_check(Regs& r) {
    r.set_dl(r.al() == 0x05 ? 3 : 0);
}

// Free space in 32 KB clusters, so at most 2 GB as DOS 6 shows it.
void Dos::free_space(Regs& r) {
    char l = r.dl() == 0 ? current_drive_ : static_cast<char>('A' + r.dl() - 1);
    const Drive* d = r.dl() <= 26 ? drive_of(l) : nullptr;
    struct statvfs st {};
    if (!d || ::statvfs(d->root.empty() ? "/" : d->root.c_str(), &st) != 0) {
        r.ax = 0xFFFF;
        return;
    }
    auto clusters = [&](uint64_t blocks) {
        return static_cast<uint16_t>(std::min<uint64_t>(blocks * st.f_frsize / 32768, 0xFFFF));
    };
    r.ax = 64;
    r.cx = 512;
    r.bx = d->root.empty() ? 0 : clusters(st.f_bavail);
    r.dx = clusters(st.f_blocks);
}

void Dos::set_psp(Regs& r) {
    psp_ = r.bx;
}

void Dos::get_psp(Regs& r) {
    r.bx = psp_;
}

void Dos::list_of_lists(Regs& r) {
    r.es = DOS_DATA_SEG;
    r.bx = LIST_OF_LISTS_OFF;
}

// Ends the process at once with the code in AL: a program's own end
// handlers are the run-time library's affair, not DOS's.
void Dos::terminate(Regs& r) {
    if (on_terminate_) on_terminate_();
    ::_exit(r.al());
}

// A file name at DS:SI into the file control block at ES:DI: drive byte,
// 8 name and 3 extension bytes blank-padded, "*" as "?"s; SI moves past the
// name. AL bit 0: leading separators are skipped. AL answers 0, 1 when the
// name holds wildcards, FFh for an unknown drive.
void Dos::parse_file_name(Regs& r) {
    static constexpr std::string_view SEPARATORS = ":.;,=+ \t";
    static constexpr std::string_view TERMINATORS = ":.;,=+ \t\r/\"[]<>|";
    uint32_t src = Machine::linear(r.ds, r.si);
    uint16_t consumed = 0;
    auto peek = [&] { return static_cast<char>(m_.read8(src + consumed)); };
    if (r.al() & 1) {
        while (peek() == ' ' || peek() == '\t') ++consumed;
        if (peek() && SEPARATORS.find(peek()) != std::string_view::npos && peek() != ' ' &&
            peek() != '\t')
            ++consumed;
        while (peek() == ' ' || peek() == '\t') ++consumed;
    }
    uint8_t status = 0;
    uint8_t drive = 0;
    char c0 = peek();
    char c1 = static_cast<char>(m_.read8(src + consumed + 1));
    if (std::isalpha(static_cast<unsigned char>(c0)) && c1 == ':') {
        char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(c0)));
        if (!drive_of(letter)) status = 0xFF;
        drive = static_cast<uint8_t>(letter - 'A' + 1);
        consumed += 2;
    }
    auto field = [&](uint16_t at, int width) {
        int i = 0;
        for (; i < width; ++i) {
            char c = peek();
            if (!c || TERMINATORS.find(c) != std::string_view::npos || c < ' ') break;
            if (c == '*') {
                for (; i < width; ++i) m_.poke8(r.es, static_cast<uint16_t>(r.di + at + i), '?');
                ++consumed;
                break;
            }
            if (c == '?' && status == 0) status = 1;
            m_.poke8(r.es, static_cast<uint16_t>(r.di + at + i),
                     static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(c))));
            ++consumed;
        }
        for (; i < width; ++i) m_.poke8(r.es, static_cast<uint16_t>(r.di + at + i), ' ');
        while (peek() && TERMINATORS.find(peek()) == std::string_view::npos && peek() >= ' ')
            ++consumed;  // the rest of an overlong part
    };
    m_.poke8(r.es, r.di, drive);
    field(1, 8);
    if (peek() == '.') {
        ++consumed;
        field(9, 3);
    } else {
        for (int i = 0; i < 3; ++i) m_.poke8(r.es, static_cast<uint16_t>(r.di + 9 + i), ' ');
    }
    for (uint16_t i = 12; i < 37; ++i) m_.poke8(r.es, static_cast<uint16_t>(r.di + i), 0);
    for (uint16_t i = 1; i < 12; ++i)
        if (m_.peek8(r.es, static_cast<uint16_t>(r.di + i)) == '?' && status == 0) status = 1;
    r.si = static_cast<uint16_t>(r.si + consumed);
    r.set_al(status);
}

// The last error with its class (CH), suggested action (BH) and locus (BL):
// locked/retry for sharing, else the usual.
void Dos::extended_error(Regs& r) {
    r.ax = last_error_;
    switch (last_error_) {
        case DOS_SHARING_VIOLATION:
            r.bx = 0x0A02;
            break;
        case DOS_FILE_NOT_FOUND:
        case DOS_PATH_NOT_FOUND:
            r.bx = 0x0803;
            break;
        case DOS_INSUFFICIENT_MEMORY:
            r.bx = 0x0104;
            break;
        default:
            r.bx = 0x0D04;
            break;
    }
    r.set_ch(last_error_ == DOS_INSUFFICIENT_MEMORY ? 5 : 2);
}

}  // namespace platform
