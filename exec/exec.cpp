#include "exec/exec.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "comm/port.hpp"
#include "exec/swap.hpp"
#include "platform/dos/dos.hpp"

namespace exec {

using platform::Regs;
namespace dos_fn = platform::dos_fn;
namespace dos_al = platform::dos_al;

namespace {

// The 19 vectors the run-time support takes over at program start.
constexpr uint8_t RUNTIME_VECTORS[19] = {0x00, 0x02, 0x1B, 0x21, 0x23, 0x24, 0x34,
                                         0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B,
                                         0x3C, 0x3D, 0x3E, 0x3F, 0x75};

// How long the caller's last text may take to leave before a child runs.
constexpr uint16_t DRAIN_TICKS = 36;

// Where a name ends in a command line or an interpreter setting.
constexpr std::string_view SEPARATORS = ";,=+/\"[]|<> \t";

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
bool is_separator(char c) {
    return SEPARATORS.find(c) != std::string_view::npos;
}
char upper(char c) {
    // The cast matters because toupper is undefined for negative values, which bytes above 127 can
    // be in a plain char.
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}
bool is_slash(char c) {
    return c == '\\' || c == '/';
}

}  // namespace

Exec::Exec(platform::Machine& m, platform::Rtl& rtl) : m_(m), rtl_(rtl) {}

void Exec::init() {
    for (int i = 0; i < 19; ++i) vectors_[i] = m_.get_vector(RUNTIME_VECTORS[i]);
    Regs v = dos(dos_fn::GET_VERSION);
    dos_major = v.al();
    dos_minor = v.ah();
    allocate_buffers();
}

bool Exec::allocate_buffers() {
    // Each buffer is asked for only while its address is 0. If just one was had, it is kept and
    // the next call tries for the other alone.
    if (!scratch) {
        void* p = heap_alloc(SCRATCH_SIZE);
        scratch = p ? m_.linear_of(p) : 0;
    }
    if (!resident_copy) {
        void* p = heap_alloc(RESIDENT_SAVE_BYTES);
        resident_copy = p ? m_.linear_of(p) : 0;
    }
    return scratch && resident_copy;
}

// --- DOS and the heap ----------------------------------------------------------

Regs Exec::dos(uint8_t fn, uint8_t al, Regs r) {
    r.ax = platform::dos_ax(fn, al);
    m_.intr(0x21, r);
    return r;
}

// Leaves name zero-terminated in a scratch slot and answers its real-mode address. Linear 0x12345
// gives segment 0x1234 and offset 5. The name holds only until the next put_name to the same slot.
void Exec::put_name(std::string_view name, uint16_t slot, uint16_t& seg, uint16_t& off) {
    uint32_t at = scratch + slot;
    size_t n = std::min<size_t>(name.size(), 0xFF);
    for (size_t i = 0; i < n; ++i) m_.write8(static_cast<uint32_t>(at + i), name[i]);
    m_.write8(static_cast<uint32_t>(at + n), 0);
    seg = static_cast<uint16_t>(at >> 4);
    off = static_cast<uint16_t>(at & 0xF);
}

void* Exec::heap_alloc(uint32_t size) {
    // An allocation that fails is an answer here, not a fault.
    bool policy = rtl_.heap_returns_null;
    // The setting belongs to the whole run-time, so the former value is put back straight after
    // the request.
    rtl_.heap_returns_null = true;
    void* p = rtl_.get_mem(size);
    rtl_.heap_returns_null = policy;
    return p;
}

uint32_t Exec::new_heap_text(std::string_view s) {
    // The length has to fit the one byte in front of the characters, hence the cut at 255.
    size_t n = std::min<size_t>(s.size(), 255);
    void* p = heap_alloc(static_cast<uint32_t>(n + 1));
    if (!p) return 0;
    auto* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(n);
    std::memcpy(b + 1, s.data(), n);
    return m_.linear_of(p);
}

void Exec::free_heap_text(uint32_t& at) {
    if (!at) return;
    // The block's size is worked out from its own length byte, so that byte must not change while
    // the block lives. Setting the address to 0 makes a second call harmless.
    rtl_.free_mem(m_.mem(at), m_.read8(at) + 1u);
    at = 0;
}

Text Exec::heap_text(uint32_t at) {
    if (!at) return {};
    return Text(std::string_view(reinterpret_cast<const char*>(m_.mem(at + 1)), m_.read8(at)));
}

// --- the environment copy ------------------------------------------------------

uint32_t Exec::table_entry(uint16_t i) {
    const uint8_t* p = m_.mem(env_table + 4u * i);
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void Exec::set_table_entry(uint16_t i, uint32_t at) {
    std::memcpy(m_.mem(env_table + 4u * i), &at, 4);
}

namespace {

// The door's DOS environment, one string each.
std::vector<std::string> door_environment(Exec& e) {
    Regs p = e.dos(dos_fn::GET_PSP_62);
    platform::Machine& m = e.machine();
    uint16_t env = platform::Psp(m, p.bx).environment();
    std::vector<std::string> strings;
    uint32_t lin = platform::Machine::linear(env, 0);
    for (uint32_t i = 0; env && i < platform::ENV_LIMIT;) {
        std::string s;
        while (i < platform::ENV_LIMIT && m.read8(lin + i)) s.push_back(static_cast<char>(m.read8(lin + i++)));
        ++i;
        if (s.empty()) break;
        strings.push_back(std::move(s));
    }
    return strings;
}

bool name_matches(std::string_view entry, std::string_view name) {
    size_t i = 0;
    while (i < name.size() && i < entry.size()) {
        if (upper(name[i]) != upper(entry[i])) return false;
        ++i;
    }
    // The "=" must follow at once, so "PATH" matches "path=C:\" but not "PATHS=C:\".
    return i == name.size() && i < entry.size() && entry[i] == '=';
}

}  // namespace

bool Exec::entry_matches(uint32_t entry, std::string_view name) {
    // Entry 0 is a variable that put_env removed; it matches no name.
    return entry && name_matches(heap_text(entry).view(), name);
}

bool Exec::build_env_copy() {
    std::vector<std::string> strings = door_environment(*this);
    // At least one slot is taken, so that even an empty environment gets a table with a nonzero
    // address. put_env counts on the same minimum when it frees the table.
    void* table = heap_alloc(static_cast<uint32_t>(std::max<size_t>(strings.size(), 1) * 4));
    if (!table) return false;
    env_table = m_.linear_of(table);
    env_count = static_cast<uint16_t>(strings.size());
    for (uint16_t i = 0; i < env_count; ++i) set_table_entry(i, new_heap_text(strings[i]));
    return true;
}

Text Exec::get_env(std::string_view name) {
    // Until put_env first makes a copy, the door's own environment is read afresh; from then on
    // only the copy counts.
    if (!env_table) {
        for (const std::string& s : door_environment(*this))
            if (name_matches(s, name)) return Text(std::string_view(s).substr(name.size() + 1));
        return {};
    }
    for (uint16_t i = 0; i < env_count; ++i) {
        uint32_t e = table_entry(i);
        if (entry_matches(e, name)) {
            Text t = heap_text(e);
            return Text(t.view().substr(name.size() + 1));
        }
    }
    return {};
}

// "NAME=value" sets a variable and "NAME=" removes it; a text without "=" is ignored. The name is
// upper-cased, the value kept as given. The first call copies the environment, so changes reach
// children but not the door's own block.
void Exec::put_env(const Text& assignment) {
    std::string s(assignment.view());
    size_t eq = s.find('=');
    if (eq == std::string::npos) return;
    for (size_t i = 0; i <= eq; ++i) s[i] = upper(s[i]);
    if (!env_table && !build_env_copy()) return;
    std::string_view name = std::string_view(s).substr(0, eq);
    bool has_value = eq + 1 < s.size();
    for (uint16_t i = 0; i < env_count; ++i) {
        uint32_t e = table_entry(i);
        if (!entry_matches(e, name)) continue;
        // The new text is allocated before the old one is freed, so running out of memory leaves
        // the old value. For a removal replacement stays 0, and the table keeps its length with a
        // hole that readers skip.
        uint32_t replacement = 0;
        if (has_value && !(replacement = new_heap_text(s))) return;
        free_heap_text(e);
        set_table_entry(i, replacement);
        return;
    }
    if (!has_value) return;
    uint32_t text = new_heap_text(s);
    if (!text) return;
    // The table grows by one slot through a fresh block. The old one stays in use until the new
    // block is had, so a failure changes nothing but the text, which is given back.
    void* grown = heap_alloc((env_count + 1u) * 4u);
    if (!grown) {
        free_heap_text(text);
        return;
    }
    uint32_t old = env_table;
    std::memcpy(grown, m_.mem(old), env_count * 4u);
    // The size must be the one allocated: a table with no entries still took one slot of 4 bytes.
    rtl_.free_mem(m_.mem(old), std::max<uint32_t>(env_count, 1) * 4u);
    env_table = m_.linear_of(grown);
    set_table_entry(env_count++, text);
}

EnvironmentBlock Exec::make_environment_block() {
    EnvironmentBlock b;
    if (!env_table) return b;
    // Starts at 1 for the zero that closes the block. Each string adds its length and a
    // terminator, so "A=1" alone gives 1 + 3 + 1 = 5.
    uint32_t size = 1;
    for (uint16_t i = 0; i < env_count; ++i)
        if (uint32_t e = table_entry(i)) size += m_.read8(e) + 1u;
    if (size > 0xFFFF) return b;
    b.size = static_cast<uint16_t>(size);
    // On a paragraph boundary, so a child can be given its segment.
    void* raw = heap_alloc(size + 15);
    if (!raw) {
        b.size = 0xFFFF;  // asked for, not had
        return b;
    }
    b.raw = m_.linear_of(raw);
    // Rounds up to a multiple of 16: 0x12345 becomes 0x12350. The 15 spare bytes make room for the
    // shift, and raw is kept because the heap needs the unrounded address back.
    b.at = (b.raw + 15) & ~15u;
    uint32_t at = b.at;
    for (uint16_t i = 0; i < env_count; ++i) {
        uint32_t e = table_entry(i);
        if (!e) continue;
        uint8_t n = m_.read8(e);
        std::memcpy(m_.mem(at), m_.mem(e + 1), n);
        at += n;
        m_.write8(at++, 0);
    }
    m_.write8(at, 0);
    return b;
}

void Exec::free_environment_block(EnvironmentBlock& b) {
    if (b.raw) rtl_.free_mem(m_.mem(b.raw), b.size + 15u);
    b = {};
}

void Exec::free_redirections(Redirections& r) {
    free_heap_text(r.input);
    free_heap_text(r.output);
    free_heap_text(r.error);
}

// --- paths ----------------------------------------------------------------------

void Exec::record_critical(void* ctx, Regs& r) {
    // resolve_path reads this mark at its end and turns its answer into PATH_CRITICAL_ERROR.
    static_cast<Exec*>(ctx)->critical_seen_ = true;
    r.set_al(0);  // ignore: the caller sees the call fail, and no prompt
}

bool Exec::read_current_directory(char drive, std::string& dir) {
    Regs r;
    r.set_dl(static_cast<uint8_t>(drive - 'A' + 1));
    uint16_t seg, off;
    put_name("", SCRATCH_NAME_B, seg, off);
    r.ds = seg;
    r.si = off;
    Regs a = dos(dos_fn::GET_CWD, r);
    if (a.carry) return false;
    dir.clear();
    for (uint32_t at = scratch + SCRATCH_NAME_B; m_.read8(at) && dir.size() < 64; ++at)
        dir.push_back(static_cast<char>(m_.read8(at)));
    return true;
}

namespace {

// The disk transfer area moved to the scratch area for a scope.
class ScratchDtaForScope {
  public:
    explicit ScratchDtaForScope(Exec& e) : e_(e), old_(e.dos(dos_fn::GET_DTA)) {
        Regs set;
        set.ds = static_cast<uint16_t>((e.scratch + Exec::SCRATCH_DTA) >> 4);
        set.dx = static_cast<uint16_t>((e.scratch + Exec::SCRATCH_DTA) & 0xF);
        e_.dos(dos_fn::SET_DTA, set);
    }
    ~ScratchDtaForScope() {
        Regs back;
        back.ds = old_.es;
        back.dx = old_.bx;
        e_.dos(dos_fn::SET_DTA, back);
    }
    ScratchDtaForScope(const ScratchDtaForScope&) = delete;
    ScratchDtaForScope& operator=(const ScratchDtaForScope&) = delete;

  private:
    Exec& e_;
    Regs old_;
};

}  // namespace

// A path on its way through resolve_path.
struct Exec::PathWork {
    char drive = 0;
    std::string cwd;   // the drive's current directory, as DOS gives it
    std::string dir;   // "\...\"
    std::string name;  // at most 8 characters
    std::string ext;   // "." and at most 3, or empty
    int flags = 0;
};

int Exec::resolve_path(Text& path, uint16_t options, PathParts& parts) {
    parts = {};
    int result;
    {
        VectorForScope critical(m_, 0x24, {&Exec::record_critical, this});
        critical_seen_ = false;
        PathWork w;
        result = split_path(path.view(), w, parts);
        if (result == 0 && (w.flags & PATH_DIRECTORY) && !make_directory_absolute(w))
            result = PATH_NO_DIRECTORY;
        if (result == 0) {
            parts.directory = std::string_view(w.dir);
            parts.name = std::string_view(w.name);
            parts.extension = std::string_view(w.ext);
            result = (w.flags & PATH_WILDCARDS) ? w.flags : look_up_path(w, options, parts);
        }
    }
    if (critical_seen_) result = PATH_CRITICAL_ERROR;
    if (result < 0) {
        path.clear();
    } else {
        path = parts.drive + parts.directory + parts.name + parts.extension;
    }
    return result;
}

// The drive, the directory and the name as written, checked; 0 or an error.
int Exec::split_path(std::string_view p, PathWork& w, PathParts& parts) {
    while (!p.empty() && is_blank(p.front())) p.remove_prefix(1);
    if (p.size() >= 2 && p[1] == ':') {
        w.drive = static_cast<char>(p[0] & ~0x20);
        if (w.drive < 'A' || w.drive > '`') return PATH_BAD_DRIVE_LETTER;
        w.flags |= PATH_DRIVE;
        p.remove_prefix(2);
    } else {
        w.drive = static_cast<char>('A' + dos(dos_fn::GET_DRIVE).al());
    }
    parts.drive = std::string_view(std::string{w.drive, ':'});
    if (!read_current_directory(w.drive, w.cwd)) return PATH_NO_DRIVE;
    w.dir = w.cwd.empty() ? "\\" : "\\" + w.cwd + "\\";

    size_t last = p.find_last_of("/\\");
    if (last != std::string_view::npos) {
        if (last + 1 > 66) return PATH_TOO_LONG;
        w.dir = std::string(p.substr(0, last + 1));
        w.flags |= PATH_DIRECTORY;
        p.remove_prefix(last + 1);
    }
    if (p == "." || p.substr(0, 2) == "..") {
        w.flags |= PATH_DIRECTORY;
        w.dir += p[0] == '.' && p.size() == 1 ? "." : "..";
        for (size_t i = 2; i < p.size(); ++i) {
            if (p[i] != '.') return PATH_BAD_DOTS;
            w.dir += "\\..";
        }
        w.dir += "\\";
        if (w.dir.size() > 66) return PATH_TOO_LONG;
        p = {};
    }
    size_t dot = p.find('.');
    w.name = std::string(p.substr(0, dot).substr(0, 8));
    if (!w.name.empty()) w.flags |= PATH_NAME;
    if (w.name.find_first_of("?*") != std::string::npos) w.flags |= PATH_WILDCARDS;
    if (dot != std::string_view::npos) {
        w.ext = "." + std::string(p.substr(dot + 1, 3));
        w.flags |= PATH_EXTENSION;
        if (w.ext.find_first_of("?*") != std::string::npos) w.flags |= PATH_WILDCARDS;
    }
    return 0;
}

// The directory as DOS names it from the root: changed into and back.
bool Exec::make_directory_absolute(PathWork& w) {
    std::string drive{w.drive, ':'};
    std::string target = drive + w.dir;
    if (target.size() > 3 && is_slash(target.back())) target.pop_back();
    uint16_t seg, off;
    put_name(target, SCRATCH_NAME_A, seg, off);
    Regs r;
    r.ds = seg;
    r.dx = off;
    if (dos(dos_fn::CHANGE_DIR, r).carry) return false;
    std::string absolute;
    bool read = read_current_directory(w.drive, absolute);
    put_name(drive + "\\" + w.cwd, SCRATCH_NAME_A, seg, off);
    r.ds = seg;
    r.dx = off;
    dos(dos_fn::CHANGE_DIR, r);
    if (!read) return false;
    w.dir = absolute.empty() ? "\\" : "\\" + absolute + "\\";
    return true;
}

// The flags with what the disk says of the path: its attributes, or a
// directory found under the name (unless options bit 0), or an error.
int Exec::look_up_path(PathWork& w, uint16_t options, PathParts& parts) {
    int flags = w.flags;
    std::string full = std::string{w.drive, ':'} + w.dir + w.name + w.ext;
    if (w.name.empty() && w.ext.empty()) {
        flags |= PATH_IS_DIRECTORY;
        if (w.dir == "\\") return flags;
        full.pop_back();
        uint16_t seg, off;
        put_name(full, SCRATCH_NAME_A, seg, off);
        Regs r;
        r.ds = seg;
        r.dx = off;
        Regs a = dos(dos_fn::FILE_ATTRIBUTES, dos_al::GET_ATTRIBUTES, r);
        if (a.carry) return PATH_NO_DIRECTORY;
        return (flags & ~0x7F00) | ((a.cx & 0x7F) << 8);
    }
    uint8_t attr = 0;
    std::string entry;
    if (!find_first_entry(full, attr, entry)) return flags;
    if (!(attr & platform::ATTR_DIRECTORY)) return flags | PATH_FILE_EXISTS | ((attr & 0x7F) << 8);
    if (options & 1) return flags;
    parts.directory = std::string_view(w.dir + entry + "\\");
    parts.name.clear();
    parts.extension.clear();
    return (flags & ~(PATH_WILDCARDS | PATH_EXTENSION | PATH_NAME)) | PATH_DIRECTORY |
           ((attr & 0x7F) << 8);
}

// The first entry matching the pattern, hidden, system and directories too.
bool Exec::find_first_entry(const std::string& pattern, uint8_t& attr, std::string& entry) {
    uint16_t seg, off;
    Regs found;
    {
        ScratchDtaForScope dta(*this);
        put_name(pattern, SCRATCH_NAME_A, seg, off);
        Regs r;
        r.ds = seg;
        r.dx = off;
        r.cx = 0x16;
        found = dos(dos_fn::FIND_FIRST, r);
    }
    if (found.carry) return false;
    uint32_t dta = scratch + SCRATCH_DTA;
    attr = m_.read8(dta + 0x15);
    for (uint32_t at = dta + platform::FIND_NAME_OFFSET; m_.read8(at); ++at)
        entry.push_back(static_cast<char>(m_.read8(at)));
    return true;
}

bool Exec::is_file(const Text& name) {
    uint16_t seg, off;
    put_name(name.view(), SCRATCH_NAME_A, seg, off);
    Regs r;
    r.ds = seg;
    r.dx = off;
    Regs a = dos(dos_fn::FILE_ATTRIBUTES, dos_al::GET_ATTRIBUTES, r);
    return !a.carry && !(a.cx & platform::ATTR_DIRECTORY);
}

int Exec::try_extensions(Text& name) {
    static constexpr std::pair<const char*, int> EXTENSIONS[] = {
        {".COM", KIND_PROGRAM}, {".EXE", KIND_PROGRAM}, {".BAT", KIND_BATCH}};
    // The order decides when several exist: .COM wins over .EXE, and .EXE over .BAT, as at the DOS
    // prompt. name changes only on a hit.
    for (auto [ext, kind] : EXTENSIONS) {
        Text candidate = platform::PText<81>(name + ext);
        if (is_file(candidate)) {
            name = candidate;
            return kind;
        }
    }
    return KIND_NOT_FOUND;
}

int Exec::find_program(Text& name) {
    // An empty name asks for the interpreter itself. Otherwise name is replaced by the full path
    // of what was found, and negative codes from resolve_path are passed on.
    if (name.empty()) return command_interpreter.empty() ? KIND_NO_INTERPRETER : KIND_INTERPRETER;
    PathParts parts;
    int f = resolve_path(name, 1, parts);
    if (f < 0) return f;
    if ((f & PATH_WILDCARDS) || !(f & PATH_NAME)) return PATH_BAD_DOTS;
    auto kind_of = [](const PathParts& p) {
        std::string ext(p.extension.view());
        for (char& c : ext) c = upper(c);
        // Only .BAT is told apart; a file with any other extension counts as a program.
        return ext == ".BAT" ? KIND_BATCH : KIND_PROGRAM;
    };
    int result;
    bool with_extension = f & PATH_EXTENSION;
    if (with_extension)
        result = (f & PATH_FILE_EXISTS) ? kind_of(parts) : KIND_NOT_FOUND;
    else
        result = try_extensions(name);
    // A drive or directory in the name pins the place, so PATH is searched only for a bare name.
    // The current directory has been tried by then and wins over PATH.
    if (result == KIND_NOT_FOUND && !(f & (PATH_DRIVE | PATH_DIRECTORY))) {
        Text path_list = get_env("PATH");
        std::string_view list = path_list.view();
        while (!list.empty()) {
            size_t semi = list.find(';');
            std::string_view element = list.substr(0, semi);
            list = semi == std::string_view::npos ? std::string_view{} : list.substr(semi + 1);
            if (element.empty()) continue;
            Text candidate(element);
            if (!is_slash(static_cast<char>(candidate.back()))) candidate += "\\";
            candidate += parts.name;
            candidate += parts.extension;
            PathParts cp;
            int cf = resolve_path(candidate, 1, cp);
            // An element that cannot be resolved, such as a directory since removed, is passed
            // over and the search goes on.
            if (cf < 0) continue;
            int r = with_extension ? ((cf & PATH_FILE_EXISTS) ? kind_of(cp) : KIND_NOT_FOUND)
                                   : try_extensions(candidate);
            if (r != KIND_NOT_FOUND) {
                name = candidate;
                result = r;
                break;
            }
        }
    }
    return result;
}

void Exec::find_command_interpreter() {
    // A name once found is kept, so later changes to COMSPEC have no effect.
    if (!command_interpreter.empty()) return;
    command_interpreter = get_env("COMSPEC");
    interpreter_options.clear();
    int kind = KIND_NOT_FOUND;
    if (!command_interpreter.empty()) {
        std::string_view c = command_interpreter.view();
        while (!c.empty() && is_blank(c.front())) c.remove_prefix(1);
        size_t sep = 0;
        while (sep < c.size() && !is_separator(c[sep])) ++sep;
        // The setting may carry options: "C:\COMMAND.COM /E:512" gives the program
        // "C:\COMMAND.COM" and the options "/E:512 ". The blank added at their end lets
        // exec_program append "/c" directly.
        if (sep < c.size()) {
            std::string_view options = c.substr(sep, 128);
            while (!options.empty() && is_blank(options.front())) options.remove_prefix(1);
            interpreter_options = options;
            if (!interpreter_options.empty()) interpreter_options += ' ';
        }
        command_interpreter = c.substr(0, sep);
        kind = find_program(command_interpreter);
        // The fallback below is for an interpreter that is unset or not found; a path that fails
        // with an error code ends the search here.
        if (kind < 0) return;
    }
    if (kind == KIND_NOT_FOUND) {
        command_interpreter = "COMMAND.COM";
        interpreter_options.clear();
        kind = find_program(command_interpreter);
        if (kind == KIND_NOT_FOUND) command_interpreter.clear();
    }
}

bool Exec::find_swap_dir(Text& directory) {
    // Tried in this order, and the first that is a directory without the read-only attribute wins.
    // resolve_path has by then made it a full path.
    Text candidates[] = {platform::PText<81>(get_env("TMP")), platform::PText<81>(get_env("TEMP")),
                         Text(".\\"), Text("\\")};
    for (Text& c : candidates) {
        // An empty path would resolve to the current directory and so hide the candidates after
        // it.
        if (c.empty()) continue;
        PathParts parts;
        int f = resolve_path(c, 0, parts);
        if (f >= 0 && (f & PATH_IS_DIRECTORY) && !(f & PATH_READ_ONLY)) {
            directory = c;
            return true;
        }
    }
    return false;
}

// start must stand on "<" or ">". The forms read are "<in", ">out", ">>out", ">&err" and ">&>err",
// with blanks allowed before the name. Texts already stored when a later one fails stay in r for
// the caller to free.
bool Exec::parse_redirection(Text& parameters, std::size_t start, Redirections& r) {
    std::string_view p = parameters.view();
    size_t pos = start;
    auto skip_blanks = [&] {
        while (pos < p.size() && is_blank(p[pos])) ++pos;
    };
    for (;;) {
        char c = p[pos++];
        bool append = false;
        if (c != '<') {
            if (pos < p.size() && p[pos] == '&') {
                c = '&';
                ++pos;
            }
            if (pos < p.size() && p[pos] == '>') {
                append = true;
                ++pos;
            }
        }
        skip_blanks();
        size_t end = pos;
        while (end < p.size() && !is_separator(p[end])) ++end;
        if (end == pos) return false;
        // A leading ">" in the stored name marks appending: ">>LOG" is kept as ">LOG".
        std::string name = (append ? ">" : "") + std::string(p.substr(pos, end - pos));
        pos = end;
        uint32_t& slot = c == '<' ? r.input : c == '&' ? r.error : r.output;
        // Each stream may be redirected once; a second "<" or ">" for the same one is an error.
        if (slot) return false;
        slot = new_heap_text(name);
        if (!slot) return false;
        skip_blanks();
        if (pos < p.size() && (p[pos] == '<' || p[pos] == '>')) continue;
        break;
    }
    // Everything from the first redirection on is dropped, so parameters have to stand before it.
    parameters = Text(p.substr(0, start));
    return true;
}

// --- running --------------------------------------------------------------------

void Exec::swap_vectors() {
    // An exchange undoes itself, so calls must come in pairs: the first brings in the recorded
    // vectors, the second the run-time's own.
    for (int i = 0; i < 19; ++i) {
        platform::Vector now = m_.get_vector(RUNTIME_VECTORS[i]);
        m_.set_vector(RUNTIME_VECTORS[i], vectors_[i]);
        vectors_[i] = now;
    }
}

namespace {

// The child's environment block and redirected names, freed when the run
// is over, whatever its end.
struct RunBlocks {
    explicit RunBlocks(Exec& owner) : e(owner) {}
    ~RunBlocks() {
        e.free_environment_block(env);
        e.free_redirections(redirections);
    }
    RunBlocks(const RunBlocks&) = delete;
    RunBlocks& operator=(const RunBlocks&) = delete;

    Exec& e;
    Redirections redirections;
    EnvironmentBlock env;
};

}  // namespace

uint16_t Exec::exec_program(Text program, Text parameters, uint16_t swap_flags, uint16_t needed,
                            bool pass_environment) {
    RunBlocks blocks(*this);
    // The module's buffers in the heap: without them nothing can run.
    if (!allocate_buffers()) return RESULT_NO_ENV_MEMORY;
    find_command_interpreter();
    int kind = find_program(program);
    if (kind <= 0) return static_cast<uint16_t>(RESULT_NOT_FOUND + -kind);
    if (kind == KIND_BATCH || kind == KIND_INTERPRETER) {
        if (command_interpreter.empty()) return RESULT_NO_INTERPRETER;
        if (kind == KIND_BATCH)
            parameters = interpreter_options + "/c " + program + " " + parameters;
        else
            parameters = interpreter_options + parameters;
        program = command_interpreter;
    }
    size_t redirect = parameters.view().find_first_of("<>");
    if (redirect != std::string_view::npos &&
        !parse_redirection(parameters, redirect, blocks.redirections))
        return RESULT_BAD_REDIRECTION;
    if (pass_environment && env_table) {
        blocks.env = make_environment_block();
        if (blocks.env.size == 0xFFFF) {
            blocks.env = {};
            return RESULT_NO_ENV_MEMORY;
        }
        if (blocks.env.size == 0) free_environment_block(blocks.env);
    }

    int method;
    if (!choose_swap(swap_flags, needed, blocks.env.at == 0, method))
        return static_cast<uint16_t>(RESULT_SWAP_PREPARATION + -method);
    if (exec_check_hook.fn) {
        if (uint16_t r = exec_check_hook.fn(exec_check_hook.ctx, kind, method, program, parameters)) {
            release_swap(*this);
            return r;
        }
    }
    swap_vectors();
    uint16_t result =
        spawn_swapped(*this, method, program, parameters, blocks.env, blocks.redirections);
    swap_vectors();
    return result;
}

// Run and end without swap flags; no swap when the child fits beside the
// door; else the space prepared. False with prepare_swap's error in method.
bool Exec::choose_swap(uint16_t swap_flags, uint16_t needed, bool keep_environment,
                       int& method) {
    method = SWAP_RUN_AND_END;
    if (swap_flags == 0) return true;
    Regs r;
    r.bx = 0xFFFF;
    Regs largest = dos(dos_fn::ALLOCATE_MEMORY, r);
    method = SWAP_NONE;
    if (needed < largest.bx) return true;
    uint16_t flags = swap_flags;
    Text swap_name;
    if (flags & EXEC_SWAP_FILE) {
        Text dir;
        if (!find_swap_dir(dir)) {
            flags &= static_cast<uint16_t>(~EXEC_SWAP_FILE);
        } else if (dos_major >= 3) {
            flags |= EXEC_FILE_UNIQUE;
            swap_name = dir;
        } else {
            swap_name = platform::PText<81>(dir + "VORLIX.$$$");
            while (is_file(swap_name)) {
                size_t at = swap_name.size() - 1;
                if (static_cast<uint8_t>(swap_name[at]) >= 'Z') {
                    --at;
                    if (swap_name[at] == '.') --at;
                }
                swap_name.at(at) = static_cast<char>(swap_name[at] + 1);
            }
        }
    }
    if (keep_environment) flags |= EXEC_KEEP_ENVIRONMENT;
    method = prepare_swap(*this, flags, swap_name);
    return method >= 0;
}

uint16_t Exec::run_command(const Text& command, comm::CommStack& cs, comm::PortRecord* port) {
    comm::UartState state{};
    comm::DeviceLayer& dev = cs.dev();
    if (port) {
        // What the caller was last told leaves before the port is put
        // aside for as long as the child runs (at most two seconds' wait).
        if (cs.carrier_detect(*port)) {
            if (cs.output_count(*port)) cs.drain_output(*port, DRAIN_TICKS);
            // An empty queue does not mean the last byte has left the chip, so the transmitter is
            // waited for as well, at most DRAIN_TICKS rounds of idle.
            for (int i = 0; i < DRAIN_TICKS && !cs.transmitter_empty(*port); ++i) m_.idle();
        }
        // The state is saved while the port is still active, and after the child it is restored
        // before the port is activated again. Without a port the command simply runs.
        dev.dev_save_state(*port, state);
        dev.dev_deactivate(*port, true);
    }
    uint16_t result = command.empty()
                          ? exec_program("", "", DOOR_SWAP_FLAGS, 0xFFFF, true)
                          : exec_program("", Text("/C ") + command, DOOR_SWAP_FLAGS, 0xFFFF, true);
    if (port) {
        dev.dev_restore_state(*port, state);
        dev.dev_activate(*port, true);
    }
    return result;
}

}  // namespace exec
