/*
 * Table-driven check that splitCommandLine breaks one raw UTF-16 command line into the words
 * Windows programs expect, with the first word, the program name, under simpler rules than the
 * rest.
 */
#include "program/platform/commandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(splitCommandLine, rulesOfWindowsCommandLines) {
  struct row {
    const char* name;
    std::u16string line;
    std::vector<std::u16string> words;
  };
  const row rows[] = {
      {"empty", u"", {u""}},
      {"program only", u"marvolan.exe", {u"marvolan.exe"}},
      {"the usual call", u"marvolan.exe -b C:\\maps\\a.tif", {u"marvolan.exe", u"-b", u"C:\\maps\\a.tif"}},
      {"blanks and tabs between words", u"p  a\t\tb \t c  ", {u"p", u"a", u"b", u"c"}},
      {"quotes group words", u"p \"abc\" d e", {u"p", u"abc", u"d", u"e"}},
      {"quotes within a word", u"p a\\\\b d\"e f\"g h", {u"p", u"a\\\\b", u"de fg", u"h"}},
      {"odd backslashes before a quote", u"p a\\\\\\\"b c d", {u"p", u"a\\\"b", u"c", u"d"}},
      {"even backslashes before a quote", u"p a\\\\\\\\\"b c\" d e", {u"p", u"a\\\\b c", u"d", u"e"}},
      {"backslashes elsewhere are literal", u"p C:\\a\\\\b\\ c\\", {u"p", u"C:\\a\\\\b\\", u"c\\"}},
      {"a quote after a blank starts an empty word", u"p \"\" x", {u"p", u"", u"x"}},
      {"a doubled quote inside quotes", u"p a\"b\"\" c d", {u"p", u"ab\"", u"c", u"d"}},
      {"three quotes give one", u"p \"\"\"a\"\"\" b", {u"p", u"\"a\"", u"b"}},
      {"an unclosed quote runs to the end", u"p \"a b\tc", {u"p", u"a b\tc"}},
      {"a quoted program name ends at its quote", u"\"C:\\Program Files\\m.exe\" -b x", {u"C:\\Program Files\\m.exe", u"-b", u"x"}},
      {"a quoted program name takes backslashes as they are", u"\"C:\\a\\\\\" x", {u"C:\\a\\\\", u"x"}},
      {"a word right after the quoted name", u"\"p\"x y", {u"p", u"x", u"y"}},
      {"an unquoted program name keeps its quotes", u"p\"a b\" c", {u"p\"a", u"b c"}},
      {"a program name quoted to the end", u"\"p q", {u"p q"}},
      {"Greek and a character outside the BMP", u"p \u03b3\u03b7.tif \"\U0001F5FA map\"", {u"p", u"\u03b3\u03b7.tif", u"\U0001F5FA map"}},
  };
  for (const row& r : rows) {
    // Names the row in a failure message; EXPECT_EQ lets the remaining rows run.
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.words, splitCommandLine(r.line));
  }
}
