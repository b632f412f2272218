#include "program/cli.h"

#include <gtest/gtest.h>

#include <set>

#include "support/capturedStderr.h"
#include "support/tempDir.h"

using action = invocation::action;

// A mode option counts in first place only: "-b" after "a.tif" is one more path, and so is "-A",
// since case matters. Duplicates and order are kept, because the image vectors are compared
// element by element.
TEST(parseArguments, modes) {
  struct row {
    const char* name;
    std::vector<std::string> args;
    action what;
    std::vector<std::string> images;
  };
  // The rows for "-b" cover a path with spaces that a shell has split at them or a caller has
  // passed in pieces. Several pieces are joined by backslashes when the result exists, so
  // "C:\Real", "x" and "y.tif" become one image; otherwise each piece stays an image of its own.
  const row rows[] = {
      {"no arguments", {}, action::dialog, {}},
      {"-a alone", {"-a"}, action::dialog, {}},
      {"-a with paths", {"-a", "a.tif", "b.png"}, action::images, {"a.tif", "b.png"}},
      {"-b alone", {"-b"}, action::usage, {}},
      {"-b one path", {"-b", "C:\\maps\\a b.tif"}, action::images, {"C:\\maps\\a b.tif"}},
      {"-b pieces that name nothing", {"-b", "C:\\Maps", "Sheet1.tif"}, action::images, {"C:\\Maps", "Sheet1.tif"}},
      {"-b pieces joined", {"-b", "C:\\Real", "Sheet1.tif"}, action::images, {"C:\\Real\\Sheet1.tif"}},
      {"-b three pieces joined", {"-b", "C:\\Real", "x", "y.tif"}, action::images, {"C:\\Real\\x\\y.tif"}},
      {"paths alone", {"a.tif", "-b"}, action::images, {"a.tif", "-b"}},
      {"upper-case -A is a path", {"-A", "a.tif"}, action::images, {"-A", "a.tif"}},
      {"-ab is a path", {"-ab"}, action::images, {"-ab"}},
      {"path named twice", {"a.tif", "a.tif"}, action::images, {"a.tif", "a.tif"}},
  };
  // Holds just the two joined names the rows expect. "C:\Maps\Sheet1.tif" is left out on purpose,
  // which is what makes the row with "C:\Maps" keep its two pieces.
  const std::set<std::string> existing = {"C:\\Real\\Sheet1.tif", "C:\\Real\\x\\y.tif"};
  const auto exists = [&](const std::string& p) { return existing.count(p) > 0; };
  for (const row& r : rows) {
    // The expectations do not stop the loop, so every row is tried, and the trace puts the row's
    // name into each failure.
    SCOPED_TRACE(r.name);
    const invocation got = parseArguments(r.args, exists);
    EXPECT_EQ(r.what, got.what);
    EXPECT_EQ(r.images, got.images);
  }
}

// "-o" takes the next argument as the report's name, and the mode is then read from what follows.
// It has to come before the mode: after "-b" or a first path it is an image like the others.
TEST(parseArguments, aReportNamedFirst) {
  struct row {
    const char* name;
    std::vector<std::string> args;
    action what;
    std::vector<std::string> images;
    std::string report, usage;
  };
  // Shared by the two rows where "-o" has no usable name, missing or empty. When the name is there
  // but "-b" has no path, the usage line is that of "-b" instead, and the report name already read
  // is still returned.
  const std::string usage = "Usage: marvolan.exe -o <reportfile> -b <imagefile>";
  const row rows[] = {
      {"-o before -b", {"-o", "r.txt", "-b", "a.tif"}, action::images, {"a.tif"}, "r.txt", ""},
      {"-o before paths", {"-o", "C:\\jobs\\42\\r.txt", "a.tif", "b.png"}, action::images, {"a.tif", "b.png"},
       "C:\\jobs\\42\\r.txt", ""},
      {"-o before the dialog", {"-o", "r.txt"}, action::dialog, {}, "r.txt", ""},
      {"-o before -b alone", {"-o", "r.txt", "-b"}, action::usage, {}, "r.txt", "Usage: marvolan.exe -b <imagefile>"},
      {"-o without a name", {"-o"}, action::usage, {}, "", usage},
      {"-o with an empty name", {"-o", "", "-b", "a.tif"}, action::usage, {}, "", usage},
      {"-o after the mode is a path", {"-b", "a.tif", "-o", "r.txt"}, action::images, {"a.tif", "-o", "r.txt"}, "", ""},
      {"-o after a path is a path", {"a.tif", "-o", "r.txt"}, action::images, {"a.tif", "-o", "r.txt"}, "", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Nothing exists for this parser, so pieces after "-b" are never joined: "a.tif", "-o" and
    // "r.txt" have to come back as three images.
    const invocation got = parseArguments(r.args, [](const std::string&) { return false; });
    EXPECT_EQ(r.what, got.what);
    EXPECT_EQ(r.images, got.images);
    EXPECT_EQ(r.report, got.report);
    EXPECT_EQ(r.usage, got.usage);
  }
}

// A list changes what an empty command line means. With "-l" alone, or followed by a bare "-b",
// the action is images with none named, since the list will supply them; without a list the same
// arguments give the dialog or the usage line.
TEST(parseArguments, aListNamedFirst) {
  struct row {
    const char* name;
    std::vector<std::string> args;
    action what;
    std::vector<std::string> images;
    std::string report, list, usage;
  };
  // Order matters between the two options: "-o" may stand before "-l", but after "-l list.txt" it
  // is taken as a path, and the report name stays empty.
  const row rows[] = {
      {"-l alone", {"-l", "list.txt"}, action::images, {}, "", "list.txt", ""},
      {"-l after -o", {"-o", "r.txt", "-l", "list.txt"}, action::images, {}, "r.txt", "list.txt", ""},
      {"-l, then paths", {"-l", "list.txt", "-a", "a.tif"}, action::images, {"a.tif"}, "", "list.txt", ""},
      {"-l, then -b alone", {"-l", "list.txt", "-b"}, action::images, {}, "", "list.txt", ""},
      {"-l without a name", {"-l"}, action::usage, {}, "", "", "Usage: marvolan.exe -l <listfile>"},
      {"-l before -o is not -o", {"-l", "list.txt", "-o", "r.txt"}, action::images, {"-o", "r.txt"}, "", "list.txt", ""},
      {"-l after the mode is a path", {"-a", "-l", "list.txt"}, action::images, {"-l", "list.txt"}, "", "", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const invocation got = parseArguments(r.args, [](const std::string&) { return false; });
    EXPECT_EQ(r.what, got.what);
    EXPECT_EQ(r.images, got.images);
    EXPECT_EQ(r.report, got.report);
    EXPECT_EQ(r.list, got.list);
    EXPECT_EQ(r.usage, got.usage);
  }
}

// "-j" takes no value and may stand before or after "-o" and "-l", as long as the mode has not
// begun. It is accepted once: in "-j -j a.tif" the second one is an image path.
TEST(parseArguments, theJsonReportAmongTheOptions) {
  struct row {
    const char* name;
    std::vector<std::string> args;
    bool json;
    std::vector<std::string> images;
    std::string report, list;
  };
  const row rows[] = {
      {"-j first", {"-j", "-b", "a.tif"}, true, {"a.tif"}, "", ""},
      {"-j before -o", {"-j", "-o", "r.json", "-b", "a.tif"}, true, {"a.tif"}, "r.json", ""},
      {"-j after -o", {"-o", "r.json", "-j", "a.tif"}, true, {"a.tif"}, "r.json", ""},
      {"-j after -l", {"-o", "r.json", "-l", "list.txt", "-j"}, true, {}, "r.json", "list.txt"},
      {"no -j", {"-o", "r.txt", "-b", "a.tif"}, false, {"a.tif"}, "r.txt", ""},
      {"-j after the mode is a path", {"-b", "a.tif", "-j"}, false, {"a.tif", "-j"}, "", ""},
      {"a second -j is a path", {"-j", "-j", "a.tif"}, true, {"-j", "a.tif"}, "", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const invocation got = parseArguments(r.args, [](const std::string&) { return false; });
    EXPECT_EQ(r.json, got.json);
    EXPECT_EQ(r.images, got.images);
    EXPECT_EQ(r.report, got.report);
    EXPECT_EQ(r.list, got.list);
  }
}

// Images from the list go in front of those already in the vector, which is why "last.tif" ends up
// last although it was there first.
TEST(readImageList, oneImageALineBeforeThoseOnTheCommandLine) {
  scopedTempDir dir;
  // The content puts several cases in one file: a byte order mark that must not become part of the
  // first name, a CR LF ending, a blank line to skip, a space inside a name, UTF-8 bytes, and a
  // last line without a line feed. The literal is split after "\xBF" because the "a" that follows
  // is a hexadecimal digit and would be read as part of the escape.
  const std::string list =
      dir.write("list.txt", std::string("\xEF\xBB\xBF" "a.tif\r\n\nC:\\maps\\b c.png\n\xCE\xB3.jpg"));
  std::vector<std::string> images = {"last.tif"};
  EXPECT_EQ("", readImageList(list, images).text());
  EXPECT_EQ((std::vector<std::string>{"a.tif", "C:\\maps\\b c.png", "\xCE\xB3.jpg", "last.tif"}), images);
  std::vector<std::string> none;
  const std::string missing = (dir.path() / "missing.txt").string();
  // Position 0 means that the text begins with "open", the path and a colon. The words after it
  // are left unchecked, and shown only if the test fails. A list that cannot be opened must leave
  // the vector as it was.
  EXPECT_EQ(0u, readImageList(missing, none).text().find("open " + missing + ": ")) << readImageList(missing, none).text();
  EXPECT_TRUE(none.empty());
}

// The first unfit path decides the message, whatever is wrong with later ones: the two rows that
// pair an apostrophe with invalid UTF-8 swap the order and get different messages.
TEST(checkPaths, firstUnfitPathInListOrder) {
  struct row {
    const char* name;
    std::vector<std::string> images;
    std::string message;
  };
  const row rows[] = {
      {"fit paths", {"C:\\a.tif", "\xCE\xA9.png", "del\x7f.tif", "c1\xC2\x85.tif", "a b.tif", " "}, ""},
      {"unit separator, the last control character", {"\x1f.tif"},
       "Path contains invalid control or quote characters: \"\\x1f.tif\""},
      {"apostrophe", {"ok.tif", "it's.tif"}, "Path contains invalid control or quote characters: \"it's.tif\""},
      {"tab", {"a\tb.tif"}, "Path contains invalid control or quote characters: \"a\\tb.tif\""},
      {"double quote and backslash", {"C:\\\"x\".tif"},
       "Path contains invalid control or quote characters: \"C:\\\\\\\"x\\\".tif\""},
      {"escape", {"\x1b.tif"}, "Path contains invalid control or quote characters: \"\\x1b.tif\""},
      {"invalid UTF-8 before a quote", {"caf\xE9.tif", "'.tif"}, "Invalid UTF-8 path."},
      {"quote before invalid UTF-8", {"'.tif", "caf\xE9.tif"},
       "Path contains invalid control or quote characters: \"'.tif\""},
      {"non-printable shown as \\u", {"\xC2\xA0'"}, "Path contains invalid control or quote characters: \"\\u00a0'\""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.message, checkPaths(r.images));
  }
}

TEST(runGuarded, faultEndsWithCodeNineAndOneLine) {
  capturedStderr err;
  // The return type is spelled out because the body only throws: without it the lambda's type
  // would be deduced as void, not exitCode.
  const int code = runGuarded([]() -> exitCode { throw std::runtime_error("index 7 out of range"); });
  EXPECT_EQ("Fatal panic recovered: index 7 out of range\n", err.text());
  EXPECT_EQ(9, code);
  EXPECT_EQ(0, runGuarded([] { return exitCode::ok; }));
  EXPECT_EQ(6, runGuarded([] { return exitCode::cannotPlaceReport; }));
}

TEST(forPerson, saysWhatHappenedAndWhatToDo) {
  // Each message is chosen by what happened, never by the words of the
  // failure: a folder named like a cause, or a "; " in a path, changes nothing.
  imageTally allRead;
  allRead.read = 2;
  imageTally photos;
  photos.read = 3;
  photos.withoutGeoreferencing = 2;
  imageTally someNot;
  someNot.read = 1;
  someNot.missing = {1, {{"C:\\maps\\gone.tif", readError::none, ""}}};
  // The number is the full count, and the names are a sample of it: 5 with three names gives "and
  // 2 more". The reader's own words appear in the expected text only for the system error; the
  // other two kinds get a plain phrase instead.
  someNot.unreadable = {5,
                        {{"C:\\maps\\a.png", readError::notAnImage, "Invalid PNG signature"},
                         {"b.tif", readError::bigTiff, "Invalid TIFF magic"},
                         {"c.tif", readError::system, "read c.tif: The device is not ready."}}};
  imageTally eachKind;
  eachKind.unreadable = {6,
                         {{"cut.tif", readError::cutShort, "unexpected EOF"},
                          {"noframe.jpg", readError::damaged, "SOF marker not found"},
                          {"huge.png", readError::fault, ""}}};
  // With this one, the tally adds up to 1 read, 1 missing, 5 unreadable and 1 of another type, the
  // 8 of "Read 1 of 8 images". It has to be set before the rows are built, since they take a copy.
  someNot.otherType = {1, {{"notes.txt", readError::none, ""}}};
  imageTally noneRead;
  noneRead.otherType = {1, {{"notes.txt", readError::none, ""}}};
  const std::string report = "C:\\temp\\marvolanmetadata.txt";
  const auto done = [](imageTally images) {
    reportOutcome o;
    o.images = std::move(images);
    return o;
  };
  // The last argument is given in one row only, the report held open, whose text then says where
  // the complete new report can be found.
  const auto failed = [](reportFailure kind, std::string what, platform::cause cause, std::string keptAt = "") {
    reportOutcome o;
    o.failure = kind;
    o.what = std::move(what);
    o.cause = cause;
    o.keptAt = std::move(keptAt);
    return o;
  };
  using platform::cause;
  struct row {
    const char* name;
    // The braces give the exit code, the message, the report's outcome and, for an unfit path, its
    // kind and its index in picked: index 1 selects "C:\it's.tif", the second of three.
    ending end;
    std::vector<std::string> picked;
    std::string text;
    bool isError;
  };
  // An ending with exitCode::ok can still be an error for the person: isError is true when no
  // image was read, and false as soon as one was. The rows on starting the report differ in their
  // cause, which alone selects the closing advice.
  const row rows[] = {
      {"all read", {exitCode::ok, "", done(allRead)}, {"a.tif", "b.png"},
       "Read 2 of 2 images.\n\nThe report is in C:\\temp\\marvolanmetadata.txt.", false},
      {"photos among them", {exitCode::ok, "", done(photos)}, {"a.tif", "b.jpg", "c.png"},
       "Read 3 of 3 images.\n2 of them carry no georeferencing, only a size: JPEG and PNG photos never do, and a TIFF "
       "only when it is a GeoTIFF.\n\nThe report is in C:\\temp\\marvolanmetadata.txt.",
       false},
      {"some not read", {exitCode::ok, "", done(someNot)}, std::vector<std::string>(8, "x"),
       "Read 1 of 8 images.\n\n"
       "Not found (1):\n    C:\\maps\\gone.tif\n\n"
       "Could not be read (5):\n    C:\\maps\\a.png (it is not an image of the kind its name says)\n"
       "    b.tif (a BigTIFF, a large-file TIFF, which only the JSON report reads)\n"
       "    c.tif (read c.tif: The device is not ready.)\n    and 2 more\n\n"
       "Not a TIFF, JPEG or PNG image (1):\n    notes.txt\n\n"
       "The report, which says why for each image, is in C:\\temp\\marvolanmetadata.txt.",
       false},
      {"the reader's words turned plain", {exitCode::ok, "", done(eachKind)}, std::vector<std::string>(6, "x"),
       "None of the 6 images could be read.\n\nCould not be read (6):\n"
       "    cut.tif (the file ends too soon; it may have been cut short)\n"
       "    noframe.jpg (no image size was found in it: it is damaged, or not an image of the kind its name says)\n"
       "    huge.png (the file is damaged)\n    and 3 more\n\n"
       "The report, which says why for each image, is in C:\\temp\\marvolanmetadata.txt.",
       true},
      {"none read", {exitCode::ok, "", done(noneRead)}, {"notes.txt"},
       "The image could not be read.\n\nNot a TIFF, JPEG or PNG image (1):\n    notes.txt\n\n"
       "The report, which says why for each image, is in C:\\temp\\marvolanmetadata.txt.",
       true},
      {"an apostrophe",
       {exitCode::unfitPath, "Path contains invalid control or quote characters: \"C:\\\\it's.tif\"", {},
        {unfitPath::kind::forbiddenCharacter, 1}},
       {"C:\\ok.tif", "C:\\it's.tif", "C:\\more.tif"},
       "This picked file cannot be read:\n\n    C:\\it's.tif\n\nIts name holds an apostrophe ('), a double quote "
       "(\") or a control character, which the report cannot carry. Rename the file without them, then pick it "
       "again. None of the 3 picked images was read.",
       true},
      {"a name that is not text", {exitCode::unfitPath, "Invalid UTF-8 path.", {}, {unfitPath::kind::notUtf8, 0}},
       {"C:\\\xff.tif"}, "The name of a picked file cannot be read as text. Rename the file, then pick it again.", true},
      {"a report held open",
       {exitCode::cannotPlaceReport, "",
        failed(reportFailure::cannotPlace,
               "rename C:\\temp\\marvolanmetadata.tmp C:\\temp\\marvolanmetadata.txt: Access is denied.", cause::denied,
               "C:\\temp\\marvolanmetadata.tmp")},
       {"a.tif"},
       "The new report could not be put in place of C:\\temp\\marvolanmetadata.txt:\n\n    rename "
       "C:\\temp\\marvolanmetadata.tmp C:\\temp\\marvolanmetadata.txt: Access is denied.\n\nIf a program has the report "
       "open, close it, then run Marvolan again. Until then the complete new report is in "
       "C:\\temp\\marvolanmetadata.tmp.",
       true},
      {"overtaken by another run",
       {exitCode::cannotPlaceReport, "",
        failed(reportFailure::cannotPlace, "rename C:\\jobs\\.marvolan-1.tmp C:\\jobs\\r.txt: another file took it",
               cause::overtaken)},
       {"a.tif"},
       "The new report could not be put in place of C:\\temp\\marvolanmetadata.txt:\n\n    rename "
       "C:\\jobs\\.marvolan-1.tmp C:\\jobs\\r.txt: another file took it\n\nAnother run put its report there at the "
       "same moment. Run Marvolan again if you need this one.",
       true},
      {"a full disk, in a folder whose name holds \"; \"",
       {exitCode::cannotPlaceReport, "",
        failed(reportFailure::cannotWrite, "write C:\\jobs; spring\\r.tmp: There is not enough space on the disk.",
               cause::other)},
       {"a.tif"},
       "The report could not be written:\n\n    write C:\\jobs; spring\\r.tmp: There is not enough space on the "
       "disk.\n\nMake room on the disk, then run Marvolan again.",
       true},
      {"another run",
       {exitCode::cannotCreateReport, "",
        failed(reportFailure::cannotCreate, "open C:\\temp\\marvolanmetadata.tmp: another run has held it for 120 s",
               cause::heldByRun)},
       {"a.tif"},
       "The report C:\\temp\\marvolanmetadata.txt could not be started:\n\n    open C:\\temp\\marvolanmetadata.tmp: "
       "another run has held it for 120 s\n\nAnother run of Marvolan is still writing its report: wait for it to end, "
       "then try again.",
       true},
      {"another program",
       {exitCode::cannotCreateReport, "",
        failed(reportFailure::cannotCreate, "open C:\\temp\\marvolanmetadata.tmp: held", cause::heldByProgram)},
       {"a.tif"},
       "The report C:\\temp\\marvolanmetadata.txt could not be started:\n\n    open C:\\temp\\marvolanmetadata.tmp: "
       "held\n\nClose the program that has the report's files open, then try again.",
       true},
      {"a folder named \"another run\", not writable",
       {exitCode::cannotCreateReport, "",
        failed(reportFailure::cannotCreate, "open C:\\another run\\r.tmp: Access is denied.", cause::denied)},
       {"a.tif"},
       "The report C:\\temp\\marvolanmetadata.txt could not be started:\n\n    open C:\\another run\\r.tmp: Access is "
       "denied.\n\nCheck that the folder of C:\\temp\\marvolanmetadata.txt is there and that you may write in it, then "
       "try again.",
       true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const personMessage got = forPerson(r.end, r.picked, report);
    EXPECT_EQ(r.text, got.text);
    EXPECT_EQ(r.isError, got.isError);
  }
}
