// The report file: the entry layout, and the run that fills a temporary file
// through the writer chain and puts it in place.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "readers/metadata.h"

/// The pieces of one report entry, in order, each written through the chain as
/// a whole; a null record is a file whose status query failed. The pieces are
/// views of path, the record and fixed texts: a value of any size is never copied.
std::vector<std::string_view> entryPieces(const std::string& path, const imageMetadata* record);

/// The last element of a path, as the progress line names it.
std::string lastElement(std::string_view path);

/// How long a run waits for another run to finish with the temporary file.
inline constexpr std::chrono::seconds turnPatience{120};

/// How a report run ended: code 0 when the report is in place and the summary
/// printed, else the exit code and the failure message for the driver to give.
struct reportOutcome {
  int code = 0;
  std::string message;
};

/// Where a run writes its report: the temporary file, and the name it is placed under.
struct reportPaths {
  std::string temp, final;
};

/// The report's two names in the system's report folder.
reportPaths defaultReportPaths();

/// Refuses, before a byte of the run is written, standard output or error that
/// is the temporary file or the report itself: its lines would be spliced into
/// the entries. Such a stream is silenced, so the failure goes only where it
/// can do no harm.
reportOutcome refuseStreamsOntoReport(const reportPaths& where);

/// Puts the finished temporary file in place under where.final: the very file
/// this run wrote, or nothing. Every check that can fail comes before the old
/// report is removed; ten attempts, 200 ms apart, for a reader holding it.
reportOutcome placeReport(platform::outputFile& temp, const reportPaths& where);

/// Writes the report for the images and puts it in place.
reportOutcome runReport(const std::vector<std::string>& images, const reportPaths& where);
