// Write-back: the idle rules on a clock the test sets, and flushing one file
// or every file.
#include <gmock/gmock.h>

#include "tests/korv/maintenance_fixture.h"

namespace qbmaint {
namespace {

using ::testing::ElementsAre;
using qbcache::DirtyOrder;

// Drives write-back with a clock the test sets and reads the result from DirtyOrder, the queue of
// blocks not yet written. Setup grows the file and flushes it, so a test starts with an empty
// queue and lastChangeTime zero, the value that stands for nothing pending. A change dirties a
// block and notes the time. The idle call or an explicit flush then shortens the queue, or must
// leave it alone.
class WriteBackTest : public MaintenanceTest {
 public:
  void SetUp() override {
    MaintenanceTest::SetUp();
    GrowTo(4);
    LocalFlushBuffers();
    ASSERT_TRUE(DirtyOrder().empty());
    ASSERT_EQ(gKorv.lastChangeTime, 0u);
  }
  // Flipping one bit makes the block differ from its copy on disk, so a later write can be told
  // from none. A second call on the same block flips the bit back.
  void Change(int32_t n) {
    Block(n)->data[Block(n)->dataLength - 2] ^= 1;
    MarkBlockDirty(Block(n));
    NoteChange();
  }
  void IdleAt(uint32_t now) {
    TestClock::Now() = now;
    LocalIdleFlush();
  }
};

// The last change is at 100: three seconds of quiet at 103 write nothing, five at 105 write block
// 3.
TEST_F(WriteBackTest, IdleWritesOneBlockPerCallOnceChangesPause) {
  TestClock::Now() = 100;
  Change(3);
  Change(2);
  Change(4);
  IdleAt(103);
  EXPECT_THAT(DirtyOrder(), ElementsAre(3, 2, 4));
  IdleAt(105);
  EXPECT_THAT(DirtyOrder(), ElementsAre(2, 4));  // the one dirty longest first
  IdleAt(105);
  EXPECT_THAT(DirtyOrder(), ElementsAre(4));
  IdleAt(106);
  EXPECT_TRUE(DirtyOrder().empty());
  EXPECT_TRUE(file()->cache.flags & kFileDirty);  // system buffers not flushed yet
  EXPECT_NE(gKorv.lastChangeTime, 0u);
  IdleAt(106);  // finds none: flushes the files and ends the pending state
  EXPECT_FALSE(file()->cache.flags & kFileDirty);
  EXPECT_EQ(gKorv.lastChangeTime, 0u);
  IdleAt(200);
  EXPECT_EQ(gKorv.lastChangeTime, 0u);
}

// With changes in each second the pause rule never applies, so the writes at 115, 130 and 145 come
// from the fifteen-second rule alone.
TEST_F(WriteBackTest, ChangesWithoutPauseWriteOneBlockEveryFifteenSeconds) {
  std::vector<uint32_t> writes;
  for (uint32_t t = 100; t <= 146; ++t) {
    TestClock::Now() = t;
    Change(2 + t % 3);
    Change(2 + (t + 1) % 3);
    size_t before = DirtyOrder().size();
    IdleAt(t);
    if (DirtyOrder().size() < before) writes.push_back(t);
  }
  EXPECT_THAT(writes, ElementsAre(115, 130, 145));
}

// The elapsed time has to be an unsigned difference: 2 - 0xFFFFFFFE is 4, still too short, and 3
// gives 5.
TEST_F(WriteBackTest, ClockWrapsAround) {
  TestClock::Now() = 0xFFFFFFFE;
  Change(2);
  IdleAt(2);  // four seconds later
  EXPECT_THAT(DirtyOrder(), ElementsAre(2));
  IdleAt(3);
  EXPECT_TRUE(DirtyOrder().empty());
}

// Zero in lastChangeTime means no change is pending, so a change at second 0 has to be recorded as
// another value. Idling at 6 leaves five seconds even if that value is 1.
TEST_F(WriteBackTest, ChangeAtSecondZeroIsStillPending) {
  TestClock::Now() = 0;
  Change(2);
  EXPECT_NE(gKorv.lastChangeTime, 0u);
  IdleAt(6);
  EXPECT_TRUE(DirtyOrder().empty());
}

TEST_F(WriteBackTest, FlushFileWritesOnlyAnOpenWritableDirtyFile) {
  Change(2);
  Bytes onDisk = qbcache::BlockOnDisk(qbcache::ReadBytes(dir_ / "tree.db"), 2);

  // A cursor on the file is not the file.
  int16_t cursor = 0;
  LocalGetNewId(&cursor);
  AttachOpenSlot(cursor, file(), kSlotCursor);
  LocalFlushFile(cursor);
  EXPECT_THAT(DirtyOrder(), ElementsAre(2));
  // Dirty flag clear: nothing to do.
  file()->cache.flags &= (uint8_t)~kFileDirty;
  LocalFlushFile(id_);
  EXPECT_THAT(DirtyOrder(), ElementsAre(2));
  file()->cache.flags |= kFileDirty;
  // Read-only: never written.
  file()->cache.flags |= kFileReadOnly;
  LocalFlushFile(id_);
  EXPECT_THAT(DirtyOrder(), ElementsAre(2));
  file()->cache.flags &= (uint8_t)~kFileReadOnly;
  EXPECT_EQ(qbcache::BlockOnDisk(qbcache::ReadBytes(dir_ / "tree.db"), 2), onDisk);

  LocalFlushFile(id_);
  EXPECT_TRUE(DirtyOrder().empty());
  EXPECT_FALSE(file()->cache.flags & kFileDirty);
  Bytes written = qbcache::BlockOnDisk(qbcache::ReadBytes(dir_ / "tree.db"), 2);
  // Cut to the length of the image in memory, since the comparison covers just those bytes.
  written.resize(Image(2).size());
  EXPECT_EQ(written, Image(2));
  EXPECT_NE(written, Bytes(onDisk.begin(), onDisk.begin() + (long)written.size()));
}

TEST_F(WriteBackTest, FlushFileLeavesOtherFilesAndFlushBuffersWritesAll) {
  int16_t other = 0;
  LocalGetNewId(&other);
  FileSpec spec = dir_.Spec("other.db");
  FileRec second{};
  ASSERT_EQ(LocalCreate(other, &spec, &second), 0);  // written at once
  const uint8_t key[] = {2, 1, 'k'};
  LocalPut(other, key, nullptr, nullptr);  // a change of the other file
  Change(3);
  LocalFlushFile(id_);
  EXPECT_EQ(DirtyOrder().size(), 1u);
  EXPECT_TRUE(second.cache.flags & kFileDirty);
  LocalFlushBuffers();
  EXPECT_TRUE(DirtyOrder().empty());
  EXPECT_FALSE(second.cache.flags & kFileDirty);
  EXPECT_FALSE(file()->cache.flags & kFileDirty);
  EXPECT_EQ(qbcache::ReadBytes(dir_ / "other.db").size(), 4096u);
  EXPECT_EQ(qbcache::ReadBytes(dir_ / "other.db")[3072 + 21], '3');
  // The id refers to second, a local of this test, so it is given up before the test returns.
  LocalFreeId(other);
}

TEST_F(WriteBackTest, HaltedEngineWritesNothing) {
  Change(2);
  FatalEngineError(file(), 0, kFatalSearch5);
  // Far past the pause, so the clock is no reason for the idle call to hold back.
  TestClock::Now() += 100;
  LocalIdleFlush();
  LocalFlushFile(id_);
  LocalFlushBuffers();
  EXPECT_THAT(DirtyOrder(), ElementsAre(2));
  EXPECT_TRUE(file()->cache.flags & kFileDirty);
}

}  // namespace
}  // namespace qbmaint
