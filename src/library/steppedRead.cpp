#include "library/steppedRead.h"

#include <cstring>
#include <span>
#include <stdexcept>

namespace {

using answer = steppedRead::answer;

// The answers so far, in the order they were asked; the first range past
// them is noted, and its read fails, so the readers ask nothing more.
class replay final : public byteSource {
 public:
  replay(const std::string& name, const std::vector<answer>& answers,
         std::optional<std::optional<std::uint64_t>>& sizeSaid, const std::optional<std::uint64_t>& length)
      : name_(name), answers_(answers), sizeSaid_(sizeSaid), length_(length) {}

  sourceRead readAt(std::uint64_t offset, std::span<std::uint8_t> dst) override {
    // As a caller's source is: and each round reads all the rounds before it again.
    if (next_ == maxSourceReads) return {0, tooManyReads(name_)};
    if (next_ == answers_.size()) {
      pending = true;
      wantedOffset = offset;
      wantedSize = dst.size();
      return {0, {readError::system, "not given yet"}};
    }
    const answer& a = answers_[next_++];
    // The readers ask the same ranges of the same bytes; anything else would
    // be a fault of this file's, and no answer may be taken for another range.
    if (a.offset != offset || a.asked != dst.size()) throw std::logic_error("the reads did not repeat themselves");
    if (a.failed) return {0, a.failed};
    if (!a.bytes.empty()) std::memcpy(dst.data(), a.bytes.data(), a.bytes.size());
    return {a.bytes.size(), {}};
  }

  std::optional<std::uint64_t> size() override {
    // Told once, as a source is asked once: a later word from the caller
    // must not change what the reads before it were told.
    if (!sizeSaid_) sizeSaid_ = length_;
    return *sizeSaid_;
  }

  bool pending = false;
  std::uint64_t wantedOffset = 0;
  std::size_t wantedSize = 0;

 private:
  const std::string& name_;
  const std::vector<answer>& answers_;
  std::optional<std::optional<std::uint64_t>>& sizeSaid_;
  const std::optional<std::uint64_t>& length_;
  std::size_t next_ = 0;
};

}  // namespace

steppedRead::step steppedRead::advance(std::uint64_t& offset, std::size_t& size) {
  offset = 0;
  size = 0;
  if (finished_) return step::done;
  if (asking_) {
    // What came from the range's start on, without a gap, is its answer: a
    // source that ends inside the range gives just that. Bytes past a gap
    // say the source did not end there, so the range cannot be answered.
    std::uint64_t run = 0;
    bool gap = false;
    for (const auto& [from, to] : given_) {
      if (from != asked_.offset + run) {
        gap = true;
        break;
      }
      run = to - asked_.offset;
    }
    if (gap && !asked_.failed) {
      asked_.failed = {readError::system, "read " + name_ + ": bytes " + std::to_string(asked_.offset + run) +
                                              " on of the range asked for never came"};
    }
    if (asked_.failed) {
      asked_.bytes = {};
    } else {
      asked_.bytes.resize(static_cast<std::size_t>(run));
    }
    answers_.push_back(std::move(asked_));
    asked_ = {};
    given_.clear();
    asking_ = false;
  }
  replay from(name_, answers_, sizeSaid_, length_);
  imageReading got = readImage(imageSource::fromSource(name_, from), wanted_, bigTiff_, structure_);
  if (from.pending) {
    asking_ = true;
    asked_.offset = offset = from.wantedOffset;
    asked_.asked = size = from.wantedSize;
    return step::needsBytes;
  }
  reading_ = std::move(got);
  finished_ = true;
  answers_ = {};
  return step::done;
}

steppedRead::misuse steppedRead::give(std::uint64_t offset, const std::uint8_t* bytes, std::size_t size) {
  if (finished_) return misuse::finished;
  if (!asking_ || offset < asked_.offset || offset - asked_.offset > asked_.asked ||
      size > asked_.asked - (offset - asked_.offset))
    return misuse::notAsked;
  if (size == 0) return misuse::none;
  const std::uint64_t to = offset + size;
  // The piece must meet none given before: the first that ends after its start must start at or after its end.
  auto after = given_.upper_bound(offset);
  if (after != given_.end() && after->first < to) return misuse::givenTwice;
  if (after != given_.begin() && std::prev(after)->second > offset) return misuse::givenTwice;
  // The room comes with the first bytes, so a range that is never answered costs nothing.
  if (asked_.bytes.empty()) asked_.bytes.resize(asked_.asked);
  std::memcpy(asked_.bytes.data() + (offset - asked_.offset), bytes, size);
  given_.emplace(offset, to);
  return misuse::none;
}

steppedRead::misuse steppedRead::length(std::uint64_t bytes) {
  if (finished_) return misuse::finished;
  length_ = bytes;
  return misuse::none;
}

steppedRead::misuse steppedRead::fail(readError kind, const std::string& reason) {
  if (finished_) return misuse::finished;
  if (!asking_) return misuse::notAsked;
  if (!asked_.failed) asked_.failed = {kind, "read " + name_ + ": " + reason};
  return misuse::none;
}
