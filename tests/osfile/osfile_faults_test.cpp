// The fault-injection record: which calls it refuses, what a refused call
// does to the file (nothing), the counters, and the handle filter.
#include <gtest/gtest.h>

#include <string>

#include "osfile/osfile.h"
#include "osfile/osfile_faults.h"
#include "tests/osfile/osfile_test_util.h"

namespace {

using qbtest::ReadAll;
using qbtest::TempDir;
using qbtest::WriteAll;

// Installs a fault record with OSSetFaults, makes calls through real handles, and then checks the
// result codes, the counters in the record and the bytes on disk. The layer works on the test's
// own record, not on a copy, so the counters can be read straight from it. Teardown removes the
// record before it closes the handles, because the record is a local of the test body and is gone
// by then.
class OSFaultsTest : public ::testing::Test {
 protected:
  OSHandle Open(const std::string& name, const std::string& contents) {
    WriteAll(dir_ / name, contents);
    FileSpec spec = dir_.Spec(name);
    OSHandle handle = kOSNoFile;
    uint8_t flag = 0;
    EXPECT_EQ(OSOpen(&spec, &handle, kOSModeReadWrite, &flag), 0);
    opened_.push_back(handle);
    return handle;
  }
  void TearDown() override {
    OSSetFaults(nullptr);
    for (OSHandle handle : opened_) OSClose(handle);
  }
  TempDir dir_;
  std::vector<OSHandle> opened_;
};

// Calls are numbered from 1, separately for each kind, so the second read fails whatever writes
// come between.
TEST_F(OSFaultsTest, TheNthCallOfAKindFailsWithItsOrdinaryCodeAndChangesNothing) {
  OSHandle h = Open("f", "0123456789");
  OSFaults faults{};
  // kOSNoFile as the handle means no filter: calls on any file count.
  faults.handle = kOSNoFile;
  faults.failNth[kOSFaultRead] = 2;
  faults.failNth[kOSFaultWrite] = 1;
  faults.failNth[kOSFaultSetEOF] = 1;
  faults.failNth[kOSFaultFlush] = 1;
  OSSetFaults(&faults);
  ASSERT_EQ(OSGetFaults(), &faults);

  char buffer[4] = {};
  uint32_t count = 4;
  EXPECT_EQ(OSRead(h, buffer, &count, 0), 0);  // read 1
  // The count is both input and output, so it is set again before each read; the refused one
  // brings it back as 0.
  count = 4;
  EXPECT_EQ(OSRead(h, buffer, &count, 4), OSErrIO);  // read 2 refused
  EXPECT_EQ(count, 0u);
  count = 4;
  EXPECT_EQ(OSRead(h, buffer, &count, 4), 0);  // only the Nth
  EXPECT_EQ(OSWrite(h, "xx", 2, 0), OSErrIO);
  EXPECT_EQ(OSSetEOF(h, 3), OSErrBusy);
  EXPECT_EQ(OSFlush(h), OSErrBusy);
  EXPECT_EQ(OSWrite(h, "ab", 2, 0), 0);
  EXPECT_EQ(ReadAll(dir_ / "f"), "ab23456789");  // the refused write and cut left no trace

  // A refused call is counted too: three reads were made, one of them refused.
  EXPECT_EQ(faults.calls[kOSFaultRead], 3u);
  EXPECT_EQ(faults.calls[kOSFaultWrite], 2u);
  EXPECT_EQ(faults.calls[kOSFaultSetEOF], 1u);
  EXPECT_EQ(faults.calls[kOSFaultFlush], 1u);
  EXPECT_EQ(faults.refused[kOSFaultRead], 1u);
  EXPECT_EQ(faults.refused[kOSFaultWrite], 1u);
}

// Writes 2 and 3 are both refused. Removing the record ends that, and "d" lands at offset 1, where
// "b" and "c" were to go.
TEST_F(OSFaultsTest, FailOnwardKeepsRefusingFromTheNth) {
  OSHandle h = Open("f", "");
  OSFaults faults{};
  faults.handle = kOSNoFile;
  faults.failNth[kOSFaultWrite] = 2;
  faults.failOnward = 1;
  OSSetFaults(&faults);
  EXPECT_EQ(OSWrite(h, "a", 1, 0), 0);
  EXPECT_EQ(OSWrite(h, "b", 1, 1), OSErrIO);
  EXPECT_EQ(OSWrite(h, "c", 1, 1), OSErrIO);
  OSSetFaults(nullptr);
  EXPECT_EQ(OSGetFaults(), nullptr);
  EXPECT_EQ(OSWrite(h, "d", 1, 1), 0);
  EXPECT_EQ(ReadAll(dir_ / "f"), "ad");
}

// A size limit: the file may reach it, not pass it; reads and writes are
// judged by the byte one past their end, also at the current position.
TEST_F(OSFaultsTest, LimitsRefuseWhatReachesPastASize) {
  OSHandle h = Open("f", std::string(8, 'a'));
  OSFaults faults{};
  faults.handle = kOSNoFile;
  faults.limit[kOSFaultSetEOF] = 16;
  faults.limit[kOSFaultWrite] = 12;
  faults.limit[kOSFaultRead] = 6;
  OSSetFaults(&faults);
  EXPECT_EQ(OSSetEOF(h, 16), 0);
  EXPECT_EQ(OSSetEOF(h, 17), OSErrBusy);
  // 8 + 4 = 12 just reaches the write limit; one byte at 12 would end at 13.
  EXPECT_EQ(OSWrite(h, "bbbb", 4, 8), 0);   // bytes 8..11
  EXPECT_EQ(OSWrite(h, "c", 1, 12), OSErrIO);
  // From the pointer at 10, three bytes would also end at 13, so the limit has to resolve the
  // current position first.
  EXPECT_EQ(OSSetFPos(h, 0, 10), 0);
  EXPECT_EQ(OSWrite(h, "ddd", 3, kOSCurrentPosition), OSErrIO);
  char buffer[8];
  uint32_t count = 6;
  EXPECT_EQ(OSRead(h, buffer, &count, 0), 0);
  // Two bytes at 5 end at 7, past the read limit of 6.
  count = 2;
  EXPECT_EQ(OSRead(h, buffer, &count, 5), OSErrIO);
  OSSetFaults(nullptr);
  EXPECT_EQ(ReadAll(dir_ / "f"), std::string(8, 'a') + "bbbb" + std::string(4, '\0'));
}

TEST_F(OSFaultsTest, AHandleFilterLeavesOtherFilesAloneAndUncounted) {
  OSHandle watched = Open("w", "");
  OSHandle other = Open("o", "");
  OSFaults faults{};
  faults.handle = watched;
  faults.failNth[kOSFaultWrite] = 1;
  OSSetFaults(&faults);
  EXPECT_EQ(OSWrite(other, "x", 1, 0), 0);
  EXPECT_EQ(OSWrite(watched, "x", 1, 0), OSErrIO);
  // The write to the other file came first; had it been counted, it would have used up the failing
  // first call.
  EXPECT_EQ(faults.calls[kOSFaultWrite], 1u);
}

}  // namespace
