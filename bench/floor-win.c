/* The floor under Wine: what any Windows tool of this kind cannot avoid for
 * each path (status query, open, one read of the first 4 KiB, close) and one
 * line per file to an output file, built like marvolan.exe (mingw-w64, static,
 * GUI subsystem), so that only kernel32 and msvcrt are loaded.
 * Usage: floor.exe <output> <path>... */
#include <windows.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  FILE* out = fopen(argv[1], "w");
  if (!out) return 1;
  static unsigned char buf[4096];
  for (int i = 2; i < argc; ++i) {
    WIN32_FILE_ATTRIBUTE_DATA st;
    long got = -1;
    if (GetFileAttributesExA(argv[i], GetFileExInfoStandard, &st)) {
      HANDLE h = CreateFileA(argv[i], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
      if (h != INVALID_HANDLE_VALUE) {
        DWORD n = 0;
        if (ReadFile(h, buf, sizeof buf, &n, NULL)) got = (long)n;
        CloseHandle(h);
      }
    }
    fprintf(out, "%s %ld %u\n", argv[i], got, got > 0 ? buf[0] : 0u);
  }
  return fclose(out) == 0 ? 0 : 1;
}
