// libFuzzer target: readTIFF decodes only the entry that wins each field. On
// any bytes its record, or its fault, must be what reading every entry in
// turn gives, the later value replacing the earlier whenever it yields one.
// Its GeoKeys must be what a plain decoding of the last key directory gives.
#include <array>
#include <bit>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "readers/formats.h"
#include "readers/geotiff.h"
#include "readers/tiff.h"

namespace {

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
std::vector<plainKey> plainKeys(imageFile& f, byteOrder order, const std::optional<directoryEntry>& dir,
                                const std::optional<directoryEntry>& params) {
  std::vector<plainKey> keys;
  if (!dir) return keys;
  const std::vector<std::uint16_t> d = tiffReadShorts(f, order, *dir).value;
  if (d.size() < 4 || d[0] != 1) return keys;
  std::vector<double> doubles;
  if (params && tiffWhyNoValue(f, *params, tiffDouble).empty())
    doubles = tiffReadFloatArray(f, order, *params).value;
  for (std::size_t k = 0; k < d[3] && 4 + 4 * k + 3 < d.size(); ++k) {
    const std::uint16_t* key = &d[4 + 4 * k];
    plainKey p{key[0], key[1], key[2], {}};
    const auto take = [&p](double v) { p.numbers.push_back(std::bit_cast<std::uint64_t>(v)); };
    if (p.location == 0) take(key[3]);
    for (std::size_t j = 0; p.location == tagGeoKeyDirectory && key[3] + std::size_t{p.count} <= d.size() && j < p.count; ++j)
      take(d[key[3] + j]);
    for (std::size_t j = 0; p.location == tagGeoDoubleParams && key[3] + std::size_t{p.count} <= doubles.size() && j < p.count; ++j)
      take(doubles[key[3] + j]);
    keys.push_back(p);
  }
  return keys;
}

decoded everyEntryInTurn(const imageSource& source) {
  imageFile f;
  if (readFailure failed = f.open(source)) return {.record = failureRecord(std::move(failed))};
  std::array<std::uint8_t, 8> head;
  if (readResult r = f.read(std::span(head).first(4)); !r.ok()) return {.record = failureRecord(r.failure())};
  const byteOrder order = head[0] == 'I' && head[1] == 'I' ? byteOrder::little : byteOrder::big;
  if (!(head[0] == 'I' && head[1] == 'I') && !(head[0] == 'M' && head[1] == 'M')) return {.record = failureRecord({readError::notAnImage, "Not a TIFF"})};
  if (const std::uint16_t version = load16(head, 2, order); version != 42)
    return {.record = failureRecord({version == 43 ? readError::bigTiff : readError::notAnImage, "Invalid TIFF magic"})};
  if (readResult r = f.read(std::span(head).subspan(4)); !r.ok()) return {.record = failureRecord(r.failure())};
  f.seek(load32(head, 4, order));
  std::array<std::uint8_t, 2> countBytes;
  if (readResult r = f.read(countBytes); !r.ok()) return {.record = failureRecord(r.failure())};
  imageMetadata m = failureRecord({});
  std::optional<directoryEntry> keyDirectory, doubleParams;
  for (unsigned k = 0, n = load16(countBytes, 0, order); k < n; ++k) {
    std::array<std::uint8_t, 12> e;
    if (readResult r = f.read(e); !r.ok()) return {.record = failureRecord(r.failure())};
    const std::uint16_t tag = load16(e, 0, order), type = load16(e, 2, order);
    const std::uint32_t count = load32(e, 4, order), value = load32(e, 8, order);
    if (tag == tagGeoKeyDirectory) keyDirectory = directoryEntry{tag, type, count, value};
    if (tag == tagGeoDoubleParams) doubleParams = directoryEntry{tag, type, count, value};
    if (tag == tagImageWidth || tag == tagImageLength) {
      if (const auto size = tiffReadScalar(f, order, {tag, type, count, value}).value)
        (tag == tagImageWidth ? m.width : m.height) = size;
    } else if (tag == tagModelPixelScale || tag == tagModelTiepoint) {
      const tiffFloats v = tiffReadFloatArray(f, order, {tag, type, count, value});
      if (!v.value.empty()) (tag == tagModelPixelScale ? m.pixelScale : m.modelTiePoint) = joinFloats(v.value);
    }
  }
  return {m, plainKeys(f, order, keyDirectory, doubleParams)};
}

decoded decodedOnce(const imageSource& source) {
  imageNumbers numbers;
  decoded got{.record = readTIFF(source, &numbers, true)};
  for (const geoKey& k : numbers.keys) {
    got.keys.push_back({k.id, k.location, k.count, {}});
    for (double v : numbers.numbersOf(k)) got.keys.back().numbers.push_back(std::bit_cast<std::uint64_t>(v));
  }
  return got;
}

std::optional<decoded> guarded(decoded (*read)(const imageSource&), const imageSource& source) {
  try {
    return read(source);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const imageSource source = imageSource::fromMemory("input.tif", {data, size});
  const auto once = guarded(decodedOnce, source);
  const auto inTurn = guarded(everyEntryInTurn, source);
  if (once.has_value() != inTurn.has_value()) __builtin_trap();
  if (once && *once != *inTurn) __builtin_trap();
  return 0;
}
