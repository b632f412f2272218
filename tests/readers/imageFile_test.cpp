#include "readers/imageFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

TEST(imageFile, theLargeWindowServesEveryLaterFetch) {
  // The first fetch takes 4 KiB; the larger window is made at a later fetch
  // that wants more, here near the end of the file where less is left than
  // a whole window. A fetch after that wants the whole window: the bytes of
  // each view are the file's.
  std::vector<std::uint8_t> bytes(100 * 1024);
  for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<std::uint8_t>(k * 7 + k / 251);
  imageFile file(64 * 1024);
  ASSERT_FALSE(file.open(imageSource::fromMemory("a.jpg", bytes)));
  struct fetch {
    std::uint64_t offset;
    std::size_t size;
  };
  for (const fetch f : {fetch{0, 4096}, fetch{bytes.size() - 10000, 10000}, fetch{4096, 64 * 1024}}) {
    SCOPED_TRACE(f.offset);
    readFailure err;
    const std::span<const std::uint8_t> seen = file.view(f.offset, err);
    EXPECT_FALSE(err) << err.text;
    ASSERT_EQ(f.size, seen.size());
    EXPECT_TRUE(std::equal(seen.begin(), seen.end(), bytes.begin() + static_cast<std::ptrdiff_t>(f.offset)));
  }
}

TEST(imageFile, theMemorySourceEndsWhereTheBytesEnd) {
  // Reads that run past the end, through the window and straight into the
  // caller's buffer, get the bytes there are and no more.
  std::vector<std::uint8_t> bytes(10000);
  for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<std::uint8_t>(k * 7);
  imageFile f(4096);
  ASSERT_FALSE(f.open(imageSource::fromMemory("m.tif", bytes)));
  EXPECT_EQ(10000u, f.size());
  struct row {
    std::uint64_t offset;
    std::size_t want, got;
    shortfall kind;
  };
  const row rows[] = {{9000, 5000, 1000, shortfall::shortRead},  // past the window's size: straight in
                      {9990, 100, 10, shortfall::shortRead},     // through the window
                      {10000, 8, 0, shortfall::endOfFile},
                      {0, 10000, 10000, shortfall::none}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.offset);
    std::vector<std::uint8_t> dst(r.want, 0xEE);
    const readResult got = f.readAt(r.offset, dst);
    EXPECT_EQ(r.got, got.got);
    EXPECT_EQ(r.kind, got.kind);
    EXPECT_TRUE(std::equal(dst.begin(), dst.begin() + r.got, bytes.begin() + r.offset));
    EXPECT_TRUE(std::all_of(dst.begin() + r.got, dst.end(), [](std::uint8_t b) { return b == 0xEE; }));
  }
}
