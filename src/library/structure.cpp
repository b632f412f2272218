// The C interface's getters of the raster's structure: each field's number
// and text, the bands, the directories after the first.
#include <cmath>

#include "library/codes.h"
#include "library/record.h"

// Maps a public field code to the state kept beside that field's value. The pointer leads into s,
// so it lasts no longer than s does. A code with no case gives null, which callers must test
// before reading the state.
const fieldReading* structureState(const imageStructure& s, int field) {
  switch (field) {
    case MARVOLAN_BANDS: return &s.bandsState;
    case MARVOLAN_COMPRESSION: return &s.compressionState;
    case MARVOLAN_PHOTOMETRIC: return &s.photometricState;
    case MARVOLAN_PLANAR: return &s.planarState;
    case MARVOLAN_PREDICTOR: return &s.predictorState;
    case MARVOLAN_BLOCKS: return &s.blocksState;
    case MARVOLAN_NODATA: return &s.nodataState;
    case MARVOLAN_BAND_METADATA: return &s.metadataState;
    case MARVOLAN_OVERVIEWS: return &s.overviewsState;
    case MARVOLAN_CLOUD_OPTIMISED: return &s.layoutState;
    case MARVOLAN_COLOUR_TYPE: return &s.colourState;
    case MARVOLAN_PALETTE: return &s.paletteState;
    default: return nullptr;
  }
}

namespace {

// A code structureState does not know counts as not read, so the getters below can take any int
// from a C caller without checking its range first.
bool isRead(const imageStructure& s, int field) {
  const fieldReading* state = structureState(s, field);
  return state && state->state == fieldState::read;
}

// A null record and an index past the end both come out as null: with 3 bands, index 2 gives the
// last one and index 3 gives null. The record is tested first because structureOf needs it
// dereferenced.
const bandInfo* bandAt(const marvolan_record* record, size_t index) {
  return record && index < structureOf(*record).bands.size() ? &structureOf(*record).bands[index] : nullptr;
}

// A name the readers keep as a string literal, so it ends in a 0 byte and lives as long as the library.
const char* literal(std::string_view name) { return name.empty() ? nullptr : name.data(); }

}  // namespace

extern "C" {

// Returns 1 when the field has a number and 0 when it has none. *value is written only on success,
// and value may be null when the caller just wants to know whether there is a number.
int marvolan_value(const marvolan_record* record, int field, double* value) {
  if (!record) return 0;
  const imageStructure& s = structureOf(*record);
  double v = 0;
  if (field == MARVOLAN_OVERVIEWS && s.overviewsState.state != fieldState::absent) {
    // An unreadable chain still gives the directories before its fault.
    v = static_cast<double>(s.directories.size());
  } else if (field == MARVOLAN_NODATA && s.nodataState.state == fieldState::read) {
    // Taken before the switch, which therefore has no case for it. A nodata text that is no number
    // fails this test and the next one, and so returns 0.
    v = s.nodata;
  } else if (!isRead(s, field)) {
    return 0;
  } else {
    switch (field) {
      case MARVOLAN_BANDS: v = static_cast<double>(s.bands.size()); break;
      case MARVOLAN_COMPRESSION: v = s.compression; break;
      case MARVOLAN_PHOTOMETRIC: v = s.photometric; break;
      case MARVOLAN_PLANAR: v = s.planar; break;
      case MARVOLAN_PREDICTOR: v = s.predictor; break;
      case MARVOLAN_BLOCKS: v = codeOf(s.blocks); break;
      case MARVOLAN_CLOUD_OPTIMISED: v = s.cloudOptimised ? 1 : 0; break;
      case MARVOLAN_COLOUR_TYPE: v = s.colourType; break;
      case MARVOLAN_PALETTE: v = s.paletteEntries; break;
      // Band metadata ends here even when it was read: it has a state but no single number to
      // give.
      default: return 0;
    }
  }
  if (value) *value = v;
  return 1;
}

// The text belongs to the record or to the library, so the caller must not free it, and a text
// held by the record must not be used after the record is gone.
const char* marvolan_value_text(const marvolan_record* record, int field) {
  if (!record) return nullptr;
  const imageStructure& s = structureOf(*record);
  // A nodata text that is no number is unreadable as a number, and still the file's text.
  if (field == MARVOLAN_NODATA && s.nodataState.state != fieldState::absent) return s.nodataText.c_str();
  // Given in any state but absent, so an unreadable layout still yields its text while
  // marvolan_value returns 0 for the same field.
  if (field == MARVOLAN_CLOUD_OPTIMISED && s.layoutState.state != fieldState::absent) return s.layoutBlock.c_str();
  if (!isRead(s, field)) return nullptr;
  switch (field) {
    // A code without a name gives null here, though marvolan_value still returns its number.
    case MARVOLAN_COMPRESSION: return literal(compressionName(s.compression));
    case MARVOLAN_PHOTOMETRIC: return literal(photometricName(s.photometric));
    case MARVOLAN_PREDICTOR: return literal(predictorName(s.predictor));
    case MARVOLAN_BLOCKS: return s.blocks == blockKind::tiles ? "tiles" : "strips";
    case MARVOLAN_COLOUR_TYPE: return literal(colourTypeName(s.colourType));
    default: return nullptr;
  }
}

// Unlike marvolan_value, this writes its output even when there is no such band: bits becomes 0.
int marvolan_band(const marvolan_record* record, size_t index, unsigned* bits) {
  const bandInfo* band = bandAt(record, index);
  if (bits) *bits = band ? band->bits : 0;
  return band ? codeOf(band->type) : MARVOLAN_DATA_UNKNOWN;
}

const char* marvolan_data_type_text(int type) {
  if (type == MARVOLAN_DATA_UNKNOWN) return "not read: the band's data type cannot be read";
  // Finds the type by trying codeOf on each enumerator, so the codes are not listed twice. This
  // relies on the values running without gaps from 1 to other; a type added after other would not
  // be found.
  for (int t = 1; t <= static_cast<int>(dataType::other); ++t)
    if (codeOf(static_cast<dataType>(t)) == type) return literal(dataTypeName(static_cast<dataType>(t)));
  return "unknown data type code";
}

int marvolan_band_value(const marvolan_record* record, size_t index, int which, double* value) {
  const bandInfo* band = bandAt(record, index);
  const std::optional<double>* v = !band                           ? nullptr
                                   : which == MARVOLAN_BAND_SCALE  ? &band->scale
                                   : which == MARVOLAN_BAND_OFFSET ? &band->offset
                                                                   : nullptr;
  // The first test covers a missing band or an unknown which, the second a band without that
  // value. Their order matters, since *v needs a pointer that is not null.
  if (!v || !*v) return 0;
  if (value) *value = **v;
  return 1;
}

// An empty unit or description comes back as "", not null; null means no such band or an unknown
// which.
const char* marvolan_band_text(const marvolan_record* record, size_t index, int which) {
  const bandInfo* band = bandAt(record, index);
  if (!band) return nullptr;
  if (which == MARVOLAN_BAND_UNIT) return band->unit.c_str();
  if (which == MARVOLAN_BAND_DESCRIPTION) return band->description.c_str();
  return nullptr;
}

// Past the end both sizes are set to 0 and the kind is MARVOLAN_DIRECTORY_NONE, so a caller can
// count up from index 0 until that code appears. Either size pointer may be null.
int marvolan_directory(const marvolan_record* record, size_t index, unsigned long* width, unsigned long* height) {
  const bool inside = record && index < structureOf(*record).directories.size();
  const subDirectory* d = inside ? &structureOf(*record).directories[index] : nullptr;
  if (width) *width = d ? d->width : 0;
  if (height) *height = d ? d->height : 0;
  return d ? codeOf(d->kind) : MARVOLAN_DIRECTORY_NONE;
}

const char* marvolan_directory_kind_text(int kind) {
  switch (kind) {
    case MARVOLAN_DIRECTORY_NONE: return "none: past the last directory";
    case MARVOLAN_DIRECTORY_OVERVIEW: return "overview";
    case MARVOLAN_DIRECTORY_MASK: return "mask";
    case MARVOLAN_DIRECTORY_MASK_OVERVIEW: return "mask overview";
    case MARVOLAN_DIRECTORY_PAGE: return "page";
    // Unknown codes get a text too, so the result is never null and can be printed unchecked.
    default: return "unknown directory kind code";
  }
}

}  // extern "C"
