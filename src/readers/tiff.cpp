#include "tiff.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "metadata.h"

namespace {

void checkValueSize(std::uint64_t bytes) {
  if (bytes >= maxDeclaredBytes)
    throw std::length_error("TIFF value of " + std::to_string(bytes) + " bytes");
}

bool isBlank(const std::string& s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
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
  if (type != tiffShort && type != tiffLong) return {};
  const std::size_t elementSize = type == tiffShort ? 2 : 4;
  const std::uint64_t bytes = std::uint64_t{count} * elementSize;
  checkValueSize(bytes);
  // The whole value must be in the file, though only its first element is used.
  if (std::string err = f.wouldRead(value, bytes); !err.empty()) return {"", err};
  if (count == 0) throw std::out_of_range("TIFF value with no elements");
  std::array<std::uint8_t, 4> first{};
  const std::span<std::uint8_t> want(first.data(), elementSize);
  if (readResult r = f.read(want); !r.err.empty()) return {"", r.err};
  return {std::to_string(type == tiffShort ? load16(want, 0, order) : load32(want, 0, order)), ""};
}

tiffFloats tiffReadFloatArray(imageFile& f, byteOrder order, std::uint16_t type, std::uint32_t count,
                              std::uint32_t value) {
  if (type != tiffRational && type != tiffDouble) return {};
  positionGuard keep(f);
  if (count == 0) return {};
  f.seek(value);
  const std::uint64_t bytes = std::uint64_t{count} * 8;
  checkValueSize(bytes);
  if (std::string err = f.wouldRead(value, bytes); !err.empty()) return {{}, err};

  tiffFloats out;
  out.values.reserve(count);
  // Decode a block at a time, so the raw bytes never need a buffer of their own.
  std::array<std::uint8_t, 4096> block;
  for (std::uint64_t done = 0; done < bytes;) {
    const std::span<std::uint8_t> chunk(block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - done)));
    if (readResult r = f.read(chunk); !r.err.empty()) return {{}, r.err};
    for (std::size_t k = 0; k < chunk.size(); k += 8) {
      if (type == tiffRational) {
        const std::uint32_t numerator = load32(chunk, k, order), denominator = load32(chunk, k + 4, order);
        out.values.push_back(denominator == 0 ? 0.0 : static_cast<double>(numerator) / denominator);
      } else {
        out.values.push_back(std::bit_cast<double>(load64(chunk, k, order)));
      }
    }
    done += chunk.size();
  }
  return out;
}

std::string joinFloats(const std::vector<double>& values) {
  std::string out;
  // 309 integer digits for the largest double, a sign, a point and six decimals.
  std::array<char, 330> buf;
  for (const double v : values) {
    if (!out.empty()) out += ' ';
    if (std::isnan(v)) {
      out += "NaN";
    } else if (std::isinf(v)) {
      out += v < 0 ? "-Inf" : "+Inf";
    } else {
      const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, 6);
      out.append(buf.data(), r.ptr);
    }
  }
  return out;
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

  // The whole entry table in one read; entries are still taken one by one, so
  // a fault in an early entry comes before a table that is cut short.
  const std::uint64_t tableStart = f.position();
  std::vector<std::uint8_t> table(entries * 12);
  const readResult tableRead = f.readAt(tableStart, table);

  imageMetadata m{std::string(notAvailable), std::string(notAvailable), std::string(notAvailable),
                  std::string(notAvailable), ""};
  for (std::size_t k = 0; k < entries; ++k) {
    const std::size_t at = k * 12;
    if (tableRead.got - std::min(tableRead.got, at) < 12) {
      if (!tableRead.err.empty() && tableRead.err != "EOF" && tableRead.err != "unexpected EOF")
        return failureRecord(tableRead.err);
      return failureRecord(tableRead.got <= at ? "EOF" : "unexpected EOF");
    }
    f.seek(tableStart + at + 12);
    const std::uint16_t tag = load16(table, at, order), type = load16(table, at + 2, order);
    const std::uint32_t count = load32(table, at + 4, order), value = load32(table, at + 8, order);
    if (tag == tagImageWidth || tag == tagImageLength) {
      tiffScalar s = tiffReadScalar(f, order, type, count, value);
      if (!s.text.empty()) (tag == tagImageWidth ? m.imageWidth : m.imageHeight) = std::move(s.text);
    } else if (tag == tagModelPixelScale || tag == tagModelTiepoint) {
      const tiffFloats v = tiffReadFloatArray(f, order, type, count, value);
      if (!v.values.empty()) (tag == tagModelPixelScale ? m.pixelScale : m.modelTiePoint) = joinFloats(v.values);
    }
  }
  for (std::string* field : {&m.modelTiePoint, &m.pixelScale, &m.imageWidth, &m.imageHeight})
    if (isBlank(*field)) *field = notAvailable;
  return m;
}
