// Cursor fix-ups: positions following their items through insertions,
// splits and deletions, bases moving up, and the scans a fold or merge moves.
#include "tests/korv/tree_fixture.h"

namespace qbtree {
namespace {

using CursorTest = TreeTest;

TEST_F(CursorTest, CursorsFollowTheirItems) {
  FillTo1005(this);
  int16_t on05 = CursorOn(this, {{0x0A}, {0x05}});
  int16_t on02 = CursorOn(this, {{0x0A}, {0x02}});
  int32_t before = SlotFor(on05)->currentOffset;
  ASSERT_TRUE(Put({{0x0A}, {0x03}}, Fill(18, 9)));  // splits; 04 05 06 move right
  EXPECT_EQ(SlotFor(on05)->currentBlock, 3);
  EXPECT_NE(SlotFor(on05)->currentOffset, before);
  EXPECT_EQ(KeyAt(this, on05), Bytes{0x05});
  EXPECT_EQ(SlotFor(on05)->cachedKey[0], 0);  // a moved cursor loses its cached key
  EXPECT_EQ(SlotFor(on02)->currentBlock, 2);
  EXPECT_EQ(KeyAt(this, on02), Bytes{0x02});

  // An insertion in front of a cursor's item in the same block shifts it.
  int32_t at = SlotFor(on05)->currentOffset;
  ASSERT_TRUE(Put({{0x0A}, {0x04, 0x01}}, Fill(5, 1)));
  EXPECT_EQ(SlotFor(on05)->currentOffset, at + 9);  // 02 04 01 05 and 5 bytes
  EXPECT_EQ(KeyAt(this, on05), Bytes{0x05});
}

TEST_F(CursorTest, CursorBaseMovesUpToTheMarkerANewSeparatorMade) {
  FillTo1005(this);
  // Bases inside [0A] (just behind its marker at offsets 17-18) and at the top level.
  int16_t inside = CursorOn(this, {{0x0A}, {0x05}});
  int16_t top = CursorOn(this, {{0x0A}, {0x02}});
  SlotFor(inside)->baseBlock = 2;
  SlotFor(inside)->baseOffset = 19;
  SlotFor(top)->baseBlock = 2;
  SlotFor(top)->baseOffset = 1;
  ASSERT_TRUE(Put({{0x0A}, {0x03}}, Fill(18, 9)));  // block 3 is filed under [0A][04]
  // [0A] goes on past block 2: its base moves to the [0A] marker in the root.
  ASSERT_EQ(Data(1), (Bytes{0x00, 0x04, 0, 0, 0, 2, 0xC1, 0x0A, 0x44, 0x04, 0, 0, 0, 3, 0xC0, 0xC0}));
  EXPECT_EQ(SlotFor(inside)->baseBlock, 1);
  EXPECT_EQ(SlotFor(inside)->baseOffset, 9);
  // The top level ends in the last leaf, not in block 2: its base moves to the root's start.
  EXPECT_EQ(SlotFor(top)->baseBlock, 1);
  EXPECT_EQ(SlotFor(top)->baseOffset, 1);

  // A search from that base inside the root: [0A] counts as matched.
  struct Case { uint8_t key; bool found; int32_t block; } cases[] = {
      {0x05, true, 3}, {0x02, true, 2}, {0x03, true, 2}, {0x07, false, 3}};
  for (const Case& c : cases) {
    uint8_t path[kPathBufferSize];
    MakePath({{c.key}}, path);
    ScanRecord s;
    PathWalker w;
    ASSERT_EQ(TreeOpenScan(&s, file(), 1, 9), TreeResult::kOk);
    EXPECT_EQ(Descend(0, &s, path, &w), c.found ? TreeResult::kOk : TreeResult::kNotFound) << int(c.key);
    EXPECT_EQ(s.block, c.block) << int(c.key);
    if (c.found) EXPECT_EQ(s.key[1], c.key);
    else EXPECT_EQ(s.kind, kKindUp);  // the up marker closing [0A]
    EXPECT_EQ(w.component[1], c.key);
  }
}

TEST_F(CursorTest, CursorsInsideADeletedRangeCollapseToTheDeletionPoint) {
  ASSERT_TRUE(Put({{0x05}}, Fill(10, 1)));
  ASSERT_TRUE(Put({{0x06}, {0x01}}, Fill(10, 2)));
  ASSERT_TRUE(Put({{0x07}}, Fill(10, 3)));
  // A cursor on [06][01], one on [07].
  int16_t inside = CursorOn(this, {{0x06}, {0x01}});
  int16_t after = CursorOn(this, {{0x07}});
  int16_t start = 0;
  {
    uint8_t buffer[kPathBufferSize];
    MakePath({{0x06}}, buffer);
    ScanRecord s;
    PathWalker w;
    ASSERT_EQ(TreeOpenScan(&s, file(), 1, 1), TreeResult::kOk);
    ASSERT_EQ(Descend(0, &s, buffer, &w), TreeResult::kOk);
    start = s.itemStart;
  }
  int16_t afterOffset = SlotFor(after)->currentOffset;
  ASSERT_TRUE(Delete({{0x06}}));  // C1 06, 41 0A and 10 bytes, C0: 15 bytes
  EXPECT_EQ(SlotFor(inside)->currentOffset, start);
  EXPECT_EQ(SlotFor(inside)->nextOffset, start);
  EXPECT_EQ(SlotFor(inside)->itemKind, kItemNone);
  EXPECT_EQ(SlotFor(after)->currentOffset, afterOffset - 15);
  EXPECT_EQ(SlotFor(after)->itemKind, kItemRecord);
}

}  // namespace
}  // namespace qbtree
