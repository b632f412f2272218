// libFuzzer target: a world file's text, any bytes. It reads or says why
// not, never faults; six numbers it reads give an image an area.
#include <cstdint>
#include <string_view>

#include "readers/worldFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  double world[6];
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string err = parseWorldFile(text, world);
  if (err.empty() && ((world[0] == 0.0 && world[2] == 0.0) || (world[3] == 0.0 && world[1] == 0.0))) __builtin_trap();
  return 0;
}
