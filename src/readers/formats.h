// The reader of each image format. Each opens its source, reads what it
// needs, and returns the record; a read that fails is the record's error
// text, and a fault is thrown for the one entry point to contain.
#pragma once

#include "readers/record.h"
#include "readers/source.h"

/// With georeferencing, numbers gets the rest of the GeoTIFF's georeferencing
/// too. With bigTiff a BigTIFF is read; without, it is "Invalid TIFF magic".
imageMetadata readTIFF(const imageSource& source, imageNumbers* numbers = nullptr, bool georeferencing = false,
                       bool bigTiff = false);
imageMetadata readJPEG(const imageSource& source);
imageMetadata readPNG(const imageSource& source);
