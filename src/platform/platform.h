// The one header that knows there are two systems. posix/ and win32/
// implement it; everything else is written against it alone.
//
// Paths are UTF-8 texts. Every failure comes back as one platform::failure:
// the operation, the path and the system's own reason, written as
// "open C:\temp\x.tif: The system cannot find the file specified.".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/failure.h"

namespace platform {

/// How many bytes a read delivered; err is set only when the system failed
/// (operation "read"). Fewer bytes with no err means the file ended: unlike
/// the readers' own reads, running short is not an error here.
struct partialRead {
  std::size_t got = 0;
  failure err;
};

/// What a status query learned about a path: whether it names anything, and
/// whether it is a regular file and of what size, so that opening it need not
/// ask again.
struct fileStatus {
  bool found = false;
  bool regular = false;
  std::uint64_t size = 0;
  bool isFolder = false;
};

/// A regular file open for reading at explicit offsets. Closed by its destructor.
class inputFile {
 public:
  inputFile() = default;
  inputFile(const inputFile&) = delete;
  inputFile& operator=(const inputFile&) = delete;
  ~inputFile();

  /// Opens path without blocking on devices or pipes; anything but a regular
  /// file is refused. A status that says the path was a regular file gives the
  /// size, which reads never pass. Fails with operation "open" (or "read"
  /// for a directory, as the system reports it at the first read).
  failure open(const std::string& path, const fileStatus& known = {});
  /// The path's status and open together, as queryStatus then open would
  /// give them, with one lookup of the name where the system allows (POSIX:
  /// open, then the open file's status; the name's status only when the open
  /// fails). opened is open's result.
  fileStatus openQuerying(const std::string& path, failure& opened);
  std::uint64_t size() const { return size_; }
  /// Reads up to dst.size() bytes at offset; fewer only at the end of the file or on failure.
  partialRead readAt(std::uint64_t offset, std::span<std::uint8_t> dst);

 private:
  std::intptr_t handle_ = -1;
  std::uint64_t size_ = 0;
  [[maybe_unused]] std::uint64_t position_ = 0;  // where the system's file position is (Windows only)
  std::string path_;
};

/// Where a run's report goes. The system's report folder is made by the run,
/// must be the user's own, and keeps one fixed temporary name; a report the
/// caller named gets a temporary file made afresh beside it for each run; a
/// report to standard output ("-o -") is written there and not placed.
struct reportLocation {
  std::string final;      // the report's path
  std::string fixedTemp;  // the temporary file's name in the folder; "" for one made afresh
  bool ownFolder = false; // the system's report folder: made and checked by the run
  bool toStandardOutput = false;
};

/// One run's report, from its temporary file to its place under the report's
/// name. The folder is opened once, and every later step works in that
/// folder, never through its name again. Runs take turns on the fixed
/// temporary name; a temporary file made afresh needs none. Nothing is
/// removed that the run did not make. Each system's state is its own
/// (posix/handoff.cpp, win32/handoff.cpp).
class reportFile {
 public:
  reportFile();
  reportFile(const reportFile&) = delete;
  reportFile& operator=(const reportFile&) = delete;
  ~reportFile();

  /// Opens the folder and makes the temporary file, empty and this run's
  /// alone: a fixed name after waiting up to patience for another run's turn
  /// on it, or a new one made exclusively. Nothing that is there is followed
  /// if it is a link, and nothing but a plain file of this user's with no
  /// other name is emptied. Fails with operation "open".
  failure open(const reportLocation& where, std::chrono::milliseconds patience);
  /// The temporary file's path, as the report's path is written.
  const std::string& tempPath() const;
  /// Writes all of data.
  failure write(std::span<const std::uint8_t> data);
  /// After a failed write: the incomplete file is emptied and goes, its name
  /// with it while that name still leads to it.
  void discard();
  /// Puts this very file in place under the report's name: up to attempts,
  /// pause apart (a reader may hold the old report), each renaming it over
  /// what the name holds if that is a file or a link (as itself) while its
  /// temporary name still leads to it; then confirms that the report's name
  /// leads to this file. On failure the complete report is still at keptAt,
  /// unless the temporary file was removed or replaced while the run held it
  /// (cause replaced) or another file took the report's name (overtaken).
  failure place(int attempts, std::chrono::milliseconds pause);

  struct state;

 private:
  std::unique_ptr<state> s_;
};

/// Why a report name the caller gave must not be replaced by this run, or ""
/// when it may: it must hold nothing, a file or a link to a file (replaced as
/// itself), and never be the very file of one of the images, of the image
/// list or of the running program. On Windows a device name, a wildcard, a
/// name ending in a dot or a blank, and a short (8.3) name of another file
/// are refused too.
std::string unfitReportName(const std::string& final, const std::vector<std::string>& images,
                            const std::string& list = "");

/// The whole of a text to read once, to its end: a regular file, a pipe (a
/// FIFO, a shell's <(...)), or standard input for "-". A folder or a device
/// is refused (operation "open", or "read" for a folder).
failure readWhole(const std::string& path, std::string& out);

/// The status query: found when path names an existing file or directory.
fileStatus queryStatus(const std::string& path);
/// Whether two names that differ only in case name two files: yes on POSIX
/// systems, no on Windows.
bool namesDifferByCase();
void sleepMilliseconds(int ms);

/// The folder the report goes to, and a name joined to it with the system's separator.
std::string reportDirectory();
std::string joinPath(const std::string& directory, const std::string& name);
/// Which standard streams are the file at path (neither when path names nothing).
struct standardStreams {
  bool output = false, error = false;
  bool any() const { return output || error; }
};
standardStreams streamsOnto(const std::string& path);
/// Nothing more is written to the streams named.
void silenceStreams(const standardStreams& which);

/// From now on, the lines meant for standard output go to standard error: the
/// report itself is written to standard output.
void linesToStandardError();
/// Writes bytes to standard output or standard error at once, unbuffered;
/// failures and missing streams are ignored.
void writeStdout(std::string_view bytes);
void writeStderr(std::string_view bytes);
/// Ends the process with code at once: nothing pending runs.
[[noreturn]] void exitProcess(int code);

/// Prepares the process (streams, signals) and returns the arguments after the
/// program name as UTF-8. An argument the system cannot give as UTF-8 comes
/// back as bytes that are not valid UTF-8. Throws when the process cannot be
/// made safe to run (a closed standard stream that nothing can stand in for).
std::vector<std::string> startProcess(int argc, char** argv);

/// What the open-file dialog answered.
struct selection {
  enum class outcome { chosen, cancelled, failed };
  outcome result = outcome::cancelled;
  std::vector<std::string> paths;  // full paths, in the dialog's order
  failure err;                     // when failed
};

/// Shows text to the person at the screen in the system's message box, with
/// title, as an error or as information, and waits until it is closed. Its
/// library is loaded only now; where there is no box to show, nothing happens.
void showMessage(const std::string& title, const std::string& text, bool isError);

/// The system's multi-select open-file dialog with one filter of patterns.
selection selectImages(const std::string& title, const std::string& filterName,
                       const std::vector<std::string>& patterns);

}  // namespace platform
