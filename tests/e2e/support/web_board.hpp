// The board with its web page, and a browser to call it with: hostsim with
// --web on free ports, its log in a file, and headless Chromium driven by
// tests/e2e/web/browser.js (playwright-core from the build tree's npm
// packages, which make web installs).
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <optional>

#include "tests/e2e/support/door_harness.hpp"

namespace e2e {

inline std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A program on PATH, or empty.
inline std::string on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= p.size();) {
        size_t end = p.find(':', at);
        if (end == std::string::npos) end = p.size();
        fs::path f = fs::path(p.substr(at, end - at)) / name;
        if (::access(f.c_str(), X_OK) == 0) return f.string();
        at = end + 1;
    }
    return {};
}

// Why this build's hostsim has no web page, or empty (make test insists
// on one).
inline std::string web_page_missing() {
#if VORLIX_HOSTSIM_WEB
    return {};
#else
    return "hostsim was built without its web page (no Boost.Beast)";
#endif
}

// The hostsim under test: a telnet port, the web page, the sysop sockets;
// each door started through a wrapper that keeps a copy of the drop file
// it wrote back (in drops/, named after the exit code), since hostsim
// removes the caller's directory when he leaves.
class WebBoard {
  public:
    // more: hostsim's further options; env: its further environment.
    explicit WebBoard(std::vector<std::string> more = {}, std::vector<std::string> env = {}) {
        fs::create_directories(tmp_.path() / "t");
        fs::create_directories(tmp_.path() / "drops");
        const fs::path door = tmp_.path() / "door";
        write_file(door,
                   "#!/bin/sh\n"
                   "drop=\"$PCEXPRESS/PCEDOOR.DA1\"\n"
                   "touch -d 2000-01-01 \"$drop\"\n"
                   "cd " + shell_quote(fs::path(door_binary()).parent_path().string()) + " || exit 127\n" +
                   shell_quote(door_binary()) + " \"$@\"\n"
                   "rc=$?\n"
                   "cp -p \"$drop\" " + shell_quote((tmp_.path() / "drops").string()) + "/drop.$rc.$$\n"
                   "exit $rc\n");
        fs::permissions(door, fs::perms::owner_all);
        const fs::path log = tmp_.path() / "log";
        int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        std::vector<std::string> argv = {tool_binary("hostsim"), "--port", "0", "--web", "0",
                                         "--door", door.string(), "--host",
                                         std::string(VORLIX_SOURCE_DIR) + "/data/host",
                                         "--sysop-dir", (tmp_.path() / "sysop").string()};
        argv.insert(argv.end(), more.begin(), more.end());
        env.insert(env.end(), {"PATH=/usr/bin:/bin", "TMPDIR=" + (tmp_.path() / "t").string(),
                               "VORLIX_TIME=2026-03-14T15:09:26"});
        sim_.emplace(argv, env, tmp_.path(), std::vector<std::pair<int, int>>{{log_fd, 2}});
        ::close(log_fd);
        const std::string_view PAGE = "web page on http://127.0.0.1:";
        eventually(
            [&] {
                std::string l = this->log();
                size_t at = l.find(PAGE), end = l.find("/\n", at);
                if (at == std::string::npos || end == std::string::npos) return false;
                port_ = std::atoi(l.c_str() + at + PAGE.size());
                return true;
            },
            milliseconds(10000));
    }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::string log() const { return read_file(tmp_.path() / "log"); }
    pid_t pid() { return sim_->pid(); }
    Child& process() { return *sim_; }
    const fs::path& dir() const { return tmp_.path(); }
    // The drop files the doors wrote back, by exit code.
    std::vector<fs::path> drops(int rc) const {
        std::vector<fs::path> out;
        const std::string prefix = "drop." + std::to_string(rc) + ".";
        for (auto& e : fs::directory_iterator(tmp_.path() / "drops"))
            if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
        return out;
    }

  private:
    TempDir tmp_;
    std::optional<Child> sim_;
    int port_ = 0;
};

// Headless Chromium, one command a line (see tests/e2e/web/browser.js).
class Browser {
  public:
    // Why the browser tests cannot run here, or empty: only a machine
    // without Chromium or Node.js skips them.
    static std::string missing() {
        if (std::string why = web_page_missing(); !why.empty()) return why;
        if (on_path("chromium").empty()) return "no chromium on PATH";
        if (on_path("node").empty()) return "no node on PATH";
        return {};
    }

    Browser() {
        const fs::path modules = fs::path(VORLIX_BINARY_DIR) / "web-npm" / "node_modules";
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        node_.emplace(std::vector<std::string>{on_path("node"),
                                               std::string(VORLIX_SOURCE_DIR) +
                                                   "/tests/e2e/web/browser.js"},
                      std::vector<std::string>{"PATH=" + std::string(std::getenv("PATH")),
                                               "HOME=" + tmp_.path().string(),
                                               "NODE_PATH=" + modules.string()},
                      tmp_.path(), std::vector<std::pair<int, int>>{{in[0], 0}, {out[1], 1}});
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        ready_ = reply(milliseconds(30000)).rfind("ok", 0) == 0;
    }
    ~Browser() {
        if (to_ >= 0) ::close(to_);
        if (node_) node_->wait(milliseconds(5000));
        if (from_ >= 0) ::close(from_);
    }
    bool ready() const { return ready_; }
    const std::string& last_error() const { return error_; }

    // One command (its JSON fields without the braces); the text after
    // "ok", or nothing with last_error() saying why.
    std::optional<std::string> run(const std::string& fields,
                                   milliseconds limit = milliseconds(30000)) {
        std::string line = "{" + fields + "}\n";
        if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            error_ = "the browser is gone";
            return std::nullopt;
        }
        std::string r = reply(limit);
        if (r.rfind("ok", 0) == 0) return r.size() > 3 ? r.substr(3) : "";
        error_ = r.empty() ? "no answer from the browser" : r;
        return std::nullopt;
    }
    bool ok(const std::string& fields, milliseconds limit = milliseconds(30000)) {
        return run(fields, limit).has_value();
    }
    // The page's cells, as its test hook gives them.
    bool cells(int page, VtermScreen& into) {
        auto r = run("\"op\":\"cells\",\"page\":" + std::to_string(page));
        if (!r) return false;
        // Drawn into a screen of our own, cell by cell, so the comparison
        // is libvterm's on both sides.
        std::string bytes = "\x1b[H\x1b[2J";
        int row = 0, col = 0;
        for (size_t at = 0; at < r->size() && row < ROWS;) {
            unsigned cp = 0;
            int fg = 0, bg = 0, used = 0;
            if (std::sscanf(r->c_str() + at, "%u,%d,%d%n", &cp, &fg, &bg, &used) != 3) return false;
            at += static_cast<size_t>(used);
            bytes += "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H";
            bytes += "\x1b[0;" + std::string(fg < 8 ? "3" : "9") + std::to_string(fg % 8) + ";" +
                     (bg < 8 ? "4" : "10") + std::to_string(bg % 8) + "m";
            if (fg > 15 || bg > 15) return false;
            append_utf8(bytes, cp);
            if (at < r->size() && (*r)[at] == '|') {
                ++row;
                col = 0;
            } else {
                ++col;
            }
            if (at < r->size()) ++at;
        }
        into.feed_utf8(bytes + "\x1b[0m");
        return true;
    }

  private:
    std::string reply(milliseconds limit) {
        auto end = Clock::now() + limit;
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
            if (left <= 0) return {};
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[65536];
            ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n <= 0) return {};
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }

    TempDir tmp_;
    std::optional<Child> node_;
    int to_ = -1, from_ = -1;
    std::string buf_, error_;
    bool ready_ = false;
};

}  // namespace e2e
