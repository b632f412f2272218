// The C interface as its callers meet it: bad arguments, files that are not
// images, numbers at full precision, no word on the caller's streams, and
// any number of threads at once.
#include "marvolan.h"

#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "support/bigTiff.h"
#include "support/builders.h"
#include "support/geoTiff.h"
#include "support/capturedStderr.h"
#include "support/tempDir.h"

namespace {

// Lets unique_ptr free a record through the library's own function, so a test that returns early
// at an ASSERT still releases what it holds.
struct freeRecord {
  void operator()(marvolan_record* r) const { marvolan_free_record(r); }
};
using record = std::unique_ptr<marvolan_record, freeRecord>;

// Hands ownership of the new record to the caller. The check is an EXPECT because an ASSERT cannot
// return from a function with a result; after a failed call the test goes on with whatever pointer
// came back.
record readFile(const std::string& path) {
  marvolan_record* r = nullptr;
  EXPECT_EQ(MARVOLAN_OK, marvolan_read_file(path.c_str(), &r));
  return record(r);
}

// An empty vector may give a null data pointer with size 0, and the call must accept that; null is
// refused just when the size is not 0.
record readMemory(const std::vector<std::uint8_t>& bytes, const char* name) {
  marvolan_record* r = nullptr;
  EXPECT_EQ(MARVOLAN_OK, marvolan_read_memory(bytes.data(), bytes.size(), name, &r));
  return record(r);
}

// Joins the five report texts, each followed by a bar, so that one comparison covers them all: a
// record with no values and the error EOF gives "N/A|N/A|N/A|N/A|EOF|". The loop relies on the
// field codes being consecutive from the tie point to the error. The record must not be null,
// since marvolan_text then returns null and std::string cannot be built from it.
std::string texts(const marvolan_record* r) {
  std::string all;
  for (int field = MARVOLAN_TIE_POINT; field <= MARVOLAN_ERROR; ++field) all += std::string(marvolan_text(r, field)) + "|";
  return all;
}

// Copies the values out, so the result outlives the record that owns the array. When a field has
// no numbers the count is 0 and the vector is empty, which works with the null pointer too.
std::vector<double> numbers(const marvolan_record* r, int field) {
  const double* values = nullptr;
  const std::size_t count = marvolan_numbers(r, field, &values);
  return std::vector<double>(values, values + count);
}

// A GeoTIFF whose pixel size is given in degrees: the report's six decimals lose most of it.
std::vector<std::uint8_t> degreesTiff() {
  constexpr auto le = byteOrder::little;
  // The values too long for a directory entry follow the directory of four entries. The pixel
  // scale takes three doubles, 24 bytes, at tail; the six doubles of the tie point therefore start
  // at tail + 24. Changing the order of the values means changing these offsets.
  const std::uint32_t tail = tiffTailOffset(4);
  bytesOf values(le);
  for (double v : {0.000004487879, 0.000004487879, 0.0, 0.0, 0.0, 0.0, -117.123456789, 33.987654321, 0.0}) values.f64(v);
  // The width is a SHORT, so a second zero SHORT fills the four-byte value field. The height of
  // 70000 is past 65535 and needs a LONG, which lets the test see that sizes are not cut to 16
  // bits.
  return tiffOf(le,
                {{256, 3, 1, bytesOf(le).u16(512).u16(0).bytes()},
                 {257, 4, 1, bytesOf(le).u32(70000).bytes()},
                 {33550, 12, 3, valueBytes(le, tail)},
                 {33922, 12, 6, valueBytes(le, tail + 24)}},
                values.bytes());
}

}  // namespace

TEST(library, badArgumentsAreRefused) {
  // Each refused call leaves *record null, whatever it held: a caller that
  // frees it after any call frees nothing it does not own.
  const std::uint8_t byte = 0;
  struct row {
    const char* name;
    std::function<int(marvolan_record**)> call;
  };
  const row rows[] = {
      {"null path", [](marvolan_record** r) { return marvolan_read_file(nullptr, r); }},
      {"path not UTF-8", [](marvolan_record** r) { return marvolan_read_file("caf\xE9.tif", r); }},
      {"null path, texts only", [](marvolan_record** r) { return marvolan_read_file_texts(nullptr, r); }},
      {"path not UTF-8, texts only", [](marvolan_record** r) { return marvolan_read_file_texts("caf\xE9.tif", r); }},
      {"null bytes with a size", [](marvolan_record** r) { return marvolan_read_memory(nullptr, 5, "a.png", r); }},
      {"null name", [&](marvolan_record** r) { return marvolan_read_memory(&byte, 1, nullptr, r); }},
      {"name not UTF-8", [&](marvolan_record** r) { return marvolan_read_memory(&byte, 1, "\xC0\x80.png", r); }},
      {"a depth below texts", [](marvolan_record** r) { return marvolan_read_file_with("a.tif", -1, r); }},
      {"a depth past the world file", [](marvolan_record** r) { return marvolan_read_file_with("a.tif", 4, r); }},
      {"a depth past the world file, bytes",
       [&](marvolan_record** r) { return marvolan_read_memory_with(&byte, 1, "a.png", 4, r); }},
      // A bit this library does not know may be one a later version reads:
      // refused, so the caller learns it was not served.
      {"a bit no flag names", [](marvolan_record** r) { return marvolan_read_file_flags("a.tif", 32u, r); }},
      {"every bit", [](marvolan_record** r) { return marvolan_read_file_flags("a.tif", ~0u, r); }},
      {"a bit no flag names, bytes",
       [&](marvolan_record** r) { return marvolan_read_memory_flags(&byte, 1, "a.png", MARVOLAN_FLAG_NUMBERS | 32u, r); }},
      {"null path, flags", [](marvolan_record** r) { return marvolan_read_file_flags(nullptr, 0, r); }},
      {"null wide path", [](marvolan_record** r) { return marvolan_read_file_wide(nullptr, 0, r); }},
      {"a wide path with a lone surrogate",
       [](marvolan_record** r) {
         const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), L'.', L't', L'i', L'f', 0};
         return marvolan_read_file_wide(lone, 0, r);
       }},
      {"a bit no flag names, wide", [](marvolan_record** r) { return marvolan_read_file_wide(L"a.tif", 32u, r); }},
      {"name not UTF-8, flags",
       [&](marvolan_record** r) { return marvolan_read_memory_flags(&byte, 1, "\xC0\x80.png", 0, r); }},
  };
  for (const row& each : rows) {
    SCOPED_TRACE(each.name);
    marvolan_record* r = reinterpret_cast<marvolan_record*>(&r);
    EXPECT_EQ(MARVOLAN_INVALID_ARGUMENT, each.call(&r));
    EXPECT_EQ(nullptr, r) << "a refused call hands out no record";
  }
  EXPECT_EQ(MARVOLAN_INVALID_ARGUMENT, marvolan_read_file("a.tif", nullptr));
  char* entry = reinterpret_cast<char*>(&entry);
  std::size_t size = 7;
  EXPECT_EQ(MARVOLAN_INVALID_ARGUMENT, marvolan_report_entry(nullptr, nullptr, &entry, &size));
  EXPECT_EQ(nullptr, entry);
  EXPECT_EQ(0u, size);
  // Nothing to ask of no record, and nothing to free.
  EXPECT_EQ(nullptr, marvolan_text(nullptr, MARVOLAN_WIDTH));
  EXPECT_EQ(0u, marvolan_numbers(nullptr, MARVOLAN_TIE_POINT, nullptr));
  EXPECT_EQ(0, marvolan_size(nullptr, MARVOLAN_WIDTH, nullptr));
  EXPECT_EQ(0, marvolan_found(nullptr));
  EXPECT_EQ(nullptr, marvolan_fault(nullptr));
  const char* reason = nullptr;
  EXPECT_EQ(MARVOLAN_FIELD_ABSENT, marvolan_field_state(nullptr, MARVOLAN_GEOKEYS, &reason));
  EXPECT_STREQ("", reason);
  EXPECT_EQ(0u, marvolan_geokey_count(nullptr));
  int type = 7;
  EXPECT_EQ(0, marvolan_geokey(nullptr, 0, &type, nullptr, nullptr));
  EXPECT_EQ(0, type);
  EXPECT_EQ(nullptr, marvolan_geokey_text(nullptr, 0));
  EXPECT_EQ(MARVOLAN_CRS_NONE, marvolan_crs(nullptr, MARVOLAN_CRS_PROJECTED, nullptr));
  EXPECT_EQ(MARVOLAN_TRANSFORM_NONE, marvolan_transform(nullptr, nullptr));
  EXPECT_EQ(nullptr, marvolan_world_file(nullptr));
  EXPECT_EQ(MARVOLAN_READ_MISSING, marvolan_read_error(nullptr));
  marvolan_free_record(nullptr);
  marvolan_free(nullptr);
}

TEST(library, aWidePathReachesTheFileWhateverItsLetters) {
  // The names a Windows caller's wmain gets: outside any ANSI code page.
  scopedTempDir dir;
  dir.write("caf\xC3\xA9-\xCF\x87\xCE\xAC\xCF\x81\xCF\x84\xCE\xB7\xCF\x82.png", pngOf(7, 9));
  // The same letters as the UTF-8 bytes above, written as code points: an accented e and a Greek
  // word. Spelling them as escapes keeps both names independent of the encoding the compiler
  // assumes for the source.
  const std::wstring wide = dir.path().wstring() + L"/caf\u00e9-\u03c7\u03ac\u03c1\u03c4\u03b7\u03c2.png";
  marvolan_record* got = nullptr;
  ASSERT_EQ(MARVOLAN_OK, marvolan_read_file_wide(wide.c_str(), MARVOLAN_FLAG_NUMBERS, &got));
  const record r(got);
  EXPECT_EQ(1, marvolan_found(r.get()));
  EXPECT_STREQ("7", marvolan_text(r.get(), MARVOLAN_WIDTH));
  EXPECT_STREQ("9", marvolan_text(r.get(), MARVOLAN_HEIGHT));
}

TEST(library, theVersionIsTheSameNumberInEveryForm) {
  // A caller compares the run-time number with the macro of the version it
  // needs; the text, the number and the macros must all say one version.
  EXPECT_EQ(MARVOLAN_VERSION_NUMBER, marvolan_version_number());
  // Two decimal digits are kept for the minor and the last two stay zero: a major of 3 and a minor
  // of 7 would give 30700.
  EXPECT_EQ(MARVOLAN_VERSION_MAJOR * 10000 + MARVOLAN_VERSION_MINOR * 100, marvolan_version_number());
  static_assert(MARVOLAN_VERSION_MINOR < 100, "a minor of 100 would read as the next major");
  int major = -1, minor = -1;
  char after = 0;
  // The %c is a trap for trailing text. A text of just major and minor converts two items, while
  // anything after the minor, such as a third number's dot, makes it three.
  ASSERT_EQ(2, std::sscanf(marvolan_version(), "%d.%d%c", &major, &minor, &after)) << marvolan_version();
  EXPECT_EQ(marvolan_version_number(), major * 10000 + minor * 100) << marvolan_version();
}

// A new code in the header has to be added to its family's list here, since the test knows no
// codes but those listed.
TEST(library, everyCodeHasATextOfItsOwn) {
  // Every code a function gives, in its family: a text that is there and
  // that no other code of the family shares, and for a number outside the
  // family a text unlike all of them, never null.
  struct family {
    const char* name;
    const char* (*text)(int);
    std::vector<int> codes;
  };
  const family families[] = {
      {"results", marvolan_result_text, {MARVOLAN_OK, MARVOLAN_INVALID_ARGUMENT, MARVOLAN_OUT_OF_MEMORY}},
      {"read errors", marvolan_read_error_text,
       {MARVOLAN_READ_OK, MARVOLAN_READ_MISSING, MARVOLAN_READ_NO_PERMISSION, MARVOLAN_READ_NOT_AN_IMAGE,
        MARVOLAN_READ_CUT_SHORT, MARVOLAN_READ_DAMAGED, MARVOLAN_READ_UNSUPPORTED, MARVOLAN_READ_SYSTEM,
        MARVOLAN_READ_FAULT}},
      {"field states", marvolan_field_state_text, {MARVOLAN_FIELD_ABSENT, MARVOLAN_FIELD_READ, MARVOLAN_FIELD_UNREADABLE}},
      {"GeoKey types", marvolan_geokey_type_text, {MARVOLAN_GEOKEY_SHORT, MARVOLAN_GEOKEY_DOUBLE, MARVOLAN_GEOKEY_ASCII}},
      {"raster types", marvolan_raster_type_text, {MARVOLAN_RASTER_UNKNOWN, MARVOLAN_RASTER_AREA, MARVOLAN_RASTER_POINT}},
      {"CRS kinds", marvolan_crs_kind_text, {MARVOLAN_CRS_NONE, MARVOLAN_CRS_EPSG, MARVOLAN_CRS_USER_DEFINED}},
      {"transform sources", marvolan_transform_source_text,
       {MARVOLAN_TRANSFORM_NONE, MARVOLAN_TRANSFORM_TIE_POINT, MARVOLAN_TRANSFORM_MATRIX, MARVOLAN_TRANSFORM_WORLD_FILE}},
  };
  for (const family& f : families) {
    SCOPED_TRACE(f.name);
    std::set<std::string> seen;
    for (int code : f.codes) {
      const char* text = f.text(code);
      ASSERT_NE(nullptr, text) << code;
      EXPECT_STRNE("", text) << code;
      // insert reports false in second when the text is already in the set, which is how two codes
      // with one text are caught.
      EXPECT_TRUE(seen.insert(text).second) << code << " shares its text: " << text;
    }
    // One past the highest code is where a text table indexed without a range check would read
    // beyond its end; -1 and the two int limits try the other ways out of range.
    const int highest = *std::max_element(f.codes.begin(), f.codes.end());
    for (int outside : {-1, highest + 1, INT_MIN, INT_MAX}) {
      const char* text = f.text(outside);
      ASSERT_NE(nullptr, text) << outside;
      EXPECT_STRNE("", text) << outside;
      EXPECT_EQ(0u, seen.count(text)) << outside << " reads as a code of the family: " << text;
    }
  }
}

TEST(library, flagsCombineAsBitsAndOnlyTheWorldFileBitLooksBesideTheImage) {
  // A TIFF with a tie point and a key directory but no pixel scale has no
  // transform of its own, so a world file beside it is read whenever one is
  // looked for: what each read gave shows what it was asked for.
  constexpr auto le = byteOrder::little;
  const std::uint32_t tail = tiffTailOffset(2);
  // Six doubles take 48 bytes, so the key directory starts at tail + 48. Its first four numbers
  // are the header, ending in the count of one key; the next four are key 1024 with location 0,
  // which means that the value 1 stands in the entry itself.
  bytesOf values(le);
  for (double v : {0.0, 0.0, 0.0, 10.0, 20.0, 0.0}) values.f64(v);
  for (unsigned v : {1u, 1u, 0u, 1u, 1024u, 0u, 1u, 1u}) values.u16(v);
  const std::vector<std::uint8_t> tiff =
      tiffOf(le, {{33922, 12, 6, valueBytes(le, tail)}, {34735, 3, 8, valueBytes(le, tail + 48)}}, values.bytes());
  scopedTempDir dir;
  const std::string path = dir.write("w.tif", tiff);
  dir.write("w.tfw", std::string("1\n0\n0\n-1\n0.5\n-0.5\n"));
  struct row {
    const char* name;
    std::function<int(marvolan_record**)> read;
    bool numbers, georeferencing, worldFile;
  };
  // The inner lambda copies flags, because the parameter is gone by the time a row is called; path
  // is held by reference and lives until the end of the test.
  const auto file = [&](unsigned flags) {
    return [&, flags](marvolan_record** r) { return marvolan_read_file_flags(path.c_str(), flags, r); };
  };
  const auto level = [&](int with) {
    return [&, with](marvolan_record** r) { return marvolan_read_file_with(path.c_str(), with, r); };
  };
  // Each deeper request brings the shallower ones with it: the georeferencing bit alone gives the
  // numbers too, and the world file bit alone gives all three. A read from memory has no folder to
  // search, so the same bit finds no world file there.
  const row rows[] = {
      {"no bit", file(0), false, false, false},
      {"numbers", file(MARVOLAN_FLAG_NUMBERS), true, false, false},
      {"georeferencing", file(MARVOLAN_FLAG_GEOREFERENCING), true, true, false},
      {"numbers | georeferencing", file(MARVOLAN_FLAG_NUMBERS | MARVOLAN_FLAG_GEOREFERENCING), true, true, false},
      {"world file", file(MARVOLAN_FLAG_WORLD_FILE), true, true, true},
      {"numbers | world file", file(MARVOLAN_FLAG_NUMBERS | MARVOLAN_FLAG_WORLD_FILE), true, true, true},
      {"every bit", file(MARVOLAN_FLAG_NUMBERS | MARVOLAN_FLAG_GEOREFERENCING | MARVOLAN_FLAG_WORLD_FILE), true, true,
       true},
      {"world file, bytes",
       [&](marvolan_record** r) {
         return marvolan_read_memory_flags(tiff.data(), tiff.size(), "w.tif", MARVOLAN_FLAG_WORLD_FILE, r);
       },
       true, true, false},
      // The levels these bits replace read as they did: their | is the world file's level.
      {"level numbers | georeferencing", level(MARVOLAN_WITH_NUMBERS | MARVOLAN_WITH_GEOREFERENCING), true, true, true},
      {"level georeferencing", level(MARVOLAN_WITH_GEOREFERENCING), true, true, false},
  };
  marvolan_record* textsOnly = nullptr;
  ASSERT_EQ(MARVOLAN_OK, marvolan_read_file_texts(path.c_str(), &textsOnly));
  // The temporary record frees the handle at the end of this statement; the joined texts are a
  // copy and stay valid for the loop.
  const std::string reportTexts = texts(record(textsOnly).get());
  for (const row& each : rows) {
    SCOPED_TRACE(each.name);
    marvolan_record* raw = nullptr;
    ASSERT_EQ(MARVOLAN_OK, each.read(&raw));
    const record r(raw);
    // The tie point has six numbers whenever numbers are read, and the directory one key, so the
    // sizes alone show how deep each read went.
    EXPECT_EQ(each.numbers ? 6u : 0u, numbers(r.get(), MARVOLAN_TIE_POINT).size());
    EXPECT_EQ(each.georeferencing ? 1u : 0u, marvolan_geokey_count(r.get()));
    // A null array asks for the source of the transform without its six values. Without the world
    // file the answer is none, since a tie point with no pixel scale fixes no pixel size.
    EXPECT_EQ(each.worldFile ? MARVOLAN_TRANSFORM_WORLD_FILE : MARVOLAN_TRANSFORM_NONE, marvolan_transform(r.get(), nullptr));
    EXPECT_EQ(each.worldFile ? MARVOLAN_FIELD_READ : MARVOLAN_FIELD_ABSENT,
              marvolan_field_state(r.get(), MARVOLAN_WORLD_FILE, nullptr));
    EXPECT_EQ(reportTexts, texts(r.get())) << "every read gives the report's texts";
  }
}

TEST(library, georeferencingOnlyWhenAskedAndEachAnswerInItsPlace) {
  // The degrees GeoTIFF, with a key directory and a world file beside it that its own georeferencing outranks.
  constexpr auto le = byteOrder::little;
  // The offsets follow the order of the values: the scale at tail, the tie point 24 bytes later,
  // and the key directory after nine doubles, at tail + 72.
  const std::uint32_t tail = tiffTailOffset(3);
  bytesOf values(le);
  for (double v : {0.5, 0.25, 0.0, 0.0, 0.0, 0.0, 10.0, 20.0, 0.0}) values.f64(v);
  // The header announces three keys of four numbers each, 16 numbers in all. Key 1024 holds model
  // type 2, key 1025 raster type 2, which is PixelIsPoint, and key 2048 the geographic CRS 4326.
  for (unsigned v : {1u, 1u, 0u, 3u, 1024u, 0u, 1u, 2u, 1025u, 0u, 1u, 2u, 2048u, 0u, 1u, 4326u}) values.u16(v);
  const std::vector<std::uint8_t> tiff = tiffOf(le,
                                                {{33550, 12, 3, valueBytes(le, tail)},
                                                 {33922, 12, 6, valueBytes(le, tail + 24)},
                                                 {34735, 3, 16, valueBytes(le, tail + 72)}},
                                                values.bytes());
  scopedTempDir dir;
  const std::string path = dir.write("g.tif", tiff);
  dir.write("g.tfw", std::string("1\n0\n0\n-1\n0\n0\n"));
  marvolan_record* raw = nullptr;
  ASSERT_EQ(MARVOLAN_OK, marvolan_read_file_with(path.c_str(), MARVOLAN_WITH_WORLD_FILE, &raw));
  const record r(raw);
  double t[6] = {};
  // The six values are corner x, pixel width, 0, corner y, 0 and the negative pixel height. The
  // tie point maps pixel 0,0 to 10,20, so the corner is at 10 - 0.5 / 2 = 9.75 and 20 + 0.25 / 2 =
  // 20.125.
  EXPECT_EQ(MARVOLAN_TRANSFORM_TIE_POINT, marvolan_transform(r.get(), t));
  // PixelIsPoint: the corner is half a pixel up and left of the tie point.
  EXPECT_EQ((std::vector<double>{9.75, 0.5, 0, 20.125, 0, -0.25}), std::vector<double>(t, t + 6));
  EXPECT_EQ(MARVOLAN_RASTER_POINT, marvolan_raster_type(r.get()));
  EXPECT_EQ(2, marvolan_model_type(r.get()));
  int code = 0;
  EXPECT_EQ(MARVOLAN_CRS_EPSG, marvolan_crs(r.get(), MARVOLAN_CRS_GEOGRAPHIC, &code));
  EXPECT_EQ(4326, code);
  EXPECT_EQ(MARVOLAN_CRS_NONE, marvolan_crs(r.get(), MARVOLAN_CRS_PROJECTED, &code));
  ASSERT_EQ(3u, marvolan_geokey_count(r.get()));
  int type = 0;
  std::size_t count = 0;
  const char* reason = nullptr;
  EXPECT_EQ(2048, marvolan_geokey(r.get(), 2, &type, &count, &reason));
  EXPECT_EQ(MARVOLAN_GEOKEY_SHORT, type);
  EXPECT_EQ(1u, count);
  EXPECT_STREQ("", reason);
  // The keys have the indexes 0 to 2. One past the last gives the id 0 rather than a fault, so a
  // caller may also stop at 0.
  EXPECT_EQ(0, marvolan_geokey(r.get(), 3, &type, &count, &reason));
  // A SHORT key has no text, and null says so; an empty text would look like an ASCII key with
  // nothing in it.
  EXPECT_EQ(nullptr, marvolan_geokey_text(r.get(), 0));
  EXPECT_EQ(MARVOLAN_FIELD_READ, marvolan_field_state(r.get(), MARVOLAN_GEOKEYS, nullptr));
  EXPECT_EQ(MARVOLAN_FIELD_ABSENT, marvolan_field_state(r.get(), MARVOLAN_TRANSFORMATION, nullptr));
  // The file's own tie point and scale settle the transform, so g.tfw is reported as absent
  // although it lies beside the image, and its name is an empty text, not null.
  EXPECT_EQ(MARVOLAN_FIELD_ABSENT, marvolan_field_state(r.get(), MARVOLAN_WORLD_FILE, nullptr));
  EXPECT_EQ(MARVOLAN_FIELD_ABSENT, marvolan_field_state(r.get(), MARVOLAN_ERROR, nullptr));
  EXPECT_STREQ("", marvolan_world_file(r.get()));
  EXPECT_EQ(MARVOLAN_READ_OK, marvolan_read_error(r.get()));
  // marvolan_read_file reads as it did: the numbers, and no georeferencing.
  const record plain = readFile(path);
  EXPECT_EQ(MARVOLAN_TRANSFORM_NONE, marvolan_transform(plain.get(), nullptr));
  EXPECT_EQ(0u, marvolan_geokey_count(plain.get()));
  // Six tie point numbers and three of the scale.
  EXPECT_EQ(9u, numbers(plain.get(), MARVOLAN_TIE_POINT).size() + numbers(plain.get(), MARVOLAN_PIXEL_SCALE).size());
}

TEST(library, whatIsNotAnImageGetsTheRecordTheReportGives) {
  scopedTempDir dir;
  // The folder has an image's name, so the failure has to come from reading it and not from its
  // extension.
  const std::string folder = (dir.path() / "folder.tif").string();
  std::filesystem::create_directory(folder);
  const std::string missing = (dir.path() / "missing.png").string();

  // A missing file is still a successful call with a record: the result code covers the arguments,
  // and marvolan_found tells whether the file was there.
  const record gone = readFile(missing);
  EXPECT_EQ(0, marvolan_found(gone.get()));
  char* entry = nullptr;
  std::size_t size = 0;
  ASSERT_EQ(MARVOLAN_OK, marvolan_report_entry(missing.c_str(), gone.get(), &entry, &size));
  EXPECT_EQ(missing + "\r\n? File not found\r\n", std::string(entry, size));
  // The buffer ends in a NUL that size does not count, so it can be used as a C string as well.
  EXPECT_EQ('\0', entry[size]);
  // An entry goes back through marvolan_free and a record through marvolan_free_record.
  marvolan_free(entry);

  // A folder exists, so it counts as found, but it cannot be read as an image: its values are N/A
  // and the error text says why. The words come from the system, so the test asks only that there
  // are some.
  const record dirRecord = readFile(folder);
  EXPECT_EQ(1, marvolan_found(dirRecord.get()));
  EXPECT_EQ("N/A", std::string(marvolan_text(dirRecord.get(), MARVOLAN_WIDTH)));
  EXPECT_NE("", std::string(marvolan_text(dirRecord.get(), MARVOLAN_ERROR)));

  const record empty = readMemory({}, "empty.png");
  EXPECT_EQ("N/A|N/A|N/A|N/A|EOF|", texts(empty.get()));
  const record other = readMemory({1, 2, 3}, "notes.txt");
  EXPECT_EQ("N/A|N/A|N/A|N/A|Unsupported file type|", texts(other.get()));
  // A number that is no text field gives null, unlike a field with no value, which gives N/A or an
  // empty text.
  EXPECT_EQ(nullptr, marvolan_text(other.get(), 7));
}

TEST(library, aFaultInAReaderIsTheRecordsAndNothingIsWritten) {
  // Must stand before the read, so that whatever the reader prints is caught.
  capturedStderr err;
  // The chunk claims 0xFFFFFFFF bytes but holds 13, which makes the reader fault. All five texts
  // are then empty rather than N/A, the size is absent, and the cause is found through
  // marvolan_fault alone.
  const record r = readMemory(pngChunkFile("IHDR", 0xFFFFFFFFu, bytesOf().fill(13).bytes()), "huge.png");
  EXPECT_EQ("|||||", texts(r.get()));
  EXPECT_EQ(0, marvolan_size(r.get(), MARVOLAN_WIDTH, nullptr));
  EXPECT_NE("", std::string(marvolan_fault(r.get())));
  EXPECT_EQ("", err.text());
  const record fine = readMemory(pngOf(3, 4), "a.png");
  // A record with no fault gives an empty text, not null; null is the answer for no record.
  EXPECT_EQ("", std::string(marvolan_fault(fine.get())));
}

TEST(library, numbersAtFullPrecision) {
  scopedTempDir dir;
  const std::vector<std::uint8_t> tiff = degreesTiff();
  // The loop takes references because a record cannot be copied. The second name has its extension
  // in capitals, which must select the same reader.
  for (const record& r : {readFile(dir.write("deg.tif", tiff)), readMemory(tiff, "deg.TIFF")}) {
    EXPECT_EQ("0.000000 0.000000 0.000000 -117.123457 33.987654 0.000000", std::string(marvolan_text(r.get(), MARVOLAN_TIE_POINT)));
    EXPECT_EQ("0.000004 0.000004 0.000000", std::string(marvolan_text(r.get(), MARVOLAN_PIXEL_SCALE)));
    // The text rounds 0.000004487879 to 0.000004, about a tenth less, while the number must equal
    // the stored double exactly, so == is the right comparison.
    EXPECT_EQ((std::vector<double>{0.000004487879, 0.000004487879, 0.0}), numbers(r.get(), MARVOLAN_PIXEL_SCALE));
    EXPECT_EQ((std::vector<double>{0, 0, 0, -117.123456789, 33.987654321, 0}), numbers(r.get(), MARVOLAN_TIE_POINT));
    unsigned long width = 0, height = 0;
    EXPECT_EQ(1, marvolan_size(r.get(), MARVOLAN_WIDTH, &width));
    EXPECT_EQ(1, marvolan_size(r.get(), MARVOLAN_HEIGHT, &height));
    EXPECT_EQ(512u, width);
    EXPECT_EQ(70000u, height);
    // A size is not among the double fields: it is asked for through marvolan_size, and
    // marvolan_numbers gives none.
    EXPECT_EQ(0u, numbers(r.get(), MARVOLAN_WIDTH).size());
  }
  // Texts only: the same texts, no numbers.
  marvolan_record* textsOnly = nullptr;
  ASSERT_EQ(MARVOLAN_OK, marvolan_read_file_texts(dir.write("texts.tif", tiff).c_str(), &textsOnly));
  // From here held owns the record and textsOnly is a plain view of it, to be used but not freed.
  const record held(textsOnly);
  EXPECT_EQ(texts(readMemory(tiff, "deg.tif").get()), texts(textsOnly));
  EXPECT_EQ(0u, numbers(textsOnly, MARVOLAN_TIE_POINT).size());
  EXPECT_EQ(0u, numbers(textsOnly, MARVOLAN_PIXEL_SCALE).size());
  // No tie point: no numbers, and no size where the text is "N/A".
  const record png = readMemory(pngOf(3, 4), "a.png");
  EXPECT_EQ(0u, numbers(png.get(), MARVOLAN_TIE_POINT).size());
  // A null place for the value is allowed and just asks whether there is a size.
  EXPECT_EQ(1, marvolan_size(png.get(), MARVOLAN_WIDTH, nullptr));
  const record none = readMemory({1}, "a.txt");
  EXPECT_EQ(0, marvolan_size(none.get(), MARVOLAN_WIDTH, nullptr));
}

TEST(library, threadsReadingAtOnceGetWhatOneThreadGets) {
  // The same and different files, from disk and from memory, by several
  // threads at once: every record as one thread alone reads it.
  scopedTempDir dir;
  struct image {
    std::vector<std::uint8_t> bytes;
    std::string name, path;
  };
  std::vector<image> images = {{degreesTiff(), "a.tif", ""}, {pngOf(3, 4), "b.png", ""},
                               {jpegOf(640, 480), "c.jpg", ""}, {{1, 2}, "d.tif", ""}};
  // The expected texts, read before any thread starts and stored at the same index as their image.
  std::vector<std::string> alone;
  for (image& i : images) {
    i.path = dir.write(i.name, i.bytes);
    alone.push_back(texts(readFile(i.path).get()));
  }
  constexpr int threads = 8, rounds = 200;
  // One counter for each thread, so no two threads write the same int and no lock is needed; the
  // sums are read after every join.
  std::vector<int> wrong(threads, 0);
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t)
    running.emplace_back([&, t] {
      for (int k = 0; k < rounds; ++k) {
        // At the same round, neighbouring threads are on different images while threads t and t +
        // 4 share one, as there are four images and eight threads.
        const std::size_t which = static_cast<std::size_t>(t + k) % images.size();
        const image& i = images[which];
        // Odd rounds read from disk and even ones from memory. Thread 0 thus takes images 0 and 2
        // from memory and 1 and 3 from disk, and thread 1 the other way round, so together the
        // threads cover both ways for each image.
        const record r = (k % 2) ? readFile(i.path) : readMemory(i.bytes, i.name.c_str());
        wrong[t] += texts(r.get()) != alone[which];
        // Only image 0, the GeoTIFF, has a pixel scale. The texts would not show a lost or
        // mixed-up array of numbers, so its length is checked as well.
        wrong[t] += numbers(r.get(), MARVOLAN_PIXEL_SCALE).size() != (which == 0 ? 3u : 0u);
      }
    });
  for (std::thread& t : running) t.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(0, wrong[t]) << "thread " << t;
}


TEST(library, theUnitsKeysGiveTheirCodeAndName) {
  // Each units key beside its CRS key: a caller who sees US survey feet
  // beside a CRS code in metres knows the code alone misleads.
  struct row {
    const char* name;
    std::vector<unsigned> directory;
    std::vector<double> doubles;
    int which, code;
    const char* unit;
  };
  // Builds a key directory with one key: the header 1, 1, 0 and the count 1, then the id, the
  // location, the count of values and the value. Location 0 keeps the value in the entry; 34736
  // makes it an index into the doubles.
  const auto one = [](unsigned id, unsigned location, unsigned value) {
    return std::vector<unsigned>{1, 1, 0, 1, id, location, 1, value};
  };
  // The code and the name are separate answers. Code 9036 comes back with a null name, so a caller
  // must check the name even when the code is not 0. Absent keys, a DOUBLE value and a selector
  // that is not for units all give 0 and null.
  const row rows[] = {
      {"metres", one(3076, 0, 9001), {}, MARVOLAN_UNITS_PROJECTED_LINEAR, 9001, "metre"},
      {"US survey feet", one(3076, 0, 9003), {}, MARVOLAN_UNITS_PROJECTED_LINEAR, 9003, "US survey foot"},
      {"degrees", one(2054, 0, 9102), {}, MARVOLAN_UNITS_GEOGRAPHIC_ANGULAR, 9102, "degree"},
      {"geographic metres", one(2052, 0, 9001), {}, MARVOLAN_UNITS_GEOGRAPHIC_LINEAR, 9001, "metre"},
      {"vertical feet", one(4099, 0, 9002), {}, MARVOLAN_UNITS_VERTICAL, 9002, "foot"},
      {"the file's own unit", one(3076, 0, 32767), {}, MARVOLAN_UNITS_PROJECTED_LINEAR, 32767, "user-defined"},
      {"a code GeoTIFF does not list", one(3076, 0, 9036), {}, MARVOLAN_UNITS_PROJECTED_LINEAR, 9036, nullptr},
      {"absent", one(3076, 0, 9001), {}, MARVOLAN_UNITS_VERTICAL, 0, nullptr},
      {"a DOUBLE is no unit code", one(3076, 34736, 0), {9001}, MARVOLAN_UNITS_PROJECTED_LINEAR, 0, nullptr},
      {"a CRS key is not a units key", one(3072, 0, 32633), {}, MARVOLAN_CRS_PROJECTED, 0, nullptr},
  };
  scopedTempDir dir;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = dir.write("u.tif", geoTiffOf(byteOrder::little, {.directory = r.directory, .doubles = r.doubles}));
    marvolan_record* raw = nullptr;
    ASSERT_EQ(MARVOLAN_OK, marvolan_read_file_flags(path.c_str(), MARVOLAN_FLAG_GEOREFERENCING, &raw));
    const record got(raw);
    // Starts as a text so that a null name can only come from the call, which has to set it even
    // when it has no name to give.
    const char* name = "not set";
    EXPECT_EQ(r.code, marvolan_units(got.get(), r.which, &name));
    if (r.unit)
      EXPECT_STREQ(r.unit, name);
    else
      EXPECT_EQ(nullptr, name);
    // The name is optional, and leaving it out must not change the code.
    EXPECT_EQ(r.code, marvolan_units(got.get(), r.which, nullptr));
  }
  const char* name = "not set";
  EXPECT_EQ(0, marvolan_units(nullptr, MARVOLAN_UNITS_PROJECTED_LINEAR, &name));
  EXPECT_EQ(nullptr, name);
}

namespace {

// A caller's source over bytes, as a remote store would serve them: it
// counts the ranges asked for, and can fail, overfill, or say a size that
// is not its own, or none.
struct testSource {
  explicit testSource(std::vector<std::uint8_t> bytes, int failWith = MARVOLAN_READ_OK, const char* reason = nullptr,
                      std::size_t extra = 0, long long says = -1)
      : bytes(std::move(bytes)), failWith(failWith), reason(reason), extra(extra), says(says) {}
  std::vector<std::uint8_t> bytes;
  int failWith;        // the first read's result, when not OK
  const char* reason;  // and its words
  std::size_t extra;   // bytes claimed beyond what was asked
  long long says;      // the size it says; -1: its own; -2: none
  std::size_t failFrom = 0;  // the first read, counted from 0, that gets failWith
  std::size_t most = SIZE_MAX;  // the most bytes one read gives from the first read of ...
  std::size_t shortFrom = 0;    // ... this one on, counted from 0: fewer say the source ends there
  std::vector<std::pair<marvolan_uint64, std::size_t>> asked;

  static int read(void* context, marvolan_uint64 offset, void* buffer, size_t size, size_t* got, const char** reason) {
    testSource& s = *static_cast<testSource*>(context);
    s.asked.emplace_back(offset, size);
    if (s.failWith != MARVOLAN_READ_OK && s.asked.size() > s.failFrom) {
      *reason = s.reason;
      return s.failWith;
    }
    const std::size_t n = offset >= s.bytes.size() ? 0 : std::min<std::size_t>({size, s.asked.size() > s.shortFrom ? s.most : SIZE_MAX, s.bytes.size() - offset});
    if (n) std::memcpy(buffer, s.bytes.data() + offset, n);
    *got = n + s.extra;
    return MARVOLAN_READ_OK;
  }
  static int size(void* context, marvolan_uint64* size) {
    const testSource& s = *static_cast<const testSource*>(context);
    if (s.says == -2) return 0;
    *size = s.says == -1 ? s.bytes.size() : static_cast<marvolan_uint64>(s.says);
    return 1;
  }
  marvolan_source source() { return {&testSource::read, &testSource::size, this}; }
};

constexpr unsigned allOfIt = MARVOLAN_FLAG_GEOREFERENCING | MARVOLAN_FLAG_BIGTIFF;

record readSource(testSource& s, const char* name, unsigned flags = allOfIt) {
  const marvolan_source source = s.source();
  marvolan_record* r = nullptr;
  EXPECT_EQ(MARVOLAN_OK, marvolan_read_source(&source, name, flags, &r));
  return record(r);
}

std::string jsonOf(const marvolan_record* r) {
  char* entry = nullptr;
  std::size_t size = 0;
  EXPECT_EQ(MARVOLAN_OK, marvolan_json_entry("x", r, &entry, &size));
  std::string json(entry ? entry : "", size);
  marvolan_free(entry);
  return json;
}

std::string jsonOfMemory(const std::vector<std::uint8_t>& bytes, const char* name) {
  marvolan_record* r = nullptr;
  EXPECT_EQ(MARVOLAN_OK, marvolan_read_memory_flags(bytes.data(), bytes.size(), name, allOfIt, &r));
  const record held(r);
  return jsonOf(r);
}

// A GeoTIFF whose values lie far from its directory: a pixel scale a MiB in,
// a tie point and a key directory 20,000 bytes after it.
std::vector<std::uint8_t> farValuesTiff() {
  constexpr auto le = byteOrder::little;
  const std::uint32_t tail = tiffTailOffset(3), scaleAt = 1 << 20, tieAt = scaleAt + 20000, keysAt = tieAt + 48;
  bytesOf values(le);
  values.fill(scaleAt - tail, 0xAA);
  for (double v : {10.0, 10.0, 0.0}) values.f64(v);
  values.fill(tieAt - scaleAt - 24, 0xBB);
  for (double v : {0.0, 0.0, 0.0, 500000.0, 4600000.0, 0.0}) values.f64(v);
  for (unsigned v : {1u, 1u, 0u, 1u, 1024u, 0u, 1u, 1u}) values.u16(v);
  values.fill(5000, 0xCC);
  return tiffOf(le,
                {{33550, 12, 3, valueBytes(le, scaleAt)},
                 {33922, 12, 6, valueBytes(le, tieAt)},
                 {34735, 3, 8, valueBytes(le, keysAt)}},
                values.bytes());
}

}  // namespace

TEST(librarySource, eachKindOfImageInOneReadWithTheRecordMemoryGives) {
  // A JPEG with 40 KiB of EXIF before its frame, as camera files have.
  const std::vector<std::uint8_t> app1 = jpegSegment(0xE1, bytesOf().text("Exif").fill(40000, 7).bytes());
  struct row {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const row rows[] = {
      {"g.tif", geoTiffOf(byteOrder::big, {.directory = {1, 1, 0, 1, 1024, 0, 1, 1},
                                            .tiePoint = {0, 0, 0, 1, 2, 0},
                                            .pixelScale = {3, 4, 0}})},
      {"p.png", pngOf(33, 17)},
      {"c.jpg", jpegOf(4000, 3000, 0xC0, app1)},
      {"b.tif", degreesTiff()},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    testSource s{r.bytes};
    const record got = readSource(s, r.name);
    EXPECT_EQ(1u, s.asked.size());
    EXPECT_EQ(0u, s.asked[0].first);
    EXPECT_EQ(jsonOfMemory(r.bytes, r.name), jsonOf(got.get()));
    EXPECT_EQ(MARVOLAN_READ_OK, marvolan_read_error(got.get())) << marvolan_text(got.get(), MARVOLAN_ERROR);
  }
}

TEST(librarySource, valuesPastTheFirstReadCostOneMoreReadSizedToThem) {
  const std::vector<std::uint8_t> tiff = farValuesTiff();
  testSource s{tiff};
  const record got = readSource(s, "far.tif");
  ASSERT_EQ(2u, s.asked.size());
  EXPECT_EQ((std::pair<marvolan_uint64, std::size_t>{1u << 20, 20000 + 48 + 16}), s.asked[1]);
  EXPECT_EQ(jsonOfMemory(tiff, "far.tif"), jsonOf(got.get()));
  EXPECT_EQ(MARVOLAN_TRANSFORM_TIE_POINT, marvolan_transform(got.get(), nullptr));
  // The program's texts alone need the scale and the tie point: the same one read.
  testSource t{tiff};
  readSource(t, "far.tif", 0);
  EXPECT_EQ(2u, t.asked.size());
  EXPECT_EQ((std::pair<marvolan_uint64, std::size_t>{1u << 20, 20000 + 48}), t.asked[1]);
}

TEST(librarySource, aSourceThatFailsOrMisbehavesIsThatImagesFailure) {
  const std::vector<std::uint8_t> tiff = farValuesTiff();
  struct row {
    const char* name;
    testSource source;
    int error;
    std::string text;  // the record's error text
  };
  std::vector<std::uint8_t> big(20000, 0);
  std::copy_n(tiff.begin(), 200, big.begin());
  row rows[] = {
      {"missing", testSource{tiff, MARVOLAN_READ_MISSING, "HTTP 404 Not Found"}, MARVOLAN_READ_MISSING,
       "read s.tif: HTTP 404 Not Found"},
      {"no permission", testSource{tiff, MARVOLAN_READ_NO_PERMISSION, "HTTP 403 Forbidden"}, MARVOLAN_READ_NO_PERMISSION,
       "read s.tif: HTTP 403 Forbidden"},
      {"fails without a reason", testSource{tiff, MARVOLAN_READ_SYSTEM}, MARVOLAN_READ_SYSTEM, "read s.tif: the source failed"},
      {"a code no failure has", testSource{tiff, 99, "odd"}, MARVOLAN_READ_SYSTEM, "read s.tif: odd"},
      {"gives more than asked", testSource{tiff, MARVOLAN_READ_OK, nullptr, 1}, MARVOLAN_READ_SYSTEM,
       "read s.tif: the source gave 16385 bytes where 16384 were asked"},
      {"cannot say its size", testSource{tiff, MARVOLAN_READ_OK, nullptr, 0, -2}, MARVOLAN_READ_SYSTEM,
       "read s.tif: the source does not say its size"},
      {"ends in the header", testSource{std::vector<std::uint8_t>(tiff.begin(), tiff.begin() + 6)}, MARVOLAN_READ_CUT_SHORT,
       "unexpected EOF"},
      {"says a larger size than it has", testSource{big, MARVOLAN_READ_OK, nullptr, 0, 1 << 21}, MARVOLAN_READ_OK, ""},
      {"says a smaller size than it gave", testSource{tiff, MARVOLAN_READ_OK, nullptr, 0, 10}, MARVOLAN_READ_OK, ""},
  };
  for (row& r : rows) {
    SCOPED_TRACE(r.name);
    const record got = readSource(r.source, "s.tif");
    EXPECT_EQ(r.error, marvolan_read_error(got.get()));
    if (r.text.empty())  // no failure of the image: its values are past the end it finds, and named so
      EXPECT_EQ("N/A|N/A|N/A|N/A||", texts(got.get()));
    else
      EXPECT_EQ(r.text, marvolan_text(got.get(), MARVOLAN_ERROR));
    EXPECT_LE(r.source.asked.size(), 3u);
  }
}

TEST(librarySource, badArgumentsAndTheBigTiffBit) {
  testSource s{tiffLaidOut(byteOrder::little, true, geoEntriesOf(byteOrder::little, 64, 48, {}))};
  marvolan_source source = s.source();
  marvolan_source noRead = {nullptr, nullptr, &s};
  marvolan_record* r = reinterpret_cast<marvolan_record*>(&r);
  EXPECT_EQ(MARVOLAN_INVALID_ARGUMENT, marvolan_read_source(nullptr, "a.tif", 0, &r));
  EXPECT_EQ(nullptr, r);
  EXPECT_EQ(MARVOLAN_INVALID_ARGUMENT, marvolan_read_source(&noRead, "a.tif", 0, &r));
  EXPECT_EQ(MARVOLAN_INVALID_ARGUMENT, marvolan_read_source(&source, nullptr, 0, &r));
  EXPECT_EQ(MARVOLAN_INVALID_ARGUMENT, marvolan_read_source(&source, "\xC0\x80.tif", 0, &r));
  EXPECT_EQ(MARVOLAN_INVALID_ARGUMENT, marvolan_read_source(&source, "a.tif", 32u, &r));
  EXPECT_EQ(MARVOLAN_INVALID_ARGUMENT, marvolan_read_source(&source, "a.tif", 0, nullptr));
  EXPECT_TRUE(s.asked.empty());
  // Without the bit a BigTIFF gives what it always gave; with it, its size.
  const record before = readSource(s, "a.tif", MARVOLAN_FLAG_GEOREFERENCING);
  EXPECT_EQ("N/A|N/A|N/A|N/A|Invalid TIFF magic|", texts(before.get()));
  EXPECT_EQ(MARVOLAN_READ_NOT_AN_IMAGE, marvolan_read_error(before.get()));
  const record read = readSource(s, "a.tif", MARVOLAN_FLAG_BIGTIFF);
  EXPECT_EQ("N/A|N/A|64|48||", texts(read.get()));
}

TEST(librarySource, aSourceThatFailsAfterItsFirstReadFailsTheImageAndIsNotAskedAgain) {
  // The directory arrives, its values do not: a record that read as whole
  // without them would say the image has no georeferencing.
  testSource s{farValuesTiff(), MARVOLAN_READ_SYSTEM, "HTTP 500 Internal Server Error"};
  s.failFrom = 1;
  const record got = readSource(s, "far.tif");
  EXPECT_EQ(MARVOLAN_READ_SYSTEM, marvolan_read_error(got.get()));
  EXPECT_EQ("N/A|N/A|N/A|N/A|read far.tif: HTTP 500 Internal Server Error|", texts(got.get()));
  EXPECT_EQ(MARVOLAN_TRANSFORM_NONE, marvolan_transform(got.get(), nullptr));
  EXPECT_EQ(2u, s.asked.size());

  // Many entries of one tag far apart, each tried in turn when the one after
  // it fails to read: a source that stopped answering is asked once more, not
  // once an entry.
  constexpr auto le = byteOrder::little;
  std::vector<tiffEntry> entries;
  for (std::uint32_t k = 0; k < 300; ++k) entries.push_back({33550, 12, 3, valueBytes(le, 100000 + k * 50000)});
  testSource many{tiffOf(le, entries, bytesOf(le).fill(16 * 1024 * 1024).bytes()), MARVOLAN_READ_SYSTEM, "timed out"};
  many.failFrom = 1;
  const record failed = readSource(many, "many.tif");
  EXPECT_EQ("N/A|N/A|N/A|N/A|read many.tif: timed out|", texts(failed.get()));
  EXPECT_EQ(2u, many.asked.size());
}

TEST(librarySource, aLengthTheSourceOnlyClaimsCostsNoMemory) {
  // A key directory of 2^25 - 1 SHORTs (just under 64 MiB, the most a value
  // read whole may have) just past the first read, in a file of 16 KiB that
  // claims a TiB: the reads asked for stay a slice at a time, and the record
  // says the value ends too soon.
  constexpr auto le = byteOrder::little;
  std::vector<std::uint8_t> file = tiffOf(le, {{34735, 3, (1u << 25) - 1, valueBytes(le, 16384)}});
  file.resize(16384, 0);
  testSource s{file, MARVOLAN_READ_OK, nullptr, 0, 1ll << 40};
  const record got = readSource(s, "claims.tif");
  EXPECT_EQ(MARVOLAN_READ_OK, marvolan_read_error(got.get()));
  const char* reason = nullptr;
  EXPECT_EQ(MARVOLAN_FIELD_UNREADABLE, marvolan_field_state(got.get(), MARVOLAN_GEOKEYS, &reason));
  EXPECT_STREQ("EOF", reason);
  for (const auto& [offset, size] : s.asked) EXPECT_LE(size, 1u << 20) << offset;
}

TEST(librarySource, aCallbackThatChangesItsOwnSourceChangesNothingMidRead) {
  // The library reads with a copy of the source it was given.
  struct changing {
    testSource inner;
    marvolan_source* given;
    static int read(void* context, marvolan_uint64 offset, void* buffer, size_t size, size_t* got, const char** why) {
      changing& c = *static_cast<changing*>(context);
      c.given->read = nullptr;
      c.given->size = nullptr;
      return testSource::read(&c.inner, offset, buffer, size, got, why);
    }
    static int size(void* context, marvolan_uint64* size) { return testSource::size(&static_cast<changing*>(context)->inner, size); }
  };
  const std::vector<std::uint8_t> tiff = farValuesTiff();
  changing c{testSource{tiff}, nullptr};
  marvolan_source source = {&changing::read, &changing::size, &c};
  c.given = &source;
  marvolan_record* r = nullptr;
  ASSERT_EQ(MARVOLAN_OK, marvolan_read_source(&source, "far.tif", allOfIt, &r));
  const record got(r);
  EXPECT_EQ(jsonOfMemory(tiff, "far.tif"), jsonOf(got.get()));
}

namespace {

struct freeReader {
  void operator()(marvolan_reader* r) const { marvolan_reader_free(r); }
};
using reader = std::unique_ptr<marvolan_reader, freeReader>;

reader newReader(const char* name, unsigned flags = allOfIt) {
  marvolan_reader* r = nullptr;
  EXPECT_EQ(MARVOLAN_OK, marvolan_reader_new(name, flags, &r));
  return reader(r);
}

// Drives a reader as a caller that owns every transfer does: each range
// asked for is fetched from s as marvolan_read_source fetches it, the
// length told as s says it, and the bytes handed over in a few pieces, in
// an order the seed picks.
// A source that says at every read that it ends a little past where the
// read began, under a directory of a hundred tie points, each lying before
// the one after it: each read of one ends short, and the one before it is
// tried in turn.
testSource manyTiePointsEndingShort() {
  constexpr auto le = byteOrder::little;
  std::vector<tiffEntry> entries;
  for (std::uint32_t k = 0; k < 100; ++k) entries.push_back({33922, 12, 6, valueBytes(le, 100000 + k * 50000)});
  testSource s{tiffOf(le, entries, bytesOf(le).fill(6 * 1024 * 1024, 1).bytes())};
  s.most = 20;
  s.shortFrom = 1;
  return s;
}

record readStepped(testSource& s, const char* name, unsigned flags, unsigned seed) {
  const reader r = newReader(name, flags);
  std::mt19937 random(seed);
  for (;;) {
    marvolan_uint64 offset = 1;
    std::size_t size = 1;
    EXPECT_EQ(MARVOLAN_OK, marvolan_reader_next(r.get(), &offset, &size));
    if (size == 0) break;
    std::vector<std::uint8_t> buffer(size);
    std::size_t got = 0;
    const char* reason = nullptr;
    const int result = testSource::read(&s, offset, buffer.data(), size, &got, &reason);
    if (marvolan_uint64 length = 0; testSource::size(&s, &length)) marvolan_reader_length(r.get(), length);
    if (result != MARVOLAN_READ_OK) {
      EXPECT_EQ(MARVOLAN_OK, marvolan_reader_fail(r.get(), result, reason));
      continue;
    }
    std::vector<std::size_t> cuts = {0, got};
    for (int k = 0; k < 3 && got > 1; ++k) cuts.push_back(random() % got);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) pieces.emplace_back(cuts[k], cuts[k + 1] - cuts[k]);
    std::shuffle(pieces.begin(), pieces.end(), random);
    for (const auto& [at, n] : pieces)
      EXPECT_EQ(MARVOLAN_OK, marvolan_reader_give(r.get(), offset + at, buffer.data() + at, n));
  }
  marvolan_record* out = nullptr;
  EXPECT_EQ(MARVOLAN_OK, marvolan_reader_record(r.get(), &out));
  return record(out);
}

}  // namespace

TEST(libraryReader, asksTheRangesASourceIsAskedAndGivesItsRecordToTheBit) {
  constexpr auto le = byteOrder::little;
  const std::vector<std::uint8_t> tiff = farValuesTiff();
  std::vector<std::uint8_t> big(20000, 0);
  std::copy_n(tiff.begin(), 200, big.begin());
  std::vector<tiffEntry> entries;
  for (std::uint32_t k = 0; k < 30; ++k) entries.push_back({33550, 12, 3, valueBytes(le, 100000 + k * 50000)});
  const std::vector<std::uint8_t> spread = tiffOf(le, entries, bytesOf(le).fill(2 * 1024 * 1024, 1).bytes());
  std::vector<std::uint8_t> claims = tiffOf(le, {{34735, 3, (1u << 25) - 1, valueBytes(le, 16384)}});
  claims.resize(16384, 0);
  const std::vector<std::uint8_t> app1 = jpegSegment(0xE1, bytesOf().text("Exif").fill(40000, 7).bytes());
  testSource shortEveryRead = manyTiePointsEndingShort();
  struct row {
    const char* what;
    const char* name;
    testSource source;
    std::size_t failFrom = 0;
    unsigned flags = allOfIt;
  };
  const std::vector<row> rows = {
      {"a GeoTIFF", "g.tif", testSource{geoTiffOf(byteOrder::big, {.directory = {1, 1, 0, 1, 1024, 0, 1, 1},
                                                                    .tiePoint = {0, 0, 0, 1, 2, 0},
                                                                    .pixelScale = {3, 4, 0}})}},
      {"a PNG", "p.png", testSource{pngOf(33, 17)}},
      {"a camera JPEG", "c.jpg", testSource{jpegOf(4000, 3000, 0xC0, app1)}},
      {"a BigTIFF", "b.tif", testSource{tiffLaidOut(le, true, geoEntriesOf(le, 64, 48, {}))}},
      {"a BigTIFF unasked", "b.tif", testSource{tiffLaidOut(le, true, geoEntriesOf(le, 64, 48, {}))}, 0,
       MARVOLAN_FLAG_GEOREFERENCING},
      {"values past the first read", "far.tif", testSource{tiff}},
      {"the same, texts alone", "far.tif", testSource{tiff}, 0, 0},
      {"values spread over 1.5 MiB", "spread.tif", testSource{spread}},
      {"a length only claimed", "claims.tif", testSource{claims, MARVOLAN_READ_OK, nullptr, 0, 1ll << 40}},
      {"not found", "s.tif", testSource{tiff, MARVOLAN_READ_MISSING, "HTTP 404 Not Found"}},
      {"no permission", "s.tif", testSource{tiff, MARVOLAN_READ_NO_PERMISSION, "HTTP 403 Forbidden"}},
      {"fails without a reason", "s.tif", testSource{tiff, MARVOLAN_READ_SYSTEM}},
      {"a code no failure has", "s.tif", testSource{tiff, 99, "odd"}},
      {"fails after the first range", "far.tif", testSource{tiff, MARVOLAN_READ_SYSTEM, "HTTP 500"}, 1},
      {"cannot say its length", "s.tif", testSource{tiff, MARVOLAN_READ_OK, nullptr, 0, -2}},
      {"ends in the header", "s.tif", testSource{std::vector<std::uint8_t>(tiff.begin(), tiff.begin() + 6)}},
      {"empty", "s.tif", testSource{std::vector<std::uint8_t>{}}},
      {"says it is longer than it is", "s.tif", testSource{big, MARVOLAN_READ_OK, nullptr, 0, 1 << 21}},
      {"says it is shorter than it gave", "s.tif", testSource{tiff, MARVOLAN_READ_OK, nullptr, 0, 10}},
      {"no reader for its name", "s.bmp", testSource{tiff}},
      {"ends short at every read, under a hundred tie points", "short.tif", shortEveryRead},
  };
  for (const row& r : rows) {
    for (unsigned seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(r.what) + ", pieces in order " + std::to_string(seed));
      testSource pulled = r.source, stepped = r.source;
      pulled.failFrom = stepped.failFrom = r.failFrom;
      const record want = readSource(pulled, r.name, r.flags);
      const record got = readStepped(stepped, r.name, r.flags, seed);
      EXPECT_EQ(pulled.asked, stepped.asked);
      EXPECT_EQ(texts(want.get()), texts(got.get()));
      EXPECT_EQ(marvolan_read_error(want.get()), marvolan_read_error(got.get()));
      EXPECT_EQ(jsonOf(want.get()), jsonOf(got.get()));
      EXPECT_EQ(numbers(want.get(), MARVOLAN_TIE_POINT), numbers(got.get(), MARVOLAN_TIE_POINT));
    }
  }
}

TEST(libraryReader, aCallOutOfStepIsRefusedAndChangesNothing) {
  const std::vector<std::uint8_t> tiff = farValuesTiff();
  marvolan_reader* none = reinterpret_cast<marvolan_reader*>(&none);
  EXPECT_EQ(MARVOLAN_INVALID_ARGUMENT, marvolan_reader_new(nullptr, 0, &none));
  EXPECT_EQ(nullptr, none);
  EXPECT_EQ(MARVOLAN_INVALID_ARGUMENT, marvolan_reader_new("\xC0\x80.tif", 0, &none));
  EXPECT_EQ(MARVOLAN_INVALID_ARGUMENT, marvolan_reader_new("a.tif", 32u, &none));
  EXPECT_EQ(MARVOLAN_INVALID_ARGUMENT, marvolan_reader_new("a.tif", 0, nullptr));
  EXPECT_EQ(MARVOLAN_INVALID_ARGUMENT, marvolan_reader_next(nullptr, nullptr, nullptr));
  EXPECT_EQ(MARVOLAN_INVALID_ARGUMENT, marvolan_reader_give(nullptr, 0, "", 0));
  marvolan_reader_free(nullptr);

  const reader r = newReader("far.tif");
  marvolan_record* out = nullptr;
  const std::uint8_t* bytes = tiff.data();
  EXPECT_EQ(MARVOLAN_OUT_OF_STEP, marvolan_reader_give(r.get(), 0, bytes, 10)) << "before anything was asked";
  EXPECT_EQ(MARVOLAN_OUT_OF_STEP, marvolan_reader_fail(r.get(), MARVOLAN_READ_SYSTEM, "x"));
  EXPECT_EQ(MARVOLAN_OUT_OF_STEP, marvolan_reader_record(r.get(), &out));
  EXPECT_EQ(nullptr, out);
  marvolan_uint64 offset = 0;
  std::size_t size = 0;
  ASSERT_EQ(MARVOLAN_OK, marvolan_reader_next(r.get(), &offset, &size));
  ASSERT_EQ(0u, offset);
  ASSERT_EQ(16384u, size);
  EXPECT_EQ(MARVOLAN_INVALID_ARGUMENT, marvolan_reader_give(r.get(), 0, nullptr, 10));
  EXPECT_EQ(MARVOLAN_OUT_OF_STEP, marvolan_reader_give(r.get(), 16000, bytes + 16000, 385)) << "past the range's end";
  EXPECT_EQ(MARVOLAN_OUT_OF_STEP, marvolan_reader_give(r.get(), ~0ull, bytes, 1)) << "an offset that wraps";
  EXPECT_EQ(MARVOLAN_OK, marvolan_reader_give(r.get(), 100, bytes + 100, 100));
  EXPECT_EQ(MARVOLAN_OUT_OF_STEP, marvolan_reader_give(r.get(), 150, bytes + 150, 100)) << "over bytes given";
  EXPECT_EQ(MARVOLAN_OUT_OF_STEP, marvolan_reader_give(r.get(), 50, bytes + 50, 51)) << "into bytes given";
  EXPECT_EQ(MARVOLAN_OK, marvolan_reader_give(r.get(), 0, bytes, 100));
  EXPECT_EQ(MARVOLAN_OK, marvolan_reader_give(r.get(), 200, bytes + 200, 16184));
  EXPECT_EQ(MARVOLAN_OK, marvolan_reader_length(r.get(), tiff.size()));
  ASSERT_EQ(MARVOLAN_OK, marvolan_reader_next(r.get(), &offset, &size));
  EXPECT_EQ(1u << 20, offset);
  EXPECT_EQ(MARVOLAN_OK, marvolan_reader_length(r.get(), 10)) << "a later word, which changes nothing read";
  EXPECT_EQ(MARVOLAN_OUT_OF_STEP, marvolan_reader_give(r.get(), 0, bytes, 10)) << "an earlier range";
  EXPECT_EQ(MARVOLAN_OK, marvolan_reader_give(r.get(), offset, bytes + offset, size));
  ASSERT_EQ(MARVOLAN_OK, marvolan_reader_next(r.get(), &offset, &size));
  EXPECT_EQ(0u, size);
  ASSERT_EQ(MARVOLAN_OK, marvolan_reader_next(r.get(), &offset, &size)) << "done stays done";
  EXPECT_EQ(0u, size);
  EXPECT_EQ(MARVOLAN_OUT_OF_STEP, marvolan_reader_give(r.get(), 0, bytes, 1));
  EXPECT_EQ(MARVOLAN_OUT_OF_STEP, marvolan_reader_fail(r.get(), MARVOLAN_READ_SYSTEM, "late"));
  ASSERT_EQ(MARVOLAN_OK, marvolan_reader_record(r.get(), &out));
  const record got(out);
  EXPECT_EQ(jsonOfMemory(tiff, "far.tif"), jsonOf(got.get()));
  EXPECT_EQ(MARVOLAN_OUT_OF_STEP, marvolan_reader_record(r.get(), &out)) << "once only";
  EXPECT_EQ(nullptr, out);
}

TEST(libraryReader, bytesPastAGapOrNeverGivenFailTheImage) {
  const std::vector<std::uint8_t> tiff = farValuesTiff();
  struct row {
    const char* what;
    std::size_t from, to;  // the bytes of the first range given
    std::string text;      // the record's error text
    bool failures = false;  // two failures told after the bytes
  };
  const row rows[] = {
      {"a gap at the start", 10, 16384, "read g.tif: bytes 0 on of the range asked for never came"},
      {"a gap inside", 0, 100, "read g.tif: bytes 100 on of the range asked for never came"},
      {"none given", 0, 0, "EOF"},
      {"failed twice, bytes given", 0, 16384, "read g.tif: the first word", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const reader read = newReader("g.tif");
    marvolan_uint64 offset = 0;
    std::size_t size = 0;
    ASSERT_EQ(MARVOLAN_OK, marvolan_reader_next(read.get(), &offset, &size));
    if (r.to > r.from) {
      EXPECT_EQ(MARVOLAN_OK, marvolan_reader_give(read.get(), r.from, tiff.data() + r.from, r.to - r.from));
    }
    if (r.from == 0 && r.to == 100) {
      EXPECT_EQ(MARVOLAN_OK, marvolan_reader_give(read.get(), 200, tiff.data() + 200, 10));
    }
    if (r.failures) {
      EXPECT_EQ(MARVOLAN_OK, marvolan_reader_fail(read.get(), MARVOLAN_READ_SYSTEM, "the first word"));
      EXPECT_EQ(MARVOLAN_OK, marvolan_reader_fail(read.get(), MARVOLAN_READ_MISSING, "a later word"));
    }
    ASSERT_EQ(MARVOLAN_OK, marvolan_reader_next(read.get(), &offset, &size));
    EXPECT_EQ(0u, size);
    marvolan_record* out = nullptr;
    ASSERT_EQ(MARVOLAN_OK, marvolan_reader_record(read.get(), &out));
    const record got(out);
    EXPECT_EQ(r.text, marvolan_text(got.get(), MARVOLAN_ERROR));
  }
}

TEST(librarySource, anImageAsksForSixtyFourRangesAtMost) {
  testSource s = manyTiePointsEndingShort();
  const record got = readSource(s, "short.tif");
  EXPECT_EQ(64u, s.asked.size());
  EXPECT_EQ(MARVOLAN_READ_DAMAGED, marvolan_read_error(got.get()));
  EXPECT_STREQ("read short.tif: the image asks for more than 64 ranges", marvolan_text(got.get(), MARVOLAN_ERROR));
}

TEST(librarySource, aValueLargerThanOnePrefetchComesInSlicesThatDouble) {
  // A tie point of 8 MiB right after the directory: after the first read,
  // 1, 2 and 4 MiB, then the last MiB, where a MiB at a time took eight reads.
  constexpr auto le = byteOrder::little;
  const std::uint32_t tail = tiffTailOffset(1), count = 1 << 20;
  bytesOf values(le);
  for (std::uint32_t k = 0; k < count; ++k) values.f64(k);
  const std::vector<std::uint8_t> tiff = tiffOf(le, {{33922, 12, count, valueBytes(le, tail)}}, values.bytes());
  const std::uint64_t mib = 1 << 20;
  const std::vector<std::pair<marvolan_uint64, std::size_t>> slices = {
      {0, 16384}, {tail, mib}, {tail + mib, 2 * mib}, {tail + 3 * mib, 4 * mib}, {tail + 7 * mib, mib}};
  for (unsigned flags : {0u, allOfIt}) {
    SCOPED_TRACE(flags);
    testSource pulled{tiff}, stepped{tiff};
    const record want = readSource(pulled, "big.tif", flags);
    EXPECT_EQ(slices, pulled.asked);
    EXPECT_EQ(flags ? count : 0u, numbers(want.get(), MARVOLAN_TIE_POINT).size());
    EXPECT_EQ("0.000000 1.000000 2.000000", std::string(marvolan_text(want.get(), MARVOLAN_TIE_POINT)).substr(0, 26));
    const record got = readStepped(stepped, "big.tif", flags, 1);
    EXPECT_EQ(slices, stepped.asked);
    EXPECT_EQ(jsonOf(want.get()), jsonOf(got.get()));
  }
}
