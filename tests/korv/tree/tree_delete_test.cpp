#include <set>

#include "korv/progress.h"
#include "tests/korv/tree_fixture.h"

namespace qbtree {
namespace {

using DeleteTest = TreeTest;

TEST_F(DeleteTest, OnlyRecordOfASubLevelLeavesItEmpty) {
  ASSERT_TRUE(Put({{0x02}, {0x4D}}, Fill(39, 1)));
  ASSERT_TRUE(Delete({{0x02}, {0x4D}}));
  Bytes expected = kVersionRecord;
  expected.insert(expected.end(), {0xC1, 0x02, 0xC0, 0xC0});
  EXPECT_EQ(Data(2), expected);
  EXPECT_FALSE(Delete({{0x02}, {0x4D}}));
  ASSERT_TRUE(Delete({{0x02}}));
  EXPECT_EQ(Block(2)->dataLength, 17);
}

// Sub-level [0A] with records 01..05 of 600 bytes: one record per leaf.
std::vector<int32_t> OneRecordPerLeaf(TreeTest* t) {
  for (uint8_t k = 1; k <= 5; ++k) EXPECT_TRUE(t->Put({{0x0A}, {k}}, Fill(600, k)));
  std::vector<int32_t> leaves;
  for (int32_t n = 2; n != 0; n = t->Block(n)->nextBlock) leaves.push_back(n);
  return leaves;
}

TEST_F(DeleteTest, FirstOwnItemOfALeafMovesItsSeparator) {
  std::vector<int32_t> leaves = OneRecordPerLeaf(this);
  ASSERT_EQ(leaves.size(), 5u);
  // Give the third leaf a second record behind its first.
  int32_t third = leaves[2];
  ASSERT_TRUE(Put({{0x0A}, {0x03, 0x01}}, Fill(20, 3)));
  ASSERT_EQ(Block(leaves[3])->data[Block(leaves[3])->firstRecord], 0x44);  // FF 44: record [04]
  ASSERT_TRUE(Delete({{0x0A}, {0x03}}));
  // The leaf stays with [03 01] as its first own item, filed under it.
  EXPECT_EQ(Block(third)->level, 0);
  ScanRecord sep;
  ASSERT_EQ(TreeFindSeparator(file(), third, &sep), TreeResult::kOk);
  EXPECT_EQ(Bytes(sep.key, sep.key + 3), (Bytes{0x02, 0x03, 0x01}));
  ExpectSound();
}

TEST_F(DeleteTest, LeafWithItsOnlyItemDeletedIsFreed) {
  std::vector<int32_t> leaves = OneRecordPerLeaf(this);
  ASSERT_EQ(leaves.size(), 5u);
  uint8_t path[kPathBufferSize];
  MakePath({{0x0A}, {0x03}}, path);
  ScanRecord s;
  PathWalker w;
  ASSERT_EQ(TreeOpenScan(&s, file(), 1, 1), TreeResult::kOk);
  ASSERT_EQ(Descend(kTreeDescendHighest, &s, path, &w), TreeResult::kOk);
  MakePath({{0x0A}, {0x03}}, path);
  ASSERT_EQ(DeleteEverywhere(&s, path), TreeResult::kOk);
  // The scan ends on the record that followed, at the start of the next leaf.
  EXPECT_EQ(s.block, leaves[3]);
  EXPECT_EQ(s.itemStart, Block(leaves[3])->firstRecord);
  EXPECT_EQ(Block(leaves[2])->level, -1);
  EXPECT_EQ(Block(1)->prevBlock, leaves[2]);  // head of the free chain
  EXPECT_EQ(Block(leaves[1])->nextBlock, leaves[3]);
  ExpectSound();
}

TEST_F(DeleteTest, SubLevelOverManyBlocksIsSplicedOntoTheFreeChain) {
  ASSERT_TRUE(Put({{0x0A}}, Fill(100, 1)));
  // Long keys: the sub-level's separators fill more than one index block.
  for (int i = 0; i < 40; ++i) {
    Bytes key(60, static_cast<uint8_t>(0x30 + i));
    ASSERT_TRUE(Put({{0x0B}, key}, Fill(500, static_cast<uint8_t>(i))));
  }
  ASSERT_TRUE(Put({{0x0C}}, Fill(100, 2)));
  ExpectSound();
  ASSERT_GE(Block(1)->level, 2);
  std::set<int32_t> before;
  for (int32_t n = 2; n != 0; n = Block(n)->nextBlock) before.insert(n);
  int32_t oldHead = Block(1)->prevBlock;

  ASSERT_TRUE(Delete({{0x0B}}));
  ExpectSound();
  // Both end leaves stay; every leaf between went in one splice: the chain
  // from the head runs through them by their old prevBlock links, and only
  // the first of the run has the free-block header.
  std::vector<int32_t> leaves;
  for (int32_t n = 2; n != 0; n = Block(n)->nextBlock) leaves.push_back(n);
  ASSERT_EQ(leaves.size(), 2u);
  std::vector<int32_t> chain;
  for (int32_t n = Block(1)->prevBlock; n != oldHead && chain.size() < 200; n = Block(n)->prevBlock) {
    chain.push_back(n);
  }
  std::vector<int32_t> freedLeaves;
  for (int32_t n : chain) {
    if (before.count(n)) freedLeaves.push_back(n);
  }
  EXPECT_EQ(freedLeaves.size(), before.size() - 2);
  EXPECT_EQ(chain.front(), freedLeaves.front());           // the head: the run's last leaf
  EXPECT_EQ(Block(chain.front())->level, 0);               // keeps its header
  int minusOne = 0;
  for (int32_t n : freedLeaves) minusOne += Block(n)->level == -1;
  EXPECT_EQ(minusOne, 1);
  // The last leaf's prefix no longer holds [0B]: it begins at the top level.
  EXPECT_EQ(Block(leaves[1])->firstRecord, 1);
  Bytes data;
  EXPECT_TRUE(Get({{0x0C}}, &data));
  EXPECT_TRUE(Get({{0x0A}}, &data));
}

TEST_F(DeleteTest, SearchLevelCanStopAtTheEndOfItsBlock) {
  for (uint8_t k = 1; k <= 5; ++k) ASSERT_TRUE(Put({{0x0A}, {k}}, Fill(600, k)));
  ScanRecord s;
  ASSERT_EQ(TreeOpenScan(&s, file(), 2, 1), TreeResult::kOk);
  ASSERT_EQ(ReadItem(&s), TreeResult::kOk);  // the version record
  const uint8_t last[] = {0x01, 0x0B};
  EXPECT_EQ(SearchLevel(&s, last, true), kTreeSearchBlockEnd);
  EXPECT_EQ(s.block, 2);
  ASSERT_EQ(TreeOpenScan(&s, file(), 2, 1), TreeResult::kOk);
  ASSERT_EQ(ReadItem(&s), TreeResult::kOk);
  EXPECT_EQ(SearchLevel(&s, last, false), kTreeSearchPassed);  // read on to the final up marker
  EXPECT_EQ(s.kind, kKindUp);
  EXPECT_EQ(s.buffer->nextBlock, 0);
}

}  // namespace
}  // namespace qbtree

namespace qbtree {
namespace {

// Block 3 begins with sub-level [05], whose first record has the key 00:
// the block is filed under [05][00], the very path of that record.
void SubLevelFirstInBlock3(TreeTest* t) {
  ASSERT_TRUE(t->Put({{0x01}}, Fill(480, 1)));
  ASSERT_TRUE(t->Put({{0x02}}, Fill(480, 2)));
  ASSERT_TRUE(t->Put({{0x05}, {0x00}}, Fill(4, 3)));
  ASSERT_TRUE(t->Put({{0x05}, {0x10}}, Fill(4, 4)));
  ASSERT_TRUE(t->Put({{0x03}}, Fill(300, 5)));  // splits before [05]; goes right
  ASSERT_TRUE(t->Delete({{0x03}}));             // [05] becomes block 3's first own item
  BlockBuffer* b3 = t->Block(3);
  ASSERT_EQ(b3->level, 0);
  ASSERT_EQ(Bytes(b3->data, b3->data + 4), (Bytes{0xC1, 0x05, 0x40, 0x04}));
  ScanRecord sep;
  ASSERT_EQ(TreeFindSeparator(t->file(), 3, &sep), TreeResult::kOk);
  ASSERT_EQ(Bytes(sep.key, sep.key + 2), (Bytes{0x01, 0x00}));
}

TEST_F(DeleteTest, RecordWhosePathIsASeparatorLeavesTheSeparatorToItsBlock) {
  SubLevelFirstInBlock3(this);
  ExpectSound();
  // The search to the highest level finds the index item [05][00]; deleting
  // it there first would leave block 3, still beginning with [05], without
  // a separator.
  ASSERT_TRUE(Delete({{0x05}, {0x00}}));
  ExpectSound();
  Bytes data;
  EXPECT_FALSE(Get({{0x05}, {0x00}}, &data));
  EXPECT_TRUE(Get({{0x05}, {0x10}}, &data));
  ScanRecord sep;
  EXPECT_EQ(TreeFindSeparator(file(), 3, &sep), TreeResult::kOk);
}

TEST_F(DeleteTest, ItemsInFrontOfTheRecordABlockIsFiledUnderRefileIt) {
  SubLevelFirstInBlock3(this);
  ASSERT_TRUE(Delete({{0x05}, {0x00}}));
  ASSERT_TRUE(Delete({{0x01}}));
  // Block 3 is filed under [05][10] now; sub-levels [05][00] and [05][00][00]
  // in front of that record, and records inside them, move its separator.
  ASSERT_TRUE(Put({{0x05}, {0x00}, {0x00}, {0x07}}, Fill(40, 6)));
  ExpectSound();
  for (uint8_t k = 1; k < 40; ++k) {
    ASSERT_TRUE(Put({{0x05}, {0x00}, {0x00}, {k}}, Fill(60, k)));
    ExpectSound();
    if (HasFailure()) return;
  }
  ASSERT_TRUE(Put({{0x05}, {0x00}, {0x00}, {0x00}}, Fill(60, 9)));
  ASSERT_TRUE(Put({{0x05}, {0x00}, {0x00}, {0x00, 0x00}}, {}, true, true));
  ExpectSound();
  Bytes data;
  EXPECT_TRUE(Get({{0x05}, {0x00}, {0x00}, {0x07}}, &data));
  EXPECT_EQ(data, Fill(60, 7));
  ASSERT_TRUE(Delete({{0x05}, {0x00}}));
  ExpectSound();
  EXPECT_TRUE(Get({{0x05}, {0x10}}, &data));
}

}  // namespace
}  // namespace qbtree

namespace qbtree {
namespace {

// Sub-level [20][50] over exactly five leaves and two index blocks: L1 holds
// [20][40] and the [50] marker, L2..L4 one record each, L5 begins inside
// [50][60] and holds [20][70] behind it. Long keys fill the index blocks.
struct FiveLeaves {
  std::vector<int32_t> leaves;  // L1..L5
  std::vector<int32_t> index;   // the level-1 blocks [50] lies in
};

Bytes LongKey(uint8_t c) { return Bytes(60, c); }

bool PrefixOpens50(const BlockBuffer* b) {
  return b->firstRecord >= 5 && b->data[0] == 0xC1 && b->data[1] == 0x20 && b->data[2] == 0xC1 &&
         b->data[3] == 0x50;
}

FiveLeaves SubLevelOverFiveLeaves(TreeTest* t) {
  FiveLeaves f;
  for (int i = 0; i < 11; ++i) EXPECT_TRUE(t->Put({{0x20}, LongKey(static_cast<uint8_t>(0x10 + i))}, Fill(900, i)));
  EXPECT_TRUE(t->Put({{0x20}, LongKey(0x40)}, Fill(400, 1)));
  EXPECT_TRUE(t->Put({{0x20}, {0x50}, LongKey(0x51)}, Fill(480, 2)));
  EXPECT_TRUE(t->Put({{0x20}, {0x50}, LongKey(0x52)}, Fill(900, 3)));
  EXPECT_TRUE(t->Put({{0x20}, {0x50}, {0x60}, LongKey(0x61)}, Fill(900, 5)));
  EXPECT_TRUE(t->Put({{0x20}, {0x50}, {0x60}, LongKey(0x62)}, Fill(400, 6)));
  EXPECT_TRUE(t->Put({{0x20}, LongKey(0x70)}, Fill(400, 7)));
  // The blocks of a level whose prefix opens [50], and the one before them.
  auto span = [t](int32_t first) {
    std::vector<int32_t> blocks;
    int32_t before = 0;
    for (int32_t n = first; n != 0; n = t->Block(n)->nextBlock) {
      if (PrefixOpens50(t->Block(n))) {
        if (blocks.empty()) blocks.push_back(before);
        blocks.push_back(n);
      }
      before = n;
    }
    return blocks;
  };
  f.leaves = span(2);
  ScanRecord s;
  EXPECT_EQ(TreeOpenScan(&s, t->file(), 1, 1), TreeResult::kOk);
  EXPECT_EQ(SkipItem(&s), TreeResult::kOk);  // the root's first item names the first level-1 block
  f.index = span(s.child);
  return f;
}

TEST_F(DeleteTest, SubLevelOverFiveLeavesAndTwoIndexBlocks) {
  FiveLeaves f = SubLevelOverFiveLeaves(this);
  ASSERT_EQ(Block(1)->level, 2);
  ASSERT_EQ(f.leaves.size(), 5u);
  ASSERT_EQ(f.index.size(), 2u);
  ASSERT_EQ(Bytes(Block(f.leaves[4])->data, Block(f.leaves[4])->data + 6),
            (Bytes{0xC1, 0x20, 0xC1, 0x50, 0xC1, 0x60}));
  ExpectSound();
  const int32_t l1 = f.leaves[0], l2 = f.leaves[1], l3 = f.leaves[2], l4 = f.leaves[3], l5 = f.leaves[4];

  ASSERT_TRUE(Delete({{0x20}, {0x50}}));
  ExpectSound();
  // The three middle leaves went in one splice: the head is the fourth, the
  // run is chained through its old prevBlock links, only the second leaf
  // has the free-block header.
  EXPECT_EQ(Block(1)->prevBlock, l4);
  EXPECT_EQ(Block(l4)->prevBlock, l3);
  EXPECT_EQ(Block(l3)->prevBlock, l2);
  EXPECT_EQ(Block(l2)->level, -1);
  EXPECT_EQ(Block(l2)->nextBlock, 0);
  EXPECT_EQ(Block(l2)->dataLength, 0);
  EXPECT_EQ(Block(l3)->level, 0);
  EXPECT_EQ(Block(l4)->level, 0);
  EXPECT_EQ(Block(l1)->nextBlock, l5);
  EXPECT_EQ(Block(l5)->prevBlock, l1);
  // The end leaves keep their other items; the last one's prefix lost the
  // markers of [50] and of [60] inside it, and keeps [20]'s.
  auto record = [](const Bytes& key, const Bytes& data) {
    Bytes k = {static_cast<uint8_t>(key.size())};
    k.insert(k.end(), key.begin(), key.end());
    Bytes out(4 + key.size() + data.size());
    out.resize(EncodeRecord(k.data(), data.data(), static_cast<uint16_t>(data.size()), out.data()));
    return out;
  };
  Bytes first = {0xC1, 0x20};
  Bytes r40 = record(LongKey(0x40), Fill(400, 1));
  first.insert(first.end(), r40.begin(), r40.end());
  EXPECT_EQ(Data(l1), first);
  EXPECT_EQ(Block(l5)->firstRecord, 3);
  Bytes last = {0xC1, 0x20};
  Bytes r70 = record(LongKey(0x70), Fill(400, 7));
  last.insert(last.end(), r70.begin(), r70.end());
  EXPECT_EQ(Data(l5), last);
  Bytes data;
  EXPECT_TRUE(Get({{0x20}, LongKey(0x70)}, &data));
  EXPECT_EQ(data, Fill(400, 7));
  EXPECT_FALSE(Get({{0x20}, {0x50}, LongKey(0x51)}, &data));
  EXPECT_FALSE(Get({{0x20}, {0x50}}, &data));
}

}  // namespace
}  // namespace qbtree
