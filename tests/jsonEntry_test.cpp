#include "jsonEntry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "readers/geotiff.h"

namespace {

std::string entryOf(std::string_view path, bool found, const imageReading& got) {
  std::string out;
  appendJsonEntry(out, true, path, found, got);
  return out;
}

}  // namespace

TEST(appendJsonEntry, textsAreEscapedAndStayValid) {
  imageReading got;
  got.record = failureRecord("a \"quoted\" \\ reason\twith a tab");
  got.error = readError::system;
  geoKey key;
  key.id = 1026;
  key.location = tagGeoAsciiParams;
  key.count = 7;
  key.size = 6;
  got.numbers.keyTexts = std::string("Z\xFC" "rich") + '\0';  // Latin-1 bytes from a file, not UTF-8
  got.numbers.keys.push_back(key);
  const std::string entry = entryOf("d\xC3\xA9j\xC3\xA0/x.tif", true, got);
  EXPECT_NE(std::string::npos, entry.find("\"path\":\"d\xC3\xA9j\xC3\xA0/x.tif\"")) << entry;
  EXPECT_NE(std::string::npos, entry.find("\"error\":\"a \\\"quoted\\\" \\\\ reason\\u0009with a tab\"")) << entry;
  EXPECT_NE(std::string::npos, entry.find("\"errorCode\":\"system\"")) << entry;
  EXPECT_NE(std::string::npos, entry.find("\"text\":\"Z\\u00fcrich\"")) << entry;
  EXPECT_NE(std::string::npos, entry.find("\"width\":null")) << entry;
}

TEST(appendJsonEntry, numbersReadBackToTheSameDoublesAndOthersAreNull) {
  imageReading got;
  got.record = sizeRecord(640, 480);
  got.numbers.tiePoint = {0, 0, 0, 0.1 + 0.2, -1e-300, 5e+22};
  got.numbers.pixelScale = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), -0.0};
  got.numbers.source = transformSource::worldFile;
  got.numbers.worldFile = "x.jgw";
  const std::string entry = entryOf("x.jpg", true, got);
  EXPECT_NE(std::string::npos, entry.find("\"width\":640,\"height\":480")) << entry;
  EXPECT_NE(std::string::npos, entry.find("\"tiePoint\":[0,0,0,0.30000000000000004,-1e-300,5e+22]")) << entry;
  EXPECT_NE(std::string::npos, entry.find("\"pixelScale\":[null,null,-0]")) << entry;
  EXPECT_NE(std::string::npos, entry.find("\"transform\":{\"source\":\"worldFile\"")) << entry;
  EXPECT_NE(std::string::npos, entry.find("\"worldFile\":\"x.jgw\"")) << entry;
  EXPECT_NE(std::string::npos, entry.find("\"transformation\":null")) << entry;
}

TEST(appendJsonEntry, aMissingFileSaysSo) {
  imageReading got;
  got.error = readError::missing;
  std::string out;
  appendJsonEntry(out, false, "gone.tif", false, got);
  EXPECT_EQ(0u, out.find(",\n{\"path\":\"gone.tif\",\"found\":false,\"errorCode\":\"missing\",\"error\":\"\"")) << out;
}
