#include "tiff.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <span>
#include <stdexcept>
#include <string_view>

#include "metadata.h"

namespace {

void checkValueSize(std::uint64_t bytes) {
  if (bytes >= maxDeclaredBytes)
    throw std::length_error("TIFF value of " + std::to_string(bytes) + " bytes");
}

bool isBlank(const std::string& s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
}

// What reading an entry's value would come to, known from the entry and the
// file's length alone: whether the value is to be read from the file, or why
// nothing can come of it. Throws where the value readers fault, so the
// directory reader can weigh every entry without decoding any.
struct valuePlan {
  bool read = false;
  std::string err;  // the read failure that reading would meet
};

bool inEntry(std::uint16_t type, std::uint32_t count) { return (type == tiffShort || type == tiffLong) && count == 1; }

// A SHORT or LONG that does not fit in its entry.
valuePlan scalarPlan(const imageFile& f, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
  if (type != tiffShort && type != tiffLong) return {};
  const std::uint64_t bytes = std::uint64_t{count} * (type == tiffShort ? 2 : 4);
  checkValueSize(bytes);
  // The whole value must be in the file, though only its first element is used.
  if (std::string err = f.wouldRead(value, bytes); !err.empty()) return {false, err};
  if (count == 0) throw std::out_of_range("TIFF value with no elements");
  return {true, ""};
}

valuePlan floatPlan(const imageFile& f, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
  if ((type != tiffRational && type != tiffDouble) || count == 0) return {};
  const std::uint64_t bytes = std::uint64_t{count} * 8;
  checkValueSize(bytes);
  if (std::string err = f.wouldRead(value, bytes); !err.empty()) return {false, err};
  return {true, ""};
}

// Decodes the elements of a RATIONAL or DOUBLE value a block at a time and
// hands each number to take, so the raw bytes never need a buffer of their
// own. Returns "" or the read failure.
template <class takeNumber>
std::string decodeFloats(imageFile& f, byteOrder order, std::uint16_t type, std::uint32_t count, std::uint32_t value,
                         takeNumber take) {
  f.seek(value);
  const std::uint64_t bytes = std::uint64_t{count} * 8;
  std::array<std::uint8_t, 4096> block;
  for (std::uint64_t done = 0; done < bytes;) {
    const std::span<std::uint8_t> chunk(block.data(),
                                        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - done)));
    if (readResult r = f.read(chunk); !r.err.empty()) return r.err;
    for (std::size_t k = 0; k < chunk.size(); k += 8) {
      if (type == tiffRational) {
        const std::uint32_t numerator = load32(chunk, k, order), denominator = load32(chunk, k + 4, order);
        take(denominator == 0 ? 0.0 : static_cast<double>(numerator) / denominator);
      } else {
        take(std::bit_cast<double>(load64(chunk, k, order)));
      }
    }
    done += chunk.size();
  }
  return "";
}

// 309 integer digits for the largest double, a sign, a point and six decimals.
using numberBuffer = std::array<char, 330>;

// v as "%.6f" writes it, in buf.
std::string_view fixedSix(double v, numberBuffer& buf) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, 6);
  return {buf.data(), static_cast<std::size_t>(r.ptr - buf.data())};
}

}  // namespace

tiffScalar tiffReadScalar(imageFile& f, byteOrder order, std::uint16_t type, std::uint32_t count,
                          std::uint32_t value) {
  // A SHORT that fits in the entry is the high half of the four bytes in a big-endian file.
  if (type == tiffShort && count == 1)
    return {std::to_string(order == byteOrder::little ? value & 0xFFFF : value >> 16), ""};
  if (type == tiffLong && count == 1) return {std::to_string(value), ""};

  positionGuard keep(f);
  f.seek(value);
  const valuePlan plan = scalarPlan(f, type, count, value);
  if (!plan.read) return {"", plan.err};
  std::array<std::uint8_t, 4> first{};
  const std::span<std::uint8_t> want(first.data(), type == tiffShort ? 2 : 4);
  if (readResult r = f.read(want); !r.err.empty()) return {"", r.err};
  return {std::to_string(type == tiffShort ? load16(want, 0, order) : load32(want, 0, order)), ""};
}

tiffFloats tiffReadFloatArray(imageFile& f, byteOrder order, std::uint16_t type, std::uint32_t count,
                              std::uint32_t value) {
  positionGuard keep(f);
  const valuePlan plan = floatPlan(f, type, count, value);
  if (!plan.read) return {{}, plan.err};
  tiffFloats out;
  out.values.reserve(count);
  if (std::string err = decodeFloats(f, order, type, count, value, [&](double v) { out.values.push_back(v); });
      !err.empty())
    return {{}, err};
  return out;
}

std::string joinFloats(const std::vector<double>& values) {
  std::string out;
  numberBuffer buf;
  for (const double v : values) {
    if (!out.empty()) out += ' ';
    out += fixedSix(v, buf);
  }
  return out;
}

tiffScalar tiffReadFloatText(imageFile& f, byteOrder order, std::uint16_t type, std::uint32_t count,
                             std::uint32_t value) {
  positionGuard keep(f);
  const valuePlan plan = floatPlan(f, type, count, value);
  if (!plan.read) return {"", plan.err};
  // Measure, then write: a string that grows as it goes would hold up to
  // three times the text at its last step.
  numberBuffer buf;
  std::uint64_t length = count - 1;  // the blanks
  if (std::string err = decodeFloats(f, order, type, count, value, [&](double v) { length += fixedSix(v, buf).size(); });
      !err.empty())
    return {"", err};
  std::string text;
  text.reserve(static_cast<std::size_t>(length));
  if (std::string err = decodeFloats(f, order, type, count, value,
                                     [&](double v) {
                                       if (!text.empty()) text += ' ';
                                       text += fixedSix(v, buf);
                                     });
      !err.empty())
    return {"", err};
  return {std::move(text), ""};
}

imageMetadata readTIFF(const std::string& path, const platform::fileStatus& known) {
  imageFile f;
  if (std::string err = f.open(path, known); !err.empty()) return failureRecord(err);

  std::array<std::uint8_t, 4> head;
  if (readResult r = f.read(head); !r.err.empty()) return failureRecord(r.err);
  byteOrder order;
  if (head[0] == 'I' && head[1] == 'I')
    order = byteOrder::little;
  else if (head[0] == 'M' && head[1] == 'M')
    order = byteOrder::big;
  else
    return failureRecord("Not a TIFF");
  if (load16(head, 2, order) != 42) return failureRecord("Invalid TIFF magic");

  std::array<std::uint8_t, 4> offset;
  if (readResult r = f.read(offset); !r.err.empty()) return failureRecord(r.err);
  f.seek(load32(offset, 0, order));
  std::array<std::uint8_t, 2> countBytes;
  if (readResult r = f.read(countBytes); !r.err.empty()) return failureRecord(r.err);
  const std::size_t entries = load16(countBytes, 0, order);

  // The entry table in one read, as much of it as the file holds; entries are
  // still taken one by one, so a fault in an early entry comes before a table
  // that is cut short.
  const std::uint64_t tableStart = f.position();
  const std::uint64_t present = f.size() > tableStart ? f.size() - tableStart : 0;
  std::vector<std::uint8_t> table(static_cast<std::size_t>(std::min<std::uint64_t>(entries * 12, present)));
  const readResult tableRead = f.readAt(tableStart, table);

  // Each field takes its value from the last of its entries that yields one.
  // Whether an entry yields is known from the entry and the file's length, so
  // all are weighed in file order (a fault stops the reader where it stands)
  // and only the winner is decoded: a file that names one large array many
  // times costs one array. Should the winner's read fail, the one before it
  // is read instead, as reading every entry in turn would have left it.
  struct field {
    std::uint16_t tag;
    std::string* text;
    std::vector<std::uint16_t> yielding;  // entries, in file order
  };
  imageMetadata m{std::string(notAvailable), std::string(notAvailable), std::string(notAvailable),
                  std::string(notAvailable), ""};
  field fields[] = {{tagImageWidth, &m.imageWidth, {}},
                    {tagImageLength, &m.imageHeight, {}},
                    {tagModelPixelScale, &m.pixelScale, {}},
                    {tagModelTiepoint, &m.modelTiePoint, {}}};
  const auto isScalar = [](const field& fl) { return fl.tag == tagImageWidth || fl.tag == tagImageLength; };
  for (std::size_t k = 0; k < entries; ++k) {
    const std::size_t at = k * 12;
    if (tableRead.got - std::min(tableRead.got, at) < 12) {
      if (!tableRead.err.empty() && tableRead.err != "EOF" && tableRead.err != "unexpected EOF")
        return failureRecord(tableRead.err);
      return failureRecord(tableRead.got <= at ? "EOF" : "unexpected EOF");
    }
    const std::uint16_t tag = load16(table, at, order), type = load16(table, at + 2, order);
    const std::uint32_t count = load32(table, at + 4, order), value = load32(table, at + 8, order);
    for (field& fl : fields) {
      if (fl.tag != tag) continue;
      const bool yields = isScalar(fl) ? inEntry(type, count) || scalarPlan(f, type, count, value).read
                                       : floatPlan(f, type, count, value).read;
      if (yields) fl.yielding.push_back(static_cast<std::uint16_t>(k));
    }
  }
  for (field& fl : fields) {
    for (auto k = fl.yielding.rbegin(); k != fl.yielding.rend(); ++k) {
      const std::size_t at = std::size_t{*k} * 12;
      const std::uint16_t type = load16(table, at + 2, order);
      const std::uint32_t count = load32(table, at + 4, order), value = load32(table, at + 8, order);
      f.seek(tableStart + at + 12);
      tiffScalar got = isScalar(fl) ? tiffReadScalar(f, order, type, count, value)
                                    : tiffReadFloatText(f, order, type, count, value);
      if (!got.text.empty()) {
        *fl.text = std::move(got.text);
        break;
      }
    }
  }
  for (std::string* text : {&m.modelTiePoint, &m.pixelScale, &m.imageWidth, &m.imageHeight})
    if (isBlank(*text)) *text = notAvailable;
  return m;
}
