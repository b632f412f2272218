/* The floor: what any tool of this kind cannot avoid for each path (status
 * query, open, one read of the first 4 KiB, close) and one line per file to an
 * output file. Usage: floor <output> <path>... */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  FILE* out = fopen(argv[1], "w");
  if (!out) return 1;
  static unsigned char buf[4096];
  for (int i = 2; i < argc; ++i) {
    struct stat st;
    long got = -1;
    if (stat(argv[i], &st) == 0) {
      int fd = open(argv[i], O_RDONLY);
      if (fd >= 0) {
        got = read(fd, buf, sizeof buf);
        close(fd);
      }
    }
    fprintf(out, "%s %ld %u\n", argv[i], got, got > 0 ? buf[0] : 0u);
  }
  return fclose(out) == 0 ? 0 : 1;
}
