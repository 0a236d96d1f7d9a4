#include "tests/korv/tree_fixture.h"

namespace qbtree {
namespace {

using InsertTest = TreeTest;

const Bytes kVersionRecord = {0x00, 0x0E, 0x00, 'K', 'O', 'R', 'V', '3', '0', '1', '6', 'A', 'U', 'G', '9', '5'};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(InsertTest, RecordInNewSubLevelOfNewFile) {
  Bytes value = Fill(39, 1);
  ASSERT_TRUE(Put({{0x02}, {0x4D}}, value, false));
  EXPECT_EQ(Block(2)->dataLength, 62);
  EXPECT_EQ(Data(2), Cat({kVersionRecord, {0xC1, 0x02, 0x01, 0x4D, 0x27}, value, {0xC0, 0xC0}}));
  Bytes got;
  ASSERT_TRUE(Get({{0x02}, {0x4D}}, &got));
  EXPECT_EQ(got, value);
  ExpectSound();
}

TEST_F(InsertTest, MissingComponentsGoInFrontOfTheStop) {
  ASSERT_TRUE(Put({{0x10}}, {0x11}));
  ASSERT_TRUE(Put({{0x05}, {0x06}, {0x07}}, {0xAA}));
  EXPECT_EQ(Data(2), Cat({kVersionRecord, {0xC1, 0x05, 0xC1, 0x06, 0x47, 0x01, 0xAA, 0xC0, 0xC0},
                          {0x50, 0x01, 0x11, 0xC0}}));
  // Empty data gives the key-only form; an empty sub-level its two markers.
  ASSERT_TRUE(Put({{0x20}}, {}));
  ASSERT_TRUE(Put({{0x21}}, {}, true, true));
  Bytes d = Data(2);
  EXPECT_EQ(Bytes(d.end() - 6, d.end()), (Bytes{0x81, 0x20, 0xC1, 0x21, 0xC0, 0xC0}));
}

// Keys beginning with FF FF would sort after the end key a block beginning
// with an up marker is filed under: [0A][FF FF 01] (500 bytes) and then
// [0A][FF FF 02] (477 bytes, stays left) give block 3 = C1 0A C0 C0 under
// [0A][FF FF], and neither record could be found again. They are refused.
TEST_F(InsertTest, KeysBeginningWithTheEndKeyAreRefused) {
  ASSERT_TRUE(Put({{0x0A}}, {}, true, true));
  Bytes before = Data(2);
  EXPECT_FALSE(Put({{0x0A}, {0xFF, 0xFF, 0x01}}, Fill(500, 1)));
  EXPECT_FALSE(Put({{0xFF, 0xFF}}, {0x01}));
  EXPECT_FALSE(Put({{0x0A}, {0xFF, 0xFF}}, {}, true, true));
  EXPECT_EQ(Data(2), before);
  ASSERT_TRUE(Put({{0x0A}, {0xFF, 0xFE, 0xFF}}, Fill(500, 1)));
  ASSERT_TRUE(Put({{0x0A}, {0xFF}}, Fill(477, 2)));
  ASSERT_TRUE(Put({{0xFF, 0x00}}, {0x03}));
  ExpectSound();
  Bytes data;
  EXPECT_TRUE(Get({{0x0A}, {0xFF, 0xFE, 0xFF}}, &data));
  EXPECT_TRUE(Get({{0x0A}, {0xFF}}, &data));
  EXPECT_TRUE(Fatal().empty());
}

// Block 2 filled to 1005 bytes: the version record, sub-level [0A] with five
// records of 197 bytes (keys 01 02 04 05 06), and the two up markers.
void FillTo1005(InsertTest* t) {
  for (uint8_t k : {0x01, 0x02, 0x04, 0x05, 0x06}) ASSERT_TRUE(t->Put({{0x0A}, {k}}, Fill(195, k)));
}

TEST_F(InsertTest, FullLeafSplitsOnceAndTheItemGoesToTheEmptierHalf) {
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

TEST_F(InsertTest, LargeRecordBeforeAnUpMarkerCutsBehindIt) {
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

TEST_F(InsertTest, InFrontOfAFirstOwnItemGoesToThePreviousBlock) {
  FillTo1005(this);
  ASSERT_TRUE(Put({{0x0A}, {0x03}}, Fill(18, 9)));
  ASSERT_EQ(Block(3)->data[2], 0x44);  // block 3's first own item is [0A][04]
  int16_t rightBefore = Block(3)->dataLength;
  ASSERT_TRUE(Put({{0x0A}, {0x03, 0x80}}, Fill(10, 3)));  // sorts just before [04]
  EXPECT_EQ(Block(3)->dataLength, rightBefore);            // block 3 untouched
  Bytes left = Data(2);
  EXPECT_EQ(Bytes(left.end() - 14, left.end() - 10), (Bytes{0x02, 0x03, 0x80, 10}));
  ExpectSound();
}

TEST_F(InsertTest, RootGrowsWhenItOverflows) {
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

// A cursor slot on the file's chain, standing on the record found at path.
int16_t CursorOn(TreeTest* t, const Path& path) {
  int16_t id = 0;
  LocalGetNewId(&id);
  PtrSlot* slot = SlotFor(id);
  uint8_t buffer[kPathBufferSize];
  MakePath(path, buffer);
  ScanRecord s;
  PathWalker w;
  EXPECT_EQ(TreeOpenScan(&s, t->file(), 1, 1), TreeResult::kOk);
  EXPECT_EQ(Descend(0, &s, buffer, &w), TreeResult::kOk);
  slot->file = t->file();
  slot->state = kSlotCursor;
  slot->baseBlock = 1;
  slot->baseOffset = 1;
  slot->currentBlock = s.block;
  slot->currentOffset = s.itemStart;
  slot->nextOffset = s.nextOffset;
  slot->itemKind = kItemRecord;
  slot->cachedKey[0] = 1;
  slot->nextId = t->file()->cursorChain;
  t->file()->cursorChain = id;
  return id;
}

// The key of the record at a cursor's current position.
Bytes KeyAt(TreeTest* t, int16_t id) {
  PtrSlot* slot = SlotFor(id);
  ScanRecord s;
  EXPECT_EQ(TreeOpenScan(&s, t->file(), slot->currentBlock, slot->currentOffset), TreeResult::kOk);
  EXPECT_EQ(ReadItem(&s), TreeResult::kOk);
  EXPECT_EQ(s.nextOffset, slot->nextOffset);
  return Bytes(s.key + 1, s.key + 1 + s.key[0]);
}

TEST_F(InsertTest, GrowRootMovesTheRootContentIntoANewBlock) {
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

TEST_F(InsertTest, CursorsFollowTheirItems) {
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

TEST_F(InsertTest, CursorBaseMovesUpToTheMarkerANewSeparatorMade) {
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

TEST_F(InsertTest, FileThatCannotGrowEndsWithFatalErrorAndWritesNothing) {
  FillTo1005(this);
  LimitGrowth(Block(1)->nextBlock);
  Bytes before = Data(2);
  EXPECT_FALSE(Put({{0x0A}, {0x03}}, Fill(18, 9)));
  EXPECT_EQ(Fatal(), std::vector<int16_t>{kFatalNoBlock});
  EXPECT_NE(file()->cache.flags & kFileLowSpace, 0);
  // Halted: GetBlock answers null now; the cached leaf is unchanged.
  EXPECT_EQ(GetBlock(file(), 2), nullptr);
  BlockBuffer* leaf = FindCachedBlock(file(), 2);
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(Bytes(leaf->data, leaf->data + leaf->dataLength), before);
}

TEST_F(InsertTest, NothingIsWrittenOnceTheEngineIsHalted) {
  ASSERT_TRUE(Put({{0x10}}, {0x11}));
  Bytes before = Data(2);
  FatalEngineError(file(), 0, kFatalReadFailed);
  EXPECT_FALSE(Put({{0x20}}, {0x21}));
  EXPECT_FALSE(Delete({{0x10}}));
  BlockBuffer* leaf = FindCachedBlock(file(), 2);
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(Bytes(leaf->data, leaf->data + leaf->dataLength), before);
  EXPECT_EQ(Fatal(), std::vector<int16_t>{kFatalReadFailed});
}

}  // namespace
}  // namespace qbtree
