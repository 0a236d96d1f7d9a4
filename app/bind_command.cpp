// The Bind command's collection and checks, and the program's bind hooks:
// the fields are read, the name cleaned, the extension tested, and the bind
// job built from the list entries; refusals and the bind error are shown as
// "Caution" message boxes, a failed reference step is the simple beep.
#include <stdlib.h>
#include <string.h>

#include "app/app.h"
#include "app/resources/resource_ids.h"
#include "app/validate.h"
#include "bind/driver.h"
#include "bind/references.h"

namespace {

enum { kKeyFieldSize = 32 };

void ShowBindError(void* ownerWindow) {
  ShowCaution(static_cast<HWND>(ownerWindow), IDS_BIND_ERROR);
}

void BeepForReferenceStep(const ReferenceEvent*) { MessageBeep(0xFFFFFFFF); }

// The list entries' texts, in list order; null when memory ran out.
char** ReadEntries(HWND list, int count) {
  char** entries = static_cast<char**>(calloc(count > 0 ? count : 1, sizeof(char*)));
  if (entries == nullptr) return nullptr;
  for (int i = 0; i < count; ++i) {
    LRESULT length = SendMessageA(list, LB_GETTEXTLEN, i, 0);
    entries[i] = length == LB_ERR ? nullptr : static_cast<char*>(calloc(1, length + 1));
    if (entries[i] == nullptr) {
      for (int j = 0; j < i; ++j) free(entries[j]);
      free(entries);
      return nullptr;
    }
    SendMessageA(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(entries[i]));
  }
  return entries;
}

void FreeEntries(char** entries, int count) {
  for (int i = 0; i < count; ++i) free(entries[i]);
  free(entries);
}

}  // namespace

void ShowCaution(HWND owner, int textId) {
  char caption[kMeasureLimit + 1] = {};
  char text[1024] = {};
  LoadStringA(gApp.instance, IDS_CAUTION, caption, sizeof caption);
  LoadStringA(gApp.instance, textId, text, sizeof text);
  MessageBoxA(owner, text, caption, MB_OK | MB_ICONWARNING);
}

void InstallBindHooks(void) {
  BindHooks hooks = {ShowBindError, nullptr, nullptr};
  SetBindHooks(&hooks);
  ReferenceHooks references = {BeepForReferenceStep, nullptr, nullptr, nullptr};
  SetReferenceHooks(&references);
}

int CollectAndCheck(HWND dialog, BindJob* job) {
  // Only the job's copy of the name is cleaned; the field keeps what was typed.
  char name[kSolutionNameMax + 1] = {};
  GetDlgItemTextA(dialog, IDC_SOLUTION_NAME, name, sizeof name);
  SanitizeSolutionName(name, gApp.shortNames);

  char extension[kMeasureLimit + 1] = {};
  GetDlgItemTextA(dialog, IDC_EXTENSION, extension, sizeof extension);
  if (IsExtensionTaken(extension, gApp.shortNames)) {
    ShowCaution(dialog, IDS_EXTENSION_TAKEN);
    return 0;
  }

  char key[kKeyFieldSize] = {};
  GetDlgItemTextA(dialog, IDC_BINDING_KEY, key, sizeof key);
  int kiosk = IsDlgButtonChecked(dialog, IDC_KIOSK) == BST_CHECKED;

  HWND list = GetDlgItem(dialog, IDC_FILE_LIST);
  int count = static_cast<int>(SendMessageA(list, LB_GETCOUNT, 0, 0));
  int selected = static_cast<int>(SendMessageA(list, LB_GETCURSEL, 0, 0));
  if (count <= 0 || selected < 0) return 0;
  char** entries = ReadEntries(list, count);
  if (entries == nullptr) return 0;
  BindJobResult result =
      BuildBindJob(entries, count, selected, name, extension, key, kiosk, job);
  FreeEntries(entries, count);
  if (result == kBindJobPrimaryNameTooLong) {
    // Refused before any file is touched: the runtime could not name it.
    ShowCaution(dialog, IDS_PRIMARY_NAME_TOO_LONG);
    return 0;
  }
  return result == kBindJobOk;
}
