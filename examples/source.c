/* An image read through a read function of the caller's own: here a file
 * read with stdio, counting the ranges the library asks for. The same shape
 * serves an object store, an HTTP server or a cache: read says how many
 * bytes it put at an offset, size says how long the whole is.
 *
 *     source image.tif [more images]
 */
#include <stdio.h>

#include <marvolan.h>

struct file {
  FILE* f;
  int reads;
};

static int readRange(void* context, marvolan_uint64 offset, void* buffer, size_t size, size_t* got,
                     const char** reason) {
  struct file* file = (struct file*)context;
  ++file->reads;
  /* A long is enough for this example's files; a real source takes the whole 64 bits. */
  if (fseek(file->f, (long)offset, SEEK_SET) != 0) {
    *reason = "cannot seek";
    return MARVOLAN_READ_SYSTEM;
  }
  *got = fread(buffer, 1, size, file->f);
  if (*got < size && ferror(file->f)) {
    *reason = "cannot read";
    return MARVOLAN_READ_SYSTEM;
  }
  return MARVOLAN_READ_OK;
}

static int sizeOf(void* context, marvolan_uint64* size) {
  struct file* file = (struct file*)context;
  long end;
  if (fseek(file->f, 0, SEEK_END) != 0 || (end = ftell(file->f)) < 0) return 0;
  *size = (marvolan_uint64)end;
  return 1;
}

int main(int argc, char** argv) {
  int i;
  for (i = 1; i < argc; ++i) {
    struct file file;
    marvolan_source source;
    marvolan_record* record = NULL;
    unsigned long width = 0, height = 0;
    int code = 0;
    file.reads = 0;
    file.f = fopen(argv[i], "rb");
    if (!file.f) {
      printf("%s: cannot open\n", argv[i]);
      continue;
    }
    source.read = readRange;
    source.size = sizeOf;
    source.context = &file;
    if (marvolan_read_source(&source, argv[i], MARVOLAN_FLAG_GEOREFERENCING | MARVOLAN_FLAG_BIGTIFF, &record) !=
        MARVOLAN_OK) {
      fclose(file.f);
      return 2;
    }
    fclose(file.f);
    if (marvolan_read_error(record) != MARVOLAN_READ_OK) {
      printf("%s: %s (%s)\n", argv[i], marvolan_text(record, MARVOLAN_ERROR),
             marvolan_read_error_text(marvolan_read_error(record)));
    } else {
      marvolan_size(record, MARVOLAN_WIDTH, &width);
      marvolan_size(record, MARVOLAN_HEIGHT, &height);
      marvolan_crs(record, MARVOLAN_CRS_PROJECTED, &code);
      printf("%s: %lu x %lu, projected CRS %d, %d read%s\n", argv[i], width, height, code, file.reads,
             file.reads == 1 ? "" : "s");
    }
    marvolan_free_record(record);
  }
  return 0;
}
