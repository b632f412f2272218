// What the end-to-end tests share: the expected report entries, test images,
// and the fixtures that run each test against the native build and, when
// there is one, the Windows build under Wine.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/runner.h"
#include "marvolan.h"
#include "support/builders.h"
#include "support/tempDir.h"

namespace fs = std::filesystem;

inline const std::string banner = "Marvolan v2.3 (Final Edition) - GeoTIFF, JPEG and PNG metadata reader\n";
inline const std::string cross = "\xE2\x9D\x8C ";
// The library's version, as the JSON report and the package name it.
inline const std::string libraryVersion =
    std::to_string(MARVOLAN_VERSION_MAJOR) + "." + std::to_string(MARVOLAN_VERSION_MINOR);

inline std::vector<std::uint8_t> geoTiff() {
  constexpr auto le = byteOrder::little;
  const std::uint32_t tail = tiffTailOffset(4);
  bytesOf values(le);
  for (double v : {0.5, 0.5, 0.0, 0.0, 0.0, 0.0, 512.5, 300.25, 0.0}) values.f64(v);
  return tiffOf(le,
                {{256, 3, 1, bytesOf(le).u16(640).u16(0).bytes()},
                 {257, 3, 1, bytesOf(le).u16(480).u16(0).bytes()},
                 {33550, 12, 3, valueBytes(le, tail)},
                 {33922, 12, 6, valueBytes(le, tail + 24)}},
                values.bytes());
}

// One report entry as the program writes it: the path, four labelled values,
// the error when there is one, and an empty line.
inline std::string entry(const std::string& path, const std::string& tie, const std::string& scale,
                  const std::string& width, const std::string& height, const std::string& error = "") {
  std::string e = path + "\r\nModel Tie Point               : " + tie + "\r\nPixel Scale                   : " + scale +
                  "\r\nImage Width                   : " + width + "\r\nImage Height                  : " + height +
                  "\r\n";
  if (!error.empty()) e += "Error                         : " + error + "\r\n";
  return e + "\r\n";
}

inline std::string geoTiffEntry(const std::string& path) {
  return entry(path, "0.000000 0.000000 0.000000 512.500000 300.250000 0.000000", "0.500000 0.500000 0.000000",
               "640", "480");
}

inline std::string sizeEntry(const std::string& path, const std::string& width, const std::string& height) {
  return entry(path, "N/A", "N/A", width, height);
}

inline std::string failedEntry(const std::string& path, const std::string& why) {
  return entry(path, "N/A", "N/A", "N/A", "N/A", why);
}

// After a fault inside a reader: four labels with nothing after them.
inline std::string emptyEntry(const std::string& path) { return entry(path, "", "", "", ""); }

inline std::string doubledBackslashes(std::string s) {
  for (std::size_t at = 0; (at = s.find('\\', at)) != std::string::npos; at += 2) s.insert(at, 1, '\\');
  return s;
}

// A folder in /tmp that every user can pass through, with a copy of the native
// program: runs made as other users reach both wherever the clone sits.
class sharedFolder {
 public:
  sharedFolder() {
    char made[] = "/tmp/marvolan-shared-XXXXXX";
    if (!mkdtemp(made)) throw std::runtime_error("mkdtemp failed");
    path_ = made;
    fs::permissions(path_, fs::perms::owner_all | fs::perms::others_exec);
    fs::copy_file(MARVOLAN_NATIVE_EXE, exe());
    fs::permissions(exe(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  }
  sharedFolder(const sharedFolder&) = delete;
  sharedFolder& operator=(const sharedFolder&) = delete;
  ~sharedFolder() { fs::remove_all(path_); }
  fs::path exe() const { return path_ / "marvolan"; }
  /// A file every user can read, unless perms say otherwise.
  fs::path write(const std::string& name, const std::vector<std::uint8_t>& bytes,
                 fs::perms perms = fs::perms::owner_all | fs::perms::others_read) const {
    writeFile(path_ / name, std::string(bytes.begin(), bytes.end()));
    fs::permissions(path_ / name, perms);
    return path_ / name;
  }

 private:
  fs::path path_;
};

// Waits up to half a minute for a file to appear.
inline bool waitFor(const fs::path& p) {
  for (int i = 0; i < 1500 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return fs::exists(p);
}

class e2e : public testing::TestWithParam<std::shared_ptr<target>> {
 protected:
  void SetUp() override {
    t = GetParam();
    fs::create_directories(t->reportDir());
    // The native build uses its folder only while no one else can enter it.
    if (native()) fs::permissions(t->reportDir(), fs::perms::owner_all);
    clearReports();
  }
  void TearDown() override { clearReports(); }
  void clearReports() {
    fs::permissions(t->reportDir(), fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(t->finalReport());
    fs::remove_all(t->tempReport());
  }
  std::string img(const std::string& name) const { return t->programPath(dir.path() / name); }
  std::string summary(int count) const {
    return "\n\xE2\x9C\x85 Metadata for " + std::to_string(count) + " image(s) written to " + t->finalName() + "\n";
  }
  bool native() const { return !t->isWine(); }

  std::shared_ptr<target> t;
  scopedTempDir dir;
};


// What only the native build can show: bytes Wine cannot pass, limits it cannot set.
class native : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(t->reportDir());
    fs::permissions(t->reportDir(), fs::perms::owner_all);
    fs::remove_all(t->finalReport());
    fs::remove_all(t->tempReport());
  }
  void TearDown() override { SetUp(); }
  std::shared_ptr<target> t = nativeTarget();
  scopedTempDir dir;
};

/// The Windows build, or null when there is none.
inline std::shared_ptr<target> wineTarget() {
  for (const auto& each : availableTargets())
    if (each->isWine()) return each;
  return nullptr;
}
