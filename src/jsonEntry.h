// The full report's layout: UTF-8 JSON with everything the library reads of
// each image, numbers written so that they read back to the very same doubles.
#pragma once

#include <string>
#include <string_view>

#include "readers/geotiff.h"
#include "readers/metadata.h"

/// The report's opening, up to its first entry; version is the library's.
std::string jsonOpening(std::string_view version);
/// The report's close, after its last entry.
std::string_view jsonClosing();

/// Appends one image's entry to out (first: no comma before it); found is
/// false for a path whose status query failed. A structure read for it (asked)
/// is its last member, "structure"; one not read leaves the entry as it was.
void appendJsonEntry(std::string& out, bool first, std::string_view path, bool found, const imageMetadata& record,
                     const imageNumbers& numbers, std::string_view fault, const imageStructure* structure = nullptr);
inline void appendJsonEntry(std::string& out, bool first, std::string_view path, bool found, const imageReading& got) {
  appendJsonEntry(out, first, path, found, got.record, got.numbers, got.fault, got.structure.get());
}

/// Each meaning as the report writes it, a JSON token: a quoted name, a
/// number, or null. The one translation of each into JSON.
std::string_view jsonToken(readError e);
std::string_view jsonToken(fieldState s);
std::string_view jsonToken(transformSource s);
std::string_view jsonToken(keyType t);
std::string_view jsonToken(rasterType t);
std::string jsonToken(const crsValue& crs);
std::string_view jsonToken(dataType t);
std::string_view jsonToken(directoryKind k);
std::string_view jsonToken(blockKind k);

/// A number as the report writes it: the shortest digits that read back to
/// the same double, without an exponent from 1e-5 up to 1e16 (500000, not
/// 5e+05); null for NaN and the infinities, which JSON lacks.
void appendJsonNumber(std::string& out, double v);
