// What every record the library hands out must satisfy, whatever the bytes
// it was read from, and its JSON entry, by which two readings are compared.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "marvolan.h"

// Stops the run where a check fails, saying which: the fuzzer keeps the input.
#define FUZZ_REQUIRE(condition)                                                           \
  do {                                                                                    \
    if (!(condition)) {                                                                   \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      __builtin_trap();                                                                   \
    }                                                                                     \
  } while (0)

namespace fuzzChecks {

// Sizes are decimal digits, "N/A", or empty after a contained fault; a text
// of numbers has as many numbers as the record gives.
inline void check(const marvolan_record* record) {
  for (int field : {MARVOLAN_WIDTH, MARVOLAN_HEIGHT}) {
    const std::string text = marvolan_text(record, field);
    FUZZ_REQUIRE(text == "N/A" || text.find_first_not_of("0123456789") == std::string::npos);
  }
  for (int field : {MARVOLAN_TIE_POINT, MARVOLAN_PIXEL_SCALE}) {
    const std::string text = marvolan_text(record, field);
    const double* values = nullptr;
    const std::size_t count = marvolan_numbers(record, field, &values);
    const std::size_t words = text.empty() || text == "N/A" ? 0 : 1 + std::count(text.begin(), text.end(), ' ');
    FUZZ_REQUIRE(count == words);
  }
  // Every key answers, each field state is one of three, and an unreadable one says why.
  for (std::size_t k = 0, n = marvolan_geokey_count(record); k <= n; ++k) {
    int type = 0;
    const char* reason = nullptr;
    const int id = marvolan_geokey(record, k, &type, nullptr, &reason);
    FUZZ_REQUIRE((k == n) == (id == 0 && type == 0) && reason);
    FUZZ_REQUIRE(k == n || (marvolan_geokey_text(record, k) != nullptr) == (type == MARVOLAN_GEOKEY_ASCII));
  }
  for (int field : {MARVOLAN_TIE_POINT, MARVOLAN_PIXEL_SCALE, MARVOLAN_TRANSFORMATION, MARVOLAN_GEOKEYS}) {
    const char* reason = nullptr;
    const int state = marvolan_field_state(record, field, &reason);
    FUZZ_REQUIRE(state >= MARVOLAN_FIELD_ABSENT && state <= MARVOLAN_FIELD_UNREADABLE);
    FUZZ_REQUIRE((state == MARVOLAN_FIELD_UNREADABLE) == (*reason != '\0'));
  }
  const int source = marvolan_transform(record, nullptr);
  FUZZ_REQUIRE(source >= MARVOLAN_TRANSFORM_NONE && source <= MARVOLAN_TRANSFORM_MATRIX);
}

// The structure, whatever the bytes: each field one of three states, an
// unreadable one with its reason; the counts within the readers' bounds, each
// band and directory answering with one of its codes, and nothing past them.
inline void checkStructure(const marvolan_record* record) {
  for (int field = MARVOLAN_BANDS; field <= MARVOLAN_PALETTE; ++field) {
    const char* reason = nullptr;
    const int state = marvolan_field_state(record, field, &reason);
    FUZZ_REQUIRE(state >= MARVOLAN_FIELD_ABSENT && state <= MARVOLAN_FIELD_UNREADABLE);
    FUZZ_REQUIRE((state == MARVOLAN_FIELD_UNREADABLE) == (*reason != '\0'));
    double value = 0;
    FUZZ_REQUIRE(!marvolan_value(record, field, &value) || state != MARVOLAN_FIELD_ABSENT);
  }
  double bands = 0, directories = 0;
  marvolan_value(record, MARVOLAN_BANDS, &bands);
  marvolan_value(record, MARVOLAN_OVERVIEWS, &directories);
  FUZZ_REQUIRE(bands >= 0 && bands <= 32767 && directories >= 0 && directories <= 1024);
  for (std::size_t k = 0; k <= static_cast<std::size_t>(bands); ++k) {
    unsigned bits = 0;
    const int type = marvolan_band(record, k, &bits);
    FUZZ_REQUIRE(type >= MARVOLAN_DATA_UNKNOWN && type <= MARVOLAN_DATA_OTHER);
    FUZZ_REQUIRE((k == static_cast<std::size_t>(bands)) == (marvolan_band_text(record, k, MARVOLAN_BAND_UNIT) == nullptr));
  }
  for (std::size_t k = 0; k <= static_cast<std::size_t>(directories); ++k) {
    const int kind = marvolan_directory(record, k, nullptr, nullptr);
    FUZZ_REQUIRE((k == static_cast<std::size_t>(directories)) == (kind == MARVOLAN_DIRECTORY_NONE));
  }
}

// The report's entry must be made, and hold no 0 byte before its end.
inline void checkReportEntry(const char* name, const marvolan_record* record) {
  char* entry = nullptr;
  std::size_t entrySize = 0;
  FUZZ_REQUIRE(marvolan_report_entry(name, record, &entry, &entrySize) == MARVOLAN_OK);
  FUZZ_REQUIRE(std::strlen(entry) <= entrySize);
  marvolan_free(entry);
}

// Whether the bytes are UTF-8: no stray or missing continuation byte, no
// overlong form, no surrogate, nothing past U+10FFFF. Written out here so
// that the library's own check is not held to itself.
inline bool isUtf8(const std::string& s) {
  for (std::size_t k = 0; k < s.size();) {
    const auto at = [&](std::size_t j) { return static_cast<unsigned char>(s[j]); };
    const unsigned lead = at(k);
    const std::size_t n = lead < 0x80 ? 1 : (lead & 0xe0) == 0xc0 ? 2 : (lead & 0xf0) == 0xe0 ? 3 : (lead & 0xf8) == 0xf0 ? 4 : 0;
    if (n == 0 || s.size() - k < n) return false;
    std::uint32_t c = n == 1 ? lead : lead & (0x7f >> n);
    for (std::size_t j = 1; j < n; ++j) {
      if ((at(k + j) & 0xc0) != 0x80) return false;
      c = c << 6 | (at(k + j) & 0x3f);
    }
    constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[n] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return false;
    k += n;
  }
  return true;
}

// Everything the record holds, as the JSON report writes it (UTF-8, whatever
// bytes the image or a source's words held): two readings that must agree
// are held to each other by this, NaNs and all.
inline std::string jsonOf(const char* name, const marvolan_record* record) {
  char* entry = nullptr;
  std::size_t entrySize = 0;
  FUZZ_REQUIRE(marvolan_json_entry(name, record, &entry, &entrySize) == MARVOLAN_OK);
  std::string json(entry, entrySize);
  marvolan_free(entry);
  FUZZ_REQUIRE(isUtf8(json));
  return json;
}

}  // namespace fuzzChecks
