// What the program needs of the system beyond reading files: the report's
// hand-off from its temporary file to its name, the image list, the standard
// streams, the process, the dialog and the message box. posix/ and win32/
// implement it; none of it is in the library.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace platform {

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
/// list or of the running program. A name longer than its file system holds
/// is refused too, and what the rename would be refused for where it can be
/// told first: on POSIX another user's name in a sticky folder; on Windows a
/// device name, a wildcard, | or a colon past the drive, a name ending in a
/// dot or a blank, and a short (8.3) name of another file.
std::string unfitReportName(const std::string& final, const std::vector<std::string>& images,
                            const std::string& list = "");

/// The whole of a text to read once, to its end: a regular file, a pipe (a
/// FIFO, a shell's <(...)), or standard input for "-". A folder or a device
/// is refused (operation "open", or "read" for a folder).
failure readWhole(const std::string& path, std::string& out);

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
/// Whether standard output was closed when the process started: what writes
/// to it then reaches no one (on POSIX the null device stands in for it).
bool standardOutputClosed();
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
