/*
 * Checks which reads imageFile sends to its source, what it keeps of them, where it places the end
 * of the data and how it reports short or failed reads. Generated bytes go into a countingSource
 * or a memory source, the file is opened on it, and what comes back is compared with the same
 * bytes. The countingSource logs requests as offset and length pairs, so a range already held
 * shows up as a log that did not grow. The expected logs begin with the read made by open, which
 * comes before the other calls.
 */
#include "readers/imageFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "support/countingSource.h"

namespace {

// The k / 251 term keeps the pattern from repeating every 256 bytes: k = 0 gives 0, while k = 256
// gives 1792 + 1, which is 1 as a byte. Data taken from a wrong offset that is a multiple of 256
// away therefore still differs.
std::vector<std::uint8_t> patterned(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t k = 0; k < n; ++k) bytes[k] = static_cast<std::uint8_t>(k * 7 + k / 251);
  return bytes;
}

// Compares only as many bytes as seen holds, so an empty span passes; callers that could get one
// must check for it first.
bool sameAs(const std::vector<std::uint8_t>& bytes, std::uint64_t offset, std::span<const std::uint8_t> seen) {
  return std::equal(seen.begin(), seen.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace

TEST(imageFile, theFirstReadIsKeptAndLaterWindowsAreFetchedBesideIt) {
  const std::vector<std::uint8_t> bytes = patterned(100 * 1024);
  countingSource src(bytes);
  imageFile file(16 * 1024, 4096);
  ASSERT_FALSE(file.open(imageSource::fromSource("a.tif", src)));
  EXPECT_EQ(bytes.size(), file.size());
  using ask = countingSource::ask;
  EXPECT_EQ((std::vector<ask>{{0, 16 * 1024}}), src.asked);
  // Asking for 100 after 50000 shows that the fetched window did not displace the first read.
  // 16383 is the last byte of that read, where a view may be as short as one byte.
  for (const std::uint64_t at : {std::uint64_t{0}, std::uint64_t{50000}, std::uint64_t{100}, std::uint64_t{16383}}) {
    SCOPED_TRACE(at);
    readFailure err;
    const std::span<const std::uint8_t> seen = file.view(at, err);
    EXPECT_FALSE(err);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(sameAs(bytes, at, seen));
  }
  // Only the one at 50000 lay outside the first read.
  EXPECT_EQ((std::vector<ask>{{0, 16 * 1024}, {50000, 4096}}), src.asked);
  // The end: a window never asks past it.
  readFailure err;
  EXPECT_EQ(24u, file.view(bytes.size() - 24, err).size());
  EXPECT_EQ((ask{bytes.size() - 24, 24}), src.asked.back());
}

TEST(imageFile, aPrefetchBringsARangeInWithOneReadAndNoMore) {
  const std::vector<std::uint8_t> bytes = patterned(3 * 1024 * 1024);
  countingSource src(bytes);
  imageFile file(4096, 4096);
  ASSERT_FALSE(file.open(imageSource::fromSource("a.tif", src)));
  file.prefetch(1000000, 20000);
  file.prefetch(1000000, 100);  // held already: nothing more
  std::vector<std::uint8_t> value(8);
  // The last value ends exactly where the prefetched range does: 1019992 + 8 = 1000000 + 20000.
  for (const std::uint64_t at : {std::uint64_t{1000000}, std::uint64_t{1010000}, std::uint64_t{1019992}}) {
    ASSERT_TRUE(file.readAt(at, value).ok());
    EXPECT_TRUE(sameAs(bytes, at, value));
  }
  // One read from open and one from the first prefetch; the three values added none.
  EXPECT_EQ(2u, src.asked.size());
  // Wider than a prefetch may be: left to the reads themselves.
  file.prefetch(0, maxPrefetch + 1);
  EXPECT_EQ(2u, src.asked.size());
  EXPECT_TRUE(file.holds(1000000, 20000));
  EXPECT_FALSE(file.holds(1000000, 20001));
}

TEST(imageFile, aSourceSaysWhereItEndsByItsSizeOrByAShortRead) {
  const std::vector<std::uint8_t> bytes = patterned(40000);
  struct row {
    const char* name;
    std::optional<std::uint64_t> said;
    std::size_t firstRead;
    bool opens;
    std::uint64_t size;  // as the file then has it
  };
  const row rows[] = {
      {"it says its size", 40000, 4096, true, 40000},
      {"smaller than the first read: the short read ends it", std::nullopt, 64 * 1024, true, 40000},
      {"it cannot say", std::nullopt, 4096, false, 0},
      {"it says less than it gave", 100, 4096, true, 4096},
      {"it says more than it has", 1000000, 4096, true, 1000000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    countingSource src(bytes);
    // Has to be set before open, which settles the size from it and from the first read.
    src.said_ = r.said;
    imageFile file(r.firstRead, 4096);
    const readFailure failed = file.open(imageSource::fromSource("x.tif", src));
    EXPECT_EQ(r.opens, !failed) << failed.text;
    if (!r.opens) {
      EXPECT_EQ("read x.tif: the source does not say its size", failed.text);
      continue;
    }
    EXPECT_EQ(r.size, file.size());
  }
  // A source that says more than it has: the read that finds its end sets it there.
  countingSource src(bytes);
  src.said_ = 1000000;
  imageFile file(4096, 4096);
  ASSERT_FALSE(file.open(imageSource::fromSource("x.tif", src)));
  std::vector<std::uint8_t> dst(100);
  // Nothing comes back at 500000, which proves only that the end is no later than that, so the
  // size drops from 1000000 to 500000. The next read gets 50 of its 100 bytes at 39950 and so
  // fixes the end at 40000.
  EXPECT_EQ(shortfall::endOfFile, file.readAt(500000, dst).kind);
  EXPECT_EQ(500000u, file.size());
  EXPECT_EQ(shortfall::shortRead, file.readAt(39950, dst).kind);
  EXPECT_EQ(40000u, file.size());
  EXPECT_EQ(shortfall::endOfFile, file.wouldRead(40000, 1));
}

TEST(imageFile, aSourcesFailureKeepsItsKind) {
  const std::vector<std::uint8_t> bytes = patterned(40000);
  for (const readError kind : {readError::missing, readError::denied, readError::system}) {
    countingSource first(bytes);
    first.failAt = 0;
    first.failKind = kind;
    imageFile a;
    EXPECT_EQ(kind, a.open(imageSource::fromSource("x.tif", first)).kind);

    countingSource later(bytes);
    // Lets the read made by open succeed and fails the next one. Offset 30000 must therefore lie
    // outside the default first read, or no second request would be made.
    later.failAt = 1;
    later.failKind = kind;
    imageFile b;
    ASSERT_FALSE(b.open(imageSource::fromSource("x.tif", later)));
    std::vector<std::uint8_t> dst(16);
    const readResult r = b.readAt(30000, dst);
    EXPECT_EQ(shortfall::system, r.kind);
    EXPECT_EQ(kind, r.failure().kind);
    EXPECT_EQ("read src: it broke", r.text());
  }
}

TEST(imageFile, theMemorySourceEndsWhereTheBytesEnd) {
  // Reads that run past the end get the bytes there are and no more.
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
  const row rows[] = {{9000, 5000, 1000, shortfall::shortRead},
                      {9990, 100, 10, shortfall::shortRead},
                      {10000, 8, 0, shortfall::endOfFile},
                      {0, 10000, 10000, shortfall::none}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.offset);
    // The filler shows whether bytes beyond those delivered were left untouched.
    std::vector<std::uint8_t> dst(r.want, 0xEE);
    const readResult got = f.readAt(r.offset, dst);
    EXPECT_EQ(r.got, got.got);
    EXPECT_EQ(r.kind, got.kind);
    EXPECT_TRUE(std::equal(dst.begin(), dst.begin() + r.got, bytes.begin() + r.offset));
    EXPECT_TRUE(std::all_of(dst.begin() + r.got, dst.end(), [](std::uint8_t b) { return b == 0xEE; }));
  }
}
