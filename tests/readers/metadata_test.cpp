/*
 * Checks the layer that picks a reader by file name, runs it and turns what went wrong into a
 * record. Most cases write small files to a temporary directory, read them through readImage or
 * extractMetadata and compare the error, the width or the source of the georeferencing. The depth
 * passed in decides how much is looked up, such as a world file beside the image. A throw inside a
 * reader has to end up in the result and not reach the caller.
 */
#include "readers/metadata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/builders.h"
#include "support/capturedStderr.h"
#include "support/geoTiff.h"
#include "support/records.h"
#include "support/tempDir.h"

TEST(hasReader, theLastExtensionInAnyCaseNamesTheReader) {
  // The extension runs from the last "." to the end, unless a separator comes first.
  struct row {
    std::string path;
    bool reader;
  };
  // The literal with U+0130 is split before the F because a hex escape takes every hex digit that
  // follows, and F would become part of it.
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
  // The width is N/A wherever the name leads to a reader that rejects PNG bytes, or to none at
  // all. The name a.tifffffff starts with a known extension, so a comparison by prefix would
  // wrongly send it to the TIFF reader.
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
  // A chunk length of 0xFFFFFFFF makes readPNG throw. Here the same file has to give a record with
  // readError::fault, with the description in the separate fault text.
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
  // A find result of 0 means the message starts with this prefix. The size check below asks for
  // some reason after it, without fixing the words, since those depend on the system.
  EXPECT_EQ(0u, m.errorText.find("open /no/such/dir/x.png: ")) << m.errorText;
  EXPECT_GT(m.errorText.size(), std::string("open /no/such/dir/x.png: ").size());
}

TEST(extractMetadata, aWorldFileOnlyForAnImageWithoutItsOwnAndOnlyWhenAsked) {
  scopedTempDir dir;
  // The six lines of a world file are the x pixel size, two rotation terms, the y pixel size,
  // negative because rows run downwards, and the x and y of the centre of the upper left pixel.
  const std::string world = "2\n0\n0\n-2\n101\n199\n";
  dir.write("own.tfw", world);
  dir.write("plain.pgw", world);
  // This image has a tie point and a scale of its own, so own.tfw must be passed over although it
  // lies right beside it and world files are asked for.
  const std::string own = dir.write("own.tif", geoTiffOf(byteOrder::little, {.tiePoint = {0, 0, 0, 5, 6, 0}, .pixelScale = {1, 1, 0}}));
  const std::string plain = dir.write("plain.png", pngChunkFile("IHDR", 13, bytesOf().u32(8).u32(6).fill(5).bytes()));
  imageReading got;
  ASSERT_TRUE(extractMetadata(own, depth::worldFile, got));
  EXPECT_EQ(transformSource::tiePointAndScale, got.numbers.source);
  EXPECT_EQ("", got.numbers.worldFile);
  ASSERT_TRUE(extractMetadata(plain, depth::worldFile, got));
  EXPECT_EQ(transformSource::worldFile, got.numbers.source);
  // The same result object is used again, still holding the world file source from the call
  // before. Reading with a lower depth must replace it with none, not leave it standing.
  ASSERT_TRUE(extractMetadata(plain, depth::georeferencing, got));
  EXPECT_EQ(transformSource::none, got.numbers.source);
  // Bytes in memory have nothing beside them, whatever their name.
  const std::vector<std::uint8_t> bytes = pngChunkFile("IHDR", 13, bytesOf().u32(8).u32(6).fill(5).bytes());
  // The name is that of the file on disk that has plain.pgw next to it, so a lookup by name alone
  // would find the world file.
  EXPECT_EQ(transformSource::none,
            readImage(imageSource::fromMemory((dir.path() / "plain.png").string(), bytes), depth::worldFile).numbers.source);
}

TEST(extractMetadata, theReadErrorIsTheSameWordOnEverySystem) {
  scopedTempDir dir;
  std::filesystem::create_directory(dir.path() / "folder.tif");
  struct row {
    const char* name;
    std::string path;
    readError error;
  };
  // The strings with an explicit size hold zero bytes; without the size, the string would end at
  // the first of them. The fourth TIFF byte decides between kinds: '+' is 43 for BigTIFF, while
  // ')' is 41 and no known version.
  const row rows[] = {
      {"read", dir.write("ok.png", pngChunkFile("IHDR", 13, bytesOf().u32(8).u32(6).fill(5).bytes())), readError::none},
      {"missing", (dir.path() / "gone.tif").string(), readError::missing},
      {"missing folder on the way", (dir.path() / "gone" / "x.tif").string(), readError::missing},
      {"a folder", (dir.path() / "folder.tif").string(), readError::notAnImage},
      {"empty", dir.write("empty.tif", std::string()), readError::cutShort},
      {"cut in the header", dir.write("cut.tif", std::string("II*")), readError::cutShort},
      {"not a TIFF", dir.write("text.tif", std::string("hello, world")), readError::notAnImage},
      {"a BigTIFF", dir.write("big.tif", std::string("II+\0\x08\0\0\0", 8)), readError::bigTiff},
      {"a TIFF of no known version", dir.write("v41.tif", std::string("II)\0\x08\0\0\0", 8)), readError::notAnImage},
      {"a PNG cut after its signature", dir.write("cut.png", std::string("\x89PNG\r\n\x1A\n\0\0", 10)),
       readError::cutShort},
      {"not a PNG", dir.write("text.png", std::string("hello, world")), readError::notAnImage},
      {"a PNG without IHDR", dir.write("noihdr.png", pngChunkFile("tEXt", 13, bytesOf().fill(17).bytes())),
       readError::damaged},
      {"a JPEG without a frame", dir.write("noframe.jpg", bytesOf().raw({0xFF, 0xD8, 0xFF, 0xD9}).bytes()),
       readError::damaged},
      {"another kind", dir.write("a.bmp", std::string("BM")), readError::unsupported},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    imageReading got;
    // The result of the call is not checked here: the error is compared through the record, which
    // is filled for the failing rows as well.
    extractMetadata(r.path, depth::texts, got);
    EXPECT_EQ(r.error, got.record.error) << got.record.errorText;
  }
}
