// The Binding Options dialog driven in-process: the test creates it from the
// program's own template, posts messages and pumps the loop as the program's
// message loop would.
#include <windows.h>

#include <objbase.h>
#include <shlobj.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/resources/resource_ids.h"
#include "cache/fatal.h"
#include "tests/app/app_test_support.h"

namespace {

// Waits for the first top-level window of this process with the given
// caption (the file dialog runs its own modal loop inside the dialog's
// command) and answers it: types `fileName` into it when given, then presses
// OK, else Cancel.
struct FileDialogAnswer {
  // Set by the worker thread and read by the test thread, so it is atomic. It also ends the
  // polling loop once a dialog has been answered.
  std::atomic<bool> found{false};
  std::thread thread;
  // Construct this before the step that opens the file dialog: that step blocks the test thread in
  // a modal loop, and only the worker started here can then end it.
  FileDialogAnswer(const char* caption, std::string fileName = "") {
    thread = std::thread([this, caption, fileName] {
      // With 50 ms per failed lookup, 200 tries give the dialog about ten seconds to appear. After
      // that the thread ends with found still false, so the test fails on its expectation.
      for (int i = 0; i < 200 && !found; ++i) {
        HWND window = FindProcessWindow(GetCurrentProcessId(), "#32770", caption, 0);
        if (window == nullptr) continue;  // the lookup has waited 50 ms
        found = true;
        if (fileName.empty()) {
          PostMessageA(window, WM_COMMAND, IDCANCEL, 0);
        } else {
          const int kFileNameBox = 0x47C;  // the Explorer-style dialog's file name combo box
          // This call sends its message and returns once the text is set, so the name is in place
          // before the OK posted next is handled.
          SetDlgItemTextA(window, kFileNameBox, fileName.c_str());
          PostMessageA(window, WM_COMMAND, IDOK, 0);
        }
      }
    });
  }
  // The worker uses this object through its captured pointer, so the object must outlive it. The
  // join waits until the dialog has been answered or the tries have run out.
  ~FileDialogAnswer() { thread.join(); }
};

void MakeShortcut(const std::string& link, const std::string& target) {
  // COM must already be initialised on the calling thread, or CoCreateInstance fails and the
  // ASSERT returns from this helper.
  IShellLinkA* shellLink = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                             reinterpret_cast<void**>(&shellLink)),
            S_OK);
  shellLink->SetPath(target.c_str());
  IPersistFile* file = nullptr;
  ASSERT_EQ(shellLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)), S_OK);
  wchar_t wide[MAX_PATH];
  // IPersistFile takes UTF-16 names. The length of -1 converts up to and including the terminating
  // zero.
  MultiByteToWideChar(CP_ACP, 0, link.c_str(), -1, wide, MAX_PATH);
  EXPECT_EQ(file->Save(wide, TRUE), S_OK);
  file->Release();
  shellLink->Release();
}

// A drop of the given paths, as the shell hands it to WM_DROPFILES.
HDROP MakeDrop(const std::vector<std::string>& paths) {
  // The extra byte is the empty string that ends the list. Two paths of 4 characters need the
  // header plus 1 + 5 + 5 bytes.
  size_t size = sizeof(DROPFILES) + 1;
  for (const std::string& path : paths) size += path.size() + 1;
  // Zeroed memory supplies that final terminator and leaves fWide at FALSE, which marks the names
  // as ANSI text.
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
  auto* drop = static_cast<DROPFILES*>(GlobalLock(memory));
  // The offset of the first name, counted from the start of the structure.
  drop->pFiles = sizeof(DROPFILES);
  char* text = reinterpret_cast<char*>(drop + 1);
  for (const std::string& path : paths) {
    memcpy(text, path.c_str(), path.size() + 1);
    text += path.size() + 1;
  }
  GlobalUnlock(memory);
  // The block is not freed here: by the shell's convention, the receiver of WM_DROPFILES releases
  // it with DragFinish.
  return static_cast<HDROP>(memory);
}

// Tests call Open, act through Command, SetText or posted messages, and then read the controls.
// Everything runs on the test thread, so posted messages take effect only when Pump runs. The
// dialog is also reachable through the global gApp, which is why each test has to leave that state
// and the message queue clean for the next.
class DialogTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Runs once, before any dialog exists: the window class has to be registered before the
    // template can be instantiated. Deleting the settings key keeps a stored default key from
    // replacing the "907142" that tests expect.
    gApp.instance = GetModuleHandleA(nullptr);
    gApp.windowsVersion = GetVersion();
    RegisterDialogClass(gApp.instance, WindowsMajorVersion(gApp.windowsVersion));
    RegDeleteKeyA(HKEY_CURRENT_USER, kSettingsKey);
  }

  void TearDown() override {
    // Tests that open several dialogs call this themselves and then set dialog_ to null, because
    // it keeps the old handle here.
    if (dialog_ != nullptr) DestroyWindow(dialog_);
    Pump();  // the real WM_DESTROY posts another WM_QUIT
    gApp.mainWindow = nullptr;
  }

  // Creates the dialog as the program does and runs its deferred start.
  void Open(const std::string& commandLine) {
    // gApp.commandLine is only a pointer into this string, so the text is kept in a member that
    // lives as long as the fixture.
    commandLine_ = commandLine;
    gApp.commandLine = commandLine_.c_str();
    // No dialog procedure is passed, since the template names a window class that brings its own
    // window procedure.
    dialog_ = CreateDialogParamA(gApp.instance, kDialogTemplateName, nullptr, nullptr, 0);
    ASSERT_NE(dialog_, nullptr);
    // Set before pumping, so code run by the deferred start already finds the main window.
    gApp.mainWindow = dialog_;
    Pump();
  }

  // Dispatches every waiting message; true when WM_QUIT came.
  bool Pump() {
    bool quit = false;
    MSG message;
    // PeekMessage returns nonzero for WM_QUIT too, unlike GetMessage, so the loop notes it and
    // goes on until the queue is empty.
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        quit = true;
      } else if (dialog_ == nullptr || !IsDialogMessageA(dialog_, &message)) {
        // IsDialogMessage has already dispatched the messages it accepts, such as Tab or Enter;
        // handling those here as well would process them twice.
        TranslateMessage(&message);
        DispatchMessageA(&message);
      }
    }
    return quit;
  }

  void Command(int id, int code = BN_CLICKED) {
    // The id goes in the low word and the notification code in the high word, as a control would
    // send them. The result of Pump is dropped, so a test that expects WM_QUIT must post its
    // message directly.
    PostMessageA(dialog_, WM_COMMAND, MAKEWPARAM(id, code), 0);
    Pump();
  }
  void SetText(int id, const char* text) {
    SetDlgItemTextA(dialog_, id, text);  // the edit's change notice updates the buttons
    Pump();
  }
  HWND List() const { return GetDlgItem(dialog_, IDC_FILE_LIST); }
  // LB_GETCURSEL gives LB_ERR, which is -1, when nothing is selected.
  int Selected() const { return static_cast<int>(SendMessageA(List(), LB_GETCURSEL, 0, 0)); }
  bool Enabled(int id) const { return IsWindowEnabled(GetDlgItem(dialog_, id)) != 0; }
  std::string Text(int id) const { return ControlText(dialog_, id); }

  HWND dialog_ = nullptr;
  std::string commandLine_;
};

TEST_F(DialogTest, WithoutCommandLineAsksForThePrimaryFile) {
  // Must exist before Open, whose pump brings up the file dialog. Without a file name it answers
  // Cancel.
  FileDialogAnswer closer("Primary File");
  Open("");
  Pump();
  EXPECT_TRUE(closer.found);
  EXPECT_EQ(Text(IDC_SOLUTION_NAME), "? Solution");
  EXPECT_EQ(Text(IDC_EXTENSION), "USR");
  EXPECT_EQ(Text(IDC_BINDING_KEY), "907142");
  EXPECT_EQ(SendMessageA(List(), LB_GETCOUNT, 0, 0), 0);
  EXPECT_FALSE(Enabled(IDC_BIND));
  EXPECT_FALSE(Enabled(IDC_REMOVE));
}

TEST_F(DialogTest, CommandLineFilesAreListedWithTheFirstSelected) {
  ScratchFolder folder("cmd");
  folder.File("Sales.qb3");
  folder.File("Items.qb3");
  Open(folder.path + "Sales.qb3 " + folder.path + "Items.qb3");
  // An entry is the file name, a tab and the full path.
  EXPECT_EQ(ListEntries(List()), (std::vector<std::string>{"Sales.qb3\t" + folder.path + "Sales.qb3",
                                                           "Items.qb3\t" + folder.path + "Items.qb3"}));
  EXPECT_EQ(Selected(), 0);
  EXPECT_EQ(Text(IDC_SOLUTION_NAME), "Sales Solution");
  EXPECT_EQ(Text(IDC_EXTENSION), "USR");
  EXPECT_TRUE(Enabled(IDC_BIND));
  EXPECT_TRUE(Enabled(IDC_REMOVE));
  // The name part taken from the file is selected, so typing replaces it.
  DWORD from = 0, to = 0;
  SendDlgItemMessageA(dialog_, IDC_SOLUTION_NAME, EM_GETSEL, reinterpret_cast<WPARAM>(&from),
                      reinterpret_cast<LPARAM>(&to));
  EXPECT_EQ(from, 0u);
  // The end position is exclusive: 0 to 5 covers "Sales" and leaves " Solution" unselected.
  EXPECT_EQ(to, 5u);
}

TEST_F(DialogTest, AddFileListsTheChosenFile) {
  ScratchFolder folder("add");
  std::string sales = folder.File("Sales.qb3"), orders = folder.File("Orders.dat");
  Open(sales);
  {
    // The inner scope joins the worker before the list is checked.
    FileDialogAnswer answer("Add File", orders);
    Command(IDC_ADD_FILE);
    EXPECT_TRUE(answer.found);
  }
  EXPECT_EQ(ListEntries(List()),
            (std::vector<std::string>{"Sales.qb3\t" + sales, "Orders.dat\t" + orders}));
  EXPECT_EQ(Selected(), 0);
  EXPECT_EQ(Text(IDC_SOLUTION_NAME), "Sales Solution");  // only the first file proposes it
}

TEST_F(DialogTest, BindFollowsKeyExtensionAndName) {
  ScratchFolder folder("btn");
  Open(folder.File("Sales.qb3"));
  // The steps below start from an enabled Bind and break one condition at a time, restoring it
  // before the next: a key of 5 characters against 6, an extension of 2 against 3, then an empty
  // name.
  ASSERT_TRUE(Enabled(IDC_BIND));
  SetText(IDC_BINDING_KEY, "12345");
  EXPECT_FALSE(Enabled(IDC_BIND));
  SetText(IDC_BINDING_KEY, "123456");
  EXPECT_TRUE(Enabled(IDC_BIND));
  SetText(IDC_EXTENSION, "AB");
  EXPECT_FALSE(Enabled(IDC_BIND));
  SetText(IDC_EXTENSION, "ABC");
  EXPECT_TRUE(Enabled(IDC_BIND));
  SetText(IDC_SOLUTION_NAME, "");
  EXPECT_FALSE(Enabled(IDC_BIND));
  EXPECT_TRUE(Enabled(IDC_REMOVE));
}

TEST_F(DialogTest, KeyboardBindWhileDisabledDoesNothing) {
  ScratchFolder folder("kbd");
  folder.File("Sales.qb3");
  Open(folder.path + "Sales.qb3");
  SetText(IDC_BINDING_KEY, "12345");
  // A posted command reaches the dialog even when the button is disabled, so the handler itself
  // has to refuse it.
  Command(IDC_BIND);  // as Enter would send it
  EXPECT_FALSE(Pump());
  EXPECT_EQ(folder.Names(), std::vector<std::string>{"Sales.qb3"});
}

TEST_F(DialogTest, RemoveSelectsTheNextOrTheNewLastEntry) {
  ScratchFolder folder("rm");
  std::string a = folder.File("A.qb3"), b = folder.File("B.qb3"), c = folder.File("C.qb3");
  Open(a + " " + b + " " + c);
  ASSERT_EQ(ListEntries(List()).size(), 3u);

  // Removing index 2 of A, B, C leaves no entry at that index, so the new last one, 1, is
  // selected. Removing index 0 of A, B then leaves B at 0.
  SendMessageA(List(), LB_SETCURSEL, 2, 0);
  Command(IDC_REMOVE);
  EXPECT_EQ(ListEntries(List()).size(), 2u);
  EXPECT_EQ(Selected(), 1);

  SendMessageA(List(), LB_SETCURSEL, 0, 0);
  Command(IDC_REMOVE);
  EXPECT_EQ(ListEntries(List()), std::vector<std::string>{"B.qb3\t" + b});
  EXPECT_EQ(Selected(), 0);

  // No selection: Remove and a double-click do nothing, Bind is off.
  SendMessageA(List(), LB_SETCURSEL, static_cast<WPARAM>(-1), 0);
  // LB_SETCURSEL sends no selection notice, so this edit is what makes the dialog update its
  // buttons. The text also shows whether the double-click replaced the name.
  SetText(IDC_SOLUTION_NAME, "Kept");
  Command(IDC_REMOVE);
  Command(IDC_FILE_LIST, LBN_DBLCLK);
  EXPECT_EQ(ListEntries(List()).size(), 1u);
  EXPECT_EQ(Text(IDC_SOLUTION_NAME), "Kept");
  EXPECT_FALSE(Enabled(IDC_REMOVE));
  EXPECT_FALSE(Enabled(IDC_BIND));

  SendMessageA(List(), LB_SETCURSEL, 0, 0);
  Command(IDC_REMOVE);
  EXPECT_EQ(SendMessageA(List(), LB_GETCOUNT, 0, 0), 0);
  EXPECT_FALSE(Enabled(IDC_REMOVE));
}

TEST_F(DialogTest, DoubleClickProposesTheNameOfThatFile) {
  ScratchFolder folder("dbl");
  std::string sales = folder.File("Sales.qb3"), orders = folder.File("Orders.dat");
  Open(sales + " " + orders);
  SendMessageA(List(), LB_SETCURSEL, 1, 0);
  Command(IDC_FILE_LIST, LBN_DBLCLK);
  EXPECT_EQ(Text(IDC_SOLUTION_NAME), "Orders Solution");
  EXPECT_STRCASEEQ(Text(IDC_EXTENSION).c_str(), "dat");
  EXPECT_EQ(ListEntries(List()).size(), 2u);
  EXPECT_EQ(Selected(), 1);
}

// The name ends at the first dot, so "a.b.qb3" gives "a" and "b.qb3". A qb3 extension in any case,
// or none, gives USR. Bind is enabled only where the resulting extension has three characters.
TEST_F(DialogTest, FirstFileProposesNameAndUnusualExtension) {
  struct Case {
    const char* file;
    const char* name;
    const char* extension;  // case ignored
    bool bindEnabled;
  } cases[] = {
      {"Orders.dat", "Orders Solution", "dat", true},
      {"Report.text", "Report Solution", "text", false},
      {"a.b.qb3", "a Solution", "b.qb3", false},
      {"Inventory", "Inventory Solution", "USR", true},
      {"Sales.QB3", "Sales Solution", "USR", true},
  };
  for (const Case& c : cases) {
    ScratchFolder folder("ext");
    Open(folder.File(c.file));
    EXPECT_EQ(Text(IDC_SOLUTION_NAME), c.name) << c.file;
    EXPECT_STRCASEEQ(Text(IDC_EXTENSION).c_str(), c.extension) << c.file;
    EXPECT_EQ(Enabled(IDC_BIND), c.bindEnabled) << c.file;
    TearDown();
    dialog_ = nullptr;
  }
}

TEST_F(DialogTest, DroppedFilesFollowShortcutsAndSkipDuplicates) {
  ScratchFolder folder("drop");
  std::string orders = folder.File("Orders.dat");
  std::string sales = folder.File("Sales.qb3");
  MakeShortcut(folder.path + "Sales.lnk", sales);
  Open(orders);
  // The shortcut resolves to Sales.qb3 and is added. The other two are already listed, the last
  // differing only in case.
  PostMessageA(dialog_, WM_DROPFILES,
               reinterpret_cast<WPARAM>(MakeDrop({folder.path + "Sales.lnk", orders,
                                                  folder.path + "SALES.QB3"})),
               0);
  Pump();
  EXPECT_EQ(ListEntries(List()),
            (std::vector<std::string>{"Orders.dat\t" + orders, "Sales.qb3\t" + sales}));
  EXPECT_EQ(Selected(), 0);
  EXPECT_EQ(Text(IDC_SOLUTION_NAME), "Orders Solution");
}

TEST_F(DialogTest, OverlongPathsAreNotListed) {
  ScratchFolder folder("long");
  std::string sales = folder.File("Sales.qb3");
  std::string tooLong = "C:\\" + std::string(300, 'x') + ".qb3";
  // The path has 3 + 300 + 4 = 307 characters, beyond MAX_PATH. It comes first to show that a
  // refused path does not stop the next one from being listed.
  Open(tooLong + " " + sales);
  PostMessageA(dialog_, WM_DROPFILES, reinterpret_cast<WPARAM>(MakeDrop({tooLong})), 0);
  Pump();
  EXPECT_EQ(ListEntries(List()), std::vector<std::string>{"Sales.qb3\t" + sales});
}

TEST_F(DialogTest, DefaultKeyComesFromTheUserSetting) {
  ScratchFolder folder("key");
  std::string sales = folder.File("Sales.qb3");
  struct Case {
    const char* value;  // null: no value
    const char* shown;
  } cases[] = {
      {"Secret77", "Secret77"},
      {nullptr, "907142"},
      {"", "907142"},
      {"0123456789012345678901234567890123", "907142"},  // longer than the field
  };
  for (const Case& c : cases) {
    // Clears the previous case's value, which the null case depends on. The setting must be in
    // place before Open, as the dialog reads it while starting.
    RegDeleteKeyA(HKEY_CURRENT_USER, kSettingsKey);
    if (c.value != nullptr) {
      HKEY key;
      ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &key, nullptr),
                ERROR_SUCCESS);
      RegSetValueExA(key, kDefaultKeyValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(c.value),
                     static_cast<DWORD>(strlen(c.value) + 1));
      RegCloseKey(key);
    }
    Open(sales);
    EXPECT_EQ(Text(IDC_BINDING_KEY), c.shown) << (c.value ? c.value : "(none)");
    TearDown();
    dialog_ = nullptr;
  }
  RegDeleteKeyA(HKEY_CURRENT_USER, kSettingsKey);
}

TEST_F(DialogTest, CancelAndCloseEndTheLoopTouchingNoFile) {
  ScratchFolder folder("end");
  std::string sales = folder.File("Sales.qb3", "sales bytes");
  std::string items = folder.File("Items.qb3", "items bytes");
  for (int viaClose = 0; viaClose < 2; ++viaClose) {
    Open(sales + " " + items);
    if (viaClose) {
      PostMessageA(dialog_, WM_SYSCOMMAND, SC_CLOSE, 0);
    } else {
      // Posted without Command, whose own pump would swallow the WM_QUIT checked below.
      PostMessageA(dialog_, WM_COMMAND, MAKEWPARAM(IDC_CANCEL, BN_CLICKED), 0);
    }
    EXPECT_TRUE(Pump()) << "WM_QUIT after " << (viaClose ? "Close" : "Cancel");
    if (viaClose) dialog_ = nullptr;  // closing destroyed the window
    EXPECT_EQ(folder.Names(), (std::vector<std::string>{"Items.qb3", "Sales.qb3"}));
    EXPECT_EQ(FileContents(sales), "sales bytes");
    EXPECT_EQ(FileContents(items), "items bytes");
    TearDown();
    dialog_ = nullptr;
  }
}

TEST_F(DialogTest, FatalEngineErrorClosesTheDialogWithoutAMessage) {
  ScratchFolder folder("fatal");
  Open(folder.File("Sales.qb3"));
  InstallFatalErrorHook();
  FatalEngineError(nullptr, 0, kFatalReadFailed);
  EXPECT_EQ(FindProcessWindow(GetCurrentProcessId(), "#32770", "Caution", 0), nullptr);
  EXPECT_TRUE(Pump());
  // The error and the hooks outlast the dialog, so both are reset for the tests that follow.
  ClearFatalError();
  SetFatalHooks(nullptr);
  EXPECT_EQ(folder.Names(), std::vector<std::string>{"Sales.qb3"});
}

}  // namespace
