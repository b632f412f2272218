// Where an image's bytes come from: a file, opened by the reader that reads
// it or already by the caller, or bytes the caller holds in memory, under a name.
#pragma once

#include <cstdint>
#include <span>
#include <string>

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

  std::string path;
  platform::fileStatus known;
  platform::inputFile* opened = nullptr;
  readFailure openFailure;  // the open's failure
  std::span<const std::uint8_t> memory;
  bool inMemory = false;
};
