// Unicode text helpers: UTF-8 decoding, printability, lower case, quoting and
// the Windows-1253 code page. Portable; knows nothing of the file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace text {

/// Appends a code point as UTF-8; a lone surrogate gets its three-byte form,
/// which no UTF-8 check accepts.
void appendUtf8(std::string& out, char32_t cp);

/// UTF-16 as UTF-8. An unpaired surrogate keeps its three-byte form, which no
/// UTF-8 check accepts, so a name that is not valid UTF-16 is refused, not altered.
std::string fromUtf16(std::u16string_view s);

/// Where the ASCII bytes of s that begin at at end: the first byte of 0x80 or above, or s.size().
std::size_t asciiEnd(std::string_view s, std::size_t at);

/// True when s is well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool isValidUtf8(std::string_view s);

/// The Unicode simple lower-case mapping of cp (cp itself when there is none).
char32_t simpleLower(char32_t cp);

/// s with every character lowered by simpleLower; invalid bytes are kept.
std::string lowerUtf8(std::string_view s);
/// An ASCII capital letter as its small one; any other byte as it is.
constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

/// s between double quotes with backslash escapes for what cannot be shown as is.
std::string quote(std::string_view s);

/// The Windows-1253 byte for cp, or -1 when the code page has no such character.
int windows1253Byte(char32_t cp);

/// UTF-8 text as Windows-1253 bytes; a character the code page lacks becomes "?".
std::string toWindows1253(std::string_view s);

}  // namespace text
