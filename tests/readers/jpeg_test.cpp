/*
 * Checks how the JPEG reader finds the image size in a frame header. Each case assembles the bytes
 * of a file, writes them to a temporary directory and compares the record that comes back. The
 * cases tell apart two ways to the frame: a walk from FF D8 that steps over segments by their
 * length, and a plain scan for a marker when the walk gives no answer. Decoy frame headers inside
 * other segments make the two ways give different sizes.
 */
#include <gtest/gtest.h>

#include "readers/formats.h"
#include "support/builders.h"
#include "support/records.h"
#include "support/tempDir.h"

namespace {

// An EXIF block whose thumbnail is a JPEG of its own, frame header and all.
std::vector<std::uint8_t> exifWithThumbnail(unsigned width, unsigned height) {
  // The inner frame header lies within the length of the APP1 segment, so only a reader that
  // ignores that length reports the thumbnail's size.
  return jpegSegment(0xE1, bytesOf().text("Exif").raw({0, 0}).append(jpegOf(width, height)).bytes());
}

}  // namespace

TEST(readJPEG, frameHeaderCases) {
  const std::string na = "N/A";
  struct row {
    const char* name;
    std::vector<std::uint8_t> file;
    std::string width, height, err;
  };
  // Plain scan boundaries: a frame marker at L - 10 is read, at L - 9 it is not.
  const auto scanAt = [](std::size_t lead, std::size_t trail) {
    // The header written here takes 9 bytes, height before width. With lead 3 and trail 1 the file
    // has L = 13 bytes and the marker at 3 is L - 10; without the trailing byte L is 12 and the
    // same marker is at L - 9.
    return bytesOf().fill(lead, 0).raw({0xFF, 0xC0, 0, 17, 8}).u16(120).u16(160).fill(trail, 0).bytes();
  };
  // A segment length counts its own two bytes, so the length 1 in the broken case cannot be
  // stepped over. The scan that takes over stops at the first frame, 160 x 120, and not at the 9 x
  // 9 one behind it.
  const row rows[] = {
      {"baseline", jpegOf(640, 480), "640", "480", ""},
      {"progressive", jpegOf(1024, 768, 0xC2), "1024", "768", ""},
      {"arithmetic", jpegOf(300, 200, 0xC9), "300", "200", ""},
      {"lossless", jpegOf(64, 32, 0xC3), "64", "32", ""},
      {"thumbnail in APP1 before the main frame", jpegOf(4000, 3000, 0xC0, exifWithThumbnail(160, 120)), "4000",
       "3000", ""},
      {"FF C0 inside a table is skipped",
       jpegOf(800, 600, 0xC0, jpegSegment(0xE2, bytesOf().raw({0xFF, 0xC0, 0, 17, 8, 0, 1, 0, 1, 3}).bytes())), "800",
       "600", ""},
      // Cases only the segment walk answers right: the plain scan would take
      // the thumbnail's frame header, or a table for one.
      {"fill bytes before an APP1 with a thumbnail, as cameras write",
       bytesOf().raw({0xFF, 0xD8, 0xFF, 0xFF}).append(exifWithThumbnail(160, 120)).append(jpegFrame(0xC1, 4000, 3000)).bytes(),
       "4000", "3000", ""},
      {"restart and TEM markers stand alone",
       bytesOf().raw({0xFF, 0xD8, 0xFF, 0xD0, 0xFF, 0x01}).append(exifWithThumbnail(160, 120)).append(jpegFrame(0xC0, 7, 9)).bytes(),
       "7", "9", ""},
      {"DQT and DHT before the frame header",
       bytesOf()
           .raw({0xFF, 0xD8})
           .append(jpegSegment(0xDB, bytesOf().fill(65, 0x22).bytes()))
           .append(jpegSegment(0xC4, bytesOf().fill(30, 0x11).bytes()))
           .append(jpegFrame(0xC0, 640, 480))
           .bytes(),
       "640", "480", ""},
      {"no SOI: the scan passes over a DHT",
       bytesOf().text("junk").append(jpegSegment(0xC4, bytesOf().fill(30, 0x11).bytes())).append(jpegFrame(0xC0, 11, 12)).bytes(),
       "11", "12", ""},
      {"broken segment length falls back to the scan",
       bytesOf().raw({0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x01}).append(jpegOf(160, 120)).append(jpegFrame(0xC0, 9, 9)).bytes(),
       "160", "120", ""},
      {"walk stops at start of scan, scan finds the later frame",
       bytesOf().raw({0xFF, 0xD8}).append(jpegSegment(0xDA, {0, 0})).append(jpegFrame(0xC2, 33, 44)).fill(2).bytes(),
       "33", "44", ""},
      {"SOF5 is only found by the walk", bytesOf().raw({0xFF, 0xD8}).append(jpegFrame(0xC5, 5, 6)).bytes(), "5", "6", ""},
      {"no FF D8: plain scan", bytesOf().text("junk").append(jpegFrame(0xC0, 11, 12)).bytes(), "11", "12", ""},
      {"frame at L - 10 is read", scanAt(3, 1), "160", "120", ""},
      {"frame at L - 9 is not", scanAt(3, 0), na, na, "SOF marker not found"},
      {"frame cut short at the end of a walk",
       bytesOf().raw({0xFF, 0xD8}).append(jpegSegment(0xE0, {0, 0, 0, 0})).raw({0xFF, 0xC0, 0, 17, 8, 0, 1}).bytes(),
       na, na, "SOF marker not found"},
      {"shorter than ten bytes", {0xFF, 0xD8, 0xFF, 0xC0, 0, 17, 8, 0, 1}, na, na, "SOF marker not found"},
      {"empty", {}, na, na, "SOF marker not found"},
      {"a PNG named .jpg", pngOf(800, 600), na, na, "SOF marker not found"},
  };
  scopedTempDir dir;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(expectedRecord(r.width, r.height, r.err), textsOf(readJPEG(imageSource(dir.write("case.jpg", r.file)))));
  }
}

TEST(readJPEG, frameBeyondTheFirstWindow) {
  // A camera-sized EXIF block pushes the frame header past the first read.
  std::vector<std::uint8_t> big;
  for (int k = 0; k < 3; ++k) {
    // The payload stays below the 65535 that a 16-bit segment length can state, so it takes three
    // segments to put more than 195000 bytes before the frame. Filled with FF, they look like
    // marker fill bytes to a reader that does not skip by length.
    const auto app = jpegSegment(0xE1, bytesOf().fill(65000, 0xFF).bytes());
    big.insert(big.end(), app.begin(), app.end());
  }
  scopedTempDir dir;
  EXPECT_EQ(sizeRecord(6000, 4000), readJPEG(imageSource(dir.write("big.jpg", jpegOf(6000, 4000, 0xC0, big)))));
}
