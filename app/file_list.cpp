// The solution's file list: paths taken from the command line, the file
// dialog and dropped files, shortcuts followed, names as stored on disk; the
// solution name and extension proposed from a listed file.
//
// A list entry is "name<TAB>full path", the path ending with the name; the
// list's tab stop lies beyond its width, so only the names show.
#include <windows.h>

#include <commdlg.h>
#include <shellapi.h>

#include <stdlib.h>
#include <string.h>

#include "app/app.h"
#include "app/resources/resource_ids.h"
#include "osfile/osfile.h"

namespace {

enum {
  kNameSize = 256,
  kPathSize = 260,  // a path holds at most 259 characters
  kEntrySize = kNameSize + 1 + kPathSize
};

// A path starts at every ':' (after its drive letter) and at every '\' that
// is followed by another '\' (a network path).
bool IsPathStart(const char* text, size_t i) {
  return text[i] == ':' || (text[i] == '\\' && text[i + 1] == '\\');
}

bool HasWildcard(const char* path) { return strpbrk(path, "*?") != nullptr; }

// Where the n-th path starts and how many characters it has. Paths are
// separated by one character; a closing quote is dropped.
bool LocatePath(int n, const char* text, size_t* start, size_t* length) {
  if (n < 1) return false;
  size_t i = 0;
  int found = 0;
  for (; text[i] != '\0'; ++i) {
    if (IsPathStart(text, i) && ++found == n) break;
  }
  if (found < n) return false;

  size_t first = text[i] == ':' ? (i > 0 ? i - 1 : 0) : i;
  size_t end = first;
  char stop = '\0';
  for (; text[end] != '\0'; ++end) {
    if (text[end] == ':' && end != first + 1) {
      stop = ':';
      break;
    }
    if (text[end] == '\\' && text[end + 1] == '\\' && end != first) {
      stop = '\\';
      break;
    }
  }
  size_t count = end - first;
  // Drop the next path's drive letter and the separator, or the separator.
  size_t drop = stop == ':' ? 2 : stop == '\\' ? 1 : 0;
  count = count > drop ? count - drop : 0;
  // A quoted path followed by another keeps its closing quote and a blank
  // here; no file name ends in either, so both go.
  while (count > 0 && text[first + count - 1] == ' ') --count;
  if (count > 0 && text[first + count - 1] == '"') --count;
  *start = first;
  *length = count;
  return true;
}

const char* AfterLastSeparator(const char* path) {
  const char* name = path;
  for (const char* c = path; *c != '\0'; ++c) {
    if (*c == '\\' || *c == '/') name = c + 1;
  }
  return name;
}

void FollowShortcuts(char* path) {
  char target[kPathSize];
  for (int step = 0; step < kMaxShortcutSteps; ++step) {
    if (!Resolve95Shortcut(gApp.mainWindow, path, target)) return;
    if (lstrcmpiA(target, path) == 0) return;
    target[kPathSize - 1] = '\0';
    strcpy(path, target);
  }
}

// Gives name and path the spelling the file has on disk, when it is found.
void TakeNameFromDisk(char* name, char* path) {
  if (HasWildcard(path)) return;  // a pattern names no file of its own
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(path, &found);
  if (search == INVALID_HANDLE_VALUE) return;
  FindClose(search);
  // Only the typed name is replaced: the folder ends at the last '\' or '/',
  // or after the drive of a drive-relative path ("C:Sales.qb3").
  size_t directory = static_cast<size_t>(AfterLastSeparator(path) - path);
  if (directory == 0 && path[0] != '\0' && path[1] == ':') directory = 2;
  size_t foundLength = strlen(found.cFileName);
  if (directory + foundLength >= kPathSize || foundLength >= kNameSize) return;
  memcpy(path + directory, found.cFileName, foundLength + 1);
  memcpy(name, found.cFileName, foundLength + 1);
}

HWND FileList(HWND dialog) { return GetDlgItem(dialog, IDC_FILE_LIST); }

}  // namespace

int CountPaths(const char* text) {
  int count = 0;
  size_t length = strlen(text);
  for (size_t i = 0; i < length; ++i) {
    if (IsPathStart(text, i)) ++count;
  }
  if (length > 0 && text[length - 1] == '\\' && count > 0) --count;
  return count;
}

int ExtractPath(int n, const char* text, char* name, char* path) {
  size_t start, length;
  if (!LocatePath(n, text, &start, &length)) return 0;
  if (length == 0) return 0;          // a lone ':' names nothing
  if (length >= kPathSize) return 0;  // longer than any path can be: not ours to cut
  memcpy(path, text + start, length);
  path[length] = '\0';
  FollowShortcuts(path);
  const char* base = AfterLastSeparator(path);
  if (base[0] == '\0' || strlen(base) >= kNameSize) return 0;  // a folder, or too long a name
  strcpy(name, base);
  TakeNameFromDisk(name, path);
  return 1;
}

void AddFileToList(HWND dialog, int n, const char* text, int callerRedraws) {
  char name[kNameSize];
  char path[kPathSize];
  if (!ExtractPath(n, text, name, path)) return;
  char* entry = static_cast<char*>(malloc(kEntrySize));
  if (entry == nullptr) return;
  strcpy(entry, name);
  strcat(entry, "\t");
  strcat(entry, path);

  HWND list = FileList(dialog);
  // LB_FINDSTRING: the first entry that begins with the text, case ignored.
  if (SendMessageA(list, LB_FINDSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(entry)) ==
      LB_ERR) {
    if (!callerRedraws) SendMessageA(list, WM_SETREDRAW, FALSE, 0);
    LRESULT added = SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entry));
    if (!callerRedraws) {
      SendMessageA(list, WM_SETREDRAW, TRUE, 0);
      InvalidateRect(list, nullptr, TRUE);
    }
    if (added != LB_ERR && added != LB_ERRSPACE && SendMessageA(list, LB_GETCOUNT, 0, 0) == 1) {
      SendMessageA(list, LB_SETCURSEL, 0, 0);
      SetDefaultSolutionName(dialog, entry);
    }
  }
  free(entry);
}

void SetDefaultSolutionName(HWND dialog, const char* entryText) {
  char name[kEntrySize];
  size_t length = strcspn(entryText, "\t");
  if (length >= sizeof name) length = sizeof name - 1;
  memcpy(name, entryText, length);
  name[length] = '\0';

  char* dot = strchr(name, '.');
  if (dot != nullptr) {
    if (lstrcmpiA(dot + 1, "qb3") != 0) SetDlgItemTextA(dialog, IDC_EXTENSION, dot + 1);
    *dot = '\0';
  }
  int nameLength = static_cast<int>(strlen(name));
  char suffix[kMeasureLimit + 1];
  int suffixLength = LoadStringA(gApp.instance, IDS_SOLUTION_SUFFIX, suffix, sizeof suffix);
  if (suffixLength > 0 && static_cast<size_t>(nameLength + suffixLength) < sizeof name) {
    strcat(name, suffix);
  }
  HWND field = GetDlgItem(dialog, IDC_SOLUTION_NAME);
  SetWindowTextA(field, name);
  SetFocus(field);
  SendMessageA(field, EM_SETSEL, 0, nameLength);
}

void AddFileDialog(HWND dialog, int titleId) {
  char path[kFileDialogBufferSize] = {};
  char title[kMeasureLimit + 1] = {};
  LoadStringA(gApp.instance, titleId, title, sizeof title);
  const char* filter = nullptr;
  HRSRC resource = FindResourceA(gApp.instance, MAKEINTRESOURCEA(IDR_FILTERLIST), "FILTERLIST");
  if (resource != nullptr) {
    HGLOBAL data = LoadResource(gApp.instance, resource);
    if (data != nullptr) filter = static_cast<const char*>(LockResource(data));
  }

  OPENFILENAMEA request = {};
  request.lStructSize = OPENFILENAME_SIZE_VERSION_400A;  // the size every version accepts
  request.hwndOwner = dialog;
  request.hInstance = gApp.instance;
  request.lpstrFilter = filter;
  request.nFilterIndex = 1;
  request.lpstrFile = path;
  request.nMaxFile = sizeof path;
  request.lpstrTitle = title;
  request.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
  // A path longer than the buffer makes the dialog fail: nothing is added.
  if (GetOpenFileNameA(&request)) AddFileToList(dialog, 1, path, 0);
}

void AddDroppedFiles(HWND dialog, HDROP drop) {
  HWND list = FileList(dialog);
  UINT count = DragQueryFileA(drop, 0xFFFFFFFFu, nullptr, 0);
  SendMessageA(list, WM_SETREDRAW, FALSE, 0);
  for (UINT i = 0; i < count; ++i) {
    char path[kPathSize];
    // A path that would not fit is skipped rather than cut to another name.
    UINT length = DragQueryFileA(drop, i, nullptr, 0);
    if (length == 0 || length >= sizeof path) continue;
    DragQueryFileA(drop, i, path, sizeof path);
    AddFileToList(dialog, 1, path, 1);
  }
  SendMessageA(list, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(list, nullptr, TRUE);
  DragFinish(drop);
}
