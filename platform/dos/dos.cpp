// The INT 21h dispatcher, drives, the critical-error path and the small
// services (date, time, version, vectors, PSP, extended error).
#include "platform/dos/dos.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>

#include "platform/host/settings.hpp"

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

DosConfig DosConfig::from_settings(const PcSettings& s) {
    DosConfig c;
    c.drives = s.drives;
    c.environment = s.environment;
    return c;
}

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
    for (auto& f : sft_)
        if (!f.standard && f.fd >= 0) ::close(f.fd);
    if (installed_ && m_.get_vector(0x21) == Vector{&Dos::int21, this}) m_.set_vector(0x21, {});
    if (installed_ && m_.get_vector(0x24) == Vector{&Dos::int24, this}) m_.set_vector(0x24, {});
}

void Dos::install() {
    m_.set_vector(0x21, {&Dos::int21, this});
    m_.set_vector(0x24, {&Dos::int24, this});
    installed_ = true;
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
    // A sharing conflict answers 5, with 20h as the extended error.
    last_error_ = error;
    r.ax = error == DOS_SHARING_VIOLATION ? DOS_ACCESS_DENIED : error;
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

void Dos::service(Regs& r) {
    switch (r.ah()) {
        case 0x0E: {  // select drive
            char l = static_cast<char>('A' + r.dl());
            if (r.dl() < 26 && drive_of(l)) current_drive_ = l;
            r.set_al(26);
            return;
        }
        case 0x19:
            r.set_al(static_cast<uint8_t>(current_drive_ - 'A'));
            return;
        case 0x1A:
            dta_ = Machine::linear(r.ds, r.dx);
            return;
        case 0x2F:
            r.es = static_cast<uint16_t>(dta_ >> 4);
            r.bx = static_cast<uint16_t>(dta_ & 0xF);
            return;
        case 0x25: {
            Vector v{};
            uint32_t i = r.dx / 4u;
            if (r.ds == VECTOR_TOKEN_SEG && r.dx % 4 == 0 && i < vector_tokens_.size())
                v = vector_tokens_[i];
            m_.set_vector(r.al(), v);
            return;
        }
        case 0x35: {
            Vector v = m_.get_vector(r.al());
            auto it = std::find(vector_tokens_.begin(), vector_tokens_.end(), v);
            if (it == vector_tokens_.end()) it = vector_tokens_.insert(vector_tokens_.end(), v);
            r.es = VECTOR_TOKEN_SEG;
            r.bx = static_cast<uint16_t>((it - vector_tokens_.begin()) * 4);
            return;
        }
        case 0x2A: {
            LocalTime t = m_.clock().now();
            r.cx = static_cast<uint16_t>(t.year);
            r.set_dh(static_cast<uint8_t>(t.month));
            r.set_dl(static_cast<uint8_t>(t.day));
            r.set_al(static_cast<uint8_t>(t.day_of_week));
            return;
        }
        case 0x2C: {
            LocalTime t = m_.clock().now();
            r.set_ch(static_cast<uint8_t>(t.hour));
            r.set_cl(static_cast<uint8_t>(t.minute));
            r.set_dh(static_cast<uint8_t>(t.second));
            r.set_dl(static_cast<uint8_t>(t.microsecond / 10000));
            return;
        }
        case 0x2B:
        case 0x2D:
            r.set_al(0xFF);
            return;  // the host's clock is not ours to set
        case 0x30:
            r.ax = 0x1606;  // 6.22
            r.bx = 0xFF00;
            r.cx = 0;
            return;
        case 0x33:  // Ctrl-Break checking, boot drive
            if (r.al() == 0x05)
                r.set_dl(3);
            else
                r.set_dl(0);
            return;
        case 0x36: {  // free space, in 32 KB clusters, so at most 2 GB as DOS 6 shows it
            char l = r.dl() == 0 ? current_drive_ : static_cast<char>('A' + r.dl() - 1);
            const Drive* d = r.dl() <= 26 ? drive_of(l) : nullptr;
            struct statvfs st {};
            if (!d || ::statvfs(d->root.empty() ? "/" : d->root.c_str(), &st) != 0) {
                r.ax = 0xFFFF;
                return;
            }
            auto clusters = [&](uint64_t blocks) {
                return static_cast<uint16_t>(
                    std::min<uint64_t>(blocks * st.f_frsize / 32768, 0xFFFF));
            };
            r.ax = 64;
            r.cx = 512;
            r.bx = d->root.empty() ? 0 : clusters(st.f_bavail);
            r.dx = clusters(st.f_blocks);
            return;
        }
        case 0x39:
            make_dir(r);
            return;
        case 0x3A:
            remove_dir(r);
            return;
        case 0x3B:
            change_dir(r);
            return;
        case 0x3C:
            open_file(r, true, r.cx, false);
            return;
        case 0x3D:
            open_file(r, false, 0, false);
            return;
        case 0x3E:
            close_handle(r);
            return;
        case 0x3F:
            read_handle(r);
            return;
        case 0x40:
            write_handle(r);
            return;
        case 0x41:
            delete_file(r);
            return;
        case 0x42:
            seek_handle(r);
            return;
        case 0x43:
            file_attributes(r);
            return;
        case 0x44:
            ioctl(r);
            return;
        case 0x45:
            dup_handle(r, false);
            return;
        case 0x46:
            dup_handle(r, true);
            return;
        case 0x47:
            get_cwd(r);
            return;
        case 0x48: {
            uint16_t out = 0;
            uint16_t e = allocate(r.bx, out);
            if (e) {
                fail(r, e);
                r.bx = out;
            } else {
                ok(r);
                r.ax = out;
            }
            return;
        }
        case 0x49: {
            uint16_t e = free_block(r.es);
            if (e)
                fail(r, e);
            else
                ok(r);
            return;
        }
        case 0x4A: {
            uint16_t largest = 0;
            uint16_t e = resize(r.es, r.bx, largest);
            if (e) {
                fail(r, e);
                r.bx = largest;
            } else {
                ok(r);
            }
            return;
        }
        case 0x4E:
            find_first(r);
            return;
        case 0x4F:
            find_next(r);
            return;
        case 0x50:
            psp_ = r.bx;
            return;
        case 0x51:
        case 0x62:
            r.bx = psp_;
            return;
        case 0x52:
            r.es = DOS_DATA_SEG;
            r.bx = LIST_OF_LISTS_OFF;
            return;
        case 0x56:
            rename_file(r);
            return;
        case 0x57:
            file_date_time(r);
            return;
        case 0x59:
            r.ax = last_error_;
            // class, action, locus: locked/retry for sharing, else the usual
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
            return;
        case 0x5A:
            create_unique(r);
            return;
        case 0x5B:
            open_file(r, true, r.cx, true);
            return;
        default:
            fail(r, DOS_INVALID_FUNCTION);
            return;
    }
}

}  // namespace platform
