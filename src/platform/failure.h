// How the platform layer says what went wrong: one failure type, written as
// "<operation> <path>: <reason>", the reason being the system's own text or one
// of the fixed ones below, which both systems give for the same finding.
// What happened travels as values (cause, keptAt): callers decide by those,
// and the words are only ever shown.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace platform {

/// What a failure comes to, the same on every system, for callers that act
/// on it rather than show it.
enum class cause {
  other,
  missing,        // the name leads nowhere
  denied,         // the system refused access
  notAFile,       // a folder, device, pipe or socket where a file was wanted
  heldByRun,      // another run holds the report's turn
  heldByProgram,  // another program holds the file without sharing it
  replaced,       // the run's temporary file lost its name before it was placed
  overtaken,      // another file took the report's name before this run confirmed its own
  notPlaced,      // the rename said it was done, and the report's name leads elsewhere
};

/// A failed operation: what was done, to what, and why. Empty (false) when
/// nothing failed.
struct failure {
  failure() = default;
  failure(std::string operation, std::string path, std::string reason, platform::cause cause = cause::other)
      : operation(std::move(operation)), path(std::move(path)), reason(std::move(reason)), cause(cause) {}

  std::string operation;  // "open", "read", "rename", …, or the part that failed ("zenity")
  std::string path;       // what it was done to; may be empty
  std::string reason;     // the system's words or a fixed reason; empty when nothing failed
  platform::cause cause = cause::other;
  std::string keptAt;     // a report that could not be placed: where the complete one stays

  explicit operator bool() const { return !reason.empty(); }
  /// "<operation> <path>: <reason>" ("" when none), without where a report stays.
  std::string what() const {
    if (reason.empty()) return "";
    std::string s;
    s.reserve(operation.size() + path.size() + reason.size() + 3);
    s.append(operation);
    if (!path.empty()) s.append(" ").append(path);
    return s.append(": ").append(reason);
  }
  /// The one way a failure is written: what(), then where the complete report stays, if it does.
  std::string text() const {
    std::string s = what();
    if (!keptAt.empty()) s.append("; the complete report stays in ").append(keptAt);
    return s;
  }
};

inline failure describe(std::string_view operation, std::string_view path, std::string_view reason,
                        platform::cause cause = cause::other) {
  return {std::string(operation), std::string(path), std::string(reason), cause};
}

namespace reason {
inline constexpr std::string_view notRegular = "not a regular file";
inline constexpr std::string_view symbolicLink = "the name is a symbolic link";
inline constexpr std::string_view otherLinks = "the file has other links";
inline constexpr std::string_view otherUser = "owned by another user";
inline constexpr std::string_view replaced = "the temporary file was removed or replaced";
inline constexpr std::string_view notPlaced = "the report name does not lead to the file that was written";
inline constexpr std::string_view overtaken = "another file took the report name before this report was confirmed";
}  // namespace reason

/// A placing failure with where the complete report stays.
inline failure keptIn(failure f, const std::string& path) {
  f.keptAt = path;
  return f;
}

}  // namespace platform
