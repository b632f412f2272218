// One report entry: its layout, written through the writer chain. The program
// and the library write entries with it, so the two give the same bytes.
#pragma once

#include <string>
#include <string_view>

#include "readers/record.h"

class byteWriter;

/// Writes one report entry through a writer chain; a null record is a file
/// whose status query failed. A value of 4 KiB or more goes through as a piece
/// of its own, uncopied; the small pieces around it are joined in joined (the
/// caller's, so that its room is reused from entry to entry). Returns "" or
/// the first failed write's reason.
std::string writeEntry(byteWriter& report, std::string& joined, std::string_view path, const imageMetadata* record);

/// One entry as the report holds it: through the writer chain, Windows-1253 with CR LF.
std::string entryBytes(std::string_view path, const imageMetadata* record);
