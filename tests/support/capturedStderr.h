// What the code under test writes to standard error, caught in a temporary
// file. Descriptor 2 is redirected; on Windows the C runtime points the
// system's standard error handle there too.
#pragma once

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "support/tempDir.h"

class capturedStderr {
 public:
  capturedStderr() : file_(std::fopen((dir_.path() / "stderr").string().c_str(), "wb")) {
    std::fflush(stderr);
    saved_ = dup(2);
    dup2(fileno(file_), 2);
  }
  capturedStderr(const capturedStderr&) = delete;
  capturedStderr& operator=(const capturedStderr&) = delete;
  ~capturedStderr() { restore(); }

  /// Puts standard error back and returns what was written to it meanwhile.
  std::string text() {
    restore();
    std::ifstream in(dir_.path() / "stderr", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    std::fclose(file_);
  }

  scopedTempDir dir_;
  std::FILE* file_;
  int saved_ = -1;
};
