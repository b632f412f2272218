#include "readers/geotiff.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace {

// The last entry with the tag, or null: a tag named twice takes its value
// from the later entry, as the tie point and the pixel scale do.
const directoryEntry* lastWith(std::span<const directoryEntry> entries, std::uint16_t tag) {
  const directoryEntry* found = nullptr;
  for (const directoryEntry& e : entries)
    if (e.tag == tag) found = &e;
  return found;
}

fieldReading unreadable(std::string reason) { return {fieldState::unreadable, std::move(reason)}; }

// The state of a field whose numbers were read already: read when there are
// some, otherwise why the last entry with the tag gave none.
fieldReading stateOf(const imageFile& f, std::span<const directoryEntry> entries, std::uint16_t tag, bool gotNumbers,
                     std::string readFailure = "") {
  if (gotNumbers) return {fieldState::read, ""};
  const directoryEntry* e = lastWith(entries, tag);
  if (!e) return {};
  std::string why = tiffWhyNoValue(f, *e, valueKind::numbers);
  if (why.empty()) why = readFailure.empty() ? "its value could not be read" : readFailure;
  return unreadable(std::move(why));
}

// Reads one RATIONAL or DOUBLE field in full. A value no real file has (2
// GiB or more) is unreadable here, not a fault: the rest of the image's
// georeferencing, and its report texts, stand.
fieldReading readFloats(imageFile& f, byteOrder order, std::span<const directoryEntry> entries, std::uint16_t tag,
                        std::vector<double>& into) {
  const directoryEntry* e = lastWith(entries, tag);
  if (!e) return {};
  if (std::string why = tiffWhyNoValue(f, *e, valueKind::numbers); !why.empty()) return unreadable(std::move(why));
  tiffFloats got = tiffReadFloatArray(f, order, *e);
  into = std::move(got.value);
  return stateOf(f, entries, tag, !into.empty(), got.err);
}

// Where the keys' values come from: the directory itself and the two
// parameter tags, or why a tag cannot give any.
struct keyValues {
  const std::vector<std::uint16_t>& directory;
  const std::vector<double>* doubles;  // null when the file has no readable GeoDoubleParams
  const std::string* ascii;            // likewise for GeoAsciiParams
  std::string doublesMissing, asciiMissing;
};

std::string outside(std::uint16_t offset, std::uint16_t count, std::size_t held, const char* what) {
  return "values " + std::to_string(offset) + " to " + std::to_string(offset + count) + " lie outside the " +
         std::to_string(held) + " " + what;
}

// Appends values to the record's shared numbers as the key's.
template <class iterator>
void takeNumbers(geoKey& key, iterator begin, iterator end, imageNumbers& into) {
  key.first = static_cast<std::uint32_t>(into.keyNumbers.size());
  key.size = static_cast<std::uint32_t>(end - begin);
  into.keyNumbers.insert(into.keyNumbers.end(), begin, end);
}

// The value of one key, from the entry itself or from one of the three tags.
// A value out of range keeps the key, with the reason instead of a value.
void takeValue(geoKey& key, std::uint16_t offset, const keyValues& from, imageNumbers& into) {
  switch (key.location) {
    case 0: {
      const double value = offset;
      takeNumbers(key, &value, &value + 1, into);
      return;
    }
    case tagGeoKeyDirectory:
      if (std::size_t{offset} + key.count > from.directory.size()) {
        key.unreadable = outside(offset, key.count, from.directory.size(), "numbers of the key directory");
        return;
      }
      takeNumbers(key, from.directory.begin() + offset, from.directory.begin() + offset + key.count, into);
      return;
    case tagGeoDoubleParams:
      if (!from.doubles) {
        key.unreadable = from.doublesMissing;
        return;
      }
      if (std::size_t{offset} + key.count > from.doubles->size()) {
        key.unreadable = outside(offset, key.count, from.doubles->size(), "numbers of GeoDoubleParams");
        return;
      }
      takeNumbers(key, from.doubles->begin() + offset, from.doubles->begin() + offset + key.count, into);
      return;
    case tagGeoAsciiParams: {
      if (!from.ascii) {
        key.unreadable = from.asciiMissing;
        return;
      }
      // Some writers leave out the closing "|" but count the 0 byte after it;
      // some count past the end. A text that starts inside the tag is taken
      // as far as the tag goes.
      const std::size_t held = from.ascii->size();
      std::size_t count = key.count;
      if (offset + count == held + 1 && count > 0)
        --count;
      else if (offset < held && offset + count > held)
        count = held - offset;
      else if (offset + count > held) {
        key.unreadable = outside(offset, key.count, held, "characters of GeoAsciiParams");
        return;
      }
      std::string_view text = std::string_view(*from.ascii).substr(offset, count);
      if (!text.empty() && text.back() == '|') text.remove_suffix(1);
      key.first = static_cast<std::uint32_t>(into.keyTexts.size());
      key.size = static_cast<std::uint32_t>(text.size());
      into.keyTexts.append(text).push_back('\0');
      return;
    }
    default:
      key.unreadable = "its values are in tag " + std::to_string(key.location) + ", which holds no key values";
  }
}

// The key directory: a header of four SHORTs (version, revision, minor
// revision, number of keys), then four SHORTs a key (id, where its value is,
// count, value or index).
fieldReading readKeys(imageFile& f, byteOrder order, std::span<const directoryEntry> entries, imageNumbers& numbers) {
  const directoryEntry* dir = lastWith(entries, tagGeoKeyDirectory);
  if (!dir) return {};
  const tiffValue<std::vector<std::uint16_t>> shorts = tiffReadShorts(f, order, *dir);
  if (!shorts.err.empty()) return unreadable(shorts.err);
  const std::vector<std::uint16_t>& d = shorts.value;
  if (d.size() < 4) return unreadable("it holds " + std::to_string(d.size()) + " numbers, fewer than its header's 4");
  std::copy(d.begin(), d.begin() + 3, numbers.keyVersion);
  if (d[0] != 1) return unreadable("its version is " + std::to_string(d[0]) + "; only version 1 is known");

  std::vector<double> doubles;
  std::string ascii;
  keyValues from{d, nullptr, nullptr, "the file has no GeoDoubleParams", "the file has no GeoAsciiParams"};
  if (lastWith(entries, tagGeoDoubleParams)) {
    const fieldReading got = readFloats(f, order, entries, tagGeoDoubleParams, doubles);
    if (got.state == fieldState::read) from.doubles = &doubles;
    else from.doublesMissing = "GeoDoubleParams cannot be read: " + got.reason;
  }
  if (const directoryEntry* e = lastWith(entries, tagGeoAsciiParams)) {
    tiffText got = tiffReadAscii(f, order, *e);
    ascii = std::move(got.value);
    if (got.err.empty()) from.ascii = &ascii;
    else from.asciiMissing = "GeoAsciiParams cannot be read: " + got.err;
  }

  const std::size_t listed = d[3], held = (d.size() - 4) / 4;
  const std::size_t keys = std::min(listed, held);
  numbers.keys.reserve(keys);
  numbers.keyNumbers.reserve(keys);
  numbers.keyTexts.reserve(ascii.size() + keys);
  for (std::size_t k = 0; k < keys; ++k) {
    const std::size_t at = 4 + 4 * k;
    geoKey key;
    key.id = d[at];
    key.location = d[at + 1];
    key.count = d[at + 2];
    takeValue(key, d[at + 3], from, numbers);
    numbers.keys.push_back(std::move(key));
  }
  if (listed > held)
    return unreadable("it lists " + std::to_string(listed) + " keys and holds " + std::to_string(held));
  return {fieldState::read, ""};
}

// The six numbers at the given places of from, in the transform's order.
void takeInOrder(const double* from, const std::array<int, 6>& at, double (&t)[6]) {
  for (std::size_t k = 0; k < at.size(); ++k) t[k] = from[at[k]];
}

// The transform as the common GIS readers make it: from the pixel scale and
// the first tie point when the scale is usable, else from the matrix. A
// PixelIsPoint image's tie point names the centre of its first pixel, so the
// corner is half a pixel back.
void settleTransform(imageNumbers& n) {
  double (&t)[6] = n.transform;
  const std::vector<double>&scale = n.pixelScale, &tie = n.tiePoint, &m = n.transformation;
  if (scale.size() >= 2 && scale[0] != 0.0 && scale[1] != 0.0) {
    if (tie.size() < 6) return;
    t[1] = scale[0];
    t[2] = 0.0;
    t[4] = 0.0;
    t[5] = -scale[1];
    t[0] = tie[3] - tie[0] * t[1];
    t[3] = tie[4] - tie[1] * t[5];
    n.source = transformSource::tiePointAndScale;
  } else if (m.size() == 16) {
    // The matrix's first two rows: x from its row 0, y from its row 1.
    takeInOrder(m.data(), {3, 0, 1, 7, 4, 5}, t);
    n.source = transformSource::transformation;
  } else {
    return;
  }
  if (rasterTypeOf(n) == rasterType::point) {
    t[0] -= t[1] * 0.5 + t[2] * 0.5;
    t[3] -= t[4] * 0.5 + t[5] * 0.5;
  }
}

}  // namespace

void readGeoreferencing(imageFile& f, byteOrder order, std::span<const directoryEntry> entries, imageNumbers& numbers) {
  positionGuard keep(f);
  numbers.tiePointState = stateOf(f, entries, tagModelTiepoint, !numbers.tiePoint.empty());
  numbers.pixelScaleState = stateOf(f, entries, tagModelPixelScale, !numbers.pixelScale.empty());
  numbers.transformationState = readFloats(f, order, entries, tagModelTransformation, numbers.transformation);
  if (numbers.transformationState.state == fieldState::read && numbers.transformation.size() != 16) {
    numbers.transformationState = unreadable("it holds " + std::to_string(numbers.transformation.size()) +
                                             " numbers, not 16");
  }
  numbers.keysState = readKeys(f, order, entries, numbers);
  settleTransform(numbers);
}

const geoKey* findKey(const imageNumbers& numbers, std::uint16_t id) {
  for (const geoKey& k : numbers.keys)
    if (k.id == id) return &k;
  return nullptr;
}

std::uint16_t shortKey(const imageNumbers& numbers, std::uint16_t id) {
  const geoKey* k = findKey(numbers, id);
  if (!k || k->location == tagGeoDoubleParams) return 0;
  const std::span<const double> values = numbers.numbersOf(*k);
  return values.empty() ? 0 : static_cast<std::uint16_t>(values[0]);
}

keyType typeOf(const geoKey& key) {
  if (key.location == tagGeoDoubleParams) return keyType::doubleNumbers;
  if (key.location == tagGeoAsciiParams) return keyType::text;
  return keyType::shortNumbers;
}

rasterType rasterTypeOf(const imageNumbers& numbers) {
  switch (shortKey(numbers, keyRasterType)) {
    case rasterPixelIsArea: return rasterType::area;
    case rasterPixelIsPoint: return rasterType::point;
    default: return rasterType::unknown;
  }
}

unitValue unitOf(const imageNumbers& numbers, std::uint16_t keyId) {
  // GeoTIFF's Linear_ and Angular_ codes, each with its English name. A key
  // that holds 0 ("undefined") names no unit, as an absent one.
  struct known {
    std::uint16_t code;
    std::string_view name;
  };
  static constexpr known units[] = {{9001, "metre"},
                                    {9002, "foot"},
                                    {9003, "US survey foot"},
                                    {9004, "modified American foot"},
                                    {9005, "Clarke's foot"},
                                    {9006, "Indian foot"},
                                    {9007, "link"},
                                    {9008, "Benoit's link"},
                                    {9009, "Sears's link"},
                                    {9010, "Benoit's chain"},
                                    {9011, "Sears's chain"},
                                    {9012, "Sears's yard"},
                                    {9013, "Indian yard"},
                                    {9014, "fathom"},
                                    {9015, "nautical mile"},
                                    {9101, "radian"},
                                    {9102, "degree"},
                                    {9103, "arc-minute"},
                                    {9104, "arc-second"},
                                    {9105, "grad"},
                                    {9106, "gon"},
                                    {9107, "degrees, minutes and seconds"},
                                    {9108, "degrees, minutes and seconds with hemisphere"},
                                    {userDefinedCode, "user-defined"}};
  unitValue got{shortKey(numbers, keyId), {}};
  for (const known& k : units)
    if (k.code == got.code) got.name = k.name;
  return got;
}

crsValue crsOf(const imageNumbers& numbers, std::uint16_t keyId) {
  const std::uint16_t code = shortKey(numbers, keyId);
  return {code == 0 ? crsKind::none : code == userDefinedCode ? crsKind::userDefined : crsKind::epsg, code};
}

void transformFromWorldFile(const double (&world)[6], double (&transform)[6]) {
  takeInOrder(world, {4, 0, 2, 5, 1, 3}, transform);
  // The file names the centre of the first pixel; the transform, its corner.
  // Half a pixel at a time, not as the GeoTIFF's half pixel is taken: each
  // way rounds as GDAL's own does, so the transforms are the same doubles.
  transform[0] -= 0.5 * transform[1];
  transform[0] -= 0.5 * transform[2];
  transform[3] -= 0.5 * transform[4];
  transform[3] -= 0.5 * transform[5];
}
