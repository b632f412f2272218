// The library's callers, run for real: the C example against the shared
// library and the static archive, the Python example through ctypes, and on
// Windows the C example against marvolan.dll under Wine. Each must give, for
// the same paths, exactly the report the program writes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "e2e/fixture.h"

namespace {

// Damaged copies of an image, made the same way on every run: cut short at
// the places where headers, directories and values end, and with bytes
// overwritten across the file, so the error texts are compared too.
void addDamaged(const scopedTempDir& dir, const fs::path& image, std::vector<fs::path>& images) {
  const std::string whole = readFile(image);
  const std::string name = image.filename().string();
  for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9},
                                std::size_t{16}, std::size_t{33}, std::size_t{200}, whole.size() / 2, whole.size() - 1}) {
    if (cut >= whole.size()) continue;
    images.push_back(dir.write("cut" + std::to_string(cut) + "-" + name, whole.substr(0, cut)));
  }
  for (std::size_t at = 4, k = 0; at < whole.size() && k < 12; at = at * 3 / 2 + 5, ++k) {
    std::string damaged = whole;
    damaged[at] = static_cast<char>(0xFF);
    damaged[at / 2] = static_cast<char>(damaged[at / 2] ^ 0x40);
    images.push_back(dir.write("flip" + std::to_string(at) + "-" + name, damaged));
  }
}

// The test images, damaged copies of each, and files that stand for what
// callers meet: a missing file, a folder, a file of another type, a reader
// fault, a name with an upper-case extension.
std::vector<fs::path> imagesFor(const scopedTempDir& dir) {
  std::vector<fs::path> images;
  for (const auto& e : fs::directory_iterator(MARVOLAN_SOURCE_DIR "/tests/data")) {
    const std::string ext = e.path().extension().string();
    if (ext == ".tif" || ext == ".jpg" || ext == ".png") images.push_back(e.path());
  }
  std::sort(images.begin(), images.end());
  const std::vector<fs::path> originals = images;
  for (const fs::path& image : originals) addDamaged(dir, image, images);
  fs::copy_file(MARVOLAN_SOURCE_DIR "/tests/data/geo-be.tif", dir.path() / "geo.TIF");
  dir.write("notes.txt", std::string("text"));
  // An IHDR of 2^32 - 1 bytes is a fault the reader raises.
  dir.write("fault.png", pngChunkFile("IHDR", 0xFFFFFFFFu, bytesOf().fill(13).bytes()));
  fs::create_directory(dir.path() / "folder.tif");
  for (const char* name : {"geo.TIF", "notes.txt", "fault.png", "folder.tif", "missing.png"})
    images.push_back(dir.path() / name);
  return images;
}

}  // namespace

TEST(library, itsCallersGetTheProgramsReport) {
  scopedTempDir dir;
  const std::vector<fs::path> images = imagesFor(dir);
  std::vector<std::string> paths;
  for (const fs::path& p : images) paths.push_back(p.string());

  const std::shared_ptr<target> t = nativeTarget();
  std::vector<std::string> args = {"-o", (dir.path() / "report.txt").string(), "-a"};
  args.insert(args.end(), paths.begin(), paths.end());
  const runResult tool = t->run(args);
  ASSERT_EQ(0, tool.code) << tool.err;
  const std::string report = readFile(dir.path() / "report.txt");

  // The C# example, compiled here with Mono's compiler where it is installed.
  const std::string csharp = (dir.path() / "Read.exe").string();
  const std::string noMono = MARVOLAN_SANITIZED ? "" : notInstalled({"mono-mcs:mcs", "mono-runtime:mono"});
  if (!MARVOLAN_SANITIZED && noMono.empty()) {
    const runResult built = runProgram({"mcs", "-out:" + csharp, MARVOLAN_SOURCE_DIR "/examples/Read.cs"}, {});
    ASSERT_EQ(0, built.code) << built.out << built.err;
  }
  const std::string libraryFolder = fs::path(MARVOLAN_LIBRARY).parent_path().string();
  struct caller {
    const char* name;
    std::vector<std::string> command;
    std::vector<std::string> env = {};
  };
  const caller callers[] = {
      {"C, shared library", {MARVOLAN_READ_SHARED}},
      {"C, static archive", {MARVOLAN_READ_STATIC}},
      {"Python, the marvolan package", {"python3", MARVOLAN_SOURCE_DIR "/examples/read.py"},
       {std::string("MARVOLAN_LIBRARY=") + MARVOLAN_LIBRARY}},
      {"C#, P/Invoke under Mono", {"mono", csharp}, {"LD_LIBRARY_PATH=" + libraryFolder}},
  };
  for (const caller& c : callers) {
    SCOPED_TRACE(c.name);
    // A library built with the sanitizers loads only into a program built with them.
    if (MARVOLAN_SANITIZED && (c.command[0] == "python3" || c.command[0] == "mono")) continue;
    if (c.command[0] == "mono" && !noMono.empty()) continue;
    std::vector<std::string> command = c.command;
    command.insert(command.end(), paths.begin(), paths.end());
    const runResult r = runProgram(command, {}, c.env);
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ(report, r.out);
    // A fault inside a reader is the record's; the library writes nothing.
    EXPECT_EQ("", r.err);
  }
  if (!noMono.empty()) GTEST_SKIP() << "the C# caller: " << noMono;
}

TEST(library, theSourceExampleReadsEachImageInOneReadOfItsOwn) {
  const std::string data = MARVOLAN_SOURCE_DIR "/tests/data/";
  const runResult r = runProgram({MARVOLAN_SOURCE_EXAMPLE, data + "geo-le.tif", data + "bigtiff.tif",
                                  data + "camera.jpg", data + "png8.png", data + "nothing.tif"},
                                 {});
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ(data + "geo-le.tif: 64 x 48, projected CRS 32633, 1 read\n" + data +
                "bigtiff.tif: 64 x 48, projected CRS 32633, 1 read\n" + data +
                "camera.jpg: 1600 x 1200, projected CRS 0, 1 read\n" + data + "png8.png: 33 x 17, projected CRS 0, 1 read\n" +
                data + "nothing.tif: cannot open\n",
            r.out);
}

TEST(library, theReaderExampleMovesTheBytesItselfAndGetsWhatTheSourceGets) {
  // Every test image, its ranges handed over in two pieces, the second first:
  // the line the source example prints, range for read.
  std::vector<std::string> command = {MARVOLAN_READER_EXAMPLE}, asSource = {MARVOLAN_SOURCE_EXAMPLE};
  for (const auto& e : fs::directory_iterator(MARVOLAN_SOURCE_DIR "/tests/data")) {
    command.push_back(e.path().string());
    asSource.push_back(e.path().string());
  }
  const runResult r = runProgram(command, {}), s = runProgram(asSource, {});
  ASSERT_EQ(0, s.code) << s.err;
  EXPECT_EQ(0, r.code) << r.err;
  std::string expected = s.out;
  for (const auto& [from, to] : {std::pair<std::string, std::string>{" reads\n", " ranges\n"}, {" read\n", " range\n"}})
    for (std::size_t at = 0; (at = expected.find(from, at)) != std::string::npos; at += to.size())
      expected.replace(at, from.size(), to);
  EXPECT_EQ(expected, r.out);
  EXPECT_NE(std::string::npos, r.out.find("geo-le.tif: 64 x 48, projected CRS 32633, 1 range\n")) << r.out;
}

TEST(library, thePythonPackageInstallsWithPipAndReadsImages) {
  // As a GIS developer would: a virtual environment, pip install of the
  // package folder (no package index needed), then plain Python values. The
  // wheel carries the library (this build's, given so the test does not
  // build another; tests/e2e/install-recipe lets pip build it), and the
  // package finds it with no environment variable.
  if (MARVOLAN_SANITIZED) GTEST_SKIP() << "a library built with the sanitizers loads only into programs built with them";
  if (const std::string missing = notInstalled({"python3-venv:python:ensurepip"}); !missing.empty())
    GTEST_SKIP() << missing;
  scopedTempDir dir;
  const std::string venv = (dir.path() / "venv").string();
  runResult r = runProgram({"python3", "-m", "venv", venv}, {});
  ASSERT_EQ(0, r.code) << r.out << r.err;
  r = runProgram({venv + "/bin/pip", "install", "--no-index", "--quiet", "--config-settings", std::string("library=") + MARVOLAN_LIBRARY,
                  MARVOLAN_SOURCE_DIR "/python"},
                 {});
  ASSERT_EQ(0, r.code) << r.out << r.err;
  const std::string tif = MARVOLAN_SOURCE_DIR "/tests/data/geo-le.tif", png = MARVOLAN_SOURCE_DIR "/tests/data/png8.png";
  writeFile(dir.path() / "use.py",
            "import sys, marvolan\n"
            "tif, png, missing = sys.argv[1:]\n"
            "i = marvolan.read(tif)\n"
            "print(marvolan.version(), i.found, i.width, i.height, i.tie_point, i.pixel_scale, repr(i.error))\n"
            "print(i.texts['Model Tie Point'])\n"
            "b = marvolan.read_bytes(open(png, 'rb').read(), 'in-memory.png')\n"
            "print(b.path, b.width, b.height, b.tie_point, b.texts['Pixel Scale'])\n"
            "m = marvolan.read(missing)\n"
            "print(m.found, m.width)\n"
            "n = marvolan.read_bytes(b'not a png', 'x.png')\n"
            "print(n.width, n.error)\n"
            "sys.stdout.flush()\n"
            "sys.stdout.buffer.write(marvolan.report_entry(png))\n"
            "print(all(f.__doc__ for f in (marvolan.read, marvolan.read_bytes, marvolan.Image, marvolan.Library)))\n"
            "import os, pathlib\n"
            "same = [marvolan.read(p) for p in (pathlib.Path(tif), os.fsencode(tif))]\n"
            "print([(s.path == tif, s.width, s.tie_point == i.tie_point) for s in same])\n"
            "here = os.path.dirname(marvolan.__file__)\n"
            "print(marvolan._library()._lib._name == os.path.join(here, 'libmarvolan.so.2'),\n"
            "      os.path.exists(os.path.join(here, 'py.typed')))\n"
            "system, sys.platform = sys.platform, 'win32'\n"  // where a Windows user puts the zip's DLL
            "print(next(marvolan._candidates()) == os.path.join(here, 'marvolan.dll'))\n"
            "sys.platform = system\n"
            "for bad in (tif + '\\0x', os.fsencode(tif) + b'\\xff'):\n"  // C would read up to the 0 byte; not UTF-8
            "    try:\n"
            "        marvolan.read(bad)\n"
            "    except (ValueError, marvolan.MarvolanError) as e:\n"
            "        print(type(e).__name__)\n");
  // Run from elsewhere, so the package comes from the environment and not from the sources.
  r = runProgram({venv + "/bin/python", (dir.path() / "use.py").string(), tif, png, (dir.path() / "gone.tif").string()},
                 {});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ(libraryVersion + " True 64 48 (0.0, 0.0, 0.0, 500000.0, 4600000.0, 0.0) (10.0, 10.0, 0.0) ''\n"
            "0.000000 0.000000 0.000000 500000.000000 4600000.000000 0.000000\n"
            "in-memory.png 33 17 () N/A\n"
            "False None\n"
            "None Invalid PNG signature\n" +
                png + "\r\nModel Tie Point               : N/A\r\nPixel Scale                   : N/A\r\n"
                      "Image Width                   : 33\r\nImage Height                  : 17\r\n\r\n"
                      "True\n"
                      "[(True, 64, True), (True, 64, True)]\n"
                      "True True\n"
                      "True\n"
                      "ValueError\nMarvolanError\n",
            r.out);
  EXPECT_EQ("", r.err);
  // python -m marvolan writes the program's JSON report, byte for byte, a list's images first.
  const std::string list = (dir.path() / "list.txt").string();
  writeFile(list, "\xEF\xBB\xBF" + png + "\r\n\r\n" + tif + "\n");
  const std::string gone = (dir.path() / "gone.tif").string(), json = (dir.path() / "report.json").string();
  r = runProgram({MARVOLAN_NATIVE_EXE, "-j", "-o", json, "-l", list, gone}, {});
  ASSERT_EQ(0, r.code) << r.err;
  r = runProgram({venv + "/bin/python", "-m", "marvolan", "-l", list, gone}, {});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ(readFile(json), r.out);
  r = runProgram({venv + "/bin/python", "-m", "marvolan", "--pretty", tif}, {});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ(0u, r.out.find("{\n  \"marvolan\": \"" + libraryVersion + "\",\n  \"images\": [\n    {\n      \"path\": \"" + tif + "\",")) << r.out;
  // The program's exit codes where the same goes wrong, nothing written: a
  // quote in a path (4), a list that names no image (3).
  writeFile(dir.path() / "empty.txt", "\n\r\n");
  for (const auto& [args, code] : std::vector<std::pair<std::vector<std::string>, int>>{
           {{tif, "it's.tif"}, 4}, {{"-l", (dir.path() / "empty.txt").string()}, 3}}) {
    std::vector<std::string> call = {venv + "/bin/python", "-m", "marvolan"};
    call.insert(call.end(), args.begin(), args.end());
    r = runProgram(call, {});
    EXPECT_EQ(code, r.code) << r.err;
    EXPECT_EQ("", r.out);
  }
}

TEST(library, theDllsCallerGetsTheProgramsReportUnderWine) {
  const std::shared_ptr<target> t = wineTarget();
  if (!t) GTEST_SKIP() << "no Windows build";
  scopedTempDir dir;
  const std::vector<fs::path> images = imagesFor(dir);
  std::vector<std::string> paths;
  for (const fs::path& p : images) paths.push_back(t->programPath(p));
  std::vector<std::string> args = {"-o", t->programPath(dir.path() / "report.txt"), "-a"};
  args.insert(args.end(), paths.begin(), paths.end());
  const runResult tool = t->run(args);
  ASSERT_EQ(0, tool.code) << tool.err;

  std::vector<std::string> command = {MARVOLAN_SOURCE_DIR "/scripts/wine-run", windowsProgram("readExample.exe")};
  command.insert(command.end(), paths.begin(), paths.end());
  const runResult r = runProgram(command, {});
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ(readFile(dir.path() / "report.txt"), r.out);
  EXPECT_EQ("", r.err);
}

namespace {

// The functions the header declares.
std::vector<std::string> declaredFunctions() {
  const std::string header = readFile(MARVOLAN_SOURCE_DIR "/include/marvolan.h");
  std::vector<std::string> names;
  for (std::size_t at = 0; (at = header.find("MARVOLAN_API ", at)) != std::string::npos; ++at) {
    const std::size_t open = header.find('(', at);
    std::size_t start = header.find_last_of(" *", open) + 1;
    if (header.compare(start, 9, "marvolan_") == 0) names.push_back(header.substr(start, open - start));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The words of output that begin with marvolan_, each up to its first '@'.
std::vector<std::string> exported(const std::string& output) {
  std::vector<std::string> names;
  std::istringstream words(output);
  for (std::string w; words >> w;)
    if (w.rfind("marvolan_", 0) == 0) names.push_back(w.substr(0, w.find('@')));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(library, itExportsTheHeadersFunctionsAndNothingElse) {
  const std::vector<std::string> declared = declaredFunctions();
  ASSERT_EQ(54u, declared.size()) << "the header's declarations were not found";
  const runResult so = runProgram({"nm", "-D", "--defined-only", MARVOLAN_LIBRARY}, {});
  ASSERT_EQ(0, so.code) << so.err;
  EXPECT_EQ(declared, exported(so.out));
  // Each function in the node of the version that brought it: a program
  // linked against 2.4 asks for every function it uses in MARVOLAN_2, so
  // those never move; a program using a 2.5 function asks for MARVOLAN_2.5,
  // which an older library refuses when the program starts; and so on.
  const std::set<std::string> since28 = {
      "marvolan_reader_fail",   "marvolan_reader_free",        "marvolan_reader_give", "marvolan_reader_length",
      "marvolan_reader_new",    "marvolan_reader_next",        "marvolan_reader_record", "marvolan_band",
      "marvolan_band_text",     "marvolan_band_value",         "marvolan_data_type_text", "marvolan_directory",
      "marvolan_directory_kind_text", "marvolan_value",        "marvolan_value_text"};
  const std::set<std::string> since27 = {"marvolan_read_source"};
  const std::set<std::string> since26 = {"marvolan_json_entry", "marvolan_units"};
  const std::set<std::string> since25 = {
      "marvolan_crs_kind_text",    "marvolan_field_state_text", "marvolan_geokey_type_text",
      "marvolan_raster_type_text", "marvolan_read_error_text",  "marvolan_read_file_flags",  "marvolan_read_file_wide",
      "marvolan_read_memory_flags", "marvolan_result_text",     "marvolan_transform_source_text",
      "marvolan_version_number"};
  std::istringstream words(so.out);
  for (std::string w; words >> w;)
    if (w.rfind("marvolan_", 0) == 0) {
      const std::string name = w.substr(0, w.find('@'));
      EXPECT_EQ(name + (since28.count(name)   ? "@@MARVOLAN_2.8"
                        : since27.count(name) ? "@@MARVOLAN_2.7"
                        : since26.count(name) ? "@@MARVOLAN_2.6"
                        : since25.count(name) ? "@@MARVOLAN_2.5"
                                              : "@@MARVOLAN_2"),
                w);
    }
  // Nothing else at all: no C++ runtime or reader symbol that callers could come to need.
  std::istringstream lines(so.out);
  for (std::string line; std::getline(lines, line);)
    EXPECT_TRUE(line.find(" marvolan_") != std::string::npos || line.find(" MARVOLAN_2") != std::string::npos) << line;
  const std::string dll = windowsProgram("marvolan.dll");
  if (dll.empty()) return;
  const runResult table = runProgram({"x86_64-w64-mingw32-objdump", "-p", dll}, {});
  ASSERT_EQ(0, table.code) << table.err;
  const std::string exports = table.out.substr(table.out.find("[Ordinal/Name Pointer] Table"));
  EXPECT_EQ(declared, exported(exports.substr(0, exports.find("\n\n"))));
  std::vector<std::string> imports;
  for (std::size_t at = 0; (at = table.out.find("DLL Name: ", at)) != std::string::npos; at += 10)
    imports.push_back(table.out.substr(at + 10, table.out.find('\n', at) - at - 10));
  EXPECT_EQ((std::vector<std::string>{"KERNEL32.dll", "msvcrt.dll"}), imports);
}

TEST(library, anInstalledLibraryIsFoundWithOneLine) {
  // cmake --install, then a caller's build that finds it with find_package or
  // with pkg-config, and reads an image.
  if (MARVOLAN_SANITIZED) GTEST_SKIP() << "a library built with the sanitizers serves only programs built with them";
  if (const std::string missing = notInstalled({"pkg-config:pkg-config"}); !missing.empty()) GTEST_SKIP() << missing;
  scopedTempDir dir;
  const fs::path prefix = dir.path() / "prefix", consumer = dir.path() / "consumer";
  runResult r = runProgram({"cmake", "--install", MARVOLAN_BINARY_DIR, "--prefix", prefix.string()}, {});
  ASSERT_EQ(0, r.code) << r.out << r.err;
  for (const char* installed : {"include/marvolan.h", "lib/libmarvolan.so.2", "lib/libmarvolan.a",
                                "lib/cmake/marvolan/marvolanConfig.cmake", "lib/pkgconfig/marvolan.pc"})
    EXPECT_TRUE(fs::exists(prefix / installed)) << installed;
  fs::create_directory(consumer);
  fs::copy_file(MARVOLAN_SOURCE_DIR "/examples/read.c", consumer / "read.c");
  writeFile(consumer / "CMakeLists.txt",
            "cmake_minimum_required(VERSION 3.21)\nproject(consumer C)\nfind_package(marvolan 2 REQUIRED)\n"
            "add_executable(read read.c)\ntarget_link_libraries(read PRIVATE marvolan::marvolan)\n");
  r = runProgram({"cmake", "-S", consumer.string(), "-B", (consumer / "build").string(),
                  "-DCMAKE_PREFIX_PATH=" + prefix.string()},
                 {});
  ASSERT_EQ(0, r.code) << r.out << r.err;
  r = runProgram({"cmake", "--build", (consumer / "build").string()}, {});
  ASSERT_EQ(0, r.code) << r.out << r.err;
  const std::string image = MARVOLAN_SOURCE_DIR "/tests/data/png8.png";
  const std::string entry = image + "\r\nModel Tie Point               : N/A\r\nPixel Scale                   : N/A\r\n"
                            "Image Width                   : 33\r\nImage Height                  : 17\r\n\r\n";
  r = runProgram({(consumer / "build" / "read").string(), image}, {});
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ(entry, r.out);

  const std::string pkgConfigPath = "PKG_CONFIG_PATH=" + (prefix / "lib" / "pkgconfig").string();
  r = runProgram({"sh", "-c", "cc \"$0\" $(pkg-config --cflags --libs marvolan) -o \"$1\"",
                  (consumer / "read.c").string(), (consumer / "readPkg").string()},
                 {}, {pkgConfigPath});
  ASSERT_EQ(0, r.code) << r.out << r.err;
  r = runProgram({(consumer / "readPkg").string(), image}, {}, {"LD_LIBRARY_PATH=" + (prefix / "lib").string()});
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ(entry, r.out);
}
