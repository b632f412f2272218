// GDAL_METADATA: the little XML GDAL writes, a GDALMetadata element of Item
// elements, each a text with its name and attributes. Only that is read, in
// one pass and one level of nesting, so a text of any size or depth costs
// its length and no more.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "readers/structure.h"

namespace {

class xmlReader {
 public:
  explicit xmlReader(std::string_view text) : s_(text) {}

  bool done() const { return at_ >= s_.size(); }
  void skipBlanks() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
  }
  bool take(std::string_view word) {
    if (s_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  bool startsWith(std::string_view word) const { return s_.substr(at_, word.size()) == word; }

  // A name of letters, digits, '_', '-', ':' and '.'.
  std::string_view name() {
    const std::size_t from = at_;
    while (at_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[at_])) || s_[at_] == '_' ||
                               s_[at_] == '-' || s_[at_] == ':' || s_[at_] == '.'))
      ++at_;
    return s_.substr(from, at_ - from);
  }

  // Attributes up to the tag's end: name="value" pairs, handed to take;
  // returns whether the tag closed itself ("/>"), or why it is not XML.
  template <class takeAttribute>
  std::string attributes(bool& empty, takeAttribute takeOne) {
    for (;;) {
      skipBlanks();
      if (take("/>")) return empty = true, "";
      if (take(">")) return empty = false, "";
      const std::string_view key = name();
      if (key.empty()) return "a tag that does not close";
      skipBlanks();
      if (!take("=")) return "an attribute without a value";
      skipBlanks();
      if (done() || (s_[at_] != '"' && s_[at_] != '\'')) return "an attribute whose value is not quoted";
      const char quote = s_[at_++];
      const std::size_t end = s_.find(quote, at_);
      if (end == std::string_view::npos) return "an attribute whose quote does not close";
      std::string value;
      if (!unescape(s_.substr(at_, end - at_), value)) return "an attribute with an entity XML does not name";
      takeOne(key, value);
      at_ = end + 1;
    }
  }

  // The text up to the next '<'.
  std::string_view text() {
    const std::size_t end = std::min(s_.find('<', at_), s_.size());
    const std::string_view t = s_.substr(at_, end - at_);
    at_ = end;
    return t;
  }

  // XML's five entities and character references; false for another.
  static bool unescape(std::string_view in, std::string& out) {
    out.clear();
    for (std::size_t k = 0; k < in.size(); ++k) {
      if (in[k] != '&') {
        out.push_back(in[k]);
        continue;
      }
      const std::size_t end = in.find(';', k);
      if (end == std::string_view::npos) return false;
      const std::string_view entity = in.substr(k + 1, end - k - 1);
      if (entity == "amp") out.push_back('&');
      else if (entity == "lt") out.push_back('<');
      else if (entity == "gt") out.push_back('>');
      else if (entity == "quot") out.push_back('"');
      else if (entity == "apos") out.push_back('\'');
      else if (entity.size() > 1 && entity[0] == '#') {
        const bool hex = entity[1] == 'x';
        std::uint32_t code = 0;
        const std::string_view digits = entity.substr(hex ? 2 : 1);
        const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
        if (digits.empty() || r.ptr != digits.data() + digits.size() || code == 0 || code > 0x10FFFF) return false;
        appendUtf8(out, code);
      } else {
        return false;
      }
      k = end;
    }
    return true;
  }

 private:
  static void appendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | c >> 12));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | c >> 18));
      out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

// An Item's value: GDAL escapes it once before its XML writer escapes it
// again, so it is unescaped twice; a second pass that meets a lone "&" keeps
// the first's text, as a writer that escapes once means it.
std::string itemValue(std::string_view raw, bool& ok) {
  std::string once, twice;
  ok = xmlReader::unescape(raw, once);
  if (!ok) return "";
  return xmlReader::unescape(once, twice) ? twice : once;
}

std::optional<double> numberOf(std::string_view text) { return nodataNumber(text); }

}  // namespace

std::string readGdalMetadata(std::string_view xml, std::vector<bandInfo>& bands) {
  const std::string notGdal = "it is not the XML GDAL writes: ";
  xmlReader r(xml);
  r.skipBlanks();
  if (r.take("<?xml")) {
    const std::size_t end = xml.find("?>");
    if (end == std::string_view::npos) return notGdal + "a declaration that does not close";
    r = xmlReader(xml.substr(end + 2));
    r.skipBlanks();
  }
  if (!r.take("<GDALMetadata")) return notGdal + "it does not start with <GDALMetadata>";
  bool empty = false;
  if (std::string why = r.attributes(empty, [](std::string_view, const std::string&) {}); !why.empty())
    return notGdal + why;
  while (!empty) {
    r.skipBlanks();
    if (r.take("</GDALMetadata>")) break;
    if (r.done()) return notGdal + "<GDALMetadata> does not close";
    if (!r.take("<Item")) return notGdal + "an element other than Item in GDALMetadata";
    std::string role, sample;
    bool itemEmpty = false;
    std::string why = r.attributes(itemEmpty, [&](std::string_view key, const std::string& value) {
      if (key == "role") role = value;
      if (key == "sample") sample = value;
    });
    if (!why.empty()) return notGdal + why;
    std::string_view raw;
    if (!itemEmpty) {
      raw = r.text();
      if (!r.take("</Item>"))
        return notGdal + (r.done() ? "an Item that does not close" : "an Item holds an element, deeper than GDAL writes");
    }
    if (sample.empty() || role.empty()) continue;  // the dataset's own items
    std::size_t band = 0;
    if (std::from_chars(sample.data(), sample.data() + sample.size(), band).ptr != sample.data() + sample.size())
      return notGdal + "an Item's sample \"" + sample + "\" is no band number";
    bool ok = true;
    const std::string value = itemValue(raw, ok);
    if (!ok) return notGdal + "an Item with an entity XML does not name";
    if (band >= bands.size()) continue;  // GDAL passes over an item for a band the image lacks
    bandInfo& b = bands[band];
    if (role == "scale" || role == "offset") {
      const std::optional<double> number = numberOf(value);
      if (!number) return "band " + std::to_string(band + 1) + "'s " + role + " is no number";
      (role == "scale" ? b.scale : b.offset) = *number;
    } else if (role == "unittype") {
      b.unit = value;
    } else if (role == "description") {
      b.description = value;
    }
  }
  r.skipBlanks();
  if (!r.done()) return notGdal + "text after </GDALMetadata>";
  return "";
}
