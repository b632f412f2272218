// libFuzzer target: readTIFF decodes only the entry that wins each field. On
// any bytes its record, or its fault, must be what reading every entry in
// turn gives, the later value replacing the earlier whenever it yields one.
// Its GeoKeys must be what a plain decoding of the last key directory gives.
// Each input is read as a classic TIFF and with BigTIFF asked for; here the
// two layouts are told apart from the header alone. Every value the library's
// value readers give is held, entry by entry, to a plain decoding of the
// entry's own bytes, so that where a value is (in the entry or at its
// offset), LONG8 and the in-place rules of each layout are checked as well.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "readers/formats.h"
#include "readers/geotiff.h"
#include "readers/tiff.h"

namespace {

using bytes = std::span<const std::uint8_t>;

// An entry as the file holds it: its numbers, and the value field's own
// bytes (4 in a classic TIFF, 8 in a BigTIFF), for the plain decodings.
struct rawEntry {
  directoryEntry entry;
  std::array<std::uint8_t, 8> field{};
  std::size_t fieldSize = 4;
  bool big = false;
};

rawEntry rawEntryOf(bytes e, byteOrder order, bool big) {
  rawEntry r;
  r.big = big;
  r.fieldSize = big ? 8 : 4;
  const std::uint16_t tag = load16(e, 0, order), type = load16(e, 2, order);
  if (big)
    r.entry = {tag, type, load64(e, 4, order), load64(e, 12, order), 8};
  else
    r.entry = {tag, type, load32(e, 4, order), load32(e, 8, order), 4};
  std::copy_n(e.begin() + (big ? 12 : 8), r.fieldSize, r.field.begin());
  return r;
}

// The value's bytes, wherever the plain rule puts them, or none: held in the
// entry when inEntry, else the whole of it at its offset, inside the file.
std::optional<bytes> valueAt(bytes file, const rawEntry& r, std::uint64_t size, bool inEntry) {
  if (inEntry) return bytes(r.field.data(), static_cast<std::size_t>(size));
  const std::uint64_t at = r.entry.value;
  if (at > file.size() || file.size() - at < size) return std::nullopt;
  return file.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(size));
}

// The value's bytes when its count times its element size has 64 bits, or none.
std::optional<std::uint64_t> byteCount(const rawEntry& r, std::uint64_t element) {
  if (r.entry.count > UINT64_MAX / element) return std::nullopt;
  return r.entry.count * element;
}

// A size: the first element of a SHORT or LONG, or in a BigTIFF of a LONG8
// whose value has 32 bits. A classic TIFF holds only a single element in
// its entry; a BigTIFF any value of up to 8 bytes.
std::optional<std::uint32_t> plainScalar(bytes file, byteOrder order, const rawEntry& r) {
  const std::uint16_t type = r.entry.type;
  const std::uint64_t element = type == tiffShort ? 2 : type == tiffLong ? 4 : type == tiffLong8 && r.big ? 8 : 0;
  if (element == 0 || r.entry.count == 0) return std::nullopt;
  const std::optional<std::uint64_t> size = byteCount(r, element);
  if (!size) return std::nullopt;
  const bool inEntry = r.big ? *size <= 8 : r.entry.count == 1;
  const std::optional<bytes> v = valueAt(file, r, inEntry ? element : *size, inEntry);
  if (!v) return std::nullopt;
  if (element == 2) return load16(*v, 0, order);
  if (element == 4) return load32(*v, 0, order);
  const std::uint64_t wide = load64(*v, 0, order);
  if (wide > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(wide);
}

// Every number of a RATIONAL or DOUBLE value, as bits. bounded: a value of
// maxDeclaredBytes or more gives none (the georeferencing's rule; the
// record's fields fault on one first, in the library's own reader).
std::optional<std::vector<std::uint64_t>> plainFloats(bytes file, byteOrder order, const rawEntry& r) {
  if ((r.entry.type != tiffRational && r.entry.type != tiffDouble) || r.entry.count == 0) return std::nullopt;
  const std::optional<std::uint64_t> size = byteCount(r, 8);
  if (!size || *size >= maxDeclaredBytes) return std::nullopt;
  const std::optional<bytes> v = valueAt(file, r, *size, *size <= r.fieldSize);
  if (!v) return std::nullopt;
  std::vector<std::uint64_t> out;
  for (std::size_t k = 0; k < v->size(); k += 8) {
    if (r.entry.type == tiffRational) {
      const std::uint32_t numerator = load32(*v, k, order), denominator = load32(*v, k + 4, order);
      out.push_back(std::bit_cast<std::uint64_t>(denominator == 0 ? 0.0 : static_cast<double>(numerator) / denominator));
    } else {
      out.push_back(load64(*v, k, order));
    }
  }
  return out;
}

// Every SHORT of a value; in either layout held in the entry when it fits.
std::optional<std::vector<std::uint16_t>> plainShorts(bytes file, byteOrder order, const rawEntry& r) {
  if (r.entry.type != tiffShort || r.entry.count == 0) return std::nullopt;
  const std::optional<std::uint64_t> size = byteCount(r, 2);
  if (!size || *size >= maxDeclaredBytes) return std::nullopt;
  const std::optional<bytes> v = valueAt(file, r, *size, *size <= r.fieldSize);
  if (!v) return std::nullopt;
  std::vector<std::uint16_t> out;
  for (std::size_t k = 0; k < v->size(); k += 2) out.push_back(load16(*v, k, order));
  return out;
}

std::vector<std::uint64_t> bitsOf(std::span<const double> values) {
  std::vector<std::uint64_t> out;
  for (double v : values) out.push_back(std::bit_cast<std::uint64_t>(v));
  return out;
}

// What the plain decoding keeps of each key: its id, where its value is, its
// count, and its numbers (SHORT or DOUBLE) when they lie inside their array,
// as bits, so that a NaN equals itself.
struct plainKey {
  std::uint16_t id, location, count;
  std::vector<std::uint64_t> numbers;
  bool operator==(const plainKey&) const = default;
};

struct decoded {
  imageMetadata record;
  std::vector<plainKey> keys;
  bool operator==(const decoded&) const = default;
};

// Every key the last directory entry of each key tag gives, one SHORT at a time.
std::vector<plainKey> plainKeys(bytes file, byteOrder order, const std::optional<rawEntry>& dir,
                                const std::optional<rawEntry>& params) {
  std::vector<plainKey> keys;
  if (!dir) return keys;
  const std::vector<std::uint16_t> d = plainShorts(file, order, *dir).value_or(std::vector<std::uint16_t>{});
  if (d.size() < 4 || d[0] != 1) return keys;
  std::vector<std::uint64_t> doubles;
  if (params) doubles = plainFloats(file, order, *params).value_or(std::vector<std::uint64_t>{});
  for (std::size_t k = 0; k < d[3] && 4 + 4 * k + 3 < d.size(); ++k) {
    const std::uint16_t* key = &d[4 + 4 * k];
    plainKey p{key[0], key[1], key[2], {}};
    if (p.location == 0) p.numbers.push_back(std::bit_cast<std::uint64_t>(static_cast<double>(key[3])));
    for (std::size_t j = 0; p.location == tagGeoKeyDirectory && key[3] + std::size_t{p.count} <= d.size() && j < p.count; ++j)
      p.numbers.push_back(std::bit_cast<std::uint64_t>(static_cast<double>(d[key[3] + j])));
    for (std::size_t j = 0; p.location == tagGeoDoubleParams && key[3] + std::size_t{p.count} <= doubles.size() && j < p.count; ++j)
      p.numbers.push_back(doubles[key[3] + j]);
    keys.push_back(p);
  }
  return keys;
}

decoded failed(readFailure why) { return {.record = failureRecord(std::move(why))}; }

decoded everyEntryInTurn(bytes file, bool bigTiff) {
  const imageSource source = imageSource::fromMemory("input.tif", file);
  imageFile f;
  if (readFailure why = f.open(source)) return failed(std::move(why));
  std::array<std::uint8_t, 16> head;
  if (readResult r = f.read(std::span(head).first(4)); !r.ok()) return failed(r.failure());
  const byteOrder order = head[0] == 'I' && head[1] == 'I' ? byteOrder::little : byteOrder::big;
  if (!(head[0] == 'I' && head[1] == 'I') && !(head[0] == 'M' && head[1] == 'M')) return failed({readError::notAnImage, "Not a TIFF"});
  const std::uint16_t version = load16(head, 2, order);
  const bool big = version == 43 && bigTiff;
  if (version != 42 && !big) return failed({version == 43 ? readError::bigTiff : readError::notAnImage, "Invalid TIFF magic"});
  // A BigTIFF's header: the size of an offset (8), a 0, the directory's 64-bit offset.
  if (readResult r = f.read(std::span(head).subspan(4, big ? 12 : 4)); !r.ok()) return failed(r.failure());
  if (big && (load16(head, 4, order) != 8 || load16(head, 6, order) != 0)) return failed({readError::damaged, "Invalid BigTIFF header"});
  f.seek(big ? load64(head, 8, order) : load32(head, 4, order));
  std::array<std::uint8_t, 8> countBytes;
  const std::span<std::uint8_t> countField = std::span(countBytes).first(big ? 8 : 2);
  if (readResult r = f.read(countField); !r.ok()) return failed(r.failure());
  const std::uint64_t n = big ? load64(countField, 0, order) : load16(countField, 0, order);
  if (n > 65535) return failed({readError::damaged, "TIFF directory of " + std::to_string(n) + " entries"});
  imageMetadata m = failureRecord({});
  std::optional<rawEntry> keyDirectory, doubleParams;
  for (std::uint64_t k = 0; k < n; ++k) {
    std::array<std::uint8_t, 20> bytesRead;
    const std::span<std::uint8_t> e = std::span(bytesRead).first(big ? 20 : 12);
    if (readResult r = f.read(e); !r.ok()) return failed(r.failure());
    const rawEntry raw = rawEntryOf(e, order, big);
    const std::uint16_t tag = raw.entry.tag;
    if (tag == tagGeoKeyDirectory) keyDirectory = raw;
    if (tag == tagGeoDoubleParams) doubleParams = raw;
    if (tag == tagImageWidth || tag == tagImageLength) {
      // The library's reader first, so that its faults stay where they were.
      const std::optional<std::uint32_t> size = tiffReadScalar(f, order, raw.entry).value;
      if (size != plainScalar(file, order, raw)) __builtin_trap();
      if (size) (tag == tagImageWidth ? m.width : m.height) = size;
    } else if (tag == tagModelPixelScale || tag == tagModelTiepoint) {
      const tiffFloats v = tiffReadFloatArray(f, order, raw.entry);
      const std::optional<std::vector<std::uint64_t>> plain = plainFloats(file, order, raw);
      if (bitsOf(v.value) != plain.value_or(std::vector<std::uint64_t>{})) __builtin_trap();
      if (!v.value.empty()) (tag == tagModelPixelScale ? m.pixelScale : m.modelTiePoint) = joinFloats(v.value);
    }
  }
  return {m, plainKeys(file, order, keyDirectory, doubleParams)};
}

decoded decodedOnce(bytes file, bool bigTiff) {
  imageNumbers numbers;
  decoded got{.record = readTIFF(imageSource::fromMemory("input.tif", file), &numbers, true, bigTiff)};
  for (const geoKey& k : numbers.keys)
    got.keys.push_back({k.id, k.location, k.count, bitsOf(numbers.numbersOf(k))});
  return got;
}

std::optional<decoded> guarded(decoded (*read)(bytes, bool), bytes file, bool bigTiff) {
  try {
    return read(file, bigTiff);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const bytes file(data, size);
  for (const bool bigTiff : {false, true}) {
    const auto once = guarded(decodedOnce, file, bigTiff);
    const auto inTurn = guarded(everyEntryInTurn, file, bigTiff);
    if (once.has_value() != inTurn.has_value()) __builtin_trap();
    if (once && *once != *inTurn) __builtin_trap();
  }
  return 0;
}
