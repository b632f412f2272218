/*
 * Walks the line once: first the program name by its simpler rule, then a loop that copies
 * characters while tracking backslashes and quotes, so that a blank ends a word only outside
 * quotes.
 */
#include "program/platform/commandLine.h"

namespace {
bool isBlank(char16_t c) { return c == u' ' || c == u'\t'; }
}  // namespace

std::vector<std::u16string> splitCommandLine(std::u16string_view line) {
  std::vector<std::u16string> words(1);
  std::size_t at = 0;
  const std::size_t end = line.size();
  if (at < end && line[at] == u'"') {
    for (++at; at < end && line[at] != u'"'; ++at) words[0] += line[at];
    if (at < end) ++at;
  } else {
    for (; at < end && !isBlank(line[at]); ++at) words[0] += line[at];
  }
  while (at < end && isBlank(line[at])) ++at;
  if (at == end) return words;

  words.emplace_back();
  int quotes = 0;  // quotes seen in the current run, as the system counts them
  std::size_t backslashes = 0;
  while (at < end) {
    const char16_t c = line[at];
    if (isBlank(c) && quotes == 0) {
      backslashes = 0;
      while (at < end && isBlank(line[at])) ++at;
      // Blanks at the end of the line start no empty word.
      if (at < end) words.emplace_back();
      continue;
    }
    std::u16string& word = words.back();
    ++at;
    if (c == u'\\') {
      word += c;
      ++backslashes;
      continue;
    }
    if (c != u'"') {
      word += c;
      backslashes = 0;
      continue;
    }
    // The backslashes before a quote were copied as they came: keep half.
    if (backslashes % 2 == 0) {
      word.resize(word.size() - backslashes / 2);
      ++quotes;
    } else {
      // Three backslashes and a quote leave one backslash and a literal quote: 3 / 2 is 1, and one
      // more goes.
      word.resize(word.size() - backslashes / 2 - 1);
      word += u'"';
    }
    backslashes = 0;
    for (; at < end && line[at] == u'"'; ++at) {
      if (++quotes == 3) {
        word += u'"';
        quotes = 0;
      }
    }
    // Two means quoting was opened and closed again, so blanks separate words from here.
    if (quotes == 2) quotes = 0;
  }
  return words;
}
