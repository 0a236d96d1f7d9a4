// Scratch folders and control readers shared by the program's tests.
#include "tests/app/app_test_support.h"

#include <algorithm>

// Scratch files and window readers built on plain Win32 calls. A ScratchFolder's path is made once
// by the constructor and serves as the prefix of each file name; File writes below it, Names lists
// it, and the destructor empties it through Names before removing it. The free functions keep no
// state and report failure as an empty result or null.
ScratchFolder::ScratchFolder(const char* tag) {
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  // GetTempPathA's result ends in a backslash, so tag "bind" in process 1234 gives
  // ...\qbbind1234\. The process id keeps test programs running side by side apart.
  path = std::string(temp) + "qb" + tag + std::to_string(GetCurrentProcessId()) + "\\";
  CreateDirectoryA(path.c_str(), nullptr);
}

ScratchFolder::~ScratchFolder() {
  for (const std::string& name : Names()) {
    std::string file = path + name;
    // DeleteFileA refuses a read-only file, so the attribute is cleared first.
    SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_NORMAL);
    // DeleteFileA fails on a directory; RemoveDirectoryA then takes it, provided it is empty.
    if (!DeleteFileA(file.c_str())) RemoveDirectoryA(file.c_str());
  }
  RemoveDirectoryA(path.c_str());
}

std::string ScratchFolder::File(const std::string& name, const std::string& contents) const {
  std::string file = path + name;
  HANDLE handle = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  WriteFile(handle, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr);
  CloseHandle(handle);
  return file;
}

std::vector<std::string> ScratchFolder::Names() const {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((path + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    std::string name = found.cFileName;
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  // The search order depends on the file system; sorting lets tests compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

std::string FileContents(const std::string& path) {
  HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return "";
  std::string contents;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0) contents.append(buffer, got);
  CloseHandle(handle);
  return contents;
}

std::string ControlText(HWND dialog, int id) {
  char text[1024] = {};
  GetDlgItemTextA(dialog, id, text, sizeof text);
  return text;
}

std::vector<std::string> ListEntries(HWND list) {
  std::vector<std::string> entries;
  int count = static_cast<int>(SendMessageA(list, LB_GETCOUNT, 0, 0));
  for (int i = 0; i < count; ++i) {
    // LB_GETTEXTLEN leaves out the terminating NUL that LB_GETTEXT writes, hence the extra byte,
    // cut off again below.
    std::string text(SendMessageA(list, LB_GETTEXTLEN, i, 0) + 1, '\0');
    SendMessageA(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(&text[0]));
    text.resize(strlen(text.c_str()));
    entries.push_back(text);
  }
  return entries;
}

HWND FindProcessWindow(DWORD process, const char* className, const char* caption, int timeoutMs) {
  for (int waited = 0; waited <= timeoutMs; waited += 50) {
    HWND window = nullptr;
    // Passing the last window back continues the search after it, past namesakes of other
    // processes.
    while ((window = FindWindowExA(nullptr, window, className, caption)) != nullptr) {
      DWORD owner = 0;
      GetWindowThreadProcessId(window, &owner);
      if (owner == process) return window;
    }
    Sleep(50);
  }
  return nullptr;
}
