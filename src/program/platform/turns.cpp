/*
 * Repeats the caller's attempt until it succeeds, fails outright or patience runs out; the last
 * attempt then decides whom the failure names as holder.
 */
#include "program/platform/turns.h"

#include "program/platform/platform.h"

namespace platform {

failure waitForTurn(const std::function<turnAttempt()>& attempt, const std::string& path,
                    std::chrono::milliseconds patience) {
  // The deadline is checked only after a busy attempt, so zero patience still gets one try.
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const turnAttempt got = attempt();
    if (!got.busy) return got.err;
    if (std::chrono::steady_clock::now() >= giveUp) {
      // Cut to whole seconds: 1500 ms reads as "1 s".
      const std::string seconds =
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(patience).count()) + " s";
      return got.byProgram
                 ? describe("open", path, "another program holds it, without sharing it, and has for " + seconds,
                            cause::heldByProgram)
                 : describe("open", path, "another run has held it for " + seconds, cause::heldByRun);
    }
    sleepMilliseconds(20);
  }
}

}  // namespace platform
