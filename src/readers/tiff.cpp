#include "readers/tiff.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <span>
#include <stdexcept>
#include <string_view>

#include "readers/formats.h"
#include "readers/geotiff.h"
#include "readers/numberText.h"

namespace {

// Where an entry's value lies, known from the entry and the file's length
// alone, before anything is read: the entry itself, the file (at the offset
// the entry names), or nowhere, and why. The value readers, readTIFF's choice
// of entries and its prefetch all go by planValue, this one rule.
enum class valueSource { none, inEntry, inFile };
enum class noValue { none, type, noElements, tooManyElements, tooLarge, pastEnd };
struct valuePlan {
  valueSource source = valueSource::none;
  noValue why = noValue::none;
  std::uint64_t bytes = 0;              // the whole value's, once its type and count are known to give one
  shortfall missing = shortfall::none;  // what reading would meet, when the value is not all in the file
  std::string err() const { return std::string(endOfFileText(missing)); }
};

// At most this many numbers are written without measuring their text first.
constexpr std::uint32_t shortArray = 64;

// The bytes of a value of count elements of size bytes each, or none where
// the product passes 64 bits; such a value is as unreal as one of 2 GiB.
std::optional<std::uint64_t> valueBytes(std::uint64_t count, std::uint64_t size) {
  if (size != 0 && count > UINT64_MAX / size) return std::nullopt;
  return count * size;
}

bool typeFits(const directoryEntry& e, valueKind kind) {
  switch (kind) {
    // LONG8 is a BigTIFF's type: a classic TIFF's entry of type 16 gives nothing, as it always has.
    case valueKind::size: return e.type == tiffShort || e.type == tiffLong || (e.type == tiffLong8 && e.inPlace == 8);
    case valueKind::numbers: return e.type == tiffRational || e.type == tiffDouble;
    case valueKind::shorts: return e.type == tiffShort;
    case valueKind::text: return e.type == tiffAscii;
  }
  return false;
}

// The bytes an entry holds in place of an offset: 4 in a classic TIFF, 8 in
// a BigTIFF. A classic TIFF's size is held there only as a single element,
// so two SHORTs are read at their offset, as they always have been.
std::uint64_t heldInEntry(const directoryEntry& e, valueKind kind) {
  return kind == valueKind::size && e.inPlace == 4 && e.count != 1 ? 0 : e.inPlace;
}

// The whole value must be in the file, though a size uses only its first element.
valuePlan planValue(const imageFile& f, const directoryEntry& e, valueKind kind) {
  if (!typeFits(e, kind)) return {valueSource::none, noValue::type};
  if (e.count == 0) return {valueSource::none, noValue::noElements};
  const std::optional<std::uint64_t> bytes = valueBytes(e.count, elementSize(e.type));
  if (!bytes) return {valueSource::none, noValue::tooManyElements};
  if (*bytes >= maxDeclaredBytes || (kind != valueKind::size && *bytes >= maxHeldValueBytes))
    return {valueSource::none, noValue::tooLarge, *bytes};
  if (*bytes <= heldInEntry(e, kind)) return {valueSource::inEntry, noValue::none, *bytes};
  if (const shortfall missing = f.wouldRead(e.value, *bytes); missing != shortfall::none)
    return {valueSource::none, noValue::pastEnd, *bytes, missing};
  return {valueSource::inFile, noValue::none, *bytes};
}

// planValue for the record's own fields (a size, the tie point's or the pixel
// scale's numbers), where a value no real file has is a fault that stops the
// reader, and so is a size with no elements.
valuePlan planField(const imageFile& f, const directoryEntry& e, valueKind kind) {
  const valuePlan plan = planValue(f, e, kind);
  if (plan.why == noValue::tooManyElements)
    throw std::length_error("TIFF value of " + std::to_string(e.count) + " elements of type " + std::to_string(e.type));
  if (plan.why == noValue::tooLarge) throw std::length_error("TIFF value of " + std::to_string(plan.bytes) + " bytes");
  if (plan.why == noValue::noElements && kind == valueKind::size) throw std::out_of_range("TIFF value with no elements");
  return plan;
}

// Why planValue found no value, in the words the georeferencing carries.
std::string whyNoValue(const imageFile& f, const directoryEntry& e, valueKind kind, const valuePlan& plan) {
  switch (plan.why) {
    case noValue::none: break;
    case noValue::type: {
      const char* name = kind == valueKind::shorts ? "SHORT"
                         : kind == valueKind::text ? "ASCII"
                         : kind == valueKind::size ? "SHORT, LONG or LONG8"
                                                   : "RATIONAL or DOUBLE";
      return "its type is " + std::to_string(e.type) + ", not " + name;
    }
    case noValue::noElements: return "it has no elements";
    case noValue::tooManyElements: return "its " + std::to_string(e.count) + " elements are more than any real value has";
    case noValue::tooLarge: return "its " + std::to_string(plan.bytes) + " bytes are more than any real value has";
    case noValue::pastEnd:
      return "its " + std::to_string(plan.bytes) + " bytes at offset " + std::to_string(e.value) +
             " lie past the end of the file (" + std::to_string(f.size()) + " bytes)";
  }
  return "";
}

// The value's bytes as the entry holds them in place of an offset, in the file's order.
std::array<std::uint8_t, 8> inEntryBytes(const directoryEntry& e, byteOrder order) {
  std::array<std::uint8_t, 8> b{};
  const int n = e.inPlace;
  for (int k = 0; k < n; ++k)
    b[k] = static_cast<std::uint8_t>(e.value >> (order == byteOrder::little ? 8 * k : 8 * (n - 1 - k)));
  return b;
}

// Hands each number of a block of RATIONAL or DOUBLE elements to take.
template <class takeNumber>
void decodeBlock(std::span<const std::uint8_t> chunk, byteOrder order, std::uint16_t type, takeNumber& take) {
  for (std::size_t k = 0; k + 8 <= chunk.size(); k += 8) {
    if (type == tiffRational) {
      const std::uint32_t numerator = load32(chunk, k, order), denominator = load32(chunk, k + 4, order);
      take(denominator == 0 ? 0.0 : static_cast<double>(numerator) / denominator);
    } else {
      take(std::bit_cast<double>(load64(chunk, k, order)));
    }
  }
}

// Decodes the elements of a RATIONAL or DOUBLE value a block at a time and
// hands each number to take, so the raw bytes never need a buffer of their
// own. Returns "" or the read failure.
template <class takeNumber>
std::string decodeFloats(imageFile& f, byteOrder order, const directoryEntry& e, valueSource from, takeNumber take) {
  if (from == valueSource::inEntry) {
    const std::array<std::uint8_t, 8> held = inEntryBytes(e, order);
    decodeBlock(held, order, e.type, take);
    return "";
  }
  f.seek(e.value);
  const std::uint64_t bytes = e.count * 8;
  std::array<std::uint8_t, 4096> block;
  for (std::uint64_t done = 0, fetched = 0; done < bytes;) {
    // A value too large for one prefetch comes in slices (valueSlice), not a window at a time.
    if (done == fetched) fetched += f.prefetchSlice(e.value, done, bytes);
    const std::span<std::uint8_t> chunk(block.data(),
                                        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - done)));
    if (readResult r = f.read(chunk); !r.ok()) return r.text();
    decodeBlock(chunk, order, e.type, take);
    done += chunk.size();
  }
  return "";
}


// The text of count numbers, which eachNumber(take) hands to take one by
// one, as often as asked; "" or the read failure. A short list, as tie points
// and pixel scales are, is written in one pass; a long one is measured first,
// since a string that grows as it goes would hold up to three times the text
// at its last step.
template <class forEachNumber>
tiffText numbersText(std::uint64_t count, forEachNumber eachNumber) {
  numberList list;
  std::uint64_t k = 0, length = count * 16;
  if (count > shortArray) {
    length = 0;
    if (std::string err = eachNumber([&](double v) { length += list.next(v, k++).size(); }); !err.empty()) return {"", err};
    k = 0;
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(length));
  if (std::string err = eachNumber([&](double v) { text += list.next(v, k++); }); !err.empty()) return {"", err};
  return {std::move(text), ""};
}

}  // namespace

std::uint64_t elementSize(std::uint16_t type) {
  switch (type) {
    case tiffAscii: return 1;
    case tiffShort: return 2;
    case tiffLong: return 4;
    case tiffRational:
    case tiffDouble:
    case tiffLong8: return 8;
    default: return 0;
  }
}

tiffValue<std::optional<std::uint32_t>> tiffReadScalar(imageFile& f, byteOrder order, const directoryEntry& e) {
  positionGuard keep(f);
  const valuePlan plan = planField(f, e, valueKind::size);
  if (plan.source == valueSource::none) return {std::nullopt, plan.err()};
  std::array<std::uint8_t, 8> first{};
  const std::span<std::uint8_t> want(first.data(), static_cast<std::size_t>(elementSize(e.type)));
  if (plan.source == valueSource::inEntry) {
    // The first element is the first bytes the entry holds, in the file's order.
    first = inEntryBytes(e, order);
  } else {
    f.seek(e.value);
    if (readResult r = f.read(want); !r.ok()) return {std::nullopt, r.text()};
  }
  if (e.type == tiffShort) return {load16(want, 0, order), ""};
  if (e.type == tiffLong) return {load32(want, 0, order), ""};
  // A size past 32 bits is no size a record holds.
  const std::uint64_t wide = load64(want, 0, order);
  if (wide > UINT32_MAX) return {std::nullopt, ""};
  return {static_cast<std::uint32_t>(wide), ""};
}

tiffFloats tiffReadFloatArray(imageFile& f, byteOrder order, const directoryEntry& e) {
  positionGuard keep(f);
  const valuePlan plan = planField(f, e, valueKind::numbers);
  if (plan.source == valueSource::none) return {{}, plan.err()};
  tiffFloats out;
  out.value.reserve(static_cast<std::size_t>(e.count));
  if (std::string err = decodeFloats(f, order, e, plan.source, [&](double v) { out.value.push_back(v); });
      !err.empty())
    return {{}, err};
  return out;
}

std::string joinFloats(const std::vector<double>& values) {
  return numbersText(values.size(), [&](auto take) {
           for (double v : values) take(v);
           return std::string();
         }).value;
}

tiffText tiffReadFloatText(imageFile& f, byteOrder order, const directoryEntry& e) {
  const valuePlan plan = planField(f, e, valueKind::numbers);
  if (plan.source == valueSource::none) return {"", plan.err()};
  // A value larger than one prefetch would come in twice, to be measured and
  // to be written: it is decoded once, into its numbers, which take fewer
  // bytes than their text and grow only as the bytes arrive.
  if (plan.bytes > maxPrefetch) {
    std::vector<double> values;
    if (std::string err = decodeFloats(f, order, e, plan.source, [&](double v) { values.push_back(v); }); !err.empty())
      return {"", err};
    return {joinFloats(values), ""};
  }
  return numbersText(e.count, [&](auto take) { return decodeFloats(f, order, e, plan.source, take); });
}

namespace {

// Reads an entry's whole value of kind (SHORTs or ASCII), from the entry or
// the file, and hands over the bytes; "" or why there are none.
template <class takeBytes>
std::string readValueBytes(imageFile& f, byteOrder order, const directoryEntry& e, valueKind kind, takeBytes take) {
  const valuePlan plan = planValue(f, e, kind);
  if (plan.source == valueSource::none) return whyNoValue(f, e, kind, plan);
  const std::uint64_t bytes = plan.bytes;
  if (plan.source == valueSource::inEntry) {
    const std::array<std::uint8_t, 8> held = inEntryBytes(e, order);
    take(std::span<const std::uint8_t>(held.data(), static_cast<std::size_t>(bytes)));
    return "";
  }
  positionGuard keep(f);
  // A key directory or its texts fit in the room here, as nearly all do: no allocation.
  std::array<std::uint8_t, 1024> room;
  if (bytes <= room.size()) {
    const std::span<std::uint8_t> value = std::span(room).first(static_cast<std::size_t>(bytes));
    f.seek(e.value);
    if (readResult r = f.read(value); !r.ok()) return r.text();
    take(std::span<const std::uint8_t>(value));
    return "";
  }
  // A larger one grows a slice at a time as its bytes arrive (valueSlice),
  // so a length that a source only claims costs little memory.
  std::vector<std::uint8_t> large;
  for (std::uint64_t done = 0; done < bytes;) {
    const auto slice = static_cast<std::size_t>(valueSlice(done, bytes));
    large.resize(static_cast<std::size_t>(done) + slice);
    const readResult r = f.readAt(e.value + done, std::span(large).subspan(static_cast<std::size_t>(done)));
    if (r.kind == shortfall::system) return r.text();
    if (!r.ok()) return std::string(endOfFileText(done + r.got == 0 ? shortfall::endOfFile : shortfall::shortRead));
    done += slice;
  }
  take(std::span<const std::uint8_t>(large));
  return "";
}

}  // namespace

tiffValue<std::vector<std::uint16_t>> tiffReadShorts(imageFile& f, byteOrder order, const directoryEntry& e) {
  tiffValue<std::vector<std::uint16_t>> out;
  out.err = readValueBytes(f, order, e, valueKind::shorts, [&](std::span<const std::uint8_t> b) {
    out.value.reserve(b.size() / 2);
    for (std::size_t k = 0; k < b.size(); k += 2) out.value.push_back(load16(b, k, order));
  });
  if (!out.err.empty()) out.value.clear();
  return out;
}

tiffText tiffReadAscii(imageFile& f, byteOrder order, const directoryEntry& e) {
  tiffText out;
  out.err = readValueBytes(f, order, e, valueKind::text, [&](std::span<const std::uint8_t> b) {
    const auto end = std::find(b.begin(), b.end(), std::uint8_t{0});
    out.value.assign(b.begin(), end);
  });
  if (!out.err.empty()) out.value.clear();
  return out;
}

std::string tiffWhyNoValue(const imageFile& f, const directoryEntry& e, valueKind kind) {
  return whyNoValue(f, e, kind, planValue(f, e, kind));
}

std::string tiffWhyNotHeld(const imageFile& f, const directoryEntry& e, valueKind kind) {
  const valuePlan plan = planValue(f, e, kind);
  if (plan.source == valueSource::none) return whyNoValue(f, e, kind, plan);
  if (plan.source == valueSource::inFile && !f.holds(e.value, plan.bytes))
    return "its " + std::to_string(plan.bytes) + " bytes at offset " + std::to_string(e.value) +
           " lie past the bytes read";
  return "";
}

directoryEntry entryFrom(std::span<const std::uint8_t> table, std::size_t at, byteOrder order, bool big) {
  if (big)
    return {load16(table, at, order), load16(table, at + 2, order), load64(table, at + 4, order),
            load64(table, at + 12, order), 8};
  return {load16(table, at, order), load16(table, at + 2, order), load32(table, at + 4, order),
          load32(table, at + 8, order), 4};
}

namespace {

struct tiffHeader {
  byteOrder order = byteOrder::little;
  bool big = false;  // a BigTIFF: 64-bit offsets and counts, 20-byte entries
  std::uint64_t directory = 0;
  std::size_t entrySize() const { return big ? 20 : 12; }
};

// The header, or why the file has none. A BigTIFF is read only when asked
// for; otherwise it gives what it always has.
readFailure readHeader(imageFile& f, bool bigTiff, tiffHeader& header) {
  std::array<std::uint8_t, 16> head;
  if (readResult r = f.read(std::span(head).first(4)); !r.ok()) return r.failure();
  if (head[0] == 'I' && head[1] == 'I')
    header.order = byteOrder::little;
  else if (head[0] == 'M' && head[1] == 'M')
    header.order = byteOrder::big;
  else
    return {readError::notAnImage, "Not a TIFF"};
  const std::uint16_t version = load16(head, 2, header.order);
  if (version == 43 && bigTiff) {
    // The size of an offset (always 8), a 0, then the first directory's offset.
    if (readResult r = f.read(std::span(head).subspan(4, 12)); !r.ok()) return r.failure();
    if (load16(head, 4, header.order) != 8 || load16(head, 6, header.order) != 0)
      return {readError::damaged, "Invalid BigTIFF header"};
    header.big = true;
    header.directory = load64(head, 8, header.order);
    return {};
  }
  if (version != 42) return {version == 43 ? readError::bigTiff : readError::notAnImage, "Invalid TIFF magic"};
  if (readResult r = f.read(std::span(head).subspan(4, 4)); !r.ok()) return r.failure();
  header.directory = load32(head, 4, header.order);
  return {};
}

// No directory has more entries: TIFF's own count has 16 bits, and a
// BigTIFF's larger count is refused as a sign of damage, as libtiff does.
constexpr std::uint64_t maxEntries = 65535;

// The directory's entry table as far as the file holds it, in one read. A
// table of up to 32 entries, as most are, is held in place.
struct entryTable {
  entryTable() = default;
  entryTable(const entryTable&) = delete;  // bytes may point into the table itself
  entryTable& operator=(const entryTable&) = delete;

  std::uint64_t start = 0;
  std::size_t entries = 0;
  std::size_t entrySize = 12;
  bool big = false;
  std::span<std::uint8_t> bytes;
  readResult read;
  std::array<std::uint8_t, 32 * 20> inPlace;
  std::vector<std::uint8_t> large;
};

readFailure readTable(imageFile& f, const tiffHeader& header, entryTable& table) {
  f.seek(header.directory);
  std::array<std::uint8_t, 8> countBytes;
  const std::span<std::uint8_t> count = std::span(countBytes).first(header.big ? 8 : 2);
  if (readResult r = f.read(count); !r.ok()) return r.failure();
  const std::uint64_t entries = header.big ? load64(count, 0, header.order) : load16(count, 0, header.order);
  if (entries > maxEntries) return {readError::damaged, "TIFF directory of " + std::to_string(entries) + " entries"};
  table.entries = static_cast<std::size_t>(entries);
  table.entrySize = header.entrySize();
  table.big = header.big;
  table.start = f.position();
  const std::uint64_t present = f.size() > table.start ? f.size() - table.start : 0;
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(table.entries * table.entrySize, present));
  if (size <= table.inPlace.size()) {
    table.bytes = std::span(table.inPlace).first(size);
  } else {
    table.large.resize(size);
    table.bytes = table.large;
  }
  table.read = f.readAt(table.start, table.bytes);
  return {};
}

directoryEntry entryAt(const entryTable& table, std::size_t k, byteOrder order) {
  return entryFrom(table.bytes, k * table.entrySize, order, table.big);
}

// A field of the record, and how far into the table the entries that would
// give it a value reach.
struct field {
  std::uint16_t tag;
  std::optional<std::uint32_t>* size;  // where a size goes; or, for an array:
  std::string* text;                   // where its text goes,
  std::vector<double>* numbers;        // and its numbers too, when a caller wants them
  std::size_t yieldingEnd = 0;             // one past the last entry that would give a value
  directoryEntry last = {};                // that entry
};

// What each tag the reader reads is read as, and so where its value lies.
valueKind kindOf(std::uint16_t tag) {
  switch (tag) {
    case tagImageWidth:
    case tagImageLength: return valueKind::size;
    case tagGeoKeyDirectory: return valueKind::shorts;
    case tagGeoAsciiParams: return valueKind::text;
    default: return valueKind::numbers;
  }
}

bool yields(const imageFile& f, const directoryEntry& e) {
  return planField(f, e, kindOf(e.tag)).source != valueSource::none;
}

// Weighs every entry in file order, so a fault stops the reader where it
// stands and a table cut short fails where it ends. Returns nothing or why
// the table could not be read.
readFailure chooseEntries(const imageFile& f, const entryTable& table, byteOrder order, std::span<field> fields) {
  for (std::size_t k = 0; k < table.entries; ++k) {
    const std::size_t at = k * table.entrySize;
    if (table.read.got - std::min(table.read.got, at) < table.entrySize) {
      if (table.read.kind == shortfall::system) return table.read.failure();
      return endOfFileFailure(table.read.got <= at ? shortfall::endOfFile : shortfall::shortRead);
    }
    const std::uint16_t tag = load16(table.bytes, at, order);
    for (field& fl : fields) {
      if (fl.tag != tag) continue;
      const directoryEntry e = entryAt(table, k, order);
      if (!yields(f, e)) continue;
      fl.yieldingEnd = k + 1;
      fl.last = e;
    }
  }
  return {};
}

// Each field takes its value from the last of its entries that yields one.
// Only that one is decoded, so a file that names one large array many times
// costs one array; should its read fail, the one before it is read instead,
// as reading every entry in turn would have left it.
void decodeFields(imageFile& f, const entryTable& table, byteOrder order, std::span<field> fields) {
  for (field& fl : fields) {
    for (std::size_t k = fl.yieldingEnd; k-- > 0;) {
      // The last entry that yields was weighed already; one before it is
      // weighed only when the read of every later one has failed.
      const bool weighed = k + 1 == fl.yieldingEnd;
      const directoryEntry e = weighed ? fl.last : entryAt(table, k, order);
      if (!weighed && (e.tag != fl.tag || !yields(f, e))) continue;
      f.seek(table.start + (k + 1) * table.entrySize);
      if (fl.numbers) {
        // The numbers are wanted too: read and decoded once, the text made
        // from them, both from the very same entry.
        tiffFloats got = tiffReadFloatArray(f, order, e);
        if (got.value.empty()) continue;
        *fl.text = joinFloats(got.value);
        *fl.numbers = std::move(got.value);
        break;
      }
      if (fl.size) {
        if ((*fl.size = tiffReadScalar(f, order, e).value)) break;
        continue;
      }
      tiffText got = tiffReadFloatText(f, order, e);
      if (!got.value.empty()) {
        *fl.text = std::move(got.value);
        break;
      }
    }
  }
}

// Brings in, with one read, every value outside what is held that the
// fields (and, when wanted, the georeferencing) will read: from the first of
// them to the end of the last, so that a remote source is asked once more at
// most, never once a value. Which entry of a tag named twice is read is
// decided later; each is brought in. A value that cannot be read is left to
// the reader that meets it.
void prefetchValues(imageFile& f, const entryTable& table, byteOrder order, std::span<const field> fields,
                    bool georeferencing) {
  // A file held whole already, as most are from the first read on, needs nothing.
  if (f.holds(0, f.size())) return;
  std::uint64_t low = UINT64_MAX, high = 0;
  const std::size_t complete = std::min(table.entries, table.read.got / table.entrySize);
  for (std::size_t k = 0; k < complete; ++k) {
    const directoryEntry e = entryAt(table, k, order);
    const bool wanted = (georeferencing && isGeoTag(e.tag)) ||
                        std::any_of(fields.begin(), fields.end(), [&](const field& fl) { return fl.tag == e.tag; });
    if (!wanted) continue;
    const valuePlan plan = planValue(f, e, kindOf(e.tag));
    if (plan.source != valueSource::inFile || f.holds(e.value, plan.bytes)) continue;
    low = std::min(low, e.value);
    high = std::max(high, e.value + plan.bytes);
  }
  if (low < high) f.prefetch(low, high - low);
}

// The entries that carry georeferencing, in the directory's order.
std::vector<directoryEntry> geoEntries(const entryTable& table, byteOrder order) {
  std::vector<directoryEntry> found;
  for (std::size_t k = 0; k < table.entries; ++k) {
    const directoryEntry e = entryAt(table, k, order);
    if (isGeoTag(e.tag)) found.push_back(e);
  }
  return found;
}

// Every entry the table holds whole, in the directory's order.
std::vector<directoryEntry> allEntries(const entryTable& table, byteOrder order) {
  const std::size_t complete = std::min(table.entries, table.read.got / table.entrySize);
  std::vector<directoryEntry> found;
  found.reserve(complete);
  for (std::size_t k = 0; k < complete; ++k) found.push_back(entryAt(table, k, order));
  return found;
}

}  // namespace

imageMetadata readTIFF(const imageSource& source, imageNumbers* numbers, bool georeferencing, bool bigTiff,
                       imageStructure* structure) {
  // A directory past the first read (libtiff puts it after the image) is
  // fetched with room for the values around it, as the first read has.
  imageFile f(tiffFirstRead, tiffFirstRead);
  if (readFailure failed = f.open(source)) return failureRecord(std::move(failed));
  tiffHeader header;
  if (readFailure failed = readHeader(f, bigTiff, header)) return failureRecord(std::move(failed));
  entryTable table;
  if (readFailure failed = readTable(f, header, table)) return failureRecord(std::move(failed));

  imageMetadata m = failureRecord({});
  field fields[] = {{tagImageWidth, &m.width, nullptr, nullptr},
                    {tagImageLength, &m.height, nullptr, nullptr},
                    {tagModelPixelScale, nullptr, &m.pixelScale, numbers ? &numbers->pixelScale : nullptr},
                    {tagModelTiepoint, nullptr, &m.modelTiePoint, numbers ? &numbers->tiePoint : nullptr}};
  if (readFailure failed = chooseEntries(f, table, header.order, fields)) return failureRecord(std::move(failed));
  prefetchValues(f, table, header.order, fields, numbers && georeferencing);
  // A field no entry gave a value keeps its "N/A": a value's text is never blank.
  decodeFields(f, table, header.order, fields);
  if (numbers && georeferencing) readGeoreferencing(f, header.order, geoEntries(table, header.order), *numbers);
  if (structure) {
    const std::vector<directoryEntry> entries = allEntries(table, header.order);
    readTiffStructure(f, {header.order, header.big, header.big ? 16u : 8u, header.directory,
                          table.start + table.entries * table.entrySize, entries, m.width, m.height},
                      *structure);
  }
  // Values a failing source left unread are missing for its reason, not the
  // file's: a record that read as whole without them would say the image
  // has none. The image is that failure.
  if (f.failure()) {
    if (numbers) *numbers = {};
    if (structure) *structure = {};
    return failureRecord(f.failure());
  }
  return m;
}
