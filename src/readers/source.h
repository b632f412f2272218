// Where an image's bytes come from: a file, opened by the reader that reads
// it or already by the caller, or bytes the caller holds in memory, under a name.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/platform.h"

struct imageSource {
  /// A file; known is what the caller's status query learned of it, handed on to its open.
  explicit imageSource(std::string path, const platform::fileStatus& known = {}) : path(std::move(path)), known(known) {}
  /// A file the caller has opened already (inputFile::openQuerying), with what that open gave.
  static imageSource fromOpened(std::string path, const platform::fileStatus& known, platform::inputFile& file,
                                const platform::failure& opened) {
    imageSource s(std::move(path), known);
    s.opened = &file;
    if (opened) s.openFailure = opened.text();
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
  std::string openFailure;  // the open's failure, as text
  std::span<const std::uint8_t> memory;
  bool inMemory = false;
};
