// Lookup, replacement, write-back, allocation and the fatal paths of the
// block buffers, against real files.
#include <gmock/gmock.h>

#include <algorithm>

#include "osfile/osfile_faults.h"
#include "tests/cache/cache_fixture.h"

namespace qbcache {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using BufferTest = CacheTest;

TEST_F(BufferTest, ReadsBlocksAndFindsThemAgainUntilEvicted) {
  CacheFile* f = Open("a", NumberedFile(40));
  BlockBuffer* b5 = GetBlock(f, 5);
  ASSERT_NE(b5, nullptr);
  EXPECT_EQ(b5->data[0], 5);
  EXPECT_EQ(b5->level, 0);
  EXPECT_EQ(b5->dataLength, 2);
  EXPECT_EQ(GetBlock(f, 5), b5);

  // A change that is never marked is lost once 29 other blocks pass through.
  b5->data[0] = 0x77;
  for (int32_t n = 6; n < 6 + 29; n++) ASSERT_NE(GetBlock(f, n), nullptr);
  EXPECT_EQ(FindCachedBlock(f, 5), nullptr);
  EXPECT_EQ(GetBlock(f, 5)->data[0], 5);
  EXPECT_TRUE(Fatal().empty());
}

TEST_F(BufferTest, HitsOnTheTwoMostRecentBuffersLeaveTheOrder) {
  CacheFile* f = Open("a", NumberedFile(6));
  for (int32_t n : {2, 3, 4}) GetBlock(f, n);
  EXPECT_THAT(LruOrder(), ElementsAre(4, 3, 2));
  GetBlock(f, 3);  // second most recent: no list work
  EXPECT_THAT(LruOrder(), ElementsAre(4, 3, 2));
  GetBlock(f, 2);  // through the hash table: moves to the head
  EXPECT_THAT(LruOrder(), ElementsAre(2, 4, 3));
}

TEST_F(BufferTest, FullPoolWritesTheVictimAndKeepsTheNextOneClean) {
  CacheFile* f = Open("a", NumberedFile(40));
  for (int32_t n = 2; n <= 30; n++) GetBlock(f, n);  // 29 buffers, block 2 least recent
  BlockBuffer* b2 = FindCachedBlock(f, 2);
  BlockBuffer* b3 = FindCachedBlock(f, 3);
  b2->data[1] = 0xA2;
  b3->data[1] = 0xA3;
  MarkBlockDirty(b2);
  MarkBlockDirty(b3);
  // Bring the order back: 2 and 3 at the tail again.
  for (int32_t n = 4; n <= 30; n++) FindCachedBlock(f, n);
  ASSERT_EQ(gCache.lruTail->blockNumber, 2);

  ASSERT_NE(GetBlock(f, 31), nullptr);
  Bytes disk = Disk("a");
  EXPECT_EQ(BlockOnDisk(disk, 2)[kBlockHeaderSize + 1], 0xA2);  // written to make room
  EXPECT_EQ(BlockOnDisk(disk, 3)[kBlockHeaderSize + 1], 0xA3);  // written behind
  EXPECT_EQ(FindCachedBlock(f, 2), nullptr);
  BlockBuffer* still = FindCachedBlock(f, 3);
  ASSERT_NE(still, nullptr);
  EXPECT_EQ(still->dirtyPrev, kBufferClean);
  EXPECT_TRUE(DirtyOrder().empty());
}

// Reads and the file layer's read calls counted while `run` runs.
template <typename Run>
uint32_t ReadCalls(Run run) {
  OSFaults faults = {};
  faults.handle = kOSNoFile;
  OSSetFaults(&faults);
  run();
  OSSetFaults(nullptr);
  return faults.calls[kOSFaultRead];
}

// A miss on a walk along the file reads the uncached blocks behind it in the
// same call; they wait at the cold end, the farthest last, and are handed
// out without a read when reached.
TEST_F(BufferTest, ReadAheadBringsTheBlocksBehindInOneRead) {
  CacheFile* f = Open("a", NumberedFile(40));
  ASSERT_NE(GetBlock(f, 14), nullptr);  // cached: the read stops in front of it
  BlockBuffer* b10 = nullptr;
  EXPECT_EQ(ReadCalls([&] { b10 = GetBlockAhead(f, 10); }), 1u);
  ASSERT_NE(b10, nullptr);
  EXPECT_EQ(b10->data[0], 10);
  EXPECT_THAT(LruOrder(), ElementsAre(10, 14, 11, 12, 13));
  EXPECT_EQ(ReadCalls([&] {
              for (int32_t n = 11; n <= 14; n++) EXPECT_EQ(GetBlockAhead(f, n)->data[0], n);
            }),
            0u);
  EXPECT_THAT(LruOrder(), ElementsAre(14, 13, 12, 11, 10));
  // At most kReadAheadBlocks in one read; the end of the file ends it
  // without a failure.
  EXPECT_EQ(ReadCalls([&] { GetBlockAhead(f, 20); }), 1u);
  EXPECT_NE(FindCachedBlock(f, 20 + kReadAheadBlocks - 1), nullptr);
  EXPECT_EQ(FindCachedBlock(f, 20 + kReadAheadBlocks), nullptr);
  EXPECT_EQ(ReadCalls([&] { EXPECT_EQ(GetBlockAhead(f, 37)->data[0], 37); }), 1u);
  EXPECT_NE(FindCachedBlock(f, 40), nullptr);
  EXPECT_EQ(FindCachedBlock(f, 41), nullptr);
  EXPECT_TRUE(Fatal().empty());
  // Block n itself past the end is the failed read GetBlock reports.
  EXPECT_EQ(GetBlockAhead(f, 41), nullptr);
  EXPECT_THAT(Fatal(), ElementsAre(kFatalReadFailed));
}

// In a full pool read-ahead takes only buffers no one asked for in the last
// pool-size lookups and stops at a dirty one: a buffer just handed out
// survives as long as without it, and no write comes earlier.
TEST_F(BufferTest, ReadAheadInAFullPoolSparesRecentAndDirtyBuffers) {
  CacheFile* f = Open("a", NumberedFile(80));
  for (int32_t n = 2; n <= 30; n++) GetBlock(f, n);  // 29 buffers, block 2 least recent
  // Blocks 2 .. 30 were handed out within the last 29 lookups: a miss
  // evicts one as always, and nothing is read ahead.
  GetBlockAhead(f, 40);
  EXPECT_EQ(FindCachedBlock(f, 41), nullptr);
  EXPECT_EQ(FindCachedBlock(f, 2), nullptr);
  EXPECT_EQ(FindCachedBlock(f, 40)->blockNumber, 40);
  // 29 lookups of block 40 later the tail is old enough to go, up to a
  // dirty buffer.
  for (int i = 0; i < 29; i++) GetBlock(f, 40);
  BlockBuffer* b5 = gCache.lruTail;
  while (b5 && b5->blockNumber != 5) b5 = b5->prev;
  ASSERT_NE(b5, nullptr);
  MarkBlockDirty(b5);  // not handed out: it stays where it is
  std::vector<int32_t> order = LruOrder();
  ASSERT_THAT(std::vector<int32_t>(order.end() - 3, order.end()), ElementsAre(5, 4, 3));
  EXPECT_EQ(ReadCalls([&] { GetBlockAhead(f, 50); }), 1u);
  EXPECT_EQ(FindCachedBlock(f, 3), nullptr);  // the miss's own victim
  EXPECT_EQ(FindCachedBlock(f, 4), nullptr);  // taken for block 51
  EXPECT_NE(FindCachedBlock(f, 51), nullptr);
  EXPECT_EQ(FindCachedBlock(f, 52), nullptr);
  EXPECT_NE(FindCachedBlock(f, 5), nullptr);
  EXPECT_THAT(DirtyOrder(), ElementsAre(5));
  EXPECT_TRUE(Fatal().empty());
}

// A block just appended counts as handed out: written back and near the
// tail, it still outlives a read-ahead that reaches it.
TEST_F(BufferTest, ReadAheadSparesABlockJustAppended) {
  CacheFile* f = Open("a", NumberedFile(80));
  for (int32_t n = 2; n <= 30; n++) GetBlock(f, n);
  for (int i = 0; i < 29; i++) GetBlock(f, 30);  // every buffer old
  BlockBuffer* appended = nullptr;
  ASSERT_TRUE(AppendBlock(f, 81, &appended));
  FlushFileBlocks(f);  // clean: only its age keeps it
  for (int32_t n = 10; n <= 30; n++) FindCachedBlock(f, n);  // 81 ahead of 9 .. 3 only
  GetBlockAhead(f, 60);
  EXPECT_EQ(FindCachedBlock(f, 81), appended);
  EXPECT_NE(FindCachedBlock(f, 66), nullptr);  // 3 for 60, 4 .. 9 for 61 .. 66
  EXPECT_EQ(FindCachedBlock(f, 67), nullptr);
  EXPECT_TRUE(Fatal().empty());
}

TEST_F(BufferTest, ReadOnlyBuffersNeverBecomeDirty) {
  CacheFile* f = Open("a", NumberedFile(3), 1);
  BlockBuffer* b = GetBlock(f, 2);
  MarkBlockDirty(b);
  EXPECT_EQ(b->dirtyPrev, kBufferClean);
  EXPECT_EQ(f->flags & kFileDirty, 0);
  EXPECT_EQ(AllocBlock(f, nullptr), nullptr);
}

TEST_F(BufferTest, IdleFlushWritesInTheOrderBuffersFirstBecameDirty) {
  CacheFile* f = Open("a", NumberedFile(6));
  for (int32_t n : {5, 3, 5, 4}) {
    BlockBuffer* b = GetBlock(f, n);
    b->data[1] = static_cast<uint8_t>(0xB0 + n);
    MarkBlockDirty(b);
  }
  EXPECT_NE(f->flags & kFileDirty, 0);
  EXPECT_THAT(DirtyOrder(), ElementsAre(5, 3, 4));
  std::vector<int32_t> written;
  for (;;) {
    int32_t head = gCache.dirtyHead ? gCache.dirtyHead->blockNumber : 0;
    if (!IdleFlushStep()) break;
    written.push_back(head);
    EXPECT_EQ(BlockOnDisk(Disk("a"), head)[kBlockHeaderSize + 1], 0xB0 + head);
  }
  EXPECT_THAT(written, ElementsAre(5, 3, 4));
  EXPECT_FALSE(IdleFlushStep());
}

TEST_F(BufferTest, FlushOfOneFileKeepsTheOthersInOrder) {
  CacheFile* a = Open("a", NumberedFile(5));
  CacheFile* b = Open("b", NumberedFile(5));
  std::vector<std::pair<CacheFile*, int32_t>> marks = {{a, 2}, {b, 4}, {a, 3}, {b, 2}, {b, 3}};
  for (auto [file, n] : marks) MarkBlockDirty(GetBlock(file, n));
  FlushFileBlocks(a);
  EXPECT_THAT(DirtyOrder(), ElementsAre(4, 2, 3));
  for (BlockBuffer* d = gCache.dirtyHead; d; d = d->dirtyNext) EXPECT_EQ(d->file, b);
  FlushAllBlocks();
  EXPECT_TRUE(DirtyOrder().empty());
}

// A flush writes each run of following blocks of one file, in dirty order,
// with one write: the bytes of writing them one by one. A run ends at a gap,
// after 16 blocks, and (flushing everything) at another file's buffer; the
// flush of one file passes the others' over. A failed write leaves its run
// and everything after it dirty.
TEST_F(BufferTest, FlushWritesRunsOfFollowingBlocksWithOneWriteEach) {
  CacheFile* a = Open("a", NumberedFile(30));
  CacheFile* b = Open("b", NumberedFile(5));
  auto mark = [](CacheFile* file, int32_t n) {
    BlockBuffer* buffer = GetBlock(file, n);
    buffer->data[1] = static_cast<uint8_t>(0x80 + n);
    MarkBlockDirty(buffer);
  };
  std::vector<int32_t> marked = {5, 6, 7, 8, 3, 4};
  for (int32_t n = 10; n <= 27; n++) marked.push_back(n);
  for (int32_t n : marked) {
    mark(a, n);
    if (n == 7) mark(b, 2);
  }
  Bytes before = Disk("a");
  OSFaults faults{};
  faults.handle = a->handle;
  OSSetFaults(&faults);
  FlushFileBlocks(a);
  EXPECT_EQ(faults.calls[kOSFaultWrite], 4u);  // 5-8, 3-4, 10-25, 26-27
  EXPECT_THAT(DirtyOrder(), ElementsAre(2));
  Bytes after = Disk("a");
  ASSERT_EQ(after.size(), before.size());
  for (int32_t n = 1; n <= 30; n++) {
    Bytes expected = BlockOnDisk(before, n);
    if (std::find(marked.begin(), marked.end(), n) != marked.end()) expected[kBlockHeaderSize + 1] = 0x80 + n;
    EXPECT_EQ(BlockOnDisk(after, n), expected) << n;
  }

  for (int32_t n : {2, 3}) mark(a, n);
  mark(b, 3);
  mark(a, 4);
  faults = OSFaults{};
  faults.handle = kOSNoFile;
  OSSetFaults(&faults);
  FlushAllBlocks();
  EXPECT_EQ(faults.calls[kOSFaultWrite], 4u);  // b 2, a 2-3, b 3, a 4
  EXPECT_TRUE(DirtyOrder().empty());
  EXPECT_EQ(BlockOnDisk(Disk("b"), 3)[kBlockHeaderSize + 1], 0x83);

  for (int32_t n : {2, 3, 9, 10, 20}) mark(a, n);
  faults = OSFaults{};
  faults.handle = a->handle;
  faults.failNth[kOSFaultWrite] = 2;
  OSSetFaults(&faults);
  FlushAllBlocks();
  OSSetFaults(nullptr);
  EXPECT_THAT(Fatal(), ElementsAre(kFatalWriteFailed));
  EXPECT_THAT(DirtyOrder(), ElementsAre(9, 10, 20));
}

TEST_F(BufferTest, DiscardLosesUnwrittenChanges) {
  CacheFile* f = Open("a", NumberedFile(4));
  Bytes before = Disk("a");
  BlockBuffer* b = GetBlock(f, 3);
  b->data[0] = 0xEE;
  MarkBlockDirty(b);
  DiscardFileBlocks(f);
  EXPECT_EQ(FindCachedBlock(f, 3), nullptr);
  EXPECT_TRUE(DirtyOrder().empty());
  FlushAllBlocks();
  EXPECT_EQ(Disk("a"), before);
}

TEST_F(BufferTest, AllocatesAtTheEndThenReusesFreedBlocks) {
  CacheFile* f = Open("a", NumberedFile(2));
  int32_t n = 0;
  BlockBuffer* b = AllocBlock(f, &n);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(b->level, 0);
  EXPECT_EQ(GetBlock(f, 1)->nextBlock, 3);
  uint32_t length = 0;
  ASSERT_EQ(OSGetEOF(f->handle, &length), 0);
  EXPECT_EQ(length, 5120u);

  FreeBlock(f, 3);
  EXPECT_EQ(GetBlock(f, 1)->prevBlock, 3);
  b = AllocBlock(f, &n);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(b->level, -1);  // the caller initialises it
  EXPECT_EQ(GetBlock(f, 1)->prevBlock, 0);
  ASSERT_EQ(OSGetEOF(f->handle, &length), 0);
  EXPECT_EQ(length, 5120u);

  FlushAllBlocks();
  Bytes root = BlockOnDisk(Disk("a"), 1);
  EXPECT_EQ(GetBE32(&root[6]), 3u);
}

TEST_F(BufferTest, FreeChainIsLastInFirstOutAndLevelChainsCloseUp) {
  // Leaves 3 <-> 4 <-> 5 and 6 <-> 7; block 8 is already free.
  Bytes file = NumberedFile(8);
  auto put = [&](int32_t n, const Bytes& block) {
    std::copy(block.begin(), block.end(), file.begin() + (n + 1) * kBlockSize);
  };
  put(1, BlockImage(1, 8, 8, 1, {0x00, 0x04, 0, 0, 0, 3, 0xC0}));
  put(3, BlockImage(0, 0, 4, 1, {3}));
  put(4, BlockImage(0, 3, 5, 1, {4}));
  put(5, BlockImage(0, 4, 0, 1, {5}));
  put(6, BlockImage(0, 0, 7, 1, {6}));
  put(7, BlockImage(0, 6, 0, 1, {7}));
  put(8, BlockImage(-1, 0, 0, 0, {}));
  CacheFile* f = Open("a", file);

  FreeBlock(f, 4);  // middle: neighbours linked to each other
  EXPECT_EQ(GetBlock(f, 3)->nextBlock, 5);
  EXPECT_EQ(GetBlock(f, 5)->prevBlock, 3);
  FreeBlock(f, 3);  // first: its right neighbour loses its left link
  EXPECT_EQ(GetBlock(f, 5)->prevBlock, 0);
  FreeBlock(f, 7);  // last: its left neighbour loses its right link
  EXPECT_EQ(GetBlock(f, 6)->nextBlock, 0);

  BlockBuffer* freed = GetBlock(f, 7);
  EXPECT_EQ(freed->level, -1);
  EXPECT_EQ(freed->nextBlock, 0);
  EXPECT_EQ(freed->firstRecord, 0);
  EXPECT_EQ(freed->dataLength, 0);
  EXPECT_EQ(freed->data[0], 7);  // data bytes stay

  // Chain from block 1: 7, 3, 4, 8.
  std::vector<int32_t> chain;
  for (int32_t at = GetBlock(f, 1)->prevBlock; at != 0 && chain.size() < 10;
       at = GetBlock(f, at)->prevBlock) {
    chain.push_back(at);
  }
  EXPECT_THAT(chain, ElementsAre(7, 3, 4, 8));
  int32_t n = 0;
  AllocBlock(f, &n);
  EXPECT_EQ(n, 7);
  AllocBlock(f, &n);
  EXPECT_EQ(n, 3);
}

TEST_F(BufferTest, LargestBlockNumber) {
  struct Case {
    int32_t last;
    bool allocates;
  };
  for (Case c : {Case{kMaxBlockNumber - 1, true}, Case{kMaxBlockNumber, false}}) {
    SCOPED_TRACE(c.last);
    Bytes file = NumberedFile(2);
    Bytes root = BlockImage(1, 0, c.last, 1, {0x00, 0x04, 0, 0, 0, 2, 0xC0});
    std::copy(root.begin(), root.end(), file.begin() + 2 * kBlockSize);
    CacheFile* f = Open("big" + std::to_string(c.last), file);
    int32_t n = 0;
    BlockBuffer* b = AllocBlock(f, &n);
    EXPECT_EQ(b != nullptr, c.allocates);
    if (b) {
      EXPECT_EQ(n, kMaxBlockNumber);
    }
    DiscardFileBlocks(f);
    OSSetEOF(f->handle, 4096);  // give the sparse space back
  }
  EXPECT_TRUE(Fatal().empty());
}

TEST_F(BufferTest, SwapRenumbersWithoutCopying) {
  CacheFile* f = Open("a", NumberedFile(5));
  BlockBuffer* b3 = GetBlock(f, 3);
  BlockBuffer* b4 = GetBlock(f, 4);
  SwapBlockNumbers(b3, b4);
  EXPECT_EQ(FindCachedBlock(f, 4), b3);
  EXPECT_EQ(FindCachedBlock(f, 3), b4);
  MarkBlockDirty(b3);
  MarkBlockDirty(b4);
  FlushAllBlocks();
  Bytes disk = Disk("a");
  EXPECT_EQ(BlockOnDisk(disk, 3)[kBlockHeaderSize], 4);
  EXPECT_EQ(BlockOnDisk(disk, 4)[kBlockHeaderSize], 3);
}

TEST_F(BufferTest, BadBlockNumbersAreFatalAndHandOutNothing) {
  struct Case {
    int32_t n;
    int16_t error;
  };
  for (Case c : {Case{0, kFatalBlockZero}, Case{-3, kFatalBlockZero}, Case{5, kFatalReadFailed},
                 Case{0x7FFFFFFF, kFatalReadFailed}}) {
    SCOPED_TRACE(c.n);
    FatalLog::Install();
    CacheFile* f = Open("a" + std::to_string(c.n), NumberedFile(3));
    EXPECT_EQ(GetBlock(f, c.n), nullptr);
    EXPECT_THAT(Fatal(), ElementsAre(c.error));
    EXPECT_EQ(FindCachedBlock(f, c.n), nullptr);
    EXPECT_EQ(gCache.lruHead, nullptr);
    // Halted: even a good block is refused, and nothing more is reported.
    EXPECT_EQ(GetBlock(f, 2), nullptr);
    EXPECT_EQ(Fatal().size(), 1u);
  }
}

TEST_F(BufferTest, AfterAFatalErrorNothingIsWritten) {
  CacheFile* f = Open("a", NumberedFile(4));
  Bytes before = Disk("a");
  BlockBuffer* b = GetBlock(f, 2);
  b->data[0] = 0x99;
  MarkBlockDirty(b);
  GetBlock(f, 0);
  ASSERT_EQ(FatalErrorNumber(), kFatalBlockZero);
  FlushAllBlocks();
  FlushFileBlocks(f);
  EXPECT_FALSE(IdleFlushStep());
  EXPECT_EQ(AllocBlock(f, nullptr), nullptr);
  BlockBuffer* out = nullptr;
  EXPECT_FALSE(AppendBlock(f, 5, &out));
  FreeBlock(f, 3);
  EXPECT_EQ(Disk("a"), before);
  EXPECT_THAT(DirtyOrder(), ElementsAre(2));  // still dirty, never written
}

TEST_F(BufferTest, FailedWriteIsFatalAndTheBufferStaysDirty) {
  CacheFile* f = Open("a", NumberedFile(4));
  BlockBuffer* b = GetBlock(f, 2);
  MarkBlockDirty(b);
  OSClose(f->handle);  // every write now fails
  FlushAllBlocks();
  f->handle = kOSNoFile;
  EXPECT_THAT(Fatal(), ElementsAre(kFatalWriteFailed));
  EXPECT_THAT(DirtyOrder(), ElementsAre(2));
}

// The growth probe leaves the file as long as its blocks; a file layer that
// refuses the length (a full disk) makes it answer false, an unset length
// afterwards is fatal.
TEST_F(BufferTest, GrowthProbeAsksTheFileLayerAndLeavesTheLength) {
  CacheFile* f = Open("a", NumberedFile(4));
  EXPECT_TRUE(CanGrowFile(f, 4, 40));
  EXPECT_TRUE(CanGrowFile(f, 4, 4));
  EXPECT_EQ(Disk("a").size(), 6u * kBlockSize);
  OSFaults faults{};
  faults.handle = f->handle;
  faults.limit[kOSFaultSetEOF] = 12 * kBlockSize;
  OSSetFaults(&faults);
  EXPECT_TRUE(CanGrowFile(f, 4, 10));
  EXPECT_FALSE(CanGrowFile(f, 4, 11));
  EXPECT_EQ(Disk("a").size(), 6u * kBlockSize);
  EXPECT_TRUE(Fatal().empty());
  faults = OSFaults{};
  faults.handle = f->handle;
  faults.failNth[kOSFaultSetEOF] = 2;  // the length cannot be set back
  EXPECT_FALSE(CanGrowFile(f, 4, 10));
  OSSetFaults(nullptr);
  EXPECT_EQ(Fatal(), std::vector<int16_t>{kFatalWriteFailed});
}

// The remembered room: a growing file asks the file layer about once per
// step of blocks instead of twice per block, and a block appended inside it
// makes no size change: its write gives the file its length.
TEST_F(BufferTest, RoomTheFileLayerAllowedIsAnsweredWithoutASizeChange) {
  CacheFile* f = Open("a", NumberedFile(4));
  OSFaults faults{};
  faults.handle = f->handle;
  OSSetFaults(&faults);
  EXPECT_TRUE(FileHasRoom(f, 4, 18));
  EXPECT_EQ(faults.calls[kOSFaultSetEOF], 2u);  // one step ahead, and back
  for (int32_t last = 5; last <= 34; last++) EXPECT_TRUE(FileHasRoom(f, 4, last)) << last;
  EXPECT_EQ(faults.calls[kOSFaultSetEOF], 2u);
  EXPECT_EQ(Disk("a").size(), 6u * kBlockSize);
  EXPECT_TRUE(FileHasRoom(f, 4, 35));
  EXPECT_EQ(faults.calls[kOSFaultSetEOF], 4u);

  // As the tree grows a file: room for 14 more blocks, then one block.
  faults = OSFaults{};
  faults.handle = f->handle;
  for (int32_t n = 4; n < 204; n++) {
    ASSERT_TRUE(FileHasRoom(f, n, n + 14));
    ASSERT_TRUE(AppendBlock(f, n + 1, nullptr));
    uint32_t length = 0;
    ASSERT_EQ(FileLengthWithAppends(f, &length), 0);
    ASSERT_EQ(length, static_cast<uint32_t>(n + 3) * kBlockSize);
    ASSERT_LE(Disk("a").size(), static_cast<size_t>(n + 3) * kBlockSize);
  }
  OSSetFaults(nullptr);
  printf("200 blocks grown with %u size changes\n", faults.calls[kOSFaultSetEOF]);
  EXPECT_LT(faults.calls[kOSFaultSetEOF], 40u);  // asking each time: 600
  FlushAllBlocks();
  Bytes disk = Disk("a");
  ASSERT_EQ(disk.size(), 206u * kBlockSize);
  for (int32_t n : {5, 100, 204}) EXPECT_EQ(BlockOnDisk(disk, n), Bytes(kBlockSize, 0)) << n;
  EXPECT_TRUE(Fatal().empty());
}

// Blocks appended inside the allowed room and not yet written: the file
// reads as zeros up to any block written behind them, and a routine that
// reads the file itself first gets the length the appends left to the writes.
TEST_F(BufferTest, AppendedBlocksGetTheirLengthFromAWriteOrASettle) {
  CacheFile* f = Open("a", NumberedFile(4));
  ASSERT_TRUE(FileHasRoom(f, 4, 10));
  BlockBuffer* b[3] = {};
  for (int32_t i = 0; i < 3; i++) ASSERT_TRUE(AppendBlock(f, 5 + i, &b[i]));
  EXPECT_EQ(Disk("a").size(), 6u * kBlockSize);
  b[1]->data[0] = 0x66;
  ASSERT_TRUE(WriteBlock(b[1]));  // block 6 first, block 5 still in the cache
  Bytes disk = Disk("a");
  ASSERT_EQ(disk.size(), 8u * kBlockSize);
  EXPECT_EQ(BlockOnDisk(disk, 5), Bytes(kBlockSize, 0));
  EXPECT_EQ(BlockOnDisk(disk, 6)[kBlockHeaderSize], 0x66);
  uint32_t length = 0;
  ASSERT_EQ(FileLengthWithAppends(f, &length), 0);
  EXPECT_EQ(length, 9u * kBlockSize);  // block 7 is still to come

  OSFaults faults{};
  faults.handle = f->handle;
  OSSetFaults(&faults);
  ASSERT_TRUE(SettleFileLength(f));
  EXPECT_EQ(Disk("a").size(), 9u * kBlockSize);
  ASSERT_TRUE(SettleFileLength(f));  // nothing left to settle
  EXPECT_EQ(faults.calls[kOSFaultSetEOF], 1u);
  EXPECT_EQ(faults.calls[kOSFaultWrite], 0u);
  OSSetFaults(nullptr);
  EXPECT_TRUE(Fatal().empty());
}

// Where the file layer refuses to grow the file past a size, the answer is
// the exact probe's for every length a growing file asks for, however far
// the step ahead would reach.
TEST_F(BufferTest, RoomIsRefusedExactlyWhereTheFileLayerRefusesIt) {
  for (int32_t limit : {5, 10, 25, 40, 60}) {
    SCOPED_TRACE(limit);
    CacheFile* f = Open("a" + std::to_string(limit), NumberedFile(4));
    OSFaults faults{};
    faults.handle = f->handle;
    faults.limit[kOSFaultSetEOF] = static_cast<uint32_t>(limit + 2) * kBlockSize;
    OSSetFaults(&faults);
    for (int32_t last = 5; last <= 70; last++) EXPECT_EQ(FileHasRoom(f, 4, last), last <= limit) << last;
    EXPECT_TRUE(FileHasRoom(f, 4, limit));  // still allowed after the refusals
    // Room made on the disk since: asked again, and found.
    faults.limit[kOSFaultSetEOF] = static_cast<uint32_t>(limit + 40 + 2) * kBlockSize;
    EXPECT_TRUE(FileHasRoom(f, 4, limit + 20));
    EXPECT_FALSE(FileHasRoom(f, 4, limit + 41));
    OSSetFaults(nullptr);
    EXPECT_EQ(Disk("a" + std::to_string(limit)).size(), 6u * kBlockSize);
  }
  EXPECT_TRUE(Fatal().empty());
}

// The remembered room is given up whenever it may no longer hold: here the
// disk fills after the file was let grow (a limit installed afterwards).
// Kept, it would answer for room the layer now refuses.
TEST_F(BufferTest, RoomIsForgottenWhenTheFileIsCutDiscardedOrRefused) {
  enum Event { kKept, kCut, kDiscarded, kAppendRefused, kProbeRefused };
  for (Event event : {kKept, kCut, kDiscarded, kAppendRefused, kProbeRefused}) {
    SCOPED_TRACE(event);
    CacheFile* f = Open("a" + std::to_string(event), NumberedFile(6));
    ASSERT_TRUE(FileHasRoom(f, 6, 40));
    OSFaults faults{};
    faults.handle = f->handle;
    faults.limit[kOSFaultSetEOF] = 12 * kBlockSize;  // blocks up to 10
    OSSetFaults(&faults);
    switch (event) {
      case kKept:
        break;
      case kCut:
        EXPECT_EQ(CutFile(f, 4), 0);
        EXPECT_EQ(Disk("a" + std::to_string(event)).size(), 6u * kBlockSize);
        break;
      case kDiscarded:
        DiscardFileBlocks(f);
        break;
      case kAppendRefused:  // beyond the allowed room, the append asks the layer
        EXPECT_FALSE(AppendBlock(f, f->room.allowed + 1, nullptr));
        break;
      case kProbeRefused:
        EXPECT_FALSE(CanGrowFile(f, 6, 11));
        break;
    }
    EXPECT_EQ(FileHasRoom(f, 6, 20), event == kKept);
    EXPECT_TRUE(FileHasRoom(f, 6, 10));
    OSSetFaults(nullptr);
  }
  EXPECT_TRUE(Fatal().empty());
}

TEST_F(BufferTest, DamagedFreeChainOrCountStopsAllocation) {
  struct Case {
    int32_t freeHead;
    int32_t last;
    int16_t error;  // 0: refused without a report
  };
  for (Case c : {Case{99, 3, kFatalReadFailed}, Case{1, 3, 0}, Case{-4, 3, kFatalBlockZero},
                 Case{0, 1, 0}, Case{0, -9, 0}}) {
    SCOPED_TRACE(testing::Message() << c.freeHead << " " << c.last);
    FatalLog::Install();
    Bytes file = NumberedFile(3);
    Bytes root = BlockImage(1, c.freeHead, c.last, 1, {0x00, 0x04, 0, 0, 0, 2, 0xC0});
    std::copy(root.begin(), root.end(), file.begin() + 2 * kBlockSize);
    std::string name = "d" + std::to_string(c.freeHead) + "_" + std::to_string(c.last);
    CacheFile* f = Open(name, file);
    EXPECT_EQ(AllocBlock(f, nullptr), nullptr);
    if (c.error) {
      EXPECT_THAT(Fatal(), ElementsAre(c.error));
    } else {
      EXPECT_TRUE(Fatal().empty());
    }
    FlushAllBlocks();
    EXPECT_EQ(Disk(name), file);
  }
}

}  // namespace
}  // namespace qbcache
