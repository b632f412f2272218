// Byte order and bounds-checked loads of unsigned numbers from byte buffers.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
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

/// The sizeof(unsigned_t) bytes at b[at] as an unsigned number; throws if they aren't inside b.
template <class unsigned_t>
inline unsigned_t load(std::span<const std::uint8_t> b, std::size_t at, byteOrder order) {
  detail::checkInside(b, at, sizeof(unsigned_t));
  unsigned_t v;
  std::memcpy(&v, b.data() + at, sizeof v);
  if ((order == byteOrder::little) == (std::endian::native == std::endian::little)) return v;
  if constexpr (sizeof v == 2) return static_cast<unsigned_t>(__builtin_bswap16(v));
  if constexpr (sizeof v == 4) return __builtin_bswap32(v);
  if constexpr (sizeof v == 8) return __builtin_bswap64(v);
}

inline std::uint16_t load16(std::span<const std::uint8_t> b, std::size_t at, byteOrder order) {
  return load<std::uint16_t>(b, at, order);
}
inline std::uint32_t load32(std::span<const std::uint8_t> b, std::size_t at, byteOrder order) {
  return load<std::uint32_t>(b, at, order);
}
inline std::uint64_t load64(std::span<const std::uint8_t> b, std::size_t at, byteOrder order) {
  return load<std::uint64_t>(b, at, order);
}
