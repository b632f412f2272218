/*
 * Checks what readImage reports about the structure of an image: bands, blocks, nodata, GDAL
 * metadata, further directories and the cloud optimised layout. Small TIFF, JPEG and PNG files are
 * built byte by byte in memory, mostly read through structureOf, and compared field by field. The
 * parts carry a state and a reason of their own, so one part can be unreadable while the reading
 * as a whole has no fault. Reasons are mostly compared as exact text, so rewording a message in
 * the reader breaks these tests. tiffWith builds a single directory, chainOf several linked ones,
 * and both depend on offsets computed ahead of the bytes being written.
 */
#include "readers/structure.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>

#include "readers/metadata.h"
#include "support/builders.h"
#include "support/countingSource.h"

namespace {

constexpr auto le = byteOrder::little;

// An entry has four bytes for its value and a SHORT takes two, so in little-endian order the
// number comes first and a zero SHORT fills the rest.
tiffEntry shortOf(unsigned tag, unsigned v) { return {tag, tiffShort, 1, bytesOf(le).u16(v).u16(0).bytes()}; }
tiffEntry longOf(unsigned tag, std::uint32_t v) { return {tag, tiffLong, 1, valueBytes(le, v)}; }
// Builds an entry whose four value bytes hold an offset instead of the values. The caller has to
// place the values there, or point outside the file on purpose.
tiffEntry at(unsigned tag, unsigned type, std::uint32_t count, std::uint32_t offset) {
  return {tag, type, count, valueBytes(le, offset)};
}
// Two values make exactly the four bytes an entry can hold, so they can be used as its value
// directly; three or more have to go into the tail and be reached with at().
std::vector<std::uint8_t> shorts(std::initializer_list<unsigned> values) {
  bytesOf b(le);
  for (unsigned v : values) b.u16(v);
  return b.bytes();
}

// Asks for the structure through the last argument of readImage. A fault is recorded as a failure
// without ending the test, and an absent structure becomes a default one, so callers can compare
// fields without testing for null.
imageStructure structureOf(const std::vector<std::uint8_t>& bytes, const std::string& name = "a.tif") {
  const imageReading got = readImage(imageSource::fromMemory(name, bytes), depth::texts, false, true);
  EXPECT_EQ("", got.fault);
  return got.structure ? *got.structure : imageStructure();
}

// An image of 64 by 48 with the entries after its size, and a tail at tiffTailOffset.
std::vector<std::uint8_t> tiffWith(std::vector<tiffEntry> more, const std::vector<std::uint8_t>& tail = {}) {
  std::vector<tiffEntry> entries = {shortOf(tagImageWidth, 64), shortOf(tagImageLength, 48)};
  entries.insert(entries.end(), more.begin(), more.end());
  return tiffOf(le, entries, tail);
}

TEST(tiffStructure, bandsAndTheirTypesFromBitsPerSampleAndSampleFormat) {
  struct row {
    const char* name;
    std::vector<tiffEntry> entries;  // after the size; values at tiffTailOffset(2 + entries)
    std::vector<std::uint8_t> tail;
    fieldState state;
    std::vector<dataType> types;
    std::vector<unsigned> bits;
    std::string reason;
  };
  // Counts the two size entries plus two from the row, so a row that uses it must list exactly two
  // entries. The offset is 8 for the header, 2 for the entry count, 4 * 12 for the entries and 4
  // for the next pointer: 62, which is also the file length quoted in the last row, where there is
  // no tail.
  const std::uint32_t tail4 = tiffTailOffset(4);
  // Rows that end unreadable expect no bands at all, not the ones that could still be worked out.
  // For the complex kinds the bits cover both parts of a sample: 32 bits with format 5 are two
  // 16-bit integers, and 128 bits with format 6 are two 64-bit floats.
  const row rows[] = {
      {"TIFF's defaults: one band of one bit", {}, {}, fieldState::read, {dataType::uint8}, {1}, ""},
      {"three bands of 16 bits", {at(tagBitsPerSample, tiffShort, 3, tail4), shortOf(tagSamplesPerPixel, 3)},
       shorts({16, 16, 16}), fieldState::read, {dataType::uint16, dataType::uint16, dataType::uint16}, {16, 16, 16}, ""},
      {"one BitsPerSample for every band", {shortOf(tagBitsPerSample, 8), shortOf(tagSamplesPerPixel, 2)}, {},
       fieldState::read, {dataType::uint8, dataType::uint8}, {8, 8}, ""},
      {"12 bits are uint16 of 12 bits", {shortOf(tagBitsPerSample, 12)}, {}, fieldState::read, {dataType::uint16}, {12}, ""},
      {"signed 16 bits", {shortOf(tagBitsPerSample, 16), shortOf(tagSampleFormat, 2)}, {}, fieldState::read,
       {dataType::int16}, {16}, ""},
      // Two SHORTs are held in the entry itself.
      {"floating point 32 and 64", {{tagBitsPerSample, tiffShort, 2, shorts({32, 64})}, shortOf(tagSamplesPerPixel, 2),
                                    {tagSampleFormat, tiffShort, 2, shorts({3, 3})}},
       {}, fieldState::read, {dataType::float32, dataType::float64}, {32, 64}, ""},
      {"complex kinds", {{tagBitsPerSample, tiffShort, 2, shorts({32, 128})}, shortOf(tagSamplesPerPixel, 2),
                         {tagSampleFormat, tiffShort, 2, shorts({5, 6})}},
       {}, fieldState::read, {dataType::cint16, dataType::cfloat64}, {32, 128}, ""},
      {"SamplesPerPixel 0", {shortOf(tagSamplesPerPixel, 0)}, {}, fieldState::unreadable, {}, {},
       "SamplesPerPixel is 0"},
      {"SamplesPerPixel 65,535", {shortOf(tagSamplesPerPixel, 65535)}, {}, fieldState::unreadable, {}, {},
       "SamplesPerPixel is 65535, more bands than any raster has (32767 at most are read)"},
      {"BitsPerSample shorter than the bands", {{tagBitsPerSample, tiffShort, 2, shorts({8, 8})}, shortOf(tagSamplesPerPixel, 3)},
       {}, fieldState::unreadable, {}, {}, "BitsPerSample gives 2 values for 3 bands"},
      {"BitsPerSample longer than the bands", {at(tagBitsPerSample, tiffShort, 4, tail4), shortOf(tagSamplesPerPixel, 3)},
       shorts({8, 8, 8, 8}), fieldState::unreadable, {}, {}, "BitsPerSample gives 4 values for 3 bands"},
      {"a SampleFormat the bits contradict", {shortOf(tagBitsPerSample, 8), shortOf(tagSampleFormat, 3)}, {},
       fieldState::unreadable, {}, {}, "band 1: SampleFormat 3 (floating point) with 8-bit samples"},
      {"a SampleFormat TIFF does not name", {shortOf(tagBitsPerSample, 8), shortOf(tagSampleFormat, 9)}, {},
       fieldState::unreadable, {}, {}, "band 1: SampleFormat 9 names no kind of sample"},
      {"BitsPerSample past the bytes read", {at(tagBitsPerSample, tiffShort, 3, 1u << 20), shortOf(tagSamplesPerPixel, 3)},
       {}, fieldState::unreadable, {}, {}, "BitsPerSample cannot be read: its 6 bytes at offset 1048576 lie past the end of the file (62 bytes)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const imageStructure s = structureOf(tiffWith(r.entries, r.tail));
    EXPECT_EQ(r.state, s.bandsState.state);
    EXPECT_EQ(r.reason, s.bandsState.reason);
    // Must stop the test on a mismatch, because the loop below indexes the expected vectors by the
    // number of bands found.
    ASSERT_EQ(r.types.size(), s.bands.size());
    for (std::size_t k = 0; k < s.bands.size(); ++k) {
      EXPECT_EQ(r.types[k], s.bands[k].type);
      EXPECT_EQ(r.bits[k], s.bands[k].bits);
    }
  }
}

TEST(tiffStructure, layoutCodesAndBlocks) {
  const imageStructure tiled = structureOf(tiffWith({shortOf(tagCompression, 8), shortOf(tagPhotometric, 2),
                                                     shortOf(tagPlanarConfiguration, 1), shortOf(tagPredictor, 2),
                                                     shortOf(tagTileWidth, 16), shortOf(tagTileLength, 32)}));
  EXPECT_EQ(8, tiled.compression);
  EXPECT_EQ("deflate", compressionName(tiled.compression));
  EXPECT_EQ(2, tiled.photometric);
  EXPECT_EQ(1, tiled.planar);
  EXPECT_EQ("horizontal", predictorName(tiled.predictor));
  EXPECT_EQ(blockKind::tiles, tiled.blocks);
  EXPECT_EQ((std::vector<double>{16, 32}), tiled.blockSize);
  // Strips span the full image width, so 5 rows per strip in an image 64 wide give blocks of 64 by
  // 5. Compression is left out here and has to come back as absent, which is a different state
  // from unreadable.
  const imageStructure strips = structureOf(tiffWith({shortOf(tagRowsPerStrip, 5)}));
  EXPECT_EQ(fieldState::absent, strips.compressionState.state);
  EXPECT_EQ(blockKind::strips, strips.blocks);
  EXPECT_EQ((std::vector<double>{64, 5}), strips.blockSize);
  // A tile width alone must not fall back to strips: half of the pair makes the blocks unreadable.
  const imageStructure half = structureOf(tiffWith({shortOf(tagTileWidth, 16)}));
  EXPECT_EQ(fieldReading({fieldState::unreadable, "TileWidth without TileLength"}), half.blocksState);
}

std::vector<std::uint8_t> withText(unsigned tag, const std::string& text) {
  // The count includes the closing NUL. "nan" makes 4 and stays inside the entry, while "-9999"
  // makes 6 and goes to the tail, whose offset is that of three entries: the two sizes and this
  // one.
  const std::uint32_t count = static_cast<std::uint32_t>(text.size() + 1);
  // Up to four bytes are held in the entry.
  if (count <= 4) return tiffWith({{tag, tiffAscii, count, bytesOf(le).text(text).fill(4 - text.size()).bytes()}});
  return tiffWith({at(tag, tiffAscii, count, tiffTailOffset(3))}, bytesOf(le).text(text).u8(0).bytes());
}

TEST(tiffStructure, nodataAsTextAndNumber) {
  struct row {
    std::string text;
    fieldState state;
    double value;
    std::string reason;
  };
  // Text too large for a double is still read, as infinity, and surrounding spaces and a plus sign
  // are accepted. The length limit counts the NUL, so 300 digits are reported as 301 bytes.
  const row rows[] = {
      {"-9999", fieldState::read, -9999, ""},
      {"0.5", fieldState::read, 0.5, ""},
      {"nan", fieldState::read, std::nan(""), ""},
      {"-inf", fieldState::read, -INFINITY, ""},
      {"1e+400", fieldState::read, INFINITY, ""},
      {"  +3 ", fieldState::read, 3, ""},
      {"none", fieldState::unreadable, 0, "its text is no number"},
      {"12abc", fieldState::unreadable, 0, "its text is no number"},
      {std::string(300, '1'), fieldState::unreadable, 0, "its 301 bytes are more than the 256 read of it"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text.substr(0, 20));
    const imageStructure s = structureOf(withText(tagGdalNodata, r.text));
    EXPECT_EQ(r.state, s.nodataState.state);
    EXPECT_EQ(r.reason, s.nodataState.reason);
    if (r.state != fieldState::read) continue;
    // The text is kept as it was written, so "  +3 " retains its spaces although the number is 3.
    EXPECT_EQ(r.text, s.nodataText);
    // NaN compares unequal to itself, so this row needs a test of its own.
    if (std::isnan(r.value))
      EXPECT_TRUE(std::isnan(s.nodata));
    else
      EXPECT_EQ(r.value, s.nodata);
  }
  // A megabyte of text lies past the first read: unreadable, not fetched.
  const std::string huge(1 << 20, '9');
  // Reads through a counting source instead of structureOf, since the point is the number of
  // requests: the single one logged is the first read.
  countingSource counted(withText(tagGdalNodata, huge));
  const imageReading got = readImage(imageSource::fromSource("a.tif", counted), depth::texts, false, true);
  EXPECT_EQ(fieldState::unreadable, got.structure->nodataState.state);
  EXPECT_NE(std::string::npos, got.structure->nodataState.reason.find("lie past the bytes read"));
  EXPECT_EQ(1u, counted.asked.size());
}

TEST(tiffStructure, gdalMetadataPerBand) {
  // The sample attribute counts bands from 0, while messages count from 1. The Item without a
  // sample and the one for sample 7, in an image of one band, are passed over without making the
  // metadata unreadable.
  const std::string xml =
      "<GDALMetadata>\n  <Item name=\"OFFSET\" sample=\"0\" role=\"offset\">10</Item>\n"
      "  <Item name=\"SCALE\" sample=\"0\" role=\"scale\">0.5</Item>\n"
      "  <Item name=\"UNITTYPE\" sample=\"0\" role=\"unittype\">m</Item>\n"
      "  <Item name=\"DESCRIPTION\" sample=\"0\" role=\"description\">red &amp;amp; &amp;lt;x&amp;gt;</Item>\n"
      "  <Item name=\"AREA\">whole</Item>\n  <Item name=\"SCALE\" sample=\"7\" role=\"scale\">2</Item>\n"
      "</GDALMetadata>\n";
  const imageStructure s = structureOf(withText(tagGdalMetadata, xml));
  EXPECT_EQ(fieldState::read, s.metadataState.state) << s.metadataState.reason;
  ASSERT_EQ(1u, s.bands.size());
  EXPECT_EQ(0.5, s.bands[0].scale);
  EXPECT_EQ(10.0, s.bands[0].offset);
  EXPECT_EQ("m", s.bands[0].unit);
  // The description is escaped twice in the XML, so it has to be decoded twice: "&amp;amp;"
  // becomes "&amp;" and then "&", and "&amp;lt;x&amp;gt;" ends as "<x>".
  EXPECT_EQ("red & <x>", s.bands[0].description);

  struct row {
    std::string xml, reason;
  };
  const std::string notGdal = "it is not the XML GDAL writes: ";
  // These all give a reason and leave the band without a scale. Only the "half" row is well-formed
  // XML of the expected shape; it fails on the value, so its reason lacks the common prefix.
  const row bad[] = {
      {"scale=0.5", notGdal + "it does not start with <GDALMetadata>"},
      {"<GDALMetadata><Item sample=\"0\" role=\"scale\">", notGdal + "an Item that does not close"},
      {"<GDALMetadata><Item><Item><Item>", notGdal + "an Item holds an element, deeper than GDAL writes"},
      {"<GDALMetadata><Other/></GDALMetadata>", notGdal + "an element other than Item in GDALMetadata"},
      {"<GDALMetadata><Item sample=\"0\" role=\"scale\">half</Item></GDALMetadata>", "band 1's scale is no number"},
      {"<GDALMetadata><Item sample=0>1</Item></GDALMetadata>", notGdal + "an attribute whose value is not quoted"},
      {"<GDALMetadata></GDALMetadata>trailing", notGdal + "text after </GDALMetadata>"},
  };
  for (const row& r : bad) {
    SCOPED_TRACE(r.xml);
    const imageStructure b = structureOf(withText(tagGdalMetadata, r.xml));
    EXPECT_EQ(fieldReading({fieldState::unreadable, r.reason}), b.metadataState);
    EXPECT_FALSE(b.bands.at(0).scale) << "a text that fails gives no band any value";
  }
}

TEST(gdalMetadata, aMillionDeepOrAMegabyteLongEndsAtOnce) {
  std::vector<bandInfo> bands(1);
  // The second <Item> already breaks the rule against nesting, so the answer does not depend on
  // how many follow. A reader that recursed once per level could exhaust the stack on this text.
  std::string deep = "<GDALMetadata>";
  for (int k = 0; k < 1000000; ++k) deep += "<Item>";
  EXPECT_EQ("it is not the XML GDAL writes: an Item holds an element, deeper than GDAL writes",
            readGdalMetadata(deep, bands));
  // Here the Items are well formed and side by side, about four megabytes of them, and only the
  // closing tag is missing. The reader has to get through the whole text before it can give this
  // reason.
  std::string wide = "<GDALMetadata>";
  for (int k = 0; k < 100000; ++k) wide += "<Item sample=\"0\" role=\"unittype\">m</Item>";
  EXPECT_EQ("it is not the XML GDAL writes: <GDALMetadata> does not close", readGdalMetadata(wide, bands));
}

// A TIFF of directories one after another from offset 8 (after a layout
// block where given), each the entries given, each pointing at the next or
// at next[k]; then the tail, whose offset tailOffset gives.
struct chained {
  std::string block;
  std::vector<std::vector<tiffEntry>> directories;
  // Entry k replaces the pointer written after directory k. An empty optional, or a vector too
  // short to reach k, leaves the normal link in place.
  std::vector<std::optional<std::uint32_t>> next;
  std::vector<std::uint8_t> tail;
};

// Adds up what chainOf writes ahead of directory k: the 8-byte header, the block, and for each
// earlier directory a 2-byte count, 12 bytes per entry and a 4-byte pointer. With no block and two
// entries in the first directory, the second starts at 8 + 2 + 24 + 4 = 38.
std::uint32_t directoryOffset(const chained& c, std::size_t k) {
  std::uint32_t o = 8 + static_cast<std::uint32_t>(c.block.size());
  for (std::size_t j = 0; j < k; ++j) o += 2 + 12 * static_cast<std::uint32_t>(c.directories[j].size()) + 4;
  return o;
}

// The order and widths written here must stay in step with directoryOffset, or the links miss
// their directories. Each entry's value has to be exactly four bytes, as it is appended without
// padding.
std::vector<std::uint8_t> chainOf(const chained& c) {
  bytesOf b(le);
  b.text("II").u16(42).u32(directoryOffset(c, 0)).text(c.block);
  for (std::size_t k = 0; k < c.directories.size(); ++k) {
    b.u16(static_cast<unsigned>(c.directories[k].size()));
    for (const tiffEntry& e : c.directories[k]) b.u16(e.tag).u16(e.type).u32(e.count).append(e.value);
    const bool last = k + 1 == c.directories.size();
    const std::optional<std::uint32_t> said = k < c.next.size() ? c.next[k] : std::nullopt;
    // A given pointer wins even for the last directory; otherwise the last one gets 0, which ends
    // a TIFF chain.
    b.u32(said ? *said : last ? 0 : directoryOffset(c, k + 1));
  }
  return b.append(c.tail).bytes();
}

// A subfile type of 0 is TIFF's default, so its entry is left out, which also makes the directory
// 12 bytes shorter. When present it goes first, because TIFF orders entries by ascending tag and
// its tag is below that of the width.
std::vector<tiffEntry> sized(unsigned width, unsigned height, unsigned subfile, std::vector<tiffEntry> more = {}) {
  std::vector<tiffEntry> e;
  if (subfile) e.push_back(longOf(tagNewSubfileType, subfile));
  e.push_back(shortOf(tagImageWidth, width));
  e.push_back(shortOf(tagImageLength, height));
  e.insert(e.end(), more.begin(), more.end());
  return e;
}

TEST(tiffStructure, overviewsMasksAndPagesByTheChain) {
  // The subfile type is a set of bits: 1 for a reduced image, 2 for a page, 4 for a mask, so 5 is
  // a mask of a reduced image. The first directory is the image itself and does not appear among
  // the directories listed.
  chained c{"", {sized(64, 48, 0), sized(32, 24, 1), sized(64, 48, 4), sized(32, 24, 5), sized(10, 10, 2)}, {}, {}};
  const imageStructure s = structureOf(chainOf(c));
  EXPECT_EQ(fieldState::read, s.overviewsState.state) << s.overviewsState.reason;
  EXPECT_EQ((std::vector<subDirectory>{{directoryKind::overview, 32, 24},
                                       {directoryKind::mask, 64, 48},
                                       {directoryKind::maskOverview, 32, 24},
                                       {directoryKind::page, 10, 10}}),
            s.directories);

  struct row {
    const char* name;
    std::vector<std::optional<std::uint32_t>> next;
    std::string reason;
    std::size_t kept;
  };
  const std::uint32_t second = directoryOffset(c, 1);
  // Each row bends the pointer of the second directory, so the bad link is reported as directory
  // 3, counting from 1. The overview read before it is kept even though the state becomes
  // unreadable.
  const row rows[] = {
      {"back to the first", {std::nullopt, 8}, "directory 3 at offset 8 is one read before it: the chain loops", 1},
      {"to itself", {std::nullopt, second}, "directory 3 at offset " + std::to_string(second) +
                                                " is one read before it: the chain loops", 1},
      {"past the end", {std::nullopt, 1u << 30}, "directory 3 at offset 1073741824 lies past the end of the file (" + std::to_string(chainOf(c).size()) + " bytes)", 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    chained looped = c;
    looped.next = r.next;
    const imageStructure l = structureOf(chainOf(looped));
    EXPECT_EQ(fieldReading({fieldState::unreadable, r.reason}), l.overviewsState);
    EXPECT_EQ(r.kept, l.directories.size());
  }
}

TEST(tiffStructure, aChainOfThousandsEndsWithinItsBound) {
  chained c;
  for (int k = 0; k < 1100; ++k) c.directories.push_back({shortOf(tagImageWidth, 1)});
  // The image itself needs both sizes, so that the missing height is met in the chain and not in
  // the first directory. The swap has to come before chainOf, because it adds an entry and moves
  // the later directories.
  c.directories[0] = sized(1, 1, 0);
  // Each directory lacks a height, so the chain stops at the second; a held chain of one entry each goes on.
  std::vector<std::uint8_t> bytes = chainOf(c);
  const imageReading got = readImage(imageSource::fromMemory("a.tif", bytes), depth::texts, false, true);
  EXPECT_EQ(fieldState::unreadable, got.structure->overviewsState.state);
  EXPECT_NE(std::string::npos, got.structure->overviewsState.reason.find("gives no width or height"));
}

// A tiled image and its overview, the block says, lie before their data at dataAt.
chained cogOf(const std::string& block, std::uint32_t dataAt) {
  // dataAt is only a number stored in the TileOffsets entries, and no tile data is written there.
  // The layout is judged by comparing offsets, so 4000 works as "after the directories" although
  // the files built here are shorter than that.
  chained c{block, {}, {}, {}};
  const auto tiled = [&](unsigned w, unsigned h, unsigned subfile) {
    return sized(w, h, subfile, {shortOf(tagTileWidth, 16), shortOf(tagTileLength, 16), longOf(tagTileOffsets, dataAt)});
  };
  c.directories = {tiled(64, 48, 0), tiled(32, 24, 1)};
  return c;
}

std::string layoutBlock(const std::string& lines) {
  char head[64];
  // The size covers the lines after this header and not the header itself. The three lines used
  // first below are 24 + 22 + 30 = 76 bytes, written as 000076.
  std::snprintf(head, sizeof head, "GDAL_STRUCTURAL_METADATA_SIZE=%06zu bytes\n", lines.size());
  return head + lines;
}

TEST(tiffStructure, theCloudOptimisedLayoutAsWrittenAndAsHeld) {
  // The header line takes 43 bytes, so this block is 119 long and the first directory starts at 8
  // + 119 = 127.
  const std::string says = layoutBlock("LAYOUT=IFDS_BEFORE_DATA\nBLOCK_ORDER=ROW_MAJOR\nKNOWN_INCOMPATIBLE_EDITION=NO\n");
  const imageStructure cog = structureOf(chainOf(cogOf(says, 4000)));
  EXPECT_EQ(fieldState::read, cog.layoutState.state) << cog.layoutState.reason;
  EXPECT_TRUE(cog.cloudOptimised);
  EXPECT_EQ("LAYOUT=IFDS_BEFORE_DATA\nBLOCK_ORDER=ROW_MAJOR\nKNOWN_INCOMPATIBLE_EDITION=NO\n", cog.layoutBlock);

  // Data said to start at 20 lies ahead of the directory at 127, which contradicts the block. The
  // offsets decide, and the layout becomes unreadable.
  const imageStructure lying = structureOf(chainOf(cogOf(says, 20)));
  EXPECT_EQ(fieldState::unreadable, lying.layoutState.state);
  EXPECT_EQ("the layout block says the directories come before the data, but directory 1 at offset " +
                std::to_string(8 + says.size()) + " lies after data at offset 20",
            lying.layoutState.reason);
  EXPECT_FALSE(lying.cloudOptimised);

  // A file marked as changed in an incompatible way still has a readable layout block, but it no
  // longer counts as cloud optimised.
  const imageStructure edited =
      structureOf(chainOf(cogOf(layoutBlock("LAYOUT=IFDS_BEFORE_DATA\nKNOWN_INCOMPATIBLE_EDITION=YES\n"), 4000)));
  EXPECT_EQ(fieldState::read, edited.layoutState.state);
  EXPECT_FALSE(edited.cloudOptimised);

  const imageStructure unsaid = structureOf(chainOf(cogOf("", 4000)));
  EXPECT_TRUE(unsaid.cloudOptimised) << "directories before the data, in tiles, are the layout where no block says";
  const imageStructure strips = structureOf(tiffWith({}));
  EXPECT_EQ(fieldState::read, strips.layoutState.state);
  EXPECT_FALSE(strips.cloudOptimised);
}

TEST(structure, jpegComponentsAndPngColourTypes) {
  const imageStructure jpeg = structureOf(jpegOf(8, 6), "a.jpg");
  EXPECT_EQ(fieldState::read, jpeg.bandsState.state) << jpeg.bandsState.reason;
  struct row {
    unsigned depth, colourType;
    std::vector<dataType> bands;
    fieldState state;
  };
  // PNG does not allow 4-bit samples with RGB and defines no colour type 5, so the last two rows
  // must yield no bands.
  const row rows[] = {
      {8, pngGrey, {dataType::uint8}, fieldState::read},
      {16, pngRgb, {dataType::uint16, dataType::uint16, dataType::uint16}, fieldState::read},
      {8, pngRgba, {dataType::uint8, dataType::uint8, dataType::uint8, dataType::uint8}, fieldState::read},
      {16, pngGreyAlpha, {dataType::uint16, dataType::uint16}, fieldState::read},
      {4, pngRgb, {}, fieldState::unreadable},
      {8, 5, {}, fieldState::unreadable},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.depth) + " bits, colour type " + std::to_string(r.colourType));
    bytesOf png(byteOrder::big);
    // PNG numbers are big-endian. The IHDR length of 13 covers width and height at 4 bytes each
    // plus the five single bytes below.
    png.raw({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}).u32(13).text("IHDR").u32(5).u32(4);
    // After those five bytes come a zero checksum, then an IEND chunk of length 0 with a zero
    // checksum. The rows expected to read depend on the checksums not being verified.
    png.u8(r.depth).u8(r.colourType).u8(0).u8(0).u8(0).u32(0).u32(0).text("IEND").u32(0);
    const imageStructure s = structureOf(png.bytes(), "a.png");
    EXPECT_EQ(r.state, s.bandsState.state);
    ASSERT_EQ(r.bands.size(), s.bands.size());
    for (std::size_t k = 0; k < s.bands.size(); ++k) EXPECT_EQ(r.bands[k], s.bands[k].type);
  }
}

TEST(structure, askingForItCostsNoReadAndChangesNothingElse) {
  // A directory past the first read, its values around it: the same ranges with and without the structure.
  bytesOf b(le);
  const std::uint32_t directory = 40000;
  // The filler starts after the 8-byte header, hence directory - 8, and puts the directory exactly
  // at the offset the header names.
  b.text("II").u16(42).u32(directory).fill(directory - 8);
  const std::vector<tiffEntry> entries = {shortOf(tagImageWidth, 64), shortOf(tagImageLength, 48),
                                          shortOf(tagBitsPerSample, 8), shortOf(tagTileWidth, 16),
                                          shortOf(tagTileLength, 16)};
  b.u16(static_cast<unsigned>(entries.size()));
  for (const tiffEntry& e : entries) b.u16(e.tag).u16(e.type).u32(e.count).append(e.value);
  b.u32(0);
  const std::vector<std::uint8_t> bytes = b.bytes();
  // One source per reading keeps the two request logs apart, so they can be compared whole: same
  // offsets, same lengths, same order.
  countingSource without(bytes), with(bytes);
  const imageReading plain = readImage(imageSource::fromSource("a.tif", without), depth::georeferencing);
  // Differs from the call above only in asking for the structure; the argument before it repeats a
  // false so that the last one can be given.
  const imageReading structured = readImage(imageSource::fromSource("a.tif", with), depth::georeferencing, false, true);
  EXPECT_EQ(without.asked, with.asked);
  EXPECT_EQ(plain.record, structured.record);
  EXPECT_FALSE(plain.structure) << "a reading that does not ask holds none";
  ASSERT_TRUE(structured.structure);
  EXPECT_TRUE(structured.structure->asked);
  EXPECT_EQ(fieldState::read, structured.structure->blocksState.state);
}

}  // namespace
