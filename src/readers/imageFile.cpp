/*
 * Serves reads of any size from an opened file or a block of memory through one cached window.
 * Small reads go from readAt through view, which calls fill on a miss, and fill takes its bytes
 * from fetch; reads larger than the window go straight to fetch. A span from view points into the
 * window, so the next miss can overwrite it.
 */
#include "readers/imageFile.h"

#include <algorithm>
#include <cstring>

std::string_view endOfFileText(shortfall kind) {
  switch (kind) {
    case shortfall::endOfFile: return "EOF";
    case shortfall::shortRead: return "unexpected EOF";
    case shortfall::none:
    case shortfall::system: break;
  }
  return "";
}

// Subtracting from the length avoids the overflow that offset + n could cause. With length 100,
// offset 95 and n 10, only 5 bytes remain: shortRead.
shortfall imageFile::wouldRead(std::uint64_t offset, std::uint64_t n) const {
  const std::uint64_t length = size();
  if (n == 0) return shortfall::none;
  if (offset >= length) return shortfall::endOfFile;
  return length - offset < n ? shortfall::shortRead : shortfall::none;
}

platform::partialRead imageFile::fetch(std::uint64_t offset, std::span<std::uint8_t> dst) {
  if (!inMemory_) return file_->readAt(offset, dst);
  platform::partialRead r;
  if (offset >= memory_.size()) return r;
  r.got = static_cast<std::size_t>(std::min<std::uint64_t>(dst.size(), memory_.size() - offset));
  std::memcpy(dst.data(), memory_.data() + offset, r.got);
  return r;
}

// offset must be below size(), or the subtraction wraps; view checks this first.
std::string imageFile::fill(std::uint64_t offset) {
  // Never ask past the known end: a short read would only be asked again.
  constexpr std::size_t firstFetch = 4096;
  const std::size_t limit = fetches_++ == 0 ? std::min(firstFetch, windowSize_) : windowSize_;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(limit, size() - offset));
  // With a 64 KiB window and a 10000-byte file, the first fetch takes 4096 bytes into first_; a
  // fetch at 4096 then wants 5904, so large_ is allocated and stays in use.
  if (want > first_.size() && !large_) {
    large_ = std::make_unique_for_overwrite<std::uint8_t[]>(windowSize_);
    window_ = large_.get();
  }
  const platform::partialRead r = fetch(offset, std::span<std::uint8_t>(window_, want));
  windowStart_ = offset;
  windowLength_ = r.got;
  return r.err.text();
}

std::span<const std::uint8_t> imageFile::view(std::uint64_t offset, readFailure& err) {
  if (offset < windowStart_ || offset - windowStart_ >= windowLength_) {
    if (offset >= size()) return {};
    // Only a failure is handed back: a later good fetch must not wipe out an
    // earlier failure that the caller has not acted on yet.
    if (std::string failed = fill(offset); !failed.empty()) {
      err = {readError::system, std::move(failed)};
      return {};
    }
    if (windowLength_ == 0) return {};
  }
  const std::size_t skip = static_cast<std::size_t>(offset - windowStart_);
  return std::span<const std::uint8_t>(window_ + skip, windowLength_ - skip);
}

readResult imageFile::readAt(std::uint64_t offset, std::span<std::uint8_t> dst) {
  readResult r;
  if (dst.size() > windowSize_) {
    // Too big for the window: straight into the caller's buffer.
    const platform::partialRead direct = fetch(offset, dst);
    r.got = direct.got;
    if (direct.err) {
      r.kind = shortfall::system;
      r.systemFailure = direct.err.text();
      return r;
    }
  } else {
    // A read may straddle windows: 9 bytes at 4090 with 0 to 4095 cached copy 6, then 3 after a
    // refill.
    while (r.got < dst.size()) {
      readFailure err;
      const std::span<const std::uint8_t> have = view(offset + r.got, err);
      if (err) {
        r.kind = shortfall::system;
        r.systemFailure = std::move(err.text);
        return r;
      }
      if (have.empty()) break;
      const std::size_t n = std::min(have.size(), dst.size() - r.got);
      std::memcpy(dst.data() + r.got, have.data(), n);
      r.got += n;
    }
  }
  if (r.got < dst.size()) r.kind = r.got == 0 ? shortfall::endOfFile : shortfall::shortRead;
  return r;
}

readResult imageFile::read(std::span<std::uint8_t> dst) {
  const readResult r = readAt(position_, dst);
  // Moves past the bytes that arrived even when the read fell short.
  position_ += r.got;
  return r;
}
