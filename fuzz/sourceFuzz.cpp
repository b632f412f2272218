// libFuzzer target: the readers over a source of the caller's own that
// misbehaves. The input's first bytes (a control block) say how: it ends
// before the length it says, fails at one read (or from one on) with a
// chosen kind and words, comes back short once, claims more bytes than it
// was asked for (through the C interface, whose adapter checks that), hands
// different bytes from one read on, says a wrong size or none. The rest is
// the image, repeated up to a chosen length when asked, so that short
// inputs reach what lies past each reader's first read (a TIFF's values,
// the prefetch, the windows). It is read with each extension, at each depth,
// classic and BigTIFF: no crash, no sanitizer report, memory bounded by the
// run's limits, and what the readers promise of a failing source held.
//
// The same bytes from a well-behaved source (the right size, every read
// full) must give exactly the entry memory gives: through marvolan_read_source
// and a marvolan_reader always, and through imageSource::fromSource when the
// control block names no misbehaviour and the right size. A misbehaving
// source read through C gives a marvolan_reader, fed the same answers in
// pieces and in another order, the very ranges and record it gives
// marvolan_read_source.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "jsonEntry.h"
#include "marvolan.h"
#include "readers/bytes.h"
#include "readers/imageFile.h"
#include "readers/metadata.h"
#include "readers/source.h"
#include "recordChecks.h"

namespace {

using bytes = std::span<const std::uint8_t>;

// What the source says of its length.
enum class sizeClaim { exact, none, cannotSay, less, more, huge };

// The control block: what the source does wrong, read by read. Reads are
// counted from 0, the first read every reader makes.
struct control {
  bool viaC = false;               // the misbehaving read goes through marvolan_read_source
  sizeClaim size = sizeClaim::exact;
  std::uint64_t sizeBy = 0;        // how far off a less or more claim is
  std::optional<std::uint64_t> endsAt;  // reads give nothing from here on, whatever the size says
  std::optional<unsigned> failAt;  // the read that fails,
  bool failsOn = false;            // and every one after it too
  unsigned failKind = 0;           // which kind (C++: a readError; C: a MARVOLAN_READ_ code, or another number)
  std::size_t failGot = 0;         // C++: bytes said to have arrived alongside the failure
  unsigned reason = 0;             // C: null, plain words, empty, or bytes that are no UTF-8
  std::optional<unsigned> shortAt; // the read that comes back short,
  std::size_t shortBy = 0;         // by this many bytes
  std::optional<unsigned> overAt;  // C: the read that claims more than it was asked for,
  std::size_t overBy = 0;          // by this many bytes
  std::optional<unsigned> changeAt;  // from this read on, the bytes differ from what was read before
  std::size_t tiled = 0;           // the image repeated up to this many bytes (0: as it is)

  bool wellBehaved() const {
    return size == sizeClaim::exact && !endsAt && !failAt && !shortAt && !overAt && !changeAt;
  }
};

constexpr std::size_t controlSize = 16;

// The control block's bytes (reads named by the low 4 bits of theirs):
//  0      what goes wrong: 1 the misbehaving read goes through C, 2 the source
//         ends early, 4 a read fails, 8 one comes back short, 16 one claims
//         more than it was asked for (C), 32 bytes differ from a read on,
//         64 the image is repeated
//  1      the size claim (low 3 bits: exact, none, cannot say, less, more,
//         huge), and how far off it is (the high 5 bits times byte 10)
//  2      the read that fails, and with bit 7 every one after it too
//  3      its kind (low 4 bits) and, through C, its words (bits 4 and 5)
//  4, 5, 6  the short read, the overfilling one, the first with other bytes
//  7-9    where the source ends (little-endian, 24 bits)
//  11     through C++, the bytes a failing read says arrived
//  12, 13 how many bytes short, how many over (each 1 more than the byte)
//  14-15  how far the image is repeated (little-endian; see below)
control controlOf(bytes c) {
  const auto u16 = [&](std::size_t at) { return static_cast<std::size_t>(c[at] | c[at + 1] << 8); };
  const auto nth = [](std::uint8_t v) { return static_cast<unsigned>(v & 0x0f); };
  control k;
  const std::uint8_t on = c[0];
  k.viaC = on & 1;
  switch ((c[1] & 7) % 6) {
    case 0: k.size = sizeClaim::exact; break;
    case 1: k.size = sizeClaim::none; break;
    case 2: k.size = sizeClaim::cannotSay; break;
    case 3: k.size = sizeClaim::less; break;
    case 4: k.size = sizeClaim::more; break;
    default: k.size = sizeClaim::huge; break;
  }
  k.sizeBy = 1 + (c[1] >> 3) * std::uint64_t{c[10]};
  if (on & 2) k.endsAt = u16(7) | std::uint64_t{c[9]} << 16;
  if (on & 4) {
    k.failAt = nth(c[2]);
    k.failsOn = c[2] & 0x80;
    k.failKind = c[3] & 0x0f;
    k.reason = c[3] >> 4 & 3;
    k.failGot = c[11];
  }
  if (on & 8) {
    k.shortAt = nth(c[4]);
    k.shortBy = 1 + c[12];
  }
  if (on & 16) {
    k.overAt = nth(c[5]);
    k.overBy = 1 + c[13];
  }
  if (on & 32) k.changeAt = nth(c[6]);
  if (on & 64) {
    // Up to 32 KiB byte by byte (past a TIFF's first read), or up to 1.3 MB
    // in steps of 40 (past a JPEG's first read, and a TIFF's largest prefetch).
    const std::size_t t = u16(14);
    k.tiled = t < 0x8000 ? t : (t & 0x7fff) * 40;
  }
  return k;
}

// The words a failing C source gives, by control::reason.
const char* reasonOf(unsigned which) {
  switch (which) {
    case 0: return nullptr;
    case 1: return "the network went away";
    case 2: return "";
    default: return "\xff\xc0 no \xed\xa0\x80 text";
  }
}

// What one source does, read by read; both faces go by it.
class misbehaving {
 public:
  misbehaving(bytes held, const control& k) : held_(held), k_(k) {}

  struct answer {
    std::size_t got = 0;       // bytes put into the buffer
    std::size_t claimed = 0;   // bytes said to have arrived
    bool failed = false;
  };

  answer read(std::uint64_t offset, std::span<std::uint8_t> dst) {
    const unsigned at = reads_++;
    if (at == 0) firstAsked_ = dst.size();
    // Once the end is known, from the size or a short read, no read asks
    // past it: a short read there would only be asked again.
    FUZZ_REQUIRE(at == 0 || !end_ || (offset <= *end_ && *end_ - offset >= dst.size()));
    if (k_.failAt && (at == *k_.failAt || (k_.failsOn && at > *k_.failAt))) {
      answer a{0, std::min(k_.failGot, dst.size()), true};
      copy(offset, dst.first(a.claimed), at);
      a.got = a.claimed;
      if (at == 0) firstFailed_ = true;
      return a;
    }
    const std::uint64_t end = std::min<std::uint64_t>(k_.endsAt.value_or(held_.size()), held_.size());
    std::size_t n = offset < end ? static_cast<std::size_t>(std::min<std::uint64_t>(dst.size(), end - offset)) : 0;
    if (k_.shortAt && at == *k_.shortAt) n -= std::min(n, k_.shortBy);
    copy(offset, dst.first(n), at);
    answer a{n, n, false};
    if (k_.overAt && at == *k_.overAt) {
      a.claimed = dst.size() + k_.overBy;
      if (at == 0) firstOverclaimed_ = true;
    }
    if (at == 0) firstGot_ = a.claimed;
    if (a.claimed < dst.size()) end_ = std::min(end_.value_or(UINT64_MAX), offset + a.claimed);
    return a;
  }

  std::optional<std::uint64_t> size() {
    // Asked once, after the first read.
    FUZZ_REQUIRE(reads_ > 0 && !sizeAsked_);
    sizeAsked_ = true;
    const std::uint64_t length = held_.size();
    std::optional<std::uint64_t> said;
    switch (k_.size) {
      case sizeClaim::exact: said = length; break;
      case sizeClaim::none:
      case sizeClaim::cannotSay: break;
      case sizeClaim::less: said = length - std::min(length, k_.sizeBy); break;
      case sizeClaim::more: said = length + k_.sizeBy; break;
      case sizeClaim::huge: said = UINT64_MAX - k_.sizeBy; break;
    }
    // What the readers hold the length to: the claim, or what the first read brought if more.
    if (said) end_ = std::max<std::uint64_t>(*said, firstGot_);
    return said;
  }

  unsigned reads() const { return reads_; }
  std::size_t firstAsked() const { return firstAsked_; }
  bool firstFailed() const { return firstFailed_; }
  bool firstOverclaimed() const { return firstOverclaimed_; }
  bool firstFilled() const { return reads_ > 0 && !firstFailed_ && !firstOverclaimed_ && firstGot_ == firstAsked_; }

 private:
  void copy(std::uint64_t offset, std::span<std::uint8_t> dst, unsigned at) const {
    const std::size_t inside =
        offset < held_.size() ? static_cast<std::size_t>(std::min<std::uint64_t>(dst.size(), held_.size() - offset)) : 0;
    if (inside > 0) std::memcpy(dst.data(), held_.data() + offset, inside);
    std::fill(dst.begin() + inside, dst.end(), 0);
    if (k_.changeAt && at >= *k_.changeAt)
      for (std::uint8_t& b : dst) b ^= static_cast<std::uint8_t>(0x5a + at);
  }

  bytes held_;
  control k_;
  unsigned reads_ = 0;
  std::size_t firstAsked_ = 0, firstGot_ = 0;
  bool firstFailed_ = false, firstOverclaimed_ = false, sizeAsked_ = false;
  std::optional<std::uint64_t> end_;  // where the readers know the source ends
};

// The C++ face: a byteSource, whose failures may carry any kind.
class ownSource final : public byteSource {
 public:
  ownSource(misbehaving& how, const control& k, const std::string& name) : how_(how), k_(k), name_(name) {}
  sourceRead readAt(std::uint64_t offset, std::span<std::uint8_t> dst) override {
    const misbehaving::answer a = how_.read(offset, dst);
    if (!a.failed) return {a.got, {}};
    return {a.got, {kindOf(k_.failKind), "read " + name_ + ": it failed"}};
  }
  std::optional<std::uint64_t> size() override { return how_.size(); }
  static readError kindOf(unsigned kind) { return static_cast<readError>(1 + kind % 9); }

 private:
  misbehaving& how_;
  const control& k_;
  const std::string& name_;
};

// The C face: a marvolan_source over the same behaviour.
struct cSource {
  misbehaving* how;
  const control* k;

  static int read(void* context, marvolan_uint64 offset, void* buffer, size_t size, size_t* got, const char** reason) {
    const cSource& s = *static_cast<cSource*>(context);
    const misbehaving::answer a = s.how->read(offset, {static_cast<std::uint8_t*>(buffer), size});
    if (a.failed) {
      // What a failing source leaves in *got is no count of bytes: the library must not take it as one.
      *got = SIZE_MAX - a.claimed;
      *reason = reasonOf(s.k->reason);
      return codeOf(s.k->failKind);
    }
    *got = a.claimed;
    return MARVOLAN_READ_OK;
  }
  static int size(void* context, marvolan_uint64* size) {
    const cSource& s = *static_cast<cSource*>(context);
    const std::optional<std::uint64_t> said = s.how->size();
    if (!said) return 0;
    *size = *said;
    return 1;
  }
  // A failure's code: the three a source may give, or any other number but MARVOLAN_READ_OK.
  static int codeOf(unsigned kind) {
    static constexpr int codes[] = {MARVOLAN_READ_MISSING, MARVOLAN_READ_NO_PERMISSION, MARVOLAN_READ_SYSTEM,
                                    MARVOLAN_READ_CUT_SHORT, MARVOLAN_READ_FAULT, -1, 99};
    return codes[kind % std::size(codes)];
  }
  // The kind the record must carry for a code.
  static int recordCodeOf(int code) {
    return code == MARVOLAN_READ_MISSING || code == MARVOLAN_READ_NO_PERMISSION ? code : MARVOLAN_READ_SYSTEM;
  }
};

struct reading {
  const char* name;
  depth wanted;
  unsigned flags;
  bool bigTiff;
};

// Every extension at every depth; a TIFF classic and BigTIFF (the bit means nothing to the others).
std::vector<reading> readings() {
  std::vector<reading> all;
  const std::pair<depth, unsigned> depths[] = {{depth::texts, 0},
                                              {depth::numbers, MARVOLAN_FLAG_NUMBERS},
                                              {depth::georeferencing, MARVOLAN_FLAG_GEOREFERENCING},
                                              {depth::worldFile, MARVOLAN_FLAG_WORLD_FILE}};
  for (const char* name : {"input.tif", "input.jpg", "input.png"})
    for (const auto& [wanted, flags] : depths)
      for (const bool big : {false, true}) {
        if (big && name != std::string_view("input.tif")) continue;
        all.push_back({name, wanted, flags | (big ? MARVOLAN_FLAG_BIGTIFF : 0u), big});
      }
  return all;
}

std::string jsonOf(const reading& r, const imageReading& got) {
  std::string json;
  appendJsonEntry(json, true, r.name, true, got);
  return json;
}

marvolan_record* readThroughC(const reading& r, misbehaving& how, const control& k) {
  cSource context{&how, &k};
  const marvolan_source source{&cSource::read, k.size == sizeClaim::none ? nullptr : &cSource::size, &context};
  marvolan_record* record = nullptr;
  FUZZ_REQUIRE(marvolan_read_source(&source, r.name, r.flags, &record) == MARVOLAN_OK);
  return record;
}

// The same behaviour through a marvolan_reader: each range asked for is
// fetched from how as a source is, the length told once after the first
// read as a source is asked it, and the bytes handed over in pieces whose
// cuts and order come from the range's offset. A read that claims more than
// it was asked for cannot be said to a reader: it is said as the failure
// marvolan_read_source makes of it.
marvolan_record* readStepped(const reading& r, misbehaving& how, const control& k) {
  marvolan_reader* reader = nullptr;
  FUZZ_REQUIRE(marvolan_reader_new(r.name, r.flags, &reader) == MARVOLAN_OK);
  std::vector<std::uint8_t> buffer;
  for (;;) {
    marvolan_uint64 offset = 0;
    std::size_t size = 0;
    FUZZ_REQUIRE(marvolan_reader_next(reader, &offset, &size) == MARVOLAN_OK);
    if (size == 0) break;
    const bool first = how.reads() == 0;
    buffer.resize(size);
    const misbehaving::answer a = how.read(offset, buffer);
    if (first && a.claimed == size && !a.failed && k.size != sizeClaim::none)
      if (const std::optional<std::uint64_t> said = how.size()) FUZZ_REQUIRE(marvolan_reader_length(reader, *said) == MARVOLAN_OK);
    if (a.failed) {
      FUZZ_REQUIRE(marvolan_reader_fail(reader, cSource::codeOf(k.failKind), reasonOf(k.reason)) == MARVOLAN_OK);
      continue;
    }
    if (a.claimed > size) {
      const std::string why = "the source gave " + std::to_string(a.claimed) + " bytes where " + std::to_string(size) + " were asked";
      FUZZ_REQUIRE(marvolan_reader_fail(reader, MARVOLAN_READ_SYSTEM, why.c_str()) == MARVOLAN_OK);
      continue;
    }
    // Up to four pieces, given last first when the offset says so.
    std::uint64_t mix = offset * 0x9E3779B97F4A7C15u + size;
    std::size_t cuts[5] = {0, 0, 0, 0, a.got};
    for (int c = 1; c < 4; ++c) cuts[c] = a.got ? static_cast<std::size_t>((mix >> (c * 16)) % (a.got + 1)) : 0;
    std::sort(cuts, cuts + 5);
    for (int c = 0; c < 4; ++c) {
      const int piece = mix & 1 ? 3 - c : c;
      const std::size_t from = cuts[piece], n = cuts[piece + 1] - from;
      FUZZ_REQUIRE(marvolan_reader_give(reader, offset + from, buffer.data() + from, n) == MARVOLAN_OK);
    }
  }
  marvolan_record* record = nullptr;
  FUZZ_REQUIRE(marvolan_reader_record(reader, &record) == MARVOLAN_OK);
  marvolan_reader_free(reader);
  return record;
}

// The misbehaving source's reading through the C interface, and what its first read promises.
void misbehaveThroughC(const reading& r, bytes held, const control& k) {
  misbehaving how(held, k), again(held, k);
  marvolan_record* stepped = readStepped(r, again, k);
  marvolan_record* record = readThroughC(r, how, k);
  // A reader asks the ranges a source is asked, and gives its record, however the bytes come.
  FUZZ_REQUIRE(how.reads() == again.reads());
  FUZZ_REQUIRE(fuzzChecks::jsonOf(r.name, record) == fuzzChecks::jsonOf(r.name, stepped));
  marvolan_free_record(stepped);
  // Read with the texts alone, a record gives no numbers to hold its texts to.
  if (r.wanted >= depth::numbers) fuzzChecks::check(record);
  fuzzChecks::checkReportEntry(r.name, record);
  fuzzChecks::jsonOf(r.name, record);
  const std::string error = marvolan_text(record, MARVOLAN_ERROR);
  const std::string named = std::string("read ") + r.name + ": ";
  if (how.firstFailed()) {
    const char* reason = reasonOf(k.reason);
    FUZZ_REQUIRE(marvolan_read_error(record) == cSource::recordCodeOf(cSource::codeOf(k.failKind)));
    FUZZ_REQUIRE(error == named + (reason ? reason : "the source failed"));
  } else if (how.firstOverclaimed()) {
    FUZZ_REQUIRE(marvolan_read_error(record) == MARVOLAN_READ_SYSTEM && error.starts_with(named + "the source gave "));
  } else if (how.firstFilled() && (k.size == sizeClaim::none || k.size == sizeClaim::cannotSay)) {
    FUZZ_REQUIRE(marvolan_read_error(record) == MARVOLAN_READ_SYSTEM && error == named + "the source does not say its size");
  }
  marvolan_free_record(record);
}

void misbehaveThroughCpp(const reading& r, bytes held, const control& k) {
  misbehaving how(held, k);
  const std::string name = r.name;
  ownSource source(how, k, name);
  const imageReading got = readImage(imageSource::fromSource(name, source), r.wanted, r.bigTiff);
  const std::string json = jsonOf(r, got);
  if (how.firstFailed()) {
    FUZZ_REQUIRE(got.record.error == ownSource::kindOf(k.failKind) && got.record.errorText == "read " + name + ": it failed");
  } else if (how.firstFilled() && (k.size == sizeClaim::none || k.size == sizeClaim::cannotSay)) {
    FUZZ_REQUIRE(got.record.error == readError::system &&
                 got.record.errorText == "read " + name + ": the source does not say its size");
  }
  // No misbehaviour and the right size: exactly what memory gives.
  FUZZ_REQUIRE(!k.wellBehaved() || json == jsonOf(r, readImage(imageSource::fromMemory(name, held), r.wanted, r.bigTiff)));
}

// Where a TIFF's directory table ends, as its header names it (classic, or
// BigTIFF when asked for); none where the reader stops before any table.
std::optional<std::uint64_t> tableEnd(bytes b, bool bigTiff) {
  if (b.size() < 8 || !((b[0] == 'I' && b[1] == 'I') || (b[0] == 'M' && b[1] == 'M'))) return std::nullopt;
  const byteOrder order = b[0] == 'I' ? byteOrder::little : byteOrder::big;
  const std::uint16_t version = load16(b, 2, order);
  if (version == 42) {
    const std::uint64_t at = load32(b, 4, order);
    if (at > b.size() || b.size() - at < 2) return std::nullopt;
    return at + 2 + std::uint64_t{load16(b, static_cast<std::size_t>(at), order)} * 12;
  }
  if (version != 43 || !bigTiff || b.size() < 16 || load16(b, 4, order) != 8 || load16(b, 6, order) != 0)
    return std::nullopt;
  const std::uint64_t at = load64(b, 8, order);
  if (at > b.size() || b.size() - at < 8) return std::nullopt;
  const std::uint64_t entries = load64(b, static_cast<std::size_t>(at), order);
  if (entries > 65535) return std::nullopt;
  return at + 8 + entries * 20;
}

// A well-behaved source through the C interface gives exactly what memory
// gives, and is asked as the interface says: a first range of the reader's
// size, and for a TIFF whose values lie past it one more range at most
// (when its table is in the first range, and everything within the largest
// prefetch); a PNG's size is in its first range.
void wellBehavedThroughC(const reading& r, bytes held) {
  const control k;
  misbehaving how(held, k);
  marvolan_record* fromSource = readThroughC(r, how, k);
  const std::string_view name = r.name;
  FUZZ_REQUIRE(how.firstAsked() == (name.ends_with(".tif") ? tiffFirstRead : name.ends_with(".jpg") ? jpegFirstRead : pngFirstRead));
  if (name.ends_with(".png")) FUZZ_REQUIRE(how.reads() == 1);
  if (name.ends_with(".tif") && held.size() <= maxPrefetch) {
    const std::optional<std::uint64_t> table = tableEnd(held, r.bigTiff);
    if (!table || std::min<std::uint64_t>(*table, held.size()) <= tiffFirstRead) FUZZ_REQUIRE(how.reads() <= 2);
  }
  marvolan_record* fromMemory = nullptr;
  FUZZ_REQUIRE(marvolan_read_memory_flags(held.data(), held.size(), r.name, r.flags, &fromMemory) == MARVOLAN_OK);
  FUZZ_REQUIRE(fuzzChecks::jsonOf(r.name, fromSource) == fuzzChecks::jsonOf(r.name, fromMemory));
  misbehaving again(held, k);
  marvolan_record* stepped = readStepped(r, again, k);
  FUZZ_REQUIRE(again.reads() == how.reads());
  FUZZ_REQUIRE(fuzzChecks::jsonOf(r.name, stepped) == fuzzChecks::jsonOf(r.name, fromMemory));
  marvolan_free_record(stepped);
  marvolan_free_record(fromSource);
  marvolan_free_record(fromMemory);
}

}  // namespace

// Each input here frees megabytes (the repeated image's prefetch rooms,
// tables and the texts of long arrays, 16 readings over): AddressSanitizer's
// quarantine of 256 MiB fills within seconds and, with the rest, brings the
// run to 470 MiB of scripts/fuzz's 512 MiB limit (past it under
// scripts/fuzz-coverage). A quarantine of 64 MiB (a run's peak: 243 MiB)
// still holds the frees of dozens of inputs, so a use after free is caught.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=64"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < controlSize) return -1;
  const control k = controlOf({data, controlSize});
  const bytes image(data + controlSize, size - controlSize);
  // The image repeated up to the length asked for.
  // Kept from one input to the next: a megabyte's pages are not mapped anew each time.
  static std::vector<std::uint8_t> tiled;
  bytes held = image;
  if (k.tiled > image.size() && !image.empty()) {
    tiled.resize(k.tiled);
    for (std::size_t at = 0; at < tiled.size(); at += image.size())
      std::memcpy(tiled.data() + at, image.data(), std::min(image.size(), tiled.size() - at));
    held = tiled;
  }
  static const std::vector<reading> all = readings();
  for (const reading& r : all) {
    wellBehavedThroughC(r, held);
    if (k.wellBehaved() && k.viaC) continue;  // what the well-behaved reading read already
    k.viaC ? misbehaveThroughC(r, held, k) : misbehaveThroughCpp(r, held, k);
  }
  return 0;
}
