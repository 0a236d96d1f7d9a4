// Handing out and giving back identifiers.
#include <gmock/gmock.h>

#include "tests/korv/korv_fixture.h"

namespace qbkorv {
namespace {

using ::testing::ElementsAre;

using IdTest = EngineTest;

// Freed identifiers are reused before the highest one grows. Had the second LocalFreeId(2) queued
// 2 again, the last NewId() would return 2 rather than 4 and one slot would have two holders.
TEST_F(IdTest, AscendingAtFirstThenLastGivenBackFirst) {
  EXPECT_EQ(NewId(), 1);
  EXPECT_EQ(NewId(), 2);
  EXPECT_EQ(NewId(), 3);
  EXPECT_EQ(gKorv.highestId, 3);
  LocalFreeId(2);
  LocalFreeId(2);  // a second give-back is ignored, not queued twice
  EXPECT_EQ(NewId(), 2);
  EXPECT_EQ(NewId(), 4);
  EXPECT_EQ(gKorv.highestId, 4);
  EXPECT_EQ(SlotFor(2)->state, kSlotAllocated);
  EXPECT_EQ(SlotFor(0), nullptr);
}

TEST_F(IdTest, TwoHundredThenFatal) {
  for (int16_t want = 1; want <= 200; want++) ASSERT_EQ(NewId(), want);
  EXPECT_TRUE(Fatal().empty());
  EXPECT_EQ(NewId(), 0);  // never slot 0 as a working identifier
  EXPECT_THAT(Fatal(), ElementsAre(kFatalNoFreeId));
}

// Counting in int32_t lets the loop end: it stops when want reaches 32768, which an int16_t cannot
// hold.
TEST_F(IdTest, LargestTableHandsOutEveryIdentifier) {
  DisposeKORV();
  ASSERT_TRUE(InitKORV(32767));
  for (int32_t want = 1; want <= 32767; want++) ASSERT_EQ(NewId(), want);
  EXPECT_EQ(NewId(), 0);
  EXPECT_THAT(Fatal(), ElementsAre(kFatalNoFreeId));
  ClearFatalError();
  DisposeKORV();  // visits every identifier up to the highest, 32767
  ASSERT_TRUE(InitKORV(kKorvIdCount));
}

// Freeing the file's own identifier closes the file first. That cuts the cursor off from the file
// but does not free it, so its identifier stays taken and the next NewId() returns the file's.
TEST_F(IdTest, FreeingAnOpenFileClosesItAndLeavesItsCursorsAllocated) {
  int16_t id = NewId();
  FileRec file{};
  ASSERT_EQ(LocalCreate(id, Spec("db"), &file), 0);
  int16_t cursor = NewId();
  AttachOpenSlot(cursor, &file, kSlotCursor);
  LocalFreeId(id);
  EXPECT_EQ(SlotFor(id)->state, kSlotFree);
  EXPECT_EQ(SlotFor(cursor)->state, kSlotAllocated);
  EXPECT_EQ(SlotFor(cursor)->file, nullptr);
  EXPECT_EQ(file.cache.handle, kOSNoFile);
  EXPECT_EQ(Disk("db").size(), 4096u);
  EXPECT_EQ(qbcache::BlockOnDisk(Disk("db"), 1)[0], 0x00);
  EXPECT_EQ(qbcache::BlockOnDisk(Disk("db"), 1)[1], 0x01);  // block 1 written: level 1
  EXPECT_EQ(NewId(), id);
}

}  // namespace
}  // namespace qbkorv
