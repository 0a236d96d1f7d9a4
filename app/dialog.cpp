// The Binding Options dialog: its window procedure (one switch handing each
// message to a named handler), the deferred initialisation, the commands and
// the Bind and Remove buttons' states.
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <stdlib.h>
#include <string.h>

#include "app/app.h"
#include "app/resources/resource_ids.h"
#include "bind/driver.h"

namespace {

// Handles every message of the dialog. Creation only centres the window and posts
// kDeferredInitMessage, so limits, default texts and the first files come later, from the message
// loop, once RunBinder has started the engine and set the main window. After that nearly
// everything arrives as WM_COMMAND, which refreshes the buttons before it acts. Bind and Cancel
// both end by posting WM_DESTROY, whose handler posts the quit message that stops the loop.
const DWORD kAllControlKinds = 0xFFFF;  // Ctl3dSubclassDlgEx: every control kind
// GetVersion sets this bit on Windows systems that are not NT-based.
const DWORD kVersionHighBit = 0x80000000u;

enum {
  kNameLimit = 260,
  kExtensionLimit = 3,
  kKeyLimit = 31,
  kMinimumKeyLength = 6
};

// Counts at most kMeasureLimit characters, which is enough because callers only compare the result
// with small thresholds.
int FieldLength(HWND dialog, int id) {
  char text[kMeasureLimit + 1];
  return GetDlgItemTextA(dialog, id, text, sizeof text);
}

int SelectedEntry(HWND dialog) {
  return static_cast<int>(SendDlgItemMessageA(dialog, IDC_FILE_LIST, LB_GETCURSEL, 0, 0));
}

// The conditions of the Bind button; the Bind command tests them again, since
// the keyboard can issue it while the button is disabled.
int BindAllowed(HWND dialog) {
  // The extension must have exactly three characters, so "ab" keeps Bind disabled, while the key
  // needs at least six.
  return SelectedEntry(dialog) != LB_ERR && FieldLength(dialog, IDC_SOLUTION_NAME) > 0 &&
         FieldLength(dialog, IDC_EXTENSION) == kExtensionLimit &&
         FieldLength(dialog, IDC_BINDING_KEY) >= kMinimumKeyLength;
}

void OnCreate(HWND window) {
  Ctl3dSubclassDlgExCall(window, kAllControlKinds);
  DragAcceptFiles(window, TRUE);
  // Balanced by CoUninitialize in RunBinder after the message loop ends.
  CoInitialize(nullptr);

  RECT frame;
  GetWindowRect(window, &frame);
  // A 400-pixel dialog on a 1024-pixel screen gets x = (1024 - 400) / 2 = 312.
  int x = (GetSystemMetrics(SM_CXSCREEN) - (frame.right - frame.left)) >> 1;
  int y = (GetSystemMetrics(SM_CYSCREEN) - (frame.bottom - frame.top)) >> 1;
  SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);

  PostMessageA(window, kDeferredInitMessage, 0, 0);

  // Zero means the version has not been set yet, so the system is asked directly.
  DWORD version = gApp.windowsVersion != 0 ? gApp.windowsVersion : GetVersion();
  // For example, 0x80000A03 has the high bit set and major version 3, giving 1; major version 4
  // gives 0.
  gApp.shortNames = (version & kVersionHighBit) != 0 && WindowsMajorVersion(version) < 4;
}

void AddCommandLineFiles(HWND dialog, const char* commandLine) {
  HWND list = GetDlgItem(dialog, IDC_FILE_LIST);
  int count = CountPaths(commandLine);
  // Painting is off while entries are added, so the list is drawn once at the end; AddFileToList
  // is passed 1 to leave redrawing to this function.
  SendMessageA(list, WM_SETREDRAW, FALSE, 0);
  for (int n = 1; n <= count; ++n) AddFileToList(dialog, n, commandLine, 1);
  SendMessageA(list, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(list, nullptr, TRUE);
  // The list answers with its focus notice, a command that updates the buttons.
  SendMessageA(list, WM_SETFOCUS, 0, 0);
}

void OnDeferredInit(HWND dialog) {
  INT tabStop = kListTabStop;
  SendDlgItemMessageA(dialog, IDC_FILE_LIST, LB_SETTABSTOPS, 1, reinterpret_cast<LPARAM>(&tabStop));
  UpdateButtons(dialog);
  // EM_LIMITTEXT restricts only what the user enters, not text set by the program.
  SendDlgItemMessageA(dialog, IDC_EXTENSION, EM_LIMITTEXT, kExtensionLimit, 0);
  SendDlgItemMessageA(dialog, IDC_BINDING_KEY, EM_LIMITTEXT, kKeyLimit, 0);
  SendDlgItemMessageA(dialog, IDC_SOLUTION_NAME, EM_LIMITTEXT, kNameLimit, 0);

  char text[kMeasureLimit + 1];
  LoadStringA(gApp.instance, IDS_DEFAULT_EXTENSION, text, sizeof text);
  SetDlgItemTextA(dialog, IDC_EXTENSION, text);
  char key[kKeyLimit + 1];
  ReadDefaultBindingKey(key, sizeof key);
  SetDlgItemTextA(dialog, IDC_BINDING_KEY, key);

  const char* commandLine = gApp.commandLine != nullptr ? gApp.commandLine : "";
  if (commandLine[0] != '\0') {
    AddCommandLineFiles(dialog, commandLine);
  } else {
    // Shows "?" followed by the suffix until a file is chosen; loading starts at name + 1 to keep
    // the "?".
    char name[kMeasureLimit + 2] = "?";
    LoadStringA(gApp.instance, IDS_SOLUTION_SUFFIX, name + 1, sizeof name - 1);
    SetDlgItemTextA(dialog, IDC_SOLUTION_NAME, name);
    // Posted rather than called, so initialisation returns before the file dialog opens. OnCommand
    // uses only the command and code, not the window handle passed here.
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDC_ADD_PRIMARY, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDC_ADD_FILE)));
  }
}

void OnBind(HWND dialog) {
  if (!BindAllowed(dialog)) return;
  BindJob job;
  if (!CollectAndCheck(dialog, &job)) return;
  // The wait cursor stays: the program ends right after the bind.
  SetCursor(LoadCursorA(nullptr, IDC_WAIT));
  RunBind(&job, dialog);
  // The job belongs to this function only after CollectAndCheck succeeds, so the early returns
  // have nothing to free.
  FreeBindJob(&job);
  PostMessageA(dialog, WM_DESTROY, 0, 0);
}

void OnListNotification(HWND dialog, int code) {
  if (code != LBN_DBLCLK) return;
  int selected = SelectedEntry(dialog);
  if (selected == LB_ERR) return;
  HWND list = GetDlgItem(dialog, IDC_FILE_LIST);
  LRESULT length = SendMessageA(list, LB_GETTEXTLEN, selected, 0);
  if (length == LB_ERR) return;
  // LB_GETTEXTLEN leaves out the terminating zero, hence the extra byte.
  char* text = static_cast<char*>(calloc(1, length + 1));
  if (text == nullptr) return;
  SendMessageA(list, LB_GETTEXT, selected, reinterpret_cast<LPARAM>(text));
  SetDefaultSolutionName(dialog, text);
  free(text);
}

void OnRemove(HWND dialog) {
  int selected = SelectedEntry(dialog);
  if (selected != LB_ERR) {
    HWND list = GetDlgItem(dialog, IDC_FILE_LIST);
    SendMessageA(list, LB_DELETESTRING, selected, 0);
    int count = static_cast<int>(SendMessageA(list, LB_GETCOUNT, 0, 0));
    // Selects the entry that moved into the gap, or the new last one: removing index 2 of three
    // leaves two, so index 1 is selected.
    if (count > 0) SendMessageA(list, LB_SETCURSEL, selected < count ? selected : count - 1, 0);
  }
  // LB_SETCURSEL sends no selection notice, and OnCommand's refresh ran before the removal, so the
  // buttons are updated again.
  UpdateButtons(dialog);
}

void OnCommand(HWND dialog, int command, int code) {
  // Edit and list notifications come through here too, so the Bind button follows typing.
  UpdateButtons(dialog);
  switch (command) {
    // Bind and Cancel have the standard IDOK and IDCANCEL values, so Enter and Esc can arrive here
    // through IsDialogMessageA.
    case IDC_BIND: OnBind(dialog); break;
    case IDC_CANCEL: PostMessageA(dialog, WM_DESTROY, 0, 0); break;
    case IDC_FILE_LIST: OnListNotification(dialog, code); break;
    case IDC_ADD_FILE: AddFileDialog(dialog, IDS_ADD_FILE); break;
    case IDC_REMOVE: OnRemove(dialog); break;
    case IDC_ADD_PRIMARY: AddFileDialog(dialog, IDS_PRIMARY_FILE); break;
    default: break;
  }
}

void OnDestroy(HWND window) {
  DragAcceptFiles(window, FALSE);
  PostQuitMessage(0);
}

}  // namespace

void UpdateButtons(HWND dialog) {
  EnableWindow(GetDlgItem(dialog, IDC_REMOVE), SelectedEntry(dialog) != LB_ERR);
  EnableWindow(GetDlgItem(dialog, IDC_BIND), BindAllowed(dialog));
}

void ReadDefaultBindingKey(char* key, int size) {
  // Only a string that fits the key field counts; anything else (no key, no
  // value, another type, too long) leaves the string table's default.
  key[0] = '\0';
  HKEY settings;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_QUERY_VALUE, &settings) == ERROR_SUCCESS) {
    char value[kMeasureLimit + 1] = {};
    DWORD type = 0;
    // Registry strings may be stored without a terminator; the reserved zero byte keeps strlen
    // within the buffer.
    DWORD bytes = sizeof value - 1;  // the last byte stays zero
    if (RegQueryValueExA(settings, kDefaultKeyValue, nullptr, &type, reinterpret_cast<BYTE*>(value),
                         &bytes) == ERROR_SUCCESS &&
        type == REG_SZ && strlen(value) < static_cast<size_t>(size)) {
      strcpy(key, value);
    }
    RegCloseKey(settings);
  }
  // An empty registry string also ends up here and gets the default.
  if (key[0] == '\0') LoadStringA(gApp.instance, IDS_DEFAULT_KEY, key, size);
}

LRESULT CALLBACK BindingOptionsWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE:
      OnCreate(window);
      return 0;
    case kDeferredInitMessage:
      OnDeferredInit(window);
      return 0;
    case WM_COMMAND:
      OnCommand(window, LOWORD(wParam), HIWORD(wParam));
      return 0;
    case WM_DROPFILES:
      AddDroppedFiles(window, reinterpret_cast<HDROP>(wParam));
      return 0;
    case WM_CTLCOLORDLG:
      // A system colour brush is owned by Windows and must not be deleted.
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    case WM_DESTROY:
      OnDestroy(window);
      return 0;
    default:
      return DefWindowProcA(window, message, wParam, lParam);
  }
}
