// LocalGet, LocalPut and LocalDelete: the bytes they leave in the blocks,
// both data forms, replacement, items without data, and the inputs they
// refuse without changing anything.
#include "osfile/osfile_faults.h"
#include "tests/korv/records_fixture.h"

namespace qbtree {
namespace {

const Bytes kVersionRecord = {0x00, 0x0E, 0x00, 'K', 'O', 'R', 'V', '3', '0', '1', '6', 'A', 'U', 'G', '9', '5'};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(RecordsTest, OptionsRecordInANewFile) {
  Bytes block = Prefixed(Fill(39, 3));  // 40 bytes, as the bind stores them
  const uint8_t key[] = {0x04, 0x01, 0x02, 0x01, 0x4D};
  LocalPut(id_, key, block.data(), nullptr);
  EXPECT_EQ(Block(2)->dataLength, 62);
  EXPECT_EQ(Data(2), Cat({kVersionRecord, {0xC1, 0x02, 0x01, 0x4D, 0x27}, Fill(39, 3), {0xC0, 0xC0}}));
  uint8_t got[256];
  memset(got, 0xEE, sizeof got);
  ASSERT_EQ(LocalGet(id_, key, got, nullptr), 1);
  EXPECT_EQ(Bytes(got, got + 40), block);
  EXPECT_EQ(got[40], 0xEE);
  ExpectSound();
}

TEST_F(RecordsTest, SameLengthRewritesInPlaceOtherLengthsReplace) {
  PutP(id_, {{0x05}}, {'a', 'b'});
  PutP(id_, {{0x09}}, {'z'});
  int16_t other = NewCursor();
  LocalCopyPtr(id_, other);  // stands on [09] at offset 21
  EXPECT_EQ(SlotFor(other)->currentOffset, 21);
  PutC(id_, {{0x05}}, {'x', 'y'});
  EXPECT_EQ(Data(2), Cat({kVersionRecord, {0x45, 0x02, 'x', 'y', 0x49, 0x01, 'z', 0xC0}}));
  EXPECT_EQ(SlotFor(other)->currentOffset, 21);  // nothing moved
  PutP(id_, {{0x05}}, {'x', 'y', 'w'});
  EXPECT_EQ(Data(2), Cat({kVersionRecord, {0x45, 0x03, 'x', 'y', 'w', 0x49, 0x01, 'z', 0xC0}}));
  EXPECT_EQ(SlotFor(other)->currentOffset, 22);  // follows [09]
  EXPECT_EQ(GetC(other, {{0x09}}).data, Bytes{'z'});
  ExpectSound();
}

TEST_F(RecordsTest, RecordReplacesASubLevelWithItsContents) {
  for (uint8_t k = 1; k <= 40; ++k) PutC(id_, {{0x07}, {k}}, Fill(60, k));
  ASSERT_GT(Block(1)->nextBlock, 3);  // the sub-level spans blocks
  PutP(id_, {{0x07}}, {'r'});
  EXPECT_EQ(GetC(id_, {{0x07}}).data, Bytes{'r'});
  EXPECT_FALSE(GetC(id_, {{0x07}, {0x01}}).found);
  std::vector<StreamItem> stream = Stream();
  ASSERT_EQ(stream.size(), 1u);
  EXPECT_EQ(stream[0].key, Bytes{0x07});
  ExpectSound();
}

TEST_F(RecordsTest, LongRecordsOnlyInCountedForm) {
  PutC(id_, {{0x05}}, Fill(300, 1));
  Bytes d = Data(2);
  EXPECT_EQ(Bytes(d.begin() + 16, d.begin() + 20), (Bytes{0xFF, 0x45, 0x01, 0x2C}));
  Read r = GetC(id_, {{0x05}});
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.data, Fill(300, 1));
  Bytes key = KeyPath({{0x05}});
  uint8_t prefixed[256];
  EXPECT_EQ(LocalGet(id_, key.data(), prefixed, nullptr), 0);
  EXPECT_EQ(SlotFor(id_)->currentOffset, 17);  // left on the record
  // 255 bytes fit the prefixed form.
  PutC(id_, {{0x06}}, Fill(255, 2));
  Bytes key6 = KeyPath({{0x06}});
  ASSERT_EQ(LocalGet(id_, key6.data(), prefixed, nullptr), 1);
  EXPECT_EQ(Bytes(prefixed, prefixed + 256), Prefixed(Fill(255, 2)));
}

TEST_F(RecordsTest, ItemsWithoutDataDeliverTheirKind) {
  PutPtr(id_, {{0x02}}, NewCursor());
  LocalPut(id_, KeyPath({{0x07}}).data(), nullptr, nullptr);  // key-only record
  Bytes d = Data(2);
  EXPECT_EQ(Bytes(d.begin() + 16, d.end()), (Bytes{0xC1, 0x02, 0xC0, 0x81, 0x07, 0xC0}));
  struct Case {
    Path path;
    uint8_t kind;
  };
  for (const Case& c : {Case{{{0x02}}, kItemSubLevel}, Case{{{0x07}}, kItemRecord}}) {
    uint8_t out[256] = {0xEE, 0xEE, 0xEE};
    Bytes key = KeyPath(c.path);
    ASSERT_EQ(LocalGet(id_, key.data(), out, nullptr), 1);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], c.kind);
    Read r = GetC(id_, c.path);
    EXPECT_TRUE(r.found);
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(r.kind, c.kind);
  }
}

TEST_F(RecordsTest, DeleteRecordsAndSubLevels) {
  PutP(id_, {{0x03}}, {1});
  for (uint8_t k = 1; k <= 60; ++k) PutC(id_, {{0x05}, {0x10, k}}, Fill(40, k));
  PutP(id_, {{0x09}}, {9});
  EXPECT_TRUE(Del(id_, {{0x03}}));
  EXPECT_FALSE(Del(id_, {{0x03}}));
  EXPECT_TRUE(Del(id_, {{0x05}, {0x10, 0x07}}));
  EXPECT_TRUE(Del(id_, {{0x05}}));
  EXPECT_FALSE(GetC(id_, {{0x05}, {0x10, 0x08}}).found);
  std::vector<StreamItem> stream = Stream();
  ASSERT_EQ(stream.size(), 1u);
  EXPECT_EQ(stream[0].key, Bytes{0x09});
  ExpectSound();
  // A failed search leaves the cursor where the missing key would go.
  EXPECT_FALSE(GetC(id_, {{0x06}}).found);
  Step s = Next(id_);
  ASSERT_TRUE(s.stepped);
  EXPECT_EQ(s.key, Bytes{0x09});
}

// Block 3 begins with the marker of [05] and is filed under the first
// record behind its leading markers, [05][08][01]. Deleting [05][08] in the
// leaves, behind block 3's first own item, files block 3 again under
// [05][10]; no index level keeps [05][08]. A record and then a sub-level over
// several leaves come and go there, and every block stays reachable once.
TEST_F(RecordsTest, SubLevelAnIndexLevelKeepsAfterTheLeavesLostIt) {
  PutC(id_, {{0x01}}, Fill(480, 1));
  PutC(id_, {{0x02}}, Fill(480, 2));
  PutC(id_, {{0x05}, {0x00}}, Fill(4, 3));
  PutC(id_, {{0x05}, {0x10}}, Fill(4, 4));
  PutC(id_, {{0x03}}, Fill(300, 5));  // splits before [05]
  ASSERT_TRUE(Del(id_, {{0x03}}));
  ASSERT_TRUE(Del(id_, {{0x05}, {0x00}}));
  ASSERT_EQ(Bytes(Block(3)->data, Block(3)->data + 3), (Bytes{0xC1, 0x05, 0x40 + 0x10}));
  PutC(id_, {{0x05}, {0x08}, {0x01}}, Fill(4, 6));
  ASSERT_EQ(Bytes(Block(3)->data, Block(3)->data + 4), (Bytes{0xC1, 0x05, 0xC1, 0x08}));
  ASSERT_EQ(Block(1)->level, 1);  // the root is the only index block: it holds the remains
  ASSERT_TRUE(Del(id_, {{0x05}, {0x08}}));
  ExpectSound();
  {
    // Block 3 is filed again under [05][10]: no level holds [05][08].
    uint8_t path[kPathBufferSize];
    MakePath({{0x05}, {0x08}}, path);
    ScanRecord s;
    PathWalker w;
    ASSERT_EQ(TreeOpenScan(&s, file(), 1, 1), TreeResult::kOk);
    EXPECT_EQ(Descend(kTreeDescendHighest, &s, path, &w), TreeResult::kNotFound);
    // Among the index levels alone: [05] is there, [01] only in the leaves,
    // and the search for it ends on level 1 without reading them.
    struct Case {
      Bytes key;
      TreeResult result;
    };
    for (const Case& c : {Case{{0x05}, TreeResult::kOk}, Case{{0x01}, TreeResult::kNotFound}}) {
      SCOPED_TRACE(c.key[0]);
      MakePath({c.key}, path);
      ASSERT_EQ(TreeOpenScan(&s, file(), 1, 1), TreeResult::kOk);
      EXPECT_EQ(Descend(kTreeDescendHighestIndex, &s, path, &w), c.result);
      EXPECT_EQ(s.buffer->level, 1);
    }
  }
  int16_t probe = NewCursor();
  EXPECT_FALSE(GetPtr(id_, {{0x05}, {0x08}}, probe));
  EXPECT_FALSE(Del(id_, {{0x05}, {0x08}}));
  EXPECT_TRUE(Fatal().empty());
  PutP(id_, {{0x05}, {0x08}}, {'r'});
  EXPECT_EQ(GetC(id_, {{0x05}, {0x08}}).data, Bytes{'r'});
  ExpectSound();
  EXPECT_TRUE(Del(id_, {{0x05}, {0x08}}));
  ExpectSound();
  for (uint8_t k = 1; k <= 30; ++k) PutC(id_, {{0x05}, {0x08}, {k}}, Fill(100, k));
  ASSERT_GT(Block(1)->nextBlock, 5);  // [05][08] spans leaves
  ExpectSound();
  ASSERT_TRUE(GetPtr(id_, {{0x05}, {0x08}}, probe));
  ASSERT_TRUE(GetC(probe, {{0x14}}).found);  // a cursor inside what goes
  EXPECT_TRUE(Del(id_, {{0x05}, {0x08}}));
  ExpectSound();
  std::vector<StreamItem> stream = Stream();
  ASSERT_EQ(stream.size(), 5u);
  EXPECT_EQ(stream[0].key, Bytes{0x01});
  EXPECT_EQ(stream[1].key, Bytes{0x02});
  EXPECT_EQ(stream[3].key, Bytes{0x10});
  EXPECT_EQ(GetC(id_, {{0x05}, {0x10}}).data, Fill(4, 4));
  EXPECT_TRUE(Fatal().empty());
}

// A sub-level over some hundred leaves goes with a few block reads per tree
// level (its inner blocks are freed unread, the cursor standing in one of
// them moves to the deletion point), and everything around it stays.
TEST_F(RecordsTest, SubLevelOverManyLeavesGoesWithoutReadingThem) {
  PutC(id_, {{0x06}}, Fill(40, 6));
  for (int k = 0; k < 2000; ++k) {
    PutC(id_, {{0x07}, {static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)}}, Fill(100, static_cast<uint8_t>(k)));
  }
  PutC(id_, {{0x08}}, Fill(40, 8));
  int16_t inside = NewCursor();
  ASSERT_TRUE(GetPtr(id_, {{0x07}}, inside));
  ASSERT_TRUE(GetC(inside, {{0x03, 0xE8}}).found);
  LocalFlushBuffers();
  OSFaults counts{};
  counts.handle = file()->cache.handle;
  OSSetFaults(&counts);
  ASSERT_TRUE(Del(id_, {{0x07}}));
  OSSetFaults(nullptr);
  EXPECT_LT(counts.calls[kOSFaultRead], 40u);
  ExpectSound();
  std::vector<StreamItem> stream = Stream();
  ASSERT_EQ(stream.size(), 2u);
  EXPECT_EQ(stream[0].data, Fill(40, 6));
  EXPECT_EQ(stream[1].data, Fill(40, 8));
  EXPECT_FALSE(GetC(inside, {{0x03, 0xE8}}).found);
  for (uint8_t k = 1; k <= 40; ++k) PutC(id_, {{0x07}, {k}}, Fill(100, k));
  ExpectSound();
  EXPECT_EQ(GetC(id_, {{0x07}, {0x28}}).data, Fill(100, 0x28));
  EXPECT_TRUE(Fatal().empty());
}

// A separator filed below the end of the block before, inside a sub-level
// of the index level that the leaves lack: block 3, beginning with [05][20],
// filed under [05][10][01], while [05][10] lies wholly in block 2. The deep
// check reports it; a search behind the sub-level's last item lands in block
// 3, which the splice would free as inside it. The sub-level goes from the
// leaves instead, and block 3 keeps [05][20].
TEST_F(RecordsTest, SubLevelWhoseEndSearchLandsOutsideItGoesFromTheLeaves) {
  PutC(id_, {{0x01}}, Fill(450, 1));
  PutC(id_, {{0x05}, {0x08}}, Fill(4, 3));
  PutC(id_, {{0x05}, {0x20}}, Fill(450, 4));
  PutC(id_, {{0x05}, {0x10}, {0x00}}, Fill(450, 2));
  ASSERT_EQ(Block(1)->nextBlock, 3);
  ASSERT_EQ(Data(3)[3], 0x60);  // block 3's first own item is [05][20]
  // [00] -> 2, [05] { [20] -> 3 } becomes [00] -> 2, [05] { [10] { [01] -> 3 } }.
  const Bytes filed = {0x00, 0x04, 0, 0, 0, 2, 0xC1, 0x05, 0x60, 0x04, 0, 0, 0, 3, 0xC0, 0xC0};
  const Bytes stale = {0x00, 0x04, 0, 0, 0, 2, 0xC1, 0x05, 0xC1, 0x10, 0x41, 0x04, 0, 0, 0, 3, 0xC0, 0xC0, 0xC0};
  ASSERT_EQ(Data(1), filed);
  BlockBuffer* root = Block(1);
  memcpy(root->data, stale.data(), stale.size());
  root->dataLength = static_cast<int16_t>(stale.size());
  MarkBlockDirty(root);
  char message[512];
  ASSERT_EQ(TreeCheck(file(), message, sizeof message), TreeResult::kDamaged);
  int16_t inside = NewCursor();
  ASSERT_TRUE(GetPtr(id_, {{0x05}, {0x10}}, inside));
  ASSERT_EQ(GetC(inside, {{0x00}}).data, Fill(450, 2));
  EXPECT_TRUE(Del(id_, {{0x05}, {0x10}}));
  EXPECT_FALSE(GetC(id_, {{0x05}, {0x10}, {0x00}}).found);
  EXPECT_EQ(GetC(id_, {{0x05}, {0x20}}).data, Fill(450, 4));
  EXPECT_EQ(GetC(id_, {{0x05}, {0x08}}).data, Fill(4, 3));
  EXPECT_EQ(GetC(id_, {{0x01}}).data, Fill(450, 1));
  ExpectSound();
  EXPECT_TRUE(Fatal().empty());
}

TEST_F(RecordsTest, PathCutShortByAnEmptyComponentMakesASubLevel) {
  PutP(id_, {{0x04}}, {1, 2});
  const uint8_t key[] = {0x03, 0x01, 0x04, 0x00};
  LocalPut(id_, key, nullptr, nullptr);
  EXPECT_EQ(GetC(id_, {{0x04}}).kind, kItemSubLevel);
  Bytes d = Data(2);
  EXPECT_EQ(Bytes(d.begin() + 16, d.end()), (Bytes{0xC1, 0x04, 0xC0, 0xC0}));
}

// Reading neighbouring records through one cursor takes the cached-key
// shortcut; a cursor whose block went away and came back must not.
TEST_F(RecordsTest, CachedKeyShortcutFindsWhatAFullSearchFinds) {
  for (int k = 0; k < 200; ++k) PutC(id_, {{0x08}, {0x20, static_cast<uint8_t>(k)}}, Fill(30, k));
  int16_t c = NewCursor();
  for (int k = 0; k < 200; k += 3) {
    Read r = GetC(id_, {{0x08}, {0x20, static_cast<uint8_t>(k)}});
    ASSERT_TRUE(r.found) << k;
    EXPECT_EQ(r.data, Fill(30, k));
    EXPECT_FALSE(GetC(id_, {{0x08}, {0x20, static_cast<uint8_t>(k), 0x01}}).found);
  }
  // Ascending puts through one cursor, then a put of a smaller key.
  for (int k = 0; k < 100; ++k) PutC(id_, {{0x08}, {0x30, static_cast<uint8_t>(k)}}, Fill(20, k));
  PutC(id_, {{0x08}, {0x25}}, {1});
  ExpectSound();
  LocalCopyPtr(id_, c);
  EXPECT_TRUE(Del(id_, {{0x08}}));  // c's block goes to the free chain
  for (int k = 0; k < 50; ++k) PutC(id_, {{0x09}, {0x30, static_cast<uint8_t>(k)}}, Fill(20, k));
  PutC(c, {{0x08}, {0x30, 0x07}}, {7});
  EXPECT_EQ(GetC(id_, {{0x08}, {0x30, 0x07}}).data, Bytes{7});
  ExpectSound();
}

// The shortcut from positions inside and after a sub-level in the middle of
// a block, and at the block's first record, answers as the full search does.
TEST_F(RecordsTest, CachedKeyShortcutAroundASubLevelInsideTheBlock) {
  PutC(id_, {{0x08}, {0x20}}, {0x20});
  for (int k = 0; k < 4; ++k) PutC(id_, {{0x08}, {0x21}, {static_cast<uint8_t>(k)}}, {static_cast<uint8_t>(k)});
  for (int k = 0x22; k < 0x28; ++k) PutC(id_, {{0x08}, {static_cast<uint8_t>(k)}}, {static_cast<uint8_t>(k)});
  struct Case {
    Path path;
    bool found;
    Bytes data;
  } cases[] = {
      {{{0x08}, {0x20}}, true, {0x20}},       {{{0x08}, {0x21}, {0x01}}, true, {0x01}},
      {{{0x08}, {0x21}, {0x03}}, true, {0x03}}, {{{0x08}, {0x21}, {0x09}}, false, {}},
      {{{0x08}, {0x22}}, true, {0x22}},       {{{0x08}, {0x23}, {0x00}}, false, {}},
      {{{0x08}, {0x24}}, true, {0x24}},       {{{0x08}, {0x26}}, true, {0x26}},
      {{{0x08}, {0x26, 0x01}}, false, {}},    {{{0x08}, {0x27}}, true, {0x27}},
  };
  for (const Case& c : cases) {
    Read r = GetC(id_, c.path);
    EXPECT_EQ(r.found, c.found);
    if (c.found) {
      EXPECT_EQ(r.data, c.data);
    }
  }
  PutC(id_, {{0x08}, {0x28}}, {0x28});
  PutC(id_, {{0x08}, {0x29}}, {0x29});
  EXPECT_EQ(GetC(id_, {{0x08}, {0x29}}).data, Bytes{0x29});
  EXPECT_FALSE(GetC(id_, {{0x09}}).found);
  ExpectSound();
}

// Puts through one cursor, which mostly go by the cached-key shortcut,
// leave every block byte for byte as the same puts do when each searches
// from the cursor's base: appends across splits, after a sub-level inside
// the block, in place and with another length, over a sub-level's key,
// between the puts of another cursor in front.
TEST_F(RecordsTest, PutsByTheShortcutLeaveTheBlocksOfFullSearches) {
  int16_t refId = NewCursor();
  FileSpec refSpec = dir_.Spec("ref.db");
  static FileRec ref;  // the engine may still flush it in TearDown when a check stops the test
  memset(&ref, 0, sizeof ref);
  ASSERT_EQ(LocalCreate(refId, &refSpec, &ref), 0);
  struct Run {
    int16_t file, table, front;
    bool search;  // every put searches from the base
  } runs[] = {{id_, NewCursor(), NewCursor(), false}, {refId, NewCursor(), NewCursor(), true}};
  for (Run& r : runs) {
    PutPtr(r.file, {{0x08}}, r.table);
    PutPtr(r.file, {{0x07}}, r.front);
  }
  auto put = [&](int16_t Run::*cursor, const Path& path, const Bytes& data) {
    for (Run& r : runs) {
      if (r.search) {
        EXPECT_FALSE(GetC(r.*cursor, {{0x7F}}).found);  // the cached key goes
      }
      PutC(r.*cursor, path, data);
    }
  };
  for (int k = 0; k < 100; ++k) put(&Run::table, {{0x10, static_cast<uint8_t>(k)}}, Fill(40, k));
  for (int k = 0; k < 4; ++k) put(&Run::table, {{0x20}, {static_cast<uint8_t>(k)}}, Fill(9, k));
  for (int k = 0x21; k < 0x30; ++k) put(&Run::table, {{static_cast<uint8_t>(k)}}, Fill(12, k));
  put(&Run::table, {{0x2F}}, Fill(12, 1));  // in place
  put(&Run::table, {{0x2F}}, Fill(30, 2));  // another length
  put(&Run::table, {{0x30}}, Fill(5, 3));
  put(&Run::table, {{0x20}}, Fill(5, 4));   // the sub-level [20] becomes a record
  put(&Run::table, {{0x20, 0x01}}, Fill(5, 5));
  for (int k = 0; k < 90; ++k) {
    put(&Run::table, {{0x40, static_cast<uint8_t>(k)}}, Fill(20 + k % 7, k));
    if (k % 9 == 0) put(&Run::front, {{static_cast<uint8_t>(k)}}, Fill(30, k));
  }
  int32_t last = Block(1)->nextBlock;
  ASSERT_GT(last, 8);
  ASSERT_EQ(GetBlock(&ref, 1)->nextBlock, last);
  for (int32_t n = 1; n <= last; ++n) {
    BlockBuffer* a = Block(n);
    BlockBuffer* b = GetBlock(&ref, n);
    EXPECT_EQ(Bytes(a->data, a->data + kBlockDataSize), Bytes(b->data, b->data + kBlockDataSize)) << "block " << n;
    EXPECT_EQ(a->level, b->level) << n;
    EXPECT_EQ(a->prevBlock, b->prevBlock) << n;
    EXPECT_EQ(a->nextBlock, b->nextBlock) << n;
    EXPECT_EQ(a->firstRecord, b->firstRecord) << n;
  }
  ExpectSound();
  LocalClose(refId);
}

// The slot's cached key holds a path of up to 7 bytes and is empty for a
// longer one; the shortcut still serves longer paths (from the path kept
// beside the table), and a copied cursor takes that path along.
TEST_F(RecordsTest, CachedKeyInTheSlotIsShortPathsOnly) {
  for (int k = 0; k < 60; ++k) PutC(id_, {{0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, static_cast<uint8_t>(k)}}, Fill(8, k));
  EXPECT_EQ(SlotFor(id_)->cachedKey[0], 0);  // a 9-byte path
  EXPECT_EQ(SlotLastPath(SlotFor(id_))[0], 9);
  int16_t c = NewCursor();
  LocalCopyPtr(id_, c);
  EXPECT_EQ(SlotLastPath(SlotFor(c))[0], 9);
  Read r = GetC(c, {{0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 59}});
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.data, Fill(8, 59));
  PutC(id_, {{0x05}, {0x06}}, {1});
  const uint8_t shortPath[] = {4, 1, 0x05, 1, 0x06};
  EXPECT_EQ(Bytes(SlotFor(id_)->cachedKey, SlotFor(id_)->cachedKey + 5), Bytes(shortPath, shortPath + 5));
  ExpectSound();
}

// Inputs the record calls refuse: nothing is stored, no block and no slot
// changes, reads answer 0.
TEST_F(RecordsTest, RefusedPathsChangeNothing) {
  PutP(id_, {{0x05}}, {1});
  int16_t deep = NewCursor();
  Path enclosing;
  for (int i = 0; i < 4; ++i) enclosing.push_back(Bytes(25, static_cast<uint8_t>('a' + i)));
  PutPtr(id_, enclosing, deep);  // a level 104 bytes down
  ASSERT_EQ(Next(deep).stepped, false);
  const Bytes k64(64, 'k'), k63(63, 'k');
  struct Case {
    const char* what;
    int16_t cursor;
    Bytes key;
    uint16_t length;  // counted length of the value
  };
  std::vector<Case> cases = {
      {"component over 63 bytes", id_, Cat({{65, 64}, k64}), 1},
      {"length byte over 127", id_, Cat({{128, 127}, Bytes(127, 'k')}), 1},
      {"component past the path's end", id_, {0x02, 0x05, 'a'}, 1},
      {"empty path", id_, {0x00}, 1},
      {"only an empty component", id_, {0x01, 0x00}, 1},
      {"reserved key", id_, {0x03, 0x02, 0xFF, 0xFF}, 1},
      {"reserved key in a sub-level", id_, {0x05, 0x01, 0x06, 0x02, 0xFF, 0xFF}, 1},
      {"over the limit with the enclosing path", deep, Cat({{24, 23}, Bytes(23, 'z')}), 1},
      {"record in the way", id_, {0x04, 0x01, 0x05, 0x01, 0x06}, 1},
      {"63-byte key of a sub-level", id_, Cat({{66, 63}, k63, {1, 1}}), 1},
      {"item larger than a block", id_, {0x02, 0x01, 0x33}, 1008},
      {"item larger than a block beside its context", deep, {0x02, 0x01, 0x33}, 1010 - 104 - 3},
  };
  Bytes value(1010, 'v');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Snapshot before = Take();
    uint16_t n = c.length;
    LocalPut(c.cursor, c.key.data(), value.data(), &n);
    EXPECT_TRUE(Take() == before);
    EXPECT_FALSE(GetRaw(c.cursor, c.key).found);
    EXPECT_EQ(LocalDelete(c.cursor, c.key.data()), 0);
    int16_t dst = NewCursor();
    EXPECT_EQ(LocalGetPtr(c.cursor, c.key.data(), dst), 0);
    if (std::string(c.what).find("larger") == std::string::npos) {
      before = Take();
      LocalPutPtr(c.cursor, c.key.data(), dst);
      EXPECT_TRUE(Take() == before);
    }
    LocalFreeId(dst);
  }
  // The largest item that fits beside the context is stored.
  uint16_t n = 1010 - 104 - 4;
  LocalPut(deep, KeyPath({{0x33}}).data(), value.data(), &n);
  EXPECT_EQ(GetC(deep, {{0x33}}).data.size(), n);
  ExpectSound();
  EXPECT_TRUE(Fatal().empty());
}

// The length limit counts the enclosing path of the level the cursor stands
// on now: a cursor's kept enclosing path goes with every new position.
TEST_F(RecordsTest, PathLimitFollowsTheCursorsLevel) {
  int16_t deep = NewCursor(), c = NewCursor();
  Path enclosing;
  for (int i = 0; i < 4; ++i) enclosing.push_back(Bytes(25, static_cast<uint8_t>('a' + i)));
  PutPtr(id_, enclosing, deep);  // 104 bytes down
  PutPtr(id_, {{0x05}}, c);      // 2 bytes down
  const Bytes key = Cat({{24, 23}, Bytes(23, 'z')});  // 24 bytes: too long only for deep
  const uint8_t value[] = {1, 7};
  LocalPut(c, key.data(), value, nullptr);
  ASSERT_TRUE(GetRaw(c, key).found);
  LocalCopyPtr(deep, c);
  EXPECT_FALSE(GetRaw(c, key).found);
  LocalPut(c, key.data(), value, nullptr);
  EXPECT_FALSE(GetRaw(deep, key).found);
  ASSERT_TRUE(GetPtr(id_, {{0x05}}, c));
  EXPECT_TRUE(GetRaw(c, key).found);
  ASSERT_TRUE(GetPtr(id_, enclosing, c));
  EXPECT_FALSE(GetRaw(c, key).found);
  ExpectSound();
  EXPECT_TRUE(Fatal().empty());
}

TEST_F(RecordsTest, ReadOnlyFilesAreNotWritten) {
  PutP(id_, {{0x05}}, {1});
  int16_t dst = NewCursor();
  file()->cache.flags |= kFileReadOnly;
  Snapshot before = Take();
  PutP(id_, {{0x06}}, {1});
  PutP(id_, {{0x05}}, {2});
  EXPECT_FALSE(Del(id_, {{0x05}}));
  PutPtr(id_, {{0x07}}, dst);
  EXPECT_TRUE(Take() == before);
  EXPECT_EQ(GetC(id_, {{0x05}}).data, Bytes{1});
  file()->cache.flags &= static_cast<uint8_t>(~kFileReadOnly);
}

}  // namespace
}  // namespace qbtree
