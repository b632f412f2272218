#include "writers.h"
#include "program/fileWriter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/recordingWriter.h"
#include "support/tempDir.h"

TEST(crlfWriter, expandsEveryLineFeedInOneCall) {
  struct row {
    std::string in, out;
  };
  const row rows[] = {{"a\nb\n", "a\r\nb\r\n"}, {"\n\n", "\r\n\r\n"}, {"a\r\nb", "a\r\r\nb"}, {"no end", "no end"}, {"", ""}};
  for (const row& r : rows) {
    recordingWriter next;
    crlfWriter w(next);
    const writeResult got = w.write(r.in);
    ASSERT_EQ(1u, next.calls.size());
    EXPECT_EQ(r.out, next.calls[0]);
    EXPECT_EQ(r.out.size(), got.count);
  }
}

TEST(crlfWriter, returnsTheNextWritersCountAndError) {
  recordingWriter next;
  next.answer = {3, "write /tmp/x: No space left on device"};
  crlfWriter w(next);
  const writeResult got = w.write("ab\ncd\n");
  EXPECT_EQ(3u, got.count);
  EXPECT_EQ("write /tmp/x: No space left on device", got.err);
}

TEST(bufferedFileWriter, keepsTheFirstFailure) {
  // A file that was never opened fails every write.
  platform::reportFile closed;
  bufferedFileWriter w(closed);
  EXPECT_EQ(5u, w.write("hello").count);  // held, not yet written
  const std::string first = w.flush();
  EXPECT_EQ(0u, first.find("write: ")) << first;
  const writeResult after = w.write("more");
  EXPECT_EQ(0u, after.count);
  EXPECT_EQ(first, after.err);
  EXPECT_EQ(first, w.flush());
}

TEST(bufferedFileWriter, writesWhatItHoldsWhenDestroyed) {
  // A fault ends the run by unwinding: the entries written so far still reach the file.
  scopedTempDir dir;
  std::string path;
  {
    platform::reportFile file;
    ASSERT_EQ("", file.open({(dir.path() / "report.txt").string(), "report.tmp"}, std::chrono::seconds(0)).text());
    path = file.tempPath();
    bufferedFileWriter w(file);
    w.write("C:\\a.tif\r\n");
  }
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ("C:\\a.tif\r\n", std::string(std::istreambuf_iterator<char>(in), {}));
}

TEST(windows1253Writer, takesAPieceWholeOrNotAtAll) {
  recordingWriter next;
  windows1253Writer w(next);
  const writeResult taken = w.write("\xCE\xB3\xCE\xB7.tif");
  EXPECT_EQ(8u, taken.count);  // UTF-8 bytes, though six went on
  EXPECT_EQ("\xE3\xE7.tif", next.all());
  next.answer = {2, "write /tmp/x: No space left on device"};
  const writeResult refused = w.write("\xCE\xB3\xCE\xB7.tif");
  EXPECT_EQ(0u, refused.count);
  EXPECT_EQ("write /tmp/x: No space left on device", refused.err);
}

TEST(bufferedFileWriter, theFileHoldsEveryPieceInOrderOnceFlushed) {
  // Pieces on both sides of the size the writer collects before it writes:
  // whatever it held back reaches the file by the flush, in order.
  struct row {
    const char* name;
    std::vector<std::size_t> pieces;
  };
  const row rows[] = {{"one byte short of a block", {65535}},
                      {"a block in two pieces", {65535, 1}},
                      {"a block in one piece", {65536}},
                      {"a little, then a block", {100, 65536}},
                      {"a block and a little", {65536, 100}},
                      {"many small pieces", std::vector<std::size_t>(3000, 77)}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    scopedTempDir dir;
    std::string path, want;
    {
      platform::reportFile file;
      ASSERT_EQ("", file.open({(dir.path() / "report.txt").string(), "report.tmp"}, std::chrono::seconds(0)).text());
      path = file.tempPath();
      bufferedFileWriter w(file);
      char next = 'a';
      for (const std::size_t n : r.pieces) {
        const std::string piece(n, next);
        next = next == 'z' ? 'a' : static_cast<char>(next + 1);
        EXPECT_EQ(n, w.write(piece).count);
        want += piece;
      }
      EXPECT_EQ("", w.flush());
    }
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(want == std::string(std::istreambuf_iterator<char>(in), {}));
  }
}

TEST(bufferedFileWriter, handsOnABlockTheMomentItIsFullAndNotBefore) {
  // The file's length after each piece shows each write the writer made: it
  // holds less than a block, and writes what it holds once that is a block
  // or more, in one write, whichever piece made it so.
  struct row {
    const char* name;
    std::vector<std::size_t> pieces;
    std::vector<std::uintmax_t> written;  // the file's length after each piece
  };
  const row rows[] = {{"a block, its last byte one piece late", {65535, 1}, {0, 65536}},
                      {"a block, its first byte one piece early", {1, 65535}, {0, 65536}},
                      {"a piece past a block", {65535, 2}, {0, 65537}},
                      {"a block in one piece", {65536}, {65536}},
                      {"what is held, then a block of its own", {100, 65536}, {0, 65636}},
                      {"a block held, the next not yet", {65536, 65535}, {65536, 65536}}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    scopedTempDir dir;
    platform::reportFile file;
    ASSERT_EQ("", file.open({(dir.path() / "report.txt").string(), "report.tmp"}, std::chrono::seconds(0)).text());
    bufferedFileWriter w(file);
    std::vector<std::uintmax_t> written;
    std::uintmax_t total = 0;
    for (const std::size_t n : r.pieces) {
      EXPECT_EQ(n, w.write(std::string(n, 'x')).count);
      written.push_back(std::filesystem::file_size(file.tempPath()));
      total += n;
    }
    EXPECT_EQ(r.written, written);
    EXPECT_EQ("", w.flush());
    EXPECT_EQ(total, std::filesystem::file_size(file.tempPath()));
  }
}
