// Damaged files through the record calls: damage found in a block is the
// fatal path, and nothing is written to the file after it.
#include <algorithm>

#include "tests/korv/records_fixture.h"

namespace qbtree {
namespace {

class DamageTest : public RecordsTest {
 protected:
  // Twenty records over several leaves, written out and the file closed.
  void Fill20() {
    for (uint8_t k = 1; k <= 20; ++k) PutC(id_, {{k}}, Fill(150, k));
    ASSERT_GT(Block(1)->nextBlock, 3);
    LocalClose(id_);
  }
  std::string Path() const { return dir_ / "tree.db"; }

  // Opens the file as it now lies on disk, read/write.
  void Reopen() {
    memset(&file_, 0, sizeof file_);
    ASSERT_EQ(LocalOpen(id_, &spec_, &file_, 0), 0);
  }
};

// Writes block n's header and data into a file image, growing it as needed.
void PutBlock(Bytes* disk, int32_t n, int16_t level, int32_t prev, int32_t next, const Bytes& data) {
  size_t at = static_cast<size_t>(n + 1) * kBlockSize;
  if (disk->size() < at + kBlockSize) disk->resize(at + kBlockSize);
  uint8_t* h = disk->data() + at;
  memset(h, 0, kBlockSize);
  PutBE16(h, static_cast<uint16_t>(level));
  PutBE32(h + 2, static_cast<uint32_t>(prev));
  PutBE32(h + 6, static_cast<uint32_t>(next));
  PutBE16(h + 10, 1);
  PutBE16(h + 12, static_cast<uint16_t>(data.size()));
  memcpy(h + kBlockHeaderSize, data.data(), data.size());
}

// An index block's data: the index item with the empty key and `items`
// separators under the keys 01, 02, ..., every one naming `child`, and the
// up marker.
Bytes IndexData(int32_t child, int items) {
  uint8_t c[4];
  PutBE32(c, static_cast<uint32_t>(child));
  Bytes d = {0x00, 0x04, c[0], c[1], c[2], c[3]};
  for (int k = 1; k <= items; ++k) d.insert(d.end(), {0x01, static_cast<uint8_t>(k), 0x04, c[0], c[1], c[2], c[3]});
  d.push_back(kUpMarker);
  return d;
}

// A tree one block wide and `height` levels high, every block full: block 1
// the root, blocks 3 .. height + 1 the index levels below it, block 2 a full
// leaf. One insertion into the leaf splits every level up to the root.
Bytes TallNarrowTree(const Bytes& fresh, int16_t height) {
  Bytes disk(fresh.begin(), fresh.begin() + 2 * kBlockSize);  // the preamble
  const int items = 143;                                     // 6 + 143 * 7 + 1 = 1008 bytes
  int32_t last = height + 1;
  PutBlock(&disk, 1, height, 0, last, IndexData(height > 1 ? 3 : 2, items));
  for (int32_t n = 3; n <= last; ++n) PutBlock(&disk, n, static_cast<int16_t>(last + 1 - n), 0, 0, IndexData(n < last ? n + 1 : 2, items));
  Bytes leaf = kVersionRecord;  // and 90 records: 16 + 90 * 11 + 1 = 1007 bytes
  for (int k = 1; k <= 90; ++k) leaf.insert(leaf.end(), {0x01, static_cast<uint8_t>(k), 0x08, 1, 2, 3, 4, 5, 6, 7, 8});
  leaf.push_back(kUpMarker);
  PutBlock(&disk, 2, 0, 0, 0, leaf);
  return disk;
}

TEST_F(DamageTest, DamagedBlockHaltsTheEngineAndNothingIsWritten) {
  Fill20();
  // Leaf 3's dataLength beyond the data area.
  Bytes disk = qbcache::ReadBytes(Path());
  PutBE16(&disk[4 * kBlockSize + 12], 0x7FFF);
  qbcache::WriteBytes(Path(), disk);

  memset(&file_, 0, sizeof file_);
  ASSERT_EQ(LocalOpen(id_, &spec_, &file_, 0), 0);
  int found = 0;
  for (uint8_t k = 1; k <= 20; ++k) found += GetC(id_, {{k}}).found ? 1 : 0;
  EXPECT_LT(found, 20);
  EXPECT_EQ(FatalErrorNumber(), kFatalDamaged);
  EXPECT_EQ(Fatal(), std::vector<int16_t>{kFatalDamaged});
  // The report says where: the block and what is wrong with it.
  int32_t block = 0;
  const char* reason = nullptr;
  ASSERT_TRUE(DamageNoted(&block, &reason));
  EXPECT_EQ(block, 3);
  EXPECT_STREQ(DamageNoteText(), "block 3: block header out of range");
  PutC(id_, {{0x30}}, Fill(10, 1));
  EXPECT_FALSE(Del(id_, {{1}}));
  LocalClose(id_);
  EXPECT_EQ(qbcache::ReadBytes(Path()), disk);
}

// Separator work recurses one tree level up at each step. A root that
// claims more levels than any tree can have (each level here one full
// block) is damage found before the insertion changes anything, where the
// splits going up level by level ran the stack out before; an insertion
// into an index level, under the leaves' reservation, meets the bound on
// the separator work's nesting. A tree of 60 levels, tall but within the
// bound, takes the insertion and splits every level.
TEST_F(DamageTest, SeparatorRecursionIsBoundedByTheTreeHeight) {
  LocalClose(id_);
  Bytes fresh = qbcache::ReadBytes(Path());
  struct Case {
    int16_t height;
    bool damaged;
  };
  for (Case c : {Case{60, false}, Case{65, true}, Case{20000, true}}) {
    SCOPED_TRACE(c.height);
    Bytes disk = TallNarrowTree(fresh, c.height);
    qbcache::WriteBytes(Path(), disk);
    Reopen();
    PutC(id_, {{0xF0}}, Fill(8, 1));
    if (c.damaged) {
      EXPECT_EQ(Fatal(), std::vector<int16_t>{kFatalDamaged});
      LocalClose(id_);
      EXPECT_EQ(qbcache::ReadBytes(Path()), disk);
      ClearFatalError();
      Fatal().clear();

      // The level-1 block, full: an index item at its end splits it, and
      // every level above.
      Reopen();
      ScanRecord s;
      ASSERT_EQ(TreeOpenScan(&s, file(), c.height + 1, 1), TreeResult::kOk);
      ASSERT_EQ(s.buffer->level, 1);
      s.nextOffset = static_cast<int16_t>(s.buffer->dataLength);  // before the up marker
      PathWalker w{};
      w.component[0] = 1;
      w.component[1] = 0xF0;
      uint8_t child[5] = {4, 0, 0, 0, 2};
      EXPECT_EQ(EncodeAndInsert(&s, &w, child, 0), TreeResult::kDamaged);
      LocalClose(id_);
    } else {
      EXPECT_EQ(Fatal(), std::vector<int16_t>{});
      EXPECT_EQ(Block(1)->level, c.height + 1);
      EXPECT_EQ(GetC(id_, {{0xF0}}).data, Fill(8, 1));
      EXPECT_EQ(GetC(id_, {{0x05}}).data, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
      LocalClose(id_);
    }
    ClearFatalError();
    Fatal().clear();
  }
}

// The descent walks back along an index level for a child when it stops
// in a block before any index item. Those prevBlock links are read from the
// file: a circle, a link to a block of another level, to block 1 or past the
// file's end is damage, found without a hang.
TEST_F(DamageTest, WalkBackAlongAnIndexLevelEndsOnDamage) {
  LocalClose(id_);
  Bytes fresh = qbcache::ReadBytes(Path());
  // Root (level 2): children 3 (first) and 4 (from key 05). Blocks 4 and 5 of
  // level 1 hold only records without a child (key-only records 07 and 08),
  // so a search for 06 stops in 4 before any index item and walks back.
  const Bytes keyOnly = {0x81, 0x07, 0x82, 0x08, kUpMarker};
  struct Case {
    const char* what;
    int32_t prev4, prev5;
  };
  for (Case c : {Case{"a circle of two", 5, 4}, Case{"a circle of one", 4, 0}, Case{"a leaf", 2, 0},
                 Case{"block 1", 1, 0}, Case{"past the end", 99, 0}, Case{"negative", -3, 0}}) {
    SCOPED_TRACE(c.what);
    Bytes disk(fresh.begin(), fresh.begin() + 2 * kBlockSize);
    PutBlock(&disk, 1, 2, 0, 5, {0x00, 0x04, 0, 0, 0, 3, 0x01, 0x05, 0x04, 0, 0, 0, 4, kUpMarker});
    PutBlock(&disk, 3, 1, 0, 4, {0x00, 0x04, 0, 0, 0, 2, kUpMarker});
    PutBlock(&disk, 4, 1, c.prev4, 0, keyOnly);
    PutBlock(&disk, 5, 1, c.prev5, 4, keyOnly);
    PutBlock(&disk, 2, 0, 0, 0, Cat({kVersionRecord, {0x01, 0x06, 0x01, 0x2A, kUpMarker}}));
    qbcache::WriteBytes(Path(), disk);
    Reopen();
    EXPECT_FALSE(GetC(id_, {{0x06}}).found);
    EXPECT_EQ(Fatal(), std::vector<int16_t>{kFatalDamaged});
    LocalClose(id_);
    EXPECT_EQ(qbcache::ReadBytes(Path()), disk);
    ClearFatalError();
    Fatal().clear();
  }
}

}  // namespace
// Leaves whose links agree with each other all the way round a circle:
// block 4 leads on to block 3 again, and block 3 names block 4 as the one
// before it. A cursor put into block 3 by a search steps round for ever
// unless the steps are counted; with forty blocks in the file the walk ends
// on the fatal path in a few hundred steps, in either direction.
TEST_F(DamageTest, StepsRoundALeafChainThatRunsInACircleEndOnDamage) {
  Fill20();
  for (int8_t direction : {1, -1}) {
    SCOPED_TRACE(direction);
    Reopen();
    int32_t third = Block(2)->nextBlock;
    int32_t fourth = Block(third)->nextBlock;
    ASSERT_GT(fourth, 0);
    BlockBuffer* b3 = Block(third);
    b3->prevBlock = fourth;
    MarkBlockDirty(b3);
    BlockBuffer* b4 = Block(fourth);
    b4->nextBlock = third;
    MarkBlockDirty(b4);
    int16_t cursor = NewCursor();
    uint8_t key[kKeyBufferSize];
    uint8_t data[kBlockDataSize];
    uint16_t length = 0;
    // Onto the second record of block 3 (a search for the first one stops
    // at its separator and reads on from block 2), through the index level.
    ScanRecord s;
    ASSERT_EQ(TreeOpenScan(&s, &file_, third, 1), TreeResult::kOk);
    ASSERT_EQ(ReadItem(&s), TreeResult::kOk);
    ASSERT_EQ(ReadItem(&s), TreeResult::kOk);
    ASSERT_EQ(s.kind, kKindRecord);
    LocalCopyPtr(id_, cursor);
    ASSERT_TRUE(GetC(cursor, {Bytes(s.key + 1, s.key + 1 + s.key[0])}).found);
    int steps = 0;
    while (steps < 100000 && (direction > 0 ? LocalNext(cursor, key, data, &length)
                                            : LocalPrev(cursor, key, data, &length))) {
      ++steps;
    }
    EXPECT_LT(steps, 100000);
    EXPECT_EQ(Fatal(), std::vector<int16_t>{kFatalDamaged});
    DisposeKORV();
    ClearFatalError();
    Fatal().clear();
    ASSERT_TRUE(InitKORV(kKorvIdCount));
    LocalGetNewId(&id_);
    // The damage was never written: the file on disk still walks to its end.
    Reopen();
    int16_t walker = NewCursor();
    LocalCopyPtr(id_, walker);
    int records = 0;
    while (LocalNext(walker, key, data, &length)) ++records;
    EXPECT_EQ(records, 21);  // the version record and twenty
    EXPECT_TRUE(Fatal().empty());
    LocalClose(id_);
  }
}

}  // namespace qbtree
