// binder.exe driven from outside, as a user would: started with database
// files on its command line, its controls read and set, Bind pressed, the
// "Caution" box read and dismissed.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/resources/resource_ids.h"
#include "bind/bind_error_text.h"
#include "cache/cache.h"
#include "common/version.h"
#include "korv/korv.h"
#include "tests/app/app_test_support.h"

namespace {

// Runs binder.exe as a separate process and checks it through its windows, its exit code and the
// files it leaves. A test makes its databases in a ScratchFolder with the engine linked into the
// test program, then Start launches the binder and finds its dialog. PressBind and DismissCaution
// act on that dialog, and Exits waits for the process to end. The fixture shares one process_ and
// one dialog_, so Start must come before the other helpers. The last two tests only inspect the
// program file and start nothing.
const char kBindError[] = kBindErrorText;
const char kExtensionTaken[] = "The extension you selected is used by Windows or another application.";

std::string Narrow(const std::wstring& wide) {
  char text[2048] = {};
  WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, text, sizeof text, nullptr, nullptr);
  return text;
}

// Text of a window of another process (WM_GETTEXT crosses processes).
std::string WindowText(HWND window) {
  wchar_t text[2048] = {};
  // The size counts characters, not bytes, and includes the NUL. The zeroed buffer yields "" if
  // nothing is copied.
  SendMessageW(window, WM_GETTEXT, 2048, reinterpret_cast<LPARAM>(text));
  return Narrow(text);
}

// List texts come back across processes as UTF-16.
std::vector<std::string> RemoteListEntries(HWND list) {
  std::vector<std::string> entries;
  int count = static_cast<int>(SendMessageW(list, LB_GETCOUNT, 0, 0));
  for (int i = 0; i < count; ++i) {
    wchar_t text[1024] = {};
    SendMessageW(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(text));
    entries.push_back(Narrow(text));
  }
  return entries;
}

// The message text of a message box: its static child with text.
std::string MessageBoxText(HWND box) {
  for (HWND child = GetWindow(box, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
    char kind[32] = {};
    GetClassNameA(child, kind, sizeof kind);
    std::string text = WindowText(child);
    // The OK button has another class and an icon's static has no text, so both are passed over.
    if (lstrcmpiA(kind, "Static") == 0 && !text.empty()) return text;
  }
  return "";
}

// Database files made through the engine, in the test's own process.
void CreateDatabase(const ScratchFolder& folder, const std::string& name) {
  FileSpec spec = {};
  // The name is length-prefixed without a NUL: "Sales.qb3" stores 9, then its nine characters.
  spec.name[0] = static_cast<uint8_t>(name.size());
  memcpy(spec.name + 1, name.data(), name.size());
  // Converted in place, since a spec holds Mac Roman names while the test's strings are ANSI.
  ToMacRoman(spec.name + 1, spec.name + 1, spec.name[0]);
  strcpy(spec.directory, folder.path.c_str());
  int16_t id = 0;
  LocalGetNewId(&id);
  FileRec file = {};
  ASSERT_EQ(LocalCreate(id, &spec, &file), 0) << name;
  LocalFreeId(id);
}

// The suite sets up the cache and engine once for CreateDatabase; the binder process belongs to a
// single Start and is ended by TearDown.
class BinderProcess : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The order matters to keep: the engine is initialised between the two cache parts.
    ASSERT_TRUE(InitCachePart1());
    ASSERT_TRUE(InitKORV(kKorvIdCount));
    ASSERT_TRUE(InitCachePart2());
  }
  static void TearDownTestSuite() { DisposeKORV(); }

  void TearDown() override {
    // A null handle means that Start launched nothing or that the test already cleaned up.
    if (process_.hProcess != nullptr) {
      // A wait of zero only asks whether the process still runs, so a binder left open by a failed
      // test does not linger.
      if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(process_.hProcess, 9);
      CloseHandle(process_.hProcess);
      CloseHandle(process_.hThread);
    }
  }

  // Returns void because the ASSERT macros leave the function with a plain return.
  void Start(const std::string& arguments) {
    char module[MAX_PATH];
    GetModuleFileNameA(nullptr, module, sizeof module);
    // Copies the path up to and including its last backslash: C:\t\test.exe gives C:\t\, so
    // binder.exe is expected beside the test program.
    std::string binder = std::string(module, strrchr(module, '\\') + 1) + "binder.exe";
    // The quotes keep a program path with spaces together as one argument.
    std::string commandLine = "\"" + binder + "\" " + arguments;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    ASSERT_TRUE(CreateProcessA(binder.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &process_));
    dialog_ = FindProcessWindow(process_.dwProcessId, "ZAZivaza", "Binding Options", 20000);
    ASSERT_NE(dialog_, nullptr);
    // The deferred start has run once the binding key is filled in.
    for (int i = 0; i < 400 && WindowText(Control(IDC_BINDING_KEY)).empty(); ++i) Sleep(50);
  }

  HWND Control(int id) const { return GetDlgItem(dialog_, id); }

  void PressBind() {
    ASSERT_TRUE(IsWindowEnabled(Control(IDC_BIND)));  // a click on a disabled button does nothing
    // Posted, not sent: a sent click would return only after its handler, which may be waiting in
    // the very message box the test has to dismiss.
    PostMessageA(Control(IDC_BIND), BM_CLICK, 0, 0);
  }

  // Waits for the "Caution" box, returns its text and presses OK.
  std::string DismissCaution() {
    // "#32770" is the window class of system dialogs, message boxes included.
    HWND box = FindProcessWindow(process_.dwProcessId, "#32770", "Caution", 60000);
    if (box == nullptr) return "(no message box)";
    // Read before OK is posted, because the box and its children are gone afterwards.
    std::string text = MessageBoxText(box);
    PostMessageA(box, WM_COMMAND, IDOK, 0);
    return text;
  }

  bool Exits(int timeoutMs) { return WaitForSingleObject(process_.hProcess, timeoutMs) == WAIT_OBJECT_0; }

  PROCESS_INFORMATION process_ = {};
  HWND dialog_ = nullptr;
};

TEST_F(BinderProcess, BindsTwoDatabaseFilesAndExits) {
  ScratchFolder folder("bind");
  CreateDatabase(folder, "Sales.qb3");
  CreateDatabase(folder, "Items.qb3");
  Start(folder.path + "Sales.qb3 " + folder.path + "Items.qb3");
  // A row holds the file name, a tab and the full path, in command-line order.
  EXPECT_EQ(RemoteListEntries(Control(IDC_FILE_LIST)),
            (std::vector<std::string>{"Sales.qb3\t" + folder.path + "Sales.qb3",
                                      "Items.qb3\t" + folder.path + "Items.qb3"}));
  // With Sales.qb3 given first, the dialog proposes this name by itself; the test types nothing.
  EXPECT_EQ(WindowText(Control(IDC_SOLUTION_NAME)), "Sales Solution");
  EXPECT_EQ(WindowText(Control(IDC_EXTENSION)), "USR");
  PressBind();
  ASSERT_TRUE(Exits(60000)) << "still running; message box: "
                            << MessageBoxText(FindProcessWindow(process_.dwProcessId, "#32770", "Caution", 0));
  // Starts as a failure value, so an exit code that could not be read does not pass as success.
  DWORD exitCode = 1;
  GetExitCodeProcess(process_.hProcess, &exitCode);
  EXPECT_EQ(exitCode, 0u);
  // The whole folder is compared, so a leftover .qb3 or temporary file fails too. Names sorts by
  // byte value: the space puts "Sales Solution.EXE" before "Sales.USR".
  EXPECT_EQ(folder.Names(),
            (std::vector<std::string>{"Items.USR", "QBENGINE.DLL", "QBOLE.DLL", "QBTOOLS.DLL",
                                      "QB_USR.DLL", "Sales Solution.EXE", "Sales.USR",
                                      "VTLNGENU.DLL", "VTSPELL.DLL"}));
}

TEST_F(BinderProcess, RefusalsShowCautionAndTheDialogStays) {
  struct Case {
    const char* file;
    const char* extension;  // typed into the field
    // Null when the exact wording is not checked; the text must then contain "31".
    const char* message;
  } cases[] = {
      {"Sales.qb3", "EXE", kExtensionTaken},
      {"Sales.qb3", "A*B", kExtensionTaken},
      {"A_primary_file_name_of_30_chrs.qb3", "ABC", nullptr},  // its new name needs 34
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.extension);
    ScratchFolder folder("refuse");
    CreateDatabase(folder, c.file);
    Start(folder.path + c.file);
    // WM_SETTEXT is sent, so the extension is in the field before Bind is pressed.
    SendMessageA(Control(IDC_EXTENSION), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(c.extension));
    PressBind();
    std::string text = DismissCaution();
    if (c.message != nullptr) {
      EXPECT_EQ(text, c.message);
    } else {
      EXPECT_NE(text.find("31"), std::string::npos) << text;
    }
    // Waits a full second, giving a wrongly closing binder time to end.
    EXPECT_FALSE(Exits(1000));
    EXPECT_TRUE(IsWindow(dialog_));
    EXPECT_EQ(folder.Names(), std::vector<std::string>{c.file});
    PostMessageA(Control(IDC_CANCEL), BM_CLICK, 0, 0);
    EXPECT_TRUE(Exits(20000));
    // Checked again after Cancel, since leaving the dialog must not touch the folder either.
    EXPECT_EQ(folder.Names(), std::vector<std::string>{c.file});
    // Called by hand because the next Start overwrites process_ and would lose its open handles.
    TearDown();
    // Cleared so that the framework's own TearDown does not close the last handles a second time.
    process_ = {};
  }
}

TEST_F(BinderProcess, FailedBindShowsTheBindErrorAndExitsAfterOk) {
  ScratchFolder folder("fail");
  // An ordinary text file under a database name gets past the dialog and makes the bind itself
  // fail; Items.qb3 is a real database.
  folder.File("Sales.qb3", "not a database");
  CreateDatabase(folder, "Items.qb3");
  Start(folder.path + "Sales.qb3 " + folder.path + "Items.qb3");
  PressBind();
  EXPECT_EQ(DismissCaution(), kBindError);
  // Unlike a refused extension, a failed bind ends the program once the box is dismissed.
  EXPECT_TRUE(Exits(20000));
  EXPECT_EQ(FileContents(folder.path + "Sales.qb3"), "not a database");
}

// binder.exe carries the binder's version in its version information.
TEST(BinderProgram, CarriesTheVersion) {
  char module[MAX_PATH];
  GetModuleFileNameA(nullptr, module, sizeof module);
  std::string binder = std::string(module, strrchr(module, '\\') + 1) + "binder.exe";
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(binder.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  // VerQueryValueA returns pointers into this block, so it must outlive fixed and text.
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoA(binder.c_str(), 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  // Major sits in the upper 16 bits and minor in the lower: 3 and 2 would give 0x00030002.
  EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(QB_VERSION_MAJOR << 16 | QB_VERSION_MINOR));
  // Only the upper half, the patch number, is compared; the lower half is left unchecked.
  EXPECT_EQ(fixed->dwFileVersionLS >> 16, static_cast<DWORD>(QB_VERSION_PATCH));
  char* text = nullptr;
  // The string is found only under this exact language and code page key.
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\StringFileInfo\\040904E4\\ProductVersion",
                             reinterpret_cast<void**>(&text), &length));
  EXPECT_STREQ(text, QB_VERSION);
}

// The program's export table holds the published names of the engine, the
// cache, the file layer and the shortcut resolver.
TEST(BinderExports, PublishedNamesAreExported) {
  char module[MAX_PATH];
  GetModuleFileNameA(nullptr, module, sizeof module);
  std::string binder = std::string(module, strrchr(module, '\\') + 1) + "binder.exe";
  // Maps the program without running its entry point or loading the DLLs it imports, which is
  // enough for reading exports.
  HMODULE image = LoadLibraryExA(binder.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  ASSERT_NE(image, nullptr);
  for (const char* name : {"LocalOpen", "LocalGet", "LocalPut", "LocalBigGet", "LocalBigPut", "LocalCompress",
                           "InitKORV", "OSOpen", "OSRead", "OSSetEOF", "InitCachePart1", "KVRegrowCache",
                           "Resolve95Shortcut"}) {
    // EXPECT lets the loop go on, so one run reports each missing name. The lookup is
    // case-sensitive.
    EXPECT_NE(GetProcAddress(image, name), nullptr) << name;
  }
  FreeLibrary(image);
}

}  // namespace
