#include "readers/worldFile.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/platform.h"
#include "readers/geotiff.h"
#include "text.h"

namespace {

// A world file is six short lines. Only the first lines are looked at, and no
// line is taken past this length, so any file costs one small read.
constexpr std::size_t maxLines = 100, maxLineLength = 100;
constexpr std::size_t maxRead = maxLines * (maxLineLength + 2);

std::string_view trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// One finite number, with "." or, in files written under some locales, ","
// as the decimal point; nothing else on the line.
bool parseNumber(std::string_view s, double& value) {
  std::string spelled(s);
  if (spelled.find('.') == std::string::npos)
    for (char& c : spelled)
      if (c == ',') c = '.';
  const char* begin = spelled.data();
  const char* end = begin + spelled.size();
  if (begin != end && *begin == '+') ++begin;
  const auto [stop, err] = std::from_chars(begin, end, value);
  return begin != end && err == std::errc() && stop == end && std::isfinite(value);
}

std::string caseOf(std::string_view s, bool upper) {
  std::string out(s);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper) c = text::lowerAscii(c);
  }
  return out;
}

enum class loaded { notThere, read, unreadable };

// Reads the world file at path into numbers, or keeps why it does not read.
loaded load(const std::string& path, imageNumbers& numbers) {
  // Most images have no world file: a name that is not there costs one status query, not an open and a query.
  const platform::fileStatus status = platform::queryStatus(path);
  if (!status.found) return loaded::notThere;
  platform::inputFile file;
  const platform::failure opened = file.open(path, status);
  numbers.worldFile = path;
  if (opened) {
    numbers.worldFileState = {fieldState::unreadable, opened.text()};
    return loaded::unreadable;
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), maxRead)));
  const platform::partialRead r = file.readAt(0, bytes);
  if (r.err) {
    numbers.worldFileState = {fieldState::unreadable, r.err.text()};
    return loaded::unreadable;
  }
  double world[6];
  const std::string why = parseWorldFile(std::string_view(reinterpret_cast<const char*>(bytes.data()), r.got), world);
  if (!why.empty()) {
    numbers.worldFileState = {fieldState::unreadable, path + ": " + why};
    return loaded::unreadable;
  }
  numbers.worldFileState = {fieldState::read, ""};
  transformFromWorldFile(world, numbers.transform);
  numbers.source = transformSource::worldFile;
  return loaded::read;
}

}  // namespace

std::string parseWorldFile(std::string_view text, double (&world)[6]) {
  int found = 0;
  for (std::size_t line = 0; line < maxLines && !text.empty() && found < 6; ++line) {
    const std::size_t end = std::min(text.find_first_of("\r\n"), text.size());
    if (end > maxLineLength)
      return "line " + std::to_string(line + 1) + " is longer than " + std::to_string(maxLineLength) +
             " characters, which no number of a world file is";
    const std::string_view content = trimmed(text.substr(0, end));
    text.remove_prefix(end);
    if (text.starts_with("\r\n"))
      text.remove_prefix(2);
    else if (!text.empty())
      text.remove_prefix(1);
    if (content.empty()) continue;
    if (!parseNumber(content, world[found]))
      return "line " + std::to_string(line + 1) + " is not a number: \"" + std::string(content.substr(0, 40)) + "\"";
    ++found;
  }
  if (found < 6) return "it holds " + std::to_string(found) + " numbers, not 6";
  // A transform whose columns or rows all fall on one point places nothing.
  if ((world[0] == 0.0 && world[2] == 0.0) || (world[3] == 0.0 && world[1] == 0.0))
    return "its pixel sizes and rotations leave the image no area";
  return "";
}

void readWorldFile(const std::string& path, std::string_view extension, imageNumbers& numbers) {
  if (extension.size() < 3) return;
  const std::string_view ext = extension.substr(1), base = std::string_view(path).substr(0, path.size() - ext.size());
  const std::string candidates[] = {std::string{ext.front(), ext.back(), 'w'}, std::string(ext) + "w", "wld"};
  for (const std::string& candidate : candidates) {
    loaded got = load(std::string(base) + caseOf(candidate, false), numbers);
    if (got == loaded::notThere && platform::namesDifferByCase())
      got = load(std::string(base) + caseOf(candidate, true), numbers);
    if (got == loaded::read) return;
  }
}
