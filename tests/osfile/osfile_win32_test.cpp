// The Win32 file layer: shortcuts made with the shell's own link object, the
// drive check of read/write opens (drive types played through the internal
// hook), and the kernel's sharing modes against handles opened directly.
#include <gtest/gtest.h>

// windows.h comes first: the shell headers build on it.
#include <windows.h>

#include <objbase.h>
#include <shlguid.h>
#include <shlobj.h>

#include <string.h>

#include <string>

#include "osfile/osfile.h"
#include "osfile/osfile_internal.h"
#include "tests/osfile/osfile_test_util.h"

namespace {

using qbtest::MakeSpec;
using qbtest::ReadAll;
using qbtest::SpecName;
using qbtest::TempDir;
using qbtest::WriteAll;

// Saves a shortcut at linkPath pointing to target.
bool MakeShortcut(const std::string& linkPath, const std::string& target) {
  // COM must already be initialised on this thread, which the fixture's SetUp does. Both
  // interfaces are released whether or not saving works.
  IShellLinkA* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                              reinterpret_cast<void**>(&link))))
    return false;
  bool saved = false;
  IPersistFile* file = nullptr;
  if (SUCCEEDED(link->SetPath(target.c_str())) &&
      SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
    WCHAR wide[MAX_PATH];
    // IPersistFile takes a wide path. The buffer holds 259 characters and the terminator, just
    // enough for the longest link name used below.
    MultiByteToWideChar(CP_ACP, 0, linkPath.c_str(), -1, wide, MAX_PATH);
    saved = SUCCEEDED(file->Save(wide, TRUE));
    file->Release();
  }
  link->Release();
  return saved;
}

class Win32FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    data_ = dir_ / "Data\\";
    ASSERT_TRUE(CreateDirectoryA(data_.c_str(), nullptr));
    target_ = data_ + "Sales.qb3";
    WriteAll(target_, "target");
  }
  void TearDown() override {
    // The hook is a global, so a drive type left in place would reach the tests that run later.
    gOSDriveType = saved_;
    CoUninitialize();
  }
  std::string Resolve(const std::string& path) {
    char out[kOSPathSize];
    memset(out, 'x', sizeof out);
    if (!Resolve95Shortcut(nullptr, path.c_str(), out)) return "<false>";
    return out;
  }

  TempDir dir_;
  std::string data_;
  std::string target_;
  // Read when the fixture is constructed, before a test body can replace the hook.
  OSDriveTypeFunction saved_ = gOSDriveType;
};

TEST_F(Win32FileTest, ShortcutsLeadToTheirTargets) {
  ASSERT_TRUE(MakeShortcut(dir_ / "Sales.lnk", target_));
  ASSERT_TRUE(MakeShortcut(dir_ / "Orders.qb3.lnk", target_));
  ASSERT_TRUE(MakeShortcut(dir_ / "Folder.lnk", dir_ / "Data"));
  ASSERT_TRUE(MakeShortcut(dir_ / "Upper.LNK", target_));
  struct Case {
    std::string path, result;
  } cases[] = {
      {target_, target_},  // an existing file is its own answer
      {dir_ / "Sales.lnk", target_},
      {dir_ / "Sales.qb3", target_},   // missing: looked for as Sales.lnk
      {dir_ / "Orders.qb3", target_},  // then as Orders.qb3.lnk
      {dir_ / "Upper.LNK", target_},
      {dir_ / "Folder.lnk", "<false>"},
      {dir_ / "None.qb3", "<false>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Resolve(c.path), c.result) << c.path;

  char out[kOSPathSize];
  // Called directly, without the lookup around it: an ordinary file must give 0 and an empty path.
  EXPECT_EQ(ResolveShellLink(nullptr, target_.c_str(), out), 0);  // not a shortcut
  EXPECT_EQ(out[0], 0);
}

// A missing path without an extension is tried with ".lnk" appended only
// while that name fits 259 characters.
TEST_F(Win32FileTest, LinkNameMustFitThePathLimit) {
  std::string directory = dir_.path();
  std::string fits = directory + std::string(255 - directory.size(), 'n');
  // No shortcut is made for this name: with ".lnk" it has 260 characters, which with the
  // terminator no longer fits MAX_PATH.
  std::string over = directory + std::string(256 - directory.size(), 'm');
  ASSERT_TRUE(MakeShortcut(fits + ".lnk", target_));
  EXPECT_EQ(Resolve(fits), target_);
  EXPECT_EQ(Resolve(over), "<false>");
}

TEST_F(Win32FileTest, OpeningAShortcutOpensItsTargetAndRewritesTheSpec) {
  ASSERT_TRUE(MakeShortcut(dir_ / "Sales.lnk", target_));
  // The second name does not exist and is found through Sales.lnk; both must end at the same file,
  // with the spec naming the target and its directory.
  for (const char* name : {"Sales.lnk", "Sales.qb3"}) {
    FileSpec spec = MakeSpec(dir_.path(), name);
    OSHandle handle = kOSNoFile;
    uint8_t flag = 9;
    ASSERT_EQ(OSOpen(&spec, &handle, kOSModeReadWrite, &flag), 0) << name;
    char buffer[6];
    uint32_t count = 6;
    EXPECT_EQ(OSRead(handle, buffer, &count, 0), 0);
    EXPECT_EQ(std::string(buffer, 6), "target");
    EXPECT_EQ(OSClose(handle), 0);
    EXPECT_EQ(SpecName(spec), "Sales.qb3");
    EXPECT_EQ(std::string(spec.directory), data_);
  }
}

TEST_F(Win32FileTest, OpenedWithoutReadSharingElsewhereIsBusyAndStillRewritesTheSpec) {
  // A share mode of 0 refuses other opens for reading, writing or deleting until this handle is
  // closed.
  HANDLE other = CreateFileA(target_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  FileSpec spec = MakeSpec(data_, "SALES.QB3");
  OSHandle handle = 77;
  uint8_t flag;
  EXPECT_EQ(OSOpen(&spec, &handle, 'R', &flag), OSErrBusy);
  EXPECT_EQ(handle, kOSNoFile);
  // The open failed, yet the spec must already carry the spelling on disk.
  EXPECT_EQ(SpecName(spec), "Sales.qb3");
  FileSpec create = MakeSpec(data_, "Sales.qb3");
  EXPECT_EQ(OSCreate(&create, 0), OSErrCreate);
  EXPECT_EQ(OSDelete(&create), OSErrBusy);
  // Closed before the content is read, since ReadAll could not open the file either while this
  // handle lived.
  CloseHandle(other);
  EXPECT_EQ(ReadAll(target_), "target");
}

// These functions only claim a drive type; the files stay on the real, writable disk. A refusal in
// the tests below therefore comes from the reported type.
unsigned CdRom(const char*) {
  return DRIVE_CDROM;
}
unsigned Removable(const char*) {
  return DRIVE_REMOVABLE;
}
// Recording is a plain function and cannot capture a test's variables, so the root it was asked
// about is kept here.
std::string gAskedRoot;
unsigned Recording(const char* root) {
  gAskedRoot = root;
  return DRIVE_FIXED;
}

TEST_F(Win32FileTest, CdRomRefusesReadWriteOpensOnly) {
  gOSDriveType = CdRom;
  FileSpec spec = MakeSpec(data_, "Sales.qb3");
  OSHandle handle = 5;
  uint8_t flag;
  // The handle starts at 5 to show that the refusal resets it. The same spec then opens for shared
  // reading, which a CD-ROM allows.
  EXPECT_EQ(OSOpen(&spec, &handle, kOSModeReadWrite, &flag), OSErrLocked);
  EXPECT_EQ(handle, kOSNoFile);
  ASSERT_EQ(OSOpen(&spec, &handle, kOSModeShared, &flag), 0);
  EXPECT_EQ(OSClose(handle), 0);
}

TEST_F(Win32FileTest, WritableRemovableDriveOpensAndLeavesNoProbe) {
  gOSDriveType = Removable;
  FileSpec spec = MakeSpec(data_, "Sales.qb3");
  OSHandle handle = kOSNoFile;
  uint8_t flag;
  ASSERT_EQ(OSOpen(&spec, &handle, kOSModeReadWrite, &flag), 0);
  EXPECT_EQ(OSClose(handle), 0);
  // Whatever was written to find out whether the drive accepts writes must be gone again, leaving
  // the data file alone in the directory.
  EXPECT_EQ(qbtest::EntryNames(data_), std::vector<std::string>{"Sales.qb3"});
}

TEST_F(Win32FileTest, ProbeLeavesAFileWithItsNameAlone) {
  gOSDriveType = Removable;
  // A user's file may already bear the name the write check uses; it must keep its bytes and not
  // be removed as if the check had made it.
  WriteAll(data_ + "foo543C.TMP", "keep me");
  FileSpec spec = MakeSpec(data_, "Sales.qb3");
  OSHandle handle = kOSNoFile;
  uint8_t flag;
  ASSERT_EQ(OSOpen(&spec, &handle, kOSModeReadWrite, &flag), 0);
  EXPECT_EQ(OSClose(handle), 0);
  EXPECT_EQ(ReadAll(data_ + "foo543C.TMP"), "keep me");
  EXPECT_EQ(qbtest::EntryNames(data_).size(), 2u);
}

TEST_F(Win32FileTest, DriveIsNamedByThePathsFirstCharacter) {
  gOSDriveType = Recording;
  FileSpec spec = MakeSpec(data_, "Sales.qb3");
  OSHandle handle = kOSNoFile;
  uint8_t flag;
  ASSERT_EQ(OSOpen(&spec, &handle, kOSModeReadWrite, &flag), 0);
  OSClose(handle);
  // A path starting with "C" must lead to the question for "C:\".
  EXPECT_EQ(gAskedRoot, data_.substr(0, 1) + ":\\");
  // Emptied so that the root from the first open cannot remain; if it is still empty after the
  // shared open, the hook was not called.
  gAskedRoot.clear();
  ASSERT_EQ(OSOpen(&spec, &handle, kOSModeShared, &flag), 0);  // no check for reading
  OSClose(handle);
  EXPECT_EQ(gAskedRoot, "");
}

TEST_F(Win32FileTest, WildcardsNameNoFile) {
  // The system's file search would take this as a pattern and match Sales.qb3. The layer must
  // treat it as a name that no file has; deleting it reports 0 but must leave the real file in
  // place.
  FileSpec spec = MakeSpec(data_, "*.qb3");
  EXPECT_EQ(OSExists(&spec), 0);
  OSHandle handle;
  uint8_t flag;
  EXPECT_EQ(OSOpen(&spec, &handle, kOSModeShared, &flag), OSErrNotFound);
  EXPECT_EQ(OSDelete(&spec), 0);
  EXPECT_EQ(ReadAll(target_), "target");
}

TEST_F(Win32FileTest, RenameStaysInTheDirectory) {
  FileSpec spec = MakeSpec(data_, "Sales.qb3");
  // Length 8, then "..\S.qb3": the separator would move the file to the parent directory.
  const uint8_t escape[] = {8, '.', '.', '\\', 'S', '.', 'q', 'b', '3'};
  EXPECT_EQ(OSRename(&spec, escape), OSErrGeneral);
  // On NTFS the colon in "S:qb3" would name a stream of a file S, not a file, so it is refused as
  // well.
  const uint8_t stream[] = {5, 'S', ':', 'q', 'b', '3'};
  EXPECT_EQ(OSRename(&spec, stream), OSErrGeneral);
  EXPECT_EQ(ReadAll(target_), "target");
}

}  // namespace
