// The record a JPEG or PNG test expects: a size, or "N/A" and why there is none.
#pragma once

#include <ostream>
#include <string>

#include "readers/record.h"

inline imageMetadata expectedRecord(const std::string& width, const std::string& height, const std::string& err) {
  return {"N/A", "N/A", width, height, err};
}

/// How a failed comparison shows a record.
inline void PrintTo(const imageMetadata& m, std::ostream* os) {
  *os << "{tie \"" << m.modelTiePoint << "\", scale \"" << m.pixelScale << "\", width \"" << m.imageWidth
      << "\", height \"" << m.imageHeight << "\", error \"" << m.errorText << "\"}";
}
