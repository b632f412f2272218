/* Prints everything the library reads of each image named on the command
 * line, doubles as the hex of their bits, one line an image: two builds of
 * the library (the Linux one, the DLL under Wine) give the same lines for the
 * same files. Error texts and a world file's open failures are the system's
 * words, which differ, so only their codes are printed. With --bigtiff first,
 * reads with MARVOLAN_FLAG_BIGTIFF, so a BigTIFF's lines can be held to its
 * classic twin's; without it, as callers before 2.7 read. */
#include <stdio.h>
#include <string.h>

#include "marvolan.h"

static void bits(double v) {
  unsigned char b[8];
  int k;
  memcpy(b, &v, 8);
  putchar(' ');
  for (k = 7; k >= 0; --k) printf("%02x", b[k]);
}

static void numbers(const double* values, size_t count) {
  size_t k;
  printf(" [%lu", (unsigned long)count);
  for (k = 0; k < count; ++k) bits(values[k]);
  putchar(']');
}

int main(int argc, char** argv) {
  static const int fields[] = {MARVOLAN_TIE_POINT, MARVOLAN_PIXEL_SCALE, MARVOLAN_TRANSFORMATION, MARVOLAN_GEOKEYS,
                               MARVOLAN_WORLD_FILE};
  static const int crs[] = {MARVOLAN_CRS_PROJECTED, MARVOLAN_CRS_GEOGRAPHIC, MARVOLAN_CRS_VERTICAL};
  const int bigTiff = argc > 1 && strcmp(argv[1], "--bigtiff") == 0;
  int i;
  for (i = bigTiff ? 2 : 1; i < argc; ++i) {
    marvolan_record* r = NULL;
    double t[6];
    const double* values = NULL;
    size_t k, count;
    int source;
    const int result = bigTiff ? marvolan_read_file_flags(argv[i], MARVOLAN_FLAG_WORLD_FILE | MARVOLAN_FLAG_BIGTIFF, &r)
                               : marvolan_read_file_with(argv[i], MARVOLAN_WITH_WORLD_FILE, &r);
    if (result != MARVOLAN_OK) {
      printf("%s refused\n", argv[i]);
      continue;
    }
    printf("%s found %d error %d", argv[i], marvolan_found(r), marvolan_read_error(r));
    for (k = 0; k < sizeof fields / sizeof fields[0]; ++k) {
      const char* reason = "";
      const int state = marvolan_field_state(r, fields[k], &reason);
      printf(" | field %d %d %s", fields[k], state, fields[k] == MARVOLAN_WORLD_FILE ? "" : reason);
    }
    for (k = 0; k < 3; ++k) {
      count = marvolan_numbers(r, k == 2 ? MARVOLAN_TRANSFORMATION : (int)k, &values);
      numbers(values, count);
    }
    source = marvolan_transform(r, t);
    printf(" | transform %d", source);
    if (source != MARVOLAN_TRANSFORM_NONE) numbers(t, 6);
    printf(" | model %d raster %d", marvolan_model_type(r), marvolan_raster_type(r));
    for (k = 0; k < 3; ++k) {
      int code = 0;
      const int kind = marvolan_crs(r, crs[k], &code);
      printf(" crs %d %d", kind, code);
    }
    printf(" | world %s |", marvolan_world_file(r));
    for (k = 0; k < marvolan_geokey_count(r); ++k) {
      int type = 0;
      size_t keyCount = 0;
      const char* reason = "";
      const char* text;
      const int id = marvolan_geokey(r, k, &type, &keyCount, &reason);
      printf(" key %d %d %lu %s", id, type, (unsigned long)keyCount, reason);
      text = marvolan_geokey_text(r, k);
      if (text) printf(" \"%s\"", text);
      count = marvolan_geokey_numbers(r, k, &values);
      numbers(values, count);
    }
    putchar('\n');
    marvolan_free_record(r);
  }
  return 0;
}
