// Test helper for Windows: starts marvolan.exe with raw command lines, as a
// Windows caller does with CreateProcessW, and checks that the report names
// exactly the paths the system's CommandLineToArgvW finds in each line, in
// order, or that the run ends with code 4 when one of them holds a quote or
// a tab. Prints each mismatch and a closing count.
// Usage: rawLines <marvolan.exe> <empty working folder> <lines>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<std::wstring> systemSplit(const std::wstring& line) {
  int count = 0;
  wchar_t** words = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> out(words, words + count);
  LocalFree(words);
  return out;
}

std::string ascii(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// The path lines of a report, entry by entry.
std::vector<std::string> pathLines(const std::string& report) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < report.size();) {
    const std::size_t end = report.find("\r\n", at);
    if (end == std::string::npos) break;
    lines.push_back(report.substr(at, end - at));
    at = end + 2;
  }
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    paths.push_back(lines[i]);
    if (i + 1 < lines.size() && lines[i + 1] == "? File not found") {
      ++i;
      continue;
    }
    while (i + 1 < lines.size() && !lines[i + 1].empty()) ++i;  // the fields, up to the empty line
    ++i;
  }
  return paths;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 2;
  const std::wstring exe = argv[1], folder = argv[2];
  const int count = _wtoi(argv[3]);
  const std::wstring report = L"C:\\temp\\marvolanmetadata.txt";
  std::mt19937 random(4242);  // the same lines every run
  const wchar_t* pieces[] = {L" ", L"\t", L"\"", L"\\", L"a", L"b", L"\"\"", L"\\\\"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1), length(1, 16);
  int passed = 0, failed = 0;
  for (int i = 0; i < count; ++i) {
    std::wstring rest;
    for (std::size_t n = length(random); n > 0; --n) rest += pieces[pick(random)];
    // A last plain word, so the list after -a is never empty (no dialog).
    std::wstring line = L"\"" + exe + L"\" -a " + rest + L" end";
    const std::vector<std::wstring> words = systemSplit(line);
    std::vector<std::string> expected;
    bool unfit = false;
    for (std::size_t k = 2; k < words.size(); ++k) {
      expected.push_back(ascii(words[k]));
      unfit |= words[k].find_first_of(L"\"\t") != std::wstring::npos;
    }
    DeleteFileW(report.c_str());
    // No standard handles: the runs' own lines would only get in the way of ours.
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &si, &pi)) {
      std::printf("line %d: cannot start (%lu)\n", i, GetLastError());
      ++failed;
      continue;
    }
    DWORD code = 255;
    if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) {
      TerminateProcess(pi.hProcess, 255);
      std::printf("line %d: no end after a minute\n", i);
    }
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    std::ifstream in(report.c_str(), std::ios::binary);
    const std::string placed{std::istreambuf_iterator<char>(in), {}};
    const bool ok = unfit ? code == 4 && !in.is_open() : code == 0 && pathLines(placed) == expected;
    if (ok) {
      ++passed;
      continue;
    }
    ++failed;
    std::printf("line %d: [%s] gave code %lu; expected %s:", i, ascii(line).c_str(), code, unfit ? "code 4" : "these paths");
    for (const std::string& e : expected) std::printf(" [%s]", e.c_str());
    std::printf("\n");
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
