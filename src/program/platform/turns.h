// Waiting for a turn, the same on both systems: what holds a turn is each
// system's own, the waiting and its words are here.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/failure.h"

namespace platform {

/// How one attempt at a turn went: err is set when it cannot be had at all;
/// busy when someone holds it now, byProgram when that is not a run (a
/// viewer that holds the file without sharing it).
struct turnAttempt {
  bool busy = false;
  bool byProgram = false;
  failure err;
};

/// Tries every 20 ms for up to patience; fails as an attempt does, or with
/// "open <path>: another run has held it for N s" once patience ran out.
failure waitForTurn(const std::function<turnAttempt()>& attempt, const std::string& path,
                    std::chrono::milliseconds patience);

}  // namespace platform
