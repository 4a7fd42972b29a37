// Instructions counted by callgrind, for the benches' rows: this machine's
// speed varies between runs, these counts do not. Without valgrind every
// count is 0 and the rows leave them out; their MB/s figures still run.
#pragma once

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tests/support/files.hpp"

extern char** environ;

namespace bench {

inline constexpr const char* VALGRIND = "/usr/bin/valgrind";

inline bool have_callgrind() {
    return ::access(VALGRIND, X_OK) == 0;
}

// This program's own file, to run it again under callgrind in one of its
// modes (an environment variable names the mode).
inline std::string self_program() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// A program built beside this one (the benches' anchors).
inline std::string beside_this_program(const std::string& name) {
    return (std::filesystem::path(self_program()).parent_path() / name).string();
}

// The middle one of the figures (0 when there are none).
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The words that put a program under callgrind, its profile into out;
// toggle: count only inside the functions it names (callgrind's pattern,
// '*' for any text), empty: the whole run.
inline std::vector<std::string> callgrind_prefix(const std::string& out,
                                                 const std::string& toggle = "") {
    std::vector<std::string> w{VALGRIND, "-q", "--tool=callgrind", "--callgrind-out-file=" + out};
    if (!toggle.empty()) w.push_back("--toggle-collect=" + toggle);
    return w;
}

// The instructions a callgrind profile counted (0 when it has none).
inline double callgrind_total(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = "\n" + ss.str();
    for (const char* key : {"\nsummary: ", "\ntotals: "}) {
        size_t at = text.find(key);
        if (at != std::string::npos) return std::atof(text.c_str() + at + std::strlen(key));
    }
    return 0;
}

// The instructions a profile counted in the objects whose file name holds
// part (the dynamic loader's: "/ld-linux"): their own, not what they called.
inline double callgrind_object_total(const std::string& file, std::string_view part) {
    std::ifstream in(file, std::ios::binary);
    std::unordered_map<std::string, std::string> names;  // "(id)" -> file name
    bool counting = false, call_cost = false;
    double total = 0;
    // "ob=(id) name", or "ob=(id)" once the id has been named.
    auto object = [&](std::string_view v) {
        std::string id(v.substr(0, v.find(' ')));
        if (v.find(' ') != std::string_view::npos)
            names[id] = std::string(v.substr(v.find(' ') + 1));
        return names.count(id) ? names[id] : id;
    };
    for (std::string line; std::getline(in, line);) {
        std::string_view l(line);
        if (l.rfind("ob=", 0) == 0) {
            counting = object(l.substr(3)).find(part) != std::string::npos;
        } else if (l.rfind("cob=", 0) == 0) {
            object(l.substr(4));
        } else if (l.rfind("calls=", 0) == 0) {
            call_cost = true;  // the next cost line is the callee's, inclusive
        } else if (!l.empty() && (std::isdigit(static_cast<unsigned char>(l[0])) || l[0] == '+' ||
                                  l[0] == '-' || l[0] == '*')) {
            if (counting && !call_cost) {
                size_t sp = l.find(' ');
                if (sp != std::string_view::npos) total += std::atof(line.c_str() + sp + 1);
            }
            call_cost = false;
        }
    }
    return total;
}

// Starts argv with this process's environment and the extra variables
// (a name given again takes the place of ours); fds: (descriptor of
// ours, number in the child); cwd: where it runs (empty: here). The pid,
// or -1.
inline pid_t start_program(const std::vector<std::string>& argv,
                           const std::vector<std::string>& extra,
                           const std::vector<std::pair<int, int>>& fds = {},
                           const std::filesystem::path& cwd = {}) {
    std::vector<std::string> env = extra;
    for (char** e = environ; *e; ++e) {
        std::string_view var(*e);
        bool replaced = false;
        for (auto& x : extra)
            replaced |= var.substr(0, var.find('=') + 1) == x.substr(0, x.find('=') + 1);
        if (!replaced) env.emplace_back(var);
    }
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (auto [ours, theirs] : fds) posix_spawn_file_actions_adddup2(&actions, ours, theirs);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    if (posix_spawn(&pid, av[0], &actions, nullptr, av.data(), ev.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for pid up to limit, killing it then; whether it exited with 0.
inline bool finished_well(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(900)) {
    if (pid < 0) return false;
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The instructions argv executes under callgrind (see callgrind_prefix),
// with the extra environment and descriptors of start_program; 0 without
// valgrind or when the run fails.
inline double callgrind_run(const std::vector<std::string>& argv,
                            const std::vector<std::string>& extra, const std::string& toggle = "",
                            const std::vector<std::pair<int, int>>& fds = {}) {
    if (!have_callgrind()) return 0;
    test_support::TempDir dir;
    std::string out = (dir.path() / "callgrind.out").string();
    std::vector<std::string> cmd = callgrind_prefix(out, toggle);
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    if (!finished_well(start_program(cmd, extra, fds))) return 0;
    return callgrind_total(out);
}

// Instructions per byte from two counts of the same work on big and on
// small bytes, so what a run costs whatever its size drops out; 0 when
// either count is missing.
inline double per_byte(double big, double small, size_t big_bytes, size_t small_bytes) {
    if (big <= 0 || small <= 0 || big_bytes <= small_bytes) return 0;
    return (big - small) / static_cast<double>(big_bytes - small_bytes);
}

// n bytes that do not compress (the same bytes every run).
inline std::string random_bytes(size_t n) {
    std::mt19937 rng(1995);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// A file of them.
inline void write_random_file(const std::filesystem::path& p, size_t n) {
    test_support::spit(p, random_bytes(n));
}

inline constexpr const char* SZ = "/usr/bin/sz";
inline constexpr const char* RZ = "/usr/bin/rz";

// lrzsz's sz alone (rz outside the count), sending a file of n random
// bytes from dir to rz over a socketpair: its instructions, or 0.
inline double sz_instructions(const std::filesystem::path& dir, size_t n) {
    std::filesystem::path file = dir / ("sz-" + std::to_string(n) + ".bin");
    std::filesystem::path into = dir / ("rz-" + std::to_string(n));
    std::filesystem::create_directories(into);
    write_random_file(file, n);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    pid_t rz = start_program({RZ, "-q", "-y"}, {}, {{sv[1], 0}, {sv[1], 1}}, into);
    ::close(sv[1]);
    double count = callgrind_run({SZ, "-q", file.string()}, {}, "", {{sv[0], 0}, {sv[0], 1}});
    ::close(sv[0]);
    bool ok = finished_well(rz, std::chrono::seconds(120));
    std::error_code ec;
    return ok && std::filesystem::file_size(into / file.filename(), ec) == n ? count : 0;
}

// sz's instructions per byte of file: a 2 MB send less a 512 KB one.
inline double sz_instructions_per_byte() {
    if (!have_callgrind() || ::access(SZ, X_OK) != 0 || ::access(RZ, X_OK) != 0) return 0;
    constexpr size_t BIG = 2u << 20, SMALL = 512u << 10;
    test_support::TempDir dir;
    return per_byte(sz_instructions(dir.path(), BIG), sz_instructions(dir.path(), SMALL), BIG, SMALL);
}

// A bench's main: with the environment variable mode set, only
// alone(its value), one piece of work for callgrind to count, whose result
// is the exit status; otherwise the benchmarks.
inline int main_with_mode(int argc, char** argv, const char* mode,
                          const std::function<int(std::string_view)>& alone) {
    if (const char* value = std::getenv(mode)) return alone(value);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
