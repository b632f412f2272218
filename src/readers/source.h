// Where an image's bytes come from: a file, opened by the reader that reads
// it or already by the caller, bytes the caller holds in memory, or a source
// of the caller's own that reads ranges, each under a name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "readers/record.h"

/// An open's failure as a reader reports it: a folder is not an image, and
/// the system's cause picks the kind; the words are the system's.
inline readFailure openFailureOf(const platform::failure& opened, const platform::fileStatus& status) {
  if (!opened) return {};
  readError kind = readError::system;
  if (status.isFolder) {
    kind = readError::notAnImage;
  } else {
    switch (opened.cause) {
      case platform::cause::missing: kind = readError::missing; break;
      case platform::cause::denied: kind = readError::denied; break;
      case platform::cause::notAFile: kind = readError::notAnImage; break;
      case platform::cause::other:
      case platform::cause::heldByRun:
      case platform::cause::heldByProgram:
      case platform::cause::replaced:
      case platform::cause::overtaken:
      case platform::cause::notPlaced: break;
    }
  }
  return {kind, opened.text()};
}

/// What one read of a source gave: the bytes that arrived (fewer than asked
/// only at its end or when it failed), and why it failed, if it did.
struct sourceRead {
  std::size_t got = 0;
  readFailure failed;
};

/// Bytes that only read ranges: a file, memory, or a caller's own. The
/// readers never ask one directly: imageFile asks it for as few and as
/// large ranges as an image needs.
class byteSource {
 public:
  virtual ~byteSource() = default;
  /// Up to dst.size() bytes at offset.
  virtual sourceRead readAt(std::uint64_t offset, std::span<std::uint8_t> dst) = 0;
  /// Its length, when it can say. Asked once, after the first read, so a
  /// remote source may learn it from that read's answer.
  virtual std::optional<std::uint64_t> size() = 0;
};

/// The most ranges one image may ask of a caller's source. A real image
/// takes one to three; only a crafted one (thousands of entries of one tag
/// far apart, each tried in turn) comes near, and over a network each range
/// is a round trip. The read past the last fails the image.
inline constexpr std::size_t maxSourceReads = 64;

inline readFailure tooManyReads(std::string_view name) {
  return {readError::damaged, "read " + std::string(name) + ": the image asks for more than " +
                                  std::to_string(maxSourceReads) + " ranges"};
}

struct imageSource {
  /// A file; known is what the caller's status query learned of it, handed on to its open.
  explicit imageSource(std::string path, const platform::fileStatus& known = {}) : path(std::move(path)), known(known) {}
  /// A file the caller has opened already (inputFile::openQuerying), with what that open gave.
  static imageSource fromOpened(std::string path, const platform::fileStatus& known, platform::inputFile& file,
                                const platform::failure& opened) {
    imageSource s(std::move(path), known);
    s.opened = &file;
    s.openFailure = openFailureOf(opened, known);
    return s;
  }
  /// Bytes in memory; name picks the reader and stands for the file in error texts.
  static imageSource fromMemory(std::string name, std::span<const std::uint8_t> bytes) {
    imageSource s(std::move(name));
    s.memory = bytes;
    s.inMemory = true;
    return s;
  }

  /// A source of the caller's own, which must outlive the read; name picks the
  /// reader and stands for the image in error texts.
  static imageSource fromSource(std::string name, byteSource& from) {
    imageSource s(std::move(name));
    s.own = &from;
    s.inMemory = true;
    return s;
  }

  std::string path;
  platform::fileStatus known;
  platform::inputFile* opened = nullptr;
  readFailure openFailure;  // the open's failure
  std::span<const std::uint8_t> memory;
  byteSource* own = nullptr;
  bool inMemory = false;  // not a path: memory or a source of the caller's, with nothing beside it
};
