// Test helper for Windows: holds a file open without delete sharing, the way a
// report reader that is slow to let go does, then closes it.
// Usage: holdFile <file> <milliseconds> <ready-file> [<after-file>]
//        holdFile <file> until <ready-file> <release-file>
// With after-file, the milliseconds count from the moment that file has bytes
// in it (a run's finished temporary report), at most a minute after the hold.
// With until, the hold ends once release-file exists, at most two minutes on.
#include <windows.h>

#include <cwchar>

namespace {
bool hasBytes(const wchar_t* path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return GetFileAttributesExW(path, GetFileExInfoStandard, &data) && (data.nFileSizeLow || data.nFileSizeHigh);
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4 && argc != 5) return 2;
  const HANDLE h = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  // Tell the test the file is held before the clock starts.
  const HANDLE ready = CreateFileW(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
  if (std::wcscmp(argv[2], L"until") == 0) {
    if (argc != 5) return 2;
    for (int waited = 0; GetFileAttributesW(argv[4]) == INVALID_FILE_ATTRIBUTES && waited < 120000; waited += 10)
      Sleep(10);
    CloseHandle(h);
    return 0;
  }
  for (int waited = 0; argc == 5 && !hasBytes(argv[4]) && waited < 60000; waited += 10) Sleep(10);
  Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
  CloseHandle(h);
  return 0;
}
