// Each meaning the readers give, as the C interface's code for it: the one
// translation of each into the header's numbers.
#pragma once

#include "marvolan.h"
#include "readers/geotiff.h"
#include "readers/record.h"
#include "readers/structure.h"

// Translates the readers' enumerations into the int codes of the C header, with one codeOf
// overload per enumeration, so a getter picks the translation by the type of its argument. The
// functions keep no state and call nothing. Each switch names its cases without a default label,
// so a compiler that warns about unhandled enumerators can point at one added later. The return
// after a switch serves a value that no case lists.
inline int codeOf(readError e) {
  switch (e) {
    case readError::none: return MARVOLAN_READ_OK;
    case readError::missing: return MARVOLAN_READ_MISSING;
    case readError::denied: return MARVOLAN_READ_NO_PERMISSION;
    // Two kinds share one code: a bigTiff error reaches a C caller as MARVOLAN_READ_NOT_AN_IMAGE,
    // so the code alone does not tell them apart.
    case readError::notAnImage:
    case readError::bigTiff: return MARVOLAN_READ_NOT_AN_IMAGE;
    case readError::cutShort: return MARVOLAN_READ_CUT_SHORT;
    case readError::damaged: return MARVOLAN_READ_DAMAGED;
    case readError::unsupported: return MARVOLAN_READ_UNSUPPORTED;
    case readError::system: return MARVOLAN_READ_SYSTEM;
    case readError::fault: return MARVOLAN_READ_FAULT;
  }
  // A value no case lists becomes a failure and not MARVOLAN_READ_OK, so it cannot pass for a good
  // read.
  return MARVOLAN_READ_SYSTEM;
}

inline int codeOf(fieldState s) {
  switch (s) {
    case fieldState::absent: return MARVOLAN_FIELD_ABSENT;
    case fieldState::read: return MARVOLAN_FIELD_READ;
    case fieldState::unreadable: return MARVOLAN_FIELD_UNREADABLE;
  }
  return MARVOLAN_FIELD_ABSENT;
}

inline int codeOf(transformSource s) {
  switch (s) {
    case transformSource::none: return MARVOLAN_TRANSFORM_NONE;
    case transformSource::tiePointAndScale: return MARVOLAN_TRANSFORM_TIE_POINT;
    case transformSource::transformation: return MARVOLAN_TRANSFORM_MATRIX;
    case transformSource::worldFile: return MARVOLAN_TRANSFORM_WORLD_FILE;
  }
  return MARVOLAN_TRANSFORM_NONE;
}

inline int codeOf(keyType t) {
  switch (t) {
    case keyType::shortNumbers: return MARVOLAN_GEOKEY_SHORT;
    case keyType::doubleNumbers: return MARVOLAN_GEOKEY_DOUBLE;
    case keyType::text: return MARVOLAN_GEOKEY_ASCII;
  }
  // No case above gives a neutral code to fall back on, so an unlisted type reads as SHORT.
  return MARVOLAN_GEOKEY_SHORT;
}

inline int codeOf(rasterType t) {
  switch (t) {
    case rasterType::unknown: return MARVOLAN_RASTER_UNKNOWN;
    case rasterType::area: return MARVOLAN_RASTER_AREA;
    case rasterType::point: return MARVOLAN_RASTER_POINT;
  }
  return MARVOLAN_RASTER_UNKNOWN;
}

inline int codeOf(crsKind k) {
  switch (k) {
    case crsKind::none: return MARVOLAN_CRS_NONE;
    case crsKind::epsg: return MARVOLAN_CRS_EPSG;
    case crsKind::userDefined: return MARVOLAN_CRS_USER_DEFINED;
  }
  return MARVOLAN_CRS_NONE;
}

inline int codeOf(dataType t) {
  switch (t) {
    case dataType::unknown: return MARVOLAN_DATA_UNKNOWN;
    case dataType::uint8: return MARVOLAN_DATA_UINT8;
    case dataType::int8: return MARVOLAN_DATA_INT8;
    case dataType::uint16: return MARVOLAN_DATA_UINT16;
    case dataType::int16: return MARVOLAN_DATA_INT16;
    case dataType::uint32: return MARVOLAN_DATA_UINT32;
    case dataType::int32: return MARVOLAN_DATA_INT32;
    case dataType::uint64: return MARVOLAN_DATA_UINT64;
    case dataType::int64: return MARVOLAN_DATA_INT64;
    case dataType::float16: return MARVOLAN_DATA_FLOAT16;
    case dataType::float32: return MARVOLAN_DATA_FLOAT32;
    case dataType::float64: return MARVOLAN_DATA_FLOAT64;
    case dataType::cint16: return MARVOLAN_DATA_CINT16;
    case dataType::cint32: return MARVOLAN_DATA_CINT32;
    case dataType::cfloat32: return MARVOLAN_DATA_CFLOAT32;
    case dataType::cfloat64: return MARVOLAN_DATA_CFLOAT64;
    // other and unknown stay two codes; of the two, only unknown is also the fallback below.
    case dataType::other: return MARVOLAN_DATA_OTHER;
  }
  return MARVOLAN_DATA_UNKNOWN;
}

inline int codeOf(directoryKind k) {
  switch (k) {
    case directoryKind::overview: return MARVOLAN_DIRECTORY_OVERVIEW;
    case directoryKind::mask: return MARVOLAN_DIRECTORY_MASK;
    case directoryKind::maskOverview: return MARVOLAN_DIRECTORY_MASK_OVERVIEW;
    case directoryKind::page: return MARVOLAN_DIRECTORY_PAGE;
  }
  // No case above gives MARVOLAN_DIRECTORY_NONE, so seeing it from here means the kind was none of
  // the four listed.
  return MARVOLAN_DIRECTORY_NONE;
}

inline int codeOf(blockKind k) {
  switch (k) {
    case blockKind::strips: return MARVOLAN_BLOCKS_STRIPS;
    case blockKind::tiles: return MARVOLAN_BLOCKS_TILES;
  }
  // As with key types there is no neutral code here, and an unlisted kind reads as strips.
  return MARVOLAN_BLOCKS_STRIPS;
}
