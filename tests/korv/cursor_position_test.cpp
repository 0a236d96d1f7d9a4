// LocalGetPtr, LocalPutPtr, LocalSetPtr, LocalCopyPtr, LocalEqPtr and
// LocalGetFilePtr: the levels cursors land on and what they leave alone.
#include "tests/korv/records_fixture.h"

namespace qbtree {
namespace {

using PositionTest = RecordsTest;

TEST_F(PositionTest, PutPtrEmptiesOrCreatesTheSubLevel) {
  for (uint8_t k = 1; k <= 30; ++k) PutC(id_, {{0x02}, {k}}, Fill(50, k));
  int16_t a = NewCursor(), b = NewCursor();
  PutPtr(id_, {{0x02}}, a);        // existing: emptied
  PutPtr(id_, {{0x03}, {0x04}}, b);  // missing, with a missing enclosing level
  for (int16_t c : {a, b}) {
    EXPECT_EQ(SlotFor(c)->state, kSlotCursor);
    EXPECT_FALSE(Next(c).stepped);
    EXPECT_FALSE(Prev(c).stepped);
  }
  PutP(a, {{0x09}}, {9});
  EXPECT_EQ(GetC(id_, {{0x02}, {0x09}}).data, Bytes{9});
  EXPECT_FALSE(GetC(id_, {{0x02}, {0x01}}).found);
  PutP(b, {{0x01}}, {1});
  EXPECT_EQ(GetC(id_, {{0x03}, {0x04}, {0x01}}).data, Bytes{1});
  EXPECT_EQ(LocalGetFilePtr(a), file());
  ExpectSound();
}

TEST_F(PositionTest, SetPtrWalksTheSubLevelJustDelivered) {
  PutP(id_, {{0x01}}, {1});
  for (uint8_t k = 1; k <= 5; ++k) PutP(id_, {{0x02}, {k}}, {k});
  PutP(id_, {{0x03}}, {3});
  int16_t walker = NewCursor(), inside = NewCursor();
  ASSERT_TRUE(GetC(id_, {{0x01}}).found);
  LocalCopyPtr(id_, walker);
  EXPECT_EQ(Next(walker).key, Bytes{0x02});
  LocalSetPtr(walker, inside);
  for (uint8_t k = 1; k <= 5; ++k) EXPECT_EQ(Next(inside).key, Bytes{k});
  EXPECT_FALSE(Next(inside).stepped);
  EXPECT_EQ(Next(walker).key, Bytes{0x03});  // the contents are skipped
  // A cursor that stands on a record has no level to give.
  int16_t other = NewCursor();
  LocalSetPtr(walker, other);
  EXPECT_EQ(SlotFor(other)->state, kSlotAllocated);
}

TEST_F(PositionTest, EqPtrComparesLevelsNotItems) {
  for (uint8_t k = 1; k <= 5; ++k) PutP(id_, {{0x02}, {k}}, {k});
  PutPtr(id_, {{0x04}}, NewCursor());
  int16_t a = NewCursor(), b = NewCursor(), c = NewCursor();
  ASSERT_TRUE(GetPtr(id_, {{0x02}}, a));
  ASSERT_TRUE(GetPtr(id_, {{0x02}}, b));
  ASSERT_TRUE(GetPtr(id_, {{0x04}}, c));
  Next(b);
  Next(b);
  EXPECT_EQ(LocalEqPtr(a, b), 1);
  EXPECT_EQ(LocalEqPtr(a, c), 0);
  EXPECT_EQ(LocalEqPtr(a, id_), 0);
  LocalCopyPtr(b, c);
  EXPECT_EQ(LocalEqPtr(a, c), 1);
  EXPECT_EQ(Next(c).key, Bytes{0x03});
}

TEST_F(PositionTest, GetPtrRepositionsItsOwnCursor) {
  for (uint8_t k = 1; k <= 3; ++k) PutP(id_, {{0x02}, {0x07}, {k}}, {k});
  int16_t c = NewCursor();
  ASSERT_TRUE(GetPtr(id_, {{0x02}}, c));
  ASSERT_TRUE(GetPtr(c, {{0x07}}, c));
  EXPECT_EQ(Next(c).key, Bytes{0x01});
  EXPECT_EQ(GetC(c, {{0x03}}).data, Bytes{3});
  // Missing paths and records leave dst alone.
  int16_t d = NewCursor();
  EXPECT_FALSE(GetPtr(c, {{0x09}}, d));
  EXPECT_FALSE(GetPtr(c, {{0x01}}, d));
  EXPECT_EQ(SlotFor(d)->state, kSlotAllocated);
  // The file's own slot made a cursor of a sub-level.
  ASSERT_TRUE(GetPtr(id_, {{0x02}}, id_));
  EXPECT_EQ(SlotFor(id_)->state, kSlotCursor);
  EXPECT_EQ(Next(id_).key, Bytes{0x07});
  SlotFor(id_)->state = kSlotOpenFile;  // so that the fixture closes the file
}

// A sub-level over many leaves: its base lies in an index block, and
// cursors on it keep working while another cursor changes the file.
TEST_F(PositionTest, CursorsOnALargeSubLevel) {
  for (int k = 0; k < 400; ++k) PutC(id_, {{0x05}, {0x30, static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)}}, Fill(30, k));
  int16_t a = NewCursor(), b = NewCursor();
  ASSERT_TRUE(GetPtr(id_, {{0x05}}, a));
  EXPECT_GT(Block(SlotFor(a)->baseBlock)->level, 0);
  LocalCopyPtr(a, b);
  for (int k = 0; k < 200; ++k) ASSERT_TRUE(Next(b).stepped);
  for (int k = 400; k < 800; ++k) PutC(a, {{0x30, static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)}}, Fill(30, k));
  for (int k = 0; k < 100; ++k) EXPECT_TRUE(Del(id_, {{0x05}, {0x30, 0, static_cast<uint8_t>(k)}}));
  for (int k = 200; k < 800; ++k) {
    Step s = Next(b);
    ASSERT_TRUE(s.stepped) << k;
    ASSERT_EQ(s.key, (Bytes{0x30, static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)}));
  }
  EXPECT_FALSE(Next(b).stepped);
  EXPECT_EQ(GetC(a, {{0x30, 0, 150}}).data, Fill(30, 150));
  ExpectSound();
  EXPECT_TRUE(Fatal().empty());
}

}  // namespace
}  // namespace qbtree
