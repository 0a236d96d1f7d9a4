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
