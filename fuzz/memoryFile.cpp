// platform::inputFile over bytes in memory: linked instead of the system's side
// into the in-memory fuzz targets, so the readers run unchanged without a file
// written and read back for every input.
#include "memoryFile.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"

namespace {
std::span<const std::uint8_t> current;
}  // namespace

void setMemoryFile(std::span<const std::uint8_t> bytes) { current = bytes; }

namespace platform {

inputFile::~inputFile() = default;

failure inputFile::open(const std::string& path, const fileStatus&) {
  path_ = path;
  handle_ = 0;  // nothing to close
  size_ = current.size();
  return {};
}

partialRead inputFile::readAt(std::uint64_t offset, std::span<std::uint8_t> dst) {
  partialRead r;
  if (offset >= size_) return r;
  r.got = static_cast<std::size_t>(std::min<std::uint64_t>(dst.size(), size_ - offset));
  std::memcpy(dst.data(), current.data() + offset, r.got);
  return r;
}

}  // namespace platform
