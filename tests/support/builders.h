// Tiny builders for image files in tests: raw bytes in either byte order, TIFF
// directories, JPEG marker streams and PNG chunks.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "readers/bytes.h"

/// Bytes appended in order, numbers in the given byte order.
class bytesOf {
 public:
  explicit bytesOf(byteOrder order = byteOrder::big) : order_(order) {}
  bytesOf& u8(unsigned v) {
    b_.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  bytesOf& u16(unsigned v) { return number(v, 2); }
  bytesOf& u32(std::uint32_t v) { return number(v, 4); }
  bytesOf& u64(std::uint64_t v) { return number(v, 8); }
  bytesOf& f64(double v) { return u64(std::bit_cast<std::uint64_t>(v)); }
  bytesOf& text(const std::string& s) {
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
  }
  bytesOf& raw(std::initializer_list<unsigned> bytes) {
    for (unsigned v : bytes) u8(v);
    return *this;
  }
  bytesOf& append(const std::vector<std::uint8_t>& bytes) {
    b_.insert(b_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  bytesOf& fill(std::size_t n, unsigned v = 0) {
    b_.insert(b_.end(), n, static_cast<std::uint8_t>(v));
    return *this;
  }
  std::size_t size() const { return b_.size(); }
  std::vector<std::uint8_t> bytes() const { return b_; }

 private:
  bytesOf& number(std::uint64_t v, int n) {
    for (int k = 0; k < n; ++k) {
      const int shift = order_ == byteOrder::little ? 8 * k : 8 * (n - 1 - k);
      b_.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    return *this;
  }
  byteOrder order_;
  std::vector<std::uint8_t> b_;
};

/// One TIFF directory entry; value is the entry's last four bytes as written.
struct tiffEntry {
  unsigned tag, type;
  std::uint32_t count;
  std::vector<std::uint8_t> value;  // exactly four bytes
};

inline std::vector<std::uint8_t> valueBytes(byteOrder order, std::uint32_t v) { return bytesOf(order).u32(v).bytes(); }

/// A TIFF with its first directory at offset 8 holding the entries, then `tail`
/// (values that entries point at, from offset 8 + 2 + 12n + 4).
inline std::vector<std::uint8_t> tiffOf(byteOrder order, const std::vector<tiffEntry>& entries,
                                        const std::vector<std::uint8_t>& tail = {}, unsigned declared = ~0u) {
  bytesOf b(order);
  b.text(order == byteOrder::little ? "II" : "MM").u16(42).u32(8);
  b.u16(declared == ~0u ? static_cast<unsigned>(entries.size()) : declared);
  for (const tiffEntry& e : entries) b.u16(e.tag).u16(e.type).u32(e.count).append(e.value);
  b.u32(0);
  return b.append(tail).bytes();
}

/// Where tiffOf puts the tail for n entries.
inline std::uint32_t tiffTailOffset(std::size_t entries) { return static_cast<std::uint32_t>(8 + 2 + 12 * entries + 4); }

/// A JPEG segment: FF, code, then big-endian length and payload.
inline std::vector<std::uint8_t> jpegSegment(unsigned code, const std::vector<std::uint8_t>& payload) {
  return bytesOf().u8(0xFF).u8(code).u16(static_cast<unsigned>(payload.size() + 2)).append(payload).bytes();
}

/// A frame header segment (SOFn) for a width and height with three components.
inline std::vector<std::uint8_t> jpegFrame(unsigned code, unsigned width, unsigned height) {
  return jpegSegment(code, bytesOf().u8(8).u16(height).u16(width).u8(3).raw({1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}).bytes());
}

/// A small but well-formed JPEG stream: SOI, APP0, DQT, the frame, DHT, SOS, a little data, EOI.
inline std::vector<std::uint8_t> jpegOf(unsigned width, unsigned height, unsigned frameCode = 0xC0,
                                        const std::vector<std::uint8_t>& beforeFrame = {}) {
  return bytesOf()
      .raw({0xFF, 0xD8})
      .append(jpegSegment(0xE0, bytesOf().text("JFIF").raw({0, 1, 1, 0, 0, 1, 0, 1, 0, 0}).bytes()))
      .append(beforeFrame)
      .append(jpegSegment(0xDB, bytesOf().u8(0).fill(64, 1).bytes()))
      .append(jpegFrame(frameCode, width, height))
      .append(jpegSegment(0xC4, bytesOf().u8(0).fill(16, 0).bytes()))
      .append(jpegSegment(0xDA, bytesOf().u8(1).raw({1, 0}).raw({0, 63, 0}).bytes()))
      .raw({0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD9})
      .bytes();
}

/// The PNG signature and a first chunk of the given type and declared length,
/// followed by data (which may be shorter than declared) and nothing else.
inline std::vector<std::uint8_t> pngChunkFile(const std::string& type, std::uint32_t length,
                                              const std::vector<std::uint8_t>& data) {
  return bytesOf().raw({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}).u32(length).text(type).append(data).bytes();
}

/// A PNG that starts right: signature, IHDR of 13 bytes with its CRC bytes (not checked), IEND.
inline std::vector<std::uint8_t> pngOf(std::uint32_t width, std::uint32_t height) {
  const auto ihdr = bytesOf().u32(width).u32(height).raw({8, 2, 0, 0, 0}).bytes();
  return bytesOf()
      .append(pngChunkFile("IHDR", 13, ihdr))
      .u32(0x12345678)
      .u32(0)
      .text("IEND")
      .u32(0xAE426082)
      .bytes();
}
