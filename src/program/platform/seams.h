// The program's test seams: the few places where its tests reach into the
// hand-off. Only the tests' build of the driver (marvolanTestDriver, compiled
// with MARVOLAN_TEST_SEAMS) carries them; in the program and the library that
// ship, each is nothing at all, and a test holds the shipped binaries to that
// (tests/e2e/seams_e2e_test.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::seams {

/// Where in the hand-off a test may act.
enum class step {
  placed,  // the report's rename is done, its confirmation not yet
};

#ifdef MARVOLAN_TEST_SEAMS
/// The folder shared by every user in which the report folders are made:
/// usual, or the folder MARVOLAN_TEST_TMP names, so that the tests' runs
/// never meet a user's own report folder.
std::string sharedFolder(std::string usual);
/// Bits just drawn from the system's random source: the next of the test's
/// own, where it queued some (a source that repeats), else as drawn.
void drawn(void* bits, std::size_t size);
/// The test's action at a step, if it set one.
void reached(step at);

/// What a test sets: the bits the next draws give, and an action at a step.
extern std::vector<std::uint64_t> nextDraws;
extern std::function<void(step)> atStep;
#else
inline std::string sharedFolder(std::string usual) { return usual; }
inline void drawn(void*, std::size_t) {}
inline void reached(step) {}
#endif

}  // namespace platform::seams
