// The platform layer where the two systems must agree: holding the report's
// temporary file, and the path form handed to the system.
#include "platform/platform.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cstdio>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/tempDir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string pathOf(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes path for file and writes bytes into it, as a run does with its report.
void claimAndWrite(platform::outputFile& file, const std::string& path, const std::string& bytes) {
  ASSERT_EQ("", file.claim(path).err.text());
  ASSERT_EQ("", file.write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}).text());
}

}  // namespace

TEST(outputFile, aHeldFileMakesTheNextClaimWait) {
  scopedTempDir dir;
  const std::string path = pathOf(dir.path() / "held.tmp");
  platform::outputFile first, second;
  ASSERT_EQ("", first.claim(path).err.text());
  const platform::claimResult busy = second.claim(path);
  EXPECT_TRUE(busy.busy);
  EXPECT_FALSE(busy.err);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ("open " + path + ": another run has held it for 0 s", platform::claimInTurn(second, path, 300ms).text());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  // Let go while the second one waits: it takes the file and empties it.
  const std::string report = "a whole report";
  ASSERT_EQ("", first.write({reinterpret_cast<const std::uint8_t*>(report.data()), report.size()}).text());
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    first.close();
  });
  EXPECT_EQ("", platform::claimInTurn(second, path, 10s).text());
  release.join();
  // Read once the file is let go: Windows lets no one else read a held file.
  second.close();
  EXPECT_EQ("", readAll(path));
}

TEST(outputFile, aFileRenamedWhileHeldIsLeftToItsHolder) {
  scopedTempDir dir;
  const std::string temp = pathOf(dir.path() / "report.tmp"), placed = pathOf(dir.path() / "report.txt");
  platform::outputFile first, second;
  claimAndWrite(first, temp, "first run");
  ASSERT_EQ("", first.stage(placed).text());
  ASSERT_EQ("", first.replace(placed).err.text());
  // The first run still holds its file under the new name; the old name is free.
  EXPECT_EQ("", second.claim(temp).err.text());
  first.close();
  EXPECT_EQ("first run", readAll(placed));
}

TEST(outputFile, aClaimWhileAnotherRunPlacesItsFileWaitsItsTurn) {
  // While a run places its file, that file may have a second name for a
  // moment: the next run waits, rather than taking it for a planted link.
  scopedTempDir dir;
  const std::string temp = pathOf(dir.path() / "report.tmp"), placed = pathOf(dir.path() / "report.txt");
  platform::outputFile first, second;
  claimAndWrite(first, temp, "first run");
  ASSERT_EQ("", first.stage(placed).text());
  const platform::claimResult waiting = second.claim(temp);
  EXPECT_TRUE(waiting.busy);
  EXPECT_FALSE(waiting.err);
  std::ofstream(placed) << "old";
  EXPECT_EQ("rename " + temp + " " + placed + ": the report name does not lead to the file that was written",
            first.confirmAt(placed).text());
  ASSERT_EQ("", first.replace(placed).err.text());
  EXPECT_EQ("", first.confirmAt(placed).text());
  first.close();
  EXPECT_EQ("", platform::claimInTurn(second, temp, 10s).text());
  EXPECT_EQ("first run", readAll(placed));
  EXPECT_EQ("", readAll(temp));
}

TEST(outputFile, theRenameReplacesAFileAtTheName) {
  // Without the removal before it, as when a new report appears at the name
  // between a run's removal and its rename.
  scopedTempDir dir;
  const std::string temp = pathOf(dir.path() / "report.tmp"), placed = pathOf(dir.path() / "report.txt");
  std::ofstream(placed) << "old";
  platform::outputFile file;
  claimAndWrite(file, temp, "new");
  ASSERT_EQ("", file.stage(placed).text());
  EXPECT_EQ("", file.renameOver(placed).text());
  EXPECT_EQ("", file.confirmAt(placed).text());
  file.close();
  EXPECT_EQ("new", readAll(placed));
  EXPECT_FALSE(fs::exists(temp));
}

TEST(inputFile, readsAtEveryOffsetInAnyOrder) {
  // Reads in order, back, past the end and from the start again: the bytes
  // at each offset, whatever the reads before left the file position at.
  scopedTempDir dir;
  std::string bytes;
  for (int k = 0; k < 300; ++k) bytes += static_cast<char>(k);
  const std::string path = dir.write("bytes.bin", bytes);
  platform::inputFile f;
  ASSERT_FALSE(f.open(path));
  struct read {
    std::uint64_t offset;
    std::size_t size;
  };
  for (const read r : {read{0, 10}, read{10, 10}, read{5, 20}, read{250, 100}, read{300, 1}, read{0, 300}, read{299, 1},
                       read{0, 1}}) {
    SCOPED_TRACE(r.offset);
    std::string got(r.size, '\0');
    const platform::partialRead done = f.readAt(r.offset, {reinterpret_cast<std::uint8_t*>(got.data()), got.size()});
    EXPECT_FALSE(done.err);
    const std::string want = bytes.substr(std::min<std::size_t>(r.offset, bytes.size()), r.size);
    EXPECT_EQ(want, got.substr(0, done.got));
  }
}

TEST(inputFile, openQueryingGivesWhatTheStatusAndTheOpenGive) {
  // One lookup of the name instead of two must not change a thing: found or
  // not, the status, and the open's failure, for everything a path can name.
  scopedTempDir dir;
  std::vector<std::string> paths = {dir.write("a.tif", std::string(100, 'x')), dir.write("empty.tif", std::string()),
                                    pathOf(dir.path() / "missing.tif"), pathOf(dir.path())};
#ifndef _WIN32
  const std::string fifo = pathOf(dir.path() / "fifo.tif");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  // A socket is found by its name but cannot be opened.
  const std::string socketPath = pathOf(dir.path() / "socket.tif");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address)) << socketPath;
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling.tif");
  paths.insert(paths.end(), {fifo, socketPath, pathOf(dir.path() / "dangling.tif")});
#else
  paths.push_back("NUL");
#endif
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const platform::fileStatus byName = platform::queryStatus(path);
    platform::inputFile named;
    const platform::failure namedOpen = byName.found ? named.open(path, byName) : platform::failure{};
    platform::inputFile file;
    platform::failure opened;
    const platform::fileStatus together = file.openQuerying(path, opened);
    EXPECT_EQ(byName.found, together.found);
    if (!byName.found) continue;
    EXPECT_EQ(byName.regular, together.regular);
    EXPECT_EQ(byName.isFolder, together.isFolder);
    EXPECT_EQ(namedOpen.text(), opened.text());
    if (byName.regular) {
      EXPECT_EQ(byName.size, file.size());
    }
  }
#ifndef _WIN32
  ::close(listener);
#endif
}
