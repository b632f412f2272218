#include "readers/metadata.h"
#include "support/records.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/builders.h"
#include "support/capturedStderr.h"
#include "support/tempDir.h"

TEST(hasReader, theLastExtensionInAnyCaseNamesTheReader) {
  // The extension runs from the last "." to the end, unless a separator comes first.
  struct row {
    std::string path;
    bool reader;
  };
  const row rows[] = {
      {"a.tif", true},
      {"C:\\maps\\A.TiFf", true},
      {"photo.JPEG", true},
      {"C:\\maps.tif\\sheet", false},
      {"/maps.tif/sheet", false},
      {"x.tif.gz", false},
      {"x.", false},
      {".png", true},
      {"C:sheet.tif", true},
      {"a.T\xC4\xB0" "F", true},  // U+0130 lowers to "i"
      {"a.tif ", false},
      {"noext", false},
  };
  for (const row& r : rows) EXPECT_EQ(r.reader, hasReader(r.path)) << r.path;
}

TEST(readImage, dispatchByWholeExtension) {
  scopedTempDir dir;
  const auto png = pngOf(8, 9);
  const std::string na = "N/A";
  // The same PNG bytes under different names: only the name picks the reader.
  struct row {
    std::string name;
    std::string width, err;
  };
  const row rows[] = {
      {"a.png", "8", ""},
      {"a.PNG", "8", ""},
      {"a.jpg", na, "SOF marker not found"},
      {"a.TIFF", na, "Not a TIFF"},
      {"a.T\xC4\xB0" "F", na, "Not a TIFF"},  // U+0130 lowers to "i"
      {"a.tifffffff", na, "Unsupported file type"},
      {"a.gif", na, "Unsupported file type"},
      {"a.tif.gz", na, "Unsupported file type"},
      {"a.png ", na, "Unsupported file type"},
      {"a.", na, "Unsupported file type"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const imageMetadata m = readImage(imageSource(dir.write(r.name, png)), depth::texts).record;
    EXPECT_EQ(r.width, textsOf(m).width);
    EXPECT_EQ(r.err, m.errorText);
  }
}

TEST(readImage, unsupportedFileIsNotOpened) {
  // The file does not exist: an unsupported name never gets as far as opening it.
  EXPECT_EQ(failureRecord({readError::unsupported, "Unsupported file type"}), readImage(imageSource("/no/such/dir/x.bmp"), depth::texts).record);
}

TEST(readImage, aFaultIsContainedAndNamedNotPrinted) {
  scopedTempDir dir;
  const std::string path = dir.write("huge.png", pngChunkFile("IHDR", 0xFFFFFFFF, bytesOf().fill(13).bytes()));
  capturedStderr captured;
  const imageReading got = readImage(imageSource(path), depth::texts);
  EXPECT_EQ(emptyRecord(readError::fault), got.record);
  EXPECT_FALSE(got.fault.empty());
  EXPECT_EQ("", captured.text());
  // The next image is read as usual.
  EXPECT_EQ(8u, readImage(imageSource(dir.write("ok.png", pngOf(8, 9))), depth::texts).record.width);
}

TEST(readImage, openFailureNamesThePath) {
  const imageMetadata m = readImage(imageSource("/no/such/dir/x.png"), depth::texts).record;
  EXPECT_EQ(0u, m.errorText.find("open /no/such/dir/x.png: ")) << m.errorText;
  EXPECT_GT(m.errorText.size(), std::string("open /no/such/dir/x.png: ").size());
}
