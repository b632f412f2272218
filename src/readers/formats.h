// The reader of each image format. Each opens its source, reads what it
// needs, and returns the record; a read that fails is the record's error
// text, and a fault is thrown for the one entry point to contain.
#pragma once

#include "readers/record.h"
#include "readers/source.h"
#include "readers/structure.h"

/// With georeferencing, numbers gets the rest of the GeoTIFF's georeferencing
/// too. With bigTiff a BigTIFF is read; without, it is "Invalid TIFF magic".
/// With a structure, it gets the image's bands and layout, from the bytes
/// the rest reads and no others.
imageMetadata readTIFF(const imageSource& source, imageNumbers* numbers = nullptr, bool georeferencing = false,
                       bool bigTiff = false, imageStructure* structure = nullptr);
imageMetadata readJPEG(const imageSource& source, imageStructure* structure = nullptr);
imageMetadata readPNG(const imageSource& source, imageStructure* structure = nullptr);
