// The tests' seams stay in the tests' build: the program the tests run makes
// its usual report in a folder of the test's own, and what ships carries no
// seam and ignores the variable that names that folder.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/runner.h"
#include "support/tempDir.h"

namespace fs = std::filesystem;

namespace {

// What a binary holds of the seams: the variable's name, or what a test sets
// (platform::seams::nextDraws and atStep, by their mangled names). The
// shipped build's seams are empty inline functions, which an unoptimised
// build may still emit under their names, doing nothing.
bool carriesSeams(const fs::path& binary) {
  const std::string bytes = readFile(binary);
  for (const char* mark : {"MARVOLAN_TEST_TMP", "8platform5seams9nextDraws", "8platform5seams6atStep"})
    if (bytes.find(mark) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(seams, whatShipsCarriesNone) {
  std::vector<fs::path> shipped = {MARVOLAN_SHIPPED_EXE, MARVOLAN_LIBRARY, MARVOLAN_STATIC_LIBRARY};
  for (const char* name : {"marvolan.exe", "marvolan.dll", "libmarvolan.a"})
    if (const std::string p = windowsProgram(name); !p.empty()) shipped.push_back(p);
  for (const fs::path& binary : shipped) {
    SCOPED_TRACE(binary);
    ASSERT_TRUE(fs::exists(binary));
    EXPECT_FALSE(carriesSeams(binary));
  }
  // The test can tell: the tests' program has them.
  EXPECT_TRUE(carriesSeams(MARVOLAN_NATIVE_EXE));
}

TEST(seams, theShippedProgramIgnoresTheTestsFolder) {
  // Each program runs in a mount namespace of its own where /tmp is a folder
  // of this test's, so that the shipped one's usual report, which goes to the
  // real /tmp/marvolan-<uid>, lands here too: the shipped program makes it
  // there whatever MARVOLAN_TEST_TMP says, the tests' program where it says.
  if (geteuid() != 0 || runProgram({"unshare", "-m", "true"}, {}).code != 0)
    GTEST_SKIP() << "needs root and mount namespaces";
  struct row {
    const char* name;
    fs::path program;
    std::string reportFolder;  // under the private /tmp
  };
  const std::string own = "marvolan-" + std::to_string(geteuid());
  const row rows[] = {{"shipped", MARVOLAN_SHIPPED_EXE, own}, {"tests'", MARVOLAN_NATIVE_EXE, "tests/" + own}};
  for (const row& each : rows) {
    SCOPED_TRACE(each.name);
    scopedTempDir tmp;
    fs::permissions(tmp.path(), fs::perms::all | fs::perms::sticky_bit);
    fs::create_directory(tmp.path() / "tests");
    fs::copy_file(each.program, tmp.path() / "marvolan");
    runOptions options;
    options.env = {"MARVOLAN_TEST_TMP=/tmp/tests"};
    const runResult r = runProgram(
        {"unshare", "-m", "sh", "-c", "mount --bind \"$0\" /tmp && exec /tmp/marvolan -b /tmp/gone.png", tmp.path()},
        options);
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_TRUE(fs::exists(tmp.path() / each.reportFolder / "marvolanmetadata.txt"));
    // Nowhere else: the other place holds nothing.
    const fs::path other = each.reportFolder == own ? tmp.path() / "tests" / own : tmp.path() / own;
    EXPECT_FALSE(fs::exists(other));
  }
}

TEST(seams, eachTestProcessHasItsOwnReportFolders) {
  // Not /tmp, which is everyone's: a folder this process made, that every
  // user may pass through as /tmp (so that runs as other users find it).
  const fs::path folder = testsTemporaryFolder();
  EXPECT_NE(fs::path("/tmp"), folder);
  EXPECT_EQ(folder, nativeReportDir(geteuid()).parent_path());
  struct stat st;
  ASSERT_EQ(0, ::lstat(folder.c_str(), &st));
  EXPECT_EQ(geteuid(), st.st_uid);
  EXPECT_EQ(01777u, st.st_mode & 07777);
  const runResult r = nativeTarget()->run({"-b", "/nonexistent/gone.png"});
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_TRUE(fs::exists(nativeReportDir(geteuid()) / "marvolanmetadata.txt"));
}
