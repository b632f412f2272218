#include "report.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/tempDir.h"

namespace {

// Keeps what it is given and answers with a set count and error.
class recordingWriter final : public byteWriter {
 public:
  writeResult write(std::string_view bytes) override {
    calls.emplace_back(bytes);
    return answer.count == ~std::size_t{0} ? writeResult{bytes.size(), ""} : answer;
  }
  std::vector<std::string> calls;
  writeResult answer{~std::size_t{0}, ""};
  std::string all() const {
    std::string s;
    for (const auto& c : calls) s += c;
    return s;
  }
};

// The report bytes for one entry, through the same chain the run uses.
std::string reportBytes(const std::string& path, const imageMetadata* record) {
  recordingWriter disk;
  windows1253Writer codePage(disk);
  crlfWriter report(codePage);
  for (const std::string_view piece : entryPieces(path, record)) report.write(piece);
  return disk.all();
}

}  // namespace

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

TEST(entryPieces, reportBytes) {
  const imageMetadata full{"0.000000 0.000000 0.000000 512.500000 300.250000 0.000000", "0.500000 0.500000 0.000000",
                           "640", "480", ""};
  EXPECT_EQ(
      "C:\\maps\\a.tif\r\n"
      "Model Tie Point               : 0.000000 0.000000 0.000000 512.500000 300.250000 0.000000\r\n"
      "Pixel Scale                   : 0.500000 0.500000 0.000000\r\n"
      "Image Width                   : 640\r\n"
      "Image Height                  : 480\r\n"
      "\r\n",
      reportBytes("C:\\maps\\a.tif", &full));

  const imageMetadata failed = failureRecord("Unsupported file type");
  EXPECT_EQ(
      "x.gif\r\n"
      "Model Tie Point               : N/A\r\n"
      "Pixel Scale                   : N/A\r\n"
      "Image Width                   : N/A\r\n"
      "Image Height                  : N/A\r\n"
      "Error                         : Unsupported file type\r\n"
      "\r\n",
      reportBytes("x.gif", &failed));

  const imageMetadata empty{};
  EXPECT_EQ(
      "bad.tif\r\n"
      "Model Tie Point               : \r\n"
      "Pixel Scale                   : \r\n"
      "Image Width                   : \r\n"
      "Image Height                  : \r\n"
      "\r\n",
      reportBytes("bad.tif", &empty));

  EXPECT_EQ("gone.png\r\n? File not found\r\n", reportBytes("gone.png", nullptr));
}

TEST(entryPieces, pathOutsideTheCodePageKeepsItsLineEnd) {
  const imageMetadata record = failureRecord("EOF");
  const std::string bytes = reportBytes("C:\\\xCE\xB3\xCE\xB7\\caf\xC3\xA9 \xE5\x9C\xB0.tif", &record);
  EXPECT_EQ(0u, bytes.find("C:\\\xE3\xE7\\caf? ?.tif\r\nModel Tie Point"));
}

TEST(entryPieces, valueWithLineFeedsGetsCrLf) {
  const imageMetadata record = failureRecord("two\nlines\r\nhere");
  EXPECT_NE(std::string::npos, reportBytes("a.tif", &record).find(": two\r\nlines\r\r\nhere\r\n\r\n"));
}

TEST(lastElement, namesTheFile) {
  struct row {
    std::string path, name;
  };
  const row rows[] = {
      {"C:\\maps\\a.tif", "a.tif"}, {"/data/b.png", "b.png"},  {"a.tif", "a.tif"},
      {"C:a.tif", "a.tif"},         {"C:\\maps\\", "maps"},    {"mixed/sep\\c.jpg", "c.jpg"},
      {"C:\\", "\\"},               {"/", "/"},                {"\\\\server\\share\\d.tif", "d.tif"},
  };
  for (const row& r : rows) EXPECT_EQ(r.name, lastElement(r.path)) << r.path;
}

TEST(bufferedFileWriter, keepsTheFirstFailure) {
  // A file that was never opened fails every write.
  platform::outputFile closed;
  bufferedFileWriter w(closed);
  EXPECT_EQ(5u, w.write("hello").count);  // held, not yet written
  const std::string first = w.flush();
  EXPECT_NE("", first);
  const writeResult after = w.write("more");
  EXPECT_EQ(0u, after.count);
  EXPECT_EQ(first, after.err);
  EXPECT_EQ(first, w.flush());
}

TEST(bufferedFileWriter, writesWhatItHoldsWhenDestroyed) {
  // A fault ends the run by unwinding: the entries written so far still reach the file.
  scopedTempDir dir;
  const std::string path = dir.write("report.tmp", std::string());
  platform::outputFile file;
  ASSERT_EQ("", file.claim(path).err);
  {
    bufferedFileWriter w(file);
    w.write("C:\\a.tif\r\n");
  }
  file.close();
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
