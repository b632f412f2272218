// The test seams of platform/seams.h, in the tests' build of the driver alone.
#include "program/platform/seams.h"

#include <cstdlib>
#include <cstring>

namespace platform::seams {

std::vector<std::uint64_t> nextDraws;
std::function<void(step)> atStep;

std::string sharedFolder(std::string usual) {
  const char* const tests = std::getenv("MARVOLAN_TEST_TMP");
  return tests && *tests ? std::string(tests) : usual;
}

void drawn(void* bits, std::size_t size) {
  if (nextDraws.empty()) return;
  const std::uint64_t planted = nextDraws.front();
  nextDraws.erase(nextDraws.begin());
  std::memcpy(bits, &planted, size < sizeof planted ? size : sizeof planted);
}

void reached(step at) {
  if (!atStep) return;
  // Taken out first, so that what it calls runs plainly.
  const std::function<void(step)> act = std::move(atStep);
  atStep = nullptr;
  act(at);
}

}  // namespace platform::seams
