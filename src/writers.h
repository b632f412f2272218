// The writer chain of the report: UTF-8 pieces with line feeds in, Windows-1253
// bytes with CR LF out. The program's end of the chain, large writes to the
// temporary file, is program/fileWriter.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// How many bytes a writer took and why it stopped, if it did. Each writer
/// here takes a piece whole or not at all: count is the piece's size, or 0
/// with err set.
/// How much the writers collect before they write, and the most room a piece
/// that was larger keeps after it: the size of one file write worth making.
inline constexpr std::size_t writeBlockSize = 64 * 1024;

struct writeResult {
  std::size_t count = 0;
  std::string err;
};

class byteWriter {
 public:
  virtual ~byteWriter() = default;
  virtual writeResult write(std::string_view bytes) = 0;
};

/// Turns every line feed into CR LF, a CR already before it included, and
/// hands the whole piece on in one call; the count is the expanded one. A
/// piece without a line feed goes on as it is, uncopied.
class crlfWriter final : public byteWriter {
 public:
  explicit crlfWriter(byteWriter& next) : w(next) {}
  writeResult write(std::string_view bytes) override;

  byteWriter& w;

 private:
  std::string expanded_;  // kept from piece to piece while it is small
};

/// Turns UTF-8 into Windows-1253; a character the code page lacks becomes "?",
/// so no line end is ever lost. The count is of the UTF-8 bytes taken. ASCII,
/// the same in both, goes on uncopied.
class windows1253Writer final : public byteWriter {
 public:
  explicit windows1253Writer(byteWriter& next) : w(next) {}
  writeResult write(std::string_view bytes) override;

  byteWriter& w;
};

/// The end of a chain that keeps what it is given in memory.
class stringWriter final : public byteWriter {
 public:
  writeResult write(std::string_view bytes) override {
    all.append(bytes);
    return {bytes.size(), ""};
  }
  std::string all;
};
