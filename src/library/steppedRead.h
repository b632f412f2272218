// An image read without I/O: the caller moves every byte. The read says
// which range it needs next, takes that range's bytes in pieces, in any
// order, and when the caller says it has given what it has, reads again.
//
// How: the readers read through one byteSource, asking the same ranges in
// the same order whenever they are given the same bytes. So each time the
// caller has answered a range, the image is read once more from the start
// over a source that gives the ranges answered so far, in their order, and
// stops at the first range not answered yet: that range is what is needed
// next. When a read asks for nothing new, its record is the record the same
// answers give through any other source, to the bit, and the ranges asked
// were exactly those. A read over bytes already held costs microseconds;
// nearly every image takes one range, a TIFF whose values lie past the
// first read two.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "readers/metadata.h"

class steppedRead {
 public:
  /// What advance found.
  enum class step { needsBytes, done };
  /// What the caller did wrong, if anything: a misuse is refused and changes nothing.
  enum class misuse { none, notAsked, givenTwice, finished };

  steppedRead(std::string name, depth wanted, bool bigTiff, bool structure = false)
      : name_(std::move(name)), wanted_(wanted), bigTiff_(bigTiff), structure_(structure) {}

  /// Ends the range asked for with what was given of it (the source ends
  /// where what was given from its start ends, as a short read says), reads
  /// the image again, and says whether another range is needed (offset and
  /// size say which) or the record is ready.
  step advance(std::uint64_t& offset, std::size_t& size);
  /// Bytes of the range asked for: at offset, wholly inside it, over none given already.
  misuse give(std::uint64_t offset, const std::uint8_t* bytes, std::size_t size);
  /// The source's whole length, as the caller learned it (an HTTP answer's
  /// Content-Range, say). Asked after the first range, as a source's size
  /// is; a later word changes nothing that was read.
  misuse length(std::uint64_t bytes);
  /// The range asked for cannot be had: the image's record says why.
  misuse fail(readError kind, const std::string& reason);
  /// After advance said done: what the image gave.
  imageReading& reading() { return reading_; }
  /// How many ranges were asked for so far.
  std::size_t rounds() const { return answers_.size() + (asking_ ? 1 : 0); }

  /// One range asked for, and what came of it.
  struct answer {
    std::uint64_t offset = 0;
    std::size_t asked = 0;
    std::vector<std::uint8_t> bytes;  // what came from offset on, in a run
    readFailure failed;
  };

 private:

  std::string name_;
  depth wanted_;
  bool bigTiff_, structure_;
  std::vector<answer> answers_;
  bool asking_ = false, finished_ = false;
  answer asked_;                               // the range asked for; its room is made when its first bytes come
  std::map<std::uint64_t, std::uint64_t> given_;  // which parts of it came: from -> to, none overlapping
  std::optional<std::uint64_t> length_;
  std::optional<std::optional<std::uint64_t>> sizeSaid_;  // what the reads were told of the length, once asked
  imageReading reading_;
};
