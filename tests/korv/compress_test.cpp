// Compression: the moves and the cut of the two ten-block files, the progress
// calls, damaged free chains and refused moves, and a large file of random
// changes compressed with its content, its shape and its cursors intact.
#include <gmock/gmock.h>

#include <map>
#include <random>
#include <string>

#include "tests/korv/maintenance_fixture.h"

namespace qbmaint {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using CompressTest = MaintenanceTest;

std::vector<int32_t> LeafChain(MaintenanceTest* t) {
  std::vector<int32_t> chain;
  for (int32_t n = 2; n != 0 && chain.size() < 100; n = t->Block(n)->nextBlock) chain.push_back(n);
  return chain;
}

TEST_F(CompressTest, FileWithoutFreeBlocksIsLeftAlone) {
  GrowTo(5);
  uint32_t before = Length();
  EXPECT_EQ(LocalCompress(id_), 0);
  EXPECT_THAT(Progress(), ElementsAre("begin 0 288", "end"));
  EXPECT_EQ(Length(), before);
  EXPECT_EQ(Block(1)->nextBlock, 5);
}

// Blocks 1 to 10, leaves 2..10 in chain order, leaves 3 and 7 emptied and
// freed (the chain: 7, then 3).
void TenBlocksThreeAndSevenFree(MaintenanceTest* t) {
  t->GrowTo(10);
  ASSERT_THAT(LeafChain(t), ElementsAre(2, 3, 4, 5, 6, 7, 8, 9, 10));
  t->EmptyLeaf(3);
  t->EmptyLeaf(7);
  ASSERT_EQ(t->Block(1)->prevBlock, 7);
  ASSERT_EQ(t->Block(7)->prevBlock, 3);
  ASSERT_EQ(t->Block(3)->prevBlock, 0);
  t->Progress().clear();
}

TEST_F(CompressTest, MovesTheTopBlocksIntoTheFreeOnes) {
  TenBlocksThreeAndSevenFree(this);
  auto stream = Stream();
  Bytes ten = Data(10), nine = Data(9);
  EXPECT_EQ(LocalCompress(id_), 0);
  EXPECT_THAT(Progress(), ElementsAre("begin 0 288", "range 0", "text 284 8", "step 0", "step 0",
                                      "range 7", "text 284 7", "step 6", "step 5", "step 0", "end"));
  EXPECT_EQ(Block(1)->nextBlock, 8);
  EXPECT_EQ(Block(1)->prevBlock, 0);
  EXPECT_EQ(Length(), 10240u);
  EXPECT_EQ(Data(3), ten);
  EXPECT_EQ(Data(7), nine);
  EXPECT_THAT(LeafChain(this), ElementsAre(2, 4, 5, 6, 8, 7, 3));
  EXPECT_EQ(Stream(), stream);
  ExpectSound();
  EXPECT_TRUE(Fatal().empty());

  // Written back and read again from the disk alone.
  LocalFlushBuffers();
  DiscardFileBlocks(file());
  EXPECT_EQ(Stream(), stream);
  ExpectSound();
}

TEST_F(CompressTest, FreeBlocksAtTheTopAreCutOff) {
  GrowTo(8);
  int32_t n = 0;
  ASSERT_NE(AllocBlock(file(), &n), nullptr);
  ASSERT_EQ(n, 9);
  ASSERT_NE(AllocBlock(file(), &n), nullptr);
  ASSERT_EQ(n, 10);
  FreeBlock(file(), 9);
  FreeBlock(file(), 10);
  auto stream = Stream();
  Progress().clear();
  EXPECT_EQ(LocalCompress(id_), 0);
  EXPECT_THAT(Progress(), ElementsAre("begin 0 288", "range 0", "text 284 8", "step 0", "step 0",
                                      "range 5", "text 284 7", "step 0", "end"));
  EXPECT_EQ(Block(1)->nextBlock, 8);
  EXPECT_EQ(Block(1)->prevBlock, 0);
  EXPECT_EQ(Length(), 10240u);
  EXPECT_EQ(Stream(), stream);
  ExpectSound();
}

// The free map holds whole 16-bit words: block 16 lies in word 1, bytes 2
// and 3, where N / 8 + 1 bytes would end after byte 2.
TEST_F(CompressTest, FreeMapCoversTheLastBlock) {
  GrowTo(16);
  EmptyLeaf(5);
  auto stream = Stream();
  EXPECT_EQ(LocalCompress(id_), 0);
  EXPECT_EQ(Block(1)->nextBlock, 15);
  EXPECT_EQ(Stream(), stream);
  ExpectSound();
}

TEST_F(CompressTest, DamagedFreeChainChangesNothing) {
  TenBlocksThreeAndSevenFree(this);
  struct Case {
    const char* what;
    int32_t block;  // whose prevBlock is damaged
    int32_t value;
  };
  for (const Case& c : {Case{"names a block above N", 3, 11}, Case{"loops", 3, 7},
                        Case{"names the root", 3, 1}, Case{"names the first leaf", 3, 2},
                        Case{"head above N", 1, 12}, Case{"negative", 7, -5}}) {
    SCOPED_TRACE(c.what);
    int32_t kept = Block(c.block)->prevBlock;
    Block(c.block)->prevBlock = c.value;
    MarkBlockDirty(Block(c.block));
    LocalFlushBuffers();
    Bytes before = qbcache::ReadBytes(dir_ / "tree.db");
    EXPECT_EQ(LocalCompress(id_), kKorvDamaged);
    LocalFlushBuffers();
    EXPECT_EQ(qbcache::ReadBytes(dir_ / "tree.db"), before);
    Block(c.block)->prevBlock = kept;
    MarkBlockDirty(Block(c.block));
  }
  EXPECT_TRUE(Fatal().empty());
}

TEST_F(CompressTest, FileOfAnotherLengthThanItsBlocksIsNotTouched) {
  TenBlocksThreeAndSevenFree(this);
  LocalFlushBuffers();
  // A block appended behind the last one the root counts (say, written before
  // a crash kept the root from being written): it would be cut off.
  ASSERT_EQ(OSSetEOF(file()->cache.handle, 13 * 1024), 0);
  Bytes before = qbcache::ReadBytes(dir_ / "tree.db");
  EXPECT_EQ(LocalCompress(id_), kKorvDamaged);
  LocalFlushBuffers();
  EXPECT_EQ(qbcache::ReadBytes(dir_ / "tree.db"), before);
}

// Block 10 moves into 3; block 9, damaged by `damage`, cannot move into 7.
// `repair`, when given, undoes damage that would stop a walk of the leaves.
void RefusedSecondMove(MaintenanceTest* t, void (*damage)(MaintenanceTest*),
                       void (*repair)(MaintenanceTest*) = nullptr) {
  TenBlocksThreeAndSevenFree(t);
  auto stream = t->Stream();
  Bytes ten = t->Data(10);
  damage(t);
  EXPECT_EQ(LocalCompress(t->id_), kKorvDamaged);
  EXPECT_EQ(t->Data(3), ten);
  EXPECT_EQ(t->Block(1)->nextBlock, 9);  // the refused block stays the last
  EXPECT_EQ(t->Block(1)->prevBlock, 7);  // the free block left below it
  EXPECT_EQ(t->Block(7)->prevBlock, 0);
  EXPECT_EQ(t->Length(), 11u * 1024);
  if (repair) repair(t);
  EXPECT_EQ(t->Stream(), stream);  // nothing lost
  EXPECT_TRUE(t->Fatal().empty());
}

TEST_F(CompressTest, BlockWithoutAnIndexItemIsNotMoved) {
  RefusedSecondMove(this, [](MaintenanceTest* t) {
    ScanRecord sep;
    ASSERT_EQ(TreeFindSeparator(t->file(), 9, &sep), TreeResult::kOk);
    PutBE32(sep.buffer->data + sep.dataStart - 1, 99);
    MarkBlockDirty(sep.buffer);
  });
}

TEST_F(CompressTest, BadlyLinkedBlockIsNotMoved) {
  RefusedSecondMove(
      this,
      [](MaintenanceTest* t) {
        t->Block(9)->prevBlock = 5;  // block 5's next is 6
        MarkBlockDirty(t->Block(9));
      },
      [](MaintenanceTest* t) {  // a walk stops where a block does not link back
        for (int32_t b = 2; b <= t->Block(1)->nextBlock; ++b)
          if (t->Block(b)->level == 0 && t->Block(b)->nextBlock == 9) t->Block(9)->prevBlock = b;
      });
}

TEST_F(CompressTest, FreeBlockTheChainDoesNotNameIsNotMoved) {
  RefusedSecondMove(
      this,
      [](MaintenanceTest* t) {
        t->Block(9)->level = -1;
        MarkBlockDirty(t->Block(9));
      },
      [](MaintenanceTest* t) { t->Block(9)->level = 0; });  // a walk stops at a leaf of level -1
}

// Block n with the header fields and data given (firstRecord 1, or 0 for a
// freed block), marked dirty.
void SetBlock(MaintenanceTest* t, int32_t n, int16_t level, int32_t prev, int32_t next, const Bytes& data) {
  BlockBuffer* b = t->Block(n);
  b->level = level;
  b->prevBlock = prev;
  b->nextBlock = next;
  b->firstRecord = level < 0 ? 0 : 1;
  b->dataLength = static_cast<int16_t>(data.size());
  if (!data.empty()) memcpy(b->data, data.data(), data.size());
  MarkBlockDirty(b);
}

// A three-level tree whose last index block of level 1 holds only the
// level's final up marker, filed in the root under that level's end key
// FF FF FF, right behind the index item FF FF of the block before (which
// begins with the separator of the last leaf, itself only an up marker).
// The engine writes this shape; block 7 is the highest used block and moves
// into free block 5.
TEST_F(CompressTest, IndexBlockBeginningWithTheUpMarkerMoves) {
  GrowTo(7);
  auto set = [&](int32_t n, int16_t level, int32_t prev, int32_t next, const Bytes& data) {
    SetBlock(this, n, level, prev, next, data);
  };
  Bytes leaf = qbtree::kVersionRecord;
  leaf.insert(leaf.end(), {0x41, 0x01, 'x'});
  set(1, 2, 5, 7, {0x00, 0x04, 0, 0, 0, 3, 0x02, 0xFF, 0xFF, 0x04, 0, 0, 0, 4,  //
                   0x03, 0xFF, 0xFF, 0xFF, 0x04, 0, 0, 0, 7, 0xC0});
  set(2, 0, 0, 6, leaf);
  set(6, 0, 2, 0, {0xC0});
  set(3, 1, 0, 4, {0x00, 0x04, 0, 0, 0, 2});
  set(4, 1, 3, 7, {0x02, 0xFF, 0xFF, 0x04, 0, 0, 0, 6});
  set(7, 1, 4, 0, {0xC0});
  set(5, -1, 0, 0, {});
  ASSERT_EQ(TreeCheckFully(file(), nullptr), 0);
  auto stream = Stream();

  EXPECT_EQ(LocalCompress(id_), 0);
  EXPECT_EQ(Block(1)->nextBlock, 6);
  EXPECT_EQ(Block(4)->nextBlock, 5);
  EXPECT_EQ(Data(5), (Bytes{0xC0}));
  EXPECT_EQ(Length(), 8u * 1024);
  EXPECT_EQ(TreeCheckFully(file(), nullptr), 0);
  EXPECT_EQ(Stream(), stream);
}

// The same block filed under the two-byte end key FF FF, as leaves are (a
// file another program wrote): it moves as well.
TEST_F(CompressTest, IndexBlockFiledUnderTheLeafEndKeyMoves) {
  GrowTo(5);
  auto set = [&](int32_t n, int16_t level, int32_t prev, int32_t next, const Bytes& data) {
    SetBlock(this, n, level, prev, next, data);
  };
  Bytes leaf = qbtree::kVersionRecord;
  leaf.insert(leaf.end(), {0x41, 0x01, 'x', 0xC0});
  set(1, 2, 4, 5, {0x00, 0x04, 0, 0, 0, 3, 0x02, 0xFF, 0xFF, 0x04, 0, 0, 0, 5, 0xC0});
  set(2, 0, 0, 0, leaf);
  set(3, 1, 0, 5, {0x00, 0x04, 0, 0, 0, 2});
  set(5, 1, 3, 0, {0xC0});
  set(4, -1, 0, 0, {});
  ASSERT_EQ(TreeCheckFully(file(), nullptr), 0);
  auto stream = Stream();

  EXPECT_EQ(LocalCompress(id_), 0);
  EXPECT_EQ(Block(1)->nextBlock, 4);
  EXPECT_EQ(Block(3)->nextBlock, 4);
  EXPECT_EQ(TreeCheckFully(file(), nullptr), 0);
  EXPECT_EQ(Stream(), stream);
}

// Three tree levels: the highest block, a leaf, is filed in an index block
// below the root. Its move rewrites that index item, and a cursor on one of
// its records follows it and steps on as before.
TEST_F(CompressTest, LeafFiledBelowTheRootMovesWithItsCursor) {
  auto key = [](uint16_t k) {
    Bytes b(60, 0x41);
    b[0] = static_cast<uint8_t>(k >> 8);
    b[1] = static_cast<uint8_t>(k);
    return b;
  };
  uint16_t k = 1;
  // On until the root is above two levels and the newest block is a leaf
  // holding two records.
  for (; Block(1)->level < 2 || k < 80 || OwnKeys(Block(1)->nextBlock).size() < 2; ++k) {
    ASSERT_TRUE(Put({key(k)}, qbtree::Fill(300, (uint8_t)k)));
    ASSERT_LT(k, 400);
  }
  EmptyLeaf(3);  // a free block low in the file
  int32_t last = Block(1)->nextBlock;
  ASSERT_EQ(Block(last)->level, 0);
  ASSERT_EQ(Block(1)->prevBlock, 3);
  ScanRecord sep;
  ASSERT_EQ(TreeFindSeparator(file(), last, &sep), TreeResult::kOk);
  ASSERT_NE(sep.block, 1);  // filed one level below the root
  int32_t parent = sep.block;
  std::vector<Bytes> own = OwnKeys(last);
  ASSERT_GE(own.size(), 2u);

  int16_t c = 0;
  LocalGetNewId(&c);
  LocalCopyPtr(id_, c);
  uint8_t data[kBlockDataSize];
  uint16_t n = 0;
  uint8_t path[kPathBufferSize];
  qbtree::MakePath({own[0]}, path);
  ASSERT_TRUE(LocalGet(c, path, data, &n));
  ASSERT_EQ(SlotFor(c)->currentBlock, last);
  auto stream = Stream();

  EXPECT_EQ(LocalCompress(id_), 0);
  EXPECT_EQ(Block(1)->nextBlock, last - 1);
  EXPECT_EQ(SlotFor(c)->currentBlock, 3);
  EXPECT_EQ(OwnKeys(3), own);
  ASSERT_EQ(TreeFindSeparator(file(), 3, &sep), TreeResult::kOk);
  EXPECT_EQ(sep.block, parent < last ? parent : 3);
  EXPECT_EQ(Stream(), stream);
  EXPECT_EQ(TreeCheckFully(file(), nullptr), 0);
  uint8_t next[65];
  ASSERT_TRUE(LocalNext(c, next, data, &n));
  EXPECT_EQ(Bytes(next + 2, next + 2 + next[1]), own[1]);
  LocalFreeId(c);
}

TEST_F(CompressTest, ReadOnlyOrDetachedIdsAreRefused) {
  int16_t loose = 0;
  LocalGetNewId(&loose);
  EXPECT_EQ(LocalCompress(loose), OSErrNotFound);
  EXPECT_EQ(LocalCompress(0), OSErrNotFound);
  file()->cache.flags |= kFileReadOnly;
  EXPECT_EQ(LocalCompress(id_), OSErrLocked);
  file()->cache.flags &= (uint8_t)~kFileReadOnly;
  EXPECT_TRUE(Progress().empty());
}

// A cursor slot on the file with the given positions.
int16_t Cursor(FileRec* file, int32_t baseBlock, int16_t baseOffset, int32_t block, int16_t offset,
               int16_t next) {
  int16_t id = 0;
  LocalGetNewId(&id);
  AttachOpenSlot(id, file, kSlotCursor);
  PtrSlot* slot = SlotFor(id);
  slot->baseBlock = baseBlock;
  slot->baseOffset = baseOffset;
  slot->currentBlock = block;
  slot->currentOffset = offset;
  slot->nextOffset = next;
  slot->itemKind = kItemRecord;
  slot->cachedKey[0] = 0;
  return id;
}

TEST_F(CompressTest, LargeFileOfRandomChanges) {
  std::mt19937 rng(1207);
  std::map<Bytes, bool> keys;  // path bytes (one or two components) -> present
  // Long top-level keys make long separators, so the index has three levels.
  auto path = [](const Bytes& k) {
    qbtree::Path p;
    if (k[0] >= 0x80) {
      p = {{k[0]}, {k[1], k[2]}};
    } else {
      p = {{k[0], k[1]}};
      p[0].resize(40, 0x55);
    }
    return p;
  };
  // Growth with deletions mixed in, then mostly deletions, which leave free
  // blocks all over the file.
  for (int op = 0; op < 11000; ++op) {
    int r = (int)(rng() % 100);
    if (op >= 10000) r = r < 15 ? r : 60 + r % 38;
    Bytes k;
    if (rng() % 3 == 0) k = {(uint8_t)(0x80 + rng() % 4), (uint8_t)(rng() % 40), (uint8_t)rng()};
    else k = {(uint8_t)(1 + rng() % 0x3E), (uint8_t)rng()};
    if (r < 60) {
      ASSERT_TRUE(Put(path(k), qbtree::Fill(1 + rng() % 250, (uint8_t)op)));
      keys[k] = true;
    } else if (r < 98) {
      auto it = keys.lower_bound(k);
      if (it == keys.end()) continue;
      ASSERT_TRUE(Delete(path(it->first)));
      keys.erase(it);
    } else {
      // A whole sub-level: blocks spliced onto the free chain as a run.
      uint8_t sub = (uint8_t)(0x80 + rng() % 4);
      if (Delete({{sub}})) {
        keys.erase(keys.lower_bound({sub}), keys.lower_bound({(uint8_t)(sub + 1)}));
      }
    }
  }
  ASSERT_TRUE(Put({{0x83}, {0x30, 0x01}}, qbtree::Fill(100, 9)));
  keys[{0x83, 0x30, 0x01}] = true;
  ExpectSound();
  int32_t last = Block(1)->nextBlock;
  int32_t free = 0;
  for (int32_t f = Block(1)->prevBlock; f != 0; f = Block(f)->prevBlock) ++free;
  ASSERT_GT(free, 20);
  ASSERT_GT(last, 200);

  // Cursors: on a record near the end of the file, based in the sub-level
  // that holds it, and one naming a free block (left stale by a deletion).
  Bytes target = keys.rbegin()->first;
  ASSERT_GE(target[0], 0x80);
  uint8_t work[kPathBufferSize];
  qbtree::MakePath(path(target), work);
  ScanRecord s;
  PathWalker w;
  ASSERT_EQ(TreeOpenScan(&s, file(), 1, 1), TreeResult::kOk);
  ASSERT_EQ(Descend(0, &s, work, &w), TreeResult::kOk);
  qbtree::MakePath({{target[0]}}, work);
  ScanRecord base;
  ASSERT_EQ(TreeOpenScan(&base, file(), 1, 1), TreeResult::kOk);
  ASSERT_EQ(Descend(kTreeDescendHighest, &base, work, &w), TreeResult::kOk);
  EXPECT_GT(s.block, last - free);  // its block moves
  int16_t onRecord = Cursor(file(), base.block, base.nextOffset, s.block, s.itemStart, s.nextOffset);
  int16_t stale = Cursor(file(), 1, 1, Block(1)->prevBlock, 1, 1);
  auto stream = Stream();

  EXPECT_EQ(LocalCompress(id_), 0);
  EXPECT_TRUE(Fatal().empty());
  EXPECT_EQ(Stream(), stream);
  ExpectSound();
  EXPECT_EQ(Block(1)->prevBlock, 0);
  EXPECT_EQ(Block(1)->nextBlock, last - free);
  EXPECT_EQ(Length(), (uint32_t)(last - free + 2) * 1024);

  // The record cursor still names its record, and its base the sub-level.
  PtrSlot* c = SlotFor(onRecord);
  ASSERT_LE(c->currentBlock, last - free);
  ScanRecord at;
  ASSERT_EQ(TreeOpenScan(&at, file(), c->currentBlock, c->currentOffset), TreeResult::kOk);
  ASSERT_EQ(ReadItem(&at), TreeResult::kOk);
  EXPECT_EQ(Bytes(at.key + 1, at.key + 1 + at.key[0]), Bytes(target.begin() + 1, target.end()));
  EXPECT_EQ(at.nextOffset, c->nextOffset);
  ASSERT_EQ(TreeOpenScan(&at, file(), c->baseBlock, c->baseOffset), TreeResult::kOk);
  uint8_t open[kPathBufferSize];
  BuildContextPath(&at, open, 0);
  EXPECT_THAT(Bytes(open, open + open[0] + 1), ElementsAre(2, 1, target[0]));
  // The stale one is back at the start of its level.
  PtrSlot* st = SlotFor(stale);
  EXPECT_EQ(st->currentBlock, 1);
  EXPECT_EQ(st->currentOffset, 1);
  EXPECT_EQ(st->itemKind, kItemNone);

  // The file goes on growing from its new end.
  for (uint8_t k = 1; k < 40; ++k) ASSERT_TRUE(Put({{0x7F, k}}, qbtree::Fill(200, k)));
  ExpectSound();
  EXPECT_EQ(Length(), (uint32_t)(Block(1)->nextBlock + 2) * 1024);
}

}  // namespace
}  // namespace qbmaint
