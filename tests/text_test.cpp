/*
 * Checks the text functions that paths and report lines pass through: UTF-8 validation, conversion
 * from UTF-16, quoting, lower-casing and the Windows-1253 output. Expected strings are spelled as
 * bytes, so the results do not depend on the encoding of the source. The code page is compared
 * with an index file in the source tree, in both directions: what it holds must map, and what it
 * lacks must not.
 */
#include "text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

TEST(text, isValidUtf8) {
  struct row {
    const char* name;
    std::string s;
    bool valid;
  };
  // The refused forms would decode to something if their bits were simply joined: C1 BF gives
  // U+007F, which fits in one byte, ED A0 80 gives the surrogate U+D800, and F4 90 80 80 gives
  // U+110000, one past the last character.
  const row rows[] = {
      {"ascii", "C:\\maps\\a.tif", true},
      {"greek and cjk", "\xCE\xA9\xE5\x9C\xB0\xF0\x9F\x97\xBA", true},
      {"lone continuation", "a\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      // Each length at its boundary: the largest overlong form and the smallest real one.
      {"U+007F in two bytes", "\xC1\xBF", false},
      {"U+0080, the first two-byte character", "\xC2\x80", true},
      {"U+07FF in three bytes", "\xE0\x9F\xBF", false},
      {"U+0800, the first three-byte character", "\xE0\xA0\x80", true},
      {"U+FFFF in four bytes", "\xF0\x8F\xBF\xBF", false},
      {"U+10000, the first four-byte character", "\xF0\x90\x80\x80", true},
      {"U+10FFFF, the last character", "\xF4\x8F\xBF\xBF", true},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"cut short", "\xE5\x9C", false},
      {"latin-1 byte", "caf\xE9", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.valid, text::isValidUtf8(r.s));
  }
}

TEST(text, fromUtf16RefusesUnpairedSurrogates) {
  // U+1F5FA is the pair D83D DDFA in UTF-16 and must become one four-byte character, not two of
  // three bytes.
  EXPECT_EQ("a\xCE\xA9\xF0\x9F\x97\xBA", text::fromUtf16(u"a\u03A9\U0001F5FA"));
  EXPECT_TRUE(text::isValidUtf8(text::fromUtf16(u"C:\\maps\\\u5730.tif")));
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  const char16_t reversed[] = {0xDC00, 0xD800, 0};
  EXPECT_FALSE(text::isValidUtf8(text::fromUtf16(lone)));
  EXPECT_FALSE(text::isValidUtf8(text::fromUtf16(reversed)));
}

TEST(text, quoteEscapesWhatCannotBeShown) {
  struct row {
    std::string in, out;
  };
  const row rows[] = {
      {"a'b", "\"a'b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\x\\y", "\"C:\\\\x\\\\y\""},
      {"a\tb\nc\rd\ae\bf\vg\fh", "\"a\\tb\\nc\\rd\\ae\\bf\\vg\\fh\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x1b[0m", "\"\\x1b[0m\""},
      {"del\x7f", "\"del\\x7f\""},
      {"c1 \xC2\x80\xC2\x9F", "\"c1 \\u0080\\u009f\""},
      {"soft\xC2\xAD hyphen", "\"soft\\u00ad hyphen\""},
      {"nbsp\xC2\xA0", "\"nbsp\\u00a0\""},
      {"\xCE\xA9\xE5\x9C\xB0 \xF0\x9F\x97\xBA", "\"\xCE\xA9\xE5\x9C\xB0 \xF0\x9F\x97\xBA\""},
      {"private \xF3\xB0\x80\x80", "\"private \\U000f0000\""},
      {"unassigned \xCD\xB8", "\"unassigned \\u0378\""},
  };
  for (const row& r : rows) EXPECT_EQ(r.out, text::quote(r.in)) << r.in;
}

TEST(text, simpleLowerCase) {
  EXPECT_EQ(".tif", text::lowerUtf8(".TIF"));
  // The literal is split because F is a hex digit and would join the \xB0 escape. The two-byte
  // letter becomes a plain one-byte i.
  EXPECT_EQ(".tif", text::lowerUtf8(".T\xC4\xB0" "F"));  // capital I with dot above
  EXPECT_EQ("\xCF\x89", text::lowerUtf8("\xCE\xA9"));     // omega
  EXPECT_EQ("\xC3\x9F", text::lowerUtf8("\xC3\x9F"));     // sharp s has no simple mapping
  EXPECT_EQ(0x2170u, static_cast<unsigned>(text::simpleLower(U'\u2160')));  // roman numeral one
  EXPECT_EQ(0x10428u, static_cast<unsigned>(text::simpleLower(U'\U00010400')));
}

// The code page table is checked against the reference index it was made from.
TEST(text, windows1253MatchesTheReferenceIndex) {
  std::ifstream index(MARVOLAN_SOURCE_DIR "/data/windows-1253.txt");
  ASSERT_TRUE(index) << "data/windows-1253.txt";
  std::map<char32_t, int> expected;
  for (std::string line; std::getline(index, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string byte, cp;
    fields >> byte >> cp;
    // Keyed by character, the direction windows1253Byte looks things up; both fields are read as
    // hexadecimal.
    expected[static_cast<char32_t>(std::stoul(cp, nullptr, 16))] = static_cast<int>(std::stoul(byte, nullptr, 16));
  }
  // An index that was barely read would make the loops below prove little.
  ASSERT_GT(expected.size(), 100u);
  for (char32_t cp = 0; cp < 0x80; ++cp) EXPECT_EQ(static_cast<int>(cp), text::windows1253Byte(cp));
  // Runs through the first three planes, surrogates included; a character the index lacks must
  // give -1.
  for (char32_t cp = 0x80; cp < 0x30000; ++cp) {
    const auto it = expected.find(cp);
    EXPECT_EQ(it == expected.end() ? -1 : it->second, text::windows1253Byte(cp)) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(text, toWindows1253KeepsGoingPastMissingCharacters) {
  EXPECT_EQ("plain\r\n", text::toWindows1253("plain\r\n"));
  EXPECT_EQ("\xD9\xE1\n", text::toWindows1253("\xCE\xA9\xCE\xB1\n"));        // Greek
  EXPECT_EQ("caf?\n", text::toWindows1253("caf\xC3\xA9\n"));                   // e acute is not in the page
  // One question mark for each character, not for each of its three or four bytes.
  EXPECT_EQ("?x?\n", text::toWindows1253("\xE5\x9C\xB0x\xF0\x9F\x97\xBA\n"));  // CJK, emoji
  // Byte 80 belongs to the euro sign, so U+0080 has no place and becomes a question mark, while
  // U+0081 keeps its number.
  EXPECT_EQ("\x80 \x81 ?", text::toWindows1253("\xE2\x82\xAC \xC2\x81 \xC2\x80"));
  // FF cannot occur in UTF-8; it costs one question mark and the letter after it survives.
  EXPECT_EQ("?a", text::toWindows1253("\xFF" "a"));
}
