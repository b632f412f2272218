// Byte order and bounds-checked loads of unsigned numbers from byte buffers.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>

enum class byteOrder { little, big };

/// A value or chunk this large or larger, as a file declares it, is never real:
/// the readers refuse it as a fault before anything is read or allocated.
inline constexpr std::uint64_t maxDeclaredBytes = std::uint64_t{1} << 31;
/// A TIFF value read whole (numbers, SHORTs, a text) of this many bytes or
/// more is refused too, before a byte of it is read: it would cost its size
/// several times over (its bytes, its numbers, its text, a JSON of it), and
/// no real file comes near (64 MiB is 8 million numbers, over a million tie
/// points; real files hold thousands at most). A size reads one element.
inline constexpr std::uint64_t maxHeldValueBytes = std::uint64_t{64} << 20;

namespace detail {
inline void checkInside(std::span<const std::uint8_t> b, std::size_t at, std::size_t n) {
  if (at > b.size() || b.size() - at < n) throw std::out_of_range("load past the end of a buffer");
}
}  // namespace detail

// Plain shifts, one branch per byte order: g++ -O2 makes each of these one
// load, and a bswap where the order is not the machine's.

/// The two bytes at b[at] as an unsigned number; throws if they aren't inside b.
inline std::uint16_t load16(std::span<const std::uint8_t> b, std::size_t at, byteOrder order) {
  detail::checkInside(b, at, 2);
  const std::uint8_t* p = b.data() + at;
  if (order == byteOrder::little) return static_cast<std::uint16_t>(p[0] | p[1] << 8);
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

/// The four bytes at b[at] as an unsigned number; throws if they aren't inside b.
inline std::uint32_t load32(std::span<const std::uint8_t> b, std::size_t at, byteOrder order) {
  detail::checkInside(b, at, 4);
  const std::uint8_t* p = b.data() + at;
  if (order == byteOrder::little)
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

/// The eight bytes at b[at] as an unsigned number; throws if they aren't inside b.
inline std::uint64_t load64(std::span<const std::uint8_t> b, std::size_t at, byteOrder order) {
  detail::checkInside(b, at, 8);
  const std::uint8_t* p = b.data() + at;
  const auto byte = [p](int k) { return std::uint64_t{p[k]}; };
  if (order == byteOrder::little)
    return byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24 | byte(4) << 32 | byte(5) << 40 | byte(6) << 48 |
           byte(7) << 56;
  return byte(0) << 56 | byte(1) << 48 | byte(2) << 40 | byte(3) << 32 | byte(4) << 24 | byte(5) << 16 | byte(6) << 8 |
         byte(7);
}
