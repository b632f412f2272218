// libFuzzer target: one image reader on arbitrary bytes, through a real file,
// exactly as the tool reads it. Built once per format (READER, EXTENSION).
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <fstream>
#include <string>

#include "readers/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/marvolan-fuzz-" + std::to_string(getpid()) + EXTENSION;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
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
