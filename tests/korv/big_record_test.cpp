// Large records: the stored forms LocalBigPut writes, reading them back with
// skips and start offsets, the memory a read leaves, and stored data from
// other writers that must neither overrun memory nor pass for a value.
#include <gtest/gtest.h>

#include "tests/korv/big_fixture.h"

namespace qbbig {
namespace {

using qbtree::Fill;

class BigRecordTest : public BigTest {
 public:
  void SetUp() override {
    BigTest::SetUp();
    level_ = EmptyLevel(id_, {{'V'}});
  }
  int16_t level_ = 0;
};

const Path kKey4 = {{'n', 'a', 'm', 'e'}};  // key path length 5

TEST_F(BigRecordTest, DefaultDescriptorChunksEvenOneByte) {
  BigPut(level_, {{'k'}}, {'Z'});
  Node expected;
  expected.level = true;
  expected.items[{0x01}] = Record({'Z'});
  expected.items[{0xFF}] = Record({0, 0, 0, 0, 1});
  EXPECT_EQ(Dump(id_, {{'V'}, {'k'}}), expected);

  BigRead r = BigGet(level_, {{'k'}});
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.totalFound);
  EXPECT_EQ(r.value, Bytes({'Z'}));
}

TEST_F(BigRecordTest, EmptyValueIsOnlyTheTotal) {
  BigPut(level_, {{'e'}}, {});
  Node expected;
  expected.level = true;
  expected.items[{0xFF}] = Record({0, 0, 0, 0, 0});
  EXPECT_EQ(Dump(id_, {{'V'}, {'e'}}), expected);

  BigRead r = BigGet(level_, {{'e'}});
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.totalFound);
  EXPECT_TRUE(r.value.empty());
}

TEST_F(BigRecordTest, ThousandBytesUnderAFourByteKey) {
  Bytes value = Fill(1000, 3);
  BigPut(level_, kKey4, value);
  Node expected;
  expected.level = true;
  expected.items[{0x01}] = Record(Bytes(value.begin(), value.begin() + 491));
  expected.items[{0x02}] = Record(Bytes(value.begin() + 491, value.begin() + 982));
  expected.items[{0x03}] = Record(Bytes(value.begin() + 982, value.end()));
  expected.items[{0xFF}] = Record({0x00, 0x00, 0x00, 0x03, 0xE8});
  EXPECT_EQ(Dump(id_, {{'V'}, kKey4[0]}), expected);
  EXPECT_EQ(BigGet(level_, kKey4).value, value);
  ExpectSound();
}

// Chunks 1 to 63 carry 491 bytes, 64 to 127 carry 490, two-byte serial keys 489.
TEST_F(BigRecordTest, ChunkSizesFollowTheSerialKeyLength) {
  Bytes value = Fill(491 * 63 + 490 * 64 + 489 * 2, 9);
  BigPut(level_, kKey4, value);
  Node stored = Dump(id_, {{'V'}, kKey4[0]});
  EXPECT_EQ(stored, ChunkedForm(value, 5));
  EXPECT_EQ(stored.items[{0x3F}].data.size(), 491u);
  EXPECT_EQ(stored.items[{0x40}].data.size(), 490u);
  EXPECT_EQ((stored.items[{0x80, 0x80}].data.size()), 489u);
  EXPECT_EQ(stored.items.size(), 63u + 64u + 2u + 1u);
  EXPECT_EQ(BigGet(level_, kKey4).value, value);
}

// The chunks go in at the end of the sub-level just made while its up marker
// stays in their block. A chunk that only fits once a split has moved the
// marker alone into the next block leaves it there, and the next chunk is
// put by a search: a record of every length in front of the value meets
// that split at a few of them.
TEST_F(BigRecordTest, ChunksStayInOrderWhereverTheirInsertsSplitTheBlock) {
  const Bytes value = Fill(1200, 5);
  for (uint32_t filler = 1; filler < 900; ++filler) {
    SCOPED_TRACE(filler);
    const Path at = {{0x57, static_cast<uint8_t>(filler >> 8)}, {static_cast<uint8_t>(filler)}};
    int16_t level = EmptyLevel(id_, at);
    PutC(level, {{'a'}}, Fill(filler, 1));
    ASSERT_TRUE(BigPut(level, {{'m'}}, value));
    Node stored = Dump(id_, at);
    EXPECT_EQ(stored.items[{'m'}], ChunkedForm(value, 2));
    EXPECT_EQ(stored.items[{'a'}], Record(Fill(filler, 1)));
    LocalFreeId(level);
  }
  ExpectSound();
}

// A value written over one of as many bytes is rewritten in its chunks'
// place. A twin file gets the same calls, with a cursor standing behind the
// value in its leaf, so that each rewrite there replaces the sub-level: both
// files hold the same bytes after every rewrite.
TEST_F(BigRecordTest, ValueRewrittenInPlaceLeavesTheBytesOfItsReplacement) {
  int16_t twinId = NewId();
  FileSpec twinSpec = dir_.Spec("twin.db");
  FileRec twin;
  memset(&twin, 0, sizeof twin);
  ASSERT_EQ(LocalCreate(twinId, &twinSpec, &twin), 0);
  int16_t twinLevel = EmptyLevel(twinId, {{'V'}});
  for (int16_t level : {level_, twinLevel}) {
    PutC(level, {{'a'}}, Fill(300, 1));
    PutC(level, {{'z'}}, Fill(40, 2));
  }
  int16_t behind = NewId();
  LocalCopyPtr(twinLevel, behind);
  const Bytes values[] = {Fill(10, 1), Fill(10, 2), Fill(500, 3), Fill(500, 4), Fill(11, 5), {}, {}, Fill(1200, 6)};
  for (const Bytes& value : values) {
    SCOPED_TRACE(value.size());
    uint8_t data[kBlockDataSize];
    uint16_t n = 0;
    LocalGet(behind, KeyOf({{'m'}}), data, &n);  // on the value: its next offset lies behind
    ASSERT_TRUE(BigPut(level_, {{'m'}}, value));
    ASSERT_TRUE(BigPut(twinLevel, {{'m'}}, value));
    EXPECT_EQ(BigGet(level_, {{'m'}}).value, value);
    ASSERT_EQ(Block(1)->nextBlock, GetBlock(&twin, 1)->nextBlock);
    for (int32_t block = 1; block < Block(1)->nextBlock; ++block) {
      BlockBuffer* a = Block(block);
      BlockBuffer* b = GetBlock(&twin, block);
      EXPECT_EQ(a->level, b->level) << block;
      EXPECT_EQ(a->prevBlock, b->prevBlock) << block;
      EXPECT_EQ(a->nextBlock, b->nextBlock) << block;
      EXPECT_EQ(a->firstRecord, b->firstRecord) << block;
      EXPECT_EQ(Data(block), Bytes(b->data, b->data + b->dataLength)) << block;
    }
    ExpectSound();
  }
  LocalClose(twinId);  // before the file record on this frame goes
}

// Whether an index level holds the down marker of the sub-level at `path`.
bool IndexHoldsMarker(FileRec* file, const Path& path) {
  uint8_t p[kPathBufferSize];
  qbtree::MakePath(path, p);
  ScanRecord s;
  PathWalker w;
  if (TreeOpenScan(&s, file, 1, 1) != TreeResult::kOk) return false;
  return Descend(kTreeDescendHighestIndex, &s, p, &w) == TreeResult::kOk && s.buffer->level > 0 &&
         s.kind == kKindDown;
}

// A rewrite of a value that finds no remains in the index levels is kept,
// so that the rewrite of the next value in its sub-level, or in the next
// sub-level, need not search the same blocks again. A value over several
// leaves behind it has its markers in the index levels: its replacement by
// a short value still drops them, after a rewrite of the value in front
// found none, both when the two lie in one sub-level and when they lie in
// two; and rewrites of both after that still leave the bytes of their
// replacement.
TEST_F(BigRecordTest, RemainsGoAfterARewriteInFrontFoundNone) {
  for (uint16_t k = 0; k < 600; ++k) {
    PutC(id_, {{'F', static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)}}, Fill(200, static_cast<uint8_t>(k)));
  }
  ASSERT_GE(Block(1)->level, 2);  // more than one index block
  const int16_t next = EmptyLevel(id_, {{'W'}});
  struct Case {
    int16_t big;
    Path bigPath;
  };
  for (const Case& c : {Case{level_, {{'V'}, {'b'}}}, Case{next, {{'W'}, {'b'}}}}) {
    SCOPED_TRACE(c.bigPath[0][0]);
    ASSERT_TRUE(BigPut(level_, {{'a'}}, Fill(10, 1)));
    ASSERT_TRUE(BigPut(level_, {{'a'}}, Fill(10, 2)));  // in place
    ASSERT_TRUE(BigPut(c.big, {{'b'}}, Fill(3000, 3)));
    ASSERT_TRUE(IndexHoldsMarker(file(), c.bigPath));  // its chunks span leaves
    ASSERT_TRUE(BigPut(level_, {{'a'}}, Fill(10, 4)));
    ASSERT_TRUE(BigPut(c.big, {{'b'}}, Fill(10, 5)));
    EXPECT_FALSE(IndexHoldsMarker(file(), c.bigPath));
    EXPECT_EQ(BigGet(c.big, {{'b'}}).value, Fill(10, 5));
    ExpectSound();
    for (uint8_t round = 6; round < 9; ++round) {
      ASSERT_TRUE(BigPut(level_, {{'a'}}, Fill(10, round)));
      ASSERT_TRUE(BigPut(c.big, {{'b'}}, Fill(10, round)));
    }
    EXPECT_EQ(Dump(id_, {{'V'}}).items[{'a'}], ChunkedForm(Fill(10, 8), 2));
    EXPECT_EQ(Dump(id_, {c.bigPath[0]}).items[{'b'}], ChunkedForm(Fill(10, 8), 2));
    ExpectSound();
  }
}

TEST_F(BigRecordTest, RecordFormUpTo366BytesWhenChunksAreNotAsked) {
  BigPut(level_, {{'a'}}, Fill(300, 1), false);
  BigPut(level_, {{'b'}}, Fill(366, 2), false);
  BigPut(level_, {{'c'}}, Fill(367, 3), false);
  Node level = Dump(id_, {{'V'}});
  EXPECT_EQ(level.items[{'a'}], Record(Fill(300, 1)));
  EXPECT_EQ(level.items[{'b'}], Record(Fill(366, 2)));
  EXPECT_EQ(level.items[{'c'}], ChunkedForm(Fill(367, 3), 2));
  struct Case {
    uint8_t key;
    Bytes value;
  } cases[] = {{'a', Fill(300, 1)}, {'b', Fill(366, 2)}, {'c', Fill(367, 3)}};
  for (const Case& c : cases) {
    BigRead r = BigGet(level_, {{c.key}});
    EXPECT_TRUE(r.ok) << c.key;
    EXPECT_EQ(r.value, c.value) << c.key;
    EXPECT_EQ(r.totalFound, c.key == 'c') << c.key;
  }
}

// Values of many lengths, both forms, with leading caller bytes, written and
// read back; a chunked value replaced by a shorter one leaves no old chunk.
TEST_F(BigRecordTest, RoundTrips) {
  const size_t lengths[] = {0, 1, 255, 256, 366, 367, 493, 494, 495, 982, 983, 5000, 65536};
  for (bool chunk : {false, true}) {
    for (size_t n : lengths) {
      Bytes value = Fill(n, static_cast<uint8_t>(n));
      BigPut(level_, {{'r'}}, value, chunk);
      BigRead r = BigGet(level_, {{'r'}});
      ASSERT_TRUE(r.ok) << n << " chunk " << chunk;
      EXPECT_EQ(r.value, value) << n << " chunk " << chunk;
    }
  }
  Node stored = Dump(id_, {{'V'}, {'r'}});
  EXPECT_EQ(stored, ChunkedForm(Fill(65536, 0), 2));
  BigPut(level_, {{'r'}}, Fill(10, 4));
  EXPECT_EQ(Dump(id_, {{'V'}, {'r'}}), ChunkedForm(Fill(10, 4), 2));
  ExpectSound();
}

TEST_F(BigRecordTest, WritesFromTheStartOffset) {
  BigRecord d = Fresh(level_, {{'s'}});
  d.memory = NewMemory({'x', 'y', 'A', 'B', 'C'});
  d.startOffset = 2;
  d.length = 3;
  d.alwaysChunk = 0;
  LocalBigPut(&d);
  MovableFree(d.memory);
  EXPECT_EQ(BigGet(level_, {{'s'}}).value, Bytes({'A', 'B', 'C'}));
}

TEST_F(BigRecordTest, ReadsAPlainRecordAndMissesAMissingKey) {
  PutC(level_, {{'p'}}, {'h', 'i'});
  BigRead r = BigGet(level_, {{'p'}});
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.totalFound);
  EXPECT_EQ(r.value, Bytes({'h', 'i'}));
  EXPECT_FALSE(BigGet(level_, {{'q'}}).ok);  // BigGet checks length 0, memory null
}

// Skips drop bytes from the front of the stored value: within the first
// chunk, across chunks, and past the end (an empty value).
TEST_F(BigRecordTest, Skips) {
  Bytes abcdef = {'A', 'B', 'C', 'D', 'E', 'F'};
  BigPut(level_, {{'c'}}, abcdef);
  BigPut(level_, {{'p'}}, abcdef, false);
  Bytes long_value = Fill(2000, 5);
  BigPut(level_, {{'l'}}, long_value);
  struct Case {
    uint8_t key;
    int16_t skip;
    Bytes expected;
  } cases[] = {
      {'c', 3, {'D', 'E', 'F'}},
      {'p', 3, {'D', 'E', 'F'}},
      {'c', 6, {}},
      {'p', 7, {}},
      {'c', 1000, {}},
      {'p', -4, abcdef},
      {'l', 600, Bytes(long_value.begin() + 600, long_value.end())},
      {'l', 1999, Bytes(long_value.end() - 1, long_value.end())},
  };
  for (const Case& c : cases) {
    BigRead r = BigGet(level_, {{c.key}}, c.skip);
    EXPECT_TRUE(r.ok) << c.key << " skip " << c.skip;
    EXPECT_EQ(r.value, c.expected) << c.key << " skip " << c.skip;
  }
}

// A read into a caller's memory leaves exactly start offset + length bytes
// with the caller's bytes in front; a failed read cuts it back to them.
TEST_F(BigRecordTest, MemoryAfterReads) {
  BigPut(level_, {{'v'}}, Fill(800, 1));
  BigRecord d = Fresh(level_, {{'v'}});
  d.memory = NewMemory({'h', 'e', 'a', 'd', 'X', 'X', 'X', 'X', 'X', 'X'});
  d.startOffset = 4;
  ASSERT_TRUE(LocalBigGet(&d));
  EXPECT_EQ(d.length, 800);
  Bytes expected = {'h', 'e', 'a', 'd'};
  Bytes value = Fill(800, 1);
  expected.insert(expected.end(), value.begin(), value.end());
  EXPECT_EQ(Contents(d.memory), expected);

  d.key = Key({{'w'}}).data();
  d.length = 99;
  EXPECT_FALSE(LocalBigGet(&d));
  EXPECT_EQ(d.length, 0);
  ASSERT_NE(d.memory, nullptr);
  EXPECT_EQ(Contents(d.memory), Bytes({'h', 'e', 'a', 'd'}));
  MovableFree(d.memory);
}

// With look-up clear the cursor already stands on the value's sub-level; the
// header record 00 goes to the header buffer, or its length byte becomes 0.
TEST_F(BigRecordTest, HeaderAndCursorOnTheSubLevel) {
  BigPut(level_, {{'h'}}, Fill(700, 2));
  uint8_t header[256];
  memset(header, 0xEE, sizeof header);
  BigRecord d = Fresh(level_, {{'h'}});
  d.header = header;
  ASSERT_TRUE(LocalBigGet(&d));
  EXPECT_EQ(header[0], 0);
  MovableFree(d.memory);

  PutC(level_, {{'h'}, {0x00}}, {'h', 'd', 'r'});
  uint8_t data[kBlockDataSize];
  uint16_t n = 0;
  ASSERT_TRUE(LocalGet(level_, KeyOf({{'h'}}), data, &n));  // stands on the sub-level
  memset(header, 0xEE, sizeof header);
  d = Fresh(level_, {{'h'}});
  d.header = header;
  d.lookUp = 0;
  ASSERT_TRUE(LocalBigGet(&d));
  EXPECT_EQ(Contents(d.memory), Fill(700, 2));
  EXPECT_TRUE(d.totalFound);
  EXPECT_EQ(Bytes(header, header + 4), Bytes({3, 'h', 'd', 'r'}));
  MovableFree(d.memory);

  // Without a header buffer the header is passed over, not read as a chunk.
  BigRead r = BigGet(level_, {{'h'}});
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.totalFound);
  EXPECT_EQ(r.value, Fill(700, 2));
}

TEST_F(BigRecordTest, HookMemoryIsNotSupported) {
  BigPut(level_, {{'k'}}, {'1', '2'});
  BigRecord d = Fresh(level_, {{'k'}});
  d.memoryKind = kBigMemoryHooks;
  EXPECT_FALSE(LocalBigGet(&d));
  EXPECT_EQ(d.length, 0);
  EXPECT_EQ(d.memory, nullptr);

  Node before = Dump(id_, {{'V'}});
  d.memory = NewMemory({'9'});
  d.length = 1;
  EXPECT_EQ(LocalBigPut(&d), 0);
  MovableFree(d.memory);
  EXPECT_EQ(Dump(id_, {{'V'}}), before);
}

TEST_F(BigRecordTest, ValueRunningPastItsMemoryIsNotWritten) {
  BigRecord d = Fresh(level_, {{'k'}});
  d.memory = NewMemory(Fill(10, 0));
  d.startOffset = 4;
  d.length = 7;
  EXPECT_EQ(LocalBigPut(&d), 0);
  MovableFree(d.memory);
  EXPECT_TRUE(Dump(id_, {{'V'}}).items.empty());
}

// A last component of 63 bytes can name a record but not a sub-level: the
// chunked form cannot be written under it, and the put says so.
TEST_F(BigRecordTest, KeyNoSubLevelCanHaveIsNotWrittenInChunks) {
  const Bytes key63(63, 'k');
  EXPECT_TRUE(BigPut(level_, {key63}, Fill(10, 1), false));
  Node before = Dump(id_, {{'V'}});
  EXPECT_FALSE(BigPut(level_, {key63}, Fill(10, 2)));
  EXPECT_FALSE(BigPut(level_, {key63}, Fill(400, 3), false));
  EXPECT_EQ(Dump(id_, {{'V'}}), before);
  EXPECT_EQ(BigGet(level_, {key63}).value, Fill(10, 1));
  EXPECT_TRUE(BigPut(level_, {Bytes(62, 'k')}, Fill(400, 3)));
}

// ---- Stored forms from other writers ----------------------------------------

class DamagedFormTest : public BigRecordTest {
 public:
  // A chunked value under key 'd' made record by record.
  void Store(const std::vector<std::pair<Bytes, Bytes>>& items) {
    int16_t inside = NewId();
    LocalPutPtr(level_, KeyOf({{'d'}}), inside);
    for (const auto& [key, data] : items) PutC(inside, {key}, data);
    LocalFreeId(inside);
  }
  static Bytes Total(uint32_t n) {
    return {0, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
            static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  }
};

// Longer records than LocalBigPut writes are read whole: a record form of
// 900 bytes, chunks of 800 and 1 byte, also with a skip.
TEST_F(DamagedFormTest, LongRecordsAndChunksAreReadWhole) {
  PutC(level_, {{'r'}}, Fill(900, 1));
  EXPECT_EQ(BigGet(level_, {{'r'}}).value, Fill(900, 1));
  EXPECT_EQ(BigGet(level_, {{'r'}}, 899).value, Bytes(1, Fill(900, 1)[899]));

  Bytes a = Fill(800, 2), b = Fill(800, 3);
  Store({{{0x01}, a}, {{0x02}, b}, {{0x03}, {'z'}}, {{0xFF}, Total(1601)}});
  Bytes all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.push_back('z');
  BigRead r = BigGet(level_, {{'d'}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, all);
  EXPECT_EQ(BigGet(level_, {{'d'}}, 1000).value, Bytes(all.begin() + 1000, all.end()));
}

// Without a sound total the chunks are the value: a total of 9 bytes, of 4,
// one not beginning with 00, none at all.
TEST_F(DamagedFormTest, UnreadableTotalCountsAsNone) {
  const Bytes totals[] = {{0, 0, 0, 0, 0, 0, 0, 0, 3}, {0, 0, 0, 3}, {1, 0, 0, 0, 3}, {}};
  for (const Bytes& total : totals) {
    std::vector<std::pair<Bytes, Bytes>> items = {{{0x01}, {'a', 'b'}}, {{0x02}, {'c'}}};
    if (!total.empty()) items.push_back({{0xFF}, total});
    Store(items);
    BigRead r = BigGet(level_, {{'d'}});
    EXPECT_TRUE(r.ok) << total.size();
    EXPECT_FALSE(r.totalFound) << total.size();
    EXPECT_EQ(r.value, Bytes({'a', 'b', 'c'})) << total.size();
  }
}

// Every record between the keys 00 and FF is a chunk, in key order, and the
// total is not compared with them: values other writers stored read whole.
TEST_F(DamagedFormTest, ChunksAreTheValueWhateverTheirKeysAndTotal) {
  const struct {
    const char* what;
    std::vector<std::pair<Bytes, Bytes>> items;
    Bytes value;
  } cases[] = {
      {"total above the chunks", {{{0x01}, {'a'}}, {{0xFF}, Total(2)}}, {'a'}},
      {"total below them", {{{0x01}, {'a', 'b'}}, {{0xFF}, Total(1)}}, {'a', 'b'}},
      {"chunk 02 missing", {{{0x01}, {'a'}}, {{0x03}, {'c'}}, {{0xFF}, Total(2)}}, {'a', 'c'}},
      {"chunk 01 missing", {{{0x02}, {'b'}}, {{0xFF}, Total(1)}}, {'b'}},
      {"a key outside the run", {{{0x01}, {'a'}}, {{0x05, 0x05}, {'?'}}, {{0xFF}, Total(2)}}, {'a', '?'}},
      {"a total no memory can hold", {{{0x01}, {'a'}}, {{0xFF}, {0, 0xFF, 0xFF, 0xFF, 0xFF}}}, {'a'}},
  };
  for (const auto& c : cases) {
    Store(c.items);
    BigRead r = BigGet(level_, {{'d'}});
    EXPECT_TRUE(r.ok) << c.what;
    EXPECT_TRUE(r.totalFound) << c.what;
    EXPECT_EQ(r.value, c.value) << c.what;
  }
}

// A sub-level among the chunks answers false with the memory as a failed
// read leaves it (BigGet checks).
TEST_F(DamagedFormTest, SubLevelAmongTheChunksIsNotRead) {
  Store({{{0x01}, {'a'}}, {{0xFF}, Total(1)}});
  int16_t inside = EmptyLevel(level_, {{'d'}, {0x02}});
  LocalFreeId(inside);
  EXPECT_FALSE(BigGet(level_, {{'d'}}).ok);
}

// Chunk keys out of order in a block (bytes changed behind the engine's
// back): the first key read is not chunk 01.
TEST_F(DamagedFormTest, ChunkKeysOutOfOrder) {
  Store({{{0x01}, {'a', 'a'}}, {{0x02}, {'b', 'b'}}, {{0xFF}, Total(4)}});
  ASSERT_EQ(BigGet(level_, {{'d'}}).value, Bytes({'a', 'a', 'b', 'b'}));
  // The compact records 41 02 'a' 'a' and 42 02 'b' 'b' change keys.
  bool swapped = false;
  for (int32_t n = 2; n <= 3 && !swapped; n++) {
    BlockBuffer* b = Block(n);
    if (!b || b->level != 0) continue;
    for (int i = 0; i + 7 < b->dataLength; i++) {
      if (memcmp(b->data + i, "\x41\x02" "aa" "\x42\x02" "bb", 8) == 0) {
        b->data[i] = 0x42;
        b->data[i + 4] = 0x41;
        MarkBlockDirty(b);
        swapped = true;
        break;
      }
    }
  }
  ASSERT_TRUE(swapped);
  EXPECT_FALSE(BigGet(level_, {{'d'}}).ok);
}

}  // namespace
}  // namespace qbbig
