#include "readers/numberText.h"

#include <bit>

char* fixedSixExact(double v, char* at) {
  __extension__ typedef unsigned __int128 wide;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
  const int biased = static_cast<int>(bits >> 52 & 0x7FF);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  const std::uint64_t m = biased == 0 ? fraction : fraction | std::uint64_t{1} << 52;
  const int shift = biased == 0 ? 1074 : 1075 - biased;  // v = m / 2^shift
  if (shift < 10) return nullptr;
  // m * 10^6 < 2^73: from a shift of 74 on, the quotient is 0 and the rest under one half.
  std::uint64_t q = 0;
  if (shift < 74) {
    const wide scaled = static_cast<wide>(m) * 1000000u;
    const wide rest = scaled & ((static_cast<wide>(1) << shift) - 1), half = static_cast<wide>(1) << (shift - 1);
    q = static_cast<std::uint64_t>(scaled >> shift);  // below 2^63, as the shift is at least 10
    if (rest > half || (rest == half && (q & 1))) ++q;
  }
  if (bits >> 63) *at++ = '-';
  at = std::to_chars(at, at + 20, q / 1000000u).ptr;
  *at++ = '.';
  std::uint32_t decimals = static_cast<std::uint32_t>(q % 1000000u);
  for (int k = 5; k >= 0; --k, decimals /= 10) at[k] = static_cast<char>('0' + decimals % 10);
  return at + 6;
}
