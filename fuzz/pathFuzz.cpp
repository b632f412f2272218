// libFuzzer target: the path checks, the quoted form, the extension and the
// name in the progress line, on arbitrary bytes.
#include <cstdint>
#include <string>

#include "program/cli.h"
#include "readers/metadata.h"
#include "program/report.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  const std::string quoted = text::quote(path);
  // The quoted form is one clean line: valid UTF-8, no control character.
  if (!text::isValidUtf8(quoted)) __builtin_trap();
  for (const char c : quoted)
    if (static_cast<unsigned char>(c) < 0x20) __builtin_trap();
  const std::string err = checkPaths({path});
  if (err.empty() && !text::isValidUtf8(path)) __builtin_trap();
  (void)hasReader(path);
  if (lastElement(path).size() > path.size()) __builtin_trap();
  return 0;
}
