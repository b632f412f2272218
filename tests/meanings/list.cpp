// Every value of each meaning the readers give, as the C interface's code,
// the JSON report's token and the C text for the code, one per line:
//   <meaning> TAB <C code> TAB <JSON token> TAB <C text>
// A CRS is listed once for each kind, with a code of that kind. The agree
// script holds the Python package's translation to these lines.
#include <cstdio>
#include <string>

#include "jsonEntry.h"
#include "library/codes.h"

namespace {

void line(const char* meaning, int code, std::string_view token, const char* text) {
  std::printf("%s\t%d\t%.*s\t%s\n", meaning, code, static_cast<int>(token.size()), token.data(), text);
}

// Each enum's values run from 0 to its last, which names it here: a value
// added after the last must move the bound, and the switch in each
// translation warns of a value it does not name.
template <class meaning>
void each(meaning last, auto show) {
  for (int v = 0; v <= static_cast<int>(last); ++v) show(static_cast<meaning>(v));
}

}  // namespace

int main() {
  each(readError::bigTiff, [](readError e) {
    line("readError", codeOf(e), jsonToken(e), marvolan_read_error_text(codeOf(e)));
  });
  each(fieldState::unreadable, [](fieldState s) {
    line("fieldState", codeOf(s), jsonToken(s), marvolan_field_state_text(codeOf(s)));
  });
  each(transformSource::worldFile, [](transformSource s) {
    line("transformSource", codeOf(s), jsonToken(s), marvolan_transform_source_text(codeOf(s)));
  });
  each(keyType::text, [](keyType t) { line("keyType", codeOf(t), jsonToken(t), marvolan_geokey_type_text(codeOf(t))); });
  each(rasterType::point, [](rasterType t) {
    line("rasterType", codeOf(t), jsonToken(t), marvolan_raster_type_text(codeOf(t)));
  });
  each(dataType::other, [](dataType t) {
    line("dataType", codeOf(t), jsonToken(t), marvolan_data_type_text(codeOf(t)));
  });
  each(directoryKind::page, [](directoryKind k) {
    line("directoryKind", codeOf(k), jsonToken(k), marvolan_directory_kind_text(codeOf(k)));
  });
  each(blockKind::tiles, [](blockKind k) {
    // The blocks' kind has no text function: marvolan_value_text gives its word, the JSON's without quotes.
    const std::string_view token = jsonToken(k);
    const std::string word(token.substr(1, token.size() - 2));
    line("blockKind", codeOf(k), token, word.c_str());
  });
  each(crsKind::userDefined, [](crsKind k) {
    const std::uint16_t code = k == crsKind::none ? 0 : k == crsKind::epsg ? 4326 : userDefinedCode;
    const std::string token = jsonToken(crsValue{k, code});
    std::printf("crs\t%d %u\t%s\t%s\n", codeOf(k), code, token.c_str(), marvolan_crs_kind_text(codeOf(k)));
  });
  return 0;
}
