// The POSIX file layer: symbolic links as shortcuts, sharing between
// processes, the writability check, UTF-8 names and the lookup that ignores
// letter case.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <filesystem>
#include <string>

#include "osfile/osfile.h"
#include "tests/osfile/osfile_test_util.h"

namespace {

using qbtest::MakeSpec;
using qbtest::ReadAll;
using qbtest::SpecName;
using qbtest::TempDir;
using qbtest::WriteAll;

// Every test starts from a scratch directory holding Data/Sales.qb3. Its six bytes "target" tell
// that file apart from a newly created or truncated one, which would be empty.
class PosixFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_ / "Data/";
    ASSERT_EQ(mkdir(data_.c_str(), 0755), 0);
    target_ = data_ + "Sales.qb3";
    WriteAll(target_, "target");
  }
  // The link text comes first and the link's own place second, as symlink takes them. The system
  // does not check the text, so it may name something missing or the link itself.
  static void Link(const std::string& to, const std::string& at) {
    ASSERT_EQ(symlink(to.c_str(), at.c_str()), 0) << at;
  }
  // Folds failure and success into one string so that a table can list both. The buffer is filled
  // with 'x' first, so a correct path cannot be left over from an earlier call.
  static std::string Resolve(const std::string& path) {
    char out[kOSPathSize];
    memset(out, 'x', sizeof out);
    if (!Resolve95Shortcut(nullptr, path.c_str(), out)) return "<false>";
    return out;
  }
  static OSErr Open(FileSpec* spec, uint8_t mode, OSHandle* handle) {
    uint8_t flag;
    return OSOpen(spec, handle, mode, &flag);
  }

  TempDir dir_;
  std::string data_;
  std::string target_;
};

TEST_F(PosixFileTest, SymbolicLinksPlayTheShortcuts) {
  Link(target_, dir_ / "Sales.lnk");
  Link("Data/Sales.qb3", dir_ / "Orders.qb3.lnk");  // relative to the link's directory
  Link("Data", dir_ / "Folder.lnk");
  Link(target_, dir_ / "Upper.LNK");
  Link(dir_ / "nowhere", dir_ / "Dangling.lnk");
  WriteAll(dir_ / "Plain.lnk", "not a link");
  struct Case {
    std::string path, result;
  } cases[] = {
      {target_, target_},
      {dir_ / "Sales.lnk", target_},
      {dir_ / "Sales.qb3", target_},   // missing: looked for as Sales.lnk
      {dir_ / "Orders.qb3", target_},  // then as Orders.qb3.lnk
      {dir_ / "upper.lnk", target_},
      {dir_ / "Folder.lnk", "<false>"},
      {dir_ / "Dangling.lnk", "<false>"},
      {dir_ / "Plain.lnk", "<false>"},
      {dir_ / "None.qb3", "<false>"},
      {dir_ / "x.y/S", "<false>"},  // ".y/S" is no extension: x.lnk is not tried
  };
  // Made before the loop for the last case: if the extension were cut at the last dot of the whole
  // path, "x.y/S" would turn into x.lnk and wrongly lead to the target.
  Link(target_, dir_ / "x.lnk");
  for (const Case& c : cases) EXPECT_EQ(Resolve(c.path), c.result) << c.path;
}

// The limit is 259 characters with ".lnk" appended: 255 + 4 fits, 256 + 4 does not. Both links
// exist on disk, so the second lookup fails for its length and not because the link is missing.
// The subtraction is unsigned, so the scratch path must stay shorter than 255 characters.
TEST_F(PosixFileTest, LinkNameMustFitThePathLimit) {
  std::string directory = dir_.path();
  std::string fits = directory + std::string(255 - directory.size(), 'n');
  std::string over = directory + std::string(256 - directory.size(), 'm');
  Link(target_, fits + ".lnk");
  Link(target_, over + ".lnk");
  EXPECT_EQ(Resolve(fits), target_);
  EXPECT_EQ(Resolve(over), "<false>");
}

TEST_F(PosixFileTest, OpeningALinkOpensItsTargetAndRewritesTheSpec) {
  Link("Data/Sales.qb3", dir_ / "Sales.lnk");
  // The first name is the link itself; the second exists nowhere and is found as Sales.lnk despite
  // its capitals. The spec is built anew on each pass because a successful open rewrites it.
  for (const char* name : {"Sales.lnk", "SALES.qb3"}) {
    FileSpec spec = MakeSpec(dir_.path(), name);
    OSHandle handle = kOSNoFile;
    ASSERT_EQ(Open(&spec, kOSModeReadWrite, &handle), 0) << name;
    char buffer[6];
    uint32_t count = 6;
    EXPECT_EQ(OSRead(handle, buffer, &count, 0), 0);
    EXPECT_EQ(std::string(buffer, 6), "target");
    EXPECT_EQ(OSClose(handle), 0);
    EXPECT_EQ(SpecName(spec), "Sales.qb3");
    EXPECT_EQ(std::string(spec.directory), data_);
  }
}

// Each link of a chain is one replacement; after 20 the path is used as it
// stands (the system then follows the rest itself).
TEST_F(PosixFileTest, ChainsOfLinksStopAfterTwentySteps) {
  // L1 points to L2 and so on up to L30, which points to the target. Twenty replacements take the
  // spec from L1 to L21; the ten links from L21 to L30 are left to the system's own open.
  Link(target_, dir_ / "L30.lnk");
  for (int i = 29; i >= 1; --i)
    Link(dir_ / ("L" + std::to_string(i + 1) + ".lnk"), dir_ / ("L" + std::to_string(i) + ".lnk"));
  FileSpec spec = MakeSpec(dir_.path(), "L1.lnk");
  OSHandle handle = kOSNoFile;
  ASSERT_EQ(Open(&spec, kOSModeShared, &handle), 0);
  OSClose(handle);
  EXPECT_EQ(SpecName(spec), "L21.lnk");

  // A link to itself never reaches a file. The step limit ends the replacing, and the system's
  // refusal to follow the loop must come out as "not found".
  Link("Self.lnk", dir_ / "Self.lnk");
  FileSpec self = MakeSpec(dir_.path(), "Self.lnk");
  EXPECT_EQ(Open(&self, kOSModeShared, &handle), OSErrNotFound);
}

// A create replaces a link of that name (the shortcut file itself, as on
// Windows); what the link points to, or would point to, is left alone.
TEST_F(PosixFileTest, CreateReplacesALinkNotItsTarget) {
  // The three links cover a target that exists, one that is missing and a link that points to
  // itself.
  Link(target_, dir_ / "Tools.dll");
  Link(dir_ / "nowhere", dir_ / "Dangling.dll");
  Link("Loop.dll", dir_ / "Loop.dll");
  const struct {
    const char* given;
    const char* onDisk;
  } cases[] = {{"Tools.dll", "Tools.dll"}, {"Dangling.dll", "Dangling.dll"}, {"Loop.dll", "Loop.dll"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    FileSpec spec = MakeSpec(dir_.path(), c.given);
    ASSERT_EQ(OSCreate(&spec, 0), 0);
    struct stat st;
    // lstat looks at the entry itself. stat would follow a surviving link to Sales.qb3 and report
    // a regular file even if nothing had been replaced.
    ASSERT_EQ(lstat((dir_ / c.onDisk).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
  }
  EXPECT_EQ(ReadAll(target_), "target");
  // A create that followed the dangling link would have made this file.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere"));
}

// A create makes the name given: a file whose name differs only in letter
// case is another file and keeps its bytes; the folder is still found
// without regard to case.
TEST_F(PosixFileTest, CreateMakesTheExactName) {
  FileSpec spec = MakeSpec(dir_ / "data/", "SALES.qb3");
  ASSERT_EQ(OSCreate(&spec, 0), 0);
  EXPECT_TRUE(std::filesystem::exists(data_ + "SALES.qb3"));
  // The created file is empty, so any bytes under the old spelling show that the existing file was
  // not truncated.
  EXPECT_NE(ReadAll(data_ + "Sales.qb3"), "");
}

// Names in a FileSpec are Mac Roman, which has ó but not ż, ł or ć. The link resolves, yet its
// target cannot be written back, so the open must fail, reset the handle from 3 to kOSNoFile and
// leave every byte of the spec as it was.
TEST_F(PosixFileTest, TargetNameMacRomanCannotHoldIsRefused) {
  std::string polish = data_ + "Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87.qb3";  // Zażółć
  WriteAll(polish, "x");
  Link(polish, dir_ / "Z.lnk");
  FileSpec spec = MakeSpec(dir_.path(), "Z.lnk");
  FileSpec before = spec;
  OSHandle handle = 3;
  EXPECT_EQ(Open(&spec, kOSModeShared, &handle), OSErrBadName);
  EXPECT_EQ(handle, kOSNoFile);
  EXPECT_EQ(memcmp(&spec, &before, sizeof spec), 0);
  EXPECT_EQ(OSUpdateSpec(polish.c_str(), &spec), OSErrBadName);
  EXPECT_EQ(memcmp(&spec, &before, sizeof spec), 0);
}

TEST_F(PosixFileTest, DirectoriesAreFoundWithoutRegardToCase) {
  FileSpec spec = MakeSpec(dir_ / "DATA/", "sales.QB3");
  OSHandle handle = kOSNoFile;
  ASSERT_EQ(Open(&spec, kOSModeReadWrite, &handle), 0);
  OSClose(handle);
  EXPECT_EQ(std::string(spec.directory), data_);
  EXPECT_EQ(SpecName(spec), "Sales.qb3");
  // A missing directory and a file used as a directory give the same error, distinct from the one
  // for a missing file.
  FileSpec missing = MakeSpec(dir_ / "DATA/Sub/", "x");
  EXPECT_EQ(Open(&missing, kOSModeShared, &handle), OSErrNoDirectory);
  FileSpec through = MakeSpec(target_ + "/", "x");  // a file on the way
  EXPECT_EQ(Open(&through, kOSModeShared, &handle), OSErrNoDirectory);
}

TEST_F(PosixFileTest, NonAsciiNamesAreUtf8OnDisk) {
  WriteAll(data_ + "\xC3\x89t\xC3\xA9.qb3", "x");  // Été.qb3
  // Mac Roman 0x83 is É and 0x8E is é; on disk they are the UTF-8 pairs C3 89 and C3 A9.
  FileSpec spec = MakeSpec(data_, "\x83t\x8E.qb3");
  EXPECT_EQ(OSExists(&spec), 1);
  // Ignoring letter case must reach beyond ASCII: é finds É, and the spec then takes the spelling
  // on disk.
  FileSpec lower = MakeSpec(data_, "\x8Et\x8E.QB3");  // été.QB3
  OSHandle handle = kOSNoFile;
  ASSERT_EQ(Open(&lower, kOSModeShared, &handle), 0);
  OSClose(handle);
  EXPECT_EQ(SpecName(lower), "\x83t\x8E.qb3");
  // Later Mac Roman tables put the euro sign at 0xDB. Here the byte must become U+00A4, which is
  // C2 A4 in UTF-8.
  FileSpec created = MakeSpec(data_, "\xDB.qb3");  // the currency sign
  ASSERT_EQ(OSCreate(&created, 0), 0);
  EXPECT_TRUE(std::filesystem::exists(data_ + "\xC2\xA4.qb3"));
}

TEST_F(PosixFileTest, CaseOnlyRenameChangesTheOnDiskSpelling) {
  FileSpec spec = MakeSpec(data_, "Sales.qb3");
  // The first byte is the length, here 9. A lookup that ignores case finds the very file being
  // renamed under the new name, and that must not count as a clash.
  const uint8_t caseOnly[] = {9, 's', 'a', 'l', 'e', 's', '.', 'Q', 'B', '3'};
  ASSERT_EQ(OSRename(&spec, caseOnly), 0);
  EXPECT_EQ(qbtest::EntryNames(data_), std::vector<std::string>{"sales.QB3"});
  FileSpec renamed = MakeSpec(data_, "sales.QB3");
  // The name "../xyz" would carry the file out of its directory, so it must be refused with the
  // directory unchanged.
  const uint8_t slash[] = {6, '.', '.', '/', 'x', 'y', 'z'};
  EXPECT_EQ(OSRename(&renamed, slash), OSErrGeneral);
  EXPECT_EQ(qbtest::EntryNames(data_), std::vector<std::string>{"sales.QB3"});
}

// The sharing table holds between processes: a child keeps the file open
// read/write while the parent tries.
TEST_F(PosixFileTest, OpenReadWriteInAnotherProcessIsBusy) {
  // The child reports on ready once its open is done, then holds the file until a byte arrives on
  // done.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FileSpec spec = MakeSpec(data_, "Sales.qb3");
    OSHandle handle = kOSNoFile;
    uint8_t flag;
    // The outcome travels as a byte because a failed expectation in the child would not reach the
    // parent's test result.
    char answer = OSOpen(&spec, &handle, kOSModeReadWrite, &flag) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &answer, 1);
    (void)!read(done[0], &answer, 1);
    // _exit skips destructors and the rest of the test run, so the child does not remove the
    // scratch directory the parent still uses.
    _exit(0);
  }
  char answer = 0;
  // Blocks until the child has tried its open, so the parent's attempts cannot come too early.
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');

  FileSpec spec = MakeSpec(data_, "sales.qb3");
  OSHandle handle = 9;
  EXPECT_EQ(Open(&spec, kOSModeReadWrite, &handle), OSErrBusy);
  EXPECT_EQ(handle, kOSNoFile);
  // Even a refused open puts the spelling on disk into the spec.
  EXPECT_EQ(SpecName(spec), "Sales.qb3");
  FileSpec create = MakeSpec(data_, "Sales.qb3");
  EXPECT_EQ(OSCreate(&create, 0), OSErrCreate);  // would truncate a file in use
  EXPECT_EQ(ReadAll(target_), "target");
  ASSERT_EQ(Open(&spec, kOSModeShared, &handle), 0);
  OSClose(handle);

  (void)!write(done[1], "x", 1);
  int status = 0;
  // The child never closes its handle; its exit releases the file. The read/write open below can
  // succeed only after that.
  waitpid(child, &status, 0);
  EXPECT_EQ(Open(&spec, kOSModeReadWrite, &handle), 0);
  OSClose(handle);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// Runs probe as a user without root's powers: as root, in a child process
// that has become nobody. Returns probe's result.
template <typename Probe>
int AsOrdinaryUser(Probe probe) {
  // Root passes the permission checks these tests rely on, so the probe must run without it.
  // Giving up root cannot be undone, hence the separate process.
  if (geteuid() != 0) return probe();
  int channel[2];
  if (pipe(channel) != 0) return 9999;
  pid_t child = fork();
  if (child == 0) {
    // The group goes first, since after setuid the process may no longer change it. 9999 stands
    // for a probe that could not run and matches no expected result.
    int value = setgid(65534) == 0 && setuid(65534) == 0 ? probe() : 9999;
    (void)!write(channel[1], &value, sizeof value);
    _exit(0);
  }
  int value = 9999;
  (void)!read(channel[0], &value, sizeof value);
  waitpid(child, nullptr, 0);
  close(channel[0]);
  close(channel[1]);
  return value;
}

// Reports through its return value alone, since it may run in a child process. The handle starts
// at 4 so that a failed open that does not reset it shows up as 1111.
OSErr OpenAndClose(const std::string& directory, uint8_t mode) {
  FileSpec spec = MakeSpec(directory, "Sales.qb3");
  OSHandle handle = 4;
  uint8_t flag;
  OSErr result = OSOpen(&spec, &handle, mode, &flag);
  if (result == 0) OSClose(handle);
  if (result != 0 && handle != kOSNoFile) return 1111;  // a failed open leaves no handle
  return result;
}

// Read/write opens need a writable directory; reading needs none.
TEST_F(PosixFileTest, UnwritableDirectoryIsLockedForReadWrite) {
  ASSERT_EQ(chmod(target_.c_str(), 0666), 0);  // the file itself could be written
  // 0555 still allows listing and lookup, so only the missing write permission can cause the
  // refusal.
  ASSERT_EQ(chmod(data_.c_str(), 0555), 0);
  int readWrite = AsOrdinaryUser([&] { return OpenAndClose(data_, kOSModeReadWrite); });
  int readOnly = AsOrdinaryUser([&] { return OpenAndClose(data_, kOSModeShared); });
  // Restored before the checks, because an ordinary user could not otherwise remove the
  // directory's contents.
  chmod(data_.c_str(), 0755);
  EXPECT_EQ(readWrite, OSErrLocked);
  EXPECT_EQ(readOnly, 0);
}

TEST_F(PosixFileTest, UnwritableFileIsLockedForReadWrite) {
  // The reverse of the test above: the directory is writable, so the file's own mode is the only
  // obstacle.
  ASSERT_EQ(chmod(data_.c_str(), 0777), 0);
  ASSERT_EQ(chmod(target_.c_str(), 0444), 0);
  EXPECT_EQ(AsOrdinaryUser([&] { return OpenAndClose(data_, kOSModeReadWrite); }), OSErrLocked);
  EXPECT_EQ(AsOrdinaryUser([&] { return OpenAndClose(data_, 'R'); }), 0);
}

TEST_F(PosixFileTest, OnlyRegularFilesOpen) {
  // An ordinary open of a FIFO for reading waits for a writer, and none comes here, so a blocking
  // open would hang the test.
  ASSERT_EQ(mkfifo((data_ + "Pipe").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((data_ + "Sub").c_str(), 0755), 0);
  OSHandle handle = kOSNoFile;
  FileSpec pipe = MakeSpec(data_, "Pipe");
  EXPECT_EQ(Open(&pipe, kOSModeShared, &handle), OSErrNotFound);  // and does not wait
  FileSpec sub = MakeSpec(data_, "Sub");
  EXPECT_EQ(Open(&sub, kOSModeShared, &handle), OSErrLocked);
  EXPECT_EQ(Open(&sub, kOSModeReadWrite, &handle), OSErrLocked);
  EXPECT_EQ(OSDelete(&sub), OSErrBusy);
  EXPECT_TRUE(std::filesystem::is_directory(data_ + "Sub"));
}

TEST_F(PosixFileTest, NulInsideANameIsRefused) {
  // The explicit length of 11 keeps the NUL and the 'x' after it; without it the string would end
  // at 9 characters. As a C path the name would be cut to Sales.qb3, which exists, so the open
  // must refuse it instead of opening that file.
  FileSpec spec = MakeSpec(data_, std::string("Sales.qb3\0x", 11));
  char path[kOSPathSize];
  EXPECT_EQ(OSMakePath(&spec, path), 0);
  OSHandle handle;
  EXPECT_EQ(Open(&spec, kOSModeShared, &handle), OSErrBadName);
}

}  // namespace
