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

sourceRead imageFile::fileBytes::readAt(std::uint64_t offset, std::span<std::uint8_t> dst) {
  const platform::partialRead r = file->readAt(offset, dst);
  if (r.err) return {r.got, {readError::system, r.err.text()}};
  return {r.got, {}};
}

sourceRead imageFile::memoryBytes::readAt(std::uint64_t offset, std::span<std::uint8_t> dst) {
  if (offset >= bytes.size()) return {};
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(dst.size(), bytes.size() - offset));
  std::memcpy(dst.data(), bytes.data() + offset, n);
  return {n, {}};
}

readFailure imageFile::open(const imageSource& source) {
  name_ = source.path;
  if (source.own) {
    from_ = source.own;
    return readFirst(false);
  }
  if (source.inMemory) {
    // Every byte is held already: nothing to read, ever.
    memory_.bytes = source.memory;
    from_ = &memory_;
    first_ = {0, source.memory.data(), source.memory.size()};
    size_ = source.memory.size();
    return {};
  }
  if (source.opened) {
    if (source.openFailure) return source.openFailure;
    file_.file = source.opened;
  } else {
    if (readFailure failed = openFailureOf(own_.open(source.path, source.known), source.known)) return failed;
    file_.file = &own_;
  }
  from_ = &file_;
  size_ = file_.file->size();
  return readFirst(true);
}

readFailure imageFile::readFirst(bool sizeKnown) {
  // A file's length is known from its open, so the first read never asks
  // past it; a caller's source says its length after the first read.
  const std::size_t want =
      sizeKnown ? static_cast<std::size_t>(std::min<std::uint64_t>(firstRead_, size_)) : firstRead_;
  std::uint8_t* room = inPlace_.data();
  if (want > inPlace_.size()) {
    firstRoom_ = std::make_unique_for_overwrite<std::uint8_t[]>(want);
    room = firstRoom_.get();
  }
  if (!sizeKnown) size_ = want;  // for fetch's own bound; set below from the answer
  const sourceRead r = fetch(0, std::span<std::uint8_t>(room, want));
  if (r.failed) return r.failed;
  first_ = {0, room, r.got};
  if (sizeKnown || r.got < want) return {};
  const std::optional<std::uint64_t> said = from_->size();
  if (!said) return {readError::system, "read " + std::string(name_) + ": the source does not say its size"};
  // Bytes that arrived are there, whatever the source says of its length.
  size_ = std::max<std::uint64_t>(*said, r.got);
  return {};
}

sourceRead imageFile::fetch(std::uint64_t offset, std::span<std::uint8_t> dst) {
  if (failed_) return {0, failed_};
  sourceRead r = from_->readAt(offset, dst);
  if (r.failed) failed_ = r.failed;
  // A read that comes back short finds the end, wherever the length said it was.
  if (!r.failed && r.got < dst.size()) size_ = std::min(size_, offset + r.got);
  return r;
}

shortfall imageFile::wouldRead(std::uint64_t offset, std::uint64_t n) const {
  if (n == 0) return shortfall::none;
  if (offset >= size_) return shortfall::endOfFile;
  return size_ - offset < n ? shortfall::shortRead : shortfall::none;
}

std::span<const std::uint8_t> imageFile::heldAt(std::uint64_t offset) const {
  for (const heldRange* r : {&first_, &prefetched_, &window_})
    if (std::span<const std::uint8_t> have = r->from(offset); !have.empty()) return have;
  return {};
}

bool imageFile::holds(std::uint64_t offset, std::uint64_t length) const {
  if (length == 0) return true;
  for (const heldRange* r : {&first_, &prefetched_, &window_})
    if (r->holds(offset, length)) return true;
  return false;
}

void imageFile::prefetch(std::uint64_t offset, std::uint64_t length, std::uint64_t most) {
  if (offset >= size_ || length == 0) return;
  length = std::min(length, size_ - offset);
  if (length > most || holds(offset, length)) return;
  prefetchRoom_.resize(static_cast<std::size_t>(length));
  const sourceRead r = fetch(offset, prefetchRoom_);
  prefetched_ = r.failed ? heldRange{} : heldRange{offset, prefetchRoom_.data(), r.got};
}

std::span<const std::uint8_t> imageFile::view(std::uint64_t offset, readFailure& err) {
  if (std::span<const std::uint8_t> have = heldAt(offset); !have.empty()) return have;
  if (offset >= size_) return {};
  // Never ask past the known end: a short read would only be asked again.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(windowSize_, size_ - offset));
  if (!windowRoom_) windowRoom_ = std::make_unique_for_overwrite<std::uint8_t[]>(windowSize_);
  const sourceRead r = fetch(offset, std::span<std::uint8_t>(windowRoom_.get(), want));
  if (r.failed) {
    // Only a failure is handed back: a later good fetch must not wipe out an
    // earlier failure that the caller has not acted on yet.
    window_ = {};
    err = r.failed;
    return {};
  }
  window_ = {offset, windowRoom_.get(), r.got};
  return window_.from(offset);
}

readResult imageFile::readAt(std::uint64_t offset, std::span<std::uint8_t> dst) {
  readResult r;
  while (r.got < dst.size()) {
    const std::uint64_t at = offset + r.got;
    const std::size_t rest = dst.size() - r.got;
    std::span<const std::uint8_t> have = heldAt(at);
    if (have.empty() && rest > windowSize_) {
      // Too big for a window: straight into the caller's buffer.
      if (at >= size_) break;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(rest, size_ - at));
      const sourceRead direct = fetch(at, dst.subspan(r.got, want));
      r.got += direct.got;
      if (direct.failed) {
        r.kind = shortfall::system;
        r.sourceFailure = direct.failed;
        return r;
      }
      if (direct.got < want) break;
      continue;
    }
    if (have.empty()) {
      readFailure err;
      have = view(at, err);
      if (err) {
        r.kind = shortfall::system;
        r.sourceFailure = std::move(err);
        return r;
      }
      if (have.empty()) break;
    }
    const std::size_t n = std::min(have.size(), rest);
    std::memcpy(dst.data() + r.got, have.data(), n);
    r.got += n;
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
