// Seeds for what the test images alone do not reach, written by scripts/fuzz:
//   fuzzSeeds <TIFF corpus> <source corpus> <image>...
// Into the TIFF corpus: each classic TIFF's BigTIFF twin (its first
// directory laid out again with 64-bit offsets, values of up to 8 bytes held
// in the entries), and that twin once more with its sizes as LONG8. Into the
// source corpus (sourceFuzz): each image, and each twin, behind a control
// block, well-behaved and through either face; and each TIFF with its values
// moved into the image's later repeats, so that they lie past the first read
// (the prefetch brings them in), its directory there too, or its values
// spread wider than the largest prefetch (each read where it is), each also
// from a source that fails, comes back short, overfills or says a wrong size there.
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "readers/imageFile.h"
#include "support/bigTiff.h"

namespace {

using file = std::vector<std::uint8_t>;

// The bytes of one element of each TIFF type; 0 for a type no reader knows.
std::uint64_t elementBytes(unsigned type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: case 16: case 17: case 18: return 8;
    default: return 0;
  }
}

// One entry of a first directory as the file lays it out.
struct placed {
  laidEntry entry;
  std::size_t field = 0;                // where its value field is in the file
  std::optional<std::uint64_t> offset;  // where its value is, when not in the entry
};

struct directory {
  byteOrder order = byteOrder::little;
  bool big = false;
  std::vector<placed> entries;
};

// The first directory, or none for a file that is no TIFF or is cut short.
std::optional<directory> firstDirectory(const file& f) {
  try {
    if (f.size() < 8 || !((f[0] == 'I' && f[1] == 'I') || (f[0] == 'M' && f[1] == 'M'))) return std::nullopt;
    directory d;
    d.order = f[0] == 'I' ? byteOrder::little : byteOrder::big;
    const unsigned version = load16(f, 2, d.order);
    if (version != 42 && version != 43) return std::nullopt;
    d.big = version == 43;
    const std::uint64_t start = d.big ? load64(f, 8, d.order) : load32(f, 4, d.order);
    const std::uint64_t n = d.big ? load64(f, start, d.order) : load16(f, start, d.order);
    const std::size_t entrySize = d.big ? 20 : 12, fieldSize = d.big ? 8 : 4;
    const std::size_t table = start + (d.big ? 8 : 2);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t at = table + k * entrySize;
      placed p;
      p.entry.tag = load16(f, at, d.order);
      p.entry.type = load16(f, at + 2, d.order);
      p.entry.count = d.big ? load64(f, at + 4, d.order) : load32(f, at + 4, d.order);
      p.field = at + (d.big ? 12 : 8);
      const std::uint64_t size = p.entry.count * elementBytes(p.entry.type);
      if (elementBytes(p.entry.type) == 0) continue;
      std::size_t from = p.field;
      if (size > fieldSize) {
        p.offset = d.big ? load64(f, p.field, d.order) : load32(f, p.field, d.order);
        from = static_cast<std::size_t>(*p.offset);
        if (from > f.size() || f.size() - from < size) continue;
      }
      p.entry.value.assign(f.begin() + from, f.begin() + from + size);
      d.entries.push_back(p);
    }
    return d;
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
}

// The twin: the same entries as a BigTIFF; with wide, its sizes as LONG8.
file bigTwin(const directory& d, bool wide) {
  std::vector<laidEntry> entries;
  for (const placed& p : d.entries) {
    laidEntry e = p.entry;
    if (wide && (e.tag == tagImageWidth || e.tag == tagImageLength) && e.count == 1) {
      const std::uint64_t v = e.type == tiffShort ? load16(e.value, 0, d.order) : load32(e.value, 0, d.order);
      e = {e.tag, tiffLong8, 1, bytesOf(d.order).u64(v).bytes()};
    }
    entries.push_back(e);
  }
  return tiffLaidOut(d.order, true, entries);
}

// The control block sourceFuzz reads first (its controlOf says what each byte means).
struct controlBlock {
  std::array<std::uint8_t, 16> b{};
  controlBlock& set(std::size_t at, unsigned v) {
    b[at] = static_cast<std::uint8_t>(v);
    return *this;
  }
  controlBlock& tiled(std::uint64_t length) {
    const std::uint64_t units = length < 0x8000 ? length : 0x8000 | (length + 39) / 40;
    b[0] |= 64;
    b[14] = static_cast<std::uint8_t>(units);
    b[15] = static_cast<std::uint8_t>(units >> 8);
    return *this;
  }
};

void write(const std::string& path, const file& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeSource(const std::string& corpus, const std::string& name, const controlBlock& c, const file& image) {
  file bytes(c.b.begin(), c.b.end());
  bytes.insert(bytes.end(), image.begin(), image.end());
  write(corpus + "/" + name, bytes);
}

// The file with each moved entry's offset put the given number of whole
// repeats later, where the repeated image holds the same bytes; the length
// the repeats must reach.
std::uint64_t moveValues(file& f, const directory& d, const std::vector<std::pair<std::size_t, std::uint64_t>>& moves) {
  std::uint64_t reach = f.size();
  for (const auto& [k, repeats] : moves) {
    const placed& p = d.entries[k];
    const std::uint64_t to = *p.offset + repeats * f.size();
    for (int b = 0, n = d.big ? 8 : 4; b < n; ++b)
      f[p.field + b] = static_cast<std::uint8_t>(to >> (d.order == byteOrder::little ? 8 * b : 8 * (n - 1 - b)));
    reach = std::max<std::uint64_t>(reach, to + p.entry.value.size());
  }
  return reach;
}

// A TIFF's bytes past its reader's first read, in the image's repeats, read well and badly.
void writeFar(const std::string& corpus, const std::string& name, const file& image) {
  const std::optional<directory> d = firstDirectory(image);
  if (!d) return;
  std::vector<std::size_t> outside;
  for (std::size_t k = 0; k < d->entries.size(); ++k)
    if (d->entries[k].offset) outside.push_back(k);
  const std::uint64_t pastFirst = tiffFirstRead / image.size() + 1;
  const std::uint64_t pastPrefetch = (maxPrefetch + tiffFirstRead) / image.size() + 1;
  // No seed longer than the control block can ask for.
  if ((pastPrefetch + 2) * image.size() > 0x7fff * 40) return;

  const auto variants = [&](const std::string& kind, const file& f, std::uint64_t reach) {
    const controlBlock well = controlBlock().tiled(reach);
    writeSource(corpus, kind + "-" + name, well, f);
    writeSource(corpus, kind + "-c-" + name, controlBlock(well).set(0, well.b[0] | 1), f);
    // Read 1 fails (through C, refused, with words), comes back 3 bytes short, overfills, or hands other bytes.
    writeSource(corpus, kind + "-fails-" + name, controlBlock(well).set(0, well.b[0] | 1 | 4).set(2, 1).set(3, 0x11), f);
    writeSource(corpus, kind + "-short-" + name, controlBlock(well).set(0, well.b[0] | 8).set(4, 1).set(12, 2), f);
    writeSource(corpus, kind + "-over-" + name, controlBlock(well).set(0, well.b[0] | 1 | 16).set(5, 1), f);
    writeSource(corpus, kind + "-changes-" + name, controlBlock(well).set(0, well.b[0] | 32).set(6, 1), f);
    // Says 7 bytes more than it holds; ends 100 bytes before the end of its values.
    writeSource(corpus, kind + "-more-" + name, controlBlock(well).set(1, 4 | 8).set(10, 7), f);
    const std::uint64_t ends = reach > 100 ? reach - 100 : 0;
    writeSource(corpus, kind + "-ends-" + name,
                controlBlock(well).set(0, well.b[0] | 2).set(7, ends & 0xff).set(8, ends >> 8 & 0xff).set(9, ends >> 16), f);
  };
  if (!outside.empty()) {
    file f = image;
    std::vector<std::pair<std::size_t, std::uint64_t>> moves;
    for (std::size_t k : outside) moves.push_back({k, pastFirst});
    variants("far", f, moveValues(f, *d, moves));
    if (outside.size() > 1) {
      file spread = image;
      variants("spread", spread, moveValues(spread, *d, {{outside.front(), pastFirst}, {outside.back(), pastPrefetch}}));
    }
  }
  // The directory in a later repeat: its table is read where it is, its values are in the first read.
  file far = image;
  const std::uint64_t start = d->big ? load64(far, 8, d->order) : load32(far, 4, d->order);
  const std::uint64_t moved = start + pastFirst * far.size();
  for (int b = 0, n = d->big ? 8 : 4; b < n; ++b)
    far[(d->big ? 8 : 4) + b] = static_cast<std::uint8_t>(moved >> (d->order == byteOrder::little ? 8 * b : 8 * (n - 1 - b)));
  variants("farDirectory", far, moved + far.size());
}

}  // namespace

// TIFFs that reach the structure's readers: a COG's layout block and its
// overview and mask directories, GDAL's nodata and metadata texts, bands of
// each kind; each also with the layout block lying and the chain looping.
void writeStructureSeeds(const std::string& corpus) {
  const std::string lines = "LAYOUT=IFDS_BEFORE_DATA\nBLOCK_ORDER=ROW_MAJOR\nKNOWN_INCOMPATIBLE_EDITION=NO\n";
  char head[64];
  std::snprintf(head, sizeof head, "GDAL_STRUCTURAL_METADATA_SIZE=%06zu bytes\n", lines.size());
  const std::string block = head + lines;
  const std::string xml = "<GDALMetadata><Item name=\"SCALE\" sample=\"0\" role=\"scale\">0.5</Item>"
                          "<Item name=\"UNITTYPE\" sample=\"1\" role=\"unittype\">m</Item></GDALMetadata>";
  const std::string nodata = "-9999";
  for (const bool lying : {false, true}) {
    for (const bool looping : {false, true}) {
      const auto entryBytes = [](std::size_t n) { return static_cast<std::uint32_t>(2 + 12 * n + 4); };
      const std::uint32_t first = 8 + static_cast<std::uint32_t>(block.size()), mainEntries = 12, subEntries = 6;
      const std::uint32_t second = first + entryBytes(mainEntries), third = second + entryBytes(subEntries);
      const std::uint32_t values = third + entryBytes(subEntries);
      const std::uint32_t data = lying ? 8 : values + 200;
      std::vector<std::uint8_t> b;
      const auto u16 = [&](unsigned v) { b.push_back(v & 0xFF), b.push_back(v >> 8 & 0xFF); };
      const auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
      const auto entry = [&](unsigned tag, unsigned type, std::uint32_t count, std::uint32_t value) {
        u16(tag), u16(type), u32(count), type == 3 && count == 1 ? (u16(value), u16(0)) : u32(value);
      };
      b.push_back('I'), b.push_back('I'), u16(42), u32(first);
      b.insert(b.end(), block.begin(), block.end());
      u16(mainEntries);
      entry(256, 3, 1, 64), entry(257, 3, 1, 48), entry(258, 3, 2, 16 | 16 << 16), entry(259, 3, 1, 8);
      entry(262, 3, 1, 1), entry(277, 3, 1, 2), entry(322, 3, 1, 16), entry(323, 3, 1, 16), entry(324, 4, 1, data);
      entry(339, 3, 2, 2 | 3 << 16), entry(42112, 2, static_cast<std::uint32_t>(xml.size() + 1), values);
      entry(42113, 2, static_cast<std::uint32_t>(nodata.size() + 1), values + static_cast<std::uint32_t>(xml.size() + 1));
      u32(second);
      for (const auto& [offset, subfile, next] : {std::tuple{second, 1u, third}, std::tuple{third, 5u, looping ? second : 0u}}) {
        u16(subEntries);
        entry(254, 4, 1, subfile), entry(256, 3, 1, 32), entry(257, 3, 1, 24), entry(322, 3, 1, 16);
        entry(323, 3, 1, 16), entry(324, 4, 1, data + offset);
        u32(next);
      }
      b.insert(b.end(), xml.begin(), xml.end());
      b.push_back(0);
      b.insert(b.end(), nodata.begin(), nodata.end());
      b.push_back(0);
      b.resize(values + 400, 0);
      write(corpus + "/structure" + (lying ? "-lying" : "") + (looping ? "-looping" : "") + ".tif", b);
    }
  }
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fuzzSeeds <TIFF corpus> <source corpus> <image>...\n");
    return 2;
  }
  const std::string tiffCorpus = argv[1], sourceCorpus = argv[2];
  writeStructureSeeds(tiffCorpus);
  for (int k = 3; k < argc; ++k) {
    const std::string path = argv[k];
    const std::string name = path.substr(path.find_last_of('/') + 1);
    std::ifstream in(path, std::ios::binary);
    const file image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    writeSource(sourceCorpus, "plain-" + name, {}, image);
    writeSource(sourceCorpus, "c-" + name, controlBlock().set(0, 1), image);
    const std::optional<directory> d = firstDirectory(image);
    if (!d) continue;
    writeFar(sourceCorpus, name, image);
    if (d->big) continue;
    for (const bool wide : {false, true}) {
      const std::string twin = (wide ? "big-long8-" : "big-") + name;
      const file big = bigTwin(*d, wide);
      write(tiffCorpus + "/" + twin, big);
      writeSource(sourceCorpus, "plain-" + twin, {}, big);
      writeFar(sourceCorpus, twin, big);
    }
  }
  return 0;
}
