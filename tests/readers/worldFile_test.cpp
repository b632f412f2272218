/*
 * Checks the two steps that turn a world file into an image's position: parsing its six numbers,
 * and finding the file beside the image. The parsing table hands text straight to parseWorldFile,
 * which answers with an empty string or the reason it refused. The search table builds a new
 * folder for each row, writes the neighbours there and lets readWorldFile fill an imageNumbers.
 * State, chosen name and transform are then compared.
 */
#include "readers/worldFile.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/platform.h"
#include "readers/record.h"
#include "support/tempDir.h"
#include "text.h"

TEST(parseWorldFile, sixNumbersAndNothingElse) {
  struct row {
    const char* name;
    std::string text;
    std::string err;
    // Compared when err is empty, so the refused rows leave both at zero.
    double first = 0, last = 0;
  };
  const row rows[] = {
      {"LF", "2\n0\n0\n-2\n100.5\n200.5\n", "", 2, 200.5},
      {"CR LF, blanks around, a blank line, a seventh line", "  2\r\n0\r\n\r\n0\r\n-2\r\n100.5\t\r\n200.5\r\nx\r\n", "",
       2, 200.5},
      {"CR alone", "2\r0\r0\r-2\r100.5\r200.5", "", 2, 200.5},
      {"a decimal comma", "2,5\n0\n0\n-2,5\n100\n+2e3\n", "", 2.5, 2000},
      {"five lines", "2\n0\n0\n-2\n100\n", "it holds 5 numbers, not 6"},
      {"a word", "2\n0\n0\n-2\n100\nfour\n", "line 6 is not a number: \"four\""},
      {"a number with words after it", "2\n0\n0\n-2 m\n100\n200\n", "line 4 is not a number: \"-2 m\""},
      {"not finite", "2\n0\n0\n-2\nnan\ninf\n", "line 5 is not a number: \"nan\""},
      {"no area", "0\n0\n0\n-2\n100\n200\n", "its pixel sizes and rotations leave the image no area"},
      {"a line longer than a world file has", std::string(101, '1') + "\n0\n0\n-2\n100\n200\n",
       "line 1 is longer than 100 characters, which no number of a world file is"},
      {"a number of exactly 100 characters", "2" + std::string(99, '0') + "\n0\n0\n-2\n100\n200\n", "", 2e99, 200},
      {"empty", "", "it holds 0 numbers, not 6"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    double world[6] = {};
    EXPECT_EQ(r.err, parseWorldFile(r.text, world));
    if (r.err.empty()) {
      EXPECT_EQ(r.first, world[0]);
      // The sixth number shows which lines were counted: in the CR LF row the blank line is
      // skipped and the seventh line ignored, so this is 200.5 and not 100.5 or a complaint about
      // "x".
      EXPECT_EQ(r.last, world[5]);
    }
  }
}

TEST(readWorldFile, foundAsGdalFindsIt) {
  // A world file places the centre of the first pixel, so the corner lies half a pixel back: 101 -
  // 2/2 = 100 and 199 + 2/2 = 200.
  const std::string good = "2\n0\n0\n-2\n101\n199\n";  // the corner is then (100, 200)
  // Its corner would be (4.5, 11.5), so choosing the wrong file fails the transform check as well
  // as the name check.
  const std::string other = "5\n0\n0\n-5\n7\n9\n";        // reads too, to another corner
  struct row {
    const char* name;
    const char* image;
    // Name and content of each file written to the folder. The image itself is not created;
    // readWorldFile gets just its path and extension.
    std::vector<std::pair<const char*, std::string>> beside;
    fieldState state;
    std::string found;  // the world file's name, "" for none
  };
  const row rows[] = {
      {"first and last letter, then w", "a.jpg", {{"a.jgw", good}, {"a.jpgw", "x"}, {"a.wld", "x"}}, fieldState::read,
       "a.jgw"},
      {"the extension and w", "a.png", {{"a.pngw", good}, {"a.wld", "x"}}, fieldState::read, "a.pngw"},
      {"wld last", "a.tif", {{"a.wld", good}}, fieldState::read, "a.wld"},
      {"of two that read, the first letter's name and not wld", "a.jpg", {{"a.jgw", good}, {"a.wld", other}},
       fieldState::read, "a.jgw"},
      {"of two that read, the first letter's name and not the extension's", "a.jpg",
       {{"a.jgw", good}, {"a.jpgw", other}}, fieldState::read, "a.jgw"},
      {"of two that read, the extension's name and not wld", "a.png", {{"a.pngw", good}, {"a.wld", other}},
       fieldState::read, "a.pngw"},
      {"upper case where the system tells case apart", "a.jpg", {{"a.JGW", good}}, fieldState::read, "a.JGW"},
      {"the image's own spelling does not count: x.TIF looks for x.tfw", "b.TIF", {{"b.tfw", good}}, fieldState::read,
       "b.tfw"},
      {"one that does not read gives way to the next", "a.jpg", {{"a.jgw", "1\n2\n"}, {"a.wld", good}},
       fieldState::read, "a.wld"},
      {"only one that does not read", "a.jpg", {{"a.jgw", "1\n2\n"}}, fieldState::unreadable, "a.jgw"},
      {"none", "a.jpg", {{"a.txt", good}}, fieldState::absent, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new folder for each row, since an a.jgw left by one row would be found first in the next.
    scopedTempDir dir;
    for (const auto& [name, text] : r.beside) dir.write(name, text);
    imageNumbers n;
    const std::string image = (dir.path() / r.image).string();
    // Keeps the dot and the image's spelling, such as ".TIF" for b.TIF.
    const std::string ext = image.substr(image.rfind('.'));
    readWorldFile(image, ext, n);
    EXPECT_EQ(r.state, n.worldFileState.state) << n.worldFileState.reason;
    // Where names are one in any case, the file goes by the name asked for.
    const auto named = [](std::string name) {
      if (!platform::namesDifferByCase()) std::transform(name.begin(), name.end(), name.begin(), text::lowerAscii);
      return name;
    };
    // An expected "" must stay empty: joined to the folder it would become the folder's own path.
    EXPECT_EQ(named(r.found.empty() ? "" : (dir.path() / r.found).string()), named(n.worldFile));
    if (r.state == fieldState::read) {
      EXPECT_EQ(transformSource::worldFile, n.source);
      // The corner's x comes first and its y fourth, so the file's 2, 0, 0, -2, 101, 199 becomes
      // 100, 2, 0, 200, 0, -2.
      EXPECT_EQ((std::vector<double>{100, 2, 0, 200, 0, -2}), std::vector<double>(std::begin(n.transform), std::end(n.transform)));
    }
  }
}
