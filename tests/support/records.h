// The record a JPEG or PNG test expects: a size, or "N/A" and why there is none.
#pragma once

#include <ostream>
#include <string>

#include "readers/record.h"

inline imageMetadata expectedRecord(const std::string& width, const std::string& height, const std::string& err) {
  return {"N/A", "N/A", width, height, err};
}

/// The record's texts alone, as the report shows them: the tables of cases
/// compare these, and extractMetadata's own test holds each text to its kind.
inline imageMetadata textsOf(imageMetadata m) {
  m.error = readError::none;
  return m;
}

/// The empty record a contained fault leaves, or a path that names nothing.
inline imageMetadata emptyRecord(readError why) {
  imageMetadata m;
  m.error = why;
  return m;
}

/// How a failed comparison shows a record.
inline void PrintTo(const imageMetadata& m, std::ostream* os) {
  *os << "{tie \"" << m.modelTiePoint << "\", scale \"" << m.pixelScale << "\", width \"" << m.imageWidth
      << "\", height \"" << m.imageHeight << "\", error \"" << m.errorText << "\"}";
}
