// An image read through as few and as large reads as it needs, from a source
// of any kind (a file, memory, a caller's own), with a position that value
// readers may move and put back. The first read is kept while the image is
// read; reads inside what is held cost nothing, so a reader can ask for a
// few bytes at a time; sizes are checked against the source's length before
// anything is read or allocated.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "readers/source.h"

/// How a read fell short of what was asked: nothing arrived before the end
/// of the file, only part did, or the source failed.
enum class shortfall { none, endOfFile, shortRead, system };

/// The words a record carries for a shortfall at the end of the file: "EOF"
/// (nothing could be read), "unexpected EOF" (only part); "" otherwise.
std::string_view endOfFileText(shortfall kind);

/// What a read delivered, and how it fell short, if it did.
struct readResult {
  std::size_t got = 0;
  shortfall kind = shortfall::none;
  readFailure sourceFailure;  // the source's own failure ("read <path>: <reason>") when kind is system

  bool ok() const { return kind == shortfall::none; }
  /// The failure as a record carries it: "", "EOF", "unexpected EOF" or the source's words.
  std::string text() const { return kind == shortfall::system ? sourceFailure.text : std::string(endOfFileText(kind)); }
  /// The failure with its kind: cut short, or the source's.
  readFailure failure() const {
    if (ok()) return {};
    if (kind == shortfall::system) return sourceFailure;
    return {readError::cutShort, text()};
  }
};

/// A shortfall at the end of the file as a reader's failure ("EOF" or "unexpected EOF").
inline readFailure endOfFileFailure(shortfall kind) {
  return {readError::cutShort, std::string(endOfFileText(kind))};
}

/// How much each reader asks for first: enough for the headers of nearly
/// every file of its kind. A TIFF's directory and the values GDAL's writers
/// put right after it fit in 16 KiB (GDAL's own first request is as large);
/// camera JPEGs put up to 64 KiB of EXIF before the frame header; a PNG's
/// size is in its first 33 bytes.
inline constexpr std::size_t tiffFirstRead = 16 * 1024, jpegFirstRead = 64 * 1024, pngFirstRead = 4096;

/// The most a prefetch brings in at once: values spread wider than this are
/// read where they are instead, so memory stays bounded whatever a file says.
inline constexpr std::uint64_t maxPrefetch = 1024 * 1024;

/// How much of a value larger than one prefetch the next read brings in,
/// done bytes of it having come: maxPrefetch more than has come, so the
/// slices double (1 MiB, 2, 4, ...) and the largest value a TIFF may hold
/// comes in 11 reads, not one a MiB; and since a slice is no larger than
/// what came before it and one prefetch, a length that a source only claims
/// costs at most twice the bytes that really came.
inline std::uint64_t valueSlice(std::uint64_t done, std::uint64_t bytes) {
  return bytes - done < maxPrefetch + done ? bytes - done : maxPrefetch + done;
}

class imageFile {
 public:
  /// firstRead: how much the first read asks for (or the whole source where
  /// smaller). windowSize: the most a later small read fetches.
  explicit imageFile(std::size_t firstRead = 4096, std::size_t windowSize = 4096)
      : firstRead_(firstRead), windowSize_(windowSize) {}
  // What is held may be this object's own room: it stays where it was made.
  imageFile(const imageFile&) = delete;
  imageFile& operator=(const imageFile&) = delete;

  /// Opens the source and makes the first read. Returns nothing, or the
  /// open's failure ("open <path>: <reason>"), the first read's, or that a
  /// source of the caller's cannot say its size. Bytes in memory and a
  /// caller's source must outlive this imageFile.
  readFailure open(const imageSource& source);
  /// The source's length: as it said, or where a read found it ends.
  std::uint64_t size() const { return size_; }
  std::uint64_t position() const { return position_; }
  /// Positions are absolute and every offset is allowed; what lies past the end reads as EOF.
  void seek(std::uint64_t offset) { position_ = offset; }

  /// Reads dst.size() bytes at the position and moves past what arrived.
  readResult read(std::span<std::uint8_t> dst);
  /// Reads dst.size() bytes at offset; the position is left alone.
  readResult readAt(std::uint64_t offset, std::span<std::uint8_t> dst);
  /// How a read of n bytes at offset would fall short, from the length
  /// alone: none, endOfFile or shortRead. Nothing is read.
  shortfall wouldRead(std::uint64_t offset, std::uint64_t n) const;
  /// The held bytes from offset on, fetching a window there if needed; empty at
  /// the end of the source. err is set when the source failed, and never cleared.
  std::span<const std::uint8_t> view(std::uint64_t offset, readFailure& err);
  /// Brings in [offset, offset + length) with one read where part of it is
  /// not held yet, so that the reads there that follow cost nothing. A range
  /// larger than most is left to those reads; so is a failure, which they
  /// meet again. A slice of a large value may be larger than maxPrefetch:
  /// see valueSlice.
  void prefetch(std::uint64_t offset, std::uint64_t length, std::uint64_t most = maxPrefetch);
  /// Brings in the next slice (valueSlice) of a value of bytes at value,
  /// done bytes of it read; returns the slice's size.
  std::uint64_t prefetchSlice(std::uint64_t value, std::uint64_t done, std::uint64_t bytes) {
    const std::uint64_t slice = valueSlice(done, bytes);
    prefetch(value + done, slice, slice);
    return slice;
  }
  /// Whether [offset, offset + length) is held already, so reading it costs nothing.
  bool holds(std::uint64_t offset, std::uint64_t length) const;
  /// The source's first failure, if it failed. A source that failed is not
  /// asked again for this image: every later read gets the same failure, so
  /// a server that has stopped answering costs one wait, not one a value.
  const readFailure& failure() const { return failed_; }

 private:
  // A file and bytes in memory as sources, like any caller's.
  class fileBytes final : public byteSource {
   public:
    platform::inputFile* file = nullptr;
    sourceRead readAt(std::uint64_t offset, std::span<std::uint8_t> dst) override;
    std::optional<std::uint64_t> size() override { return file->size(); }
  };
  class memoryBytes final : public byteSource {
   public:
    std::span<const std::uint8_t> bytes;
    sourceRead readAt(std::uint64_t offset, std::span<std::uint8_t> dst) override;
    std::optional<std::uint64_t> size() override { return bytes.size(); }
  };
  // A run of bytes held, from start on.
  struct heldRange {
    std::uint64_t start = 0;
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    std::span<const std::uint8_t> from(std::uint64_t offset) const {
      if (offset < start || offset - start >= length) return {};
      return {data + (offset - start), length - static_cast<std::size_t>(offset - start)};
    }
    bool holds(std::uint64_t offset, std::uint64_t n) const {
      return offset >= start && offset - start <= length && length - (offset - start) >= n;
    }
  };

  readFailure readFirst(bool sizeKnown);
  /// Up to dst.size() bytes at offset from the source; a short answer sets the end there.
  sourceRead fetch(std::uint64_t offset, std::span<std::uint8_t> dst);
  std::span<const std::uint8_t> heldAt(std::uint64_t offset) const;

  platform::inputFile own_;
  fileBytes file_;
  memoryBytes memory_;
  byteSource* from_ = nullptr;
  std::string_view name_;  // the source's, which outlives this
  std::uint64_t size_ = 0;
  std::size_t firstRead_, windowSize_;
  // The first read's room, in the object itself: a TIFF's or a PNG's first
  // read fits, so reading most images allocates nothing for it. A JPEG's
  // larger first read, the windows and a prefetch get rooms of their own.
  // None is cleared: only fetched bytes are ever looked at.
  std::array<std::uint8_t, tiffFirstRead> inPlace_;
  std::unique_ptr<std::uint8_t[]> firstRoom_, windowRoom_;
  std::vector<std::uint8_t> prefetchRoom_;
  heldRange first_, window_, prefetched_;
  std::uint64_t position_ = 0;
  readFailure failed_;
};

/// Puts the file position back where it was when the guard was made, on every way out.
class positionGuard {
 public:
  explicit positionGuard(imageFile& f) : file_(f), saved_(f.position()) {}
  positionGuard(const positionGuard&) = delete;
  positionGuard& operator=(const positionGuard&) = delete;
  ~positionGuard() { file_.seek(saved_); }

 private:
  imageFile& file_;
  std::uint64_t saved_;
};
