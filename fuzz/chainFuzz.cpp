// libFuzzer target: the report writer chain, CR LF expansion and Windows-1253,
// on arbitrary bytes. No line end may be lost or left without its CR.
#include <algorithm>
#include <cstdint>
#include <string>

#include "writers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string piece(reinterpret_cast<const char*>(data), size);
  stringWriter disk;
  windows1253Writer codePage(disk);
  crlfWriter report(codePage);
  report.write(piece);
  const auto lineFeeds = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  if (lineFeeds(disk.all) != lineFeeds(piece)) __builtin_trap();
  for (std::size_t at = disk.all.find('\n'); at != std::string::npos; at = disk.all.find('\n', at + 1))
    if (at == 0 || disk.all[at - 1] != '\r') __builtin_trap();
  return 0;
}
