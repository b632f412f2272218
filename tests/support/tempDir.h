// A folder of its own for each test, removed with everything in it at the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

class scopedTempDir {
 public:
  scopedTempDir() {
    std::random_device seed;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
      path_ = base / ("marvolan-test-" + std::to_string(seed()));
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  scopedTempDir(const scopedTempDir&) = delete;
  scopedTempDir& operator=(const scopedTempDir&) = delete;
  ~scopedTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

  /// Writes bytes to name inside the folder and returns the file's path as UTF-8.
  std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    const std::u8string utf8Name(name.begin(), name.end());
    const std::filesystem::path file = path_ / std::filesystem::path(utf8Name);
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const std::u8string utf8 = file.u8string();
    return std::string(utf8.begin(), utf8.end());
  }
  std::string write(const std::string& name, const std::string& bytes) const {
    return write(name, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }

 private:
  std::filesystem::path path_;
};
