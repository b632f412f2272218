// The end of a writer chain in tests: keeps what it is given and answers with
// a set count and error.
#pragma once

#include <string>
#include <vector>

#include "writers.h"

class recordingWriter final : public byteWriter {
 public:
  writeResult write(std::string_view bytes) override {
    calls.emplace_back(bytes);
    return answer.count == ~std::size_t{0} ? writeResult{bytes.size(), ""} : answer;
  }
  std::vector<std::string> calls;
  writeResult answer{~std::size_t{0}, ""};
  std::string all() const {
    std::string s;
    for (const auto& c : calls) s += c;
    return s;
  }
};
