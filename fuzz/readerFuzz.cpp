// libFuzzer target: the library's reading of one image on arbitrary bytes,
// the way callers reach it, georeferencing included. Built once per format (EXTENSION): from memory
// (IN_MEMORY, fast: the byte source callers of marvolan_read_memory get), and
// once from real files, for the system's side of the file.
//
// Each input is read twice: as callers before 2.7 read it, so the classic
// path is fuzzed as it always was, and with MARVOLAN_FLAG_BIGTIFF. The bit
// may change only what a BigTIFF gives: any other input must give the very
// same entry both ways, and a BigTIFF read without it "Invalid TIFF magic".
// A third reading asks for the structure too (MARVOLAN_FLAG_STRUCTURE), which
// must hold its checks and change nothing of the report's entry.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "marvolan.h"
#include "recordChecks.h"

namespace {

// Whether the bytes open as a BigTIFF's do: a byte order, then 43 in it.
bool looksBigTiff(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return false;
  if (data[0] == 'I' && data[1] == 'I') return data[2] == 43 && data[3] == 0;
  if (data[0] == 'M' && data[1] == 'M') return data[2] == 0 && data[3] == 43;
  return false;
}

#ifndef IN_MEMORY
// A folder of the run's own for the file the input is written to (a name in
// /tmp itself could be planted, and a link there followed), gone at exit.
const std::string& ownFolder() {
  static const std::string made = [] {
    char name[] = "/tmp/marvolan-fuzz-XXXXXX";
    if (!::mkdtemp(name)) __builtin_trap();
    return std::string(name);
  }();
  static const struct remover {
    ~remover() {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    }
  } atExit;
  return made;
}
#endif

// The input read as the target reads it: classic as before 2.7 (the
// deprecated level, as callers of 2.4 still call it), or with the BigTIFF bit.
marvolan_record* readInput(const std::uint8_t* data, std::size_t size, bool bigTiff, unsigned more = 0) {
  marvolan_record* record = nullptr;
  int result = MARVOLAN_OK;
#ifdef IN_MEMORY
  static const std::string name = std::string("input") + EXTENSION;
  result = bigTiff ? marvolan_read_memory_flags(data, size, name.c_str(),
                                                MARVOLAN_FLAG_GEOREFERENCING | MARVOLAN_FLAG_BIGTIFF | more, &record)
                   : marvolan_read_memory_with(data, size, name.c_str(), MARVOLAN_WITH_GEOREFERENCING, &record);
#else
  static const std::string path = ownFolder() + "/input" + EXTENSION;
  if (!bigTiff) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  result = bigTiff ? marvolan_read_file_flags(path.c_str(), MARVOLAN_FLAG_GEOREFERENCING | MARVOLAN_FLAG_BIGTIFF | more,
                                              &record)
                   : marvolan_read_file_with(path.c_str(), MARVOLAN_WITH_GEOREFERENCING, &record);
#endif
  if (result != MARVOLAN_OK) __builtin_trap();
  return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string name = std::string("input") + EXTENSION;
  static const bool tiff = name.ends_with(".tif") || name.ends_with(".tiff");
  marvolan_record* classic = readInput(data, size, false);
  marvolan_record* big = readInput(data, size, true);
  for (const marvolan_record* record : {classic, big}) {
    fuzzChecks::check(record);
    fuzzChecks::checkReportEntry(name.c_str(), record);
  }
  if (tiff && looksBigTiff(data, size)) {
    if (marvolan_read_error(classic) != MARVOLAN_READ_NOT_AN_IMAGE ||
        std::string(marvolan_text(classic, MARVOLAN_ERROR)) != "Invalid TIFF magic")
      __builtin_trap();
  } else if (fuzzChecks::jsonOf(name.c_str(), classic) != fuzzChecks::jsonOf(name.c_str(), big)) {
    __builtin_trap();
  }
  marvolan_record* structured = readInput(data, size, true, MARVOLAN_FLAG_STRUCTURE);
  fuzzChecks::check(structured);
  fuzzChecks::checkStructure(structured);
  for (int field = MARVOLAN_TIE_POINT; field <= MARVOLAN_ERROR; ++field)
    FUZZ_REQUIRE(std::string(marvolan_text(structured, field)) == marvolan_text(big, field));
  marvolan_free_record(structured);
  marvolan_free_record(classic);
  marvolan_free_record(big);
  return 0;
}
