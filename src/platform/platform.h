// The one header that knows there are two systems. posix.cpp and win32.cpp
// implement it; everything else is written against it alone.
//
// Paths are UTF-8 texts. Every failure comes back as one platform::failure:
// the operation, the path and the system's own reason, written as
// "open C:\temp\x.tif: The system cannot find the file specified.".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

/// How an attempt to take a file for writing ended: err is "" when the file is
/// now this process's, empty and open; busy is true when another process holds
/// it, or had it renamed away as it was taken, and a later attempt may succeed.
struct claimResult {
  bool busy = false;
  failure err;
};

/// How one attempt to put a file in place ended: err is empty on success;
/// refused is true when the final name must not be touched (a later attempt
/// would meet the same), and err then says why.
struct placeResult {
  bool refused = false;
  failure err;
};

/// A file written by one process at a time: while it is open here, no other
/// outputFile can take it, even after it has been renamed. Closed by close() or
/// its destructor; the hold ends with the process at the latest.
class outputFile {
 public:
  outputFile() = default;
  outputFile(const outputFile&) = delete;
  outputFile& operator=(const outputFile&) = delete;
  ~outputFile();

  /// Opens or creates path (0666 where modes exist) and, once it is held, empties
  /// it. A link is not followed, and the file must be a regular file with no
  /// other name (on POSIX also of the effective user); anything else is refused
  /// before a byte of it changes. err's operation is "open".
  claimResult claim(const std::string& path);
  /// Writes all of data.
  failure write(std::span<const std::uint8_t> data);
  /// Before the old report is touched: makes sure that what gets placed is
  /// this very file, whatever its name leads to by then. POSIX gives the held
  /// file a second, private name beside it, which cannot be made once the
  /// file has lost its name; Windows, which places by handle, checks that the
  /// name still leads to this file. Fails with "rename <path> <to>:
  /// reason::replaced".
  failure stage(const std::string& to);
  /// One attempt to put the staged file in place under to: whatever to names
  /// is removed first (a link as itself, never what it leads to), then the
  /// file is renamed over it. A name that can only be reached through to the
  /// thing it leads to is refused, and never removed.
  placeResult replace(const std::string& to);
  /// The rename alone: puts the staged file in place under to, replacing a
  /// file of that name, which is not removed first.
  failure renameOver(const std::string& to);
  /// Drops what stage() made, after the attempts failed: the file stays under
  /// its own name.
  void unstage();
  /// Fails (reason::notPlaced) unless to names this very file, not through a link.
  failure confirmAt(const std::string& to) const;
  /// A second call does nothing.
  failure close();

 private:
  std::intptr_t handle_ = -1;
  std::string path_;
  std::string staged_;  // POSIX: the private second name while staged
};

/// Takes path for this run once no other run holds it, trying every 20 ms for
/// up to patience; fails as claim does, or when patience ran out.
failure claimInTurn(outputFile& file, const std::string& path, std::chrono::milliseconds patience);

/// The status query: found when path names an existing file or directory.
fileStatus queryStatus(const std::string& path);
void sleepMilliseconds(int ms);

/// The folder the report goes to, and a name joined to it with the system's separator.
std::string reportDirectory();
std::string joinPath(const std::string& directory, const std::string& name);
/// Makes the report folder with its missing parents; a failure to make it
/// shows when the file in it is claimed. Fails, with only a reason, when the
/// folder that is there must not be used (POSIX: it is not a folder of the
/// effective user's own, closed to everyone else).
failure prepareReportDirectory(const std::string& directory);

/// Which standard streams are the file at path: bit 1 standard output, bit 2
/// standard error (the descriptor numbers); 0 when neither is, or path names nothing.
unsigned streamsOnto(const std::string& path);
/// Nothing more is written to the streams in mask (bits as streamsOnto's).
void silenceStreams(unsigned mask);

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
