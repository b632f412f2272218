// The C interface over the readers: records the caller owns, nothing thrown,
// printed or ended across it, and no state between calls.
#include "marvolan.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "readers/metadata.h"
#include "entry.h"
#include "text.h"

struct marvolan_record {
  bool found = false;
  imageMetadata texts;
  imageNumbers numbers;
  std::string fault;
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
    return MARVOLAN_OUT_OF_MEMORY;
  }
}

// A record for what reading gave.
void take(marvolan_record& r, imageReading got) {
  r.texts = std::move(got.record);
  r.numbers = std::move(got.numbers);
  r.fault = std::move(got.fault);
}

int readFile(const char* path, bool withNumbers, marvolan_record** record) {
  if (record) *record = nullptr;
  if (!path || !record || !text::isValidUtf8(path)) return MARVOLAN_INVALID_ARGUMENT;
  return guarded([&] {
    auto made = std::make_unique<marvolan_record>();
    imageReading got;
    made->found = extractMetadata(path, withNumbers, got);
    take(*made, std::move(got));
    *record = made.release();
    return MARVOLAN_OK;
  });
}

// The report's text of a field, and where it is kept.
const std::string* textOf(const marvolan_record& r, int field) {
  switch (field) {
    case MARVOLAN_TIE_POINT: return &r.texts.modelTiePoint;
    case MARVOLAN_PIXEL_SCALE: return &r.texts.pixelScale;
    case MARVOLAN_WIDTH: return &r.texts.imageWidth;
    case MARVOLAN_HEIGHT: return &r.texts.imageHeight;
    case MARVOLAN_ERROR: return &r.texts.errorText;
    default: return nullptr;
  }
}

}  // namespace

extern "C" {

// The header's two numbers as text.
#define MARVOLAN_TEXT(x) #x
#define MARVOLAN_NUMBER_TEXT(x) MARVOLAN_TEXT(x)
const char* marvolan_version(void) {
  return MARVOLAN_NUMBER_TEXT(MARVOLAN_VERSION_MAJOR) "." MARVOLAN_NUMBER_TEXT(MARVOLAN_VERSION_MINOR);
}

int marvolan_read_file(const char* path, marvolan_record** record) { return readFile(path, true, record); }

int marvolan_read_file_texts(const char* path, marvolan_record** record) { return readFile(path, false, record); }

int marvolan_read_memory(const void* bytes, size_t size, const char* name, marvolan_record** record) {
  if (record) *record = nullptr;
  if ((!bytes && size > 0) || !name || !record || !text::isValidUtf8(name)) return MARVOLAN_INVALID_ARGUMENT;
  return guarded([&] {
    auto made = std::make_unique<marvolan_record>();
    made->found = true;
    const std::span<const std::uint8_t> held(static_cast<const std::uint8_t*>(bytes), size);
    take(*made, readImage(imageSource::fromMemory(name, held), true));
    *record = made.release();
    return MARVOLAN_OK;
  });
}

void marvolan_free_record(marvolan_record* record) { delete record; }

int marvolan_found(const marvolan_record* record) { return record && record->found ? 1 : 0; }

const char* marvolan_text(const marvolan_record* record, int field) {
  if (!record) return nullptr;
  const std::string* text = textOf(*record, field);
  return text ? text->c_str() : nullptr;
}

const char* marvolan_fault(const marvolan_record* record) { return record ? record->fault.c_str() : nullptr; }

size_t marvolan_numbers(const marvolan_record* record, int field, const double** values) {
  const std::vector<double>* numbers = nullptr;
  if (record && field == MARVOLAN_TIE_POINT) numbers = &record->numbers.tiePoint;
  if (record && field == MARVOLAN_PIXEL_SCALE) numbers = &record->numbers.pixelScale;
  if (values) *values = numbers && !numbers->empty() ? numbers->data() : nullptr;
  return numbers ? numbers->size() : 0;
}

int marvolan_size(const marvolan_record* record, int field, unsigned long* value) {
  if (!record || (field != MARVOLAN_WIDTH && field != MARVOLAN_HEIGHT)) return 0;
  // The sizes reach the record as decimal text, so the text is the number.
  const std::string& text = *textOf(*record, field);
  unsigned long n = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || err != std::errc() || end != text.data() + text.size()) return 0;
  if (value) *value = n;
  return 1;
}

int marvolan_report_entry(const char* path, const marvolan_record* record, char** entry, size_t* size) {
  if (entry) *entry = nullptr;
  if (size) *size = 0;
  if (!path || !record || !entry || !size) return MARVOLAN_INVALID_ARGUMENT;
  return guarded([&] {
    const std::string bytes = entryBytes(path, record->found ? &record->texts : nullptr);
    char* out = static_cast<char*>(std::malloc(bytes.size() + 1));
    if (!out) return MARVOLAN_OUT_OF_MEMORY;
    std::memcpy(out, bytes.data(), bytes.size());
    out[bytes.size()] = '\0';
    *entry = out;
    *size = bytes.size();
    return MARVOLAN_OK;
  });
}

void marvolan_free(void* buffer) { std::free(buffer); }

}  // extern "C"
