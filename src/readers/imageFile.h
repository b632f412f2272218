// An image file read through a small window, with a position that value
// readers may move and put back. Reads inside the window cost no system call,
// so a reader can ask for a few bytes at a time; sizes are checked against the
// file's length before anything is read or allocated.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "readers/source.h"

/// How a read fell short of what was asked: nothing arrived before the end
/// of the file, only part did, or the system failed.
enum class shortfall { none, endOfFile, shortRead, system };

/// The words a record carries for a shortfall at the end of the file: "EOF"
/// (nothing could be read), "unexpected EOF" (only part); "" otherwise.
std::string_view endOfFileText(shortfall kind);

/// What a read delivered, and how it fell short, if it did.
struct readResult {
  std::size_t got = 0;
  shortfall kind = shortfall::none;
  std::string systemFailure;  // the system's "read <path>: <reason>" when kind is system

  bool ok() const { return kind == shortfall::none; }
  /// The failure as a record carries it: "", "EOF", "unexpected EOF" or the system's words.
  std::string text() const { return kind == shortfall::system ? systemFailure : std::string(endOfFileText(kind)); }
  /// The failure with its kind: cut short, or the system's.
  readFailure failure() const {
    if (ok()) return {};
    return {kind == shortfall::system ? readError::system : readError::cutShort, text()};
  }
};

/// A shortfall at the end of the file as a reader's failure ("EOF" or "unexpected EOF").
inline readFailure endOfFileFailure(shortfall kind) {
  return {readError::cutShort, std::string(endOfFileText(kind))};
}

class imageFile {
 public:
  /// windowSize: the most bytes fetched per system call for small reads. The
  /// first fetch takes at most 4 KiB, which holds the headers of most files.
  explicit imageFile(std::size_t windowSize = 4096) : windowSize_(windowSize) {}
  // The window may be this object's own room: it stays where it was made.
  imageFile(const imageFile&) = delete;
  imageFile& operator=(const imageFile&) = delete;

  /// Returns nothing or the open failure ("open <path>: <reason>"). Bytes in
  /// memory open always; they must outlive this imageFile.
  readFailure open(const imageSource& source) {
    if (source.opened) {
      file_ = source.opened;
      return source.openFailure;
    }
    if (!source.inMemory) return openFailureOf(file_->open(source.path, source.known), source.known);
    memory_ = source.memory;
    inMemory_ = true;
    return {};
  }
  std::uint64_t size() const { return inMemory_ ? memory_.size() : file_->size(); }
  std::uint64_t position() const { return position_; }
  /// Positions are absolute and every offset is allowed; what lies past the end reads as EOF.
  void seek(std::uint64_t offset) { position_ = offset; }

  /// Reads dst.size() bytes at the position and moves past what arrived.
  readResult read(std::span<std::uint8_t> dst);
  /// Reads dst.size() bytes at offset; the position is left alone.
  readResult readAt(std::uint64_t offset, std::span<std::uint8_t> dst);
  /// How a read of n bytes at offset would fall short, from the file's length
  /// alone: none, endOfFile or shortRead. Nothing is read.
  shortfall wouldRead(std::uint64_t offset, std::uint64_t n) const;
  /// The cached bytes from offset on, fetching a window there if needed; empty at
  /// the end of the file. err is set when the system failed, and never cleared.
  std::span<const std::uint8_t> view(std::uint64_t offset, readFailure& err);

 private:
  std::string fill(std::uint64_t offset);
  /// Up to dst.size() bytes at offset, from the file or the memory.
  platform::partialRead fetch(std::uint64_t offset, std::span<std::uint8_t> dst);

  platform::inputFile own_;
  platform::inputFile* file_ = &own_;  // own_, or the file the caller opened
  std::span<const std::uint8_t> memory_;
  bool inMemory_ = false;
  // The first fetch's room, in the object itself: the headers of most files
  // are in their first 4 KiB, and reading them then allocates nothing. A
  // larger window is allocated when a fetch can use it. Neither is cleared:
  // only fetched bytes are ever looked at.
  std::array<std::uint8_t, 4096> first_;
  std::unique_ptr<std::uint8_t[]> large_;
  std::uint8_t* window_ = first_.data();
  std::size_t windowSize_;
  std::uint64_t windowStart_ = 0;
  std::size_t windowLength_ = 0;
  int fetches_ = 0;
  std::uint64_t position_ = 0;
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
