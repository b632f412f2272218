// libFuzzer target: the library's reading of one image on arbitrary bytes,
// the way callers reach it, georeferencing included. Built once per format (EXTENSION): from memory
// (IN_MEMORY, fast: the byte source callers of marvolan_read_memory get), and
// once from real files, for the system's side of the file.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "marvolan.h"

namespace {

// Sizes are decimal digits, "N/A", or empty after a contained fault; a text
// of numbers has as many numbers as the record gives.
void check(const marvolan_record* record) {
  for (int field : {MARVOLAN_WIDTH, MARVOLAN_HEIGHT}) {
    const std::string text = marvolan_text(record, field);
    if (text != "N/A" && text.find_first_not_of("0123456789") != std::string::npos) __builtin_trap();
  }
  for (int field : {MARVOLAN_TIE_POINT, MARVOLAN_PIXEL_SCALE}) {
    const std::string text = marvolan_text(record, field);
    const double* values = nullptr;
    const std::size_t count = marvolan_numbers(record, field, &values);
    const std::size_t words = text.empty() || text == "N/A" ? 0 : 1 + std::count(text.begin(), text.end(), ' ');
    if (count != words) __builtin_trap();
  }
  // Every key answers, each field state is one of three, and an unreadable one says why.
  for (std::size_t k = 0, n = marvolan_geokey_count(record); k <= n; ++k) {
    int type = 0;
    const char* reason = nullptr;
    const int id = marvolan_geokey(record, k, &type, nullptr, &reason);
    if ((k == n) != (id == 0 && type == 0) || !reason) __builtin_trap();
    if (k < n && (marvolan_geokey_text(record, k) != nullptr) != (type == MARVOLAN_GEOKEY_ASCII)) __builtin_trap();
  }
  for (int field : {MARVOLAN_TIE_POINT, MARVOLAN_PIXEL_SCALE, MARVOLAN_TRANSFORMATION, MARVOLAN_GEOKEYS}) {
    const char* reason = nullptr;
    const int state = marvolan_field_state(record, field, &reason);
    if (state < MARVOLAN_FIELD_ABSENT || state > MARVOLAN_FIELD_UNREADABLE) __builtin_trap();
    if ((state == MARVOLAN_FIELD_UNREADABLE) != (*reason != '\0')) __builtin_trap();
  }
  const int source = marvolan_transform(record, nullptr);
  if (source < MARVOLAN_TRANSFORM_NONE || source > MARVOLAN_TRANSFORM_MATRIX) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string name = std::string("input") + EXTENSION;
  marvolan_record* record = nullptr;
#ifdef IN_MEMORY
  if (marvolan_read_memory_with(data, size, name.c_str(), MARVOLAN_WITH_GEOREFERENCING, &record) != MARVOLAN_OK)
    __builtin_trap();
#else
  static const std::string path = "/tmp/marvolan-fuzz-" + std::to_string(getpid()) + EXTENSION;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  if (marvolan_read_file_with(path.c_str(), MARVOLAN_WITH_GEOREFERENCING, &record) != MARVOLAN_OK) __builtin_trap();
#endif
  check(record);
  char* entry = nullptr;
  std::size_t entrySize = 0;
  if (marvolan_report_entry(name.c_str(), record, &entry, &entrySize) != MARVOLAN_OK) __builtin_trap();
  if (std::strlen(entry) > entrySize) __builtin_trap();
  marvolan_free(entry);
  marvolan_free_record(record);
  return 0;
}
