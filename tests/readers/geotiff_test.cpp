/*
 * Builds small TIFF files byte by byte, runs them through the TIFF reader and compares the keys,
 * field states and pixel-to-map transform it fills in. A file usually goes from its parts to
 * bytes, then to a temporary directory, and comes back as numbers alone; the size-limit test calls
 * the reader itself, because it also needs the image record and a source that misstates its
 * length. Two levels of failure are kept apart throughout: a whole field can be absent or
 * unreadable, while a single key can be unreadable inside a directory that was read. Table rows
 * carry the expected reason texts word for word, so rewording a message in the reader fails here.
 */
#include "readers/geotiff.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "readers/formats.h"
#include "readers/metadata.h"
#include "support/builders.h"
#include "support/countingSource.h"
#include "support/geoTiff.h"
#include "support/tempDir.h"
#include "text.h"

namespace {

constexpr auto le = byteOrder::little;
constexpr auto be = byteOrder::big;

// Copies the span into a vector so that it can be compared with a literal list. The index k is not
// checked, so callers assert the number of keys first.
std::vector<double> numbersOf(const imageNumbers& n, std::size_t k) {
  const std::span<const double> values = n.numbersOf(n.keys[k]);
  return {values.begin(), values.end()};
}

// Drops the record that readTIFF returns and keeps only the numbers it fills in. The directory is
// a local, so it outlives the read, which needs the file in it.
imageNumbers georeferencingOf(const std::vector<std::uint8_t>& file) {
  scopedTempDir dir;
  imageNumbers numbers;
  readTIFF(imageSource(dir.write("geo.tif", file)), &numbers, true);
  return numbers;
}

// A directory header for n keys, then the keys, four SHORTs each.
std::vector<unsigned> keys(std::initializer_list<std::vector<unsigned>> list, unsigned listed = ~0u) {
  // The fourth header number is the key count. Left at ~0u, it follows the list; any other value
  // makes the header disagree with what follows, as keys({{1024, 0, 1, 1}}, 3) gives 1, 1, 0, 3,
  // 1024, 0, 1, 1.
  std::vector<unsigned> d = {1, 1, 0, listed == ~0u ? static_cast<unsigned>(list.size()) : listed};
  for (const std::vector<unsigned>& k : list) d.insert(d.end(), k.begin(), k.end());
  return d;
}

}  // namespace

TEST(readGeoreferencing, keysInEachPlaceTheyCanBe) {
  for (byteOrder order : {le, be}) {
    SCOPED_TRACE(order == le ? "little-endian" : "big-endian");
    // The four numbers of a key are its id, the tag holding its values, their count and the index
    // of the first. Tag 0 means that the last number is itself the value. So key 1026 takes 6
    // characters from 0, "UTM 1|", and key 2049 takes 4 from 6, "a|b|".
    const geoParts parts{.directory = keys({{1024, 0, 1, 1},
                                            {1026, tagGeoAsciiParams, 6, 0},
                                            {2049, tagGeoAsciiParams, 4, 6},
                                            {2057, tagGeoDoubleParams, 2, 0},
                                            {3072, 0, 1, 32633},
                                            {4000, tagGeoKeyDirectory, 2, 0}}),
                         .doubles = {6378137.0, 298.257223563},
                         .ascii = "UTM 1|a|b|"};
    const imageNumbers n = georeferencingOf(geoTiffOf(order, parts));
    EXPECT_EQ(fieldState::read, n.keysState.state) << n.keysState.reason;
    // An ASSERT, since the lines below index the keys and would run off a shorter list.
    ASSERT_EQ(6u, n.keys.size());
    EXPECT_EQ((std::vector<double>{1}), numbersOf(n, 0));
    // The closing "|" goes; one inside the text stays.
    EXPECT_EQ("UTM 1", n.textOf(n.keys[1]));
    EXPECT_EQ("a|b", n.textOf(n.keys[2]));
    EXPECT_EQ((std::vector<double>{6378137.0, 298.257223563}), numbersOf(n, 3));
    EXPECT_EQ(32633, shortKey(n, keyProjectedType));
    // Values inside the directory itself: here its own header's first two SHORTs.
    EXPECT_EQ((std::vector<double>{1, 1}), numbersOf(n, 5));
    EXPECT_EQ(1, n.keyVersion[0]);
  }
}

// A key whose values can't be found stays in the list with its own reason, and the directory still
// counts as read. Only a fault in the directory's header or length makes the directory unreadable,
// and even then the keys it does hold are kept.
TEST(readGeoreferencing, damagedKeysKeepWhatCanBeRead) {
  struct row {
    const char* name;
    geoParts parts;
    fieldState state;
    std::size_t keys;
    std::string keyText, keyUnreadable, reason;
  };
  // ASCII and DOUBLE values differ when they overrun: 9 characters from index 2 of "abcdef" are
  // cut to "cdef", but 2 numbers from index 1 of 2 are refused whole. The end named in a reason is
  // exclusive: 3 characters from 40 read as "values 40 to 43".
  const row rows[] = {
      {"ASCII counting a 0 byte instead of its \"|\"", {.directory = keys({{1026, tagGeoAsciiParams, 5, 0}}), .ascii = "abcd"},
       fieldState::read, 1, "abcd", "", ""},
      {"ASCII running past its tag is cut there", {.directory = keys({{1026, tagGeoAsciiParams, 9, 2}}), .ascii = "abcdef"},
       fieldState::read, 1, "cdef", "", ""},
      {"ASCII starting past its tag", {.directory = keys({{1026, tagGeoAsciiParams, 3, 40}}), .ascii = "abc|"}, fieldState::read, 1, "",
       "values 40 to 43 lie outside the 4 characters of GeoAsciiParams", ""},
      {"DOUBLEs outside their tag", {.directory = keys({{2057, tagGeoDoubleParams, 2, 1}}), .doubles = {1.5, 2.5}}, fieldState::read, 1, "",
       "values 1 to 3 lie outside the 2 numbers of GeoDoubleParams", ""},
      {"no GeoDoubleParams at all", {.directory = keys({{2057, tagGeoDoubleParams, 1, 0}})}, fieldState::read, 1, "",
       "the file has no GeoDoubleParams", ""},
      {"values in a tag that holds none", {.directory = keys({{2057, 33550, 1, 0}})}, fieldState::read, 1, "",
       "its values are in tag 33550, which holds no key values", ""},
      {"more keys listed than held", {.directory = keys({{1024, 0, 1, 1}}, 3)}, fieldState::unreadable, 1, "", "",
       "it lists 3 keys and holds 1"},
      {"an unknown version", {.directory = {2, 1, 0, 1, 1024, 0, 1, 1}}, fieldState::unreadable, 0, "", "",
       "its version is 2; only version 1 is known"},
      {"shorter than its header", {.directory = {1, 1, 0}}, fieldState::unreadable, 0, "", "",
       "it holds 3 numbers, fewer than its header's 4"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const imageNumbers n = georeferencingOf(geoTiffOf(le, r.parts));
    EXPECT_EQ(r.state, n.keysState.state);
    EXPECT_EQ(r.reason, n.keysState.reason);
    ASSERT_EQ(r.keys, n.keys.size());
    // With no keys there is no first one to look at; the state and reason above are the whole
    // check.
    if (r.keys == 0) continue;
    EXPECT_EQ(r.keyText, n.textOf(n.keys[0]));
    EXPECT_EQ(r.keyUnreadable, n.keys[0].unreadable);
  }
}

TEST(readGeoreferencing, keyValuesInTheDirectoryReachUpToItsLastNumber) {
  struct row {
    const char* name;
    std::vector<unsigned> directory;
    std::vector<double> numbers;
    std::string unreadable;
  };
  // The header and two keys fill indexes 0 to 11, so the extra numbers 7 and 9 sit at 12 and 13,
  // of 14 in all. Two values from 12 end exactly at 14 and are read; two from 13 would end at 15.
  // The first key points at a tag this file lacks, which must not disturb the second.
  const row rows[] = {
      {"ending at its last number", {1, 1, 0, 2, 3072, tagGeoDoubleParams, 1, 0, 4000, tagGeoKeyDirectory, 2, 12, 7, 9},
       {7, 9}, ""},
      {"one past its last number", {1, 1, 0, 2, 3072, tagGeoDoubleParams, 1, 0, 4000, tagGeoKeyDirectory, 2, 13, 7, 9},
       {}, "values 13 to 15 lie outside the 14 numbers of the key directory"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const imageNumbers n = georeferencingOf(geoTiffOf(le, {.directory = r.directory}));
    EXPECT_EQ(fieldState::read, n.keysState.state) << n.keysState.reason;
    ASSERT_EQ(2u, n.keys.size());
    EXPECT_EQ(4000, n.keys[1].id);
    EXPECT_EQ(r.unreadable, n.keys[1].unreadable);
    EXPECT_EQ(r.numbers, numbersOf(n, 1));
  }
}

TEST(readGeoreferencing, aFieldPastTheEndIsUnreadableNotAbsent) {
  // The offset at which the bytes after a directory of three entries begin. The tie point's 6
  // SHORTs take 12 bytes from there, so its type is what gets it refused, not its place. The key
  // directory's 16 bytes start 4 further on and run past the end.
  const std::uint32_t tail = tiffTailOffset(3);
  const std::vector<std::uint8_t> file =
      tiffOf(le,
             {{tagModelPixelScale, tiffDouble, 3, valueBytes(le, 5000)},
              {tagModelTiepoint, tiffShort, 6, valueBytes(le, tail)},
              {tagGeoKeyDirectory, tiffShort, 8, valueBytes(le, tail + 4)}},
             bytesOf(le).fill(12).bytes());
  const imageNumbers n = georeferencingOf(file);
  EXPECT_EQ(fieldState::unreadable, n.pixelScaleState.state);
  EXPECT_EQ("its 24 bytes at offset 5000 lie past the end of the file (" + std::to_string(file.size()) + " bytes)",
            n.pixelScaleState.reason);
  EXPECT_EQ((fieldReading{fieldState::unreadable, "its type is 3, not RATIONAL or DOUBLE"}), n.tiePointState);
  EXPECT_EQ(fieldState::unreadable, n.keysState.state);
  EXPECT_NE(std::string::npos, n.keysState.reason.find("lie past the end of the file")) << n.keysState.reason;
  // No such tag was written, so this one is absent, in contrast to the three that are present but
  // can't be read.
  EXPECT_EQ(fieldState::absent, n.transformationState.state);
  EXPECT_EQ(transformSource::none, n.source);
}

TEST(readGeoreferencing, aSizeNoRealFileHasIsUnreadableAndTheRestStands) {
  // The byte sizes don't fit in 32 bits: 0x40000000 DOUBLEs take 2^33 bytes and 0x80000000 SHORTs
  // take 2^32, both of which would wrap to 0. The full figures in the reasons below show that the
  // product is made in a wider type.
  const std::vector<std::uint8_t> file =
      tiffOf(le,
             {{tagImageWidth, tiffShort, 1, bytesOf(le).u16(64).u16(0).bytes()},
              {tagModelTransformation, tiffDouble, 0x40000000, valueBytes(le, 8)},
              {tagGeoKeyDirectory, tiffShort, 0x80000000, valueBytes(le, 8)},
              {tagGeoAsciiParams, tiffAscii, 0xFFFFFFFF, valueBytes(le, 8)}});
  scopedTempDir dir;
  imageNumbers n;
  const imageMetadata m = readTIFF(imageSource(dir.write("huge.tif", file)), &n, true);
  // The width shows that the huge fields beside it don't stop the rest of the directory from being
  // read.
  EXPECT_EQ(64u, m.width);
  EXPECT_EQ((fieldReading{fieldState::unreadable, "its 8589934592 bytes are more than any real value has"}),
            n.transformationState);
  EXPECT_EQ((fieldReading{fieldState::unreadable, "its 4294967296 bytes are more than any real value has"}),
            n.keysState);
  // A value read whole of 64 MiB or more is refused before a byte of it is
  // read, here a key directory in a file of a few bytes that claims to be longer.
  const std::vector<std::uint8_t> keys = tiffOf(le, {{tagGeoKeyDirectory, tiffShort, 1u << 25, valueBytes(le, 8)}});
  countingSource claims(keys);
  // A claimed length of 1 GiB leaves room for the 64 MiB value at offset 8, so a check against the
  // end of the file would let it pass and only the size limit can refuse it. 2^25 SHORTs are
  // 67108864 bytes, exactly the limit, which is itself refused.
  claims.said_ = std::uint64_t{1} << 30;
  imageNumbers k;
  readTIFF(imageSource::fromSource("keys.tif", claims), &k, true);
  EXPECT_EQ((fieldReading{fieldState::unreadable, "its 67108864 bytes are more than any real value has"}), k.keysState);
}

TEST(readGeoreferencing, theTransformAsGisReadersMakeIt) {
  // Key 1025 is the raster type: 1 is PixelIsArea, 2 is PixelIsPoint.
  const std::vector<unsigned> area = keys({{1025, 0, 1, 1}}), point = keys({{1025, 0, 1, 2}});
  const std::vector<double> tie = {0, 0, 0, 500000, 4600000, 0}, scale = {10, 20, 0};
  // Four rows of four. The transform takes the first two numbers and the fourth of each of the top
  // two rows, with the fourth put first: {100, 2, 0.5} and {200, 0.25, -3}.
  const std::vector<double> matrix = {2, 0.5, 0, 100, 0.25, -3, 0, 200, 0, 0, 0, 0, 0, 0, 0, 1};
  struct row {
    const char* name;
    geoParts parts;
    transformSource source;
    std::vector<double> transform;
  };
  // The order is x origin, x per column, x per row, then the same for y. A tie point on pixel (4,
  // 2) moves the origin to 500000 - 4 * 10 = 499960 and 4600000 + 2 * 20 = 4600040. For
  // PixelIsPoint the matrix goes back half a step along both axes: 100 - 1 - 0.25 = 98.75 and 200
  // - 0.125 + 1.5 = 201.375. A usable scale rules out the matrix even when its tie point is
  // missing; a zero scale does not.
  const row rows[] = {
      {"PixelIsArea: the tie point is the corner", {.directory = area, .tiePoint = tie, .pixelScale = scale}, transformSource::tiePointAndScale,
       {500000, 10, 0, 4600000, 0, -20}},
      {"no raster type reads as area", {.tiePoint = tie, .pixelScale = scale}, transformSource::tiePointAndScale,
       {500000, 10, 0, 4600000, 0, -20}},
      {"PixelIsPoint: half a pixel back", {.directory = point, .tiePoint = tie, .pixelScale = scale}, transformSource::tiePointAndScale,
       {499995, 10, 0, 4600010, 0, -20}},
      {"a tie point on another pixel", {.directory = area, .tiePoint = {4, 2, 0, 500000, 4600000, 0}, .pixelScale = scale},
       transformSource::tiePointAndScale, {499960, 10, 0, 4600040, 0, -20}},
      {"the matrix", {.directory = area, .matrix = matrix}, transformSource::transformation, {100, 2, 0.5, 200, 0.25, -3}},
      {"the matrix, PixelIsPoint", {.directory = point, .matrix = matrix}, transformSource::transformation,
       {98.75, 2, 0.5, 201.375, 0.25, -3}},
      {"a zero scale gives way to the matrix", {.directory = area, .tiePoint = tie, .pixelScale = {0, 20, 0}, .matrix = matrix}, transformSource::transformation,
       {100, 2, 0.5, 200, 0.25, -3}},
      {"a scale without a tie point gives none", {.directory = area, .pixelScale = scale, .matrix = matrix}, transformSource::none, {}},
      {"a tie point of five numbers gives none", {.directory = area, .tiePoint = {0, 0, 0, 1, 2}, .pixelScale = scale}, transformSource::none, {}},
      {"a matrix of 12 numbers gives none", {.directory = area, .matrix = std::vector<double>(12, 1.0)},
       transformSource::none, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const imageNumbers n = georeferencingOf(geoTiffOf(be, r.parts));
    EXPECT_EQ(r.source, n.source);
    // Without a source the transform's contents are not part of what is promised, so they aren't
    // compared. The expected values are exact in binary, which is why plain equality is enough.
    if (r.source != transformSource::none) {
      EXPECT_EQ(r.transform, std::vector<double>(std::begin(n.transform), std::end(n.transform)));
    }
  }
  // The table checks only which source was chosen, so the reason for refusing the short matrix is
  // checked here.
  const imageNumbers twelve = georeferencingOf(geoTiffOf(le, {.directory = area, .matrix = std::vector<double>(12, 1.0)}));
  EXPECT_EQ((fieldReading{fieldState::unreadable, "it holds 12 numbers, not 16"}), twelve.transformationState);
}

TEST(shortKey, aCrsCodeComesOnlyFromAShortValue) {
  // A DOUBLE is no EPSG code, whatever number it holds: a CRS key kept among
  // GeoDoubleParams names no CRS, rather than one picked by its value.
  struct row {
    const char* name;
    std::uint16_t key;
    geoParts parts;
    std::uint16_t code;
  };
  // The DOUBLEs hold codes that would be plausible if converted, such as 4326 at index 1, so a
  // lookup that ignored the value's type would return them instead of 0.
  const row rows[] = {
      {"projected, in the key itself", keyProjectedType, {.directory = keys({{3072, 0, 1, 32633}})}, 32633},
      {"projected, in GeoDoubleParams", keyProjectedType,
       {.directory = keys({{3072, tagGeoDoubleParams, 1, 0}}), .doubles = {32633}}, 0},
      {"geographic, in GeoDoubleParams", keyGeographicType,
       {.directory = keys({{2048, tagGeoDoubleParams, 1, 1}}), .doubles = {1.5, 4326}}, 0},
      {"vertical, in GeoDoubleParams", keyVerticalType,
       {.directory = keys({{4096, tagGeoDoubleParams, 1, 0}}), .doubles = {5703}}, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const imageNumbers n = georeferencingOf(geoTiffOf(le, r.parts));
    ASSERT_EQ(1u, n.keys.size());
    // The key itself was read without trouble, so a code of 0 comes from the type of its value and
    // not from a failed read.
    EXPECT_EQ("", n.keys[0].unreadable);
    EXPECT_EQ(r.code, shortKey(n, r.key));
  }
}

