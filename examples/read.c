/* Reads images with libmarvolan, in process, and writes for each the report
 * entry marvolan.exe would write for it; with -n first, the tie point and
 * pixel scale as the file holds them instead, at full precision.
 *
 *     read [-n] IMAGE...
 */
#include <stdio.h>
#include <string.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "marvolan.h"

static void printNumbers(const char* path, const marvolan_record* record) {
  static const int fields[] = {MARVOLAN_TIE_POINT, MARVOLAN_PIXEL_SCALE};
  static const char* const names[] = {"tie point", "pixel scale"};
  unsigned long width = 0, height = 0;
  size_t f, k;
  printf("%s\n", path);
  for (f = 0; f < 2; ++f) {
    const double* values = NULL;
    const size_t count = marvolan_numbers(record, fields[f], &values);
    printf("  %s:", names[f]);
    for (k = 0; k < count; ++k) printf(" %.17g", values[k]);
    printf("\n");
  }
  if (marvolan_size(record, MARVOLAN_WIDTH, &width) && marvolan_size(record, MARVOLAN_HEIGHT, &height))
    printf("  size: %lu x %lu\n", width, height);
}

int main(int argc, char** argv) {
  int numbers = argc > 1 && strcmp(argv[1], "-n") == 0;
  int i;
#ifdef _WIN32
  /* The entry's bytes as they are: its CR LF must not become CR CR LF. */
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  for (i = 1 + numbers; i < argc; ++i) {
    marvolan_record* record = NULL;
    char* entry = NULL;
    size_t size = 0;
    if (marvolan_read_file(argv[i], &record) != MARVOLAN_OK) {
      fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    if (numbers) {
      printNumbers(argv[i], record);
    } else if (marvolan_report_entry(argv[i], record, &entry, &size) == MARVOLAN_OK) {
      fwrite(entry, 1, size, stdout);
      marvolan_free(entry);
    }
    marvolan_free_record(record);
  }
  return 0;
}
