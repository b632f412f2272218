// The readers' input file kept in memory, for the fuzz targets only.
#pragma once

#include <cstdint>
#include <span>

/// The bytes every platform::inputFile opened from now on reads, whatever its path.
void setMemoryFile(std::span<const std::uint8_t> bytes);
