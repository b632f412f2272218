// libFuzzer target: one image reader on arbitrary bytes. Built once per format
// (READER, EXTENSION): in memory (IN_MEMORY, fast), and once on real files, as
// the tool reads them, for the system's side of the file.
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <fstream>
#include <string>

#include "readers/metadata.h"
#ifdef IN_MEMORY
#include "memoryFile.h"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
#ifdef IN_MEMORY
  static const std::string path = std::string("input") + EXTENSION;
  setMemoryFile({data, size});
#else
  static const std::string path = "/tmp/marvolan-fuzz-" + std::to_string(getpid()) + EXTENSION;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
#endif
  try {
    const imageMetadata m = READER(path);
    // Sizes are decimal digits or "N/A"; nothing else may come out.
    for (const std::string* field : {&m.imageWidth, &m.imageHeight})
      if (*field != "N/A" && field->find_first_not_of("0123456789") != std::string::npos) __builtin_trap();
  } catch (const std::exception&) {
    // A fault the tool contains: extractMetadata turns it into the empty record.
  }
  return 0;
}
