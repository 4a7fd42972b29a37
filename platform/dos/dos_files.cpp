// Handles over host files: open and create with access and sharing modes,
// read, write, seek, duplicate, attributes, dates, delete and rename.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "platform/dos/dos.hpp"

namespace platform {

using namespace dos_detail;

namespace {

// The sharing registry: one byte each, far beyond any data a file holds.
// Opens with a sharing mode register their access and their denials; opens
// in compatibility mode register themselves apart, by access.
constexpr off_t LOCK_BASE = 0x7FFF'FFFF'0000'0000;
enum LockByte {
    L_MUTEX,
    L_READ,
    L_WRITE,
    L_DENY_READ,
    L_DENY_WRITE,
    L_COMPAT_READ,
    L_COMPAT_WRITE
};

bool set_lock(int fd, LockByte b, short type, bool wait = false) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = LOCK_BASE + b;
    l.l_len = 1;
    int rc;
    do {
        rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &l);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Whether an open file description other than fd's holds byte b.
bool held_by_other(int fd, LockByte b) {
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = LOCK_BASE + b;
    l.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &l) != 0) return false;
    return l.l_type != F_UNLCK;
}

// Tests the others' registrations against this open and registers it.
// False: a sharing conflict. Compatibility opens share freely with each
// other; toward opens with a sharing mode a read-only one counts as deny
// write, one with write access as deny all.
bool register_open(int fd, bool writable_fd, uint8_t access, uint8_t share) {
    bool wants_read = access == 0 || access == 2;
    bool wants_write = access == 1 || access == 2;
    // Check and register as one step against other processes doing the same.
    bool mutex = writable_fd && set_lock(fd, L_MUTEX, F_WRLCK, true);
    auto held = [&](LockByte b) { return held_by_other(fd, b); };
    bool conflict;
    std::vector<LockByte> mine;
    if (share == 0 && !wants_write) {
        conflict = held(L_DENY_READ) || held(L_WRITE);
        mine = {L_COMPAT_READ};
    } else if (share == 0) {
        conflict = held(L_READ) || held(L_WRITE);
        mine = {L_COMPAT_WRITE};
    } else {
        bool deny_read = share == 1 || share == 3;
        bool deny_write = share == 1 || share == 2;
        conflict = held(L_COMPAT_WRITE) || (wants_read && held(L_DENY_READ)) ||
                   (wants_write && (held(L_DENY_WRITE) || held(L_COMPAT_READ))) ||
                   (deny_read && (held(L_READ) || held(L_COMPAT_READ))) ||
                   (deny_write && held(L_WRITE));
        if (wants_read) mine.push_back(L_READ);
        if (wants_write) mine.push_back(L_WRITE);
        if (deny_read) mine.push_back(L_DENY_READ);
        if (deny_write) mine.push_back(L_DENY_WRITE);
    }
    // Registration needs a descriptor open for reading; a write-only one
    // (a file the user may not read) stays unregistered.
    if (!conflict)
        for (LockByte b : mine) set_lock(fd, b, F_RDLCK);
    if (mutex) set_lock(fd, L_MUTEX, F_UNLCK);
    return !conflict;
}

// Whether any process holds the file open (delete and rename refuse then).
bool held_open(const std::string& host) {
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    bool held = false;
    for (LockByte b : {L_READ, L_WRITE, L_COMPAT_READ, L_COMPAT_WRITE})
        held = held || held_by_other(fd, b);
    ::close(fd);
    return held;
}

// DOS device names, in any directory and with any extension.
int device_of(const std::string& dos_path) {
    size_t cut = dos_path.find_last_of("\\/:");
    std::string base = cut == std::string::npos ? dos_path : dos_path.substr(cut + 1);
    base = base.substr(0, base.find('.'));
    for (auto [name, id] : {std::pair{"NUL", 1}, {"CON", 2}, {"AUX", 3}, {"PRN", 4}})
        if (strcasecmp(base.c_str(), name) == 0) return id;
    return 0;
}

}  // namespace

// --- the file table ----------------------------------------------------------

void Dos::init_standard_files() {
    // stdin, stdout, stderr on the host's own; AUX and PRN answer as null
    // devices.
    for (int i = 0; i < 5; ++i) {
        OpenFile f;
        f.fd = i < 3 ? i : -1;
        f.mode = 2;
        f.refs = 1;
        f.device = true;
        f.null_device = i >= 3;
        f.standard = true;
        f.info = i < 3 ? 0x80D3 : 0x80C0;
        sft_.push_back(f);
    }
}

uint8_t* Dos::jft(uint16_t& count) const {
    auto& m = const_cast<Machine&>(m_);
    const Psp psp(m, psp_);
    count = psp.handle_count();
    uint16_t off = psp.handle_table_offset(), seg = psp.handle_table_segment();
    if (Machine::linear(seg, off) + count > Machine::MEMORY_SIZE) count = 0;
    return m.mem(seg, off);
}

int Dos::sft_of(uint16_t handle) const {
    uint16_t count;
    uint8_t* t = jft(count);
    if (handle >= count || t[handle] == 0xFF || t[handle] >= sft_.size()) return -1;
    const OpenFile& f = sft_[t[handle]];
    return f.refs > 0 ? t[handle] : -1;
}

int Dos::host_fd(uint16_t handle) const {
    int s = sft_of(handle);
    return s < 0 ? -1 : sft_[s].fd;
}

int Dos::new_handle(int sft) {
    uint16_t count;
    uint8_t* t = jft(count);
    for (uint16_t h = 0; h < count; ++h) {
        if (t[h] == 0xFF) {
            t[h] = static_cast<uint8_t>(sft);
            return h;
        }
    }
    return -1;
}

void Dos::release_sft(int s) {
    OpenFile& f = sft_[s];
    if (f.standard || --f.refs > 0) return;
    if (f.fd >= 0) ::close(f.fd);
    f = OpenFile{};
}

// --- open and create ------------------------------------------------------------

// A free entry of the file table (new ones as needed) when the process has
// a free handle too; -1 when not.
int Dos::free_file_slot() {
    int slot = -1;
    for (size_t i = 5; i < sft_.size(); ++i)
        if (sft_[i].refs == 0) {
            slot = static_cast<int>(i);
            break;
        }
    if (slot < 0) {
        if (sft_.size() >= 0xFF) return -1;
        slot = static_cast<int>(sft_.size());
        sft_.emplace_back();
    }
    uint16_t count;
    uint8_t* t = jft(count);
    if (std::find(t, t + count, 0xFF) == t + count) return -1;
    return slot;
}

// The host file of a DOS name opened (or created) into f; 0 or the error.
uint16_t Dos::open_host_file(const std::string& p, bool create, uint16_t create_attr,
                             bool create_new, uint8_t access, uint8_t share, OpenFile& f) {
    Resolved res = resolve(p);
    if (res.error == DOS_PATH_NOT_FOUND || (res.host.empty() && !res.virtual_root))
        return DOS_PATH_NOT_FOUND;
    if (res.virtual_root) return DOS_ACCESS_DENIED;
    if (!create && !res.exists) return DOS_FILE_NOT_FOUND;
    if (create_new && res.exists) return DOS_FILE_EXISTS;
    HostEntry e = stat_entry(res.host);
    if (e.found && e.dir) return DOS_ACCESS_DENIED;
    // The read-only attribute refuses writing, whoever the host user is.
    if (e.found && (e.attr & ATTR_READ_ONLY) && (create || access != 0))
        return DOS_ACCESS_DENIED;
    int base = O_CLOEXEC | O_NOCTTY;
    if (create) base |= O_CREAT | (create_new ? O_EXCL : 0);
    // Read and write where the host allows it, so that the sharing
    // registry can be kept; DOS itself checks the access of each call.
    int fd = open_regular(res.host, base | O_RDWR, 0666);
    bool writable = fd >= 0;
    if (fd < 0 && !create && errno != ENXIO) {
        int want = access == 0 ? O_RDONLY : access == 1 ? O_WRONLY : O_RDWR;
        if (want != O_RDWR) fd = open_regular(res.host, base | want);
        writable = access != 0;
    }
    if (fd < 0) {
        uint16_t err = from_errno(errno);
        return err == DOS_FILE_NOT_FOUND && create ? DOS_PATH_NOT_FOUND : err;
    }
    if (!register_open(fd, writable, access, share)) {
        ::close(fd);
        if (create_new) ::unlink(res.host.c_str());
        return DOS_SHARING_VIOLATION;
    }
    if (create) {
        // Truncated only once the sharing check has let it through.
        if (::ftruncate(fd, 0) != 0) {
            ::close(fd);
            return DOS_ACCESS_DENIED;
        }
        if (create_attr & ATTR_READ_ONLY) ::fchmod(fd, 0444);
    }
    f.fd = fd;
    return 0;
}

void Dos::open_file(Regs& r, bool create, uint16_t create_attr, bool create_new) {
    std::string p = read_asciiz(r.ds, r.dx);
    uint8_t mode = create ? 2 : r.al();
    uint8_t access = mode & 7, share = (mode >> 4) & 7;
    if (access > 2 || share > 4) return fail(r, DOS_INVALID_ACCESS);
    char letter;
    if (uint16_t e = path_drive(p, letter)) return fail(r, e);

    // A free table entry and a free handle come first, as DOS needs them.
    int slot = free_file_slot();
    if (slot < 0) return fail(r, DOS_TOO_MANY_FILES);

    OpenFile f;
    f.mode = mode;
    f.refs = 1;
    // A device name means the device, unless a host file of that name is there.
    int dev = device_of(p);
    if (dev && resolve(p).exists) dev = 0;
    if (dev) {
        f.device = true;
        f.null_device = dev != 2;
        f.fd = dev == 2 ? ::fcntl(access == 0 ? 0 : 1, F_DUPFD_CLOEXEC, 0) : -1;
        f.info = dev == 2 ? 0x80D3 : 0x80C4;
    } else {
        uint16_t err = open_host_file(p, create, create_attr, create_new, access, share, f);
        if (err) return fail(r, err);
        f.info = static_cast<uint16_t>(letter - 'A');
    }
    sft_[slot] = f;
    int h = new_handle(slot);
    r.ax = static_cast<uint16_t>(h);
    ok(r);
}

void Dos::create_unique(Regs& r) {
    // 5Ah: a new file in the directory at DS:DX, its name appended there.
    std::string dir = read_asciiz(r.ds, r.dx);
    static std::minstd_rand rng(static_cast<unsigned>(::getpid()));
    uint16_t attr = r.cx;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[16];
        // A hidden file is one whose name begins with "." on the host.
        std::snprintf(name, sizeof name, "%s%08X", (attr & ATTR_HIDDEN) ? "." : "",
                      static_cast<unsigned>(rng()));
        std::string full = dir;
        if (!full.empty() && full.back() != '\\' && full.back() != '/' && full.back() != ':')
            full.push_back('\\');
        full += name;
        Regs t = r;
        // The name goes where DOS puts it: after the directory, in the caller's buffer.
        write_asciiz(r.ds, r.dx, full);
        open_file(t, true, attr, true);
        if (!t.carry || last_error_ != DOS_FILE_EXISTS) {
            r.ax = t.ax;
            r.carry = t.carry;
            return;
        }
        write_asciiz(r.ds, r.dx, dir);
    }
    fail(r, DOS_FILE_EXISTS);
}

void Dos::close_handle(Regs& r) {
    int s = sft_of(r.bx);
    if (s < 0) return fail(r, DOS_INVALID_HANDLE);
    uint16_t count;
    jft(count)[r.bx] = 0xFF;
    release_sft(s);
    ok(r);
}

void Dos::dup_handle(Regs& r, bool force) {
    int s = sft_of(r.bx);
    if (s < 0) return fail(r, DOS_INVALID_HANDLE);
    if (!force) {
        int h = new_handle(s);
        if (h < 0) return fail(r, DOS_TOO_MANY_FILES);
        ++sft_[s].refs;
        r.ax = static_cast<uint16_t>(h);
        return ok(r);
    }
    uint16_t count;
    uint8_t* t = jft(count);
    if (r.cx >= count) return fail(r, DOS_INVALID_HANDLE);
    if (r.cx == r.bx) return ok(r);
    if (int old = sft_of(r.cx); old >= 0) release_sft(old);
    t[r.cx] = static_cast<uint8_t>(s);
    ++sft_[s].refs;
    ok(r);
}

// --- data ------------------------------------------------------------------------

void Dos::read_handle(Regs& r) {
    int s = sft_of(r.bx);
    if (s < 0) return fail(r, DOS_INVALID_HANDLE);
    OpenFile& f = sft_[s];
    if ((f.mode & 7) == 1) return fail(r, DOS_ACCESS_DENIED);
    uint32_t lin = Machine::linear(r.ds, r.dx);
    uint32_t count = std::min<uint32_t>(r.cx, Machine::MEMORY_SIZE - lin);
    if (f.null_device || count == 0) {
        r.ax = 0;
        return ok(r);
    }
    ssize_t n;
    do {
        n = ::read(f.fd, m_.mem(lin), count);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(r, errno == EISDIR ? DOS_ACCESS_DENIED : DOS_GENERAL_FAILURE);
    r.ax = static_cast<uint16_t>(n);
    ok(r);
}

void Dos::write_handle(Regs& r) {
    int s = sft_of(r.bx);
    if (s < 0) return fail(r, DOS_INVALID_HANDLE);
    OpenFile& f = sft_[s];
    if ((f.mode & 7) == 0) return fail(r, DOS_ACCESS_DENIED);
    if (f.null_device) {
        r.ax = r.cx;
        return ok(r);
    }
    if (r.cx == 0) {  // a write of nothing sets the end of the file here
        if (!f.device) {
            off_t pos = ::lseek(f.fd, 0, SEEK_CUR);
            if (pos < 0 || ::ftruncate(f.fd, pos) != 0) return fail(r, DOS_ACCESS_DENIED);
        }
        r.ax = 0;
        return ok(r);
    }
    uint32_t lin = Machine::linear(r.ds, r.dx);
    uint32_t count = std::min<uint32_t>(r.cx, Machine::MEMORY_SIZE - lin);
    uint32_t done = 0;
    if (!f.device && !allocate_up_to(f.fd, count)) {
        r.ax = 0;  // the disk is full: nothing written
        return ok(r);
    }
    while (done < count) {
        ssize_t n = ::write(f.fd, m_.mem(lin + done), count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A full disk is a short count, as DOS reports it; anything else
            // before the first byte is an error.
            if (done == 0 && errno != ENOSPC && errno != EFBIG) return fail(r, DOS_ACCESS_DENIED);
            break;
        }
        done += static_cast<uint32_t>(n);
    }
    r.ax = static_cast<uint16_t>(done);
    ok(r);
}

// A write beyond the end of a file takes the disk space up to it, as DOS
// allocates the clusters between: a full disk refuses it then, not later.
bool Dos::allocate_up_to(int fd, uint32_t count) {
    struct stat st {};
    off_t pos = ::lseek(fd, 0, SEEK_CUR);
    if (pos < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;
    if (pos <= st.st_size) return true;
    int e = ::posix_fallocate(fd, st.st_size, pos - st.st_size + count);
    return e != ENOSPC && e != EFBIG;
}

void Dos::seek_handle(Regs& r) {
    int s = sft_of(r.bx);
    if (s < 0) return fail(r, DOS_INVALID_HANDLE);
    if (r.al() > 2) return fail(r, DOS_INVALID_FUNCTION);
    OpenFile& f = sft_[s];
    if (f.device) {
        r.ax = r.dx = 0;
        return ok(r);
    }
    uint32_t raw = (static_cast<uint32_t>(r.cx) << 16) | r.dx;
    off_t off =
        r.al() == 0 ? static_cast<off_t>(raw) : static_cast<off_t>(static_cast<int32_t>(raw));
    off_t pos = ::lseek(f.fd, off, r.al() == 0 ? SEEK_SET : r.al() == 1 ? SEEK_CUR : SEEK_END);
    if (pos < 0) return fail(r, DOS_SEEK_ERROR);
    r.ax = static_cast<uint16_t>(pos);
    r.dx = static_cast<uint16_t>(pos >> 16);
    ok(r);
}

void Dos::ioctl(Regs& r) {
    switch (r.al()) {
        case 0x00:
        case 0x01:
        case 0x06:
        case 0x07:
        case 0x0A: {
            int s = sft_of(r.bx);
            if (s < 0) return fail(r, DOS_INVALID_HANDLE);
            const OpenFile& f = sft_[s];
            if (r.al() == 0x00) r.dx = f.info;
            if (r.al() == 0x06 || r.al() == 0x07) r.set_al(0xFF);
            if (r.al() == 0x0A) r.dx = 0;  // never a network handle
            if (r.al() == 0x00) r.ax = f.info;
            return ok(r);
        }
        case 0x08:  // removable media: fixed disks everywhere but A: and B:
            r.ax = (r.bl() == 1 || r.bl() == 2) ? 0 : 1;
            return ok(r);
        case 0x09:  // remote drive: none is
            r.dx = 0;
            return ok(r);
        default:
            return fail(r, DOS_INVALID_FUNCTION);
    }
}

// --- names ----------------------------------------------------------------------

void Dos::file_attributes(Regs& r) {
    std::string p = read_asciiz(r.ds, r.dx);
    char letter;
    if (uint16_t e = path_drive(p, letter)) return fail(r, e);
    if (r.al() > 1) return fail(r, DOS_INVALID_FUNCTION);
    Resolved res = resolve(p);
    if (res.error) return fail(r, res.error);
    if (res.virtual_root) return fail(r, DOS_FILE_NOT_FOUND);
    HostEntry e = stat_entry(res.host);
    if (!e.found) return fail(r, DOS_FILE_NOT_FOUND);
    if (res.host == config_.shell && drive_of(letter)->root.empty())
        e.attr = ATTR_ARCHIVE | ATTR_READ_ONLY;
    if (r.al() == 0) {
        r.cx = e.attr;
        r.ax = e.attr;
        return ok(r);
    }
    if (r.cx & (ATTR_VOLUME | ATTR_DIRECTORY)) return fail(r, DOS_ACCESS_DENIED);
    struct stat st {};
    if (::stat(res.host.c_str(), &st) != 0) return fail(r, DOS_FILE_NOT_FOUND);
    // Only read-only has a host meaning; the other bits are taken quietly.
    mode_t mode = st.st_mode & 07777;
    if (r.cx & ATTR_READ_ONLY)
        mode &= ~0222;
    else if (!(mode & 0222))
        mode |= 0200 | ((mode & 0044) >> 1);
    if (!e.dir && ::chmod(res.host.c_str(), mode) != 0) return fail(r, DOS_ACCESS_DENIED);
    ok(r);
}

void Dos::file_date_time(Regs& r) {
    int s = sft_of(r.bx);
    if (s < 0) return fail(r, DOS_INVALID_HANDLE);
    OpenFile& f = sft_[s];
    if (r.al() > 1) return fail(r, DOS_INVALID_FUNCTION);
    if (f.device || f.fd < 0) {
        if (r.al() == 0) {
            uint16_t t, d;
            pack_time(m_.clock().now_us() / Clock::US_PER_SECOND, t, d);
            r.cx = t;
            r.dx = d;
        }
        return ok(r);
    }
    if (r.al() == 0) {
        struct stat st {};
        if (::fstat(f.fd, &st) != 0) return fail(r, DOS_INVALID_HANDLE);
        uint16_t t, d;
        pack_time(st.st_mtime, t, d);
        r.cx = t;
        r.dx = d;
        return ok(r);
    }
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(unpack_time(r.cx, r.dx));
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    if (::futimens(f.fd, ts) != 0) return fail(r, DOS_ACCESS_DENIED);
    ok(r);
}

// Of the long-file-name functions only the file information by handle:
// it gives a file's moments in UTC, which the packed local times of 5700h
// cannot say without the zone.
void Dos::long_names(Regs& r) {
    if (r.al() != dos_al::LFN_FILE_INFO) return fail(r, DOS_INVALID_FUNCTION);
    int s = sft_of(r.bx);
    if (s < 0) return fail(r, DOS_INVALID_HANDLE);
    OpenFile& f = sft_[s];
    struct stat st {};
    if (f.device || f.fd < 0 || ::fstat(f.fd, &st) != 0) return fail(r, DOS_INVALID_HANDLE);
    uint32_t lin = Machine::linear(r.ds, r.dx);
    if (lin + FILE_INFO_SIZE > Machine::MEMORY_SIZE) return fail(r, DOS_INVALID_FUNCTION);
    uint8_t* info = m_.mem(lin);
    std::memset(info, 0, FILE_INFO_SIZE);
    auto put32 = [&](uint16_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) info[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    auto put_time = [&](uint16_t at, const struct timespec& t) {
        auto ft = static_cast<uint64_t>(FILETIME_AT_1970 + static_cast<int64_t>(t.tv_sec) * FILETIME_PER_SECOND +
                                        t.tv_nsec / 100);
        put32(at, static_cast<uint32_t>(ft));
        put32(static_cast<uint16_t>(at + 4), static_cast<uint32_t>(ft >> 32));
    };
    put32(0, S_ISDIR(st.st_mode) ? ATTR_DIRECTORY : ATTR_ARCHIVE);
    put_time(4, st.st_ctim);
    put_time(12, st.st_atim);
    put_time(FILE_INFO_WRITE_TIME, st.st_mtim);
    put32(FILE_INFO_SIZE_LOW - 4, static_cast<uint32_t>(static_cast<uint64_t>(st.st_size) >> 32));
    put32(FILE_INFO_SIZE_LOW, static_cast<uint32_t>(st.st_size));
    put32(40, static_cast<uint32_t>(st.st_nlink));
    ok(r);
}

void Dos::delete_file(Regs& r) {
    std::string p = read_asciiz(r.ds, r.dx);
    char letter;
    if (uint16_t e = path_drive(p, letter)) return fail(r, e);
    Resolved res = resolve(p);
    if (res.error) return fail(r, res.error);
    HostEntry e = stat_entry(res.host);
    if (!e.found || res.virtual_root) return fail(r, DOS_FILE_NOT_FOUND);
    if (e.dir || (e.attr & ATTR_READ_ONLY) || drive_of(letter)->root.empty())
        return fail(r, DOS_ACCESS_DENIED);
    if (held_open(res.host)) return fail(r, DOS_SHARING_VIOLATION);
    if (::unlink(res.host.c_str()) != 0) return fail(r, from_errno(errno));
    ok(r);
}

void Dos::rename_file(Regs& r) {
    std::string from = read_asciiz(r.ds, r.dx), to = read_asciiz(r.es, r.di);
    char lf, lt;
    if (uint16_t e = path_drive(from, lf)) return fail(r, e);
    if (uint16_t e = path_drive(to, lt)) return fail(r, e);
    if (lf != lt) return fail(r, DOS_NOT_SAME_DEVICE);
    Resolved a = resolve(from), b = resolve(to);
    if (a.error) return fail(r, a.error);
    if (a.virtual_root || drive_of(lf)->root.empty()) return fail(r, DOS_ACCESS_DENIED);
    if (b.error == DOS_PATH_NOT_FOUND) return fail(r, DOS_PATH_NOT_FOUND);
    if (b.exists) return fail(r, DOS_ACCESS_DENIED);
    if (held_open(a.host)) return fail(r, DOS_SHARING_VIOLATION);
    if (::rename(a.host.c_str(), b.host.c_str()) != 0) return fail(r, from_errno(errno));
    ok(r);
}

void Dos::create_file(Regs& r) {
    open_file(r, true, r.cx, false);
}

void Dos::open_existing(Regs& r) {
    open_file(r, false, 0, false);
}

void Dos::create_new(Regs& r) {
    open_file(r, true, r.cx, true);
}

void Dos::duplicate_handle(Regs& r) {
    dup_handle(r, false);
}

void Dos::force_duplicate(Regs& r) {
    dup_handle(r, true);
}

}  // namespace platform
