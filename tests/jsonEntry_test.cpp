/*
 * Checks the JSON form of an entry, built by appending to a caller's string: appendJsonEntry
 * writes the whole object and appendJsonNumber a single double. The entry tests fill an
 * imageReading by hand and look for fragments of the output, so the order of unrelated members is
 * left open. The number test reads its output back with std::from_chars and compares bits.
 */
#include "jsonEntry.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "readers/geotiff.h"

namespace {

// Passes true for the first entry, which therefore has no separator in front.
std::string entryOf(std::string_view path, bool found, const imageReading& got) {
  std::string out;
  appendJsonEntry(out, true, path, found, got);
  return out;
}

}  // namespace

TEST(appendJsonEntry, textsAreEscapedAndStayValid) {
  imageReading got;
  got.record = failureRecord({readError::system, "a \"quoted\" \\ reason\twith a tab"});
  geoKey key;
  key.id = 1026;
  key.location = tagGeoAsciiParams;
  // The count of 7 includes the closing NUL, while the size of 6 covers just the letters; the NUL
  // must not reach the JSON text.
  key.count = 7;
  key.size = 6;
  got.numbers.keyTexts = std::string("Z\xFC" "rich") + '\0';  // Latin-1 bytes from a file, not UTF-8
  got.numbers.keys.push_back(key);
  const std::string entry = entryOf("d\xC3\xA9j\xC3\xA0/x.tif", true, got);
  EXPECT_NE(std::string::npos, entry.find("\"path\":\"d\xC3\xA9j\xC3\xA0/x.tif\"")) << entry;
  EXPECT_NE(std::string::npos, entry.find("\"error\":\"a \\\"quoted\\\" \\\\ reason\\u0009with a tab\"")) << entry;
  EXPECT_NE(std::string::npos, entry.find("\"errorCode\":\"system\"")) << entry;
  // The byte 0xFC is no valid UTF-8 here, so it is taken as Latin-1 and escaped as U+00FC, whereas
  // the path's UTF-8 passes through unchanged.
  EXPECT_NE(std::string::npos, entry.find("\"text\":\"Z\\u00fcrich\"")) << entry;
  EXPECT_NE(std::string::npos, entry.find("\"width\":null")) << entry;
}

TEST(appendJsonEntry, numbersReadBackToTheSameDoublesAndOthersAreNull) {
  imageReading got;
  got.record = sizeRecord(640, 480);
  got.numbers.tiePoint = {0, 500000, 4600000.5, 0.1 + 0.2, -1e-300, 5e+22};
  // JSON has no NaN or infinity, so these become null and keep their place in the array; negative
  // zero keeps its sign.
  got.numbers.pixelScale = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), -0.0};
  got.numbers.source = transformSource::worldFile;
  got.numbers.worldFile = "x.jgw";
  const std::string entry = entryOf("x.jpg", true, got);
  EXPECT_NE(std::string::npos, entry.find("\"width\":640,\"height\":480")) << entry;
  EXPECT_NE(std::string::npos, entry.find("\"tiePoint\":[0,500000,4600000.5,0.30000000000000004,-1e-300,5e+22]"))
      << entry;
  EXPECT_NE(std::string::npos, entry.find("\"pixelScale\":[null,null,-0]")) << entry;
  EXPECT_NE(std::string::npos, entry.find("\"transform\":{\"source\":\"worldFile\"")) << entry;
  EXPECT_NE(std::string::npos, entry.find("\"worldFile\":\"x.jgw\"")) << entry;
  EXPECT_NE(std::string::npos, entry.find("\"transformation\":null")) << entry;
}

TEST(appendJsonEntry, aMissingFileSaysSo) {
  imageReading got;
  got.record.error = readError::missing;
  std::string out;
  appendJsonEntry(out, false, "gone.tif", false, got);
  // A find result of 0 pins the start: an entry that is not the first brings its own comma and
  // line feed.
  EXPECT_EQ(0u, out.find(",\n{\"path\":\"gone.tif\",\"found\":false,\"errorCode\":\"missing\",\"error\":\"\"")) << out;
}

TEST(appendJsonNumber, plainFromATenThousandthUpAndTheShortestThatReadsBack) {
  struct row {
    double value;
    const char* text;
  };
  // Plain digits run from 1e-5 up to, but not including, 1e16. The rows stand on both sides of
  // each end: 9.5e-6 and 1e16 take an exponent, 1e-5 and 9999999999999998 do not.
  const row rows[] = {{500000, "500000"},     {-0.0, "-0"},           {1e-5, "0.00001"},   {9.5e-6, "9.5e-06"},
                      {1e15, "1000000000000000"}, {9999999999999998, "9999999999999998"}, {1e16, "1e+16"},
                      {0.1, "0.1"},           {-123.456, "-123.456"}, {2.5e-300, "2.5e-300"}};
  for (const row& r : rows) {
    std::string out;
    appendJsonNumber(out, r.value);
    EXPECT_EQ(r.text, out) << r.value;
  }
  // Every double read back exactly: a few million of every magnitude and sign.
  std::mt19937_64 random(20261216);
  std::string out;
  for (int i = 0; i < 3000000; ++i) {
    std::uint64_t bits = random();
    // Keeps the random sign and fraction but sets the exponent. As i is odd here, it runs from
    // 2^-19, about 1.9e-6, to 2^59, about 5.8e17, and so crosses both ends of the plain range.
    if (i % 2) bits = (bits & 0x800FFFFFFFFFFFFFull) | (static_cast<std::uint64_t>(1023 - 20 + i % 80) << 52);  // near the plain range
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    out.clear();
    appendJsonNumber(out, v);
    double back = 0;
    const std::from_chars_result r = std::from_chars(out.data(), out.data() + out.size(), back);
    // The end pointer matters as much as the error code: from_chars also succeeds when it stops
    // early and leaves characters unread.
    ASSERT_TRUE(r.ec == std::errc() && r.ptr == out.data() + out.size()) << out;
    // Comparing bits tells -0 from 0, which == would not.
    ASSERT_EQ(0, std::memcmp(&v, &back, sizeof v)) << out;
    const double magnitude = std::fabs(v);
    if (magnitude == 0 || (magnitude >= 1e-5 && magnitude < 1e16)) {
      ASSERT_EQ(std::string::npos, out.find('e')) << out;
    }
  }
}
