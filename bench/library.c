/* In-process reading through libmarvolan, timed, against a floor that does
 * only what any reader must: a status query, an open, one read of the first
 * 4 KiB and a close per path.
 *
 *     library <paths-file> floor|file|memory [rounds]
 *
 * Prints the median over the rounds of the time per image in microseconds,
 * and the peak resident memory in KiB after the first round and after all of
 * them (a loop that held on to records would grow between the two). */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "marvolan.h"

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static long peakKiB(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

static int byTime(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* mode = argv[2];
  const int rounds = argc > 3 ? atoi(argv[3]) : 5;
  FILE* list = fopen(argv[1], "r");
  if (!list) return 1;
  char** paths = NULL;
  size_t count = 0, capacity = 0;
  char line[4096];
  while (fgets(line, sizeof line, list)) {
    line[strcspn(line, "\n")] = 0;
    if (count == capacity) paths = realloc(paths, (capacity = capacity ? 2 * capacity : 1024) * sizeof *paths);
    paths[count++] = strdup(line);
  }
  fclose(list);

  /* For the memory rows: every file read in first, outside the clock. */
  unsigned char** bytes = calloc(count, sizeof *bytes);
  size_t* sizes = calloc(count, sizeof *sizes);
  if (strcmp(mode, "memory") == 0)
    for (size_t i = 0; i < count; ++i) {
      FILE* f = fopen(paths[i], "rb");
      struct stat st;
      if (!f || stat(paths[i], &st) != 0) return 1;
      sizes[i] = (size_t)st.st_size;
      bytes[i] = malloc(sizes[i] ? sizes[i] : 1);
      if (fread(bytes[i], 1, sizes[i], f) != sizes[i]) return 1;
      fclose(f);
    }

  double* took = calloc((size_t)rounds, sizeof *took);
  long firstPeak = 0;
  unsigned long sum = 0;
  static unsigned char buf[4096];
  for (int r = 0; r < rounds; ++r) {
    const double start = now();
    for (size_t i = 0; i < count; ++i) {
      if (strcmp(mode, "floor") == 0) {
        struct stat st;
        if (stat(paths[i], &st) == 0) {
          const int fd = open(paths[i], O_RDONLY);
          if (fd >= 0) {
            sum += (unsigned long)read(fd, buf, sizeof buf) + buf[0];
            close(fd);
          }
        }
        continue;
      }
      marvolan_record* record = NULL;
      const int result = strcmp(mode, "file") == 0 ? marvolan_read_file(paths[i], &record)
                                                   : marvolan_read_memory(bytes[i], sizes[i], paths[i], &record);
      if (result != MARVOLAN_OK) return 1;
      sum += strlen(marvolan_text(record, MARVOLAN_WIDTH));
      marvolan_free_record(record);
    }
    took[r] = (now() - start) / (double)count * 1e6;
    if (r == 0) firstPeak = peakKiB();
  }
  qsort(took, (size_t)rounds, sizeof *took, byTime);
  printf("%.3f %ld %ld %lu\n", took[rounds / 2], firstPeak, peakKiB(), sum % 10);
  return 0;
}
