#include "entry.h"

#include <array>
#include <initializer_list>

#include "writers.h"

namespace {

// The pieces of one report entry, in order: views of the path, the record and
// fixed texts, so a value of any size is never copied here.
struct entryLayout {
  std::array<std::string_view, 18> pieces;
  std::size_t count = 0;
  void add(std::initializer_list<std::string_view> more) {
    for (const std::string_view piece : more) pieces[count++] = piece;
  }
};

entryLayout layoutOf(std::string_view path, const imageMetadata* record, sizeRoom& width, sizeRoom& height) {
  entryLayout e;
  if (!record) {
    e.add({path, "\n? File not found\n"});
    return e;
  }
  // Labels padded to 30 characters, so every value starts in column 33.
  e.add({path, "\n", "Model Tie Point               : ", record->modelTiePoint, "\n",
         "Pixel Scale                   : ", record->pixelScale, "\n", "Image Width                   : ",
         sizeWords(*record, record->width, width), "\n", "Image Height                  : ",
         sizeWords(*record, record->height, height), "\n"});
  if (!record->errorText.empty()) e.add({"Error                         : ", record->errorText, "\n"});
  e.add({"\n"});
  return e;
}

}  // namespace

std::string writeEntry(byteWriter& report, std::string& joined, std::string_view path, const imageMetadata* record) {
  // What the chain does to a piece does not depend on where the piece ends,
  // so the small pieces go through as one write: the chain's work per write
  // is paid once per entry, not once per line.
  constexpr std::size_t aloneFrom = 4096;
  joined.clear();
  sizeRoom width, height;
  const entryLayout e = layoutOf(path, record, width, height);
  for (std::size_t k = 0; k < e.count; ++k) {
    const std::string_view piece = e.pieces[k];
    if (piece.size() < aloneFrom) {
      joined += piece;
      continue;
    }
    if (!joined.empty())
      if (writeResult w = report.write(joined); !w.err.empty()) return w.err;
    joined.clear();
    if (writeResult w = report.write(piece); !w.err.empty()) return w.err;
  }
  if (joined.empty()) return "";
  writeResult w = report.write(joined);
  return w.err;
}

std::string entryBytes(std::string_view path, const imageMetadata* record) {
  stringWriter bytes;
  windows1253Writer codePage(bytes);
  crlfWriter report(codePage);
  std::string joined;
  writeEntry(report, joined, path, record);
  return std::move(bytes.all);
}

