// The file layer through its FileSpec and handle operations, on whichever
// backend the target has; every test works in a fresh directory of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "osfile/osfile.h"
#include "tests/osfile/osfile_test_util.h"

namespace {

using qbtest::kSeparator;
using qbtest::MakeSpec;
using qbtest::ReadAll;
using qbtest::SpecName;
using qbtest::TempDir;
using qbtest::WriteAll;

// Runs the file operations on real files in a temporary directory and checks the outcome with
// helpers that bypass the layer, such as ReadAll and EntryNames. A FileSpec carries a directory,
// ending in a separator, and a name; a successful open finds the file and rewrites the spec with
// the spelling on disk. Handles opened through the fixture are kept in a list that teardown
// closes. A test that closes such a handle itself must therefore clear the list, or the handle
// would be closed twice.
class OSFileTest : public ::testing::Test {
 protected:
  // Opens name in the test directory; the handle is closed at the end.
  OSErr Open(const std::string& name, uint8_t mode, OSHandle* handle, FileSpec* spec = nullptr) {
    FileSpec local = MakeSpec(dir_.path(), name);
    FileSpec* target = spec ? spec : &local;
    // The caller's spec is opened itself, not the local copy, so the caller can see what OSOpen
    // wrote into it.
    if (spec) *spec = local;
    // A value other than zero shows that OSOpen sets the flag, on failure as well as on success.
    uint8_t flag = 0xAA;
    OSErr result = OSOpen(target, handle, mode, &flag);
    EXPECT_EQ(flag, 0);
    // A failed open leaves nothing to close, so its handle stays out of the list.
    if (result == 0) opened_.push_back(*handle);
    return result;
  }
  OSHandle OpenReadWrite(const std::string& name) {
    OSHandle handle = kOSNoFile;
    EXPECT_EQ(Open(name, kOSModeReadWrite, &handle), 0) << name;
    return handle;
  }
  void TearDown() override {
    for (OSHandle handle : opened_) OSClose(handle);
  }

  TempDir dir_;
  std::vector<OSHandle> opened_;
};

TEST_F(OSFileTest, CreateOpenWriteReadRoundTrip) {
  FileSpec spec = MakeSpec(dir_.path(), "Data.qb3");
  WriteAll(dir_ / "Data.qb3", "old contents");
  ASSERT_EQ(OSCreate(&spec, 0), 0);  // truncates an existing file
  EXPECT_EQ(ReadAll(dir_ / "Data.qb3"), "");

  OSHandle handle = OpenReadWrite("Data.qb3");
  ASSERT_EQ(OSWrite(handle, "hello world", 11, 0), 0);
  ASSERT_EQ(OSFlush(handle), 0);
  char buffer[16] = {};
  // The count goes in as the bytes wanted and comes back as the bytes read: 5 from offset 6 of
  // "hello world" is "world".
  uint32_t count = 5;
  ASSERT_EQ(OSRead(handle, buffer, &count, 6), 0);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(std::string(buffer, 5), "world");
  uint32_t size = 0;
  EXPECT_EQ(OSGetEOF(handle, &size), 0);
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(OSGetFileSize(&spec, &size), 0);
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(OSExists(&spec), 1);
}

// Windows finds the file whatever the case of the name and replaces it; on
// POSIX a name in another case is another file, made beside it.
TEST_F(OSFileTest, CreateOfANameInAnotherCase) {
  WriteAll(dir_ / "Data.qb3", "old contents");
  FileSpec spec = MakeSpec(dir_.path(), "DATA.QB3");
  ASSERT_EQ(OSCreate(&spec, 0), 0);
#ifdef QB_WIN32
  // The existing entry keeps its old spelling although the spec used capitals; just the contents
  // are gone.
  EXPECT_EQ(qbtest::EntryNames(dir_.path()), std::vector<std::string>{"Data.qb3"});
  EXPECT_EQ(ReadAll(dir_ / "Data.qb3"), "");
#else
  std::vector<std::string> names = qbtest::EntryNames(dir_.path());
  // A directory listing has no fixed order. Sorted by byte, "DATA.QB3" comes first because 'A' is
  // below 'a'.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"DATA.QB3", "Data.qb3"}));
  EXPECT_EQ(ReadAll(dir_ / "Data.qb3"), "old contents");
#endif
  // The directory does not exist, and creating a file does not make it.
  FileSpec nowhere = MakeSpec(dir_ / std::string("None") + kSeparator, "x");
  EXPECT_EQ(OSCreate(&nowhere, 0), OSErrCreate);
}

// A spec without a name names the directory itself: nothing can be created,
// whatever an earlier create in the same place left behind.
TEST_F(OSFileTest, CreateWithoutANameFails) {
  FileSpec named = MakeSpec(dir_.path(), "Keep.qb3");
  FileSpec unnamed = MakeSpec(dir_.path(), "");
  OSErr first = OSCreate(&named, 0);
  // Follows the first create directly, with the checks held back until both are done, so whatever
  // the first left behind is still in place.
  OSErr second = OSCreate(&unnamed, 0);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, OSErrCreate);
  EXPECT_EQ(qbtest::EntryNames(dir_.path()), std::vector<std::string>{"Keep.qb3"});
}

TEST_F(OSFileTest, ReadPastTheEndIsAnErrorWithThePartialCount) {
  WriteAll(dir_ / "Ten.bin", "0123456789");
  OSHandle handle = OpenReadWrite("Ten.bin");
  // Sixteen bytes wanted at 4 of a ten-byte file give 6 and an error, while a read that ends
  // exactly at 10 is complete. Starting at or beyond the end gives 0 bytes.
  struct Case {
    uint32_t position, wanted, got;
    OSErr result;
  } cases[] = {
      {0, 10, 10, 0},
      {4, 16, 6, OSErrIO},
      {10, 4, 0, OSErrIO},
      {50, 4, 0, OSErrIO},
  };
  for (const Case& c : cases) {
    char buffer[16];
    uint32_t count = c.wanted;
    EXPECT_EQ(OSRead(handle, buffer, &count, c.position), c.result) << c.position;
    EXPECT_EQ(count, c.got) << c.position;
  }
}

// Pieces read in one call land each in its own buffer; a read that reaches
// the end of the file brings the whole pieces before it and leaves the
// pointer behind the bytes it read.
TEST_F(OSFileTest, PiecesGoToTheirOwnBuffersAndStopAtTheEnd) {
  WriteAll(dir_ / "Ten.bin", "0123456789");
  OSHandle handle = OpenReadWrite("Ten.bin");
  // Pieces are three bytes long. Four of them from 0 need 12 bytes and the file has 10, so three
  // arrive and the single byte left over is not counted. From 9 there is one byte, no whole piece,
  // and so none arrives.
  struct Case {
    uint32_t position, count, arrived;
    OSErr result;
    const char* bytes;  // the pieces that arrived, one after another
  } cases[] = {
      {1, 3, 3, 0, "123456789"},
      {0, 4, 3, OSErrIO, "012345678"},
      {9, 2, 0, OSErrIO, ""},
      {20, 1, 0, OSErrIO, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    char pieces[4][3];
    uint8_t* buffers[4];
    for (int i = 0; i < 4; ++i) buffers[i] = reinterpret_cast<uint8_t*>(pieces[i]);
    // A start value no case expects, so a count that was never set shows up.
    uint32_t arrived = 99;
    EXPECT_EQ(OSReadPieces(handle, buffers, c.count, 3, c.position, &arrived), c.result);
    EXPECT_EQ(arrived, c.arrived);
    std::string got;
    // The second bound keeps a wrong count from reading past the four buffers.
    for (uint32_t i = 0; i < arrived && i < 4; ++i) got += std::string(pieces[i], 3);
    EXPECT_EQ(got, c.bytes);
  }
  char rest[4] = {};
  uint32_t count = 1;
  uint8_t* one[1] = {reinterpret_cast<uint8_t*>(rest)};
  uint32_t arrived = 0;
  // One piece of two bytes at 3 covers offsets 3 and 4, so the next read at the current position
  // must bring '5'.
  ASSERT_EQ(OSReadPieces(handle, one, 1, 2, 3, &arrived), 0);
  ASSERT_EQ(OSRead(handle, rest, &count, kOSCurrentPosition), 0);
  EXPECT_EQ(rest[0], '5');
  // The array holds a single pointer, so too many pieces must be refused before the buffers are
  // touched.
  EXPECT_EQ(OSReadPieces(handle, one, kOSMaxPieces + 1, 1, 0, &arrived), OSErrIO);
}

TEST_F(OSFileTest, CurrentPositionContinuesWhereThePointerIs) {
  WriteAll(dir_ / "Seq.bin", "abcdefgh");
  OSHandle handle = OpenReadWrite("Seq.bin");
  char buffer[4];
  uint32_t count = 3;
  // Three bytes from 2 move the pointer to 5, so the next three are "fgh".
  ASSERT_EQ(OSRead(handle, buffer, &count, 2), 0);
  count = 3;
  ASSERT_EQ(OSRead(handle, buffer, &count, kOSCurrentPosition), 0);
  EXPECT_EQ(std::string(buffer, 3), "fgh");
  // Mode 0 counts from the start. Writing two bytes at 1 then leaves the pointer at 3.
  ASSERT_EQ(OSSetFPos(handle, 0, 1), 0);
  ASSERT_EQ(OSWrite(handle, "XY", 2, kOSCurrentPosition), 0);
  uint32_t position = 0;
  ASSERT_EQ(OSGetFPos(handle, &position), 0);
  EXPECT_EQ(position, 3u);
  ASSERT_EQ(OSClose(handle), 0);
  // The handle is already closed; teardown must not close it again.
  opened_.clear();
  EXPECT_EQ(ReadAll(dir_ / "Seq.bin"), "aXYdefgh");
}

// Reads and writes at a position leave the pointer just behind the bytes
// they moved, also when a read ends at the end of the file.
TEST_F(OSFileTest, PositionedTransfersLeaveThePointerBehindThem) {
  WriteAll(dir_ / "Ptr.bin", "abcdefgh");
  OSHandle handle = OpenReadWrite("Ptr.bin");
  uint32_t position = 0;
  // The file is now "abcdXYgh" and the pointer stands at 4 + 2 = 6.
  ASSERT_EQ(OSWrite(handle, "XY", 2, 4), 0);
  ASSERT_EQ(OSGetFPos(handle, &position), 0);
  EXPECT_EQ(position, 6u);
  char buffer[8];
  uint32_t count = 1;
  ASSERT_EQ(OSRead(handle, buffer, &count, 1), 0);
  // Mode 1 counts from the pointer: the read left it at 2, one further is 3, and the two bytes
  // there are "dX".
  ASSERT_EQ(OSSetFPos(handle, 1, 1), 0);  // from the pointer the read left
  count = 2;
  ASSERT_EQ(OSRead(handle, buffer, &count, kOSCurrentPosition), 0);
  EXPECT_EQ(std::string(buffer, 2), "dX");
  // Eight bytes wanted at 5 but three are left. The pointer still moves to 8, which is why the
  // next write appends.
  count = 8;
  EXPECT_EQ(OSRead(handle, buffer, &count, 5), OSErrIO);
  EXPECT_EQ(count, 3u);
  ASSERT_EQ(OSWrite(handle, "Z", 1, kOSCurrentPosition), 0);  // at the end: appends
  ASSERT_EQ(OSClose(handle), 0);
  opened_.clear();
  EXPECT_EQ(ReadAll(dir_ / "Ptr.bin"), "abcdXYghZ");
}

TEST_F(OSFileTest, WriteBeyondTheEndExtendsTheFile) {
  WriteAll(dir_ / "Grow.bin", "ab");
  OSHandle handle = OpenReadWrite("Grow.bin");
  // The bytes from 2 to 1023 were never written and must read back as zeros, 1022 of them.
  ASSERT_EQ(OSWrite(handle, "zz", 2, 1024), 0);
  uint32_t size = 0;
  ASSERT_EQ(OSGetEOF(handle, &size), 0);
  EXPECT_EQ(size, 1026u);
  char buffer[1026];
  uint32_t count = sizeof buffer;
  ASSERT_EQ(OSRead(handle, buffer, &count, 0), 0);
  EXPECT_EQ(std::string(buffer, 2), "ab");
  EXPECT_EQ(std::string(buffer + 2, 1022), std::string(1022, '\0'));
  EXPECT_EQ(std::string(buffer + 1024, 2), "zz");
}

TEST_F(OSFileTest, SetEOFTruncatesAndExtendsAndLeavesThePointerAtTheEnd) {
  WriteAll(dir_ / "Size.bin", std::string(3000, 'x'));
  OSHandle handle = OpenReadWrite("Size.bin");
  // Shrinks, grows and then empties the same file, so each size starts from the one before.
  for (uint32_t wanted : {1000u, 5000u, 0u}) {
    ASSERT_EQ(OSSetEOF(handle, wanted), 0);
    // Neither variable starts at a size from the list, so a call that leaves its output alone
    // fails the check.
    uint32_t size = 1, position = 1;
    EXPECT_EQ(OSGetEOF(handle, &size), 0);
    EXPECT_EQ(size, wanted);
    EXPECT_EQ(OSGetFPos(handle, &position), 0);
    EXPECT_EQ(position, wanted);
  }
}

TEST_F(OSFileTest, SetFPosFromTheStartMustLandOnTheDistance) {
  WriteAll(dir_ / "Pos.bin", "abc");
  OSHandle handle = OpenReadWrite("Pos.bin");
  EXPECT_EQ(OSSetFPos(handle, 0, 2), 0);
  EXPECT_EQ(OSSetFPos(handle, 0, 100), 0);  // beyond the end is a position too
  EXPECT_EQ(OSSetFPos(handle, 0, -1), OSErrIO);
  // Mode 2 counts from the end: 3 - 1 = 2, the position read back below.
  EXPECT_EQ(OSSetFPos(handle, 2, -1), 0);
  uint32_t position = 0;
  EXPECT_EQ(OSGetFPos(handle, &position), 0);
  EXPECT_EQ(position, 2u);
}

TEST_F(OSFileTest, OpenFailuresSayWhy) {
  // A made-up handle, set again before the next opens, shows that a failed open overwrites it with
  // kOSNoFile.
  OSHandle handle = 1234;
  // A missing directory and a missing file in an existing directory have different codes.
  FileSpec spec = MakeSpec(dir_ / std::string("Missing") + kSeparator, "Sales.qb3");
  uint8_t flag;
  EXPECT_EQ(OSOpen(&spec, &handle, kOSModeReadWrite, &flag), OSErrNoDirectory);
  EXPECT_EQ(handle, kOSNoFile);
  handle = 1234;
  EXPECT_EQ(Open("Sales.qb3", kOSModeReadWrite, &handle), OSErrNotFound);
  EXPECT_EQ(handle, kOSNoFile);
  handle = 1234;
  EXPECT_EQ(Open("Sales.qb3", kOSModeShared, &handle), OSErrNotFound);
}

// A read/write open lets others read but not write; a 'U' open lets others
// read and write; any other mode lets others read.
TEST_F(OSFileTest, SharingFollowsTheModes) {
  WriteAll(dir_ / "Shared.qb3", "x");
  // Both sides have to agree: the second open fails if the first denies what it wants to do, or if
  // it would itself deny what the first is doing. That is why 'R' fails against read/write in
  // either order, while two 'R' opens get along.
  struct Case {
    uint8_t first, second;
    OSErr result;
  } cases[] = {
      {kOSModeReadWrite, kOSModeReadWrite, OSErrBusy},
      {kOSModeReadWrite, kOSModeShared, 0},
      {kOSModeReadWrite, 'R', OSErrBusy},  // it would deny the first one's writing
      {kOSModeShared, kOSModeReadWrite, 0},
      {kOSModeShared, kOSModeShared, 0},
      {'R', kOSModeReadWrite, OSErrBusy},
      {'R', 'R', 0},
  };
  for (const Case& c : cases) {
    OSHandle first = kOSNoFile, second = kOSNoFile;
    ASSERT_EQ(Open("Shared.qb3", c.first, &first), 0);
    EXPECT_EQ(Open("Shared.qb3", c.second, &second), c.result)
        << int(c.first) << " then " << int(c.second);
    if (c.result == 0) {
      EXPECT_EQ(OSClose(second), 0);
    }
    EXPECT_EQ(OSClose(first), 0);
    // Both handles were closed by hand. The next case needs the file free of any sharing left from
    // this one.
    opened_.clear();
  }
  OSHandle again = kOSNoFile;
  EXPECT_EQ(Open("Shared.qb3", kOSModeReadWrite, &again), 0);  // closing ended the sharing
}

TEST_F(OSFileTest, BusyOpenStillRewritesTheSpec) {
  WriteAll(dir_ / "Busy.QB3", "x");
  OpenReadWrite("Busy.QB3");
  FileSpec spec;
  OSHandle handle = 1234;
  // The name on disk is looked up before the sharing is judged, so the spec comes back corrected
  // even though the open fails.
  EXPECT_EQ(Open("busy.qb3", kOSModeReadWrite, &handle, &spec), OSErrBusy);
  EXPECT_EQ(SpecName(spec), "Busy.QB3");
  EXPECT_STREQ(spec.directory, dir_.path().c_str());
}

TEST_F(OSFileTest, NameInAnotherCaseFindsTheFileAndComesBackAsOnDisk) {
  WriteAll(dir_ / "Sales.QB3", "x");
  FileSpec spec;
  OSHandle handle = kOSNoFile;
  ASSERT_EQ(Open("SALES.qb3", kOSModeReadWrite, &handle, &spec), 0);
  EXPECT_EQ(SpecName(spec), "Sales.QB3");
  EXPECT_STREQ(spec.directory, dir_.path().c_str());
  // The existence check ignores case as well, on POSIX too.
  FileSpec other = MakeSpec(dir_.path(), "sales.qb3");
  EXPECT_EQ(OSExists(&other), 1);
}

TEST_F(OSFileTest, OpenWithEmptyDirectoryUsesTheCurrentDirectory) {
  WriteAll(dir_ / "Here.qb3", "x");
  std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  FileSpec spec = MakeSpec("", "here.qb3");
  OSHandle handle = kOSNoFile;
  uint8_t flag;
  OSErr result = OSOpen(&spec, &handle, kOSModeShared, &flag);
  // Restored before the assertion, which would leave the test on failure and let later tests run
  // in the temporary directory.
  std::filesystem::current_path(saved);
  ASSERT_EQ(result, 0);
  OSClose(handle);
  EXPECT_EQ(SpecName(spec), "Here.qb3");
  // The empty directory has been replaced by the full one, so the spec stays valid after the
  // current directory changes.
  EXPECT_STREQ(spec.directory, dir_.path().c_str());
}

// Exactly one separator between the current directory and the name, also
// when the current directory is a root.
TEST_F(OSFileTest, PathWithEmptyDirectoryHasOneSeparator) {
  std::filesystem::path saved = std::filesystem::current_path();
  std::string root = std::filesystem::path(dir_.path()).root_path().string();
  std::string expected[2];
  char built[2][kOSPathSize];
  FileSpec spec = MakeSpec("", "A.qb3");
  int ok[2];
  std::filesystem::current_path(dir_.path());
  // Asked from the system after the change, so that the expected path has the spelling the system
  // reports.
  expected[0] = std::filesystem::current_path().string() + kSeparator + "A.qb3";
  ok[0] = OSMakePath(&spec, built[0]);
  std::filesystem::current_path(root);
  // A root path already ends in its separator, so none is added here.
  expected[1] = root + "A.qb3";
  ok[1] = OSMakePath(&spec, built[1]);
  // The comparisons wait until the directory is restored.
  std::filesystem::current_path(saved);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ok[i], 1);
    EXPECT_EQ(std::string(built[i]), expected[i]);
  }
}

TEST_F(OSFileTest, DeleteRemovesAFileAndAMissingOneIsNoError) {
  FileSpec spec = MakeSpec(dir_.path(), "Gone.qb3");
  EXPECT_EQ(OSDelete(&spec), 0);
  WriteAll(dir_ / "Gone.qb3", "x");
  EXPECT_EQ(OSDelete(&spec), 0);
  EXPECT_EQ(OSExists(&spec), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Gone.qb3"));
}

TEST_F(OSFileTest, DeleteOfAnOpenFileIsRefused) {
  WriteAll(dir_ / "Open.qb3", "x");
  OpenReadWrite("Open.qb3");
  FileSpec spec = MakeSpec(dir_.path(), "Open.qb3");
  // POSIX itself would let an open file be unlinked, so there the refusal has to come from the
  // layer.
  EXPECT_EQ(OSDelete(&spec), OSErrBusy);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "Open.qb3"));
}

TEST_F(OSFileTest, MissingFileHasNoSize) {
  FileSpec spec = MakeSpec(dir_.path(), "None.qb3");
  // A failed call must leave the caller's size as it was.
  uint32_t size = 77;
  EXPECT_EQ(OSGetFileSize(&spec, &size), OSErrGeneral);
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(OSExists(&spec), 0);
}

// Mac Roman "Café.USR" (0x8E is é) is stored in the platform's spelling:
// ANSI 0xE9 on Windows, UTF-8 C3 A9 on POSIX systems.
TEST_F(OSFileTest, RenameStoresThePlatformSpellingOfAMacRomanName) {
  WriteAll(dir_ / "Cafe.qb3", "data");
  FileSpec spec = MakeSpec(dir_.path(), "Cafe.qb3");
  // The name is length-prefixed: 8 counts the characters, with é as one Mac Roman byte, though it
  // takes two bytes in UTF-8 on disk.
  const uint8_t newName[] = {8, 'C', 'a', 'f', 0x8E, '.', 'U', 'S', 'R'};
  ASSERT_EQ(OSRename(&spec, newName), 0);
  EXPECT_EQ(SpecName(spec), "Cafe.qb3");  // the caller's spec is left alone
#ifdef QB_WIN32
  const std::string onDisk = "Caf\xE9.USR";
#else
  const std::string onDisk = "Caf\xC3\xA9.USR";
#endif
  EXPECT_THAT(qbtest::EntryNames(dir_.path()), ::testing::ElementsAre(onDisk));

  // The way back: a lower-case Mac Roman name finds the renamed file, and the spec gets the Mac
  // Roman spelling, not the platform's.
  FileSpec renamed = MakeSpec(dir_.path(), "caf\x8E.usr");
  OSHandle handle = kOSNoFile;
  uint8_t flag;
  ASSERT_EQ(OSOpen(&renamed, &handle, kOSModeShared, &flag), 0);
  OSClose(handle);
  EXPECT_EQ(SpecName(renamed), "Caf\x8E.USR");
}

TEST_F(OSFileTest, RenameNeverReplacesAnotherFile) {
  WriteAll(dir_ / "One.qb3", "1");
  WriteAll(dir_ / "Two.usr", "2");
  FileSpec spec = MakeSpec(dir_.path(), "One.qb3");
  // Differs from "Two.usr" in case alone and still counts as taken, also on POSIX, where a plain
  // rename would put a second file beside it.
  const uint8_t taken[] = {7, 'T', 'W', 'O', '.', 'U', 'S', 'R'};
  EXPECT_EQ(OSRename(&spec, taken), OSErrGeneral);
  EXPECT_EQ(ReadAll(dir_ / "Two.usr"), "2");
  EXPECT_EQ(ReadAll(dir_ / "One.qb3"), "1");
  const uint8_t missingSource[] = {5, 'X', '.', 'u', 's', 'r'};
  FileSpec missing = MakeSpec(dir_.path(), "None.qb3");
  EXPECT_EQ(OSRename(&missing, missingSource), OSErrGeneral);
}

// A full path of 259 characters works; 260 is refused, each caller with its
// own code.
TEST_F(OSFileTest, PathLengthLimit) {
  // What the directory leaves for the name. It must not exceed 255, the most a length byte can
  // hold.
  size_t room = kOSMaxPathLength - dir_.path().size();
  ASSERT_LE(room, 255u);
  std::string fits(room, 'f');
  std::string tooLong(room + 1, 'g');
  // Replacing the last four characters keeps the lengths, so the full paths stay at 259 and 260.
  fits.replace(room - 4, 4, ".qb3");
  tooLong.replace(room - 3, 4, ".qb3");

  FileSpec spec = MakeSpec(dir_.path(), fits);
  char path[kOSPathSize];
  ASSERT_EQ(OSMakePath(&spec, path), 1);
  EXPECT_EQ(strlen(path), 259u);
  ASSERT_EQ(OSCreate(&spec, 0), 0);
  EXPECT_EQ(OSExists(&spec), 1);
  uint32_t size = 9;
  EXPECT_EQ(OSGetFileSize(&spec, &size), 0);
  OSHandle handle = kOSNoFile;
  EXPECT_EQ(Open(fits, kOSModeReadWrite, &handle), 0);

  FileSpec longSpec = MakeSpec(dir_.path(), tooLong);
  WriteAll(dir_ / tooLong, "x");  // even when it is there
  EXPECT_EQ(OSMakePath(&longSpec, path), 0);
  EXPECT_EQ(Open(tooLong, kOSModeReadWrite, &handle), OSErrBadName);
  EXPECT_EQ(OSCreate(&longSpec, 0), OSErrBadName);
  // A missing file is no error for a delete, but a path that cannot be built is.
  EXPECT_EQ(OSDelete(&longSpec), OSErrBadName);
  EXPECT_EQ(OSExists(&longSpec), 0);
  EXPECT_EQ(OSGetFileSize(&longSpec, &size), OSErrGeneral);
  const uint8_t newName[] = {5, 'x', '.', 'q', 'b', '3'};
  EXPECT_EQ(OSRename(&longSpec, newName), OSErrGeneral);
  // The new name is checked too: the renamed path would need 260 characters.
  FileSpec shortSpec = MakeSpec(dir_.path(), "s.qb3");
  WriteAll(dir_ / "s.qb3", "x");
  uint8_t longName[256];
  longName[0] = static_cast<uint8_t>(tooLong.size());
  memcpy(longName + 1, tooLong.data(), tooLong.size());
  // With that file gone, a refusal can no longer come from the new name being taken.
  std::filesystem::remove(dir_ / tooLong);
  EXPECT_EQ(OSRename(&shortSpec, longName), OSErrGeneral);
}

TEST_F(OSFileTest, DirectoryWithoutTerminatorOrTooLongIsRefused) {
  FileSpec spec = MakeSpec("", "a");
  // The search for the end of the directory has to stop at the size of the array.
  memset(spec.directory, 'd', sizeof spec.directory);  // no NUL anywhere
  char path[kOSPathSize];
  EXPECT_EQ(OSMakePath(&spec, path), 0);
  OSHandle handle;
  uint8_t flag;
  EXPECT_EQ(OSOpen(&spec, &handle, kOSModeShared, &flag), OSErrBadName);
}

TEST_F(OSFileTest, UpdateSpecRecordsDirectoryAndOnDiskName) {
  WriteAll(dir_ / "Real.Name", "x");
  FileSpec spec = MakeSpec("elsewhere", "other");
  ASSERT_EQ(OSUpdateSpec((dir_ / "REAL.name").c_str(), &spec), 0);
  EXPECT_EQ(SpecName(spec), "Real.Name");
  EXPECT_STREQ(spec.directory, dir_.path().c_str());
  // A path that is not found leaves the spec as the successful call set it.
  EXPECT_EQ(OSUpdateSpec((dir_ / "nothing").c_str(), &spec), OSErrNotFound);
  EXPECT_EQ(SpecName(spec), "Real.Name");
}

TEST_F(OSFileTest, ShortcutResolutionOfPlainPaths) {
  WriteAll(dir_ / "Sales.qb3", "x");
  char target[kOSPathSize];
  // An existing file that is no shortcut resolves to its own path; a missing one gives 0.
  EXPECT_EQ(Resolve95Shortcut(nullptr, (dir_ / "Sales.qb3").c_str(), target), 1);
  EXPECT_EQ(std::string(target), dir_ / "Sales.qb3");
  EXPECT_EQ(Resolve95Shortcut(nullptr, (dir_ / "Other.qb3").c_str(), target), 0);
  // For a file that is no link this gives 0 and an empty target, unlike the call above, which
  // accepts it.
  EXPECT_EQ(ResolveShellLink(nullptr, (dir_ / "Sales.qb3").c_str(), target), 0);
  EXPECT_EQ(target[0], 0);
}

// The system's own count of seconds since it started, read around the call:
// a constant, or a count in other units, falls outside.
uint32_t SystemSeconds() {
#ifdef QB_WIN32
  // GetTickCount counts milliseconds; the division drops the fraction, as tv_sec does in the other
  // branch.
  return GetTickCount() / 1000;
#else
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint32_t>(now.tv_sec);
#endif
}

TEST(OSSeconds, IsTheSystemsSecondsSinceStart) {
  // Readings on both sides allow for a second that ticks over during the test; without one, the
  // three values are equal.
  uint32_t before = SystemSeconds();
  uint32_t seconds = OSSeconds();
  uint32_t after = SystemSeconds();
  EXPECT_LE(before, seconds);
  EXPECT_LE(seconds, after);
}

}  // namespace
