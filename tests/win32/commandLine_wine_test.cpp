// The split command line against the system's own CommandLineToArgvW, on
// random command lines of the characters that matter to it.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "program/platform/commandLine.h"

namespace {

std::vector<std::u16string> systemSplit(const std::u16string& line) {
  int count = 0;
  wchar_t** words = CommandLineToArgvW(reinterpret_cast<const wchar_t*>(line.c_str()), &count);
  std::vector<std::u16string> out;
  for (int i = 0; i < count; ++i) out.emplace_back(reinterpret_cast<const char16_t*>(words[i]));
  LocalFree(words);
  return out;
}

}  // namespace

TEST(splitCommandLine, agreesWithTheSystemOnRandomLines) {
  // A fixed seed: the same lines every run.
  std::mt19937 random(20261215);
  const std::u16string pieces[] = {u" ", u"\t", u"\"", u"\\", u"a", u"b", u"\u03b3", u"\U0001F5FA", u"\"\"", u"\\\\"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1), length(0, 24);
  for (int i = 0; i < 5000; ++i) {
    std::u16string line;
    for (std::size_t n = length(random); n > 0; --n) line += pieces[pick(random)];
    std::vector<std::u16string> expected = systemSplit(line), got = splitCommandLine(line);
    // For an empty line the system names the running program instead.
    if (line.empty()) expected[0].clear();
    ASSERT_EQ(expected, got) << "line " << i;
  }
}
