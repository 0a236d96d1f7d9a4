// Splits: the split point and the side the new item goes to, the cut
// behind an up marker, and the growth of the root.
#include "tests/korv/tree_fixture.h"

namespace qbtree {
namespace {

using SplitTest = TreeTest;

TEST_F(SplitTest, FullLeafSplitsOnceAndTheItemGoesToTheEmptierHalf) {
  FillTo1005(this);
  ASSERT_EQ(Block(2)->dataLength, 1005);
  ASSERT_EQ(Block(1)->nextBlock, 2);
  ASSERT_TRUE(Put({{0x0A}, {0x03}}, Fill(18, 9)));  // a 20-byte record in the middle
  EXPECT_EQ(Block(1)->nextBlock, 3);                // one split: one new block
  // Left: version record, [0A] marker, 01, 02 and the new 03 (412 + 20 bytes).
  EXPECT_EQ(Block(2)->dataLength, 432);
  EXPECT_EQ(Block(2)->nextBlock, 3);
  // Right: the context prefix C1 0A, then 04 05 06 and the up markers.
  BlockBuffer* r = Block(3);
  EXPECT_EQ(r->firstRecord, 3);
  EXPECT_EQ(r->dataLength, 2 + 3 * 197 + 2);
  EXPECT_EQ(r->prevBlock, 2);
  EXPECT_EQ(Bytes(r->data, r->data + 4), (Bytes{0xC1, 0x0A, 0x44, 195}));
  // Its separator [0A][04] in the root.
  EXPECT_EQ(Data(1), (Bytes{0x00, 0x04, 0, 0, 0, 2, 0xC1, 0x0A, 0x44, 0x04, 0, 0, 0, 3, 0xC0, 0xC0}));
  ExpectSound();
}

// A full leaf: the version record and sub-level [0A] holding records 01 02
// 04 05 of the given data sizes. A 20-byte record [0A][key] is inserted.
struct SideCase {
  int sizes[4];
  uint8_t key;
  bool left;  // the new record lands in the left half
};

class SplitSide : public TreeTest, public ::testing::WithParamInterface<SideCase> {};

TEST_P(SplitSide, SmallItemGoesToTheEmptierHalfLeftOnATie) {
  const SideCase& c = GetParam();
  const uint8_t keys[4] = {0x01, 0x02, 0x04, 0x05};
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Put({{0x0A}, {keys[i]}}, Fill(c.sizes[i], keys[i])));
  ASSERT_GT(Block(2)->dataLength, 1010 - 20);
  ASSERT_TRUE(Put({{0x0A}, {c.key}}, Fill(18, 9)));
  ASSERT_EQ(Block(1)->nextBlock, 3);  // one split
  uint8_t path[kPathBufferSize];
  MakePath({{0x0A}, {c.key}}, path);
  ScanRecord s;
  PathWalker w;
  ASSERT_EQ(TreeOpenScan(&s, file(), 1, 1), TreeResult::kOk);
  ASSERT_EQ(Descend(0, &s, path, &w), TreeResult::kOk);
  EXPECT_EQ(s.block, c.left ? 2 : 3);
  ExpectSound();
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitSide,
                         ::testing::Values(
                             // left 18 + 243 + 243, right 2 + 250 + 250 + 2: a tie goes left
                             SideCase{{241, 241, 248, 248}, 0x03, true},
                             // left 18 + 244 + 243 against 2 + 250 + 249 + 2: right
                             SideCase{{242, 241, 248, 247}, 0x03, false}));

// A large item (data part above 210) goes left whenever it fits there,
// although the left half is the fuller one: version, [10] (304 bytes), [11]
// (420) | [13] (261), final up marker; [12] with 250 bytes (252).
TEST_F(SplitTest, LargeItemStaysLeftWhenItFits) {
  ASSERT_TRUE(Put({{0x10}}, Fill(300, 1)));
  ASSERT_TRUE(Put({{0x11}}, Fill(416, 2)));
  ASSERT_TRUE(Put({{0x13}}, Fill(257, 3)));
  ASSERT_EQ(Block(2)->dataLength, 1002);
  ASSERT_TRUE(Put({{0x12}}, Fill(250, 4)));
  ASSERT_EQ(Block(1)->nextBlock, 3);  // one split
  EXPECT_EQ(Block(2)->dataLength, 740 + 252);
  EXPECT_EQ(Block(3)->dataLength, 262);
  EXPECT_EQ(Bytes(Block(3)->data, Block(3)->data + 2), (Bytes{0xFF, 0x53}));
  Bytes left = Data(2);
  EXPECT_EQ(Bytes(left.begin() + 740, left.begin() + 742), (Bytes{0x52, 0xFA}));
  ExpectSound();
}

TEST_F(SplitTest, LargeRecordBeforeAnUpMarkerCutsBehindIt) {
  // Version, [0A] holding 01 02, its up marker, then top-level 20 21 22: 1005 bytes.
  for (uint8_t k : {0x01, 0x02}) ASSERT_TRUE(Put({{0x0A}, {k}}, Fill(195, k)));
  for (uint8_t k : {0x20, 0x21, 0x22}) ASSERT_TRUE(Put({{k}}, Fill(195, k)));
  ASSERT_EQ(Block(2)->dataLength, 1005);
  Bytes big = Fill(300, 7);
  ASSERT_TRUE(Put({{0x0A}, {0x09}}, big));  // counted, 300 bytes, at the end of [0A]
  // The items behind [0A]'s up marker left first; the record fitted on the left.
  EXPECT_EQ(Block(1)->nextBlock, 3);
  Bytes left = Data(2);
  ASSERT_EQ(left.size(), 413u + 304u);
  EXPECT_EQ(Bytes(left.begin() + 412, left.begin() + 416), (Bytes{0xFF, 0x49, 0x01, 0x2C}));
  EXPECT_EQ(left.back(), 0xC0);
  BlockBuffer* r = Block(3);
  EXPECT_EQ(r->firstRecord, 1);
  EXPECT_EQ(r->data[0], 0x60);  // record [20], compact
  EXPECT_EQ(Data(1), (Bytes{0x00, 0x04, 0, 0, 0, 2, 0x60, 0x04, 0, 0, 0, 3, 0xC0}));
  Bytes got;
  ASSERT_TRUE(Get({{0x0A}, {0x09}}, &got));
  EXPECT_EQ(got, big);
  ExpectSound();
}

TEST_F(SplitTest, RootGrowsWhenItOverflows) {
  // Records with long keys make long separators; the root overflows soon.
  int i = 0;
  while (Block(1)->level == 1 && i < 4000) {
    Bytes key(60, static_cast<uint8_t>('a' + i % 26));
    key[0] = static_cast<uint8_t>(0x41 + i / 26);
    ASSERT_TRUE(Put({key}, Fill(400, static_cast<uint8_t>(i))));
    ++i;
  }
  ASSERT_EQ(Block(1)->level, 2);
  // Block 1: the empty-key item naming N, the separator of N's right
  // neighbour, the up marker.
  ScanRecord s;
  ASSERT_EQ(TreeOpenScan(&s, file(), 1, 1), TreeResult::kOk);
  ASSERT_EQ(ReadItem(&s), TreeResult::kOk);
  EXPECT_EQ(s.key[0], 0);
  int32_t n = s.child;
  ASSERT_EQ(ReadItem(&s), TreeResult::kOk);
  EXPECT_EQ(s.kind, kKindRecord);
  EXPECT_EQ(s.child, Block(n)->nextBlock);
  ASSERT_EQ(ReadItem(&s), TreeResult::kOk);
  EXPECT_EQ(s.kind, kKindUp);
  EXPECT_EQ(s.nextOffset, Block(1)->dataLength + 1);
  EXPECT_EQ(Block(n)->level, 1);
  EXPECT_EQ(Block(n)->prevBlock, 0);
  ExpectSound();
}

TEST_F(SplitTest, GrowRootMovesTheRootContentIntoANewBlock) {
  FillTo1005(this);
  ASSERT_TRUE(Put({{0x0A}, {0x03}}, Fill(18, 9)));
  Bytes old = Data(1);
  ASSERT_EQ(old.size(), 16u);
  int16_t id = CursorOn(this, {{0x0A}, {0x05}});
  SlotFor(id)->baseOffset = 7;  // based on the [0A] marker in the root
  ScanRecord s;
  ASSERT_EQ(TreeOpenScan(&s, file(), 1, 1), TreeResult::kOk);
  ASSERT_EQ(GrowRoot(&s), TreeResult::kOk);
  EXPECT_EQ(s.block, 4);
  EXPECT_EQ(Block(1)->nextBlock, 4);
  EXPECT_EQ(Block(1)->level, 2);
  EXPECT_EQ(Block(1)->firstRecord, 1);
  EXPECT_EQ(Data(1), (Bytes{0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0xC0}));
  BlockBuffer* n = Block(4);
  EXPECT_EQ(n->level, 1);
  EXPECT_EQ(n->prevBlock, 0);
  EXPECT_EQ(n->nextBlock, 0);
  EXPECT_EQ(n->firstRecord, 1);
  EXPECT_EQ(Data(4), old);
  EXPECT_EQ(SlotFor(id)->baseBlock, 4);
  EXPECT_EQ(SlotFor(id)->baseOffset, 7);
  ExpectSound();
  Bytes got;
  EXPECT_TRUE(Get({{0x0A}, {0x05}}, &got));
}

}  // namespace
}  // namespace qbtree
