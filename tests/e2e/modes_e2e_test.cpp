// Modes and paths: what the arguments ask for, the dialog, and which paths are refused or read.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/fixture.h"

TEST_P(e2e, splitPathIsJoinedWhenItNamesAFile) {
  if (native()) {
    // On Linux a backslash is part of a name, so the joined path names this file.
    dir.write("pre\\post.png", pngOf(5, 6));
    const runResult r = t->run({"-b", img("pre"), "post.png"});
    EXPECT_EQ(0, r.code);
    EXPECT_EQ(sizeEntry(img("pre") + "\\post.png", "5", "6"), readFile(t->finalReport()));
  } else {
    fs::create_directory(dir.path() / "My Maps");
    dir.write("My Maps/sheet 1.png", pngOf(5, 6));
    // Not joined: "My\Maps\sheet 1.png" names nothing, so three images, all missing.
    const runResult r = t->run({"-b", img("My"), "Maps", "sheet 1.png"});
    EXPECT_EQ(0, r.code);
    EXPECT_EQ(banner + summary(3), r.out);
    EXPECT_EQ(img("My") + "\r\n? File not found\r\nMaps\r\n? File not found\r\nsheet 1.png\r\n? File not found\r\n",
              readFile(t->finalReport()));
    const runResult joined = t->run({"-b", img("My Maps"), "sheet 1.png"});
    EXPECT_EQ(0, joined.code) << joined.err;
    EXPECT_EQ(banner + "[1/1] Processed sheet 1.png\n" + summary(1), joined.out);
    EXPECT_EQ(sizeEntry(img("My Maps") + "\\sheet 1.png", "5", "6"), readFile(t->finalReport()));
  }
  const runResult apart = t->run({"-b", img("none"), "x.png"});
  EXPECT_EQ(0, apart.code);
  EXPECT_EQ(img("none") + "\r\n? File not found\r\nx.png\r\n? File not found\r\n", readFile(t->finalReport()));
}

TEST_P(e2e, longPath) {
  // Past the old 260-character limit of Windows paths.
  fs::path deep = dir.path();
  for (int i = 0; i < 6; ++i) deep /= std::string(50, static_cast<char>('a' + i));
  fs::create_directories(deep);
  const std::string name = (deep / "long.png").string().substr(dir.path().string().size() + 1);
  dir.write(name, pngOf(11, 12));
  ASSERT_GT(img(name).size(), 300u);
  const runResult r = t->run({"-b", img(name)});
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ(sizeEntry(img(name), "11", "12"), readFile(t->finalReport()));
}

TEST_P(e2e, usageWithoutPath) {
  writeFile(t->finalReport(), "old");
  const runResult r = t->run({"-b"});
  EXPECT_EQ(2, r.code);
  EXPECT_EQ(banner, r.out);
  EXPECT_EQ("Usage: marvolan.exe -b <imagefile>\n", r.err);
  EXPECT_EQ("old", readFile(t->finalReport()));
}

TEST_P(e2e, unfitPathStopsBeforeAnythingIsCreated) {
  dir.write("ok.png", pngOf(1, 1));
  struct row {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<row> rows = {
      {{img("ok.png"), img("it's.png")},
       cross + "Path contains invalid control or quote characters: \"" +
           doubledBackslashes(img("it's.png")) + "\"\n"},
      {{"-b", "a\tb.png"}, cross + "Path contains invalid control or quote characters: \"a\\tb.png\"\n"},
      {{"-a", "x\x1b[1m.png"}, cross + "Path contains invalid control or quote characters: \"x\\x1b[1m.png\"\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.err);
    if (t->isWine()) fs::remove_all(t->reportDir());
    else writeFile(t->finalReport(), "old");
    const runResult got = t->run(r.args);
    EXPECT_EQ(4, got.code);
    EXPECT_EQ(banner, got.out);
    EXPECT_EQ(r.err, got.err);
    if (t->isWine()) {
      EXPECT_FALSE(fs::exists(t->reportDir()));
      fs::create_directories(t->reportDir());
    } else {
      EXPECT_EQ("old", readFile(t->finalReport()));
      EXPECT_FALSE(fs::exists(t->tempReport()));
    }
  }
}

TEST_F(native, invalidUtf8Path) {
  const runResult r = t->run({"-b", "caf\xE9.png"});
  EXPECT_EQ(4, r.code);
  EXPECT_EQ(cross + "Invalid UTF-8 path.\n", r.err);
  EXPECT_FALSE(fs::exists(t->tempReport()));
}

// The Windows side refuses devices and pipes the same way (GetFileType), but
// Wine gives a run no device or pipe path to be handed, so only the native
// build can show it.
TEST_F(native, onlyRegularFilesAreRead) {
  const fs::path d = dir.path();
  ASSERT_EQ(0, mkfifo((d / "fifo.tif").c_str(), 0600));
  fs::create_directory(d / "folder.png");
  fs::create_symlink("/dev/zero", d / "zero.jpg");
  fs::create_symlink("/dev/null", d / "null.tif");
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (d / "socket.png").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(0, bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr));

  const std::vector<std::string> names = {"fifo.tif", "folder.png", "zero.jpg", "null.tif", "socket.png"};
  std::vector<std::string> args = {"-a"};
  for (const auto& n : names) args.push_back((d / n).string());
  const runResult r = t->run(args);
  close(sock);
  EXPECT_EQ(0, r.code);
  EXPECT_EQ(failedEntry(args[1], "open " + args[1] + ": not a regular file") +
                failedEntry(args[2], "read " + args[2] + ": " + std::strerror(EISDIR)) +
                failedEntry(args[3], "open " + args[3] + ": not a regular file") +
                failedEntry(args[4], "open " + args[4] + ": not a regular file") +
                failedEntry(args[5], "open " + args[5] + ": " + std::strerror(ENXIO)),
            readFile(t->finalReport()));
}

TEST_F(native, unreadableImageIsReportedAndTheRunGoesOn) {
  // Root reads anything, so the run is made as nobody.
  sharedFolder shared;
  const fs::path locked = shared.write("locked.png", std::vector<std::uint8_t>(100, 'x'), fs::perms::none);
  const fs::path ok = shared.write("ok.png", pngOf(4, 5));
  runOptions options;
  fs::path reports = t->reportDir();
  if (geteuid() == 0) {
    options.uid = 65534;
    reports = nativeReportDir(65534);
    fs::remove_all(reports);
    const runResult reach = runProgram({"test", "-x", shared.exe().string(), "-a", "-r", ok.string()}, options);
    ASSERT_EQ(0, reach.code) << "nobody cannot reach " << shared.exe() << ": " << reach.err;
  }
  const runResult r = runProgram({shared.exe().string(), "-a", locked.string(), ok.string()}, options);
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ(banner + "[1/2] Processed locked.png\n[2/2] Processed ok.png\n" +
                "\n\xE2\x9C\x85 Metadata for 2 image(s) written to " + (reports / "marvolanmetadata.txt").string() + "\n",
            r.out);
  EXPECT_EQ(failedEntry(locked.string(), "open " + locked.string() + ": " + std::strerror(EACCES)) +
                sizeEntry(ok.string(), "4", "5"),
            readFile(reports / "marvolanmetadata.txt"));
  if (options.uid >= 0) fs::remove_all(reports);
}

// The dialog on Linux is zenity; a stand-in on PATH answers as it would.
TEST_F(native, dialog) {
  // A stand-in zenity on PATH: it writes down every call, and answers the
  // dialog as the body says; the message at the end it just takes.
  const fs::path bin = dir.path() / "bin";
  fs::create_directory(bin);
  dir.write("a.png", pngOf(7, 8));
  dir.write("b.png", pngOf(9, 10));
  const fs::path calls = dir.path() / "calls";
  const auto fakeZenity = [&](const std::string& body) {
    fs::remove(calls);
    writeFile(bin / "zenity", "#!/bin/sh\n{ printf '%s\\n' \"$@\"; echo ---; } >> '" + calls.string() +
                                  "'\ncase \"$1\" in --file-selection) ;; *) exit 0 ;; esac\n" + body);
    fs::permissions(bin / "zenity", fs::perms::owner_all);
  };
  const std::string dialogCall =
      "--file-selection\n--multiple\n--separator=\n\n--title=Select one or more image files\n"
      "--file-filter=Images | *.tif *.tiff *.jpg *.jpeg *.png\n---\n";
  const auto message = [](const char* kind, const std::string& text) {
    return std::string(kind) + "\n--no-markup\n--title=Marvolan\n--text=" + text + "\n---\n";
  };
  runOptions onPath;
  onPath.path = bin.string() + ":/usr/bin:/bin";
  onPath.env = {"DISPLAY=:97"};

  fakeZenity("printf '%s\\n%s\\n' '" + (dir.path() / "a.png").string() + "' '" + (dir.path() / "b.png").string() +
             "'\n");
  runResult r = t->run({}, onPath);
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ(banner + "[1/2] Processed a.png\n[2/2] Processed b.png\n" +
                "\n\xE2\x9C\x85 Metadata for 2 image(s) written to " + t->finalName() + "\n",
            r.out);
  EXPECT_EQ(dialogCall + message("--info", "Read 2 of 2 images.\nNone of them carries georeferencing, only a size: "
                                           "JPEG and PNG photos never do, and a TIFF only when it is a GeoTIFF.\n\n"
                                           "The report is in " + t->finalName() + "."),
            readFile(calls));

  // Nothing could be read: the person is told so, and why, with the error icon.
  const std::string gone = (dir.path() / "gone.png").string(), notes = dir.write("notes.txt", std::string("x"));
  fakeZenity("printf '%s\\n%s\\n' '" + gone + "' '" + notes + "'\n");
  r = t->run({}, onPath);
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ(dialogCall + message("--error", "None of the 2 images could be read.\n\nNot found (1):\n    " + gone +
                                                "\n\nNot a TIFF, JPEG or PNG image (1):\n    " + notes +
                                                "\n\nThe report, which says why for each image, is in " +
                                                t->finalName() + "."),
            readFile(calls));

  // The report cannot be made: the person is told what standard error says.
  const std::string missing = (dir.path() / "missing" / "r.txt").string();
  fs::remove(calls);
  r = t->run({"-o", missing}, onPath);
  EXPECT_EQ(5, r.code);
  const std::string why = "open " + missing + ": No such file or directory";
  EXPECT_EQ(cross + "Failed to create temp file: " + why + "\n", r.err);
  EXPECT_EQ(dialogCall + message("--error", "The report " + missing + " could not be started:\n\n    " + why +
                                                "\n\nCheck that the folder of " + missing +
                                                " is there and that you may write in it, then try again."),
            readFile(calls));

  writeFile(t->finalReport(), "old");
  // zenity's own warnings stay its own.
  fakeZenity("echo 'Gtk-WARNING **: theme parsing error' >&2\nexit 1\n");
  r = t->run({"-a"}, onPath);
  EXPECT_EQ(0, r.code);
  EXPECT_EQ(banner, r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ("old", readFile(t->finalReport()));
  EXPECT_EQ(dialogCall, readFile(calls)) << "a cancel shows no message";

  fakeZenity("exit 0\n");
  r = t->run({}, onPath);
  EXPECT_EQ(0, r.code);
  EXPECT_EQ(banner, r.out);
  EXPECT_EQ(dialogCall, readFile(calls));

  fakeZenity("exit 5\n");
  r = t->run({}, onPath);
  EXPECT_EQ(1, r.code);
  EXPECT_EQ(cross + "Error opening file dialog: zenity: exited with code 5\n", r.err);
  EXPECT_EQ(dialogCall +
                message("--error", "The window for picking images could not be opened.\n\nzenity: exited with code 5"),
            readFile(calls));

  // A call with paths shows nothing.
  fakeZenity("exit 0\n");
  r = t->run({"-b", (dir.path() / "a.png").string()}, onPath);
  EXPECT_EQ(0, r.code);
  EXPECT_FALSE(fs::exists(calls));
  writeFile(t->finalReport(), "old");

  // A dialog that cannot be shown is the dialog's failure, never a cancel:
  // no display to show it on, one zenity cannot open, or no zenity at all.
  struct row {
    const char* name;
    std::string zenity;  // the stand-in's body; "" for none on PATH
    std::vector<std::string> env;
    std::string why;
  };
  const row cannot[] = {
      {"no display", "exit 0\n", {"DISPLAY", "WAYLAND_DISPLAY"}, "no display to show the dialog on (DISPLAY is not set)"},
      {"a display zenity cannot open", "echo '(zenity:7): Gtk-WARNING **: cannot open display: :97' >&2\nexit 1\n",
       {"DISPLAY=:97"}, "cannot open the display :97"},
      {"no zenity", "", {"DISPLAY=:97"}, "not installed (on Debian: apt-get install zenity)"},
  };
  for (const row& each : cannot) {
    SCOPED_TRACE(each.name);
    fakeZenity(each.zenity);
    if (each.zenity.empty()) fs::remove(bin / "zenity");
    runOptions options = onPath;
    options.path = bin.string();
    options.env = each.env;
    r = t->run({}, options);
    EXPECT_EQ(1, r.code);
    EXPECT_EQ(banner, r.out);
    EXPECT_EQ(cross + "Error opening file dialog: zenity: " + each.why + "\n", r.err);
    EXPECT_EQ("old", readFile(t->finalReport()));
  }
}

TEST(wine, rawCommandLinesGiveTheSystemsArguments) {
  const std::shared_ptr<target> t = wineTarget();
  if (!t) GTEST_SKIP() << "no Windows build";
  // Callers on Windows hand over one raw command line: whatever quotes,
  // backslashes, blanks and tabs it holds, the paths must be the words the
  // system's own CommandLineToArgvW finds in it. The splitter itself is held
  // against the system on thousands of lines in the unit tests; these few
  // show that the program splits its own command line with it.
  scopedTempDir dir;
  fs::create_directories(t->reportDir());
  const runResult r = runProgram({MARVOLAN_SOURCE_DIR "/scripts/wine-run", windowsProgram("tests/rawLines.exe"),
                                  t->programPath(windowsProgram("marvolan.exe")),
                                  t->programPath(dir.path()), "40"},
                                 {});
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ("40 passed, 0 failed\r\n", r.out);
}

TEST(wine, noStartMeetsTheHeapWhereWineMapsItsSharedData) {
  // Debian's Wine ends one start in some thousands with code 1 before the
  // program runs, where the C heap, placed at random, has grown over the
  // address of Wine's shared user data; scripts/wine-run asks for a fixed
  // layout instead. A heap padded by 32 MiB makes that one start in twenty
  // at random, and never with the fixed layout.
  const std::shared_ptr<target> t = wineTarget();
  if (!t) GTEST_SKIP() << "no Windows build";
  if (runProgram({"sh", "-c", "setarch \"$(uname -m)\" -R true"}, {}).code != 0)
    GTEST_SKIP() << "this system refuses a fixed address layout";
  int failed = 0;
  std::string said;
  for (int i = 0; i < 100; ++i) {
    const runResult r =
        runProgram({MARVOLAN_SOURCE_DIR "/scripts/wine-run", windowsProgram("marvolan.exe"), "--version"}, {},
                   {"GLIBC_TUNABLES=glibc.malloc.top_pad=33554432", "WINEDEBUG=-all,err+virtual"});
    if (r.code != 0) {
      ++failed;
      said = "code " + std::to_string(r.code) + ": " + r.err;
    }
  }
  EXPECT_EQ(0, failed) << "of 100 starts; the last said " << said;
}

TEST(wine, aRunWithPathsLoadsNoDialogLibrary) {
  // Most runs never show the dialog: they load the program, the kernel and
  // the C runtime, and none of the COM, shell or GUI libraries the dialog needs.
  const std::shared_ptr<target> t = wineTarget();
  if (!t) GTEST_SKIP() << "no Windows build";
  scopedTempDir dir;
  const std::string image = t->programPath(dir.write("a.png", pngOf(2, 3)));
  const runResult r = runProgram({MARVOLAN_SOURCE_DIR "/scripts/wine-run", windowsProgram("marvolan.exe"), "-b", image},
                                 {}, {"WINEDEBUG=+loaddll"});
  ASSERT_EQ(0, r.code) << r.err;
  std::vector<std::string> loaded;
  for (std::size_t at = 0; (at = r.err.find("Loaded L\"", at)) != std::string::npos;) {
    at += 9;
    std::string name = r.err.substr(at, r.err.find('"', at) - at);
    name = name.substr(name.find_last_of('\\') + 1);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    loaded.push_back(name);
  }
  std::sort(loaded.begin(), loaded.end());
  EXPECT_EQ((std::vector<std::string>{"kernel32.dll", "kernelbase.dll", "marvolan.exe", "msvcrt.dll"}), loaded) << r.err;
}

TEST_P(e2e, aListFileGivesTheReportOfItsPathsOnTheCommandLine) {
  // More paths than a command line holds: the report is the one the same
  // paths give in batches on the command line, entry for entry.
  dir.write("a.png", pngOf(2, 3));
  dir.write("b.tif", geoTiff());
  std::vector<std::string> paths;
  for (int i = 0; i < 10000; ++i)
    paths.push_back(img(i % 3 == 0 ? "a.png" : i % 3 == 1 ? "b.tif" : "missing-" + std::to_string(i) + ".png"));
  std::string list;
  for (const std::string& p : paths) list += p + (paths.size() % 2 ? "\n" : "\r\n");
  writeFile(dir.path() / "list.txt", list);
  const runResult r = t->run({"-l", img("list.txt")});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.out.find(summary(10000)));
  const std::string fromList = readFile(t->finalReport());

  std::string inBatches;
  for (std::size_t at = 0; at < paths.size(); at += 250) {
    std::vector<std::string> batch = {"-a"};
    batch.insert(batch.end(), paths.begin() + at, paths.begin() + std::min(paths.size(), at + 250));
    const runResult each = t->run(batch);
    ASSERT_EQ(0, each.code) << each.err;
    inBatches += readFile(t->finalReport());
  }
  EXPECT_EQ(inBatches, fromList);

  const runResult missing = t->run({"-l", img("no-list.txt")});
  EXPECT_EQ(3, missing.code);
  EXPECT_EQ(0u, missing.err.find(cross + "Cannot read the image list: open " + img("no-list.txt") + ": ")) << missing.err;
}

TEST_P(e2e, helpAndVersionAloneTouchNoReport) {
  // What a command-line user tries first: said on standard output, code 0,
  // no report touched. With anything else beside them they are image paths.
  writeFile(t->finalReport(), "old");
  struct row {
    std::vector<std::string> args;
    std::string starts;
  };
  const row rows[] = {{{"--help"}, "Marvolan v2.3 (Final Edition)"},
                      {{"-h"}, "Marvolan v2.3 (Final Edition)"},
                      {{"--version"}, "Marvolan v2.3 (Final Edition)"}};
  for (const row& each : rows) {
    SCOPED_TRACE(each.args[0]);
    const runResult r = t->run(each.args);
    EXPECT_EQ(0, r.code);
    EXPECT_EQ(0u, r.out.find(each.starts)) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Library interface 2.")) << r.out;
    EXPECT_EQ(each.args[0] != "--version", r.out.find("Exit codes:") != std::string::npos) << r.out;
    EXPECT_EQ("", r.err);
    EXPECT_EQ("old", readFile(t->finalReport()));
  }
  const runResult asPath = t->run({"-b", "--help"});
  EXPECT_EQ(0, asPath.code);
  EXPECT_EQ("--help\r\n? File not found\r\n", readFile(t->finalReport()));
}

TEST_P(e2e, aListFromStandardInput) {
  // -l - reads the list from standard input; its relative paths are taken
  // from the working folder, as on the command line.
  dir.write("a.png", pngOf(2, 3));
  writeFile(dir.path() / "list.txt", img("a.png") + "\n" + img("a.png") + "\r\n");
  runOptions in;
  in.stdinFile = (dir.path() / "list.txt").string();
  const runResult r = t->run({"-l", "-"}, in);
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ(sizeEntry(img("a.png"), "2", "3") + sizeEntry(img("a.png"), "2", "3"), readFile(t->finalReport()));
}

TEST_P(e2e, aReportToStandardOutput) {
  // -o - : the report's bytes on standard output, every other line on
  // standard error; no report file is touched.
  dir.write("a.png", pngOf(2, 3));
  writeFile(t->finalReport(), "old");
  const runResult r = t->run({"-o", "-", "-b", img("a.png")});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ(sizeEntry(img("a.png"), "2", "3"), r.out);
  EXPECT_EQ(banner + "[1/1] Processed a.png\n\n\xE2\x9C\x85 Metadata for 1 image(s) written to -\n", r.err);
  EXPECT_EQ("old", readFile(t->finalReport()));
}

TEST_P(e2e, theImageListIsNeverTheReport) {
  dir.write("a.png", pngOf(2, 3));
  writeFile(dir.path() / "list.txt", img("a.png") + "\n");
  const runResult r = t->run({"-o", img("list.txt"), "-l", img("list.txt")});
  EXPECT_EQ(5, r.code);
  EXPECT_EQ(cross + "Failed to create temp file: open " + img("list.txt") + ": the report name is the image list\n", r.err);
  EXPECT_EQ(img("a.png") + "\n", readFile(dir.path() / "list.txt"));
}

TEST_P(e2e, theListOnStandardInputIsNeverTheReport) {
  // `marvolan -o files.txt -l - < files.txt`: the list is still the list.
  dir.write("a.png", pngOf(2, 3));
  writeFile(dir.path() / "files.txt", img("a.png") + "\n");
  runOptions in;
  in.stdinFile = (dir.path() / "files.txt").string();
  const runResult r = t->run({"-o", img("files.txt"), "-l", "-"}, in);
  EXPECT_EQ(5, r.code);
  EXPECT_EQ(cross + "Failed to create temp file: open " + img("files.txt") + ": the report name is standard input\n", r.err);
  EXPECT_EQ(img("a.png") + "\n", readFile(dir.path() / "files.txt"));
}

TEST_F(native, aListFromAPipe) {
  // The shell's <(find …) is a pipe: read to its end like a file.
  dir.write("a.png", pngOf(2, 3));
  const fs::path fifo = dir.path() / "list.fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  runningProgram running = t->start({"-l", fifo.string()});
  writeFile(fifo, (dir.path() / "a.png").string() + "\n");
  const runResult r = running.wait();
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ(sizeEntry((dir.path() / "a.png").string(), "2", "3"), readFile(t->finalReport()));
}
