// A caller's source for the readers' tests: bytes in memory, read through
// the byteSource interface, counting what it is asked for.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "readers/source.h"

// A caller's source over bytes in memory that counts what it is asked for,
// and can say a length of its own choosing, or none, or fail a given read.
class countingSource final : public byteSource {
 public:
  explicit countingSource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) { said_ = bytes_.size(); }
  struct ask {
    std::uint64_t offset;
    std::size_t size;
    bool operator==(const ask&) const = default;
  };
  std::vector<ask> asked;
  std::optional<std::uint64_t> said_;
  int failAt = -1;  // the read, counted from 0, that fails
  readError failKind = readError::system;

  sourceRead readAt(std::uint64_t offset, std::span<std::uint8_t> dst) override {
    asked.push_back({offset, dst.size()});
    if (static_cast<int>(asked.size()) - 1 == failAt) return {0, {failKind, "read src: it broke"}};
    if (offset >= bytes_.size()) return {};
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(dst.size(), bytes_.size() - offset));
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), n, dst.begin());
    return {n, {}};
  }
  std::optional<std::uint64_t> size() override { return said_; }

 private:
  std::vector<std::uint8_t> bytes_;
};
