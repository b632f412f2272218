// The record the C interface hands out: what reading one image gave, kept
// as the getters read it.
#pragma once

#include <string>

#include "marvolan.h"
#include "readers/record.h"
#include "readers/structure.h"

struct marvolan_record {
  bool found = false;
  imageMetadata texts;
  imageNumbers numbers;
  imageStructure structure;
  std::string fault;
  std::string widthText, heightText;  // the sizes as the report shows them, for marvolan_text
};
