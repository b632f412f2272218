// The same TIFF laid out as a classic TIFF or as a BigTIFF, for tests that
// hold the two readings to each other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "readers/geotiff.h"
#include "support/builders.h"
#include "support/geoTiff.h"

/// An entry by what it holds: its value's own bytes, in the file's order.
/// Laid out, a value that fits in the entry's value field is held there;
/// any other goes after the directory, at the offset the entry names.
struct laidEntry {
  unsigned tag, type;
  std::uint64_t count;
  std::vector<std::uint8_t> value;
};

/// A TIFF with one directory of the entries, classic (big = false) or BigTIFF.
inline std::vector<std::uint8_t> tiffLaidOut(byteOrder order, bool big, const std::vector<laidEntry>& entries) {
  const std::size_t held = big ? 8 : 4;
  const std::uint64_t tailStart = big ? 16 + 8 + 20 * entries.size() + 8 : 8 + 2 + 12 * entries.size() + 4;
  bytesOf head(order), tail(order);
  head.text(order == byteOrder::little ? "II" : "MM");
  if (big)
    head.u16(43).u16(8).u16(0).u64(16).u64(entries.size());
  else
    head.u16(42).u32(8).u16(static_cast<unsigned>(entries.size()));
  for (const laidEntry& e : entries) {
    head.u16(e.tag).u16(e.type);
    big ? head.u64(e.count) : head.u32(static_cast<std::uint32_t>(e.count));
    if (e.value.size() <= held) {
      head.append(e.value).fill(held - e.value.size());
      continue;
    }
    const std::uint64_t at = tailStart + tail.size();
    big ? head.u64(at) : head.u32(static_cast<std::uint32_t>(at));
    tail.append(e.value);
  }
  big ? head.u64(0) : head.u32(0);
  return head.append(tail.bytes()).bytes();
}

/// The entries of a GeoTIFF with a size and the parts given, as geoTiffOf has them.
inline std::vector<laidEntry> geoEntriesOf(byteOrder order, unsigned width, unsigned height, const geoParts& p) {
  std::vector<laidEntry> entries = {{tagImageWidth, 3, 1, bytesOf(order).u16(width).bytes()},
                                    {tagImageLength, 4, 1, bytesOf(order).u32(height).bytes()}};
  const auto floats = [&](unsigned tag, const std::vector<double>& values) {
    if (values.empty()) return;
    bytesOf b(order);
    for (double v : values) b.f64(v);
    entries.push_back({tag, 12, values.size(), b.bytes()});
  };
  floats(tagModelPixelScale, p.pixelScale);
  floats(tagModelTiepoint, p.tiePoint);
  floats(tagModelTransformation, p.matrix);
  if (!p.directory.empty()) {
    bytesOf b(order);
    for (unsigned v : p.directory) b.u16(v);
    entries.push_back({tagGeoKeyDirectory, 3, p.directory.size(), b.bytes()});
  }
  floats(tagGeoDoubleParams, p.doubles);
  if (!p.ascii.empty()) entries.push_back({tagGeoAsciiParams, 2, p.ascii.size() + 1, bytesOf(order).text(p.ascii).u8(0).bytes()});
  return entries;
}
