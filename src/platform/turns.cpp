// Taking turns on the temporary report, the same on both systems: the hold
// itself is the system's (outputFile::claim), the waiting is here.
#include <string>

#include "platform/failure.h"
#include "platform/platform.h"

namespace platform {

failure claimInTurn(outputFile& file, const std::string& path, std::chrono::milliseconds patience) {
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const claimResult got = file.claim(path);
    if (!got.busy) return got.err;
    if (std::chrono::steady_clock::now() >= giveUp)
      return describe("open", path,
                      "another run has held it for " +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(patience).count()) + " s");
    sleepMilliseconds(20);
  }
}

}  // namespace platform
