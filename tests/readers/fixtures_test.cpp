// Files made by GDAL, ImageMagick, cjpeg and exiftool (tests/data/make-fixtures),
// against the values those tools read back from them.
#include <gtest/gtest.h>

#include <fstream>

#include "jsonEntry.h"
#include "readers/metadata.h"
#include "support/records.h"

TEST(toolMadeFiles, readAsTheirMakersSay) {
  const std::string data = MARVOLAN_SOURCE_DIR "/tests/data/";
  std::ifstream expected(data + "expected.tsv");
  ASSERT_TRUE(expected) << data << "expected.tsv";
  int files = 0;
  for (std::string line; std::getline(expected, line); ++files) {
    std::vector<std::string> cols;
    for (std::size_t at = 0;;) {
      const std::size_t tab = line.find('\t', at);
      // In the last column tab is npos, so the length asked for runs far past the line; substr
      // cuts it at the line's end, and the last column is kept even when it is empty.
      cols.push_back(line.substr(at, tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    ASSERT_EQ(6u, cols.size()) << line;
    SCOPED_TRACE(cols[0]);
    const imageMetadata m = readImage(imageSource(data + cols[0]), depth::texts).record;
    EXPECT_EQ((reportTexts{cols[1], cols[2], cols[3], cols[4], cols[5]}), textsOf(m));
  }
  // A table with no lines would pass the loop without one check; this minimum makes that a
  // failure.
  EXPECT_GE(files, 10);
}

TEST(toolMadeFiles, theBigTiffGivesWhatItsClassicSourceGives) {
  // GDAL copied geo-le.tif into bigtiff.tif: read as a BigTIFF, every value is the same.
  const std::string data = MARVOLAN_SOURCE_DIR "/tests/data/";
  const imageReading big = readImage(imageSource(data + "bigtiff.tif"), depth::georeferencing, true);
  const imageReading classic = readImage(imageSource(data + "geo-le.tif"), depth::georeferencing, true);
  EXPECT_EQ(readError::none, big.record.error) << big.record.errorText;
  std::string a, b;
  appendJsonEntry(a, true, "x.tif", true, big);
  appendJsonEntry(b, true, "x.tif", true, classic);
  EXPECT_EQ(b, a);
}
