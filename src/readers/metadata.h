// The one entry point that picks an image's reader by its name and keeps a
// fault in one image from ending the run.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "readers/record.h"
#include "readers/source.h"
#include "readers/structure.h"

/// How much of an image a caller wants; each step includes those before it.
/// texts: the report's five; numbers: the tie point's and pixel scale's too;
/// georeferencing: the rest of a GeoTIFF's (keys, matrix, transform);
/// worldFile: and for an image without a transform of its own, the world
/// file beside it (a path only: bytes in memory have nothing beside them).
enum class depth { texts, numbers, georeferencing, worldFile };

/// What reading one image gave: its record (with why it could not be read),
/// its numbers when they were asked for, and the description of a fault in
/// the reader, which was contained (the record is then five empty texts and
/// the error readError::fault).
struct imageReading {
  imageMetadata record;
  imageNumbers numbers;
  std::string fault;
  // When asked for: the bands, the layout, the overviews. Held apart, so a
  // reading that does not ask makes and moves none of it.
  std::unique_ptr<imageStructure> structure;
};

/// The fault being handled, in a few words: "out of memory", the
/// exception's own text, or "unknown fault". Only inside a catch block.
std::string currentFault();

/// Whether the name's extension names a reader (other files are not opened).
bool hasReader(std::string_view path);

/// Reads the image with the reader its name's extension names; a BigTIFF
/// only with bigTiff (without, it gives "Invalid TIFF magic", as it always
/// has). With structure, the image's bands and layout too, from the same
/// reads. Never throws and writes nothing: a fault in a reader is handed back
/// in fault.
imageReading readImage(const imageSource& source, depth wanted, bool bigTiff = false, bool structure = false);

/// The one way from a path (UTF-8, already checked) to what an image holds,
/// for the C functions and the program alike: its status, and its open in the
/// same lookup of the name where its extension names a reader (any other file
/// is never opened), then readImage. False when the path names nothing (the
/// report's "? File not found"), got then empty. Writes nothing; only an
/// allocation that fails outside the reader throws.
bool extractMetadata(const std::string& path, depth wanted, imageReading& got, bool bigTiff = false,
                     bool structure = false);
