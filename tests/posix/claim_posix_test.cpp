// The claim's start-over, made to happen on purpose. This test program's own
// flock stands in for the C library's (the program's definition wins at link
// time), so a test can act between a claim's open and its lock.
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
#include "support/tempDir.h"

namespace {

std::function<void()> beforeNextLock;

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int flock(int fd, int operation) {
  if (beforeNextLock) {
    const std::function<void()> act = std::move(beforeNextLock);
    beforeNextLock = nullptr;
    act();
  }
  return static_cast<int>(syscall(SYS_flock, fd, operation));
}

TEST(outputFile, aClaimThatLocksAFileRenamedAwayStartsOver) {
  scopedTempDir dir;
  const std::string temp = (dir.path() / "report.tmp").string(), placed = (dir.path() / "report.txt").string();
  platform::outputFile first, second;
  ASSERT_EQ("", first.claim(temp).err);
  const std::string report = "first run";
  ASSERT_EQ("", first.write({reinterpret_cast<const std::uint8_t*>(report.data()), report.size()}));
  // The second claim has opened the first run's file; before it locks, the
  // first run puts that file in place and lets go. The lock is then free, on
  // a file that no longer has the name.
  bool ran = false;
  beforeNextLock = [&] {
    ran = true;
    ASSERT_EQ("", first.stage());
    ASSERT_EQ("", first.replace(placed).err);
    first.close();
  };
  EXPECT_EQ("", platform::claimInTurn(second, temp, std::chrono::seconds(10)));
  EXPECT_TRUE(ran);
  EXPECT_EQ("first run", readAll(placed));
  EXPECT_EQ("", second.stage());
  EXPECT_EQ("", readAll(temp));
}
