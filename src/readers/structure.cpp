/*
 * Fills an imageStructure from a TIFF's first directory and the chain after it, and turns data
 * types and numeric codes into their usual names. readTiffStructure runs the field readers in
 * turn; each returns a fieldReading, so one bad field costs only itself and the fields built on
 * it. Values pass through checks that their bytes are held before they are read, which keeps the
 * structure from causing reads of its own. Order matters in two places: the bands come before the
 * metadata that is merged into them, and the chain and the layout block come before the verdict on
 * the layout.
 */
#include "readers/structure.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

namespace {

// The failing one of a field's three outcomes; readState is the success, and a bare {} in the
// readers below means that the tag is absent.
fieldReading unreadable(std::string reason) { return {fieldState::unreadable, std::move(reason)}; }
const fieldReading readState{fieldState::read, ""};

// No raster a writer makes has more bands; a file that says more is read no further, in bounded memory.
constexpr std::uint32_t maxBands = 32767;
// A nodata value is one number: its longest text, "%.18g" of a double, has 25 bytes.
constexpr std::uint64_t maxNodataBytes = 256;
// GDAL writes an overview a halving and a mask for each: a chain longer than this is no real file's.
constexpr std::size_t maxDirectories = 1024;

// The last entry with the tag, or null: a tag named twice takes its value from the later entry.
const directoryEntry* lastWith(std::span<const directoryEntry> entries, std::uint16_t tag) {
  // The pointer aims into the caller's entries and is good only as long as they are.
  const directoryEntry* found = nullptr;
  for (const directoryEntry& e : entries)
    if (e.tag == tag) found = &e;
  return found;
}

// A SHORT or LONG value's first element from the bytes held, or why there is none.
struct heldNumber {
  // Without a value, why holds the reason, which callers put into their own message.
  std::optional<std::uint32_t> value;
  std::string why;
};

// Takes the first element only, so for an array such as the block offsets it answers without the
// rest of the array being held.
heldNumber scalarOf(imageFile& f, byteOrder order, const directoryEntry& e) {
  // This check has to come before the read: it is what turns a value past the held bytes into a
  // reason instead of a fetch.
  if (std::string why = tiffWhyNotHeld(f, e, valueKind::size); !why.empty()) return {std::nullopt, std::move(why)};
  tiffValue<std::optional<std::uint32_t>> got = tiffReadScalar(f, order, e);
  // An empty value with no error means that the number was read but is too wide, which needs words
  // of its own.
  if (!got.value) return {std::nullopt, got.err.empty() ? "its value does not fit in 32 bits" : got.err};
  return {got.value, ""};
}

// A numbered field that is one SHORT or LONG: absent, read, or why not.
fieldReading readCode(imageFile& f, byteOrder order, std::span<const directoryEntry> entries, std::uint16_t tag,
                      std::uint16_t& into) {
  const directoryEntry* e = lastWith(entries, tag);
  if (!e) return {};
  const heldNumber got = scalarOf(f, order, *e);
  if (!got.value) return unreadable(got.why);
  // The tag may be stored as a LONG as long as the number fits 16 bits: 5 is taken, 70000 is
  // refused. On refusal into keeps what it had, so the state has to be looked at before the value.
  if (*got.value > UINT16_MAX) return unreadable("its value " + std::to_string(*got.value) + " is no SHORT");
  into = static_cast<std::uint16_t>(*got.value);
  return readState;
}

// A SHORT array given once for every band, or once for all of them; defaultValue where the tag is absent.
struct perBand {
  std::vector<std::uint16_t> values;
  std::string why;
};

// On success values has exactly bands elements, which lets readBands index it without a check. For
// 3 bands and a default of 1, an absent tag gives 1, 1, 1; a single 8 gives 8, 8, 8; three values
// are taken as they are; two are an error.
perBand shortsPerBand(imageFile& f, byteOrder order, std::span<const directoryEntry> entries, std::uint16_t tag,
                      const char* name, std::uint32_t bands, std::uint16_t defaultValue) {
  const directoryEntry* e = lastWith(entries, tag);
  if (!e) return {std::vector<std::uint16_t>(bands, defaultValue), ""};
  if (std::string why = tiffWhyNotHeld(f, *e, valueKind::shorts); !why.empty())
    return {{}, std::string(name) + " cannot be read: " + why};
  tiffValue<std::vector<std::uint16_t>> got = tiffReadShorts(f, order, *e);
  if (!got.err.empty()) return {{}, std::string(name) + " cannot be read: " + got.err};
  // Tested before the count is compared, since one value for several bands is a shorthand and not
  // a mismatch.
  if (got.value.size() == 1) return {std::vector<std::uint16_t>(bands, got.value[0]), ""};
  if (got.value.size() != bands)
    return {{}, std::string(name) + " gives " + std::to_string(got.value.size()) + " values for " +
                    std::to_string(bands) + " bands"};
  return {std::move(got.value), ""};
}

// All or nothing: out.bands is assigned at the very end, so a failure at a late band leaves no
// half-filled list behind.
fieldReading readBands(imageFile& f, byteOrder order, std::span<const directoryEntry> entries, imageStructure& out) {
  // A file without SamplesPerPixel has one band, TIFF's default.
  std::uint32_t bands = 1;
  if (const directoryEntry* e = lastWith(entries, tagSamplesPerPixel)) {
    const heldNumber got = scalarOf(f, order, *e);
    if (!got.value) return unreadable("SamplesPerPixel cannot be read: " + got.why);
    bands = *got.value;
    if (bands == 0) return unreadable("SamplesPerPixel is 0");
    // Has to precede the per-band vectors, whose size comes straight from this number in the file;
    // a LONG could ask for four thousand million elements.
    if (bands > maxBands)
      return unreadable("SamplesPerPixel is " + std::to_string(bands) + ", more bands than any raster has (" +
                        std::to_string(maxBands) + " at most are read)");
  }
  // Both defaults are TIFF's: 1 bit per sample, and format 1, unsigned. A file with neither tag
  // therefore gives uint8 bands whose bits are 1.
  const perBand bits = shortsPerBand(f, order, entries, tagBitsPerSample, "BitsPerSample", bands, 1);
  if (!bits.why.empty()) return unreadable(bits.why);
  const perBand formats = shortsPerBand(f, order, entries, tagSampleFormat, "SampleFormat", bands, 1);
  if (!formats.why.empty()) return unreadable(formats.why);
  std::vector<bandInfo> read(bands);
  for (std::uint32_t b = 0; b < bands; ++b) {
    std::string why;
    read[b].type = sampleType(formats.values[b], bits.values[b], why);
    read[b].bits = bits.values[b];
    // The reason decides, not the type: a depth such as 128 unsigned bits yields other with no
    // reason and the band is kept. Bands are counted from 1 in the message.
    if (!why.empty()) return unreadable("band " + std::to_string(b + 1) + ": " + why);
  }
  out.bands = std::move(read);
  return readState;
}

// The block size: TileWidth by TileLength for tiles, the width by RowsPerStrip for strips.
fieldReading readBlocks(imageFile& f, byteOrder order, std::span<const directoryEntry> entries,
                        std::optional<std::uint32_t> width, std::optional<std::uint32_t> height, imageStructure& out) {
  // Either tile tag makes the image a tiled one, so a lone tag is an error and does not fall back
  // to strips.
  const directoryEntry *tileWidth = lastWith(entries, tagTileWidth), *tileLength = lastWith(entries, tagTileLength);
  if (tileWidth || tileLength) {
    if (!tileWidth || !tileLength) return unreadable(tileWidth ? "TileWidth without TileLength" : "TileLength without TileWidth");
    const heldNumber w = scalarOf(f, order, *tileWidth), h = scalarOf(f, order, *tileLength);
    if (!w.value) return unreadable("TileWidth cannot be read: " + w.why);
    if (!h.value) return unreadable("TileLength cannot be read: " + h.why);
    if (*w.value == 0 || *h.value == 0) return unreadable("a tile of " + std::to_string(*w.value) + " by " +
                                                          std::to_string(*h.value) + " pixels holds none");
    out.blocks = blockKind::tiles;
    out.blockSize = {static_cast<double>(*w.value), static_cast<double>(*h.value)};
    return readState;
  }
  // A strip is as wide as the image, and its height is capped by the image's, so neither can be
  // given without the size.
  if (!width || !height) return unreadable("the image does not say its size, which gives its strips'");
  // Without RowsPerStrip the whole image is a single strip.
  std::uint32_t rows = *height;
  if (const directoryEntry* e = lastWith(entries, tagRowsPerStrip)) {
    const heldNumber got = scalarOf(f, order, *e);
    if (!got.value) return unreadable("RowsPerStrip cannot be read: " + got.why);
    if (*got.value == 0) return unreadable("RowsPerStrip is 0");
    // RowsPerStrip may exceed the height, and writers use 4294967295 for "all in one strip": with
    // 500 rows that becomes 500. The last strip of several may hold fewer rows than the size given
    // here.
    rows = std::min(rows, *got.value);
  }
  out.blocks = blockKind::strips;
  out.blockSize = {static_cast<double>(*width), static_cast<double>(rows)};
  return readState;
}

// An ASCII value from the bytes held, at most most bytes long; "" or why not.
std::string heldText(imageFile& f, byteOrder order, const directoryEntry& e, std::uint64_t most, std::string& into) {
  // Returns the reason, so an empty result is the success; into is written only then.
  if (std::string why = tiffWhyNotHeld(f, e, valueKind::text); !why.empty()) return why;
  // The count is the file's own claim, so it is compared with the limit before the text is read: a
  // nodata value of 300 bytes is refused against 256.
  if (e.count > most)
    return "its " + std::to_string(e.count) + " bytes are more than the " + std::to_string(most) + " read of it";
  tiffText got = tiffReadAscii(f, order, e);
  if (!got.err.empty()) return got.err;
  into = std::move(got.value);
  return "";
}

fieldReading readNodata(imageFile& f, byteOrder order, std::span<const directoryEntry> entries, imageStructure& out) {
  const directoryEntry* e = lastWith(entries, tagGdalNodata);
  if (!e) return {};
  std::string text;
  if (std::string why = heldText(f, order, *e, maxNodataBytes, text); !why.empty()) return unreadable(why);
  // Kept before the number is parsed, so a text that is no number can still be shown as written.
  // In that case nodata stays at its default 0, and only the state tells this from a real 0.
  out.nodataText = text;
  const std::optional<double> number = nodataNumber(text);
  if (!number) return unreadable("its text is no number");
  out.nodata = *number;
  return readState;
}

fieldReading readMetadata(imageFile& f, byteOrder order, std::span<const directoryEntry> entries,
                          imageStructure& out) {
  const directoryEntry* e = lastWith(entries, tagGdalMetadata);
  if (!e) return {};
  std::string xml;
  // The text has to be held to be read at all; maxPrefetch also bounds the copy made of it.
  if (std::string why = heldText(f, order, *e, maxPrefetch, xml); !why.empty()) return unreadable(why);
  // Into a copy: a text that fails half way gives no band any of its values.
  std::vector<bandInfo> bands = out.bands;
  if (std::string why = readGdalMetadata(xml, bands); !why.empty()) return unreadable(why);
  out.bands = std::move(bands);
  return readState;
}

// A directory as the overviews and the layout need it.
struct directoryFacts {
  std::uint64_t offset = 0, end = 0;  // where it starts, and where the offset of the next one lies
  subDirectory sub;
  bool tiled = false;
  std::optional<std::uint64_t> firstData;  // the first block's offset, where it is held
};

// The first element of the block offsets, where held: the least that a writer that puts data after its
// directories writes first.
std::optional<std::uint64_t> firstDataOf(imageFile& f, byteOrder order, std::span<const directoryEntry> entries) {
  // Tile offsets win where a directory has both tags, in line with readBlocks, which also lets
  // tiles decide.
  const directoryEntry* e = lastWith(entries, tagTileOffsets);
  if (!e) e = lastWith(entries, tagStripOffsets);
  if (!e) return std::nullopt;
  const heldNumber got = scalarOf(f, order, *e);
  // A 0 counts as unknown, not as data at the start of the file: GDAL writes it for a block left
  // out of a sparse file. Taken as an offset it would put every directory after the data.
  if (!got.value || *got.value == 0) return std::nullopt;
  return *got.value;
}

// The offset of the next directory, at end, from the bytes held.
std::optional<std::uint64_t> nextOffset(imageFile& f, std::uint64_t end, bool big, byteOrder order) {
  // Large enough for both forms: the next offset has 8 bytes in a BigTIFF and 4 in a classic TIFF.
  std::array<std::uint8_t, 8> room;
  const std::span<std::uint8_t> bytes = std::span(room).first(big ? 8 : 4);
  // An empty result means not known, which differs from an offset of 0, the regular end of the
  // chain.
  if (!f.holds(end, bytes.size()) || !f.readAt(end, bytes).ok()) return std::nullopt;
  return big ? load64(bytes, 0, order) : load32(bytes, 0, order);
}

// One directory after the first, at offset, from the bytes held; "" or why it cannot be read.
std::string readDirectory(imageFile& f, const firstDirectory& first, std::uint64_t offset, directoryFacts& d) {
  // A BigTIFF directory has an 8-byte count and 20-byte entries, a classic one 2 and 12. A classic
  // directory at offset 1000 with 15 entries thus has its table at 1002, 180 bytes long, and the
  // next offset at 1182.
  const std::uint64_t countBytes = first.big ? 8 : 2, entryBytes = first.big ? 20 : 12;
  if (offset >= f.size()) return "lies past the end of the file (" + std::to_string(f.size()) + " bytes)";
  std::array<std::uint8_t, 8> room;
  const std::span<std::uint8_t> count = std::span(room).first(static_cast<std::size_t>(countBytes));
  if (!f.holds(offset, countBytes) || !f.readAt(offset, count).ok()) return "lies past the bytes read";
  const std::uint64_t entries = first.big ? load64(count, 0, first.order) : load16(count, 0, first.order);
  // A BigTIFF's count has 64 bits; the bound keeps the product below from overflowing and the
  // table to at most 65535 * 20 = 1310700 bytes.
  if (entries > 65535) return "has " + std::to_string(entries) + " entries, more than any directory has";
  const std::uint64_t tableBytes = entries * entryBytes;
  // Asked before the table is allocated, so memory is spent only on entries that are there.
  if (!f.holds(offset + countBytes, tableBytes)) return "has entries past the bytes read";
  std::vector<std::uint8_t> table(static_cast<std::size_t>(tableBytes));
  if (!f.readAt(offset + countBytes, table).ok()) return "has entries past the bytes read";
  std::vector<directoryEntry> list;
  list.reserve(static_cast<std::size_t>(entries));
  for (std::uint64_t k = 0; k < entries; ++k)
    list.push_back(entryFrom(table, static_cast<std::size_t>(k * entryBytes), first.order, first.big));
  d.offset = offset;
  d.end = offset + countBytes + tableBytes;
  std::optional<std::uint32_t> size[2];
  const std::uint16_t sizeTags[2] = {tagImageWidth, tagImageLength};
  for (int k = 0; k < 2; ++k) {
    const directoryEntry* e = lastWith(list, sizeTags[k]);
    // The size is required: a directory without one ends the walk, because readChain stops at the
    // first directory that fails.
    if (!e) return "gives no width or height";
    const heldNumber got = scalarOf(f, first.order, *e);
    if (!got.value) return std::string(k == 0 ? "its width" : "its height") + " cannot be read: " + got.why;
    size[k] = got.value;
  }
  std::uint32_t subfile = 0;
  // An absent or unreadable NewSubfileType counts as 0, a page, and does not fail the directory.
  if (const directoryEntry* e = lastWith(list, tagNewSubfileType)) subfile = scalarOf(f, first.order, *e).value.value_or(0);
  // Bit 1 marks a reduced image and bit 4 a mask: 1 is an overview, 4 a mask, 5 the overview of a
  // mask, 0 a page. Bit 2, a page of several, changes nothing here.
  d.sub.kind = subfile & 4 ? (subfile & 1 ? directoryKind::maskOverview : directoryKind::mask)
               : subfile & 1 ? directoryKind::overview
                             : directoryKind::page;
  d.sub.width = *size[0];
  d.sub.height = *size[1];
  d.tiled = lastWith(list, tagTileWidth) != nullptr;
  d.firstData = firstDataOf(f, first.order, list);
  return "";
}

// The directories after the first, as far as the chain goes within the bytes held.
fieldReading readChain(imageFile& f, const firstDirectory& first, std::vector<directoryFacts>& chain) {
  // Directories read before a failure stay in chain, so the caller gets the part that could be
  // read along with the reason for the rest.
  std::optional<std::uint64_t> next = nextOffset(f, first.end, first.big, first.order);
  if (!next) return unreadable("the offset of the directory after the first lies past the bytes read");
  // The first directory is in the set from the start, so a chain that leads back to it is caught
  // as well.
  std::set<std::uint64_t> seen = {first.offset};
  while (*next != 0) {
    // Numbered as a reader counts them: the first directory is 1, so with chain still empty this
    // one is 2.
    const std::string where = "directory " + std::to_string(chain.size() + 2) + " at offset " + std::to_string(*next);
    // The first directory is not in chain, hence the one more in the message.
    if (chain.size() >= maxDirectories)
      return unreadable("the chain goes on past " + std::to_string(maxDirectories + 1) + " directories");
    if (!seen.insert(*next).second) return unreadable(where + " is one read before it: the chain loops");
    directoryFacts d;
    if (std::string why = readDirectory(f, first, *next, d); !why.empty()) return unreadable(where + " " + why);
    next = nextOffset(f, d.end, first.big, first.order);
    // Added before the check on next: this directory was read in full, even where the way to its
    // successor is not held.
    chain.push_back(d);
    if (!next) return unreadable("the offset of the directory after " + where + " lies past the bytes read");
  }
  return readState;
}

// GDAL's structural metadata, the block right after the header: its size
// line, then lines of KEY=VALUE. Empty when there is none.
std::string layoutBlockOf(imageFile& f, std::uint64_t at) {
  // These are 30 characters; with six digits the line reaches 36, where " bytes\n" must begin, and
  // its 7 characters make the 43 of head.
  static constexpr std::string_view opening = "GDAL_STRUCTURAL_METADATA_SIZE=";
  std::array<std::uint8_t, 43> head;  // the opening, six digits, " bytes\n"
  if (!f.holds(at, head.size()) || !f.readAt(at, head).ok()) return "";
  const std::string_view line(reinterpret_cast<const char*>(head.data()), head.size());
  if (!line.starts_with(opening) || line.substr(36) != " bytes\n") return "";
  std::uint32_t size = 0;
  const std::string_view digits = line.substr(opening.size(), 6);
  // All six characters have to be digits: "000174" gives 174, while "174   " is refused.
  if (std::from_chars(digits.data(), digits.data() + digits.size(), size).ptr != digits.data() + digits.size()) return "";
  // Six digits bound this to 999999 bytes, although it is allocated before the bytes are known to
  // be held.
  std::string block(size, '\0');
  std::span<std::uint8_t> room(reinterpret_cast<std::uint8_t*>(block.data()), block.size());
  if (!f.holds(at + head.size(), size) || !f.readAt(at + head.size(), room).ok()) return "";
  // GDAL pads the block with blanks and a 0 byte.
  block.erase(std::find(block.begin(), block.end(), '\0'), block.end());
  while (!block.empty() && block.back() == ' ') block.pop_back();
  return block;
}

// Compares whole lines, so a longer line that merely contains the text does not count. The last
// line needs no newline: in "A=1\nB=2" the second search finds none and the end becomes the size,
// 7.
bool saysLine(std::string_view block, std::string_view line) {
  for (std::size_t at = 0; at < block.size();) {
    std::size_t end = block.find('\n', at);
    if (end == std::string_view::npos) end = block.size();
    if (block.substr(at, end - at) == line) return true;
    at = end + 1;
  }
  return false;
}

// Whether the directories and their overviews come before the data, in tiles.
fieldReading readLayout(const directoryFacts& main, std::span<const directoryFacts> chain, const fieldReading& walked,
                        imageStructure& out) {
  // The tests run from what settles the answer with the least knowledge to what needs all of it. A
  // return of readState before cloudOptimised is set is a definite no; unreadable means that the
  // answer is not known.
  const bool blockSays = saysLine(out.layoutBlock, "LAYOUT=IFDS_BEFORE_DATA");
  const bool edited = saysLine(out.layoutBlock, "KNOWN_INCOMPATIBLE_EDITION=YES");
  // The first directory goes in front, so index k is directory k + 1 in the messages.
  std::vector<const directoryFacts*> all = {&main};
  for (const directoryFacts& d : chain) all.push_back(&d);
  // One directory in strips is enough for a no, even if the chain could not be walked to its end.
  if (!std::all_of(all.begin(), all.end(), [](const directoryFacts* d) { return d->tiled; })) return readState;
  std::optional<std::uint64_t> dataStart;
  bool allKnown = true;
  for (const directoryFacts* d : all) {
    // Ends as the smallest first-block offset known among the directories, and stays empty where
    // none is known.
    if (d->firstData) dataStart = std::min(dataStart.value_or(UINT64_MAX), *d->firstData);
    else allKnown = false;
  }
  for (std::size_t k = 0; k < all.size() && dataStart; ++k) {
    // With directories at 8 and 5000 and the first data at 400, the first passes and the second
    // does not. Without a layout block that is a plain no; with one, the file contradicts itself
    // and no answer is given.
    if (all[k]->offset < *dataStart) continue;
    if (!blockSays) return readState;
    return unreadable("the layout block says the directories come before the data, but directory " +
                      std::to_string(k + 1) + " at offset " + std::to_string(all[k]->offset) +
                      " lies after data at offset " + std::to_string(*dataStart));
  }
  // Placed after the tests that can say no from part of the chain: a yes needs every directory,
  // since an unread one could lie after the data or be in strips.
  if (walked.state != fieldState::read) return unreadable("the directories cannot all be read: " + walked.reason);
  // A file that carries the edition mark is reported as not cloud-optimised, whatever its block
  // says of the layout.
  if (edited) return readState;
  // The block's word stands in for offsets that are not held. Without it, every directory's first
  // data offset has to be known, as a missing one could be smaller than dataStart.
  if (blockSays || (allKnown && dataStart)) {
    out.cloudOptimised = true;
    return readState;
  }
  return unreadable("the first blocks' offsets lie past the bytes read, and no layout block says");
}

}  // namespace

std::optional<double> nodataNumber(std::string_view text) {
  // GDAL writes a number as printf does: spaces around it, a "+" and the spellings of NaN and the infinities.
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.remove_suffix(1);
  // from_chars takes no leading plus, though printf-style text may have one. A text of blanks
  // alone is empty by now and is no number.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double v = 0;
  const std::from_chars_result r = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text has to be the number: "12abc" is refused, not read as 12.
  if (r.ptr != text.data() + text.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // Past the largest double (GDAL's 1e+400 or a float's -3.4e+38 widened): the infinity it stands for.
    const bool negative = text.front() == '-';
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

// Expects out to be fresh: the directories are appended, and fields whose tags are absent keep the
// values they came with.
void readTiffStructure(imageFile& f, const firstDirectory& first, imageStructure& out) {
  positionGuard keep(f);
  out.asked = true;
  const std::span<const directoryEntry> entries = first.entries;
  out.bandsState = readBands(f, first.order, entries, out);
  out.compressionState = readCode(f, first.order, entries, tagCompression, out.compression);
  out.photometricState = readCode(f, first.order, entries, tagPhotometric, out.photometric);
  out.planarState = readCode(f, first.order, entries, tagPlanarConfiguration, out.planar);
  out.predictorState = readCode(f, first.order, entries, tagPredictor, out.predictor);
  out.blocksState = readBlocks(f, first.order, entries, first.width, first.height, out);
  out.nodataState = readNodata(f, first.order, entries, out);
  // The metadata is merged into the bands already read, so without them there is nothing to merge
  // into. The tag is still looked for, so that a file with metadata reports it as unreadable and
  // one without as absent.
  if (out.bandsState.state == fieldState::read) {
    out.metadataState = readMetadata(f, first.order, entries, out);
  } else if (lastWith(entries, tagGdalMetadata)) {
    out.metadataState = unreadable("the bands it names cannot be read: " + out.bandsState.reason);
  }
  std::vector<directoryFacts> chain;
  out.overviewsState = readChain(f, first, chain);
  // Done whatever the state of the walk, so a broken chain still lists the directories before the
  // break.
  for (const directoryFacts& d : chain) out.directories.push_back(d.sub);
  // Only offset, tiled and firstData are filled, the three facts readLayout looks at.
  directoryFacts main;
  main.offset = first.offset;
  main.tiled = lastWith(entries, tagTileWidth) != nullptr;
  main.firstData = firstDataOf(f, first.order, entries);
  // Must be set before the next call, which looks for its lines in out.layoutBlock.
  out.layoutBlock = layoutBlockOf(f, first.header);
  out.layoutState = readLayout(main, chain, out.overviewsState, out);
}

// Writes why only when it refuses and never clears it, so callers pass an empty string and test it
// afterwards.
dataType sampleType(std::uint16_t format, std::uint16_t bits, std::string& why) {
  // Rounds the depth up to the next container: 12 bits go to the 16-bit type, 17 to the 32-bit
  // one. More than 64 bits is other, which is no failure.
  const auto bySize = [&](dataType up8, dataType up16, dataType up32, dataType up64) {
    if (bits == 0) return why = "its samples have 0 bits", dataType::unknown;
    if (bits <= 8) return up8;
    if (bits <= 16) return up16;
    if (bits <= 32) return up32;
    if (bits <= 64) return up64;
    return dataType::other;
  };
  // Floating-point and complex samples exist only in fixed depths, so an odd one is an error here
  // and is not rounded up as integers are.
  const auto contradicts = [&](const char* kind) {
    why = "SampleFormat " + std::to_string(format) + " (" + kind + ") with " + std::to_string(bits) + "-bit samples";
    return dataType::unknown;
  };
  switch (format) {
    case 1:
    case 4: return bySize(dataType::uint8, dataType::uint16, dataType::uint32, dataType::uint64);
    case 2: return bySize(dataType::int8, dataType::int16, dataType::int32, dataType::int64);
    case 3:
      // GDAL widens 16 and 24 bits to its Float32; 16 is numpy's float16, which says what the file holds.
      if (bits == 16) return dataType::float16;
      if (bits == 24 || bits == 32) return dataType::float32;
      if (bits == 64) return dataType::float64;
      return contradicts("floating point");
    // The bits cover both parts of a complex sample while the name gives the size of one: 32 bits
    // are two 16-bit integers, cint16.
    case 5:
      if (bits == 32) return dataType::cint16;
      if (bits == 64) return dataType::cint32;
      return contradicts("complex integer");
    case 6:
      if (bits == 64) return dataType::cfloat32;
      if (bits == 128) return dataType::cfloat64;
      return contradicts("complex floating point");
    default: why = "SampleFormat " + std::to_string(format) + " names no kind of sample"; return dataType::unknown;
  }
}

// There is no default case, so a compiler that warns of unhandled enumerators points here when a
// type is added; unknown leaves the switch for the empty name at the end.
std::string_view dataTypeName(dataType t) {
  switch (t) {
    case dataType::unknown: break;
    case dataType::uint8: return "uint8";
    case dataType::int8: return "int8";
    case dataType::uint16: return "uint16";
    case dataType::int16: return "int16";
    case dataType::uint32: return "uint32";
    case dataType::int32: return "int32";
    case dataType::uint64: return "uint64";
    case dataType::int64: return "int64";
    case dataType::float16: return "float16";
    case dataType::float32: return "float32";
    case dataType::float64: return "float64";
    case dataType::cint16: return "cint16";
    case dataType::cint32: return "cint32";
    case dataType::cfloat32: return "cfloat32";
    case dataType::cfloat64: return "cfloat64";
    case dataType::other: return "other";
  }
  return "";
}

// The names are literals, so the views stay good for the whole run. An absent Compression leaves 0
// in the record, which has no name here; it is not taken for 1, "none".
std::string_view compressionName(std::uint16_t code) {
  switch (code) {
    case 1: return "none";
    case 2: return "ccittrle";
    case 3: return "ccittfax3";
    case 4: return "ccittfax4";
    case 5: return "lzw";
    case 6: return "ojpeg";
    case 7: return "jpeg";
    // Two codes for the same method: 8 is the registered one, 32946 an older one still found in
    // files.
    case 8:
    case 32946: return "deflate";
    case 32773: return "packbits";
    case 34676: return "sgilog";
    case 34712: return "jpeg2000";
    case 34887: return "lerc";
    case 34925: return "lzma";
    case 50000: return "zstd";
    case 50001: return "webp";
    case 50002: return "jxl";
    default: return "";
  }
}

// Code 0 is a real interpretation and also the record's value when the tag is absent, so
// photometricState has to be checked before this name is used.
std::string_view photometricName(std::uint16_t code) {
  switch (code) {
    case 0: return "miniswhite";
    case 1: return "minisblack";
    case 2: return "rgb";
    case 3: return "palette";
    case 4: return "mask";
    case 5: return "separated";
    case 6: return "ycbcr";
    case 8: return "cielab";
    case 9: return "icclab";
    case 10: return "itulab";
    case 32844: return "logl";
    case 32845: return "logluv";
    default: return "";
  }
}

// An absent Predictor leaves 0 and gives the empty name, not "none", which is for a file that
// states 1.
std::string_view predictorName(std::uint16_t code) {
  switch (code) {
    case 1: return "none";
    case 2: return "horizontal";
    case 3: return "floating point";
    default: return "";
  }
}

// PNG has no colour types 1 and 5, so these give the empty name. As with the photometric code, 0
// is both greyscale and the record's default, and colourState tells them apart.
std::string_view colourTypeName(std::uint8_t code) {
  switch (code) {
    case pngGrey: return "greyscale";
    case pngRgb: return "rgb";
    case pngPalette: return "palette";
    case pngGreyAlpha: return "greyscale and alpha";
    case pngRgba: return "rgba";
    default: return "";
  }
}
