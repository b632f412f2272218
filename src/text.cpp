/*
 * Converts text between UTF-8, UTF-16 and Windows-1253, lowers its case and quotes it for display.
 * The functions that read UTF-8 share one strict decoder, which reports a bad sequence as a single
 * invalid byte, so each loop moves on by the decoded length and cannot stall. Lookups for case,
 * printability and the code page are binary searches over the included tables, which therefore
 * have to stay sorted. No state is kept between calls.
 */
#include "text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace text {
namespace {

// Both ends are inclusive. isPrintable needs its ranges ascending and without overlap.
struct codeRange {
  char32_t first, last;
};
// findMapping needs its entries ascending by from.
struct codeMapping {
  char32_t from, to;
};

#include "text_tables.inc"

constexpr char hexDigits[] = "0123456789abcdef";

// Writes exactly digits digits, highest first: 0x1F with 2 takes shifts 4 and 0 and gives "1f".
// Higher bits of value are dropped.
void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hexDigits[value >> shift & 0xF];
}

const codeMapping* findMapping(const codeMapping* first, const codeMapping* last, char32_t cp) {
  const codeMapping* m =
      std::lower_bound(first, last, cp, [](const codeMapping& e, char32_t c) { return e.from < c; });
  // lower_bound stops at the first entry not below cp, which may be a later one or the end, so
  // equality is checked here.
  return m != last && m->from == cp ? m : nullptr;
}

// One decoded character: its code point and how many bytes it took. An
// invalid sequence decodes as one byte with valid false.
struct decoded {
  char32_t cp;
  std::size_t length;
  bool valid;
};


// Decodes the character at s[at]; at must be inside s.
decoded decodeUtf8(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned b0 = byte(at);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t length;
  char32_t cp;
  char32_t min;
  // 0xC0 and 0xC1 could only begin overlong forms, and 0xF5 upwards only values above U+10FFFF, so
  // neither is a lead byte here.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  // A sequence cut off by the end of s is invalid; this check keeps the loop below inside s.
  if (s.size() - at < length) return {0xFFFD, 1, false};
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned b = byte(at + k);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1, false};
    // Each continuation byte adds six bits: CE B1 starts as 0x0E and becomes 0x380 | 0x31 =
    // U+03B1.
    cp = cp << 6 | (b & 0x3F);
  }
  // min catches overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1, false};
  return {cp, length, true};
}

// True for the general categories L, M, N, P, S, and for U+0020.
bool isPrintable(char32_t cp) {
  const auto* end = std::end(printableRanges);
  // Finds the first range that ends at or after cp; cp is printable only if that range has also
  // begun.
  const auto* r = std::lower_bound(std::begin(printableRanges), end, cp,
                                   [](const codeRange& e, char32_t c) { return e.last < c; });
  return r != end && r->first <= cp;
}

}  // namespace

// Appends cp as UTF-8; a lone surrogate gets its three-byte form.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string fromUtf16(std::u16string_view s) {
  std::string out;
  // Three bytes a unit is the most needed: a surrogate pair is two units but only four bytes.
  out.reserve(s.size() * 3);
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    appendUtf8(out, cp);
  }
  return out;
}

std::size_t asciiEnd(std::string_view s, std::size_t at) {
  // Eight bytes at a time: paths and report entries are mostly ASCII.
  for (std::uint64_t word; at + 8 <= s.size(); at += 8) {
    std::memcpy(&word, s.data() + at, 8);
    // Any top bit set means a non-ASCII byte among the eight, whatever the byte order; the loop
    // below then finds which.
    if (word & 0x8080808080808080u) break;
  }
  while (at < s.size() && static_cast<unsigned char>(s[at]) < 0x80) ++at;
  return at;
}

bool isValidUtf8(std::string_view s) {
  for (std::size_t at = asciiEnd(s, 0); at < s.size(); at = asciiEnd(s, at)) {
    const decoded d = decodeUtf8(s, at);
    if (!d.valid) return false;
    at += d.length;
  }
  return true;
}

char32_t simpleLower(char32_t cp) {
  const codeMapping* m = findMapping(std::begin(lowerCaseMappings), std::end(lowerCaseMappings), cp);
  return m ? m->to : cp;
}

std::string lowerUtf8(std::string_view s) {
  if (asciiEnd(s, 0) == s.size()) {
    std::string out(s);
    for (char& c : out) c = lowerAscii(c);
    return out;
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t at = 0; at < s.size();) {
    if (static_cast<unsigned char>(s[at]) < 0x80) {
      out += lowerAscii(s[at++]);
      continue;
    }
    const decoded d = decodeUtf8(s, at);
    if (d.valid)
      appendUtf8(out, simpleLower(d.cp));
    else
      out += s[at];
    // An invalid byte has length 1, so decoding resumes at the very next byte.
    at += d.length;
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t at = 0; at < s.size();) {
    const decoded d = decodeUtf8(s, at);
    const char32_t cp = d.cp;
    // Tested before cp is used, since an invalid byte also carries U+FFFD, which a valid sequence
    // can spell too.
    if (!d.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[at]), 2);
    } else if (cp == '\\' || cp == '"') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp >= 0x07 && cp <= 0x0D) {
      out += '\\';
      // The letters follow code order from 0x07: a line feed, 0x0A, picks index 3, "n".
      out += "abtnvfr"[cp - 0x07];
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      appendHex(out, cp, 2);
    } else if (isPrintable(cp)) {
      out.append(s.substr(at, d.length));
    } else if (cp < 0x10000) {
      out += "\\u";
      appendHex(out, cp, 4);
    } else {
      out += "\\U";
      appendHex(out, cp, 8);
    }
    at += d.length;
  }
  out += '"';
  return out;
}

int windows1253Byte(char32_t cp) {
  if (cp < 0x80) return static_cast<int>(cp);
  const codeMapping* m = findMapping(std::begin(windows1253Bytes), std::end(windows1253Bytes), cp);
  return m ? static_cast<int>(m->to) : -1;
}

std::string toWindows1253(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t at = 0; at < s.size();) {
    // ASCII is most of every report: copy it in runs.
    std::size_t end = at;
    while (end < s.size() && static_cast<unsigned char>(s[end]) < 0x80) ++end;
    out.append(s.substr(at, end - at));
    // decodeUtf8 must not be called at the end of s.
    if (end == s.size()) break;
    const decoded d = decodeUtf8(s, end);
    const int b = d.valid ? windows1253Byte(d.cp) : -1;
    out += b < 0 ? '?' : static_cast<char>(b);
    at = end + d.length;
  }
  return out;
}

}  // namespace text
