#include "readers/tiff.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>

#include "jsonEntry.h"
#include "readers/formats.h"
#include "readers/metadata.h"
#include "support/bigTiff.h"
#include "support/builders.h"
#include "support/countingSource.h"
#include "support/records.h"
#include "support/tempDir.h"

namespace {

constexpr auto le = byteOrder::little;
constexpr auto be = byteOrder::big;

// The values are packed without gaps, 8 bytes each, so a test can address the next array by adding
// 8 times the count.
std::vector<std::uint8_t> doubles(byteOrder order, std::initializer_list<double> values) {
  bytesOf b(order);
  for (double v : values) b.f64(v);
  return b.bytes();
}

// A directory entry whose value is stored in the entry: a SHORT in the first two bytes.
tiffEntry shortEntry(byteOrder order, unsigned tag, unsigned v) {
  // The value field of an entry is 4 bytes wide in either byte order. A SHORT fills the first two
  // and the zeros pad the rest, so in a big-endian file it is the high half of the field.
  return {tag, tiffShort, 1, bytesOf(order).u16(v).u16(0).bytes()};
}
tiffEntry longEntry(byteOrder order, unsigned tag, std::uint32_t v) { return {tag, tiffLong, 1, valueBytes(order, v)}; }
// The value field holds a file position instead of the value. Nothing here checks that it lies
// inside the file, which lets cases point past the end on purpose.
tiffEntry atOffset(byteOrder order, unsigned tag, unsigned type, std::uint32_t count, std::uint32_t offset) {
  return {tag, type, count, valueBytes(order, offset)};
}

// A file and the texts the report shows for it.
struct fileCase {
  const char* name;
  std::vector<std::uint8_t> file;
  reportTexts want;
};

imageMetadata readBytes(const std::vector<std::uint8_t>& file) {
  // The directory lives until the function returns, so the file is there for the whole read. Each
  // call has its own, and no case sees a file left by another.
  scopedTempDir dir;
  return readTIFF(imageSource(dir.write("case.tif", file)));
}

}  // namespace

TEST(readTIFF, directoryCases) {
  const std::string na = "N/A";
  const std::uint32_t tail1 = tiffTailOffset(1), tail2 = tiffTailOffset(2), tail4 = tiffTailOffset(4);
  const fileCase rows[] = {
      {"GeoTIFF, little-endian",
       tiffOf(le,
              {shortEntry(le, tagImageWidth, 640), shortEntry(le, tagImageLength, 480),
               atOffset(le, tagModelPixelScale, tiffDouble, 3, tail4),
               atOffset(le, tagModelTiepoint, tiffDouble, 6, tail4 + 24)},
              bytesOf(le).append(doubles(le, {0.5, 0.5, 0})).append(doubles(le, {0, 0, 0, 512.5, 300.25, 0})).bytes()),
       {"0.000000 0.000000 0.000000 512.500000 300.250000 0.000000", "0.500000 0.500000 0.000000", "640", "480", ""}},
      {"GeoTIFF, big-endian",
       tiffOf(be,
              {atOffset(be, tagModelTiepoint, tiffDouble, 6, tail4 + 24), shortEntry(be, tagImageWidth, 640),
               atOffset(be, tagModelPixelScale, tiffDouble, 3, tail4), shortEntry(be, tagImageLength, 480)},
              bytesOf(be).append(doubles(be, {30, 30, 0})).append(doubles(be, {0, 0, 0, -117.5, 33.25, 0})).bytes()),
       {"0.000000 0.000000 0.000000 -117.500000 33.250000 0.000000", "30.000000 30.000000 0.000000", "640", "480",
        ""}},
      {"big-endian SHORT is the high half", tiffOf(be, {{tagImageWidth, tiffShort, 1, {0x02, 0x00, 0, 0}}}),
       {na, na, "512", na, ""}},
      {"little-endian SHORT is the low half", tiffOf(le, {{tagImageWidth, tiffShort, 1, {0x00, 0x02, 0, 0}}}),
       {na, na, "512", na, ""}},
      {"LONG max", tiffOf(le, {longEntry(le, tagImageWidth, 0xFFFFFFFF), longEntry(le, tagImageLength, 70000)}),
       {na, na, "4294967295", "70000", ""}},
      {"SHORT count 3 at an offset, present",
       tiffOf(le, {atOffset(le, tagImageWidth, tiffShort, 3, tail1)}, bytesOf(le).u16(800).u16(1).u16(2).bytes()),
       {na, na, "800", na, ""}},
      {"SHORT count 3 at an offset, cut short",
       tiffOf(le, {atOffset(le, tagImageWidth, tiffShort, 3, tail1)}, bytesOf(le).u16(800).u16(1).bytes()),
       {na, na, na, na, ""}},
      {"LONG count 2 at an offset",
       tiffOf(be, {atOffset(be, tagImageLength, tiffLong, 2, tail1)}, bytesOf(be).u32(100000).u32(7).bytes()),
       {na, na, na, "100000", ""}},
      {"position kept: entry after a value at an offset",
       tiffOf(le, {atOffset(le, tagImageWidth, tiffShort, 2, tail2), shortEntry(le, tagImageLength, 33)},
              bytesOf(le).u16(44).u16(0).bytes()),
       {na, na, "44", "33", ""}},
      {"RATIONAL 1/3 and 5/0",
       tiffOf(le, {atOffset(le, tagModelPixelScale, tiffRational, 2, tail1)}, bytesOf(le).u32(1).u32(3).u32(5).u32(0).bytes()),
       {na, "0.333333 0.000000", na, na, ""}},
      {"DOUBLE count 0", tiffOf(le, {atOffset(le, tagModelPixelScale, tiffDouble, 0, 0)}), {na, na, na, na, ""}},
      {"FLOAT and SRATIONAL ignored",
       tiffOf(le, {atOffset(le, tagModelPixelScale, 11, 1, tail2), atOffset(le, tagModelTiepoint, 10, 1, tail2)},
              bytesOf(le).u32(1).u32(1).bytes()),
       {na, na, na, na, ""}},
      {"LONG8 is no classic TIFF type: it gives no size, held or at an offset",
       tiffOf(le, {{tagImageWidth, tiffLong8, 1, valueBytes(le, 640)}, atOffset(le, tagImageWidth, tiffLong8, 1, tiffTailOffset(3)),
                   shortEntry(le, tagImageLength, 9)},
              bytesOf(le).u64(640).bytes()),
       {na, na, na, "9", ""}},
      {"RATIONAL width gives nothing",
       tiffOf(le, {atOffset(le, tagImageWidth, tiffRational, 1, tail1)}, bytesOf(le).u32(640).u32(1).bytes()),
       {na, na, na, na, ""}},
      {"DOUBLE array past the end keeps the earlier value",
       tiffOf(le, {atOffset(le, tagModelPixelScale, tiffDouble, 1, tail2), atOffset(le, tagModelPixelScale, tiffDouble, 2, tail2)},
              doubles(le, {2.0})),
       {na, "2.000000", na, na, ""}},
      {"later duplicate replaces",
       tiffOf(le, {shortEntry(le, tagImageWidth, 1), shortEntry(le, tagImageWidth, 2)}), {na, na, "2", na, ""}},
      {"entry count 0", tiffOf(le, {}), {na, na, na, na, ""}},
      {"unknown tags skipped", tiffOf(le, {shortEntry(le, 259, 5), shortEntry(le, tagImageLength, 9)}),
       {na, na, na, "9", ""}},
      {"empty file", {}, {na, na, na, na, "EOF"}},
      {"three bytes", {'I', 'I', 42}, {na, na, na, na, "unexpected EOF"}},
      {"not a TIFF", bytesOf().text("BM").fill(30).bytes(), {na, na, na, na, "Not a TIFF"}},
      // Both bytes of the byte-order mark count.
      {"IX is no byte order", bytesOf(le).text("IX").u16(42).u32(8).u16(0).bytes(), {na, na, na, na, "Not a TIFF"}},
      {"MI is no byte order", bytesOf(be).text("MI").u16(42).u32(8).u16(0).bytes(), {na, na, na, na, "Not a TIFF"}},
      {"XM is no byte order", bytesOf(be).text("XM").u16(42).u32(8).u16(0).bytes(), {na, na, na, na, "Not a TIFF"}},
      {"magic 43", bytesOf(le).text("II").u16(43).u32(8).fill(8).bytes(), {na, na, na, na, "Invalid TIFF magic"}},
      {"header without offset", bytesOf(le).text("II").u16(42).bytes(), {na, na, na, na, "EOF"}},
      {"half an offset", bytesOf(le).text("II").u16(42).u16(8).bytes(), {na, na, na, na, "unexpected EOF"}},
      {"directory past the end", bytesOf(le).text("II").u16(42).u32(4000).bytes(), {na, na, na, na, "EOF"}},
      {"half an entry count", bytesOf(le).text("II").u16(42).u32(8).u8(1).bytes(), {na, na, na, na, "unexpected EOF"}},
      {"20 entries announced, 5 present",
       tiffOf(le, {shortEntry(le, tagImageWidth, 1), shortEntry(le, tagImageLength, 2), shortEntry(le, 1, 0),
                   shortEntry(le, 2, 0), shortEntry(le, 3, 0)},
              {}, 20),
       {na, na, na, na, "unexpected EOF"}},
      {"table ends on an entry boundary",
       bytesOf(le).text("II").u16(42).u32(8).u16(2).u16(tagImageWidth).u16(tiffShort).u32(1).u32(5).bytes(),
       {na, na, na, na, "EOF"}},
  };
  for (const fileCase& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.want, textsOf(readBytes(r.file)));
  }
}

TEST(readTIFF, duplicateTagsKeepTheLastValueThatReads) {
  // Whatever entry of a tag is decoded, the record must be the one the entries
  // give when each is read in turn and the last that yields a value wins.
  const std::string na = "N/A";
  // Taken for four entries whatever the row holds; the loop below pads shorter rows to match.
  const std::uint32_t tail = tiffTailOffset(4);
  const auto values = bytesOf(le).append(doubles(le, {1, 2, 3})).append(doubles(le, {4, 5})).bytes();
  // The arrays 1 2 3 and 4 5 take 24 and 16 bytes, so the second starts at tail + 24 and the file
  // ends at tail + 40. Three DOUBLEs at second need 24 bytes and find 16; at end there is nothing
  // to read.
  const std::uint32_t first = tail, second = tail + 24, end = tail + 40;
  struct row {
    const char* name;
    std::vector<tiffEntry> entries;
    reportTexts want;
    // Set for rows that must throw; what they list as the wanted record is not looked at.
    bool fault = false;
  };
  // Some rows read the array of doubles as another type. The little-endian bytes of 1.0 are 00 00
  // 00 00 00 00 F0 3F: as a RATIONAL that is 0 over 0x3FF00000 and prints 0.000000, and the first
  // LONG is 0, which becomes the length. The fault rows show that an impossible count throws
  // wherever it stands: before the winning entry, after it, or under another tag.
  const row rows[] = {
      {"same array named twice",
       {atOffset(le, tagModelTiepoint, tiffDouble, 3, first), atOffset(le, tagModelTiepoint, tiffDouble, 3, first)},
       {"1.000000 2.000000 3.000000", na, na, na, ""}},
      {"different arrays: the later one",
       {atOffset(le, tagModelTiepoint, tiffDouble, 3, first), atOffset(le, tagModelTiepoint, tiffDouble, 2, second)},
       {"4.000000 5.000000", na, na, na, ""}},
      {"the later one runs past the end: the earlier stands",
       {atOffset(le, tagModelPixelScale, tiffDouble, 2, second), atOffset(le, tagModelPixelScale, tiffDouble, 3, second),
        atOffset(le, tagModelPixelScale, tiffDouble, 1, end)},
       {na, "4.000000 5.000000", na, na, ""}},
      {"the later one is FLOAT or has no elements: the earlier stands",
       {atOffset(le, tagModelPixelScale, tiffRational, 1, first), atOffset(le, tagModelPixelScale, 11, 3, first),
        atOffset(le, tagModelPixelScale, tiffDouble, 0, first)},
       {na, "0.000000", na, na, ""}},
      {"middle of three",
       {atOffset(le, tagModelTiepoint, tiffDouble, 1, first), atOffset(le, tagModelTiepoint, tiffDouble, 1, second),
        atOffset(le, tagModelTiepoint, tiffDouble, 9, second)},
       {"4.000000", na, na, na, ""}},
      {"sizes: a later SHORT past the end and a RATIONAL keep the LONG",
       {longEntry(le, tagImageWidth, 100), atOffset(le, tagImageWidth, tiffShort, 2, end),
        atOffset(le, tagImageWidth, tiffRational, 1, first), shortEntry(le, tagImageLength, 7)},
       {na, na, "100", "7", ""}},
      {"sizes: a later one at an offset",
       {shortEntry(le, tagImageLength, 7), atOffset(le, tagImageLength, tiffLong, 2, first)}, {na, na, na, "0", ""}},
      {"an earlier entry faults", {atOffset(le, tagImageWidth, tiffShort, 0, first), atOffset(le, tagModelTiepoint, tiffDouble, 3, first)},
       {}, true},
      {"a later entry faults after the winner",
       {atOffset(le, tagModelTiepoint, tiffDouble, 3, first), atOffset(le, tagModelTiepoint, tiffDouble, 1u << 28, first)},
       {}, true},
      {"a fault in an entry of another tag",
       {atOffset(le, tagModelTiepoint, tiffDouble, 3, first), atOffset(le, tagImageLength, tiffLong, 0, first)},
       {}, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows are const, so the padding goes into a copy. The filler uses a tag the reader skips
    // and does not change the record.
    std::vector<tiffEntry> entries = r.entries;
    while (entries.size() < 4) entries.push_back(shortEntry(le, 259, 1));  // keeps the values at `tail`
    const auto file = tiffOf(le, entries, values);
    if (r.fault) {
      // The file is built outside the macro, so only a throw from the read itself satisfies the
      // check.
      EXPECT_ANY_THROW(readBytes(file));
      continue;
    }
    EXPECT_EQ(r.want, textsOf(readBytes(file)));
  }
}

TEST(readTIFF, aDirectoryOfManyEntriesIsReadToItsEnd) {
  // Small tables are held in place, larger ones elsewhere: the entries on
  // either side of that line, and at the very end of a large table.
  for (const std::size_t count : {31u, 32u, 33u, 300u}) {
    SCOPED_TRACE(count);
    // Two entries follow, which brings the table to exactly count. The two that matter are the
    // last ones, at index count - 2 and count - 1, so a table read short by even one entry loses
    // the tie point.
    std::vector<tiffEntry> entries(count - 2, shortEntry(le, 259, 1));
    entries.push_back(longEntry(le, tagImageWidth, 640));
    // The offset is worked out from count, because the array moves back as the table grows.
    entries.push_back(atOffset(le, tagModelTiepoint, tiffDouble, 3, tiffTailOffset(count)));
    EXPECT_EQ((reportTexts{"1.000000 2.000000 3.000000", "N/A", "640", "N/A", ""}),
              textsOf(readBytes(tiffOf(le, entries, doubles(le, {1, 2, 3})))));
  }
}

TEST(readTIFF, faultsAreRaised) {
  const std::uint32_t tail1 = tiffTailOffset(1);
  struct row {
    const char* name;
    std::vector<std::uint8_t> file;
  };
  const row rows[] = {
      {"SHORT count 0 at an offset", tiffOf(le, {atOffset(le, tagImageWidth, tiffShort, 0, 8)})},
      {"LONG count 0 at an offset", tiffOf(be, {atOffset(be, tagImageLength, tiffLong, 0, 8)})},
      {"SHORT count 2^30", tiffOf(le, {atOffset(le, tagImageWidth, tiffShort, 1u << 30, tail1)})},
      {"LONG count 2^29", tiffOf(le, {atOffset(le, tagImageWidth, tiffLong, 1u << 29, tail1)})},
      {"DOUBLE count 2^28", tiffOf(le, {atOffset(le, tagModelTiepoint, tiffDouble, 1u << 28, tail1)})},
      // Numbers read whole: 64 MiB of them would cost their size several times over.
      {"DOUBLE count 2^23", tiffOf(le, {atOffset(le, tagModelTiepoint, tiffDouble, 1u << 23, tail1)})},
      {"RATIONAL count 2^23", tiffOf(le, {atOffset(le, tagModelPixelScale, tiffRational, 1u << 23, tail1)})},
      // A fault in an early entry comes before a table that is cut short.
      {"fault before a short table", tiffOf(le, {atOffset(le, tagImageWidth, tiffShort, 0, 8)}, {}, 9)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_ANY_THROW(readBytes(r.file));
  }
}

TEST(readTIFF, hugeCountsInSmallFilesCostNothing) {
  // Just under the fault limits (a size's, and that of numbers read whole):
  // checked against the file's size, never allocated.
  const auto file = tiffOf(le, {atOffset(le, tagImageWidth, tiffShort, (1u << 30) - 1, tiffTailOffset(3)),
                                atOffset(le, tagModelTiepoint, tiffDouble, (1u << 23) - 1, tiffTailOffset(3)),
                                atOffset(le, tagModelPixelScale, tiffRational, (1u << 23) - 1, tiffTailOffset(3))},
                           bytesOf(le).fill(64).bytes());
  const imageMetadata m = readBytes(file);
  EXPECT_FALSE(m.width);
  EXPECT_EQ("N/A", m.modelTiePoint);
  EXPECT_EQ("N/A", m.pixelScale);
  EXPECT_EQ("", m.errorText);
}

TEST(tiffValueReaders, leaveThePositionWhereItWas) {
  scopedTempDir dir;
  const std::string path = dir.write("v.tif", bytesOf(le).u16(7).u16(8).u32(1).u32(4).bytes());
  imageFile f;
  ASSERT_FALSE(f.open(imageSource(path)));
  f.seek(3);
  EXPECT_EQ(7u, tiffReadScalar(f, le, {0, tiffShort, 2, 0}).value);
  EXPECT_EQ(3u, f.position());
  EXPECT_FALSE(tiffReadScalar(f, le, {0, 7, 2, 0}).value);  // another type: seeks, then gives nothing
  EXPECT_EQ(3u, f.position());
  EXPECT_EQ(std::vector<double>{0.25}, tiffReadFloatArray(f, le, {0, tiffRational, 1, 4}).value);
  EXPECT_EQ(3u, f.position());
  EXPECT_EQ("EOF", tiffReadFloatArray(f, le, {0, tiffDouble, 1, 100}).err);
  EXPECT_EQ(3u, f.position());
  EXPECT_ANY_THROW(tiffReadScalar(f, le, {0, tiffShort, 0, 0}));
  EXPECT_EQ(3u, f.position());
}

TEST(tiffReadFloatText, leavesThePositionJustAfterTheValue) {
  // The one value reader that does not put the position back: it is left
  // just past the value, where a caller may go on reading. A long array is
  // read twice, measured and then written, and must end where one pass would.
  struct row {
    const char* name;
    std::uint16_t type;
    std::uint32_t count;
  };
  const row rows[] = {{"three DOUBLEs", tiffDouble, 3},
                      {"two RATIONALs", tiffRational, 2},
                      {"an array long enough to be measured first", tiffDouble, 65},
                      {"one DOUBLE", tiffDouble, 1}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::uint32_t at = 16;
    // Bytes on both sides of the value, so that neither its end nor the file's is where the position started.
    const std::vector<std::uint8_t> file = bytesOf(le).fill(at, 0xEE).fill(r.count * 8, 0).fill(40, 0xEE).bytes();
    imageFile f;
    ASSERT_FALSE(f.open(imageSource::fromMemory("v.tif", file)));
    f.seek(3);
    const tiffText got = tiffReadFloatText(f, le, {0, r.type, r.count, at});
    EXPECT_EQ("", got.err);
    EXPECT_NE("", got.value);
    EXPECT_EQ(at + r.count * 8u, f.position());
  }
}

TEST(joinFloats, formatsLikePrintfFixedSix) {
  const double inf = std::numeric_limits<double>::infinity();
  struct row {
    std::vector<double> values;
    std::string text;
  };
  // No values give an empty text, and a space stands between values but not after the last.
  // Negative zero keeps its sign. Unlike printf, the special values are spelled NaN, +Inf and
  // -Inf. The largest row shows that digits are written out in full and never switch to an
  // exponent.
  const row rows[] = {
      {{}, ""},
      {{0.5, 0.5, 0}, "0.500000 0.500000 0.000000"},
      {{-0.0}, "-0.000000"},
      {{1.0 / 3}, "0.333333"},
      {{2.0 / 3}, "0.666667"},
      {{0.0000005}, "0.000000"},  // the nearest double is just below one half of the last digit
      {{0.0000015}, "0.000002"},
      {{1e300},
       "10000000000000000525047602552044202487044685811081591549158541155118024579889081957863713750804478640437044438"
       "32883878176942523235360430575644792184786706982848387200926575803737830233794788090059368953234970799945081119"
       "038967640880074652742780142494579258788820056842838115669472196386865459400540160.000000"},
      {{std::nan(""), inf, -inf}, "NaN +Inf -Inf"},
      {{-117.123456789}, "-117.123457"},
  };
  for (const row& r : rows) EXPECT_EQ(r.text, joinFloats(r.values));
}

// Numbers take a shorter way than to_chars where they can; the text must be
// the same for every double: exact halves (rounded to even), the edges of
// that way, tiny and subnormal values, and random bit patterns.
TEST(joinFloats, everyDoubleReadsAsToCharsWritesIt) {
  // Seven decimals ending in 5 are exact halves and go to the even digit: 0.0078125 becomes
  // 0.007812, but 0.0234375 becomes 0.023438.
  std::vector<double> values = {0.0078125, 0.0234375, 1.0 / 128 + 1, -0.0078125, 2.5e-7, 0x1p-20, 0x1p-21, 0x1p-74,
                                0x1p-73, 0x1p-1074, -0x1p-1074, 0x1.fffffffffffffp+42, 0x1p+43, 0x1p+43 + 1, 1e15,
                                123456.5e-6, 999999.9999995, 0.0000004999999, 4.487879e-6};
  // The seed is fixed, so every run tries the same values and a failure can be repeated.
  std::mt19937_64 random(20261215);
  for (int k = 0; k < 200000; ++k) {
    // Any bit pattern may turn up here, NaN and infinity included; the loop below passes over
    // those.
    values.push_back(std::bit_cast<double>(random()));
    // Mostly values of the size coordinates have, where the short way is taken.
    const std::uint64_t exponent = 1023 - 80 + random() % 130;
    // The mask keeps the sign and the 52 fraction bits, and the exponent fills the gap between
    // them. It runs from 943 to 1072, which gives magnitudes from 2^-80 up to just under 2^50.
    values.push_back(std::bit_cast<double>((random() & 0x800FFFFFFFFFFFFFu) | exponent << 52));
    // An odd number over 128 has exactly seven decimals, the last a 5, so about half of these are
    // ties in the sixth place. The cast to a signed type comes before the subtraction; without it
    // the negative half would wrap around.
    values.push_back(static_cast<double>(static_cast<std::int64_t>(random() % 2000001) - 1000000) / 128);
  }
  for (const double v : values) {
    // to_chars spells infinity and NaN in its own way, so only finite values can be compared.
    if (!std::isfinite(v)) continue;
    // The longest text has a sign, 309 digits, the point and 6 decimals, 317 characters in all, so
    // to_chars does not run out of room.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    // to_chars writes no closing zero, so the string is cut at the returned pointer. The value is
    // printed in hex form, which shows it exactly where six decimals might not.
    ASSERT_EQ(std::string(buf, r.ptr), joinFloats({v})) << std::hexfloat << v;
  }
}

TEST(readTIFF, aValueThatFailsToReadGivesWayToTheEntryBeforeIt) {
  // The file is shorter than its length says: the last entry's value looks
  // present when the entries are weighed, and its read then fails. Its field
  // takes the value of the entry before it, as reading every entry in turn
  // would have left it. Inside the first read the cut is found before the
  // entries are weighed; past it, only when the values are read, as through
  // a file whose status said more and a caller's source that claims more.
  struct row {
    const char* name;
    std::uint32_t valuesAt;  // where the four entries' values start
  };
  const std::uint32_t tail = tiffTailOffset(4);
  const row rows[] = {{"values inside the first read", tail}, {"values past the first read", 20048 - 56}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::uint32_t at = r.valuesAt;
    const std::vector<std::uint8_t> whole =
        tiffOf(le,
               {longEntry(le, tagImageWidth, 640), atOffset(le, tagImageWidth, tiffLong, 2, at),
                atOffset(le, tagModelPixelScale, tiffDouble, 3, at + 8),
                atOffset(le, tagModelPixelScale, tiffDouble, 3, at + 32)},
               bytesOf(le).fill(at - tail).u32(800).u32(0).append(doubles(le, {0.5, 0.5, 0})).append(doubles(le, {2, 2, 0})).bytes());
    const std::vector<std::uint8_t> cut(whole.begin(), whole.end() - 24);
    scopedTempDir dir;
    const std::string path = dir.write("short.tif", cut);
    const platform::fileStatus claimed{true, true, whole.size()};
    const reportTexts want = {"N/A", "0.500000 0.500000 0.000000", "800", "N/A", ""};
    EXPECT_EQ(want, textsOf(readTIFF(imageSource(path, claimed))));
    countingSource source(cut);
    source.said_ = whole.size();
    EXPECT_EQ(want, textsOf(readTIFF(imageSource::fromSource("short.tif", source))));
    // The numbers come from the same entry as the text, never from the one that failed.
    imageNumbers numbers;
    EXPECT_EQ("0.500000 0.500000 0.000000", readTIFF(imageSource(path, claimed), &numbers).pixelScale);
    EXPECT_EQ((std::vector<double>{0.5, 0.5, 0}), numbers.pixelScale);
    // Cut into the first value too: the width falls back to the entry itself.
    const std::string shorter = dir.write("shorter.tif", std::vector<std::uint8_t>(whole.begin(), whole.begin() + at + 2));
    EXPECT_EQ((reportTexts{"N/A", "N/A", "640", "N/A", ""}), textsOf(readTIFF(imageSource(shorter, claimed))));
  }
}

namespace {

// Every value a reading gives, as the JSON report writes it.
std::string everything(const std::vector<std::uint8_t>& file, bool bigTiff = true) {
  const imageReading got = readImage(imageSource::fromMemory("twin.tif", file), depth::georeferencing, bigTiff);
  std::string json;
  appendJsonEntry(json, true, "twin.tif", true, got);
  return json;
}

std::vector<unsigned> keyDirectory(std::initializer_list<std::vector<unsigned>> list) {
  std::vector<unsigned> d = {1, 1, 0, static_cast<unsigned>(list.size())};
  for (const std::vector<unsigned>& k : list) d.insert(d.end(), k.begin(), k.end());
  return d;
}

}  // namespace

TEST(readTIFF, aBigTiffGivesWhatItsClassicTwinGives) {
  // The same entries laid out both ways: values of up to 8 bytes (one
  // DOUBLE, a short text, four SHORTs) move into a BigTIFF's entries, the
  // rest lie after the directory at 64-bit offsets.
  struct row {
    const char* name;
    geoParts parts;
  };
  const row rows[] = {
      {"tie point and scale", {.tiePoint = {0, 0, 0, 500000, 4600000, 0}, .pixelScale = {10, 10, 0}}},
      {"keys of every kind",
       {.directory = keyDirectory({{1024, 0, 1, 1}, {3072, 0, 1, 32633}, {2049, tagGeoAsciiParams, 6, 0},
                                   {2057, tagGeoDoubleParams, 1, 0}}),
        .doubles = {6378137.0},
        .ascii = "WGS84|",
        .tiePoint = {0, 0, 0, 1, 2, 0},
        .pixelScale = {0.5, 0.25, 0}}},
      {"a matrix", {.matrix = {2, 0, 0, 100, 0, -2, 0, 200, 0, 0, 0, 0, 0, 0, 0, 1}}},
      {"a key directory of one key, held in the entry", {.directory = {1, 1, 0, 0}}},
  };
  for (const byteOrder order : {le, be}) {
    for (const row& r : rows) {
      SCOPED_TRACE(r.name);
      const std::vector<laidEntry> entries = geoEntriesOf(order, 640, 480, r.parts);
      const std::string classic = everything(tiffLaidOut(order, false, entries));
      EXPECT_NE(std::string::npos, classic.find("\"width\":640")) << classic;
      EXPECT_EQ(classic, everything(tiffLaidOut(order, true, entries)));
    }
  }
}

TEST(readTIFF, aBigTiffIsReadOnlyWhenAsked) {
  const std::vector<std::uint8_t> big = tiffLaidOut(le, true, geoEntriesOf(le, 64, 48, {}));
  const imageMetadata before = readTIFF(imageSource::fromMemory("b.tif", big));
  EXPECT_EQ(readError::bigTiff, before.error);
  EXPECT_EQ("Invalid TIFF magic", before.errorText);
  const imageMetadata read = readTIFF(imageSource::fromMemory("b.tif", big), nullptr, false, true);
  EXPECT_EQ(readError::none, read.error) << read.errorText;
  EXPECT_EQ(64u, read.width);
  EXPECT_EQ(48u, read.height);
}

TEST(readTIFF, bigTiffCases) {
  const std::string na = "N/A";
  const auto header = [](byteOrder order, unsigned offsetSize, std::uint64_t directory) {
    return bytesOf(order).text(order == le ? "II" : "MM").u16(43).u16(offsetSize).u16(0).u64(directory);
  };
  // A directory of the entries at offset 16, then tail.
  const auto big = [&](byteOrder order, std::initializer_list<std::vector<std::uint8_t>> entries,
                       const std::vector<std::uint8_t>& tail = {}) {
    bytesOf b = header(order, 8, 16);
    b.u64(entries.size());
    for (const auto& e : entries) b.append(e);
    return b.u64(0).append(tail).bytes();
  };
  const auto entry = [](byteOrder order, unsigned tag, unsigned type, std::uint64_t count, std::uint64_t value) {
    return bytesOf(order).u16(tag).u16(type).u64(count).u64(value).bytes();
  };
  const auto shortHeld = [](byteOrder order, unsigned tag, unsigned v) {
    return bytesOf(order).u16(tag).u16(tiffShort).u64(1).u16(v).fill(6).bytes();
  };
  const std::uint64_t tail2 = 16 + 8 + 2 * 20 + 8;
  const std::uint64_t past63 = (std::uint64_t{1} << 63) + 8;
  const fileCase rows[] = {
      {"sizes held in the entries, big-endian",
       big(be, {shortHeld(be, tagImageWidth, 640), entry(be, tagImageLength, tiffLong, 1, std::uint64_t{480} << 32)}),
       {na, na, "640", "480", ""}},
      {"LONG8 sizes", big(le, {entry(le, tagImageWidth, tiffLong8, 1, 70000), entry(le, tagImageLength, tiffLong8, 1, 5)}),
       {na, na, "70000", "5", ""}},
      {"a LONG8 size past 32 bits gives none",
       big(le, {entry(le, tagImageWidth, tiffLong8, 1, std::uint64_t{1} << 32), shortHeld(le, tagImageLength, 9)}),
       {na, na, na, "9", ""}},
      {"two LONGs held in the entry, little-endian",
       big(le, {entry(le, tagImageWidth, tiffLong, 2, std::uint64_t{7} << 32 | 640)}), {na, na, "640", na, ""}},
      {"two LONGs held in the entry, big-endian",
       big(be, {entry(be, tagImageWidth, tiffLong, 2, std::uint64_t{640} << 32 | 7)}), {na, na, "640", na, ""}},
      {"a LONG8 size past 32 bits after a SHORT: the SHORT stands",
       big(le, {shortHeld(le, tagImageWidth, 640), entry(le, tagImageWidth, tiffLong8, 1, std::uint64_t{1} << 32)}),
       {na, na, "640", na, ""}},
      {"one DOUBLE held in the entry",
       big(le, {entry(le, tagModelPixelScale, tiffDouble, 1, std::bit_cast<std::uint64_t>(2.5))}),
       {na, "2.500000", na, na, ""}},
      {"a tie point at a 64-bit offset",
       big(le, {shortHeld(le, tagImageWidth, 3), entry(le, tagModelTiepoint, tiffDouble, 6, tail2)},
           doubles(le, {0, 0, 0, 1.5, 2.5, 0})),
       {"0.000000 0.000000 0.000000 1.500000 2.500000 0.000000", na, "3", na, ""}},
      {"values past 2^63 are past the end",
       big(le, {shortHeld(le, tagImageWidth, 3), entry(le, tagModelTiepoint, tiffDouble, 6, past63)}),
       {na, na, "3", na, ""}},
      {"the directory past 2^63", header(le, 8, past63).bytes(), {na, na, na, na, "EOF"}},
      {"the directory past the end", header(be, 8, 4096).bytes(), {na, na, na, na, "EOF"}},
      {"a header cut short", {'I', 'I', 43, 0, 8, 0, 0, 0, 16}, {na, na, na, na, "unexpected EOF"}},
      {"offsets of 4 bytes", header(le, 4, 16).bytes(), {na, na, na, na, "Invalid BigTIFF header"}},
      {"a reserved word that is not 0",
       bytesOf(le).text("II").u16(43).u16(8).u16(1).u64(16).u64(1).append(shortHeld(le, tagImageWidth, 3)).u64(0).bytes(),
       {na, na, na, na, "Invalid BigTIFF header"}},
      {"a table cut short",
       bytesOf(le).append(header(le, 8, 16).bytes()).u64(2).append(shortHeld(le, tagImageWidth, 3)).fill(7).bytes(),
       {na, na, na, na, "unexpected EOF"}},
      {"more entries than any directory has", bytesOf(le).append(header(le, 8, 16).bytes()).u64(70000).bytes(),
       {na, na, na, na, "TIFF directory of 70000 entries"}},
  };
  for (const fileCase& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.want, textsOf(readTIFF(imageSource::fromMemory("b.tif", r.file), nullptr, false, true)));
  }
}

TEST(readTIFF, aBigTiffCountWhoseBytesPass64BitsIsRefusedBeforeItWraps) {
  // 2^61 + 1 DOUBLEs: the product wraps to 8 bytes, which would fit in the entry.
  const std::uint64_t wraps = (std::uint64_t{1} << 61) + 1;
  const std::vector<std::uint8_t> file =
      bytesOf(le).text("II").u16(43).u16(8).u16(0).u64(16).u64(1).u16(tagGeoDoubleParams).u16(tiffDouble).u64(wraps).u64(0).u64(0).bytes();
  imageNumbers n;
  readTIFF(imageSource::fromMemory("w.tif", file), &n, true, true);
  EXPECT_EQ(fieldState::absent, n.keysState.state);
  const std::vector<std::uint8_t> scale =
      bytesOf(le).text("II").u16(43).u16(8).u16(0).u64(16).u64(1).u16(tagModelPixelScale).u16(tiffDouble).u64(wraps).u64(0).u64(0).bytes();
  EXPECT_ANY_THROW(readTIFF(imageSource::fromMemory("w.tif", scale), nullptr, false, true));
  imageNumbers g;
  readTIFF(imageSource::fromMemory("w.tif", bytesOf(le).text("II").u16(43).u16(8).u16(0).u64(16).u64(2)
                                                .append(bytesOf(le).u16(tagImageWidth).u16(tiffShort).u64(1).u64(5).bytes())
                                                .u16(tagModelTransformation).u16(tiffDouble).u64(wraps).u64(0).u64(0).bytes()),
           &g, true, true);
  EXPECT_EQ(fieldState::unreadable, g.transformationState.state);
  EXPECT_EQ("its 2305843009213693953 elements are more than any real value has", g.transformationState.reason);
}

TEST(readTIFF, aClassicSizeOfTwoShortsPastTheFirstReadIsPrefetchedWithTheOtherValues) {
  // A classic TIFF's size entry of two SHORTs is read at its offset (only a
  // single element is held in the entry), so the one prefetch after the
  // first read must bring it in beside the tie point, not leave it to a
  // third read. sourceFuzz found the third read.
  const std::uint32_t tieAt = 20000, widthAt = 25000;
  const std::uint32_t tail = tiffTailOffset(2);
  bytesOf values(le);
  values.fill(tieAt - tail);
  for (double v : {0.0, 0.0, 0.0, 500000.0, 4600000.0, 0.0}) values.f64(v);
  values.fill(widthAt - tieAt - 48).u16(640).u16(1).fill(100);
  const std::vector<std::uint8_t> file =
      tiffOf(le, {atOffset(le, tagImageWidth, tiffShort, 2, widthAt), atOffset(le, tagModelTiepoint, tiffDouble, 6, tieAt)},
             values.bytes());

  countingSource source(file);
  const imageMetadata got = readTIFF(imageSource::fromSource("w.tif", source));
  EXPECT_EQ(2u, source.asked.size());
  EXPECT_EQ(got, readTIFF(imageSource::fromMemory("w.tif", file)));
  EXPECT_EQ(640u, got.width);
  EXPECT_EQ("0.000000 0.000000 0.000000 500000.000000 4600000.000000 0.000000", got.modelTiePoint);
}

TEST(readTIFF, aValuePastTheFirstReadComesInWholeAndOnlyAsItArrives) {
  // A tie point of 2 MiB, past what one prefetch brings in, read through a
  // caller's source, for the report's texts and for the numbers: it comes
  // in a prefetch at a time, bytes that never came are never taken for it,
  // and the windows that later reads fetch fit however small the first was.
  constexpr std::uint32_t mib = 1024 * 1024, points = 2 * mib / 8;
  bytesOf tie(le);
  for (std::uint32_t k = 0; k < points; ++k) tie.f64(k % 7 * 0.5);
  const std::uint32_t tail1 = tiffTailOffset(1);
  std::vector<std::uint8_t> spread = tiffOf(le, {atOffset(le, tagModelTiepoint, tiffDouble, points, tail1)}, tie.bytes());
  spread.resize(3 * mib);
  // The directory in the file's last 30 bytes, the first read's window there
  // as small: a width of two LONGs at 20,000, a tie point at the other end.
  const std::uint32_t directory = 2 * mib - 30, tieAt = directory - 48, widthAt = 20000;
  bytesOf atEnd(le);
  atEnd.text("II").u16(42).u32(directory).fill(widthAt - 8).u32(640).u32(1).fill(tieAt - widthAt - 8);
  atEnd.append(doubles(le, {0, 0, 0, 500000, 4600000, 0})).u16(2);
  atEnd.u16(tagImageWidth).u16(tiffLong).u32(2).u32(widthAt);
  atEnd.u16(tagModelTiepoint).u16(tiffDouble).u32(6).u32(tieAt).u32(0);
  struct row {
    const char* name;
    std::vector<std::uint8_t> file;
    std::size_t given;     // the bytes the source gives; it says the whole file's length
    bool arrives;          // the tie point arrives, as it reads from memory
    std::size_t maxReads;  // the reads the source may be asked for
  };
  const row rows[] = {
      {"a prefetch at a time, not a window at a time", spread, spread.size(), true, 3},
      {"the source gives half of what it says", spread, 3 * mib / 2, false, 3},
      {"a directory in the last 30 bytes", atEnd.bytes(), atEnd.size(), true, 4},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const imageMetadata fromMemory = readTIFF(imageSource::fromMemory("t.tif", r.file));
    for (const bool wantNumbers : {false, true}) {
      SCOPED_TRACE(wantNumbers ? "numbers" : "texts");
      countingSource source(std::vector<std::uint8_t>(r.file.begin(), r.file.begin() + r.given));
      source.said_ = r.file.size();
      imageNumbers numbers;
      const imageMetadata got = readTIFF(imageSource::fromSource("t.tif", source), wantNumbers ? &numbers : nullptr);
      EXPECT_LE(source.asked.size(), r.maxReads);
      EXPECT_EQ("", got.errorText);
      // Texts compared whole, shown by their start: 2 MiB of numbers make a long one.
      const std::string want = r.arrives ? fromMemory.modelTiePoint : "N/A";
      EXPECT_NE("N/A", fromMemory.modelTiePoint);
      EXPECT_TRUE(want == got.modelTiePoint) << got.modelTiePoint.substr(0, 80);
      EXPECT_EQ(r.arrives ? fromMemory.width : std::nullopt, got.width);
      if (wantNumbers) {
        EXPECT_TRUE(r.arrives ? want == joinFloats(numbers.tiePoint) : numbers.tiePoint.empty());
      }
    }
  }
  EXPECT_EQ(640u, readTIFF(imageSource::fromMemory("t.tif", atEnd.bytes())).width);
}
