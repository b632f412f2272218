/* An image read without I/O: the program moves every byte itself and the
 * library only says which range it needs. Here the bytes come from a file
 * with stdio, handed over in two pieces, the second first, as a network
 * client's answers may come; an event loop or a multiplexed HTTP client
 * drives any number of readers the same way, one per image in flight.
 *
 *     reader image.tif [more images]
 */
#include <stdio.h>
#include <stdlib.h>

#include <marvolan.h>

/* Fetches [offset, offset + size) from f into a buffer of the caller's; how
 * many bytes came, which is fewer only where the file ends; -1 on failure. */
static long fetch(FILE* f, marvolan_uint64 offset, unsigned char* buffer, size_t size) {
  size_t got;
  /* A long is enough for this example's files; a real client takes the whole 64 bits. */
  if (fseek(f, (long)offset, SEEK_SET) != 0) return -1;
  got = fread(buffer, 1, size, f);
  if (got < size && ferror(f)) return -1;
  return (long)got;
}

/* The file's length, told to the reader as an HTTP answer's Content-Range would tell it. */
static int lengthOf(FILE* f, marvolan_uint64* length) {
  long end;
  if (fseek(f, 0, SEEK_END) != 0 || (end = ftell(f)) < 0) return 0;
  *length = (marvolan_uint64)end;
  return 1;
}

static int readOne(const char* path) {
  marvolan_reader* reader = NULL;
  marvolan_record* record = NULL;
  marvolan_uint64 offset, length;
  size_t size;
  unsigned long width = 0, height = 0;
  int code = 0, rounds = 0;
  FILE* f = fopen(path, "rb");
  if (!f) {
    printf("%s: cannot open\n", path);
    return 0;
  }
  if (marvolan_reader_new(path, MARVOLAN_FLAG_GEOREFERENCING | MARVOLAN_FLAG_BIGTIFF, &reader) != MARVOLAN_OK) {
    fclose(f);
    return 2;
  }
  while (marvolan_reader_next(reader, &offset, &size) == MARVOLAN_OK && size > 0) {
    unsigned char* buffer = (unsigned char*)malloc(size);
    long got = buffer ? fetch(f, offset, buffer, size) : -1;
    size_t half;
    ++rounds;
    if (lengthOf(f, &length)) marvolan_reader_length(reader, length);
    if (got < 0) {
      marvolan_reader_fail(reader, MARVOLAN_READ_SYSTEM, "cannot read");
    } else {
      half = (size_t)got / 2;
      marvolan_reader_give(reader, offset + half, buffer + half, (size_t)got - half);
      marvolan_reader_give(reader, offset, buffer, half);
    }
    free(buffer);
  }
  fclose(f);
  if (marvolan_reader_record(reader, &record) != MARVOLAN_OK) {
    marvolan_reader_free(reader);
    return 2;
  }
  marvolan_reader_free(reader);
  if (marvolan_read_error(record) != MARVOLAN_READ_OK) {
    printf("%s: %s (%s)\n", path, marvolan_text(record, MARVOLAN_ERROR),
           marvolan_read_error_text(marvolan_read_error(record)));
  } else {
    marvolan_size(record, MARVOLAN_WIDTH, &width);
    marvolan_size(record, MARVOLAN_HEIGHT, &height);
    marvolan_crs(record, MARVOLAN_CRS_PROJECTED, &code);
    printf("%s: %lu x %lu, projected CRS %d, %d range%s\n", path, width, height, code, rounds, rounds == 1 ? "" : "s");
  }
  marvolan_free_record(record);
  return 0;
}

int main(int argc, char** argv) {
  int i, failed;
  for (i = 1; i < argc; ++i)
    if ((failed = readOne(argv[i])) != 0) return failed;
  return 0;
}
