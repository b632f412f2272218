/*
 * Checks that the PNG reader takes the size from an IHDR chunk placed right after the signature
 * and names what is wrong otherwise. Each case builds a file, writes it to a temporary directory
 * and compares the record. Malformed files give an error text, while an IHDR length from 2^31 up
 * makes the reader throw.
 */
#include <gtest/gtest.h>

#include "readers/formats.h"
#include "support/builders.h"
#include "support/records.h"
#include "support/tempDir.h"

namespace {
// The file comes in by value, so the change touches only this copy; at() throws if the index lies
// outside it.
std::vector<std::uint8_t> withByte(std::vector<std::uint8_t> file, std::size_t at, std::uint8_t value) {
  file.at(at) = value;
  return file;
}
}  // namespace

TEST(readPNG, headerCases) {
  const std::string na = "N/A";
  const auto ihdrData = bytesOf().u32(800).u32(600).raw({8, 6, 0, 0, 0}).bytes();
  struct row {
    const char* name;
    std::vector<std::uint8_t> file;
    std::string width, height, err;
  };
  // A read that finds no bytes gives "EOF", one that finds only some gives "unexpected EOF". An
  // IHDR must state at least 8 bytes, enough for both sizes: length 7 is refused although 13 bytes
  // are there. The IDAT case shows that the chunk type is judged before its length.
  const row rows[] = {
      {"800 x 600", pngOf(800, 600), "800", "600", ""},
      {"largest sizes", pngOf(0xFFFFFFFF, 1), "4294967295", "1", ""},
      {"29 bytes without CRC", pngChunkFile("IHDR", 13, ihdrData), "800", "600", ""},
      {"IHDR length 8", pngChunkFile("IHDR", 8, bytesOf().u32(3).u32(4).bytes()), "3", "4", ""},
      {"IHDR length 7", pngChunkFile("IHDR", 7, ihdrData), na, na, "IHDR not found"},
      {"first chunk not IHDR", pngChunkFile("gAMA", 13, ihdrData), na, na, "IHDR not found"},
      {"lower-case ihdr", pngChunkFile("ihdr", 13, ihdrData), na, na, "IHDR not found"},
      {"IHDR cut short", pngChunkFile("IHDR", 13, bytesOf().u32(800).u32(600).bytes()), na, na, "unexpected EOF"},
      {"ends after the chunk header", pngChunkFile("IHDR", 13, {}), na, na, "EOF"},
      {"a JPEG named .png", jpegOf(10, 10), na, na, "Invalid PNG signature"},
      // Every byte of the signature counts: each row changes one.
      {"signature byte 4 off", withByte(pngOf(1, 1), 4, 0x0A), na, na, "Invalid PNG signature"},
      {"signature byte 5 off", withByte(pngOf(1, 1), 5, 0x0D), na, na, "Invalid PNG signature"},
      {"signature byte 6 off", withByte(pngOf(1, 1), 6, 0x00), na, na, "Invalid PNG signature"},
      {"signature byte 7 off", withByte(pngOf(1, 1), 7, 0x0D), na, na, "Invalid PNG signature"},
      {"five bytes", {0x89, 'P', 'N', 'G', 0x0D}, na, na, "unexpected EOF"},
      {"empty", {}, na, na, "EOF"},
      {"signature only", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, na, na, "EOF"},
      {"signature and 3 bytes", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0}, na, na, "unexpected EOF"},
      {"non-IHDR with a huge length", pngChunkFile("IDAT", 0xFFFFFFFF, {}), na, na, "IHDR not found"},
      {"IHDR length 2^31 - 1 in a small file", pngChunkFile("IHDR", 0x7FFFFFFF, ihdrData), na, na, "unexpected EOF"},
  };
  scopedTempDir dir;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(expectedRecord(r.width, r.height, r.err), textsOf(readPNG(imageSource(dir.write("case.png", r.file)))));
  }
}

TEST(readPNG, hugeIhdrLengthIsAFault) {
  scopedTempDir dir;
  // These lengths lie on the far side of the limit: 0x7FFFFFFF in the cases above still ends in an
  // ordinary error text, one more throws.
  for (std::uint32_t length : {0x80000000u, 0xFFFFFFFFu})
    EXPECT_ANY_THROW(readPNG(imageSource(dir.write("huge.png", pngChunkFile("IHDR", length, bytesOf().fill(13).bytes())))));
}
