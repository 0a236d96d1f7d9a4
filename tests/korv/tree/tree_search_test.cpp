#include "tests/korv/tree_fixture.h"

namespace qbtree {
namespace {

using SearchTest = TreeTest;

TEST_F(SearchTest, NewFileStopsOnTheFinalUpMarker) {
  uint8_t path[kPathBufferSize];
  MakePath({{0x05}}, path);
  ScanRecord s;
  PathWalker w;
  ASSERT_EQ(TreeOpenScan(&s, file(), 1, 1), TreeResult::kOk);
  EXPECT_EQ(Descend(0, &s, path, &w), TreeResult::kNotFound);
  EXPECT_EQ(s.block, 2);
  EXPECT_EQ(s.itemStart, 17);
  EXPECT_EQ(s.kind, kKindUp);
  EXPECT_EQ(Bytes(w.component, w.component + 2), (Bytes{0x01, 0x05}));
  EXPECT_EQ(w.more, 0);

  // The empty path: found at once, in the root or, for the leaves, at block 2 offset 1.
  uint8_t empty[kPathBufferSize] = {0};
  ASSERT_EQ(TreeOpenScan(&s, file(), 1, 1), TreeResult::kOk);
  EXPECT_EQ(Descend(kTreeDescendHighest, &s, empty, &w), TreeResult::kOk);
  EXPECT_EQ(s.block, 1);
  ASSERT_EQ(TreeOpenScan(&s, file(), 1, 1), TreeResult::kOk);
  EXPECT_EQ(Descend(0, &s, empty, &w), TreeResult::kOk);
  EXPECT_EQ(s.block, 2);
  EXPECT_EQ(s.nextOffset, 1);
}

TEST_F(SearchTest, StopsAtTheRightPlaceInALevel) {
  ASSERT_TRUE(Put({{0x10}}, {0x01}));
  ASSERT_TRUE(Put({{0x20}}, {}, true, true));
  ASSERT_TRUE(Put({{0x30}}, {0x03}));
  struct Case { Path path; bool found; uint8_t kind; Bytes key; } cases[] = {
      {{{0x01}}, false, kKindRecord, {0x10}},  // smaller than all: first item after the version record
      {{{0xF0}}, false, kKindUp, {}},           // greater than all: the final up marker
      {{{0x20}, {0x05}}, false, kKindUp, {}},   // inside the empty sub-level: its up marker
      {{{0x10}, {0x05}}, false, kKindRecord, {0x10}},  // through a record: stops on it
      {{{0x30}}, true, kKindRecord, {0x30}},
  };
  for (const Case& c : cases) {
    uint8_t path[kPathBufferSize];
    MakePath(c.path, path);
    ScanRecord s;
    PathWalker w;
    ASSERT_EQ(TreeOpenScan(&s, file(), 1, 1), TreeResult::kOk);
    EXPECT_EQ(Descend(0, &s, path, &w), c.found ? TreeResult::kOk : TreeResult::kNotFound);
    EXPECT_EQ(s.kind, c.kind);
    if (c.kind != kKindUp) {
      EXPECT_EQ(Bytes(s.key + 1, s.key + 1 + s.key[0]), c.key);
    }
  }
  uint8_t path[kPathBufferSize];
  MakePath({{0x10}, {0x05}}, path);
  ScanRecord s;
  PathWalker w;
  ASSERT_EQ(TreeOpenScan(&s, file(), 1, 1), TreeResult::kOk);
  EXPECT_EQ(Descend(0, &s, path, &w), TreeResult::kNotFound);
  EXPECT_EQ(Bytes(w.component, w.component + 2), (Bytes{0x01, 0x05}));
  EXPECT_TRUE(s.stoppedOnRecord);
}

TEST_F(SearchTest, SearchLevelSkipsSubLevelsAndContextHelpers) {
  // [01], sub-level [02] of 500 records spanning blocks, [03].
  ASSERT_TRUE(Put({{0x01}}, {0x01}));
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(Put({{0x02}, {0x40, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}}, {0x07}));
  ASSERT_TRUE(Put({{0x03}}, {0x03}));
  ExpectSound();
  ScanRecord s;
  ASSERT_EQ(TreeOpenScan(&s, file(), 2, 1), TreeResult::kOk);
  ASSERT_EQ(ReadItem(&s), TreeResult::kOk);  // version record
  const uint8_t three[] = {0x01, 0x03};
  EXPECT_EQ(SearchLevel(&s, three, false), kTreeSearchFound);
  EXPECT_EQ(s.key[1], 0x03);
  EXPECT_NE(s.block, 2);

  // Inside two open sub-levels [A] and [B].
  ASSERT_TRUE(Put({{0x0A}, {0x0B}, {0x0C}}, {0x01}));
  uint8_t path[kPathBufferSize];
  MakePath({{0x0A}, {0x0B}, {0x0C}}, path);
  PathWalker w;
  ASSERT_EQ(TreeOpenScan(&s, file(), 1, 1), TreeResult::kOk);
  ASSERT_EQ(Descend(0, &s, path, &w), TreeResult::kOk);
  ScanRecord at = s;
  at.nextOffset = s.itemStart;
  uint8_t out[kPathBufferSize];
  BuildContextPath(&at, out, 0);
  EXPECT_EQ(Bytes(out, out + 5), (Bytes{0x04, 0x01, 0x0A, 0x01, 0x0B}));
  at.nextOffset = s.itemStart;
  BuildContextPath(&at, out, kHeaderMarker);
  EXPECT_EQ(Bytes(out, out + 5), (Bytes{0x04, 0xC1, 0x0A, 0xC1, 0x0B}));
  at.nextOffset = s.itemStart;
  EXPECT_FALSE(LevelContinues(&at));  // [B] closes in the same block
}

TEST_F(SearchTest, SeparatorsBelowAndEqualToTheKey) {
  // Sub-level A over several leaves; find records in a later leaf by their
  // separator path and by keys above it.
  Bytes big = Fill(200, 3);
  std::vector<Bytes> keys;
  for (int i = 0; i < 30; ++i) keys.push_back({static_cast<uint8_t>(0x41 + i)});
  for (const Bytes& k : keys) ASSERT_TRUE(Put({{0x0A}, k}, big));
  ExpectSound();
  for (const Bytes& k : keys) {
    Bytes data;
    ASSERT_TRUE(Get({{0x0A}, k}, &data)) << int(k[0]);
    EXPECT_EQ(data, big);
  }
  Bytes data;
  EXPECT_FALSE(Get({{0x0A}, {0x40}}, &data));
  EXPECT_FALSE(Get({{0x0A}, {0x41, 0x00}}, &data));
}

// The item index lives only as long as the bytes it was built from: the
// first search of a block notes itself, the second builds; marking the
// buffer dirty (also when it is dirty already) and the buffer taking another
// block drop it.
TEST_F(SearchTest, ItemIndexIsDroppedWhenItsBlockChanges) {
  for (uint8_t k = 1; k <= 20; ++k) ASSERT_TRUE(Put({{k}}, Fill(10, k)));
  BlockBuffer* b = Block(2);
  ASSERT_EQ(TreeItemIndex(b, true), nullptr);  // asked once
  const ItemIndex* x = TreeItemIndex(b, true);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->count, 22);  // the version record, 20 records, the up marker
  EXPECT_EQ(TreeItemIndex(b, false), x);

  MarkBlockDirty(b);  // dirty already: the index goes all the same
  EXPECT_EQ(TreeItemIndex(b, false), nullptr);
  ASSERT_EQ(TreeItemIndex(b, true), nullptr);
  ASSERT_NE(TreeItemIndex(b, true), nullptr);
  // A byte changed in place, the length the same: the index goes too.
  b->data[x->offsets[5] + 1]++;  // a data byte of the sixth item
  MarkBlockDirty(b);
  EXPECT_EQ(TreeItemIndex(b, false), nullptr);

  FlushFileBlocks(file());
  DiscardFileBlocks(file());
  b = Block(2);
  EXPECT_EQ(TreeItemIndex(b, false), nullptr);  // read again: nothing kept
}

// The index a search would build now from the buffer's bytes.
ItemIndex FreshIndex(const BlockBuffer* b) {
  BlockBuffer copy = *b;
  memset(copy.derived, 0, sizeof copy.derived);
  TreeItemIndex(&copy, true);
  const ItemIndex* x = TreeItemIndex(&copy, true);
  return x ? *x : ItemIndex{};
}

void ExpectIndexAsFresh(BlockBuffer* b, const char* what) {
  const ItemIndex* kept = TreeItemIndex(b, false);
  ASSERT_NE(kept, nullptr) << what;
  ItemIndex fresh = FreshIndex(b);
  EXPECT_EQ(kept->count, fresh.count) << what;
  EXPECT_EQ(kept->breakCount, fresh.breakCount) << what;
  EXPECT_EQ(Bytes(kept->breaks, kept->breaks + kept->breakCount), Bytes(fresh.breaks, fresh.breaks + fresh.breakCount))
      << what;
  for (uint32_t i = 0; i < kept->count && i < fresh.count; ++i) EXPECT_EQ(kept->offsets[i], fresh.offsets[i]) << what;
}

// An insertion into a block whose index is current keeps the index, as a
// search would build it from the new bytes: at the front, in the middle
// (also in front of a sub-level's down marker), at the end, and in the left
// half of a split. An index block gets one at its first insertion, and a
// change of a block's links alone (the root's block count, the next leaf's
// back link) keeps it.
TEST_F(SearchTest, ItemIndexIsKeptAcrossInsertions) {
  for (uint8_t k = 0x20; k <= 0x60; k += 4) ASSERT_TRUE(Put({{k}}, Fill(10, k)));
  ASSERT_TRUE(Put({{0x45}, {0x01}}, Fill(10, 1)));  // a sub-level among the records
  BlockBuffer* b = Block(2);
  TreeItemIndex(b, true);
  ASSERT_NE(TreeItemIndex(b, true), nullptr);
  struct Step {
    Path path;
    const char* what;
  };
  for (const Step& step : {Step{{{0x10}}, "front"}, Step{{{0x31}}, "middle"}, Step{{{0x43}}, "before a sub-level"},
                           Step{{{0x45}, {0x00}}, "inside the sub-level"}, Step{{{0x70}}, "end"}}) {
    ASSERT_TRUE(Put(step.path, Fill(10, 7)));
    ExpectIndexAsFresh(Block(2), step.what);
  }
  // Fill the leaf until it splits; the left half keeps its index.
  for (uint8_t k = 0x71; Block(2)->nextBlock == 0; ++k) ASSERT_TRUE(Put({{k}}, Fill(40, k)));
  ExpectIndexAsFresh(Block(2), "left half of a split");
  // The root, an index block: kept across the next splits.
  for (uint8_t k = 0x00; k < 0x30; ++k) ASSERT_TRUE(Put({{0x08}, {k}}, Fill(60, k)));
  ExpectIndexAsFresh(Block(1), "root after splits below it");
  ExpectSound();
}

}  // namespace
}  // namespace qbtree
