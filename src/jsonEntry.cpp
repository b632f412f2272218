#include "jsonEntry.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <utility>

#include "readers/geotiff.h"
#include "text.h"

namespace {

// A JSON string. Texts from files (a GeoKey's ASCII) may hold any byte: a
// text that is not UTF-8 has each byte from 0x80 up written as the Latin-1
// character of that number, so the JSON stays valid and nothing is dropped.
void appendString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  // Judged once for the whole text: deciding byte by byte could split a valid UTF-8 character into
  // several wrong ones.
  const bool utf8 = text::isValidUtf8(s);
  out.push_back('"');
  for (const char c : s) {
    // char may be signed: without the cast, a byte such as 0xE9 would be negative, count as below
    // 0x20 and index outside hex.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20 || (byte >= 0x80 && !utf8)) {
      // Two digits are enough, as the value is below 0x100: a lone byte 0xE9 gives hex[14] and
      // hex[9], so e9 after the zeros, and a line feed gives 0a.
      out.append("\\u00").push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 15]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

}  // namespace

void appendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  // Coordinates, scales and sizes are written as people and other tools write
  // them (500000, not 5e+05); only what is tiny or huge gets an exponent.
  const double magnitude = std::fabs(v);
  // Tested on the magnitude, so -500000 is plain too. 0.00001 stays plain, while 0.000001 goes to
  // the call without a format, which picks the shorter 1e-06.
  const bool plain = magnitude == 0 || (magnitude >= 1e-5 && magnitude < 1e16);
  // The longest plain form is a sign, "0.", four zeros and 17 digits, 24 characters, and the
  // exponent form is no longer. Either fits, so the result's error code is not looked at.
  char buf[40];
  const std::to_chars_result r =
      plain ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed) : std::to_chars(buf, buf + sizeof buf, v);
  // to_chars writes no 0 byte; r.ptr is what marks the end of the digits.
  out.append(buf, r.ptr);
}

namespace {

// Takes a pointer and a count so that vectors, a key's span and the transform's coefficients can
// share it. A count of 0 gives [] and reads nothing.
void appendNumbers(std::string& out, const double* values, std::size_t count) {
  out.push_back('[');
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) out.push_back(',');
    appendJsonNumber(out, values[k]);
  }
  out.push_back(']');
}

// A field's numbers, or null when the file gave none.
void appendList(std::string& out, const std::vector<double>& values) {
  if (values.empty())
    out.append("null");
  else
    appendNumbers(out, values.data(), values.size());
}

// Tests for presence, not value: a size that is there and is 0 gives 0, not null.
void appendSize(std::string& out, const std::optional<std::uint32_t>& size) {
  out.append(size ? std::to_string(*size) : "null");
}

// The reason member is there for an unreadable field alone. name goes in unescaped, so it must be
// plain text, as the literals passed below are.
void appendState(std::string& out, std::string_view name, const fieldReading& f) {
  out.push_back('"');
  out.append(name).append("\":{\"state\":");
  out.append(jsonToken(f.state));
  if (f.state == fieldState::unreadable) {
    out.append(",\"reason\":");
    appendString(out, f.reason);
  }
  out.push_back('}');
}

// A units key: null when absent, else its code and the unit's name (null for a code not known here).
void appendUnit(std::string& out, std::string_view name, const unitValue& unit) {
  out.push_back('"');
  out.append(name).append("\":");
  if (unit.code == 0) {
    out.append("null");
    return;
  }
  out.append("{\"code\":").append(std::to_string(unit.code)).append(",\"name\":");
  if (unit.name.empty())
    out.append("null");
  else
    appendString(out, unit.name);
  out.push_back('}');
}

// One member takes three forms: null for no CRS, a bare number for an EPSG code, a string for a
// user-defined one.
void appendCrs(std::string& out, std::string_view name, const crsValue& crs) {
  out.push_back('"');
  out.append(name).append("\":");
  out.append(jsonToken(crs));
}

void appendKey(std::string& out, const imageNumbers& n, const geoKey& key) {
  out.append("{\"id\":").append(std::to_string(key.id)).append(",\"type\":");
  out.append(jsonToken(typeOf(key)));
  out.append(",\"count\":").append(std::to_string(key.count));
  // Tested first, so that neither textOf nor numbersOf is asked about a key whose value could not
  // be read. One of unreadable, text and values follows the count.
  if (!key.unreadable.empty()) {
    out.append(",\"unreadable\":");
    appendString(out, key.unreadable);
  } else if (key.location == tagGeoAsciiParams) {
    out.append(",\"text\":");
    appendString(out, n.textOf(key));
  } else {
    out.append(",\"values\":");
    const std::span<const double> values = n.numbersOf(key);
    appendNumbers(out, values.data(), values.size());
  }
  out.push_back('}');
}

// Starts with a comma and leaves the object open, because it continues the one appendJsonEntry has
// begun and will close.
void appendGeoreferencing(std::string& out, const imageNumbers& n) {
  out.append(",\"tiePoint\":");
  appendList(out, n.tiePoint);
  out.append(",\"pixelScale\":");
  appendList(out, n.pixelScale);
  out.append(",\"transformation\":");
  appendList(out, n.transformation);
  // An empty list above is written as null without saying why; these states tell an absent field
  // from an unreadable one.
  out.append(",\"fields\":{");
  appendState(out, "tiePoint", n.tiePointState);
  out.push_back(',');
  appendState(out, "pixelScale", n.pixelScaleState);
  out.push_back(',');
  appendState(out, "transformation", n.transformationState);
  out.push_back(',');
  appendState(out, "geoKeys", n.keysState);
  out.push_back(',');
  appendState(out, "worldFile", n.worldFileState);
  out.append("},\"modelType\":");
  const std::uint16_t model = shortKey(n, keyModelType);
  out.append(model == 0 ? "null" : std::to_string(model));
  out.append(",\"rasterType\":");
  out.append(jsonToken(rasterTypeOf(n)));
  out.append(",\"crs\":{");
  appendCrs(out, "projected", crsOf(n, keyProjectedType));
  out.push_back(',');
  appendCrs(out, "geographic", crsOf(n, keyGeographicType));
  out.push_back(',');
  appendCrs(out, "vertical", crsOf(n, keyVerticalType));
  out.append("},\"units\":{");
  appendUnit(out, "projectedLinear", unitOf(n, keyProjLinearUnits));
  out.push_back(',');
  appendUnit(out, "geographicLinear", unitOf(n, keyGeogLinearUnits));
  out.push_back(',');
  appendUnit(out, "geographicAngular", unitOf(n, keyGeogAngularUnits));
  out.push_back(',');
  appendUnit(out, "vertical", unitOf(n, keyVerticalUnits));
  out.append("},\"transform\":");
  if (n.source == transformSource::none) {
    out.append("null");
  } else {
    out.append("{\"source\":").append(jsonToken(n.source)).append(",\"coefficients\":");
    appendNumbers(out, n.transform, 6);
    out.push_back('}');
  }
  out.append(",\"worldFile\":");
  if (n.worldFile.empty())
    out.append("null");
  else
    appendString(out, n.worldFile);
  out.append(",\"geoKeys\":[");
  // Keys keep the order of n.keys. No keys gives [], where the number lists give null.
  for (std::size_t k = 0; k < n.keys.size(); ++k) {
    if (k > 0) out.push_back(',');
    appendKey(out, n, n.keys[k]);
  }
  out.push_back(']');
}

// A code and its usual name, null when the file holds none.
void appendNamedCode(std::string& out, std::string_view name, const fieldReading& state, std::uint16_t code,
                     std::string_view codeName) {
  out.append(",\"").append(name).append("\":");
  if (state.state != fieldState::read) {
    out.append("null");
    return;
  }
  out.append("{\"code\":").append(std::to_string(code)).append(",\"name\":");
  if (codeName.empty())
    out.append("null");
  else
    appendString(out, codeName);
  out.push_back('}');
}

void appendOptional(std::string& out, const std::optional<double>& v) {
  if (v) appendJsonNumber(out, *v);
  else out.append("null");
}

void appendStructure(std::string& out, const imageStructure& s) {
  out.append(",\"structure\":{\"fields\":{");
  const std::pair<std::string_view, const fieldReading*> fields[] = {
      {"bands", &s.bandsState},     {"compression", &s.compressionState}, {"photometric", &s.photometricState},
      {"planar", &s.planarState},   {"predictor", &s.predictorState},     {"blocks", &s.blocksState},
      {"nodata", &s.nodataState},   {"bandMetadata", &s.metadataState},   {"overviews", &s.overviewsState},
      {"cloudOptimised", &s.layoutState}, {"colourType", &s.colourState}, {"palette", &s.paletteState}};
  for (std::size_t k = 0; k < std::size(fields); ++k) {
    if (k > 0) out.push_back(',');
    appendState(out, fields[k].first, *fields[k].second);
  }
  out.append("},\"bands\":[");
  for (std::size_t k = 0; k < s.bands.size(); ++k) {
    const bandInfo& b = s.bands[k];
    if (k > 0) out.push_back(',');
    out.append("{\"dataType\":").append(jsonToken(b.type)).append(",\"bits\":").append(std::to_string(b.bits));
    out.append(",\"scale\":");
    appendOptional(out, b.scale);
    out.append(",\"offset\":");
    appendOptional(out, b.offset);
    out.append(",\"unit\":");
    appendString(out, b.unit);
    out.append(",\"description\":");
    appendString(out, b.description);
    out.push_back('}');
  }
  out.push_back(']');
  appendNamedCode(out, "compression", s.compressionState, s.compression, compressionName(s.compression));
  appendNamedCode(out, "photometric", s.photometricState, s.photometric, photometricName(s.photometric));
  out.append(",\"planar\":").append(s.planarState.state == fieldState::read ? std::to_string(s.planar) : "null");
  appendNamedCode(out, "predictor", s.predictorState, s.predictor, predictorName(s.predictor));
  out.append(",\"blocks\":");
  if (s.blocksState.state == fieldState::read && s.blockSize.size() == 2) {
    out.append("{\"kind\":").append(jsonToken(s.blocks)).append(",\"width\":");
    appendJsonNumber(out, s.blockSize[0]);
    out.append(",\"height\":");
    appendJsonNumber(out, s.blockSize[1]);
    out.push_back('}');
  } else {
    out.append("null");
  }
  // The text as the file has it, and its number: null where JSON has none (NaN, the infinities).
  out.append(",\"nodata\":");
  if (s.nodataState.state == fieldState::absent) {
    out.append("null");
  } else {
    out.append("{\"text\":");
    appendString(out, s.nodataText);
    out.append(",\"value\":");
    if (s.nodataState.state == fieldState::read) appendJsonNumber(out, s.nodata);
    else out.append("null");
    out.push_back('}');
  }
  out.append(",\"directories\":[");
  for (std::size_t k = 0; k < s.directories.size(); ++k) {
    const subDirectory& d = s.directories[k];
    if (k > 0) out.push_back(',');
    out.append("{\"kind\":").append(jsonToken(d.kind)).append(",\"width\":").append(std::to_string(d.width));
    out.append(",\"height\":").append(std::to_string(d.height)).push_back('}');
  }
  out.append("],\"cloudOptimised\":");
  out.append(s.layoutState.state != fieldState::read ? "null" : s.cloudOptimised ? "true" : "false");
  out.append(",\"layoutBlock\":");
  if (s.layoutBlock.empty()) out.append("null");
  else appendString(out, s.layoutBlock);
  appendNamedCode(out, "colourType", s.colourState, s.colourType, colourTypeName(s.colourType));
  out.append(",\"paletteEntries\":");
  out.append(s.paletteState.state == fieldState::read ? std::to_string(s.paletteEntries) : "null");
  out.push_back('}');
}

}  // namespace

std::string_view jsonToken(dataType t) {
  switch (t) {
    case dataType::unknown: break;
    case dataType::uint8: return "\"uint8\"";
    case dataType::int8: return "\"int8\"";
    case dataType::uint16: return "\"uint16\"";
    case dataType::int16: return "\"int16\"";
    case dataType::uint32: return "\"uint32\"";
    case dataType::int32: return "\"int32\"";
    case dataType::uint64: return "\"uint64\"";
    case dataType::int64: return "\"int64\"";
    case dataType::float16: return "\"float16\"";
    case dataType::float32: return "\"float32\"";
    case dataType::float64: return "\"float64\"";
    case dataType::cint16: return "\"cint16\"";
    case dataType::cint32: return "\"cint32\"";
    case dataType::cfloat32: return "\"cfloat32\"";
    case dataType::cfloat64: return "\"cfloat64\"";
    case dataType::other: return "\"other\"";
  }
  return "null";
}

std::string_view jsonToken(directoryKind k) {
  switch (k) {
    case directoryKind::overview: break;
    case directoryKind::mask: return "\"mask\"";
    case directoryKind::maskOverview: return "\"maskOverview\"";
    case directoryKind::page: return "\"page\"";
  }
  return "\"overview\"";
}

std::string_view jsonToken(blockKind k) {
  switch (k) {
    case blockKind::strips: break;
    case blockKind::tiles: return "\"tiles\"";
  }
  return "\"strips\"";
}

// bigTiff shares the token of notAnImage, so the two look the same in errorCode. With no default
// label, a compiler can warn of an enumerator left out; the last return is for a value outside the
// enum.
std::string_view jsonToken(readError e) {
  switch (e) {
    case readError::none: return "\"none\"";
    case readError::missing: return "\"missing\"";
    case readError::denied: return "\"noPermission\"";
    case readError::notAnImage:
    case readError::bigTiff: return "\"notAnImage\"";
    case readError::cutShort: return "\"cutShort\"";
    case readError::damaged: return "\"damaged\"";
    case readError::unsupported: return "\"unsupported\"";
    case readError::system: return "\"system\"";
    case readError::fault: return "\"fault\"";
  }
  return "\"system\"";
}

std::string_view jsonToken(fieldState s) {
  switch (s) {
    case fieldState::absent: break;
    case fieldState::read: return "\"read\"";
    case fieldState::unreadable: return "\"unreadable\"";
  }
  return "\"absent\"";
}

// appendGeoreferencing writes null itself when there is no source, so "none" does not appear in an
// entry.
std::string_view jsonToken(transformSource s) {
  switch (s) {
    case transformSource::none: break;
    case transformSource::tiePointAndScale: return "\"tiePointAndScale\"";
    case transformSource::transformation: return "\"transformation\"";
    case transformSource::worldFile: return "\"worldFile\"";
  }
  return "\"none\"";
}

std::string_view jsonToken(keyType t) {
  switch (t) {
    case keyType::shortNumbers: break;
    case keyType::doubleNumbers: return "\"double\"";
    case keyType::text: return "\"ascii\"";
  }
  return "\"short\"";
}

std::string_view jsonToken(rasterType t) {
  switch (t) {
    case rasterType::unknown: break;
    case rasterType::area: return "\"area\"";
    case rasterType::point: return "\"point\"";
  }
  return "null";
}

// Returns a string, not a view of a literal as the others do, because a code's digits are made
// here: 32633 comes out as 32633, unquoted.
std::string jsonToken(const crsValue& crs) {
  switch (crs.kind) {
    case crsKind::none: break;
    case crsKind::epsg: return std::to_string(crs.code);
    case crsKind::userDefined: return "\"userDefined\"";
  }
  return "null";
}

// version goes in unescaped, so it must hold no quote, backslash or control character.
std::string jsonOpening(std::string_view version) {
  return "{\"marvolan\":\"" + std::string(version) + "\",\"images\":[\n";
}

// With no entry in between, opening and closing still make a valid report with an empty array.
std::string_view jsonClosing() { return "\n]}\n"; }

void appendJsonEntry(std::string& out, bool first, std::string_view path, bool found, const imageMetadata& record,
                     const imageNumbers& numbers, std::string_view fault, const imageStructure* structure) {
  if (!first) out.append(",\n");
  out.append("{\"path\":");
  appendString(out, path);
  out.append(",\"found\":").append(found ? "true" : "false");
  out.append(",\"errorCode\":").append(jsonToken(record.error)).append(",\"error\":");
  appendString(out, record.errorText);
  out.append(",\"fault\":");
  appendString(out, fault);
  out.append(",\"width\":");
  appendSize(out, record.width);
  out.append(",\"height\":");
  appendSize(out, record.height);
  appendGeoreferencing(out, numbers);
  if (structure && structure->asked) appendStructure(out, *structure);
  out.push_back('}');
}
