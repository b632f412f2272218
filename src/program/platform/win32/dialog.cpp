// The open-file dialog and the message box on Windows.
#include <shobjidl.h>

#include <cstdio>
#include <cwchar>

#include "platform/failure.h"
#include "program/platform/platform.h"
#include "platform/win32/system.h"
#include "program/platform/win32/seams.h"

namespace platform {

using win32::toUtf8;
using win32::toWide;
using win32::describeCode;
using win32::systemReason;

namespace {

// The COM functions the dialog needs, from ole32 loaded when the dialog opens:
// linked in, ole32 would load itself and the GUI libraries it needs into every
// run, though most runs never show a dialog.
struct comFunctions {
  decltype(&CoInitializeEx) initialize = nullptr;
  decltype(&CoUninitialize) uninitialize = nullptr;
  decltype(&CoCreateInstance) createInstance = nullptr;
  decltype(&CoTaskMemFree) taskMemFree = nullptr;
};

template <class function>
bool find(HMODULE module, const char* name, function& f) {
  f = reinterpret_cast<function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return f != nullptr;
}

failure loadCom(const std::wstring& library, comFunctions& com) {
  // Only from the system folder: never a library of that name that lies
  // beside the program or in the working folder.
  const std::string name = toUtf8(library.data(), library.size());
  const HMODULE module = LoadLibraryExW(library.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return describeCode("load", name, GetLastError());
  if (!find(module, "CoInitializeEx", com.initialize) || !find(module, "CoUninitialize", com.uninitialize) ||
      !find(module, "CoCreateInstance", com.createInstance) || !find(module, "CoTaskMemFree", com.taskMemFree))
    return describeCode("load", name, GetLastError());
  return {};
}

// The system's text for a COM failure, with the code itself, which is what
// tells the failures that share a text apart.
failure comFailure(const char* what, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return {what, "", systemReason(static_cast<DWORD>(hr)) + " (" + code + ")"};
}

template <class comObject>
struct released {
  comObject* p = nullptr;
  ~released() {
    if (p) p->Release();
  }
};

// Sets up the dialog: several files, existing ones only, one filter, the title.
failure configure(IFileOpenDialog& dialog, const std::string& title, const std::string& filterName,
                  const std::vector<std::string>& patterns) {
  std::wstring patternList;
  for (const std::string& p : patterns) patternList += (patternList.empty() ? L"" : L";") + toWide(p);
  const std::wstring name = toWide(filterName), wideTitle = toWide(title);
  const COMDLG_FILTERSPEC filter = {name.c_str(), patternList.c_str()};
  FILEOPENDIALOGOPTIONS options = 0;
  dialog.GetOptions(&options);
  HRESULT hr = dialog.SetOptions(options | FOS_ALLOWMULTISELECT | FOS_FILEMUSTEXIST | FOS_PATHMUSTEXIST |
                                 FOS_FORCEFILESYSTEM);
  if (SUCCEEDED(hr)) hr = dialog.SetFileTypes(1, &filter);
  if (SUCCEEDED(hr)) hr = dialog.SetTitle(wideTitle.c_str());
  return FAILED(hr) ? comFailure("set up the open-file dialog", hr) : failure{};
}

// The chosen files' full paths, in the dialog's order.
failure chosenPaths(IFileOpenDialog& dialog, const comFunctions& com, std::vector<std::string>& paths) {
  released<IShellItemArray> items;
  HRESULT hr = dialog.GetResults(&items.p);
  DWORD count = 0;
  if (SUCCEEDED(hr)) hr = items.p->GetCount(&count);
  for (DWORD i = 0; SUCCEEDED(hr) && i < count; ++i) {
    released<IShellItem> item;
    wchar_t* path = nullptr;
    if (SUCCEEDED(hr = items.p->GetItemAt(i, &item.p)) && SUCCEEDED(hr = item.p->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
      paths.push_back(toUtf8(path, wcslen(path)));
      com.taskMemFree(path);
    }
  }
  return FAILED(hr) ? comFailure("read the chosen files", hr) : failure{};
}

}  // namespace

selection selectImagesFrom(const std::wstring& comLibrary, const std::string& title, const std::string& filterName,
                           const std::vector<std::string>& patterns) {
  selection s;
  s.result = selection::outcome::failed;
  comFunctions com;
  if ((s.err = loadCom(comLibrary, com))) return s;
  if (const HRESULT init = com.initialize(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE); FAILED(init)) {
    s.err = comFailure("CoInitializeEx", init);
    return s;
  }
  struct comScope {
    decltype(&CoUninitialize) uninitialize;
    ~comScope() { uninitialize(); }
  } scope{com.uninitialize};

  released<IFileOpenDialog> dialog;
  if (const HRESULT hr = com.createInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog.p));
      FAILED(hr)) {
    s.err = comFailure("create the open-file dialog", hr);
    return s;
  }
  if ((s.err = configure(*dialog.p, title, filterName, patterns))) return s;
  const HRESULT shown = dialog.p->Show(nullptr);
  if (shown == HRESULT_FROM_WIN32(ERROR_CANCELLED)) {
    s.result = selection::outcome::cancelled;
    return s;
  }
  if (FAILED(shown)) {
    s.err = comFailure("show the open-file dialog", shown);
    return s;
  }
  if ((s.err = chosenPaths(*dialog.p, com, s.paths))) {
    s.paths.clear();
    return s;
  }
  s.result = selection::outcome::chosen;
  return s;
}

selection selectImages(const std::string& title, const std::string& filterName,
                       const std::vector<std::string>& patterns) {
  return selectImagesFrom(L"ole32.dll", title, filterName, patterns);
}

void showMessage(const std::string& title, const std::string& text, bool isError) {
  // user32 is loaded for the message alone, as ole32 is for the dialog: runs
  // started by other programs never show one.
  const HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  decltype(&MessageBoxW) messageBox = nullptr;
  if (!user32 || !find(user32, "MessageBoxW", messageBox)) return;
  const UINT style = MB_OK | MB_SETFOREGROUND | (isError ? MB_ICONERROR : MB_ICONINFORMATION);
  messageBox(nullptr, toWide(text).c_str(), toWide(title).c_str(), style);
}

}  // namespace platform
