// A GeoTIFF's georeferencing beyond the report's two tags: the state of each
// tag, the transformation matrix, the GeoKey directory with its values, and
// the affine transform they give, made the way the common GIS readers make it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "readers/record.h"
#include "readers/tiff.h"

inline constexpr std::uint16_t keyModelType = 1024, keyRasterType = 1025, keyGeographicType = 2048,
                               keyProjectedType = 3072, keyVerticalType = 4096;
inline constexpr std::uint16_t rasterPixelIsArea = 1, rasterPixelIsPoint = 2;
/// The code a CRS key holds when the file defines the CRS by further keys.
inline constexpr std::uint16_t userDefinedCode = 32767;

/// Whether the tag carries georeferencing.
inline bool isGeoTag(std::uint16_t tag) {
  return tag == tagModelPixelScale || tag == tagModelTiepoint || tag == tagModelTransformation ||
         tag == tagGeoKeyDirectory || tag == tagGeoDoubleParams || tag == tagGeoAsciiParams;
}

/// Fills in numbers, whose tie point and pixel scale are read already, from
/// the directory's georeferencing entries: the states, the matrix, the keys,
/// and the transform. The position of f is kept.
void readGeoreferencing(imageFile& f, byteOrder order, std::span<const directoryEntry> entries, imageNumbers& numbers);

/// The key with this id, or null.
const geoKey* findKey(const imageNumbers& numbers, std::uint16_t id);

/// A key's one SHORT value, or 0 when the key is absent or holds anything else.
std::uint16_t shortKey(const imageNumbers& numbers, std::uint16_t id);

/// What a key's values are, by the tag that holds them.
enum class keyType { shortNumbers, doubleNumbers, text };
keyType typeOf(const geoKey& key);

/// Where the tie point lies in its pixel, as GTRasterTypeGeoKey says; unknown
/// when the key is absent or holds another value.
enum class rasterType { unknown, area, point };
rasterType rasterTypeOf(const imageNumbers& numbers);

/// What a CRS key (keyProjectedType, keyGeographicType, keyVerticalType)
/// names: nothing (absent, or 0 for "undefined"), an EPSG code, or a CRS the
/// file defines by further keys.
enum class crsKind { none, epsg, userDefined };
struct crsValue {
  crsKind kind = crsKind::none;
  std::uint16_t code = 0;  // the key's value
};
crsValue crsOf(const imageNumbers& numbers, std::uint16_t keyId);

/// The keys that name a unit of measure, each beside a CRS key.
inline constexpr std::uint16_t keyGeogLinearUnits = 2052, keyGeogAngularUnits = 2054, keyProjLinearUnits = 3076,
                               keyVerticalUnits = 4099;

/// What a units key names: its code (0 when the key is absent or holds no
/// SHORT) and, for the codes GeoTIFF lists and the user-defined 32767, its
/// name; empty for another code.
struct unitValue {
  std::uint16_t code = 0;
  std::string_view name;
};
unitValue unitOf(const imageNumbers& numbers, std::uint16_t keyId);

/// The affine transform of a world file's six numbers, as they stand in the
/// file (x size, y rotation, x rotation, y size, then the centre of the
/// first pixel): the corner of the first pixel, as the transform has it.
void transformFromWorldFile(const double (&world)[6], double (&transform)[6]);
