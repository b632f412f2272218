// The hand-off's narrow moments, made wide on purpose. This test program's own
// flock, linkat and rename stand in for the C library's (the program's
// definitions win at link time), so a test can act between a claim's open and
// its lock, or just before or after the run names and places its file.
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "platform/platform.h"
#include "report.h"
#include "support/tempDir.h"

namespace {

std::function<void()> beforeNextLock, beforeNextLink, beforeNextRename, afterNextRename;

// Runs a hook once, taking it out first so that what it calls runs plainly.
void runOnce(std::function<void()>& hook) {
  if (!hook) return;
  const std::function<void()> act = std::move(hook);
  hook = nullptr;
  act();
}

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int flock(int fd, int operation) {
  runOnce(beforeNextLock);
  return static_cast<int>(syscall(SYS_flock, fd, operation));
}

extern "C" int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  runOnce(beforeNextLink);
  return static_cast<int>(syscall(SYS_linkat, fromDir, from, toDir, to, flags));
}

extern "C" int rename(const char* from, const char* to) {
  runOnce(beforeNextRename);
  const int r = static_cast<int>(syscall(SYS_rename, from, to));
  runOnce(afterNextRename);
  return r;
}

TEST(outputFile, aClaimThatLocksAFileRenamedAwayStartsOver) {
  scopedTempDir dir;
  const std::string temp = (dir.path() / "report.tmp").string(), placed = (dir.path() / "report.txt").string();
  platform::outputFile first, second;
  ASSERT_EQ("", first.claim(temp).err.text());
  const std::string report = "first run";
  ASSERT_EQ("", first.write({reinterpret_cast<const std::uint8_t*>(report.data()), report.size()}).text());
  // The second claim has opened the first run's file; before it locks, the
  // first run puts that file in place and lets go. The lock is then free, on
  // a file that no longer has the name.
  bool ran = false;
  beforeNextLock = [&] {
    ran = true;
    ASSERT_EQ("", first.stage(placed).text());
    ASSERT_EQ("", first.replace(placed).err.text());
    first.close();
  };
  EXPECT_EQ("", platform::claimInTurn(second, temp, std::chrono::seconds(10)).text());
  EXPECT_TRUE(ran);
  EXPECT_EQ("first run", readAll(placed));
  EXPECT_EQ("", second.stage(placed).text());
  EXPECT_EQ("", readAll(temp));
}

namespace {

// A run's temporary file, claimed and filled, in a folder of its own with an old report.
struct heldReport {
  scopedTempDir dir;
  reportPaths where{(dir.path() / "report.tmp").string(), (dir.path() / "report.txt").string(), ""};
  platform::outputFile temp;

  explicit heldReport(const std::string& bytes) {
    std::ofstream(where.final) << "old";
    EXPECT_EQ("", temp.claim(where.temp).err.text());
    EXPECT_EQ("", temp.write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}).text());
  }
  std::string failure(std::string_view why) const {
    return "rename " + where.temp + " " + where.final + ": " + std::string(why);
  }
};

void plant(const std::filesystem::path& at, const std::string& bytes) {
  const std::filesystem::path aside = at.string() + ".planted";
  std::ofstream(aside) << bytes;
  std::filesystem::rename(aside, at);
}

}  // namespace

TEST(placeReport, onlyTheRunsOwnFileIsPlacedWhateverItsNameLeadsTo) {
  // Whatever happens to the temporary name once the run has named its file,
  // what is placed is the file the run wrote; what others put there stays theirs.
  struct row {
    const char* name;
    std::function<void(heldReport&)> meanwhile;
    std::function<void(heldReport&)> check;
  };
  const row rows[] = {
      {"another file put at the temporary name", [](heldReport& h) { plant(h.where.temp, "forged"); },
       [](heldReport& h) { EXPECT_EQ("forged", readAll(h.where.temp)); }},
      {"a symbolic link put at the temporary name",
       [](heldReport& h) {
         std::ofstream(h.dir.path() / "victim") << "precious";
         std::filesystem::remove(h.where.temp);
         std::filesystem::create_symlink(h.dir.path() / "victim", h.where.temp);
       },
       [](heldReport& h) {
         EXPECT_EQ("precious", readAll(h.dir.path() / "victim"));
         EXPECT_TRUE(std::filesystem::is_symlink(h.where.temp));
       }},
      {"the temporary name removed, and a second run takes a new file there",
       [](heldReport& h) {
         std::filesystem::remove(h.where.temp);
         platform::outputFile second;
         ASSERT_EQ("", second.claim(h.where.temp).err.text());
         const std::string bytes = "second";
         ASSERT_EQ("", second.write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}).text());
       },
       [](heldReport& h) { EXPECT_EQ("second", readAll(h.where.temp)); }},
  };
  for (const row& each : rows) {
    SCOPED_TRACE(each.name);
    heldReport h("ours");
    bool ran = false;
    beforeNextRename = [&] {
      ran = true;
      each.meanwhile(h);
    };
    const reportOutcome placed = placeReport(h.temp, h.where);
    EXPECT_TRUE(ran);
    EXPECT_FALSE(placed.failed()) << placed.detail;
    EXPECT_EQ("ours", readAll(h.where.final));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(h.where.final)));
    each.check(h);
    // Nothing of the run is left behind under another name.
    int names = 0;
    for (const auto& e : std::filesystem::directory_iterator(h.dir.path())) names += e.path().filename().string()[0] == '.';
    EXPECT_EQ(0, names);
  }
}

TEST(placeReport, aFileThatLostItsNameCostsNothing) {
  // Taken away before the run names its file: the old report stays, and what
  // now has the temporary name is left alone.
  struct row {
    const char* name;
    std::function<void(heldReport&)> take;
    bool nameLeft;
  };
  const row rows[] = {
      {"removed", [](heldReport& h) { std::filesystem::remove(h.where.temp); }, false},
      {"replaced by another file", [](heldReport& h) { plant(h.where.temp, "forged"); }, true},
  };
  for (const row& each : rows) {
    SCOPED_TRACE(each.name);
    heldReport h("ours");
    beforeNextLink = [&] { each.take(h); };
    const reportOutcome placed = placeReport(h.temp, h.where);
    EXPECT_EQ(reportFailure::cannotPlace, placed.failure);
    EXPECT_EQ(h.failure("the temporary file was removed or replaced"), placed.detail);
    EXPECT_EQ("old", readAll(h.where.final));
    if (each.nameLeft) {
      EXPECT_EQ("forged", readAll(h.where.temp));
    }
  }
}

TEST(placeReport, aReportNameTakenRightAfterPlacingIsNotSuccess) {
  heldReport h("ours");
  afterNextRename = [&] { plant(h.where.final, "someone else's"); };
  const reportOutcome placed = placeReport(h.temp, h.where);
  EXPECT_EQ(reportFailure::cannotPlace, placed.failure);
  EXPECT_EQ(h.failure("the report name does not lead to the file that was written"), placed.detail);
}
