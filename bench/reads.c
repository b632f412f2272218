/* reads.c: how many reads, and how many bytes, the library asks a source for
 * to read an image's georeferencing, over local files; and whether what it
 * reads through the source is what it reads from the path.
 *
 * Each path is read twice with MARVOLAN_FLAG_GEOREFERENCING |
 * MARVOLAN_FLAG_BIGTIFF (and with -s MARVOLAN_FLAG_STRUCTURE): through marvolan_read_source, with a source that
 * counts its calls and the bytes it hands over (pread on the open file), and
 * through marvolan_read_file_flags. The two records' JSON entries, with the
 * path as name, must be the same bytes; a path where they are not is printed.
 * The figures are what a remote reader pays per image: one read is one HTTP
 * range request.
 *
 * Build (from the repository, after building build/bench's static library,
 * see docs/contributing.md):
 *   gcc -std=c99 -O2 -Wall -Iinclude bench/reads.c build/bench/libmarvolan.a -lstdc++ -lm -o /tmp/reads
 * Usage: /tmp/reads [-v] [-s] [-l LIST] [PATH...]   (LIST: one path a line; -v: one line per image;
 *        -s: the structure too, MARVOLAN_FLAG_STRUCTURE, which must cost no read more)
 */
#define _XOPEN_SOURCE 700
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "marvolan.h"

typedef struct {
  int fd;
  unsigned long reads;
  unsigned long long bytes;
  char reason[256];
} counted;

static int readAt(void* context, marvolan_uint64 offset, void* buffer, size_t size, size_t* got,
                  const char** reason) {
  counted* c = (counted*)context;
  size_t have = 0;
  c->reads++;
  /* pread may give fewer bytes than asked for short of the end: the library
   * takes a short answer for the end of the source, so ask until it is one. */
  while (have < size) {
    ssize_t n = pread(c->fd, (char*)buffer + have, size - have, (off_t)(offset + have));
    if (n < 0) {
      if (errno == EINTR) continue;
      snprintf(c->reason, sizeof c->reason, "%s", strerror(errno));
      *reason = c->reason;
      return MARVOLAN_READ_SYSTEM;
    }
    if (n == 0) break;
    have += (size_t)n;
  }
  *got = have;
  c->bytes += have;
  return MARVOLAN_READ_OK;
}

static int sizeOf(void* context, marvolan_uint64* size) {
  struct stat st;
  if (fstat(((counted*)context)->fd, &st) != 0) return 0;
  *size = (marvolan_uint64)st.st_size;
  return 1;
}

typedef struct {
  unsigned long reads;
  unsigned long long bytes;
} figure;

static int byReads(const void* a, const void* b) {
  unsigned long x = ((const figure*)a)->reads, y = ((const figure*)b)->reads;
  return x < y ? -1 : x > y;
}

static int byBytes(const void* a, const void* b) {
  unsigned long long x = ((const figure*)a)->bytes, y = ((const figure*)b)->bytes;
  return x < y ? -1 : x > y;
}

/* The nearest-rank percentile of n sorted figures. */
static size_t rankOf(size_t n, double p) {
  size_t k = (size_t)(p * (double)n + 0.999999);
  return k == 0 ? 0 : k - 1;
}

static char** paths;
static size_t pathCount, pathRoom;

static void addPath(const char* path) {
  if (pathCount == pathRoom) {
    pathRoom = pathRoom ? pathRoom * 2 : 1024;
    paths = (char**)realloc(paths, pathRoom * sizeof *paths);
    if (!paths) exit(3);
  }
  paths[pathCount] = strdup(path);
  if (!paths[pathCount]) exit(3);
  pathCount++;
}

static int readList(const char* list) {
  char line[8192];
  FILE* f = strcmp(list, "-") == 0 ? stdin : fopen(list, "r");
  if (!f) {
    fprintf(stderr, "reads: cannot open %s: %s\n", list, strerror(errno));
    return 0;
  }
  while (fgets(line, sizeof line, f)) {
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
    if (n > 0) addPath(line);
  }
  if (f != stdin) fclose(f);
  return 1;
}

int main(int argc, char** argv) {
  unsigned flags = MARVOLAN_FLAG_GEOREFERENCING | MARVOLAN_FLAG_BIGTIFF;
  int verbose = 0, i;
  size_t k, n = 0, one = 0, mismatches = 0, failures = 0;
  unsigned long long totalReads = 0;
  figure* figures;
  for (i = 1; i < argc; i++) {
    if (strcmp(argv[i], "-l") == 0 && i + 1 < argc) {
      if (!readList(argv[++i])) return 2;
    } else if (strcmp(argv[i], "-v") == 0) {
      verbose = 1;
    } else if (strcmp(argv[i], "-s") == 0) {
      flags |= MARVOLAN_FLAG_STRUCTURE;
    } else {
      addPath(argv[i]);
    }
  }
  if (pathCount == 0) {
    fprintf(stderr, "usage: reads [-v] [-s] [-l LIST] [PATH...]\n");
    return 2;
  }
  if (marvolan_version_number() < 20700) {
    fprintf(stderr, "reads: library %s has no marvolan_read_source (2.7)\n", marvolan_version());
    return 2;
  }
  figures = (figure*)calloc(pathCount, sizeof *figures);
  if (!figures) return 3;
  for (k = 0; k < pathCount; k++) {
    counted c;
    marvolan_source source;
    marvolan_record *viaSource = NULL, *viaPath = NULL;
    char *a = NULL, *b = NULL;
    size_t aSize = 0, bSize = 0;
    memset(&c, 0, sizeof c);
    c.fd = open(paths[k], O_RDONLY);
    if (c.fd < 0) {
      /* A path that names nothing has no source to count; the path's own
       * record says so, and it is not an image either way. */
      fprintf(stderr, "reads: cannot open %s: %s\n", paths[k], strerror(errno));
      failures++;
      continue;
    }
    source.read = readAt;
    source.size = sizeOf;
    source.context = &c;
    if (marvolan_read_source(&source, paths[k], flags, &viaSource) != MARVOLAN_OK ||
        marvolan_read_file_flags(paths[k], flags, &viaPath) != MARVOLAN_OK ||
        marvolan_json_entry(paths[k], viaSource, &a, &aSize) != MARVOLAN_OK ||
        marvolan_json_entry(paths[k], viaPath, &b, &bSize) != MARVOLAN_OK) {
      fprintf(stderr, "reads: the library refused %s\n", paths[k]);
      failures++;
    } else if (aSize != bSize || memcmp(a, b, aSize) != 0) {
      mismatches++;
      printf("mismatch %s\n  source: %s\n  path:   %s\n", paths[k], a, b);
    }
    close(c.fd);
    figures[n].reads = c.reads;
    figures[n].bytes = c.bytes;
    n++;
    totalReads += c.reads;
    if (c.reads == 1) one++;
    if (verbose) printf("%lu\t%llu\t%s\n", c.reads, c.bytes, paths[k]);
    marvolan_free(a);
    marvolan_free(b);
    marvolan_free_record(viaSource);
    marvolan_free_record(viaPath);
  }
  if (n == 0) {
    printf("images 0\n");
    return 1;
  }
  qsort(figures, n, sizeof *figures, byReads);
  printf("images %zu\nin one read %.1f%%\nmean reads %.3f\nmax reads %lu\n", n, 100.0 * (double)one / (double)n,
         (double)totalReads / (double)n, figures[n - 1].reads);
  qsort(figures, n, sizeof *figures, byBytes);
  printf("bytes median %llu\nbytes p90 %llu\nbytes p99 %llu\nmismatches %zu\n", figures[rankOf(n, 0.5)].bytes,
         figures[rankOf(n, 0.9)].bytes, figures[rankOf(n, 0.99)].bytes, mismatches);
  if (failures) printf("not read %zu\n", failures);
  return mismatches || failures ? 1 : 0;
}
