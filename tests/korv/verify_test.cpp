// Verification: what it reads from the disk, the length check, unsound
// leaves, the time limit, read-only files, and the compression after it.
#include <gmock/gmock.h>

#include <fstream>

#include "tests/korv/maintenance_fixture.h"

namespace qbmaint {
namespace {

using ::testing::ElementsAre;

class VerifyTest : public MaintenanceTest {
 public:
  // Leaves 2..10, leaves 3 and 7 freed, everything written back.
  void SetUp() override {
    MaintenanceTest::SetUp();
    GrowTo(10);
    EmptyLeaf(3);
    EmptyLeaf(7);
    LocalFlushBuffers();
    Progress().clear();
  }
  void Reopen(uint8_t mode) {
    LocalClose(id_);
    ASSERT_EQ(LocalOpen(id_, &spec_, &file_, mode), 0);
  }
  // Writes a 14-byte header over block n on the disk, past the cache: through
  // the file's handle when it is writable, else between a close and a new
  // read-only open (the open shares the file for reading only).
  void PutHeader(int32_t n, int16_t level, int32_t prev, int32_t next, int16_t first, int16_t length) {
    uint8_t h[kBlockHeaderSize];
    PutBE16(h, (uint16_t)level);
    PutBE32(h + 2, (uint32_t)prev);
    PutBE32(h + 6, (uint32_t)next);
    PutBE16(h + 10, (uint16_t)first);
    PutBE16(h + 12, (uint16_t)length);
    uint32_t at = (uint32_t)(n + 1) * kBlockSize;
    if (!(file()->cache.flags & kFileReadOnly)) {
      ASSERT_EQ(OSWrite(file()->cache.handle, h, sizeof h, at), 0);
      return;
    }
    LocalClose(id_);
    {
      std::fstream out(dir_ / "tree.db", std::ios::in | std::ios::out | std::ios::binary);
      out.seekp(at);
      out.write(reinterpret_cast<const char*>(h), sizeof h);
      ASSERT_TRUE(out.good());
    }
    ASSERT_EQ(LocalOpen(id_, &spec_, &file_, 1), 0);
  }
};

TEST_F(VerifyTest, SoundFileIsWalkedThenCompressed) {
  EXPECT_EQ(LocalVerify(id_), 0);
  EXPECT_THAT(Progress(),
              ElementsAre("begin 0 288", "step 0", "step 0", "step 0", "step 0", "step 0", "step 0",
                          "step 0",  // the seven leaves
                          "range 0", "text 284 8", "step 0", "step 0", "range 7", "text 284 7",
                          "step 6", "step 5", "step 0", "end"));
  EXPECT_EQ(Length(), 10240u);
  ExpectSound();
}

TEST_F(VerifyTest, WrongLengthIsDamageWithoutProgress) {
  for (uint32_t length : {13u * 1024, 11u * 1024, 12u * 1024 + 1}) {
    SCOPED_TRACE(length);
    ASSERT_EQ(OSSetEOF(file()->cache.handle, length), 0);
    EXPECT_EQ(LocalVerify(id_), kKorvDamaged);
    EXPECT_TRUE(Progress().empty());
    EXPECT_EQ(Length(), length);
  }
}

TEST_F(VerifyTest, ReadOnlyFileIsCheckedNeverCompressed) {
  Reopen(1);
  EXPECT_EQ(LocalVerify(id_), 0);
  EXPECT_EQ(Length(), 12u * 1024);
  EXPECT_EQ(Block(1)->prevBlock, 7);
  for (const std::string& call : Progress()) EXPECT_NE(call, "text 284 8");
}

TEST_F(VerifyTest, UnsoundLeafEndsTheWalk) {
  Reopen(1);
  // Leaves in chain order: 2, 4, 5, 6, 8, 9, 10. Block 5 is damaged.
  struct Case {
    const char* what;
    int16_t level;
    int32_t prev, next;
    int16_t first, length;
  };
  for (const Case& c : {Case{"index level", 1, 4, 6, 1, 900}, Case{"wrong back link", 0, 2, 6, 1, 900},
                        Case{"next above N", 0, 4, 11, 1, 900}, Case{"next negative", 0, 4, -3, 1, 900},
                        Case{"next is the root", 0, 4, 1, 1, 900}, Case{"no first record", 0, 4, 6, 0, 900},
                        Case{"first past the end", 0, 4, 6, 901, 900},
                        Case{"data too long", 0, 4, 6, 1, 1011}}) {
    SCOPED_TRACE(c.what);
    PutHeader(5, c.level, c.prev, c.next, c.first, c.length);
    Progress().clear();
    EXPECT_EQ(LocalVerify(id_), kKorvDamaged);
    EXPECT_THAT(Progress(), ElementsAre("begin 0 288", "step 0", "step 0", "end"));
  }
  EXPECT_TRUE(Fatal().empty());
}

TEST_F(VerifyTest, WalkStopsAfterThirtySecondsAndCountsAsSound) {
  Reopen(1);
  PutHeader(5, 1, 4, 6, 1, 900);
  TestClock::StepPerCall() = 16;  // 0, 16, 32: past the deadline after the second leaf
  EXPECT_EQ(LocalVerify(id_), 0);
  EXPECT_THAT(Progress(), ElementsAre("begin 0 288", "step 0", "step 0", "end"));
}

TEST_F(VerifyTest, ReadsTheDiskNotTheCache) {
  ASSERT_EQ(Block(5)->level, 0);  // sound in the cache
  PutHeader(5, 1, 4, 6, 1, 900);
  EXPECT_EQ(LocalVerify(id_), kKorvDamaged);
  EXPECT_EQ(Length(), 12u * 1024);
}

TEST_F(VerifyTest, FormatTwoViewIsWalkedInItsLayout) {
  Bytes preamble = qbcache::ReadBytes(dir_ / "tree.db");
  preamble.resize(2048);
  qbcache::WriteBytes(dir_ / "old.db", preamble);
  int16_t old = 0;
  LocalGetNewId(&old);
  FileSpec spec = dir_.Spec("old.db");
  FileRec rec{};
  ASSERT_EQ(LocalOpen(old, &spec, &rec, 1), 0);
  ASSERT_TRUE(rec.cache.flags & kFileFormat2);
  EXPECT_EQ(LocalVerify(old), 0);
  LocalFreeId(old);
}

TEST_F(VerifyTest, DamagedFirstBlocksAreNotVerifiedThroughThePreamble) {
  PutHeader(2, 7, 0, 4, 1, 900);
  LocalClose(id_);
  ASSERT_EQ(LocalOpen(id_, &spec_, &file_, 1), 0);
  ASSERT_TRUE(file()->cache.flags & kFileFormat2);  // the read-only fallback
  EXPECT_EQ(LocalVerify(id_), kKorvDamaged);
  EXPECT_TRUE(Progress().empty());
}

TEST_F(VerifyTest, DetachedIdIsRefused) {
  int16_t loose = 0;
  LocalGetNewId(&loose);
  EXPECT_EQ(LocalVerify(loose), OSErrNotFound);
  EXPECT_TRUE(Progress().empty());
}

}  // namespace
}  // namespace qbmaint
