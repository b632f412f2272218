#include "entry.h"

#include <gtest/gtest.h>

#include <string>

#include "support/records.h"
#include "writers.h"

TEST(entryBytes, reportBytes) {
  const imageMetadata full{"0.000000 0.000000 0.000000 512.500000 300.250000 0.000000", "0.500000 0.500000 0.000000",
                           640, 480, ""};
  // A failure record prints N/A for its values and adds an Error line; the empty record prints
  // blanks and has no Error line, though both follow a failed read.
  const imageMetadata failed = failureRecord({readError::unsupported, "Unsupported file type"}), empty = emptyRecord(readError::fault);
  struct row {
    const char* name;
    std::string path;
    const imageMetadata* record;
    std::string bytes;
  };
  const row rows[] = {
      {"every value, no error", "C:\\maps\\a.tif", &full,
       "C:\\maps\\a.tif\r\n"
       "Model Tie Point               : 0.000000 0.000000 0.000000 512.500000 300.250000 0.000000\r\n"
       "Pixel Scale                   : 0.500000 0.500000 0.000000\r\n"
       "Image Width                   : 640\r\n"
       "Image Height                  : 480\r\n"
       "\r\n"},
      {"a failure record", "x.gif", &failed,
       "x.gif\r\n"
       "Model Tie Point               : N/A\r\n"
       "Pixel Scale                   : N/A\r\n"
       "Image Width                   : N/A\r\n"
       "Image Height                  : N/A\r\n"
       "Error                         : Unsupported file type\r\n"
       "\r\n"},
      {"the empty record after a fault", "bad.tif", &empty,
       "bad.tif\r\n"
       "Model Tie Point               : \r\n"
       "Pixel Scale                   : \r\n"
       "Image Width                   : \r\n"
       "Image Height                  : \r\n"
       "\r\n"},
      {"a file not found", "gone.png", nullptr, "gone.png\r\n? File not found\r\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.bytes, entryBytes(r.path, r.record));
  }
}

// Greek letters become one code-page byte each, and a character the page lacks becomes one
// question mark, however many UTF-8 bytes it had: two for the accented e, three for the Chinese
// character.
TEST(entryBytes, pathOutsideTheCodePageKeepsItsLineEnd) {
  const imageMetadata record = failureRecord({readError::cutShort, "EOF"});
  const std::string bytes = entryBytes("C:\\\xCE\xB3\xCE\xB7\\caf\xC3\xA9 \xE5\x9C\xB0.tif", &record);
  EXPECT_EQ(0u, bytes.find("C:\\\xE3\xE7\\caf? ?.tif\r\nModel Tie Point"));
}

// Each LF gains a CR even when one stands before it, so "lines\r\nhere" comes out as
// "lines\r\r\nhere".
TEST(entryBytes, valueWithLineFeedsGetsCrLf) {
  const imageMetadata record = failureRecord({readError::system, "two\nlines\r\nhere"});
  EXPECT_NE(std::string::npos, entryBytes("a.tif", &record).find(": two\r\nlines\r\r\nhere\r\n\r\n"));
}

TEST(writeEntry, theWriterGetsTheWholeEntryWhateverTheSizeOfItsValues) {
  // Small values and large ones (a value of 4 KiB or more goes on its own)
  // reach the writer as the entry's text, in order, nothing lost or doubled.
  struct recorder final : byteWriter {
    std::string all;
    writeResult write(std::string_view bytes) override {
      all.append(bytes);
      return {bytes.size(), ""};
    }
  };
  const auto entryText = [](const std::string& path, const imageMetadata& m) {
    return path + "\nModel Tie Point               : " + m.modelTiePoint + "\nPixel Scale                   : " +
           m.pixelScale + "\nImage Width                   : " + sizeText(m, m.width) + "\nImage Height                  : " +
           sizeText(m, m.height) + "\n" + (m.errorText.empty() ? "" : "Error                         : " + m.errorText + "\n") +
           "\n";
  };
  std::string joined;  // kept from entry to entry, as the run keeps it
  recorder all;
  std::string want;
  // The sizes lie on both sides of the 4096-byte limit. Neither the recorder nor joined is cleared
  // between them, so text left over from one entry would show up in the next comparison.
  for (const std::size_t size : {8u, 4095u, 4096u, 100000u}) {
    SCOPED_TRACE(size);
    const imageMetadata m{std::string(size, '7'), "2.000000", 3, 4, std::string(size, 'e')};
    ASSERT_EQ("", writeEntry(all, joined, "a.tif", &m));
    want += entryText("a.tif", m);
    EXPECT_EQ(want, all.all);
  }
}

TEST(writeEntry, theFirstFailedWriteEndsTheEntry) {
  // A short report must not look complete: the writer's failure comes back, whichever piece it met.
  const imageMetadata large{std::string(5000, '7'), "2.000000", 3, 4, ""};
  // The 5000-byte tie point goes on its own, which makes at least three writes: the text before
  // it, the value, and the text after.
  for (int failAt = 0; failAt < 3; ++failAt) {
    SCOPED_TRACE(failAt);
    struct failing final : byteWriter {
      int left;
      explicit failing(int n) : left(n) {}
      writeResult write(std::string_view bytes) override {
        // The count drops below zero after the failure, so later writes succeed; a writeEntry that
        // went on and returned the last result would give an empty text here.
        if (left-- == 0) return {0, "write x: No space left on device"};
        return {bytes.size(), ""};
      }
    } writer(failAt);
    std::string joined;
    EXPECT_EQ("write x: No space left on device", writeEntry(writer, joined, "b.tif", &large));
  }
}
