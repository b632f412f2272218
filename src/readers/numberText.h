// The numbers of the report's texts: each as "%.6f" writes it, exactly and
// fast, for the tie point's and pixel scale's lists.
#pragma once

#include <array>
#include <cstdint>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

// v as "%.6f" writes it, for |v| below 2^43: v is m / 2^shift with m below
// 2^53, so v * 10^6 is m * 10^6 / 2^shift, an exact quotient in 128-bit
// integers, rounded half to even as printf rounds. Returns the end of the
// text, or null for a larger |v| (to_chars takes it). Tie points and pixel
// scales are in range, and to_chars costs several times as much for them:
// with to_chars alone a GeoTIFF of nine numbers costs 1,945 instructions more
// (callgrind, 2,000 GeoTIFFs with -o: 8,838 against 10,783 per image).
char* fixedSixExact(double v, char* at);

// The one way a list of numbers is written: each as "%.6f" writes it, one
// blank between each two. 309 integer digits for the largest double, a sign,
// a point and six decimals fit in the buffer.
class numberList {
 public:
  /// The text number v adds to a list that has count numbers so far.
  std::string_view next(double v, std::uint64_t count) {
    char* at = buf_.data();
    if (count > 0) *at++ = ' ';
    if (std::isnan(v)) return append(at, "NaN");
    if (std::isinf(v)) return append(at, v < 0 ? "-Inf" : "+Inf");
    char* end = fixedSixExact(v, at);
    if (!end) end = std::to_chars(at, buf_.data() + buf_.size(), v, std::chars_format::fixed, 6).ptr;
    return {buf_.data(), static_cast<std::size_t>(end - buf_.data())};
  }

 private:
  std::string_view append(char* at, std::string_view word) {
    std::copy(word.begin(), word.end(), at);
    return {buf_.data(), static_cast<std::size_t>(at - buf_.data()) + word.size()};
  }
  std::array<char, 331> buf_;
};
