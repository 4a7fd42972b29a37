// Paths, directories and directory search over the host's file system.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "platform/dos/dos.hpp"

namespace platform {

namespace dos_detail {

// Packs host seconds, taken as local time, into DOS's two words. 13:45:30 gives 13<<11 | 45<<5 |
// 15 = 0x6DAF, and 15 March 2024 gives 44<<9 | 3<<5 | 15 = 0x586F. Seconds are stored halved, so
// an odd second is lost.
void pack_time(int64_t secs, uint16_t& time, uint16_t& date) {
    time_t t = static_cast<time_t>(secs);
    struct tm tm {};
    localtime_r(&t, &tm);
    if (tm.tm_year < 80) {  // DOS dates begin in 1980
        // Anything earlier becomes midnight on 1 January 1980: month 1, day 1, year offset 0.
        time = 0;
        date = (1 << 5) | 1;
        return;
    }
    // The year offset has seven bits, so later years are held at 2107 instead of spilling out of
    // the word.
    if (tm.tm_year > 80 + 127) tm.tm_year = 80 + 127;
    time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// The inverse of pack_time, to the even second. mktime normalises fields out of range, so a zero
// month or day rolls back into the period before.
int64_t unpack_time(uint16_t time, uint16_t date) {
    struct tm tm {};
    tm.tm_year = 80 + (date >> 9);
    tm.tm_mon = ((date >> 5) & 15) - 1;
    tm.tm_mday = date & 31;
    tm.tm_hour = time >> 11;
    tm.tm_min = (time >> 5) & 63;
    tm.tm_sec = (time & 31) * 2;
    // Lets mktime decide whether summer time applied on that date; a fixed 0 would shift summer
    // times by an hour.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&tm));
}

// Describes a host file in DOS terms. stat follows symbolic links, so a link shows its target's
// type and size, and a dangling link counts as not found. Callers test found before using the
// rest.
HostEntry stat_entry(const std::string& host_path) {
    HostEntry e;
    struct stat st {};
    if (::stat(host_path.c_str(), &st) != 0) return e;
    e.found = true;
    e.dir = S_ISDIR(st.st_mode);
    e.regular = S_ISREG(st.st_mode);
    e.attr = e.dir ? ATTR_DIRECTORY : ATTR_ARCHIVE;
    // Read-only means that no one, neither owner, group nor others, has a write bit; whether this
    // process may write is not asked.
    if (!(st.st_mode & 0222)) e.attr |= ATTR_READ_ONLY;
    auto slash = host_path.find_last_of('/');
    std::string_view name = slash == std::string::npos
                                ? std::string_view(host_path)
                                : std::string_view(host_path).substr(slash + 1);
    // A leading dot hides a name, as on the host. "." fails the length test and ".." is excluded
    // by name, so the directory links stay visible.
    if (name.size() > 1 && name[0] == '.' && name != "..") e.attr |= ATTR_HIDDEN;
    if (!e.dir && !S_ISREG(st.st_mode)) e.attr |= ATTR_SYSTEM;  // devices, pipes, sockets
    // DOS sizes are 32 bits: a file of 4 GiB or more reports 0xFFFFFFFF instead of wrapping round
    // to a small number.
    e.size = e.dir ? 0 : static_cast<uint32_t>(std::min<int64_t>(st.st_size, UINT32_MAX));
    pack_time(st.st_mtime, e.time, e.date);
    return e;
}

// Opens regular files only and returns -1 with errno set otherwise. The first stat keeps devices
// and pipes from being opened at all, since opening can itself have effects. O_NONBLOCK keeps a
// FIFO swapped in afterwards from hanging the open, and is cleared again before the descriptor is
// handed out. A missing name passes the first test, so flags may ask for creation.
int open_regular(const std::string& host_path, int flags, unsigned mode) {
    struct stat st {};
    if (::stat(host_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        errno = ENXIO;
        return -1;
    }
    // Checked again on what was opened: the name may have been swapped.
    int fd = ::open(host_path.c_str(), flags | O_NONBLOCK, mode);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int e = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
        ::close(fd);
        // Set after close, which may overwrite errno itself.
        errno = e;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Folds host errors into the DOS codes a program expects. Several host causes share one code, so
// the mapping cannot be reversed, and an unlisted errno becomes a general failure.
uint16_t from_errno(int e) {
    switch (e) {
        case ENOENT:
            return DOS_FILE_NOT_FOUND;
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
            return DOS_PATH_NOT_FOUND;
        case EMFILE:
        case ENFILE:
            return DOS_TOO_MANY_FILES;
        case EROFS:
            return DOS_WRITE_PROTECTED;
        case ENXIO:  // a FIFO without a reader, a socket
            return DOS_UNKNOWN_MEDIA;
        case EACCES:
        case EPERM:
        case EISDIR:
        case ETXTBSY:
        case ENOTEMPTY:
        case EBUSY:
            return DOS_ACCESS_DENIED;
        case EBADF:
            return DOS_INVALID_HANDLE;
        case EEXIST:
            return DOS_FILE_EXISTS;
        case EXDEV:
            return DOS_NOT_SAME_DEVICE;
        case EINVAL:
            return DOS_SEEK_ERROR;
        default:
            return DOS_GENERAL_FAILURE;
    }
}

namespace {

char fold(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// "*" any run, "?" one character or none at the end (as DOS pads a name
// with blanks that "?" also matches).
bool glob(std::string_view p, std::string_view n) {
    if (p.empty()) return n.empty();
    if (p[0] == '*') {
        // Tries every length for the run, from nothing up to the whole rest of the name, hence the
        // inclusive bound.
        for (size_t i = 0; i <= n.size(); ++i)
            if (glob(p.substr(1), n.substr(i))) return true;
        return false;
    }
    if (n.empty()) return p[0] == '?' && glob(p.substr(1), n);
    if (p[0] != '?' && fold(p[0]) != fold(n[0])) return false;
    return glob(p.substr(1), n.substr(1));
}

}  // namespace

// Both parts must match: "*.c" takes "a.b.c" (base "a.b", extension "c"), while "foo*" refuses
// "foo.txt" because its empty extension does not match "txt".
bool wildcard_match(std::string_view pattern, std::string_view name) {
    // Taken before the split, so "*.*" also matches names with no extension, and "." and "..".
    if (pattern == "*" || pattern == "*.*") return true;
    if (name == "." || name == "..") return pattern == name;
    // Name and extension are matched apart, at the last dot of each.
    auto split = [](std::string_view s, std::string_view& base, std::string_view& ext) {
        auto dot = s.find_last_of('.');
        // A leading dot does not start an extension: ".profile" is all base, so "*.profile" does
        // not match it.
        if (dot == std::string_view::npos || dot == 0) {
            base = s;
            ext = {};
        } else {
            base = s.substr(0, dot);
            ext = s.substr(dot + 1);
        }
    };
    std::string_view pb, pe, nb, ne;
    split(pattern, pb, pe);
    split(name, nb, ne);
    return glob(pb, nb) && glob(pe, ne);
}

}  // namespace dos_detail

using namespace dos_detail;

namespace {

bool is_sep(char c) {
    return c == '\\' || c == '/';
}

// Adds a slash only where dir lacks one, so a root of "/" gives "/name" and not "//name".
std::string join(const std::string& dir, std::string_view name) {
    std::string s = dir;
    if (s.empty() || s.back() != '/') s.push_back('/');
    s.append(name);
    return s;
}

// The entry of dir named name without regard to case: an exact match
// first, else the first in byte order.
std::optional<std::string> lookup(const std::string& dir, const std::string& name) {
    struct stat st {};
    // lstat, not stat, so that a dangling link still counts as an existing name.
    if (::lstat(join(dir, name).c_str(), &st) == 0) return name;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::nullopt;
    std::optional<std::string> best;
    while (dirent* e = ::readdir(d)) {
        // readdir gives no fixed order, so the smallest spelling wins to keep the answer stable:
        // for "README", "Readme" is taken before "readme".
        if (strcasecmp(e->d_name, name.c_str()) == 0 && (!best || *best > e->d_name))
            best = e->d_name;
    }
    ::closedir(d);
    return best;
}

bool is_dir(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

constexpr std::string_view SHELL_NAME = "COMMAND.COM";

}  // namespace

// Turns a DOS path into a host path, one component at a time, with three outcomes callers rely on.
// A full match sets exists and host. If just the last part is missing, host still names where it
// would go, with DOS_FILE_NOT_FOUND, so that it can be created. A missing or non-directory part
// before that, or an unknown drive, gives DOS_PATH_NOT_FOUND and no host.
Dos::Resolved Dos::resolve(std::string_view p) const {
    Resolved res;
    char letter = current_drive_;
    if (p.size() >= 2 && p[1] == ':') {
        letter = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
        p.remove_prefix(2);
    }
    const Drive* d = drive_of(letter);
    if (!d) {
        res.error = DOS_PATH_NOT_FOUND;
        return res;
    }
    std::vector<std::string> parts;
    auto push = [&](std::string_view c) {
        if (c.empty() || c == ".") return;
        if (c == "..") {
            // ".." at the root is dropped, so the parts cannot climb above the drive's root.
            if (!parts.empty()) parts.pop_back();
            return;
        }
        parts.emplace_back(c);
    };
    auto split_into = [&](std::string_view s) {
        size_t start = 0;
        // Runs one past the end to push the last part. Empty parts from doubled or trailing
        // separators are dropped in push.
        for (size_t i = 0; i <= s.size(); ++i) {
            if (i == s.size() || is_sep(s[i])) {
                push(s.substr(start, i - start));
                start = i + 1;
            }
        }
    };
    // A path without a leading separator starts from that drive's own directory, even after a
    // drive letter. With a directory of GAMES\DOOM, "..\A.TXT" becomes GAMES, A.TXT.
    if (p.empty() || !is_sep(p[0])) split_into(d->cwd);
    split_into(p);

    if (d->root.empty()) {  // Z: holds only the command interpreter
        if (parts.empty()) {
            res.exists = res.virtual_root = true;
        } else if (parts.size() == 1 && strcasecmp(parts[0].c_str(), "COMMAND.COM") == 0) {
            res.host = config_.shell;
            res.exists = true;
        } else {
            res.error = parts.size() == 1 ? DOS_FILE_NOT_FOUND : DOS_PATH_NOT_FOUND;
        }
        return res;
    }
    std::string host = d->root;
    for (size_t i = 0; i < parts.size(); ++i) {
        bool last = i + 1 == parts.size();
        auto found = lookup(host, parts[i]);
        if (!found) {
            if (!last) {
                res.error = DOS_PATH_NOT_FOUND;
                return res;
            }
            res.host = join(host, parts[i]);
            res.error = DOS_FILE_NOT_FOUND;
            return res;
        }
        // Continues with the spelling found on disk, so host carries real names; a missing last
        // part keeps the caller's spelling.
        host = join(host, *found);
        if (!last && !is_dir(host)) {
            res.error = DOS_PATH_NOT_FOUND;
            return res;
        }
    }
    res.host = host;
    res.exists = true;
    return res;
}

// A path whose last part is missing still gives a host path, with the error reported through
// error. Test that, not the optional, to learn whether the file exists.
std::optional<std::string> Dos::host_path(std::string_view dos_path, uint16_t* error) const {
    Resolved r = resolve(dos_path);
    if (error) *error = r.error;
    if (r.error == DOS_PATH_NOT_FOUND || r.virtual_root) return std::nullopt;
    return r.host;
}

// Picks the drive with the longest root that contains the path, falling back on the first drive.
// With D at /srv/d, /srv/d/GAMES/A becomes D:\GAMES\A.
std::string Dos::dos_path(std::string_view host_path) const {
    std::string h(host_path);
    if (h.empty() || h[0] != '/') h = join(config_.cwd, h);
    const Drive* best = &drives_[0];
    for (auto& d : drives_) {
        if (d.root.empty() || d.letter == 'C' || d.root.size() <= best->root.size()) continue;
        // The slash after the root must be checked, or /srv/data would count as lying under
        // /srv/d.
        if (h == d.root || (h.size() > d.root.size() && h.compare(0, d.root.size(), d.root) == 0 &&
                            h[d.root.size()] == '/'))
            best = &d;
    }
    // A root of "/" is kept whole, because cutting its one character would remove the leading
    // separator.
    std::string rest = best->root == "/" ? h : h.substr(best->root.size());
    std::replace(rest.begin(), rest.end(), '/', '\\');
    if (rest.empty() || rest[0] != '\\') rest.insert(rest.begin(), '\\');
    return std::string(1, best->letter) + ":" + rest;
}

std::optional<std::string> Dos::current_directory(char drive) const {
    const Drive* d = drive_of(drive);
    if (!d) return std::nullopt;
    return d->cwd;
}

// --- directories ------------------------------------------------------------

void Dos::make_dir(Regs& r) {
    std::string p = read_asciiz(r.ds, r.dx);
    char letter;
    if (uint16_t e = path_drive(p, letter)) return fail(r, e);
    Resolved res = resolve(p);
    // An empty host with no path error arises on the virtual drive, where nothing can be created.
    if (res.error == DOS_PATH_NOT_FOUND || res.host.empty()) return fail(r, DOS_PATH_NOT_FOUND);
    if (res.exists) return fail(r, DOS_ACCESS_DENIED);
    if (::mkdir(res.host.c_str(), 0777) != 0)
        return fail(
            r, from_errno(errno) == DOS_FILE_NOT_FOUND ? DOS_PATH_NOT_FOUND : DOS_ACCESS_DENIED);
    ok(r);
}

void Dos::remove_dir(Regs& r) {
    std::string p = read_asciiz(r.ds, r.dx);
    char letter;
    if (uint16_t e = path_drive(p, letter)) return fail(r, e);
    Resolved res = resolve(p);
    if (!res.exists || res.host.empty() || !is_dir(res.host)) return fail(r, DOS_PATH_NOT_FOUND);
    // The current directory of a drive cannot be removed.
    for (auto& d : drives_) {
        if (d.root.empty()) continue;
        std::string cur = d.root;
        // The stored directory is turned back into a host path for comparison. This works because
        // change_dir stores the on-disk spelling; an empty one stands for the drive's root, which
        // is therefore refused as well.
        if (!d.cwd.empty()) {
            std::string c = d.cwd;
            std::replace(c.begin(), c.end(), '\\', '/');
            cur = join(d.root, c);
        }
        if (cur == res.host) return fail(r, DOS_CURRENT_DIRECTORY);
    }
    if (::rmdir(res.host.c_str()) != 0) return fail(r, DOS_ACCESS_DENIED);
    ok(r);
}

// Sets the directory of the drive named in the path without making that drive current.
void Dos::change_dir(Regs& r) {
    std::string p = read_asciiz(r.ds, r.dx);
    char letter;
    if (uint16_t e = path_drive(p, letter)) return fail(r, e);
    Resolved res = resolve(p);
    if (!res.exists) return fail(r, DOS_PATH_NOT_FOUND);
    Drive* d = const_cast<Drive*>(drive_of(letter));
    // Must come before the is_dir test, since the virtual root has no host path to examine.
    if (res.virtual_root) {
        d->cwd.clear();
        return ok(r);
    }
    if (!is_dir(res.host)) return fail(r, DOS_PATH_NOT_FOUND);
    // Cuts the drive's root off the host path, giving a form like GAMES\DOOM: no drive, no leading
    // separator, empty at the root. resolve and remove_dir depend on this form.
    std::string rel = res.host.substr(d->root.size());
    while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
    std::replace(rel.begin(), rel.end(), '/', '\\');
    d->cwd = rel;
    ok(r);
}

void Dos::get_cwd(Regs& r) {
    // DL is 0 for the current drive, 1 for A, 2 for B. The letter is not used until DL has passed
    // the range check below.
    char letter = r.dl() == 0 ? current_drive_ : static_cast<char>('A' + r.dl() - 1);
    if (r.dl() > 26) return fail(r, DOS_INVALID_DRIVE);
    if ((letter == 'A' || letter == 'B') && !drive_of(letter))
        return fail(r, critical_error(letter));
    auto cwd = current_directory(letter);
    if (!cwd) return fail(r, DOS_INVALID_DRIVE);
    // The caller's buffer holds 64 bytes.
    if (cwd->size() > 63) return fail(r, DOS_PATH_NOT_FOUND);
    write_asciiz(r.ds, r.si, *cwd);
    r.ax = 0x0100;
    ok(r);
}

// --- directory search --------------------------------------------------------

namespace {

constexpr uint8_t SEARCH_MAGIC = 0xD5;
constexpr size_t MAX_SEARCHES = 64;

}  // namespace

// Collects all matching names at once, then lets next_match deliver the first. The caller's record
// holds just an id, so files created later do not appear in a running search.
void Dos::find_first(Regs& r) {
    std::string p = read_asciiz(r.ds, r.dx);
    uint8_t mask = r.cl();
    char letter;
    if (uint16_t e = path_drive(p, letter)) return fail(r, e);
    size_t cut = p.find_last_of("\\/");
    std::string dir_part, pattern;
    if (cut != std::string::npos) {
        // Keeps the separator: "\*.TXT" must look in "\", while an empty directory part would mean
        // the current directory.
        dir_part = p.substr(0, cut + 1);
        pattern = p.substr(cut + 1);
    } else if (p.size() >= 2 && p[1] == ':') {
        dir_part = p.substr(0, 2);
        pattern = p.substr(2);
    } else {
        pattern = p;
    }
    Resolved d = resolve(dir_part);
    if (!d.exists || (!d.virtual_root && !is_dir(d.host))) return fail(r, DOS_PATH_NOT_FOUND);
    if (pattern.empty()) return fail(r, DOS_NO_MORE_FILES);

    Search s;
    s.id = next_search_id_++;
    // Zero is skipped when the id counter wraps.
    if (next_search_id_ == 0) next_search_id_ = 1;
    // A mask of the volume bit alone asks for a label; the list stays empty and the search ends
    // with no more files.
    if (mask != ATTR_VOLUME) {
        if (d.virtual_root) {
            if (wildcard_match(pattern, SHELL_NAME)) s.names.emplace_back(SHELL_NAME);
        } else {
            s.dir = d.host;
            bool root = false;
            for (auto& dr : drives_) root = root || (!dr.root.empty() && dr.root == d.host);
            if (DIR* dh = ::opendir(d.host.c_str())) {
                while (dirent* e = ::readdir(dh)) {
                    std::string_view n = e->d_name;
                    // A drive's root has no parent in DOS, so the host's two directory links are
                    // left out there.
                    if ((n == "." || n == "..") && root) continue;
                    if (n.size() > FIND_NAME_MAX || !wildcard_match(pattern, n)) continue;
                    HostEntry he = stat_entry(join(d.host, n));
                    if (!he.found) continue;
                    if (n == "." || n == "..") he.attr = ATTR_DIRECTORY;
                    uint8_t special = he.attr & (ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIRECTORY);
                    // Hidden, system and directory entries appear only if the mask has every such
                    // bit they carry: a hidden directory needs both. Plain and read-only files
                    // always appear.
                    if (special & ~mask) continue;
                    s.names.emplace_back(n);
                }
                ::closedir(dh);
            }
            std::sort(s.names.begin(), s.names.end());
        }
    }
    // The list is in order of creation, so the oldest search makes room, finished or not. A later
    // find next on its record gets no more files.
    if (searches_.size() >= MAX_SEARCHES) searches_.erase(searches_.begin());
    searches_.push_back(std::move(s));
    if (dta_ + FIND_RECORD_SIZE > Machine::MEMORY_SIZE) return fail(r, DOS_NO_MORE_FILES);
    uint8_t* dta = m_.mem(dta_);
    // The 21 bytes of search state are cleared, then filled with the marker, the mask, the id (low
    // byte first) and the drive number, A being 1.
    std::fill(dta, dta + 21, 0);
    dta[0] = SEARCH_MAGIC;
    dta[1] = mask;
    dta[2] = static_cast<uint8_t>(searches_.back().id);
    dta[3] = static_cast<uint8_t>(searches_.back().id >> 8);
    dta[4] = static_cast<uint8_t>(letter - 'A' + 1);
    if (uint16_t e = next_match(dta_)) return fail(r, e);
    ok(r);
}

void Dos::find_next(Regs& r) {
    if (uint16_t e = next_match(dta_)) return fail(r, e);
    ok(r);
}

// Fills the record at dta with the next entry that still exists and returns 0 or a DOS error. All
// state is found through the id in the record, so a program can interleave several searches by
// switching transfer areas.
uint16_t Dos::next_match(uint32_t dta) {
    if (dta + FIND_RECORD_SIZE > Machine::MEMORY_SIZE) return DOS_NO_MORE_FILES;
    uint8_t* rec = m_.mem(dta);
    if (rec[0] != SEARCH_MAGIC) return DOS_NO_MORE_FILES;
    uint16_t id = static_cast<uint16_t>(rec[2] | (rec[3] << 8));
    auto it = std::find_if(searches_.begin(), searches_.end(),
                           [&](const Search& s) { return s.id == id; });
    if (it == searches_.end()) return DOS_NO_MORE_FILES;
    while (it->next < it->names.size()) {
        // The position advances before the file is examined, so a vanished entry is passed over
        // and not tried again.
        const std::string& name = it->names[it->next++];
        HostEntry e;
        // An empty dir marks a search of the virtual drive, whose single entry takes its size and
        // time from the configured shell.
        if (it->dir.empty()) {
            e = stat_entry(config_.shell);
            e.attr = ATTR_ARCHIVE | ATTR_READ_ONLY;
        } else {
            e = stat_entry(join(it->dir, name));
            if (name == "." || name == "..") e.attr = ATTR_DIRECTORY;
        }
        if (!e.found) continue;  // gone since the search began
        rec[0x15] = e.attr;
        rec[0x16] = static_cast<uint8_t>(e.time);
        rec[0x17] = static_cast<uint8_t>(e.time >> 8);
        rec[0x18] = static_cast<uint8_t>(e.date);
        rec[0x19] = static_cast<uint8_t>(e.date >> 8);
        // Low byte first: a size of 0x12345 is stored as 45 23 01 00.
        for (int i = 0; i < 4; ++i) rec[0x1A + i] = static_cast<uint8_t>(e.size >> (8 * i));
        // find_first has already dropped names longer than FIND_NAME_MAX, which bounds this copy.
        std::copy(name.begin(), name.end(), rec + FIND_NAME_OFFSET);
        rec[FIND_NAME_OFFSET + name.size()] = 0;
        return 0;
    }
    // An exhausted search is freed and its marker cleared, so further calls on this record stop at
    // the marker test; a copy of the record stops at the id lookup.
    searches_.erase(it);
    rec[0] = 0;
    return DOS_NO_MORE_FILES;
}

}  // namespace platform
