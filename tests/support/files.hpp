// Files for tests: a temporary directory of the test's own, and a whole
// file read or written at once.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace test_support {

// A whole file's bytes ("" when it cannot be read).
inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes bytes as the whole file (made or emptied first); executable: for
// the owner to run.
inline void spit(const std::filesystem::path& p, std::string_view bytes, bool executable = false) {
    {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    if (executable) std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

// A directory of the test's own under the system's temporary directory,
// removed with everything in it at the end.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vorlix-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // The same for a file in it, by name.
    void write(const std::string& name, std::string_view bytes) const { spit(path_ / name, bytes); }
    std::string read(const std::string& name) const { return slurp(path_ / name); }
    bool exists(const std::string& name) const { return std::filesystem::exists(path_ / name); }
    void remove(const std::string& name) const { std::filesystem::remove(path_ / name); }

  private:
    std::filesystem::path path_;
};

}  // namespace test_support
