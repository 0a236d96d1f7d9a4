// Separators and folding: a block left holding only the down markers its
// next block's prefix repeats goes into that block.
#include "tests/korv/tree_fixture.h"

namespace qbtree {
namespace {

using SeparatorTest = TreeTest;

// Block 2 full with [01]; block 3 = [02] and sub-level [0B] with 01 02;
// block 4 = prefix C1 0B, then [0B][03]. Deleting [02], [0B][01] and
// [0B][02] leaves block 3 with only the marker C1 0B, which block 4 repeats.
TEST_F(SeparatorTest, ABlockOfOnlyRepeatedMarkersFoldsIntoTheNext) {
  ASSERT_TRUE(Put({{0x01}}, Fill(985, 1)));
  ASSERT_TRUE(Put({{0x02}}, Fill(300, 2)));
  for (uint8_t k = 1; k <= 3; ++k) ASSERT_TRUE(Put({{0x0B}, {k}}, Fill(300, k)));
  ASSERT_EQ(Block(4)->prevBlock, 3);
  ASSERT_EQ(Bytes(Block(4)->data, Block(4)->data + 2), (Bytes{0xC1, 0x0B}));
  ASSERT_TRUE(Delete({{0x02}}));
  ASSERT_TRUE(Delete({{0x0B}, {0x01}}));
  ASSERT_EQ(Bytes(Block(3)->data, Block(3)->data + 3), (Bytes{0xC1, 0x0B, 0xFF}));
  int16_t id = CursorOn(this, {{0x0B}, {0x02}});
  SlotFor(id)->currentOffset = 1;  // on the [0B] marker, which moves with the fold
  SlotFor(id)->nextOffset = 3;

  ASSERT_TRUE(Delete({{0x0B}, {0x02}}));
  // Block 3 is freed; block 4 takes the marker as its first own item.
  EXPECT_EQ(Block(1)->prevBlock, 3);
  EXPECT_EQ(Block(3)->level, -1);
  EXPECT_EQ(Block(2)->nextBlock, 4);
  EXPECT_EQ(Block(4)->prevBlock, 2);
  EXPECT_EQ(Block(4)->firstRecord, 1);
  EXPECT_EQ(Data(1), (Bytes{0x00, 0x04, 0, 0, 0, 2, 0xC1, 0x0B, 0x43, 0x04, 0, 0, 0, 4, 0xC0, 0xC0}));
  EXPECT_EQ(SlotFor(id)->currentBlock, 4);
  EXPECT_EQ(SlotFor(id)->currentOffset, 1);
  ExpectSound();
  Bytes data;
  EXPECT_TRUE(Get({{0x0B}, {0x03}}, &data));
  EXPECT_EQ(data, Fill(300, 3));
}

// A block whose header gives more data than a block holds (a damaged file)
// is not walked: block 3 filled with the marker [0B] would otherwise be
// walked one item past its buffer, as the fold check walks it first.
TEST_F(SeparatorTest, ADamagedHeaderIsNeitherWalkedNorFolded) {
  ASSERT_TRUE(Put({{0x01}}, Fill(985, 1)));
  ASSERT_TRUE(Put({{0x02}}, Fill(300, 2)));
  ASSERT_TRUE(Put({{0x03}}, Fill(985, 3)));
  BlockBuffer* b = Block(3);
  ASSERT_EQ(b->prevBlock, 2);
  ASSERT_EQ(b->nextBlock, 4);
  const Bytes kept(b->data, b->data + kBlockDataSize);
  const int16_t first = b->firstRecord, length = b->dataLength;
  for (int o = 0; o + 1 < kBlockDataSize; o += 2) {
    b->data[o] = 0xC1;
    b->data[o + 1] = 0x0B;
  }
  b->firstRecord = 1;
  b->dataLength = kBlockDataSize;
  EXPECT_TRUE(TreeOnlyDownMarkers(b));
  b->dataLength = static_cast<int16_t>(kBlockDataSize + 1);
  EXPECT_FALSE(TreeOnlyDownMarkers(b));
  EXPECT_FALSE(TreeCanFold(file(), 3, 4));
  memcpy(b->data, kept.data(), kept.size());
  b->firstRecord = first;
  b->dataLength = length;
  ExpectSound();
}

}  // namespace
// Block 3 (first key [06]) filed under [05] in the root, and behind that
// separator an item [06] with one data byte: the search for block 3's
// separator stops on [06], whose child reads as the one before it (3). Its
// child number is not written over the item's one byte and what follows.
TEST_F(SeparatorTest, NewChildIsNotWrittenIntoAnItemThatIsNoSeparator) {
  ASSERT_TRUE(Put({{0x01}}, Fill(985, 1)));
  ASSERT_TRUE(Put({{0x06}}, Fill(300, 2)));
  ASSERT_EQ(Data(1), (Bytes{0x00, 0x04, 0, 0, 0, 2, 0x46, 0x04, 0, 0, 0, 3, 0xC0}));
  const Bytes damaged = {0x00, 0x04, 0, 0, 0, 2, 0x45, 0x04, 0, 0, 0, 3, 0x46, 0x01, 'X', 0xC0};
  BlockBuffer* root = Block(1);
  memcpy(root->data, damaged.data(), damaged.size());
  root->dataLength = static_cast<int16_t>(damaged.size());
  MarkBlockDirty(root);
  EXPECT_EQ(FixSeparator(file(), 3, 7), TreeResult::kDamaged);
  EXPECT_EQ(Data(1), damaged);
}

}  // namespace qbtree

namespace qbtree {
namespace {

// A block filed under the sub-levels open at its first item and one more
// component is filed under a path longer than any key path when those
// sub-levels are the deepest a key path allows (125 bytes of context): an
// up marker's end key makes 128 bytes, a start key behind a sub-level at
// 127 bytes 129. Cut to 127 bytes, the separator named the sub-level
// itself, which the block before holds, and the block's items inside it
// could no longer be found by searches.
TEST_F(SeparatorTest, SeparatorBesideTheDeepestSubLevelsIsNotCut) {
  const Bytes c62(62, 0x65), c61(61, 0x00);
  const Path record = {c62, c61, {0x01}};  // 127 bytes
  struct Case {
    const char* what;
    bool subLevelBehind;  // an empty sub-level [c62][c61][02] behind the record
  };
  const Case cases[] = {
      {"a block left beginning with the up marker of [c62][c61]", false},
      {"a block left beginning with a sub-level at 127 bytes", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    ASSERT_TRUE(Put({{0x64, 0x64, 0x65, 0x62, 0x62, 0x66}, {0x00}}, Fill(484, 1)));
    ASSERT_TRUE(Put(record, Fill(787, 2)));
    if (c.subLevelBehind) {
      ASSERT_TRUE(Put({c62, c61, {0x02}}, Bytes(), true, true));
    }
    ASSERT_TRUE(Delete(record));
    EXPECT_EQ(TreeCheckFully(file(), nullptr), 0);
    ExpectSound();
    Bytes data;
    EXPECT_TRUE(Get({{0x64, 0x64, 0x65, 0x62, 0x62, 0x66}, {0x00}}, &data));
    EXPECT_EQ(data, Fill(484, 1));
  }
}

}  // namespace
}  // namespace qbtree
