#include <array>
#include <cstring>
#include <optional>

#include "readers/bytes.h"
#include "readers/imageFile.h"
#include "readers/formats.h"
#include "readers/structure.h"

namespace {

constexpr std::uint8_t markerPrefix = 0xFF, startOfImage = 0xD8, endOfImage = 0xD9, startOfScan = 0xDA;

// Every coding process, arithmetic and lossless included; C4, C8 and CC are tables, not frames.
bool isStartOfFrame(std::uint8_t code) {
  return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

// The plain byte scan, the older rule kept for files whose segments cannot be
// walked, has always matched only the first four frame kinds: what it finds
// in such files stays what callers have been given.
bool isScannedStartOfFrame(std::uint8_t code) { return isStartOfFrame(code) && code <= 0xC3; }

// Markers that stand alone, without a length: TEM, RST0-7, SOI.
bool isStandalone(std::uint8_t code) { return code == 0x01 || (code >= 0xD0 && code <= 0xD8); }

// The size a frame header gives.
struct frameSize {
  std::uint16_t height, width;
  std::uint8_t precision = 0;
  std::uint64_t at = 0;  // where its marker is
};

class jpegScanner {
 public:
  explicit jpegScanner(imageFile& f) : f_(f), size_(f.size()) {}
  const readFailure& err() const { return err_; }

  std::optional<std::uint8_t> byteAt(std::uint64_t at) {
    const std::span<const std::uint8_t> have = f_.view(at, err_);
    if (have.empty()) return std::nullopt;
    return have[0];
  }

  std::optional<frameSize> frameAt(std::uint64_t i) {
    std::array<std::uint8_t, 9> header;
    if (readResult r = f_.readAt(i, header); !r.ok()) {
      err_ = r.failure();
      return std::nullopt;
    }
    return frameSize{load16(header, 5, byteOrder::big), load16(header, 7, byteOrder::big), header[4], i};
  }

  // The first position from at on that is not a fill byte (FF), or the end.
  std::uint64_t skipFill(std::uint64_t at) {
    for (;;) {
      const std::span<const std::uint8_t> have = f_.view(at, err_);
      std::size_t k = 0;
      while (k < have.size() && have[k] == markerPrefix) ++k;
      at += k;
      if (k < have.size() || have.empty()) return at;
    }
  }

  // Walk the segments: an EXIF thumbnail carries a frame header of its own,
  // ahead of the main one, and tables can hold any bytes.
  std::optional<frameSize> walkSegments() {
    std::uint64_t pos = 2;
    for (;;) {
      if (byteAt(pos) != markerPrefix) return std::nullopt;
      const std::uint64_t j = skipFill(pos + 1);
      const std::optional<std::uint8_t> code = byteAt(j);
      if (!code) return std::nullopt;
      const std::uint64_t i = j - 1;
      if (isStandalone(*code)) {
        pos = j + 1;
      } else if (isStartOfFrame(*code)) {
        if (size_ < 9 || i > size_ - 9) return std::nullopt;
        return frameAt(i);
      } else if (*code == startOfScan || *code == endOfImage) {
        return std::nullopt;
      } else {
        const std::optional<std::uint8_t> hi = byteAt(i + 2), lo = byteAt(i + 3);
        if (!hi || !lo) return std::nullopt;
        const unsigned length = *hi << 8 | *lo;
        if (length < 2) return std::nullopt;
        pos = i + 2 + length;
      }
    }
  }

  // The plain scan: the first scanned frame marker anywhere, with all nine header bytes
  // and one more byte after them in the file.
  std::optional<frameSize> scanBytes() {
    if (size_ < 10) return std::nullopt;
    const std::uint64_t last = size_ - 10;
    for (std::uint64_t at = 0; at <= last;) {
      const std::span<const std::uint8_t> have = f_.view(at, err_);
      if (have.empty()) return std::nullopt;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(have.size(), last - at + 1));
      // memchr skips what cannot start a marker; a run of fill bytes is stepped through by hand.
      const std::uint8_t* const begin = have.data();
      const std::uint8_t* p = begin;
      while ((p = static_cast<const std::uint8_t*>(std::memchr(p, markerPrefix, begin + n - p)))) {
        for (; p < begin + n && *p == markerPrefix; ++p) {
          const std::size_t k = static_cast<std::size_t>(p - begin);
          const std::optional<std::uint8_t> code = k + 1 < have.size() ? have[k + 1] : byteAt(at + k + 1);
          if (!code) return std::nullopt;
          if (isScannedStartOfFrame(*code)) return frameAt(at + k);
        }
        if (p == begin + n) break;
      }
      at += n;
    }
    return std::nullopt;
  }

 private:
  imageFile& f_;
  std::uint64_t size_;
  readFailure err_;
};

}  // namespace

// The frame's bands: its components, each of its precision's bits, from the
// byte after the size where it is held.
void readFrameStructure(imageFile& f, const frameSize& frame, imageStructure& out) {
  out.asked = true;
  std::array<std::uint8_t, 1> count;
  if (!f.holds(frame.at + 9, 1) || !f.readAt(frame.at + 9, count).ok()) {
    out.bandsState = {fieldState::unreadable, "the frame's count of components lies past the bytes read"};
    return;
  }
  if (count[0] == 0 || (frame.precision != 8 && frame.precision != 12 && frame.precision != 16)) {
    out.bandsState = {fieldState::unreadable, "a frame of " + std::to_string(count[0]) + " components of " +
                                                  std::to_string(frame.precision) + " bits"};
    return;
  }
  bandInfo band;
  band.type = frame.precision == 8 ? dataType::uint8 : dataType::uint16;
  band.bits = frame.precision;
  out.bands.assign(count[0], band);
  out.bandsState = {fieldState::read, ""};
}

imageMetadata readJPEG(const imageSource& source, imageStructure* structure) {
  // Large reads: camera files put tens of kilobytes of EXIF before the frame header.
  imageFile f(jpegFirstRead, 64 * 1024);
  if (readFailure failed = f.open(source)) return failureRecord(std::move(failed));
  jpegScanner scan(f);
  std::optional<frameSize> frame;
  if (scan.byteAt(0) == markerPrefix && scan.byteAt(1) == startOfImage) frame = scan.walkSegments();
  if (!frame && !scan.err()) frame = scan.scanBytes();
  if (scan.err()) return failureRecord(scan.err());
  if (!frame) return failureRecord({readError::damaged, "SOF marker not found"});
  if (structure) readFrameStructure(f, *frame, *structure);
  return sizeRecord(frame->width, frame->height);
}
