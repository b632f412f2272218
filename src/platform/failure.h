// How the platform layer says what went wrong: "<verb> <path>: <reason>", the
// reason being the system's own text or one of the fixed ones below, which
// both systems give for the same finding.
#pragma once

#include <string>
#include <string_view>

namespace platform {

inline std::string describe(std::string_view verb, std::string_view path, std::string_view reason) {
  std::string s;
  s.reserve(verb.size() + path.size() + reason.size() + 3);
  return s.append(verb).append(" ").append(path).append(": ").append(reason);
}

namespace reason {
inline constexpr std::string_view notRegular = "not a regular file";
inline constexpr std::string_view symbolicLink = "the name is a symbolic link";
inline constexpr std::string_view otherLinks = "the file has other links";
inline constexpr std::string_view otherUser = "owned by another user";
inline constexpr std::string_view replaced = "the temporary file was removed or replaced";
inline constexpr std::string_view notPlaced = "the report name does not lead to the file that was written";
}  // namespace reason

}  // namespace platform
