// The report file: the entry layout, and the run that fills a temporary file
// through the writer chain and puts it in place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "program/platform/platform.h"
#include "readers/metadata.h"
#include "readers/record.h"

/// One image, read by extractMetadata as the library reads it, into reading: false when the
/// path's status query failed (the report's "? File not found"). A fault
/// contained inside a reader is reported on standard error, once, and gives
/// the record of five empty texts. A BigTIFF is read only with bigTiff.
bool readForReport(const std::string& path, depth wanted, bool bigTiff, imageReading& reading, bool structure = false);

/// What a report holds: the usual text entries (Windows-1253, CR LF), or
/// everything the library reads, as UTF-8 JSON.
enum class reportFormat { text, json };

/// The last element of a path, as the progress line names it: a view of path.
std::string_view lastElement(std::string_view path);

/// Why a report run stopped: the temporary file could not be made fit to
/// write, the report could not be written whole, or the finished report could
/// not be put in place.
enum class reportFailure { none, cannotCreate, cannotWrite, cannotPlace };

/// One image of a group: its path, and for an unreadable one why, as a kind
/// and in the record's words.
struct listedImage {
  std::string path;
  readError why = readError::none;
  std::string reason;

  bool operator==(const listedImage&) const = default;
};

/// Some images of one kind: how many, and the first few.
struct imageGroup {
  std::size_t count = 0;
  std::vector<listedImage> first;
};

/// What became of the images a run read, for a person who picked them.
struct imageTally {
  std::size_t read = 0;
  std::size_t withoutGeoreferencing = 0;  // of those read, how many carry no tie point (every JPEG and PNG)
  imageGroup missing, unreadable, otherType;
};

/// How a report run ended: what happened, as values, and standard error's
/// words for it (the detail after the driver's prefix), or the summary of a
/// report put in place.
struct reportOutcome {
  reportFailure failure = reportFailure::none;
  std::string detail;
  std::string what;  // the failed step alone, without what became of the report
  platform::cause cause = platform::cause::other;
  std::string keptAt;  // where the complete report stays, when it could not be placed
  imageTally images = {};
  bool failed() const { return failure != reportFailure::none; }
};

/// The usual report: its two names in the system's report folder (the JSON
/// report has names of its own, so a caller of one never reads the other).
platform::reportLocation usualReport(reportFormat format = reportFormat::text);
/// A report the caller named; its temporary file is made afresh beside it.
/// "-" is standard output.
platform::reportLocation namedReport(const std::string& report);

/// Refuses, before a byte of the run is written, standard output or error that
/// is the temporary file or the report itself: its lines would be spliced into
/// the entries. Such a stream is silenced, so the failure goes only where it
/// can do no harm.
reportOutcome refuseStreamsOntoReport(const platform::reportLocation& where);

/// Writes the report for the images and puts it in place.
reportOutcome runReport(const std::vector<std::string>& images, const platform::reportLocation& where,
                        reportFormat format = reportFormat::text);
