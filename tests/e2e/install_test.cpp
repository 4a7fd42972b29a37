// make install as a sysop runs it: everything lands under the prefix, and
// the installed door, started from its own directory with a copy of the
// installed sample host directory, draws its page and writes back.
#include <gtest/gtest.h>

#include "tests/e2e/support/page_checks.hpp"

namespace e2e {
namespace {

TEST(Install, TheInstalledDoorRunsFromItsDirectoryOnTheInstalledSample) {
    TempDir tmp;
    const fs::path prefix = tmp.path() / "prefix";
    std::string out = command_output("cmake --install " + shell_quote(VORLIX_BINARY_DIR) +
                                     " --prefix " + shell_quote(prefix.string()) + " 2>&1");
    for (const char* f :
         {"lib/halvenor/halvenor", "lib/halvenor/Halvenor.Ans", "lib/halvenor/door32",
          "bin/hostfile", "bin/hostsim", "bin/sysop", "share/halvenor/host/PCEDOOR.DA1",
          "share/doc/halvenor/README.md", "share/doc/halvenor/user-guide.md",
          "share/doc/halvenor/systemd/halvenor@.service"})
        EXPECT_TRUE(fs::exists(prefix / f)) << f << "\n" << out;

    const fs::path bbs = tmp.path() / "bbs";
    fs::copy(prefix / "share/halvenor/host", bbs, fs::copy_options::recursive);
    utimbuf old{946684800, 946684800};  // 2000-01-01: a write-back shows in the date
    ASSERT_EQ(::utime((bbs / "PCEDOOR.DA1").c_str(), &old), 0);
    std::string run = command_output(
        "cd " + shell_quote((prefix / "lib/halvenor").string()) + " && printf '\\r' | env -i " +
        "PATH=/usr/bin:/bin PCEXPRESS=" + shell_quote(bbs.string()) +
        " VORLIX_SCREEN=dump VORLIX_TIME=2026-03-14T15:09:26 ./halvenor -N1 -L 2>&1; echo rc=$?");
    EXPECT_NE(run.find(std::string(TAG) + "\n"), std::string::npos) << run;
    EXPECT_NE(run.find("rc=0"), std::string::npos) << run;
    struct stat st {};
    ASSERT_EQ(::stat((bbs / "PCEDOOR.DA1").c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, 946684800) << "the drop file was not written back";
}

}  // namespace
}  // namespace e2e
