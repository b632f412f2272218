// libFuzzer target: readTIFF decodes only the entry that wins each field. On
// any bytes its record, or its fault, must be what reading every entry in
// turn gives, the later value replacing the earlier whenever it yields one.
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "readers/formats.h"
#include "readers/tiff.h"

namespace {

imageMetadata everyEntryInTurn(const imageSource& source) {
  imageFile f;
  if (std::string err = f.open(source); !err.empty()) return failureRecord(err);
  std::array<std::uint8_t, 8> head;
  if (readResult r = f.read(std::span(head).first(4)); !r.ok()) return failureRecord(r.text());
  const byteOrder order = head[0] == 'I' && head[1] == 'I' ? byteOrder::little : byteOrder::big;
  if (!(head[0] == 'I' && head[1] == 'I') && !(head[0] == 'M' && head[1] == 'M')) return failureRecord("Not a TIFF");
  if (load16(head, 2, order) != 42) return failureRecord("Invalid TIFF magic");
  if (readResult r = f.read(std::span(head).subspan(4)); !r.ok()) return failureRecord(r.text());
  f.seek(load32(head, 4, order));
  std::array<std::uint8_t, 2> countBytes;
  if (readResult r = f.read(countBytes); !r.ok()) return failureRecord(r.text());
  imageMetadata m = failureRecord("");
  for (unsigned k = 0, n = load16(countBytes, 0, order); k < n; ++k) {
    std::array<std::uint8_t, 12> e;
    if (readResult r = f.read(e); !r.ok()) return failureRecord(r.text());
    const std::uint16_t tag = load16(e, 0, order), type = load16(e, 2, order);
    const std::uint32_t count = load32(e, 4, order), value = load32(e, 8, order);
    if (tag == tagImageWidth || tag == tagImageLength) {
      tiffText s = tiffReadScalar(f, order, type, count, value);
      if (!s.value.empty()) (tag == tagImageWidth ? m.imageWidth : m.imageHeight) = s.value;
    } else if (tag == tagModelPixelScale || tag == tagModelTiepoint) {
      const tiffFloats v = tiffReadFloatArray(f, order, type, count, value);
      if (!v.value.empty()) (tag == tagModelPixelScale ? m.pixelScale : m.modelTiePoint) = joinFloats(v.value);
    }
  }
  return m;
}

std::optional<imageMetadata> guarded(imageMetadata (*read)(const imageSource&), const imageSource& source) {
  try {
    return read(source);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const imageSource source = imageSource::fromMemory("input.tif", {data, size});
  const auto decodedOnce = guarded([](const imageSource& s) { return readTIFF(s); }, source);
  const auto inTurn = guarded(everyEntryInTurn, source);
  if (decodedOnce.has_value() != inTurn.has_value()) __builtin_trap();
  if (decodedOnce && *decodedOnce != *inTurn) __builtin_trap();
  return 0;
}
