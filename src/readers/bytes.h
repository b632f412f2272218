// Byte order and bounds-checked loads of unsigned numbers from byte buffers.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>

enum class byteOrder { little, big };

/// A value or chunk this large or larger, as a file declares it, is never real:
/// the readers refuse it as a fault before anything is read or allocated.
inline constexpr std::uint64_t maxDeclaredBytes = std::uint64_t{1} << 31;

namespace detail {
inline void checkInside(std::span<const std::uint8_t> b, std::size_t at, std::size_t n) {
  if (at > b.size() || b.size() - at < n) throw std::out_of_range("load past the end of a buffer");
}
}  // namespace detail

/// The two bytes at b[at] as an unsigned number; throws if they aren't inside b.
inline std::uint16_t load16(std::span<const std::uint8_t> b, std::size_t at, byteOrder order) {
  detail::checkInside(b, at, 2);
  const unsigned b0 = b[at], b1 = b[at + 1];
  return static_cast<std::uint16_t>(order == byteOrder::little ? b0 | b1 << 8 : b0 << 8 | b1);
}

inline std::uint32_t load32(std::span<const std::uint8_t> b, std::size_t at, byteOrder order) {
  detail::checkInside(b, at, 4);
  const std::uint32_t lo = load16(b, at, order), hi = load16(b, at + 2, order);
  return order == byteOrder::little ? lo | hi << 16 : lo << 16 | hi;
}

inline std::uint64_t load64(std::span<const std::uint8_t> b, std::size_t at, byteOrder order) {
  detail::checkInside(b, at, 8);
  const std::uint64_t lo = load32(b, at, order), hi = load32(b, at + 4, order);
  return order == byteOrder::little ? lo | hi << 32 : lo << 32 | hi;
}
