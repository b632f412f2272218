/* In-process reading through libmarvolan, timed, against a floor that does
 * only what any reader must: a status query, an open, one read and a close
 * per path. The one read is as large as the library's first read of the
 * file's kind (16 KiB of a TIFF, 64 KiB of a JPEG, 4 KiB of a PNG, or the
 * whole file where smaller), which holds the headers of nearly every file,
 * so the floor costs what the system's side of reading costs and the rest is
 * the library's own.
 *
 *     library <paths-file> [rounds]
 *
 * The floor, the library from files, from memory, from files with the
 * georeferencing (the transform and the CRS asked for) and with the world
 * file looked for besides take turns,
 * round after round, so that a machine that slows down or speeds up meets
 * them all alike. Prints a line for each: the median over the rounds of the
 * time per image in microseconds, and the peak resident memory in KiB after
 * its first round and after all of them (a loop that held on to records would
 * grow between the two). The memory rows hold every file in memory first. */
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

enum { floorMode, fileMode, memoryMode, geoMode, worldMode, modes };

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const int rounds = argc > 2 ? atoi(argv[2]) : 5;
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

  unsigned char** bytes = calloc(count, sizeof *bytes);
  size_t* sizes = calloc(count, sizeof *sizes);
  for (size_t i = 0; i < count; ++i) {
    FILE* f = fopen(paths[i], "rb");
    struct stat st;
    if (!f || stat(paths[i], &st) != 0) return 1;
    sizes[i] = (size_t)st.st_size;
    bytes[i] = malloc(sizes[i] ? sizes[i] : 1);
    if (fread(bytes[i], 1, sizes[i], f) != sizes[i]) return 1;
    fclose(f);
  }

  double* took[modes];
  long firstPeak[modes] = {0};
  for (int m = 0; m < modes; ++m) took[m] = calloc((size_t)rounds, sizeof(double));
  unsigned long sum = 0;
  static unsigned char buf[64 * 1024];
  // The first read's size for the paths' kind, as the library asks it.
  const char* dot = count ? strrchr(paths[0], '.') : NULL;
  const size_t firstRead = dot && (strcmp(dot, ".jpg") == 0 || strcmp(dot, ".jpeg") == 0) ? 64 * 1024
                           : dot && strcmp(dot, ".png") == 0                              ? 4096
                                                                                          : 16 * 1024;
  for (int r = 0; r < rounds; ++r)
    for (int m = 0; m < modes; ++m) {
      const double start = now();
      for (size_t i = 0; i < count; ++i) {
        if (m == floorMode) {
          struct stat st;
          if (stat(paths[i], &st) == 0) {
            const int fd = open(paths[i], O_RDONLY);
            if (fd >= 0) {
              sum += (unsigned long)read(fd, buf, firstRead) + buf[0];
              close(fd);
            }
          }
          continue;
        }
        marvolan_record* record = NULL;
        const int result =
            m == fileMode     ? marvolan_read_file(paths[i], &record)
            : m == memoryMode ? marvolan_read_memory(bytes[i], sizes[i], paths[i], &record)
                              : marvolan_read_file_with(paths[i],
                                                        m == geoMode ? MARVOLAN_WITH_GEOREFERENCING
                                                                     : MARVOLAN_WITH_WORLD_FILE,
                                                        &record);
        if (result != MARVOLAN_OK) return 1;
        sum += strlen(marvolan_text(record, MARVOLAN_WIDTH));
        if (m >= geoMode) {
          double t[6];
          int code = 0;
          sum += (unsigned long)marvolan_transform(record, t) + marvolan_crs(record, MARVOLAN_CRS_PROJECTED, &code);
        }
        marvolan_free_record(record);
      }
      took[m][r] = (now() - start) / (double)count * 1e6;
      if (r == 0) firstPeak[m] = peakKiB();
    }
  static const char* const names[] = {"floor", "file", "memory", "georeferencing", "world-file"};
  for (int m = 0; m < modes; ++m) {
    qsort(took[m], (size_t)rounds, sizeof(double), byTime);
    printf("%s %.3f %ld %ld\n", names[m], took[m][rounds / 2], firstPeak[m], peakKiB());
  }
  return sum == 42 ? 3 : 0;
}
