// The record the C interface hands out: what reading one image gave, kept
// as the getters read it.
#pragma once

#include <memory>
#include <string>

#include "marvolan.h"
#include "readers/record.h"
#include "readers/structure.h"

struct marvolan_record {
  bool found = false;
  imageMetadata texts;
  imageNumbers numbers;
  std::unique_ptr<imageStructure> structure;  // null when not asked for
  std::string fault;
  std::string widthText, heightText;  // the sizes as the report shows them, for marvolan_text
};

/// The record's structure, or an empty one for a record read without it.
inline const imageStructure& structureOf(const marvolan_record& r) {
  static const imageStructure none;
  return r.structure ? *r.structure : none;
}

/// A structure field's state (MARVOLAN_BANDS to MARVOLAN_PALETTE), or null for another field.
const fieldReading* structureState(const imageStructure& s, int field);
