// How the platform layer says what went wrong: one failure type, written as
// "<operation> <path>: <reason>", the reason being the system's own text or one
// of the fixed ones below, which both systems give for the same finding.
#pragma once

#include <string>
#include <string_view>

namespace platform {

/// What a failure comes to, the same on every system, for callers that act
/// on it rather than show it.
enum class cause { other, missing, denied, notAFile };

/// A failed operation: what was done, to what, and why. Empty (false) when
/// nothing failed.
struct failure {
  std::string operation;  // "open", "read", "rename", …, or the part that failed ("zenity")
  std::string path;       // what it was done to; may be empty
  std::string reason;     // the system's words or a fixed reason; empty when nothing failed
  platform::cause cause = cause::other;

  explicit operator bool() const { return !reason.empty(); }
  /// The one way a failure is written: "<operation> <path>: <reason>" ("" when none).
  std::string text() const {
    if (reason.empty()) return "";
    std::string s;
    s.reserve(operation.size() + path.size() + reason.size() + 3);
    s.append(operation);
    if (!path.empty()) s.append(" ").append(path);
    return s.append(": ").append(reason);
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
/// Follows a placing failure's reason, after "; ", with the path of the file that holds the complete report.
inline constexpr std::string_view completeReportIn = "the complete report stays in ";
}  // namespace reason

/// A placing failure with where the complete report stays: "<reason>; the complete report stays in <path>".
inline failure keptIn(failure f, const std::string& path) {
  f.reason.append("; ").append(reason::completeReportIn).append(path);
  return f;
}

}  // namespace platform
