// Running another program from inside the door: a command line or a program
// name, a private copy of the environment for children, the search along
// PATH in the DOS extension order, redirections written in the parameters,
// and one 16-bit result that tells the child's exit code or what failed.
// While the child runs the door's memory is swapped out (exec/swap.hpp).
//
// Everything goes through DOS (INT 21h) as a PC program's would; the
// environment copy and the redirection names live in the door's heap, so
// they are swapped out and back with the rest of the door.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "comm/comm_stack.hpp"
#include "platform/dos/rtl.hpp"
#include "platform/dos/text.hpp"
#include "platform/pc/machine.hpp"

namespace exec {

using platform::Text;

// Swap flags.
constexpr uint16_t EXEC_SWAP_EMS = 0x0001;
constexpr uint16_t EXEC_SWAP_XMS = 0x0002;
constexpr uint16_t EXEC_SWAP_FILE = 0x0004;
constexpr uint16_t EXEC_XMS_FIRST = 0x0010;
constexpr uint16_t EXEC_FILE_HIDDEN = 0x0040;
constexpr uint16_t EXEC_FILE_UNIQUE = 0x0080;
constexpr uint16_t EXEC_FILE_NO_RESERVE = 0x0100;
constexpr uint16_t EXEC_FILE_NO_RESERVE_ON_NETWORK = 0x0200;
constexpr uint16_t EXEC_KEEP_ENVIRONMENT = 0x4000;
// What the door always asks for.
constexpr uint16_t DOOR_SWAP_FLAGS = 0x0207;

// Program kinds (find_program), when not negative.
constexpr int KIND_NOT_FOUND = 0;
constexpr int KIND_PROGRAM = 1;
constexpr int KIND_BATCH = 2;
constexpr int KIND_INTERPRETER = 3;
constexpr int KIND_NO_INTERPRETER = -7;

// Path flags (resolve_path), when not negative; bits 8-14 hold the entry's
// DOS attribute byte.
constexpr int PATH_WILDCARDS = 0x0001;
constexpr int PATH_EXTENSION = 0x0002;
constexpr int PATH_NAME = 0x0004;
constexpr int PATH_DIRECTORY = 0x0008;
constexpr int PATH_DRIVE = 0x0010;
constexpr int PATH_FILE_EXISTS = 0x0020;
constexpr int PATH_READ_ONLY = 0x0100;
constexpr int PATH_IS_DIRECTORY = 0x1000;
// resolve_path's errors.
constexpr int PATH_NO_DRIVE = -1;
constexpr int PATH_NO_DIRECTORY = -2;
constexpr int PATH_BAD_DOTS = -3;
constexpr int PATH_BAD_DRIVE_LETTER = -4;
constexpr int PATH_TOO_LONG = -5;
constexpr int PATH_CRITICAL_ERROR = -6;

// Execution results beyond a child's own end.
constexpr uint16_t RESULT_SWAP_PREPARATION = 0x0100;  // + n of prepare_swap's -n
constexpr uint16_t RESULT_NOT_FOUND = 0x0200;         // + n of the kind's -n
constexpr uint16_t RESULT_NO_INTERPRETER = 0x0207;
constexpr uint16_t RESULT_EXEC_FAILED = 0x0300;  // + DOS error
constexpr uint16_t RESULT_NO_ENV_MEMORY = 0x0400;
constexpr uint16_t RESULT_BAD_METHOD = 0x0500;
constexpr uint16_t RESULT_CHAIN_BROKEN = 0x0501;
constexpr uint16_t RESULT_SWAP_OUT_FAILED = 0x0502;
constexpr uint16_t RESULT_BAD_REDIRECTION = 0x0600;  // + DOS error when opening failed

// Path parts as resolve_path gives them: "X:", "\...\", the name, ".EXT".
struct PathParts {
    Text drive, directory, name, extension;
};

// The names of the redirected streams: heap texts (linear addresses in the
// arena, 0 for none); an appended output's name begins with ">".
struct Redirections {
    uint32_t input = 0, output = 0, error = 0;
};

// An environment block made for a child: in the heap, size bytes.
struct EnvironmentBlock {
    uint32_t at = 0;  // linear address on a paragraph boundary, 0 for none
    uint16_t size = 0;
    uint32_t raw = 0;  // the heap block it lies in
};

// What the swap needs from its preparation to the door's return (it is
// also written into the resident area, where the resident part reads it).
struct SwapControl {
    uint16_t xms_entry_seg = 0, xms_entry_off = 0;
    uint16_t first_further_mcb = 0;
    uint16_t main_mcb = 0;
    uint16_t env_mcb = 0;
    uint16_t kept_env_mcb = 0;
    uint16_t ems_frame = 0;
    uint16_t handle = 0;
    uint16_t further_count = 0;
    int8_t method = 0;
    Text swap_file;  // the full name once created
    uint32_t total_paragraphs = 0;
};

// (kind, swap method, program, parameters) -> a result, or 0 to go on.
struct ExecCheckHook {
    uint16_t (*fn)(void* ctx, int kind, int method, const Text& program,
                   const Text& parameters) = nullptr;
    void* ctx = nullptr;
};

// A vector set for a scope and put back at its end.
class VectorForScope {
  public:
    VectorForScope(platform::Machine& m, uint8_t n, platform::Vector v)
        : m_(m), n_(n), saved_(m.get_vector(n)) {
        m_.set_vector(n_, v);
    }
    ~VectorForScope() { m_.set_vector(n_, saved_); }
    VectorForScope(const VectorForScope&) = delete;
    VectorForScope& operator=(const VectorForScope&) = delete;

  private:
    platform::Machine& m_;
    uint8_t n_;
    platform::Vector saved_;
};

class Exec {
  public:
    Exec(platform::Machine& m, platform::Rtl& rtl);
    Exec(const Exec&) = delete;
    Exec& operator=(const Exec&) = delete;

    // The module's start: the vectors as the door found them, the DOS
    // version, and the module's buffers in the door's heap.
    void init();

    // The door-level entry: an empty command is the command interpreter for
    // the user, otherwise "/C " + command through it. The caller's port
    // (none when local) is put aside around the run.
    uint16_t run_command(const Text& command, comm::CommStack& cs, comm::PortRecord* port);

    void put_env(const Text& assignment);
    Text get_env(std::string_view name);
    uint16_t exec_program(Text program, Text parameters, uint16_t swap_flags, uint16_t needed,
                          bool pass_environment);
    int find_program(Text& name);
    int resolve_path(Text& path, uint16_t options, PathParts& parts);
    bool find_swap_dir(Text& directory);
    bool parse_redirection(Text& parameters, std::size_t start, Redirections& redirections);
    bool is_file(const Text& name);
    void find_command_interpreter();
    int try_extensions(Text& name);

    // The block the environment copy gives a child (none without a copy).
    EnvironmentBlock make_environment_block();
    void free_environment_block(EnvironmentBlock& block);
    void free_redirections(Redirections& r);
    // A heap text's contents (empty for 0).
    Text heap_text(uint32_t at);

    Text command_interpreter;
    Text interpreter_options;
    ExecCheckHook exec_check_hook;
    // The environment copy: env_count far pointers (linear) to heap texts,
    // 0 for a removed one; env_table 0 while there is no copy.
    uint32_t env_table = 0;
    uint16_t env_count = 0;
    SwapControl swap;
    // The 1316 bytes of the resident area, kept while the child runs.
    uint32_t resident_copy = 0;
    // The DOS version as 30h gives it.
    uint8_t dos_major = 0, dos_minor = 0;
    // The scratch area in the heap for names handed to DOS and the private
    // transfer area.
    uint32_t scratch = 0;
    static constexpr uint16_t SCRATCH_NAME_A = 0, SCRATCH_NAME_B = 0x100, SCRATCH_DTA = 0x200,
                              SCRATCH_SIZE = 0x280;

    platform::Machine& machine() { return m_; }
    platform::Rtl& rtl() { return rtl_; }
    // A DOS call: the function (dos_fn::), AL when it takes one.
    platform::Regs dos(uint8_t fn, uint8_t al, platform::Regs r);
    platform::Regs dos(uint8_t fn, platform::Regs r = {}) { return dos(fn, 0, r); }
    // A name as ASCIIZ in the scratch area; DS:DX (or the segment and
    // offset) of it.
    void put_name(std::string_view name, uint16_t slot, uint16_t& seg, uint16_t& off);

  private:
    uint32_t new_heap_text(std::string_view s);
    void free_heap_text(uint32_t& at);
    void* heap_alloc(uint32_t size);
    bool allocate_buffers();
    bool build_env_copy();
    bool entry_matches(uint32_t entry, std::string_view name);
    uint32_t table_entry(uint16_t i);
    void set_table_entry(uint16_t i, uint32_t at);
    void swap_vectors();
    bool read_current_directory(char drive, std::string& dir);
    bool choose_swap(uint16_t swap_flags, uint16_t needed, bool keep_environment, int& method);
    // resolve_path's steps.
    struct PathWork;
    int split_path(std::string_view p, PathWork& w, PathParts& parts);
    bool make_directory_absolute(PathWork& w);
    int look_up_path(PathWork& w, uint16_t options, PathParts& parts);
    bool find_first_entry(const std::string& pattern, uint8_t& attr, std::string& entry);
    static void record_critical(void* ctx, platform::Regs& r);

    platform::Machine& m_;
    platform::Rtl& rtl_;
    platform::Vector vectors_[19];
    bool critical_seen_ = false;
};

}  // namespace exec
