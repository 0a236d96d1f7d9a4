#include "tests/korv/tree_fixture.h"

#include <algorithm>
#include <random>
#include <string>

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
  EXPECT_EQ(kept->firstEntry, fresh.firstEntry) << what;
  EXPECT_EQ(kept->firstRunEnd, fresh.firstRunEnd) << what;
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

// Where the index ends before the block does, an insertion in front of
// the end keeps the entries it moves only as far as a build would take
// them; one behind the end changes nothing it holds. Each insertion lands
// in the one leaf the fill made.
void ExpectIndexKeptWhereItEndsEarly(TreeTest* t, const std::vector<Path>& fill, const std::vector<Path>& inserts,
                                     const char* what) {
  for (const Path& p : fill) ASSERT_TRUE(t->Put(p, {0x01})) << what;
  BlockBuffer* b = t->Block(2);
  TreeItemIndex(b, true);
  const ItemIndex* x = TreeItemIndex(b, true);
  ASSERT_NE(x, nullptr) << what;
  ASSERT_LT(x->offsets[x->count - 1] + 3, b->dataLength) << what;  // ends before the block does
  for (const Path& p : inserts) {
    ASSERT_TRUE(t->Put(p, Fill(3, 9))) << what;
    ASSERT_EQ(t->Block(2)->nextBlock, 0) << what;
    ExpectIndexAsFresh(t->Block(2), (std::string(what) + " " + std::to_string(&p - &inserts[0])).c_str());
  }
  t->ExpectSound();
}

TEST_F(SearchTest, ItemIndexEndingAtItsBreaksIsKeptAcrossInsertions) {
  std::vector<Path> subLevels;
  for (uint8_t k = 0x20; k < 0x38; k += 2) subLevels.push_back({{k}, {0x01}});
  // In front, inside a sub-level the index holds, a new sub-level in front
  // (two breaks more), between sub-levels, behind the index's end.
  ExpectIndexKeptWhereItEndsEarly(this, subLevels,
                                  {{{0x10}}, {{0x22}, {0x00}}, {{0x15}, {0x01}}, {{0x23}}, {{0x36}, {0x05}}, {{0x50}}},
                                  "breaks used up");
}

TEST_F(SearchTest, ItemIndexEndingAtItsEntriesIsKeptAcrossInsertions) {
  std::vector<Path> records;
  for (uint8_t k = 0x20; k < 0x90; ++k) records.push_back({{k}});
  ExpectIndexKeptWhereItEndsEarly(this, records, {{{0x10}}, {{0x30, 0x00}}, {{0x8F, 0x01}}, {{0x05}}, {{0x18}, {0x01}}},
                                  "entries used up");
}

}  // namespace
}  // namespace qbtree

namespace qbtree {
namespace {

// The search walked item by item with ReadItem and SkipItem alone, as it is
// laid down: no item index, no markers matched by their bytes. Descend and
// SearchLevel must leave exactly what these leave, field for field.
int WalkLevel(ScanRecord* s, const uint8_t* c, bool stop) {
  s->kind = kKindNone;
  for (;;) {
    if (s->kind == kKindDown) {
      for (int depth = 1; depth > 0;) {
        if (stop && s->nextOffset > s->buffer->dataLength) return kTreeSearchBlockEnd;
        if (SkipItem(s) != TreeResult::kOk) return kTreeSearchFailed;
        if (s->kind == kKindDown) ++depth;
        else if (s->kind == kKindUp) --depth;
      }
    }
    if (stop && s->nextOffset > s->buffer->dataLength) return kTreeSearchBlockEnd;
    if (ReadItem(s) != TreeResult::kOk) return kTreeSearchFailed;
    if (s->kind == kKindUp) return kTreeSearchPassed;
    int r = CompareKeys(s->key, c);
    if (r == 0) return kTreeSearchFound;
    if (r > 0) return kTreeSearchPassed;
  }
}

TreeResult WalkDown(int16_t target, ScanRecord* s, uint8_t* path, PathWalker* w) {
  s->prevChild = s->child = 0;
  s->stoppedOnRecord = 0;
  w->offset = 1;
  w->more = 0;
  if (s->buffer->level > 0 && s->nextOffset > 1) {
    uint8_t enclosing[kPathBufferSize];
    BuildContextPath(s, enclosing, 0);
    PrependPath(enclosing, path, 1);
    w->offset = static_cast<uint8_t>(1 + enclosing[0]);
  }
  for (;;) {
    bool found = false;
    s->kind = kKindDown;
    s->stoppedOnRecord = 0;
    for (;;) {
      if (!NextComponent(path, w)) {
        found = true;
        break;
      }
      if (s->kind == kKindRecord) {
        s->prevChild = s->child;
        s->stoppedOnRecord = 1;
        break;
      }
      int r = WalkLevel(s, w->component, false);
      if (r == kTreeSearchFailed) return TreeResult::kDamaged;
      if (r != kTreeSearchFound) break;
    }
    int16_t level = s->buffer->level;
    if (target == kTreeDescendHighest) {
      if (found) return TreeResult::kOk;
      if (level == 0) return TreeResult::kNotFound;
    } else if (level <= target) {
      return found ? TreeResult::kOk : TreeResult::kNotFound;
    }
    w->offset = 1;
    int32_t child = s->prevChild;
    if (child == 0) {
      ScanRecord t = *s;
      if (t.block == 1 || t.buffer->prevBlock == 0) {
        t.nextOffset = 1;
        if (SkipItem(&t) != TreeResult::kOk) return TreeResult::kDamaged;
        child = t.child;
      }
      while (child == 0) {
        t.block = t.buffer->prevBlock;
        if (TreeRefetchScan(&t) != TreeResult::kOk) return TreeResult::kDamaged;
        t.child = 0;
        t.nextOffset = 1;
        while (t.nextOffset <= t.buffer->dataLength) {
          if (SkipItem(&t) != TreeResult::kOk) return TreeResult::kDamaged;
        }
        child = t.child;
      }
    }
    s->block = child;
    if (TreeRefetchScan(s) != TreeResult::kOk) return TreeResult::kDamaged;
    s->prevChild = s->child = 0;
    s->nextOffset = 1;
  }
}

// What a search leaves that anyone reads: the result, the scan's fields and
// the walker's, for comparing (gtest prints them on a difference).
std::vector<int> Left(int result, const ScanRecord& s, const PathWalker* w) {
  std::vector<int> out = {result,  s.block,    s.itemStart, s.nextOffset,      s.dataStart, s.dataSize,
                          s.prevChild, s.child, s.kind,     s.longData,        s.stoppedOnRecord,
                          static_cast<int>(s.chainMoves)};
  out.insert(out.end(), s.key, s.key + 1 + (s.key[0] < kKeyBufferSize ? s.key[0] : 0));
  if (w != nullptr) {
    out.push_back(w->offset);
    out.push_back(w->more);
    out.insert(out.end(), w->component, w->component + 1 + w->component[0]);
  }
  return out;
}

std::string Text(const uint8_t* path) {
  std::string out;
  for (int i = 1; i <= path[0]; ++i) out += (i > 1 ? " " : "") + std::to_string(path[i]);
  return out;
}

Bytes Key8(uint32_t i) {
  Bytes k(8);
  for (int b = 7; b >= 0; --b, i >>= 8) k[b] = static_cast<uint8_t>(i);
  return k;
}

class SearchWalkTest : public TreeTest {
 protected:
  void SetUp() override {
    gPoolKilobytes = 4096;  // every block stays cached: the item indexes live
    TreeTest::SetUp();
    gPoolKilobytes = 0;
  }

  // A file with everything the level search meets: compact, one-byte and
  // longer keys, keys that are prefixes of others, key-only and long
  // records (a sub-level of them too), and sub-levels (nested, empty,
  // spanning many blocks) whose
  // blocks begin with context prefixes of one and two down markers.
  void Build() {
    const Path top[] = {{{0x01}}, {{0x02}}, {{0x3F}}, {{0x41}}, {{0x42}}, {{0x42, 0x00}}, {{0x42, 0x00, 0x01}}};
    for (const Path& p : top) Store(p, Fill(3, p[0][0]));
    Store({{0x43}}, {});
    Store({{0x44}}, Fill(400, 4));
    std::mt19937 random(7);
    std::vector<uint32_t> order(2500);
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i * 2 + 2;
    std::shuffle(order.begin(), order.end(), random);
    for (uint32_t k : order) Store({{0x50}, Key8(k)}, Fill(40, static_cast<uint8_t>(k)));
    for (uint32_t k = 0; k < 300; ++k) Store({{0x50}, Key8(0x201), Key8(k * 3)}, Fill(30, static_cast<uint8_t>(k)));
    for (uint32_t k = 0; k < 300; ++k) {
      Bytes key(1 + k % 20, static_cast<uint8_t>(0x30 + k / 20));
      Store({{0x60}, key}, k % 7 == 0 ? Bytes() : Fill(k % 11 == 0 ? 300 : 20, static_cast<uint8_t>(k)));
    }
    // Mostly key-only records, over several leaves.
    for (uint32_t k = 0; k < 400; ++k) Store({{0x65}, Key8(k)}, k % 8 ? Bytes() : Fill(6, static_cast<uint8_t>(k)));
    ASSERT_TRUE(Put({{0x70}}, {}, true, true));
    ExpectSound();
  }

  void Store(const Path& p, const Bytes& data) {
    ASSERT_TRUE(Put(p, data));
    stored_.push_back(p);
  }

  // The stored paths, the places just above and below their last
  // components, paths through records, and paths into no sub-level.
  std::vector<Path> Probes() {
    std::vector<Path> probes = {{{0x00}}, {{0xFF}}, {{0x50}}, {{0x50}, {0x00}}, {{0x50}, Bytes(8, 0xFF)},
                                {{0x50}, Key8(0x201)}, {{0x55}, {0x01}}, {{0x70}}, {{0x70}, {0x01}},
                                {{0x01}, {0x05}}, {{0x50}, Key8(0x202), {0x01}}};
    for (const Path& p : stored_) {
      probes.push_back(p);
      Path above = p;
      above.back().push_back(0x00);
      probes.push_back(above);
      if (p.back().size() > 1) {
        Path below = p;
        below.back().pop_back();
        probes.push_back(below);
      }
    }
    return probes;
  }

  // Descend and the walk from the same start. The search runs three times,
  // every few calls on blocks read afresh: item by item, when its blocks'
  // indexes are built, and with them; each time DescendInside too, given
  // the path open at the start as a cursor's calls give it.
  void Compare(int16_t target, int32_t block, int16_t offset, const Path& p) {
    uint8_t walked[kPathBufferSize], searched[kPathBufferSize];
    MakePath(p, walked);
    ScanRecord ws;
    PathWalker ww;
    ASSERT_EQ(TreeOpenScan(&ws, file(), block, offset), TreeResult::kOk);
    int wr = static_cast<int>(WalkDown(target, &ws, walked, &ww));
    std::vector<int> expected = Left(wr, ws, &ww);
    if (compares_++ % 6 == 0) {
      FlushFileBlocks(file());
      DiscardFileBlocks(file());
    }
    for (int run = 0; run < 3; ++run) {
      MakePath(p, searched);
      ScanRecord s;
      PathWalker w;
      ASSERT_EQ(TreeOpenScan(&s, file(), block, offset), TreeResult::kOk);
      int r = static_cast<int>(Descend(target, &s, searched, &w));
      ASSERT_EQ(Left(r, s, &w), expected) << "target " << target << " from " << block << "/" << offset
                                          << " path " << Text(walked);
      ASSERT_EQ(Text(searched), Text(walked));
      MakePath(p, searched);
      ASSERT_EQ(TreeOpenScan(&s, file(), block, offset), TreeResult::kOk);
      ScanRecord at = s;
      uint8_t opened[kPathBufferSize];
      BuildContextPath(&at, opened, 0);
      r = static_cast<int>(DescendInside(target, &s, searched, &w, opened));
      ASSERT_EQ(Left(r, s, &w), expected) << "inside, target " << target << " from " << block << "/" << offset
                                          << " path " << Text(walked);
      ASSERT_EQ(Text(searched), Text(walked));
    }
  }

  std::vector<Path> stored_;
  uint32_t compares_ = 0;
};

TEST_F(SearchWalkTest, DescendLeavesWhatTheItemByItemWalkLeaves) {
  Build();
  const std::vector<Path> probes = Probes();
  ASSERT_GT(Block(1)->level, 1);  // index levels with context prefixes below the root
  for (const Path& p : probes) {
    for (int16_t target : {int16_t{0}, int16_t{1}, int16_t{kTreeDescendHighest}}) Compare(target, 1, 1, p);
  }
  // From the bases of sub-levels, as a cursor searches: the path inside.
  const Path levels[] = {{{0x50}}, {{0x50}, Key8(0x201)}, {{0x60}}, {{0x70}}};
  for (const Path& level : levels) {
    uint8_t path[kPathBufferSize];
    MakePath(level, path);
    ScanRecord base;
    PathWalker w;
    ASSERT_EQ(TreeOpenScan(&base, file(), 1, 1), TreeResult::kOk);
    ASSERT_EQ(Descend(kTreeDescendHighest, &base, path, &w), TreeResult::kOk);
    for (const Path& p : probes) {
      if (p.size() <= level.size() || !std::equal(level.begin(), level.end(), p.begin())) continue;
      Compare(0, base.block, base.nextOffset, Path(p.begin() + level.size(), p.end()));
    }
  }
  // From offset 1 of other blocks, along their levels.
  int32_t blocks = Block(1)->nextBlock;
  for (int32_t b = 2; b <= blocks; b += Block(b)->level > 0 ? 1 : 9) {
    for (size_t i = b % 13; i < probes.size(); i += 13) Compare(0, b, 1, probes[i]);
  }
  // From behind items of index blocks, records and markers: the children the
  // items before the start leave.
  for (int32_t b = 1; b <= blocks; ++b) {
    if (Block(b)->level == 0) continue;
    // The starts first: Compare drops the cached blocks now and then.
    std::vector<int16_t> starts;
    ScanRecord at;
    ASSERT_EQ(TreeOpenScan(&at, file(), b, 1), TreeResult::kOk);
    for (size_t i = 0; at.nextOffset <= at.buffer->dataLength; ++i) {
      ASSERT_EQ(SkipItem(&at), TreeResult::kOk);
      if (i % 4 == 0) starts.push_back(at.nextOffset);
    }
    for (size_t i = 0; i < starts.size(); ++i) Compare(0, b, starts[i], probes[(b + i) % probes.size()]);
  }
}

// The path open at every item of every block, walked item by item, with the
// children the index items before it leave.
TEST_F(SearchWalkTest, ContextPathAtEveryItemIsTheWalkedOne) {
  Build();
  int32_t blocks = Block(1)->nextBlock;
  for (int32_t b = 1; b <= blocks; ++b) {
    ScanRecord walk;
    ASSERT_EQ(TreeOpenScan(&walk, file(), b, 1), TreeResult::kOk);
    std::vector<Bytes> open;
    for (;;) {
      for (uint8_t bias : {uint8_t{0}, uint8_t{kHeaderMarker}}) {
        Bytes expected;
        for (const Bytes& k : open) {
          expected.push_back(static_cast<uint8_t>(k.size() + bias));
          expected.insert(expected.end(), k.begin(), k.end());
        }
        ScanRecord at = walk;
        at.itemStart = at.prevChild = at.child = 0;
        ScanRecord after = walk;
        uint8_t out[kPathBufferSize];
        BuildContextPath(&at, out, bias);
        ASSERT_EQ(Bytes(out + 1, out + 1 + out[0]), expected) << "block " << b << " at " << walk.nextOffset;
        ASSERT_EQ(at.nextOffset, walk.nextOffset);
        if (walk.nextOffset > 1) {
          ASSERT_EQ(at.itemStart, after.itemStart) << "block " << b << " at " << walk.nextOffset;
          ASSERT_EQ(at.child, after.child) << "block " << b << " at " << walk.nextOffset;
          ASSERT_EQ(at.prevChild, after.prevChild) << "block " << b << " at " << walk.nextOffset;
        }
      }
      if (walk.nextOffset > walk.buffer->dataLength) break;
      ASSERT_EQ(SkipItem(&walk), TreeResult::kOk);
      if (walk.kind == kKindDown) {
        ScanRecord read = walk;
        read.nextOffset = walk.itemStart;
        ASSERT_EQ(ReadItem(&read), TreeResult::kOk);
        open.push_back(Bytes(read.key + 1, read.key + 1 + read.key[0]));
      } else if (walk.kind == kKindUp && !open.empty()) {
        open.pop_back();
      }
    }
  }
}

// NextSibling and the level search from every down marker of every block:
// the sub-level passed where it lies in the block leaves what skipping it
// item by item leaves, along the chain too.
TEST_F(SearchWalkTest, NextSiblingLeavesWhatSkippingItemByItemLeaves) {
  Build();
  int32_t blocks = Block(1)->nextBlock;
  int markers = 0, runOn = 0;
  for (int32_t b = 1; b <= blocks; ++b) {
    ScanRecord at;
    ASSERT_EQ(TreeOpenScan(&at, file(), b, 1), TreeResult::kOk);
    while (at.nextOffset <= at.buffer->dataLength) {
      ASSERT_EQ(SkipItem(&at), TreeResult::kOk);
      if (at.kind != kKindDown) continue;
      ++markers;
      ScanRecord walked = at, sibling = at;
      for (int depth = 1; depth > 0;) {
        ASSERT_EQ(SkipItem(&walked), TreeResult::kOk);
        if (walked.kind == kKindDown) ++depth;
        else if (walked.kind == kKindUp) --depth;
      }
      ASSERT_EQ(ReadItem(&walked), TreeResult::kOk);
      ASSERT_EQ(NextSibling(&sibling), TreeResult::kOk);
      ASSERT_EQ(Left(0, sibling, nullptr), Left(0, walked, nullptr)) << "block " << b << " at " << at.itemStart;
      // The search for the key just above the marker's passes the sub-level,
      // stopping at the block's end when it runs on past it.
      ScanRecord read = at;
      read.nextOffset = at.itemStart;
      ASSERT_EQ(ReadItem(&read), TreeResult::kOk);
      uint8_t c[kKeyBufferSize];
      memcpy(c, read.key, read.key[0] + 1u);
      c[++c[0]] = 0x00;
      for (bool stop : {true, false}) {
        ScanRecord ws, s;
        ASSERT_EQ(TreeOpenScan(&ws, file(), b, at.itemStart), TreeResult::kOk);
        s = ws;
        int wr = WalkLevel(&ws, c, stop);
        int r = SearchLevel(&s, c, stop);
        ASSERT_EQ(Left(r, s, nullptr), Left(wr, ws, nullptr)) << "block " << b << " at " << at.itemStart;
        if (stop && wr == kTreeSearchBlockEnd) ++runOn;
      }
    }
  }
  EXPECT_GT(markers, 20);
  EXPECT_GT(runOn, 0);
}

// The level search that stops at the block's end (the cached-key shortcut's)
// from every item of every block below the root, for keys at, between and
// beyond them: in index blocks it meets sub-levels that end in the block
// and ones that run on past it.
TEST_F(SearchWalkTest, SearchLevelInOneBlockLeavesWhatTheWalkLeaves) {
  Build();
  int32_t blocks = Block(1)->nextBlock;
  for (int32_t b = 2; b <= blocks; ++b) {
    ScanRecord at;
    ASSERT_EQ(TreeOpenScan(&at, file(), b, Block(b)->firstRecord), TreeResult::kOk);
    std::vector<int16_t> starts;
    std::vector<Bytes> keys = {{0x00}, {0xFF}};
    while (at.nextOffset <= at.buffer->dataLength) {
      starts.push_back(at.nextOffset);
      ASSERT_EQ(ReadItem(&at), TreeResult::kOk);
      if (at.kind != kKindUp) {
        Bytes k(at.key + 1, at.key + 1 + at.key[0]);
        keys.push_back(k);
        k.push_back(0x00);
        keys.push_back(k);
      }
    }
    for (size_t i = 0; i < starts.size(); i += 3) {
      for (size_t j = i % 2; j < keys.size(); j += 2) {
        uint8_t c[kKeyBufferSize];
        c[0] = static_cast<uint8_t>(keys[j].size());
        if (!keys[j].empty()) memcpy(c + 1, keys[j].data(), keys[j].size());
        ScanRecord ws, s;
        ASSERT_EQ(TreeOpenScan(&ws, file(), b, starts[i]), TreeResult::kOk);
        s = ws;
        int wr = WalkLevel(&ws, c, true);
        for (int run = 0; run < 2; ++run) {
          ScanRecord t = s;
          int r = SearchLevel(&t, c, true);
          ASSERT_EQ(Left(r, t, nullptr), Left(wr, ws, nullptr)) << "block " << b << " from " << starts[i];
        }
      }
    }
  }
}

}  // namespace
}  // namespace qbtree
