// The runtime's window, titled with the solution name: a tree of the open
// database files and their key hierarchy on the left, the primary file's
// referenced files with what became of each on the right, the registration
// of the extension in the status bar. Nothing in it changes a file. In kiosk
// mode it covers the screen without caption or menu; Escape (or Alt+F4)
// closes it.
#include <windows.h>

#include <commctrl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bind/runtime/runtime.h"

namespace {

// Shows a loaded SolutionView in one top-level window and runs its message loop.
// CreateRuntimeWindow puts the view and the registration in gWindow first, because WM_CREATE
// arrives while CreateWindowExA is still running and CreateChildren reads both from there.
// CreateChildren makes the controls, fills the tree and the list once and lays them out; later
// WM_SIZE messages only move them, through the handles kept in gWindow. RunRuntimeWindow then
// pumps messages until WM_DESTROY posts the quit message. As gWindow is the single shared state,
// the code serves one window at a time.
const char kWindowClass[] = "QbRuntimeWindow";

// Control and menu ids both arrive in the low word of WM_COMMAND, so they must differ from each
// other and from IDCANCEL, which the window procedure also handles.
enum {
  kIdTree = 10,
  kIdList = 11,
  kIdStatus = 12,
  kIdHeader = 13,
  kIdTreeLabel = 14,
  kIdListLabel = 15,
  kMenuExit = 100,
  kMenuAbout = 101,
  kMargin = 8,
  kLabelHeight = 18
};

// The two pointers are borrowed and nothing here frees them. A null status handle means that the
// children do not exist yet.
struct WindowData {
  const SolutionView* view;
  const Registration* registration;
  HWND header, treeLabel, listLabel, tree, list, status;
};

WindowData gWindow;

// The 10 by 10 size is a placeholder until Layout runs. For a child window the menu argument of
// CreateWindowExA carries the control id, hence the casts.
HWND Child(HWND parent, DWORD exStyle, const char* cls, const char* text, DWORD style, int id) {
  HWND child = CreateWindowExA(exStyle, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, parent,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                               GetModuleHandleA(nullptr), nullptr);
  // Without this message the control would draw in the old system font. A stock font needs no
  // deletion.
  SendMessageA(child, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), FALSE);
  return child;
}

// The control copies the text while handling the message and does not write to it, so the cast is
// harmless and callers may reuse their buffer. TVI_LAST keeps the items in the order they are
// added.
HTREEITEM AddTreeItem(HWND tree, HTREEITEM parent, const char* text) {
  TVINSERTSTRUCTA insert = {};
  insert.hParent = parent;
  insert.hInsertAfter = TVI_LAST;
  insert.item.mask = TVIF_TEXT;
  insert.item.pszText = const_cast<char*>(text);
  return reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&insert)));
}

// Index 0 is the primary file. A failed open is tested before the key, so it is reported with its
// code whatever the key state says. Text that does not fit in size is cut.
void FileHeading(const SolutionView* view, int index, char* out, size_t size) {
  const DatabaseView* f = &view->files[index];
  const char* role = index == 0 ? "primary file" : "referenced file";
  if (f->open == kFileOpenFailed) {
    snprintf(out, size, "%s  (%s; cannot be opened, code %d)", f->name, role, f->openCode);
  } else if (f->key != kKeyAccepted) {
    snprintf(out, size, "%s  (%s; does not belong to this solution)", f->name, role);
  } else {
    snprintf(out, size, "%s  (%s; %lu records, %lu sub-levels)", f->name, role,
             static_cast<unsigned long>(f->records), static_cast<unsigned long>(f->subLevels));
  }
}

void FillTree(HWND tree, const SolutionView* view) {
  SendMessageA(tree, WM_SETREDRAW, FALSE, 0);
  HTREEITEM first = nullptr;
  for (int i = 0; i < view->fileCount; ++i) {
    const DatabaseView* f = &view->files[i];
    // A file in another open state gets no heading at all, whereas one that failed to open or was
    // refused keeps its heading without children.
    if (f->open != kFileOpened && f->open != kFileOpenFailed) continue;
    char text[kOSNameSize + 120];
    FileHeading(view, i, text, sizeof text);
    HTREEITEM root = AddTreeItem(tree, TVI_ROOT, text);
    if (first == nullptr) first = root;
    if (f->key != kKeyAccepted) continue;
    // At least one element is asked for, since calloc of zero bytes may return null and would then
    // pass for a lack of memory.
    int32_t count = f->nodeCount > 0 ? f->nodeCount : 1;
    HTREEITEM* items = static_cast<HTREEITEM*>(calloc(count, sizeof(HTREEITEM)));
    uint8_t* depth = static_cast<uint8_t*>(calloc(count, 1));
    // Out of memory costs only this file's records; its heading stays and the loop goes on with
    // the next file.
    if (items == nullptr || depth == nullptr) {
      free(items);
      free(depth);
      continue;
    }
    // Parents must come before their children in nodes, as items[parent] is filled by this same
    // loop. A node whose parent is negative, comes later or could not be inserted goes directly
    // under the file heading.
    for (int32_t n = 0; n < f->nodeCount; ++n) {
      int32_t parent = f->nodes[n].parent;
      HTREEITEM under = parent >= 0 && items[parent] != nullptr ? items[parent] : root;
      items[n] = AddTreeItem(tree, under, f->nodes[n].text);
      depth[n] = parent >= 0 && depth[parent] < 255 ? depth[parent] + 1 : 0;
    }
    // The primary file opens on its first two levels and the first item of
    // each sub-level on the second, so that some records show at once.
    for (int32_t n = 0; i == 0 && n < f->nodeCount; ++n) {
      int32_t parent = f->nodes[n].parent;
      // The first child stands right behind its parent in nodes: with a parent at 4, node 5
      // qualifies and a later sibling at 9 does not.
      bool firstOfParent = parent >= 0 && (n == parent + 1);
      if (items[n] != nullptr && (depth[n] < 2 || (depth[n] == 2 && firstOfParent)))
        SendMessageA(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(items[n]));
    }
    free(items);
    free(depth);
    if (f->itemsNotShown > 0) {
      snprintf(text, sizeof text, "... and %lu more items, not shown",
               static_cast<unsigned long>(f->itemsNotShown));
      AddTreeItem(tree, root, text);
    }
  }
  // Opens the first heading added, which is a referenced file's if the primary file was skipped
  // above.
  if (first != nullptr) SendMessageA(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(first));
  SendMessageA(tree, WM_SETREDRAW, TRUE, 0);
}

// A negative file index means the reference was found but has no entry in view->files, so there is
// no open or key state to consult. The results are string literals; callers must not free them.
const char* ReferenceShown(const SolutionView* view, const ReferenceView* r) {
  switch (r->state) {
    case kReferenceFound:
      if (r->file < 0) return "found";
      if (view->files[r->file].open == kFileOpenFailed) return "found, cannot be opened";
      return view->files[r->file].key == kKeyAccepted ? "found" : "refused";
    case kReferenceMissing: return "missing";
    case kReferenceUnchecked: return "not looked for";
    case kReferenceBadName: return "missing (not a file name)";
    default: return "missing (path unreadable)";
  }
}

// Column 0 comes with the new item, while the other columns can only be set once the item exists.
// Rows must therefore be added in order, without gaps.
void AddListRow(HWND list, int row, const char* a, const char* b, const char* c) {
  LVITEMA item = {};
  item.mask = LVIF_TEXT;
  item.iItem = row;
  item.pszText = const_cast<char*>(a);
  SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
  const char* rest[2] = {b, c};
  for (int column = 1; column <= 2; ++column) {
    item.iSubItem = column;
    item.pszText = const_cast<char*>(rest[column - 1]);
    SendMessageA(list, LVM_SETITEMTEXTA, row, reinterpret_cast<LPARAM>(&item));
  }
}

void FillList(HWND list, const SolutionView* view) {
  static const char* const kColumns[] = {"Referenced file", "Status", "Stored path"};
  static const int kWidths[] = {100, 70, 160};
  for (int c = 0; c < 3; ++c) {
    LVCOLUMNA column = {};
    column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
    column.pszText = const_cast<char*>(kColumns[c]);
    column.cx = kWidths[c];
    column.iSubItem = c;
    SendMessageA(list, LVM_INSERTCOLUMNA, c, reinterpret_cast<LPARAM>(&column));
  }
  SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT);
  // Counts the rows really added, so that the optional first and last rows leave no gap in the
  // numbering.
  int row = 0;
  if (!view->hasReferenceTable) AddListRow(list, row++, "(none)", "", "The primary file keeps no reference table.");
  for (int i = 0; i < view->referenceCount; ++i) {
    const ReferenceView* r = &view->references[i];
    AddListRow(list, row++, r->name[0] ? r->name : "?", ReferenceShown(view, r), r->path);
  }
  if (view->referencesNotListed > 0) {
    char text[64];
    snprintf(text, sizeof text, "%d more entries", view->referencesNotListed);
    AddListRow(list, row++, "...", "", text);
  }
}

void Layout(HWND window) {
  RECT area;
  GetClientRect(window, &area);
  // A status bar places itself at the bottom when it gets WM_SIZE, so this must come before its
  // height is measured.
  SendMessageA(gWindow.status, WM_SIZE, 0, 0);
  RECT bar;
  GetWindowRect(gWindow.status, &bar);
  int bottom = area.bottom - (bar.bottom - bar.top) - kMargin;
  int width = area.right - 2 * kMargin;
  // With a client width of 744, width is 728 and treeWidth 364; the list starts at 380 and is 356
  // wide, ending at 736, one margin short of the edge.
  int treeWidth = width / 2;
  int top = kMargin;
  MoveWindow(gWindow.header, kMargin, top, width, kLabelHeight, TRUE);
  top += kLabelHeight + kMargin;
  MoveWindow(gWindow.treeLabel, kMargin, top, treeWidth, kLabelHeight, TRUE);
  MoveWindow(gWindow.listLabel, 2 * kMargin + treeWidth, top, width - treeWidth - kMargin, kLabelHeight, TRUE);
  top += kLabelHeight;
  // The floor of 40 keeps the height from turning negative in a very low window.
  int height = bottom - top > 40 ? bottom - top : 40;
  MoveWindow(gWindow.tree, kMargin, top, treeWidth, height, TRUE);
  MoveWindow(gWindow.list, 2 * kMargin + treeWidth, top, width - treeWidth - kMargin, height, TRUE);
}

void CreateChildren(HWND window) {
  const SolutionView* view = gWindow.view;
  char header[400];
  int accepted = 0;
  // Counts the files whose key was accepted, each comparison adding 0 or 1. The header text below
  // reads files[0], so the view must hold at least one file.
  for (int i = 0; i < view->fileCount; ++i) accepted += view->files[i].key == kKeyAccepted;
  snprintf(header, sizeof header, "%s    Primary file: %s    Extension: %s    Files open: %d",
           gValues.heading, view->files[0].name, gValues.texts[kQbResExtension], accepted);
  // SS_NOPREFIX shows an ampersand in a heading or file name as it is; without it the next letter
  // would be underlined instead.
  gWindow.header = Child(window, 0, "STATIC", header, SS_LEFT | SS_NOPREFIX, kIdHeader);
  gWindow.treeLabel = Child(window, 0, "STATIC", "&Files and records (read-only):", SS_LEFT, kIdTreeLabel);
  gWindow.listLabel = Child(window, 0, "STATIC", "&Referenced files:", SS_LEFT, kIdListLabel);
  gWindow.tree = Child(window, WS_EX_CLIENTEDGE, WC_TREEVIEWA, "",
                       WS_TABSTOP | TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT | TVS_SHOWSELALWAYS,
                       kIdTree);
  gWindow.list = Child(window, WS_EX_CLIENTEDGE, WC_LISTVIEWA, "",
                       WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER,
                       kIdList);
  gWindow.status = Child(window, 0, STATUSCLASSNAMEA, gWindow.registration->note, SBARS_SIZEGRIP, kIdStatus);
  FillTree(gWindow.tree, view);
  FillList(gWindow.list, view);
  Layout(window);
  SetFocus(gWindow.tree);
}

void ShowAbout(HWND window) {
  char text[300];
  snprintf(text, sizeof text,
           "%s\r\n\r\nQuillbase Runtime 3.0\r\nThe solution's database files are shown read-only.",
           gValues.heading);
  // The message box runs its own loop, so Escape pressed there closes only the box and never
  // reaches RunRuntimeWindow.
  MessageBoxA(window, text, gValues.title, MB_OK | MB_ICONINFORMATION);
}

LRESULT CALLBACK RuntimeWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE:
      CreateChildren(window);
      return 0;
    case WM_SIZE:
      // Layout needs the handles, so a size message before the children exist is ignored.
      if (gWindow.status != nullptr) Layout(window);
      return 0;
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDCANCEL:
        case kMenuExit:
          DestroyWindow(window);
          return 0;
        case kMenuAbout:
          ShowAbout(window);
          return 0;
      }
      break;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

// Each popup belongs to the bar once appended, and the bar to the window it is given to, which
// destroys them all with itself. The Alt+F4 text is only a label; the system handles that key.
HMENU CreateRuntimeMenu() {
  HMENU bar = CreateMenu();
  HMENU file = CreatePopupMenu();
  AppendMenuA(file, MF_STRING, kMenuExit, "E&xit\tAlt+F4");
  AppendMenuA(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(file), "&File");
  HMENU help = CreatePopupMenu();
  AppendMenuA(help, MF_STRING, kMenuAbout, "&About...");
  AppendMenuA(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(help), "&Help");
  return bar;
}

}  // namespace

// Returns the window still hidden, as neither style includes WS_VISIBLE, so the caller has to show
// it. Null means that the class or the window could not be created; a second call while the class
// is still registered fails that way too.
HWND CreateRuntimeWindow(HINSTANCE instance, const SolutionView* view, const Registration* registration) {
  gWindow = WindowData{};
  gWindow.view = view;
  gWindow.registration = registration;
  // Registers the tree, list and status bar classes, which must exist before WM_CREATE makes the
  // children.
  INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_TREEVIEW_CLASSES | ICC_LISTVIEW_CLASSES | ICC_BAR_CLASSES};
  InitCommonControlsEx(&controls);

  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = RuntimeWindowProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
  windowClass.hIcon = LoadIcon(nullptr, IDI_APPLICATION);
  // A system colour in place of a brush is passed as its index plus one, so that index 0 is not
  // mistaken for no brush.
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  windowClass.lpszClassName = kWindowClass;
  if (!RegisterClassA(&windowClass)) return nullptr;
  if (gValues.kiosk) {
    return CreateWindowExA(WS_EX_TOPMOST, kWindowClass, gValues.title, WS_POPUP | WS_CLIPCHILDREN, 0, 0,
                           GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), nullptr,
                           nullptr, instance, nullptr);
  }
  RECT work;
  SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
  int width = 760, height = 500;
  // Centres the window in the work area, which leaves out the taskbar: in 1920 by 1040 it lands at
  // 580, 270. On a 640 wide area x would be -60 and is raised to 0 below, which keeps the left
  // edge on the screen.
  int x = work.left + ((work.right - work.left) - width) / 2;
  int y = work.top + ((work.bottom - work.top) - height) / 2;
  return CreateWindowExA(0, kWindowClass, gValues.title, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                         x > 0 ? x : 0, y > 0 ? y : 0, width, height, nullptr, CreateRuntimeMenu(),
                         instance, nullptr);
}

int RunRuntimeWindow(HWND window) {
  MSG message;
  // GetMessageA gives 0 for the quit message and -1 for an error; testing for more than 0 ends the
  // loop on both.
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    // Escape closes the window from whichever control has the focus.
    if (message.message == WM_KEYDOWN && message.wParam == VK_ESCAPE) {
      DestroyWindow(window);
      continue;
    }
    // Gives the controls dialog keys such as Tab. A message it handles has already been dispatched
    // and must not be dispatched again.
    if (!IsDialogMessageA(window, &message)) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
  }
  return 0;
}
