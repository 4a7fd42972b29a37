// What the sysop's shell at the door holds, read from /proc as an attacker
// would: the shell (which tells its pid), everything running under it, and
// the descriptors of each. A program the door runs belongs to the local
// console: no socket and no pipe of the door's may reach it.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "tests/e2e/support/door_harness.hpp"

namespace e2e {

// The parent of every process on the host.
inline std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> of;
    DIR* d = ::opendir("/proc");
    if (!d) return of;
    while (dirent* e = ::readdir(d)) {
        pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::string stat = read_file(fs::path("/proc") / e->d_name / "stat");
        // pid (comm) state ppid ...: the name may hold blanks and brackets.
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        of[pid] = std::atoi(stat.c_str() + close + 4);
    }
    ::closedir(d);
    return of;
}

// root and every process under it.
inline std::vector<pid_t> process_tree(pid_t root) {
    std::map<pid_t, pid_t> of = parents();
    std::vector<pid_t> tree{root};
    for (size_t i = 0; i < tree.size(); ++i)
        for (auto [pid, parent] : of)
            if (parent == tree[i]) tree.push_back(pid);
    return tree;
}

// What each open descriptor of a process leads to ("socket:[123]",
// "/dev/pts/4", ...), by number.
inline std::map<int, std::string> descriptors(pid_t pid) {
    std::map<int, std::string> fds;
    fs::path dir = fs::path("/proc") / std::to_string(pid) / "fd";
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) {
        std::error_code lec;
        fs::path to = fs::read_symlink(e.path(), lec);
        if (!lec) fds[std::atoi(e.path().filename().c_str())] = to.string();
    }
    return fds;
}

inline std::string socket_link(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    return "socket:[" + std::to_string(st.st_ino) + "]";
}

// The shell the sysop opened (the keys go through type) starts a program in
// the background; neither holds the caller's socket (its link given), nor
// any socket or pipe at all. The background program's pid is answered, to
// outlive the door.
inline pid_t expect_shell_holds_nothing_of_ours(const std::function<void(std::string_view)>& type,
                                                const fs::path& dir,
                                                const std::string& caller_socket) {
    const fs::path shell_pid = dir / "shell.pid", job_pid = dir / "job.pid";
    type("echo $$ >" + shell_pid.string() + "; sleep 30 & echo $! >" + job_pid.string() + "\n");
    if (!eventually([&] { return read_file(job_pid).ends_with("\n"); }, milliseconds(5000))) {
        ADD_FAILURE() << "the shell did not start the job";
        return -1;
    }
    pid_t shell = std::atoi(read_file(shell_pid).c_str());
    pid_t job = std::atoi(read_file(job_pid).c_str());
    std::vector<pid_t> tree = process_tree(shell);
    EXPECT_NE(std::find(tree.begin(), tree.end(), job), tree.end());
    for (pid_t pid : tree) {
        for (auto& [fd, to] : descriptors(pid)) {
            EXPECT_NE(to, caller_socket) << "process " << pid << " holds the caller on " << fd;
            EXPECT_FALSE(to.starts_with("socket:") || to.starts_with("pipe:"))
                << "process " << pid << " holds " << to << " on " << fd;
        }
    }
    return job;
}

}  // namespace e2e
