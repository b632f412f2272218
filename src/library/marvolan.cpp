// The C interface over the readers: records the caller owns, nothing thrown,
// printed or ended across it, and no state between calls.
#include "marvolan.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "entry.h"
#include "jsonEntry.h"
#include "library/codes.h"
#include "library/record.h"
#include "readers/geotiff.h"
#include "readers/metadata.h"
#include "library/steppedRead.h"
#include "text.h"

// Lets C callers read an image from a path, from memory, through callbacks or step by step, and
// then query the result. The one-call reads check their arguments, turn flags or a level into an
// asked, run the readers under guarded, and move the reading into a marvolan_record that the
// caller frees. The getters only look into that record, so the pointers they give into it end with
// it. The stepped way keeps its progress in this struct: marvolan_reader_next names a range, the
// caller answers it with give or fail, and once next has found the read done,
// marvolan_reader_record hands the record over, once.
struct marvolan_reader {
  steppedRead read;
  // done is set by marvolan_reader_next and taken by marvolan_reader_record. The reading is moved
  // out when it is taken, so a second record would have nothing to show.
  bool done = false, taken = false;
};

namespace {

// Runs body, turning whatever it throws into a result code: nothing crosses
// the C boundary. The readers contain their own faults, so what is left to
// throw here is an allocation that failed.
template <class function>
int guarded(function body) noexcept {
  try {
    return body();
  } catch (...) {
    // The type of the exception is not looked at. By this point the body's locals are unwound, so
    // a record still held by a unique_ptr has been freed.
    return MARVOLAN_OUT_OF_MEMORY;
  }
}

// A record for what reading gave.
void take(marvolan_record& r, imageReading got) {
  // The parts are moved, not copied, so the reading passed in is used up. r.found must be set
  // before this call, since the size texts below depend on it.
  r.texts = std::move(got.record);
  r.numbers = std::move(got.numbers);
  r.structure = std::move(got.structure);
  r.fault = std::move(got.fault);
  // A path that names nothing has no record to show: every text is empty.
  if (r.found) {
    // sizeText works on r.texts, so this must come after the move above. The result is kept in the
    // record because marvolan_text hands out a pointer to it.
    r.widthText = sizeText(r.texts, r.texts.width);
    r.heightText = sizeText(r.texts, r.texts.height);
  }
}

// Bytes into a buffer of the caller's, ended by a 0 byte for C callers.
int handOutBytes(const std::string& bytes, char** entry, size_t* size) {
  // malloc, because marvolan_free gives the buffer back with free. The extra byte holds the
  // closing 0 and is not counted in size: an entry of 10 bytes takes 11 and reports 10.
  char* out = static_cast<char*>(std::malloc(bytes.size() + 1));
  if (!out) return MARVOLAN_OUT_OF_MEMORY;
  std::memcpy(out, bytes.data(), bytes.size());
  out[bytes.size()] = '\0';
  *entry = out;
  *size = bytes.size();
  return MARVOLAN_OK;
}

// What a caller asks a read for: how deep, and whether a BigTIFF is read.
struct asked {
  // wanted must stay the first member: asked{depth::numbers} sets it alone and leaves both
  // switches below false.
  depth wanted = depth::texts;
  bool bigTiff = false;
  bool structure = false;
};

// What a MARVOLAN_WITH_ level names; none for another number. The levels
// came before BigTIFF was read, and so never read one.
std::optional<asked> depthOfLevel(int with) {
  // The range is checked before the cast below, so no number outside the levels becomes a depth.
  if (with < MARVOLAN_WITH_TEXTS || with > MARVOLAN_WITH_WORLD_FILE) return std::nullopt;
  // The cast relies on levels and depths having the same numbers. Only the last pair is checked,
  // which catches a depth put in before it without a matching level.
  static_assert(static_cast<int>(depth::worldFile) == MARVOLAN_WITH_WORLD_FILE);
  return asked{static_cast<depth>(with)};
}

// The depth MARVOLAN_FLAG_ bits ask for; none when a bit is not one of
// them, so that a bit a later version adds is refused here, not ignored. The
// readers read in steps, each with those before it (a world file is looked
// for only when the georeferencing found no transform, and that is made
// from the numbers), so the deepest bit named is what the bits ask for.
std::optional<asked> depthOfFlags(unsigned flags) {
  constexpr unsigned known = MARVOLAN_FLAG_NUMBERS | MARVOLAN_FLAG_GEOREFERENCING | MARVOLAN_FLAG_WORLD_FILE |
                             MARVOLAN_FLAG_BIGTIFF | MARVOLAN_FLAG_STRUCTURE;
  // One unlisted bit is enough to refuse the whole request, even beside listed ones; callers turn
  // the empty result into MARVOLAN_INVALID_ARGUMENT.
  if (flags & ~known) return std::nullopt;
  asked a;
  // BigTIFF and structure are switches beside the depth: either one alone leaves wanted at
  // depth::texts, as flags of 0 do.
  a.bigTiff = (flags & MARVOLAN_FLAG_BIGTIFF) != 0;
  a.structure = (flags & MARVOLAN_FLAG_STRUCTURE) != 0;
  // Tested from the deepest down, so MARVOLAN_FLAG_NUMBERS with MARVOLAN_FLAG_WORLD_FILE gives
  // depth::worldFile.
  if (flags & MARVOLAN_FLAG_WORLD_FILE)
    a.wanted = depth::worldFile;
  else if (flags & MARVOLAN_FLAG_GEOREFERENCING)
    a.wanted = depth::georeferencing;
  else if (flags & MARVOLAN_FLAG_NUMBERS)
    a.wanted = depth::numbers;
  return a;
}

// A source of the caller's as the readers read one: the caller's kinds of
// failure kept as kinds, its words after "read <name>: ".
class callerSource final : public byteSource {
 public:
  callerSource(const marvolan_source& s, std::string_view name) : s_(s), name_(name) {}

  sourceRead readAt(std::uint64_t offset, std::span<std::uint8_t> dst) override {
    // Counted before the callback runs: read number maxSourceReads still goes through, and the one
    // after it fails without calling the caller. This bounds the reads even if the source keeps
    // answering.
    if (++reads_ > maxSourceReads) return {0, tooManyReads(name_)};
    // Starts at 0, so a callback that reports success without setting it counts as having given no
    // bytes.
    std::size_t got = 0;
    const char* reason = nullptr;
    const int result = s_.read(s_.context, offset, dst.data(), dst.size(), &got, &reason);
    // Fewer bytes than asked is a good read, and the count tells the readers how many arrived. A
    // count above the buffer's size falls through to the failure below.
    if (result == MARVOLAN_READ_OK && got <= dst.size()) return {got, {}};
    // Only missing and no permission keep their kind; any other result of the callback is reported
    // as a system failure.
    readError kind = readError::system;
    std::string why = reason ? reason : "the source failed";
    if (result == MARVOLAN_READ_MISSING) kind = readError::missing;
    if (result == MARVOLAN_READ_NO_PERMISSION) kind = readError::denied;
    // Success gets this far only with too large a count, and the message then replaces the
    // caller's reason: 20 bytes claimed for 16 asked gives "the source gave 20 bytes where 16 were
    // asked".
    if (result == MARVOLAN_READ_OK) {
      why = "the source gave " + std::to_string(got) + " bytes where " + std::to_string(dst.size()) + " were asked";
    }
    return {0, {kind, "read " + std::string(name_) + ": " + why}};
  }

  std::optional<std::uint64_t> size() override {
    marvolan_uint64 said = 0;
    // The size callback may be null, and only a return of exactly 1 counts as an answer. Anything
    // else means the length is not known, which differs from a length of 0.
    if (!s_.size || s_.size(s_.context, &said) != 1) return std::nullopt;
    return said;
  }

 private:
  // A copy: a caller's callback that changes its own struct mid-read changes nothing here.
  const marvolan_source s_;
  std::string_view name_;  // the caller's, which outlives the read
  std::size_t reads_ = 0;
};

// Hands the caller a new record of what read(got) fills in; read says
// whether the path named anything.
template <class reader>
int handOut(marvolan_record** record, reader read) {
  return guarded([&] {
    auto made = std::make_unique<marvolan_record>();
    imageReading got;
    // Set before take, which builds the size texts only for a found record. Until the release
    // below, the unique_ptr owns the record, so a throw leaves the caller's pointer null.
    made->found = read(got);
    take(*made, std::move(got));
    *record = made.release();
    return MARVOLAN_OK;
  });
}

// wanted is none when the caller's level or bits name no depth.
int readFile(const char* path, std::optional<asked> wanted, marvolan_record** record) {
  // Cleared before the checks, so that a refused or failed call leaves null and not an old pointer
  // the caller might free again.
  if (record) *record = nullptr;
  // The order matters: path must be known not to be null before isValidUtf8 reads it.
  if (!path || !record || !text::isValidUtf8(path) || !wanted) return MARVOLAN_INVALID_ARGUMENT;
  // A false result still gives MARVOLAN_OK and a record. The caller learns that the path named
  // nothing from marvolan_found, and of other read errors from marvolan_read_error.
  return handOut(record, [&](imageReading& got) { return extractMetadata(path, wanted->wanted, got, wanted->bigTiff, wanted->structure);
  });
}

int readMemory(const void* bytes, size_t size, const char* name, std::optional<asked> wanted,
               marvolan_record** record) {
  if (record) *record = nullptr;
  // Null bytes are accepted with a size of 0, so an empty buffer reaches the readers and is judged
  // there as an image.
  if ((!bytes && size > 0) || !name || !record || !text::isValidUtf8(name) || !wanted)
    return MARVOLAN_INVALID_ARGUMENT;
  // A view, not a copy: the caller's bytes must stay in place and unchanged until the call
  // returns.
  const std::span<const std::uint8_t> held(static_cast<const std::uint8_t*>(bytes), size);
  return handOut(record, [&](imageReading& got) {
    got = readImage(imageSource::fromMemory(name, held), wanted->wanted, wanted->bigTiff, wanted->structure);
    // There is no path to look up, so the record counts as found even when the bytes could not be
    // read as an image.
    return true;
  });
}

// The report's text of a field, and where it is kept.
const std::string* textOf(const marvolan_record& r, int field) {
  switch (field) {
    case MARVOLAN_TIE_POINT: return &r.texts.modelTiePoint;
    case MARVOLAN_PIXEL_SCALE: return &r.texts.pixelScale;
    case MARVOLAN_WIDTH: return &r.widthText;
    case MARVOLAN_HEIGHT: return &r.heightText;
    case MARVOLAN_ERROR: return &r.texts.errorText;
    // Null tells a field without a text from one whose text is empty.
    default: return nullptr;
  }
}

const fieldReading* stateOf(const marvolan_record& r, int field) {
  switch (field) {
    case MARVOLAN_TIE_POINT: return &r.numbers.tiePointState;
    case MARVOLAN_PIXEL_SCALE: return &r.numbers.pixelScaleState;
    case MARVOLAN_TRANSFORMATION: return &r.numbers.transformationState;
    case MARVOLAN_GEOKEYS: return &r.numbers.keysState;
    case MARVOLAN_WORLD_FILE: return &r.numbers.worldFileState;
    // Fields not listed here are looked up in the structure. A record read without one uses the
    // shared empty structure, so no null check is needed.
    default: return structureState(structureOf(r), field);
  }
}

const geoKey* keyAt(const marvolan_record* record, size_t index) {
  // The one bounds check behind the GeoKey getters: a null record and an index at or past the
  // count both give null.
  return record && index < record->numbers.keys.size() ? &record->numbers.keys[index] : nullptr;
}

}  // namespace

extern "C" {

// The header's two numbers as text.
#define MARVOLAN_TEXT(x) #x
// The second macro is needed because # does not expand its argument. Going through this one first
// turns the version macro into its number, and the adjacent literals then join, as "1" "." "2"
// would to "1.2".
#define MARVOLAN_NUMBER_TEXT(x) MARVOLAN_TEXT(x)
const char* marvolan_version(void) {
  return MARVOLAN_NUMBER_TEXT(MARVOLAN_VERSION_MAJOR) "." MARVOLAN_NUMBER_TEXT(MARVOLAN_VERSION_MINOR);
}

int marvolan_version_number(void) { return MARVOLAN_VERSION_NUMBER; }

// Each text is a string literal: it is not freed by the caller, and an unlisted code still gets a
// text and not null.
const char* marvolan_result_text(int result) {
  switch (result) {
    case MARVOLAN_OK: return "no error";
    case MARVOLAN_INVALID_ARGUMENT:
      return "invalid argument: a null pointer, a path or name that is not valid UTF-8, or an option not listed";
    case MARVOLAN_OUT_OF_MEMORY: return "out of memory";
    case MARVOLAN_OUT_OF_STEP:
      return "out of step: bytes the reader did not ask for or was given already, or a call where the reader "
             "does not stand";
    default: return "unknown result code";
  }
}

int marvolan_read_file(const char* path, marvolan_record** record) {
  // Stops at the numbers: no georeferencing, no world file, no structure, and a BigTIFF is not
  // read.
  return readFile(path, asked{depth::numbers}, record);
}

int marvolan_read_file_texts(const char* path, marvolan_record** record) {
  return readFile(path, asked{depth::texts}, record);
}

int marvolan_read_file_flags(const char* path, unsigned flags, marvolan_record** record) {
  return readFile(path, depthOfFlags(flags), record);
}

int marvolan_read_file_wide(const wchar_t* path, unsigned flags, marvolan_record** record) {
  if (record) *record = nullptr;
  // path is measured or walked below, before readFile could check it. A null record is left for
  // readFile to refuse.
  if (!path) return MARVOLAN_INVALID_ARGUMENT;
  std::string utf8;
  // wchar_t holds UTF-16 units where it has two bytes, as on Windows. Elsewhere each one is taken
  // as a whole code point.
  if constexpr (sizeof(wchar_t) == 2) {
    const std::u16string_view wide(reinterpret_cast<const char16_t*>(path), std::wcslen(path));
    utf8 = text::fromUtf16(wide);  // an unpaired surrogate stays invalid UTF-8, and is refused below
  } else {
    for (const wchar_t* c = path; *c; ++c) {
      // Made unsigned first, so a negative wchar_t becomes a huge number and fails the range check
      // too: 0x10FFFF passes, 0x110000 does not.
      const auto cp = static_cast<std::uint32_t>(*c);
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return MARVOLAN_INVALID_ARGUMENT;
      text::appendUtf8(utf8, static_cast<char32_t>(cp));
    }
  }
  return marvolan_read_file_flags(utf8.c_str(), flags, record);
}

int marvolan_read_file_with(const char* path, int with, marvolan_record** record) {
  return readFile(path, depthOfLevel(with), record);
}

int marvolan_read_memory(const void* bytes, size_t size, const char* name, marvolan_record** record) {
  return readMemory(bytes, size, name, asked{depth::numbers}, record);
}

int marvolan_read_source(const marvolan_source* source, const char* name, unsigned flags, marvolan_record** record) {
  if (record) *record = nullptr;
  const std::optional<asked> wanted = depthOfFlags(flags);
  // source is tested before source->read is looked at. The size callback is not required, since
  // callerSource copes without it.
  if (!source || !source->read || !name || !record || !text::isValidUtf8(name) || !wanted)
    return MARVOLAN_INVALID_ARGUMENT;
  return handOut(record, [&](imageReading& got) {
    // Lives only for this call, so the callbacks and their context are not used after it returns.
    callerSource from(*source, name);
    got = readImage(imageSource::fromSource(name, from), wanted->wanted, wanted->bigTiff, wanted->structure);
    return true;
  });
}

int marvolan_reader_new(const char* name, unsigned flags, marvolan_reader** reader) {
  if (reader) *reader = nullptr;
  const std::optional<asked> wanted = depthOfFlags(flags);
  if (!name || !reader || !text::isValidUtf8(name) || !wanted) return MARVOLAN_INVALID_ARGUMENT;
  return guarded([&] {
    *reader = new marvolan_reader{steppedRead(name, wanted->wanted, wanted->bigTiff, wanted->structure)};
    return MARVOLAN_OK;
  });
}

int marvolan_reader_next(marvolan_reader* reader, marvolan_uint64* offset, size_t* size) {
  if (offset) *offset = 0;
  if (size) *size = 0;
  if (!reader || !offset || !size) return MARVOLAN_INVALID_ARGUMENT;
  return guarded([&] {
    std::uint64_t at = 0;
    std::size_t n = 0;
    // This call also closes the range asked for before it. What was given from its start without a
    // gap is the answer: 5 bytes of 8 read as a source that ends there, and nothing given as no
    // bytes at all. A finished read leaves offset and size at 0, and asking again changes nothing.
    reader->done = reader->read.advance(at, n) == steppedRead::step::done;
    *offset = at;
    *size = n;
    return MARVOLAN_OK;
  });
}

namespace {

// Bytes not asked for, bytes given twice and calls after the end all come out as one code.
int resultOf(steppedRead::misuse m) { return m == steppedRead::misuse::none ? MARVOLAN_OK : MARVOLAN_OUT_OF_STEP; }

}  // namespace

int marvolan_reader_give(marvolan_reader* reader, marvolan_uint64 offset, const void* bytes, size_t size) {
  if (!reader || (!bytes && size > 0)) return MARVOLAN_INVALID_ARGUMENT;
  // The bytes are copied, so the caller may reuse the buffer. Pieces may come in any order but
  // must stay inside the range and not overlap: with 50 bytes asked from 100, 120 to 150 and then
  // 100 to 120 is fine, while 110 to 130 after the first piece is out of step.
  return guarded([&] { return resultOf(reader->read.give(offset, static_cast<const std::uint8_t*>(bytes), size)); });
}

int marvolan_reader_length(marvolan_reader* reader, marvolan_uint64 length) {
  if (!reader) return MARVOLAN_INVALID_ARGUMENT;
  // The readers are told the length once, at their first question, even if the answer is that none
  // is known. A length given later is accepted but changes nothing, so it belongs before the first
  // marvolan_reader_next.
  return resultOf(reader->read.length(length));
}

int marvolan_reader_fail(marvolan_reader* reader, int error, const char* reason) {
  if (!reader) return MARVOLAN_INVALID_ARGUMENT;
  // The caller's kinds are kept as kinds, as a source's are; any other is the system's.
  readError kind = readError::system;
  // The same mapping as in callerSource::readAt, so both ways of reading report a failure alike.
  if (error == MARVOLAN_READ_MISSING) kind = readError::missing;
  if (error == MARVOLAN_READ_NO_PERMISSION) kind = readError::denied;
  // The failure takes effect at the following marvolan_reader_next, which drops bytes already
  // given for the range. If fail is called twice for one range, the first reason stands.
  return guarded([&] { return resultOf(reader->read.fail(kind, reason ? reason : "the source failed")); });
}

int marvolan_reader_record(marvolan_reader* reader, marvolan_record** record) {
  if (record) *record = nullptr;
  if (!reader || !record) return MARVOLAN_INVALID_ARGUMENT;
  // Only marvolan_reader_next sets done, so it must be called again after the last bytes are given
  // before a record can be had.
  if (!reader->done || reader->taken) return MARVOLAN_OUT_OF_STEP;
  return guarded([&] {
    // Made before the reading is touched: if this allocation fails, the reading is still in the
    // reader and not marked as taken.
    auto made = std::make_unique<marvolan_record>();
    made->found = true;
    take(*made, std::move(reader->read.reading()));
    reader->taken = true;
    *record = made.release();
    return MARVOLAN_OK;
  });
}

// Null is accepted, as delete ignores it. A record already taken is the caller's own and must be
// freed separately.
void marvolan_reader_free(marvolan_reader* reader) { delete reader; }

int marvolan_read_memory_flags(const void* bytes, size_t size, const char* name, unsigned flags,
                               marvolan_record** record) {
  return readMemory(bytes, size, name, depthOfFlags(flags), record);
}

int marvolan_read_memory_with(const void* bytes, size_t size, const char* name, int with, marvolan_record** record) {
  return readMemory(bytes, size, name, depthOfLevel(with), record);
}

// Ends the life of each text, reason and number array that the getters returned from this record.
void marvolan_free_record(marvolan_record* record) { delete record; }

int marvolan_found(const marvolan_record* record) { return record && record->found ? 1 : 0; }

const char* marvolan_text(const marvolan_record* record, int field) {
  if (!record) return nullptr;
  const std::string* text = textOf(*record, field);
  // The pointer leads into the record, so it is good until marvolan_free_record and must not be
  // freed itself.
  return text ? text->c_str() : nullptr;
}

const char* marvolan_fault(const marvolan_record* record) { return record ? record->fault.c_str() : nullptr; }

size_t marvolan_numbers(const marvolan_record* record, int field, const double** values) {
  const std::vector<double>* numbers = nullptr;
  if (record && field == MARVOLAN_TIE_POINT) numbers = &record->numbers.tiePoint;
  if (record && field == MARVOLAN_PIXEL_SCALE) numbers = &record->numbers.pixelScale;
  if (record && field == MARVOLAN_TRANSFORMATION) numbers = &record->numbers.transformation;
  if (record && field == MARVOLAN_BLOCKS) numbers = &structureOf(*record).blockSize;
  // An empty list gives null and a count of 0. values may be null for a caller who wants only the
  // count.
  if (values) *values = numbers && !numbers->empty() ? numbers->data() : nullptr;
  return numbers ? numbers->size() : 0;
}

int marvolan_size(const marvolan_record* record, int field, unsigned long* value) {
  if (!record || (field != MARVOLAN_WIDTH && field != MARVOLAN_HEIGHT)) return 0;
  const std::optional<std::uint32_t>& size = field == MARVOLAN_WIDTH ? record->texts.width : record->texts.height;
  // No size was read: the result is 0 and value keeps what the caller had in it.
  if (!size) return 0;
  // The size has 32 bits, which unsigned long holds on every platform.
  if (value) *value = *size;
  return 1;
}

int marvolan_report_entry(const char* path, const marvolan_record* record, char** entry, size_t* size) {
  if (entry) *entry = nullptr;
  if (size) *size = 0;
  if (!path || !record || !entry || !size) return MARVOLAN_INVALID_ARGUMENT;
  return guarded([&] {
    // A record that was not found is passed on as null, so the entry is made from the path alone.
    return handOutBytes(entryBytes(path, record->found ? &record->texts : nullptr), entry, size);
  });
}

int marvolan_json_entry(const char* path, const marvolan_record* record, char** entry, size_t* size) {
  if (entry) *entry = nullptr;
  if (size) *size = 0;
  // Only this entry requires the path to be valid UTF-8, because it becomes part of UTF-8 JSON;
  // marvolan_report_entry takes the path as it is.
  if (!path || !record || !entry || !size || !text::isValidUtf8(path)) return MARVOLAN_INVALID_ARGUMENT;
  return guarded([&] {
    std::string json;
    // true means no comma is put in front, so a caller who joins several entries has to add the
    // commas.
    appendJsonEntry(json, true, path, record->found, record->texts, record->numbers, record->fault,
                    record->structure.get());
    return handOutBytes(json, entry, size);
  });
}

// For the buffers of the two entry functions, which come from malloc. Records and readers come
// from new and have free functions of their own.
void marvolan_free(void* buffer) { std::free(buffer); }

int marvolan_read_error(const marvolan_record* record) {
  // Without a record the answer is an error, so a null pointer is not taken for a good read.
  if (!record) return MARVOLAN_READ_MISSING;
  return codeOf(record->texts.error);
}

const char* marvolan_read_error_text(int error) {
  switch (error) {
    case MARVOLAN_READ_OK: return "no error";
    case MARVOLAN_READ_MISSING: return "missing: the path names nothing";
    case MARVOLAN_READ_NO_PERMISSION: return "no permission to open the file";
    case MARVOLAN_READ_NOT_AN_IMAGE: return "not an image: a folder, a device, or the wrong signature for its extension";
    case MARVOLAN_READ_CUT_SHORT: return "cut short: the file ends before what it must hold";
    case MARVOLAN_READ_DAMAGED: return "damaged: it starts as its kind does, but the size is not found";
    case MARVOLAN_READ_UNSUPPORTED: return "unsupported: the extension names no reader";
    case MARVOLAN_READ_SYSTEM: return "the system failed to open or read the file";
    case MARVOLAN_READ_FAULT: return "a reader gave up on the image";
    default: return "unknown read error code";
  }
}

int marvolan_field_state(const marvolan_record* record, int field, const char** reason) {
  // Set first, so that reason is an empty text and not null when there is no record or the field
  // has no state.
  if (reason) *reason = "";
  const fieldReading* state = record ? stateOf(*record, field) : nullptr;
  if (!state) return MARVOLAN_FIELD_ABSENT;
  if (reason) *reason = state->reason.c_str();
  return codeOf(state->state);
}

const char* marvolan_field_state_text(int state) {
  switch (state) {
    case MARVOLAN_FIELD_ABSENT: return "absent";
    case MARVOLAN_FIELD_READ: return "read";
    case MARVOLAN_FIELD_UNREADABLE: return "unreadable";
    default: return "unknown field state code";
  }
}

size_t marvolan_geokey_count(const marvolan_record* record) { return record ? record->numbers.keys.size() : 0; }

int marvolan_geokey(const marvolan_record* record, size_t index, int* type, size_t* count, const char** reason) {
  const geoKey* key = keyAt(record, index);
  // An index past the end gives type 0, count 0, an empty reason and id 0. For a key that exists,
  // a reason that is not empty says why its value could not be read.
  if (type) *type = key ? codeOf(typeOf(*key)) : 0;
  if (count) *count = key ? key->count : 0;
  if (reason) *reason = key ? key->unreadable.c_str() : "";
  return key ? key->id : 0;
}

size_t marvolan_geokey_numbers(const marvolan_record* record, size_t index, const double** values) {
  const geoKey* key = keyAt(record, index);
  const std::span<const double> numbers = key ? record->numbers.numbersOf(*key) : std::span<const double>();
  // The numbers stay in the record and are not copied; no numbers gives null with a count of 0.
  if (values) *values = numbers.empty() ? nullptr : numbers.data();
  return numbers.size();
}

const char* marvolan_geokey_text(const marvolan_record* record, size_t index) {
  const geoKey* key = keyAt(record, index);
  // Where the value is stored decides whether the key is a text. Null therefore means no such key
  // or a key of another type, not a text that failed to read.
  if (!key || key->location != tagGeoAsciiParams) return nullptr;
  // Each text has a 0 byte after it in the record; one that could not be read is "".
  return key->unreadable.empty() ? record->numbers.textOf(*key).data() : "";
}

const char* marvolan_geokey_type_text(int type) {
  switch (type) {
    case MARVOLAN_GEOKEY_SHORT: return "SHORT";
    case MARVOLAN_GEOKEY_DOUBLE: return "DOUBLE";
    case MARVOLAN_GEOKEY_ASCII: return "ASCII";
    default: return "unknown GeoKey type code";
  }
}

// The header's user-defined model is the readers' user-defined code.
static_assert(MARVOLAN_MODEL_USER_DEFINED == userDefinedCode);
int marvolan_model_type(const marvolan_record* record) { return record ? shortKey(record->numbers, keyModelType) : 0; }

int marvolan_raster_type(const marvolan_record* record) {
  return codeOf(record ? rasterTypeOf(record->numbers) : rasterType::unknown);
}

const char* marvolan_raster_type_text(int type) {
  switch (type) {
    case MARVOLAN_RASTER_UNKNOWN: return "not said: GTRasterTypeGeoKey absent or another value";
    case MARVOLAN_RASTER_AREA: return "PixelIsArea";
    case MARVOLAN_RASTER_POINT: return "PixelIsPoint";
    default: return "unknown raster type code";
  }
}

int marvolan_crs(const marvolan_record* record, int which, int* code) {
  if (code) *code = 0;
  // Only these three are let through, because which is used below as the GeoKey id itself.
  if (!record || (which != MARVOLAN_CRS_PROJECTED && which != MARVOLAN_CRS_GEOGRAPHIC && which != MARVOLAN_CRS_VERTICAL))
    return MARVOLAN_CRS_NONE;
  const crsValue crs = crsOf(record->numbers, static_cast<std::uint16_t>(which));
  if (code) *code = crs.code;
  return codeOf(crs.kind);
}

int marvolan_units(const marvolan_record* record, int which, const char** name) {
  if (name) *name = nullptr;
  if (!record || (which != MARVOLAN_UNITS_PROJECTED_LINEAR && which != MARVOLAN_UNITS_GEOGRAPHIC_LINEAR &&
                  which != MARVOLAN_UNITS_GEOGRAPHIC_ANGULAR && which != MARVOLAN_UNITS_VERTICAL))
    return 0;
  // which goes to unitOf as a GeoKey id without a table in between, so the build must stop if the
  // header's numbers and the readers' ids ever differ.
  static_assert(MARVOLAN_UNITS_PROJECTED_LINEAR == keyProjLinearUnits &&
                MARVOLAN_UNITS_GEOGRAPHIC_LINEAR == keyGeogLinearUnits &&
                MARVOLAN_UNITS_GEOGRAPHIC_ANGULAR == keyGeogAngularUnits && MARVOLAN_UNITS_VERTICAL == keyVerticalUnits);
  const unitValue unit = unitOf(record->numbers, static_cast<std::uint16_t>(which));
  // The names are string literals, so each ends in a 0 byte and lives as long as the library.
  if (name && !unit.name.empty()) *name = unit.name.data();
  return unit.code;
}

const char* marvolan_crs_kind_text(int kind) {
  switch (kind) {
    case MARVOLAN_CRS_NONE: return "none";
    case MARVOLAN_CRS_EPSG: return "EPSG code";
    case MARVOLAN_CRS_USER_DEFINED: return "user-defined";
    default: return "unknown CRS kind code";
  }
}

int marvolan_transform(const marvolan_record* record, double* t) {
  if (!record) return MARVOLAN_TRANSFORM_NONE;
  const imageNumbers& n = record->numbers;
  // t may be null to ask only for the source. Otherwise it needs room for all of n.transform, and
  // it is left untouched when there is no transform, so the result must be checked before t is
  // used.
  if (t && n.source != transformSource::none) std::copy(std::begin(n.transform), std::end(n.transform), t);
  return codeOf(n.source);
}

const char* marvolan_transform_source_text(int source) {
  switch (source) {
    case MARVOLAN_TRANSFORM_NONE: return "none";
    case MARVOLAN_TRANSFORM_TIE_POINT: return "tie point and pixel scale";
    case MARVOLAN_TRANSFORM_MATRIX: return "ModelTransformationTag";
    case MARVOLAN_TRANSFORM_WORLD_FILE: return "world file";
    default: return "unknown transform source code";
  }
}

const char* marvolan_world_file(const marvolan_record* record) {
  return record ? record->numbers.worldFile.c_str() : nullptr;
}

}  // extern "C"
