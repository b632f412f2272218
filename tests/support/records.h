// The record a JPEG or PNG test expects: a size, or "N/A" and why there is none.
#pragma once

#include <ostream>
#include <string>

#include "readers/record.h"

/// A record as the report shows it: five texts, the sizes as their digits
/// or "N/A". The tables of cases compare these; extractMetadata's own test
/// holds each reader's text to its kind.
struct reportTexts {
  std::string tiePoint, pixelScale, width, height, error;

  bool operator==(const reportTexts&) const = default;
};

inline reportTexts textsOf(const imageMetadata& m) {
  return {m.modelTiePoint, m.pixelScale, sizeText(m, m.width), sizeText(m, m.height), m.errorText};
}

inline reportTexts expectedRecord(const std::string& width, const std::string& height, const std::string& err) {
  return {"N/A", "N/A", width, height, err};
}

/// The empty record a contained fault leaves, or a path that names nothing.
inline imageMetadata emptyRecord(readError why) {
  imageMetadata m;
  m.error = why;
  return m;
}

/// How a failed comparison shows a record.
inline void PrintTo(const reportTexts& m, std::ostream* os) {
  *os << "{tie \"" << m.tiePoint << "\", scale \"" << m.pixelScale << "\", width \"" << m.width << "\", height \""
      << m.height << "\", error \"" << m.error << "\"}";
}

inline void PrintTo(const imageMetadata& m, std::ostream* os) { PrintTo(textsOf(m), os); }
