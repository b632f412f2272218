// Report bytes: what each kind of image gives, whole, on both builds.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/fixture.h"

// The whole report is compared byte for byte, so a change in spacing, line ends or number format
// fails here. The temporary report must be gone afterwards, since a successful run ends by
// renaming it to the final name.
TEST_P(e2e, singleGeoTiffReport) {
  dir.write("a.tif", geoTiff());
  const runResult r = t->run({"-b", img("a.tif")});
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ(banner + "[1/1] Processed a.tif\n" + summary(1), r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(geoTiffEntry(img("a.tif")), readFile(t->finalReport()));
  EXPECT_FALSE(fs::exists(t->tempReport()));
}

TEST_P(e2e, theJsonReportHasANameOfItsOwnAndLeavesTheUsualOneBe) {
  // This first run places the text report that is read again at the end: had the JSON run written
  // to that name too, its bytes would no longer be the plain entry.
  dir.write("a.tif", geoTiff());
  ASSERT_EQ(0, t->run({"-b", img("a.tif")}).code);
  const fs::path json = t->reportDir() / "marvolanmetadata.json";
  const runResult r = t->run({"-j", "-b", img("a.tif")});
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ("", r.err);
  const std::string got = readFile(json);
  EXPECT_EQ(0u, got.find("{\"marvolan\":\"" + libraryVersion + "\",\"images\":[\n{\"path\":")) << got;
  EXPECT_NE(std::string::npos, got.find("\"transform\":{\"source\":\"tiePointAndScale\"")) << got;
  EXPECT_EQ("\n]}\n", got.substr(got.size() - 4));
  EXPECT_EQ(geoTiffEntry(img("a.tif")), readFile(t->finalReport()));
  EXPECT_FALSE(fs::exists(t->reportDir() / "marvolanmetadata.json.tmp"));
  // The report folder is not inside this test's own folder and serves other tests too, so the JSON
  // report is taken away here.
  fs::remove(json);
}

// The number in brackets is the place in the argument list, not a count of successes: the missing
// second file prints no progress line, yet b.png is still 3 and the summary says 6. Missing,
// unsupported and damaged images leave the exit code at 0.
TEST_P(e2e, mixedListCountsEveryPosition) {
  dir.write("a.tif", geoTiff());
  dir.write("b.png", pngOf(800, 600));
  dir.write("c.JPEG", jpegOf(4000, 3000));
  dir.write("d.gif", std::string("GIF89a"));
  dir.write("e.png", pngChunkFile("IHDR", 0xFFFFFFFF, bytesOf().fill(13).bytes()));
  const runResult r =
      t->run({img("a.tif"), img("missing.tif"), img("b.png"), img("c.JPEG"), img("d.gif"), img("e.png")});
  EXPECT_EQ(0, r.code);
  EXPECT_EQ(banner +
                "[1/6] Processed a.tif\n[3/6] Processed b.png\n[4/6] Processed c.JPEG\n[5/6] Processed d.gif\n"
                "[6/6] Processed e.png\n" +
                summary(6),
            r.out);
  EXPECT_EQ(0u, r.err.find("Recovering from panic in extractMetadata: ")) << r.err;
  // One newline means one error line, the recovered panic. The missing file and the unsupported
  // one are told of in the report alone.
  EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
  EXPECT_EQ(geoTiffEntry(img("a.tif")) + img("missing.tif") + "\r\n? File not found\r\n" +
                sizeEntry(img("b.png"), "800", "600") + sizeEntry(img("c.JPEG"), "4000", "3000") +
                failedEntry(img("d.gif"), "Unsupported file type") + emptyEntry(img("e.png")),
            readFile(t->finalReport()));
}

TEST_P(e2e, onlyMissingFile) {
  const runResult r = t->run({"-a", img("gone.png")});
  EXPECT_EQ(0, r.code);
  EXPECT_EQ(banner + summary(1), r.out);
  EXPECT_EQ(img("gone.png") + "\r\n? File not found\r\n", readFile(t->finalReport()));
}

TEST_P(e2e, pathOutsideTheCodePageKeepsEveryLineEnd) {
  dir.write("caf\xC3\xA9 \xCE\xA9.png", pngOf(3, 4));
  const runResult r = t->run({"-b", img("caf\xC3\xA9 \xCE\xA9.png")});
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ(banner + "[1/1] Processed caf\xC3\xA9 \xCE\xA9.png\n" + summary(1), r.out);
  // Standard output keeps the UTF-8 name, while in the report each two-byte letter becomes one
  // byte: \xC3\xA9 turns into '?' and \xCE\xA9 into \xD9.
  std::string shown = img("caf? \xD9.png");
  EXPECT_EQ(sizeEntry(shown, "3", "4"), readFile(t->finalReport()));
}

TEST_P(e2e, largeArrayReachesTheReportWhole) {
  // A million DOUBLEs, the file mostly a hole: the array's text goes from the
  // reader through the writer chain to the report as one line.
  constexpr std::uint32_t count = 1u << 20;
  // This offset is used twice, as the value the tag points to and as the base of the seek below;
  // the two must agree or the last number lands outside the array.
  const std::uint32_t at = tiffTailOffset(1);
  const fs::path file = dir.path() / "large.tif";
  {
    const auto head = tiffOf(byteOrder::little, {{33922, 12, count, valueBytes(byteOrder::little, at)}},
                             bytesOf(byteOrder::little).f64(1.5).bytes());
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    const auto last = bytesOf(byteOrder::little).f64(-2.25).bytes();
    // Only the first and last numbers are written. The last starts 1048575 * 8 = 8388600 bytes
    // after the first, and the hole between them reads as zero bytes, which are 0.0 as doubles.
    out.seekp(at + (count - 1) * 8);
    out.write(reinterpret_cast<const char*>(last.data()), 8);
  }
  // The block above has closed the stream by now, so its buffered bytes are in the file before the
  // program opens it.
  const runResult r = t->run({"-b", img("large.tif")});
  EXPECT_EQ(0, r.code) << r.err;
  const std::string report = readFile(t->finalReport());
  const std::string start = img("large.tif") + "\r\nModel Tie Point               : 1.500000 0.000000 0.000000 ";
  const std::string end = " 0.000000 -2.250000\r\nPixel Scale                   : N/A\r\n"
                          "Image Width                   : N/A\r\nImage Height                  : N/A\r\n\r\n";
  EXPECT_EQ(start, report.substr(0, start.size()));
  // Without this stop, a report shorter than the expected end would make the subtraction below
  // wrap around and substr throw.
  ASSERT_GE(report.size(), end.size());
  EXPECT_EQ(end, report.substr(report.size() - end.size()));
  // Eight characters for every number, one more for the minus, a blank
  // between each two; then three lines of 37 bytes and an empty line.
  const std::size_t text = 8 * std::size_t{count} + 1 + (count - 1);
  // After the path come 2 bytes of line end, the 32 of the label up to its colon and blank, and
  // the text, here 8388608 + 1 + 1048575 = 9437184 bytes.
  EXPECT_EQ(img("large.tif").size() + 2 + 32 + text + 2 + 3 * 37 + 2, report.size());
}

// Every case above runs once for each target, with the target's name as its suffix, such as native
// or wine. Without a Windows build there are simply no wine cases.
INSTANTIATE_TEST_SUITE_P(builds, e2e, testing::ValuesIn(availableTargets()),
                         [](const testing::TestParamInfo<std::shared_ptr<target>>& p) { return p.param->name(); });
