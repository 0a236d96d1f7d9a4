// The buffers: lookup through the two most recent buffers and the hash
// table, LRU replacement, the dirty list and write-behind, block reads
// (format 3, or format 2 converted), block allocation, the free chain, and
// the growth probe with the room it remembers.
//
// Every routine that reads, writes or allocates returns at once after a fatal
// report (cache/fatal.h); a buffer whose read failed is dropped before the
// report, a buffer whose write failed stays dirty.
#include <string.h>

#include "cache/cache_internal.h"
#include "common/qb_assert.h"

namespace {
// Highest block numbers whose file offset fits in 32 bits.
const int32_t kLastAddressable3 = (int32_t)(0xFFFFFFFFu / kBlockSize) - 2;
const int32_t kLastAddressable2 = (int32_t)(0xFFFFFFFFu / kOldBlockSize) - 1;

// What the engine derived from the buffer's bytes is stale from now on.
void ForgetDerived(BlockBuffer* b) { memset(b->derived, 0, 2); }

bool IsDirty(const BlockBuffer* b) { return b->dirtyPrev != kBufferClean; }

bool ReadOnly(const CacheFile* f) { return (f->flags & kFileReadOnly) != 0; }

BlockBuffer** ChainFor(const CacheFile* file, int32_t n) {
  uintptr_t key = reinterpret_cast<uintptr_t>(file) + (uintptr_t)(uint32_t)n;
  return &gCache.hashTable[key & (gCache.hashChains - 1)];
}

void HashInsert(BlockBuffer* b) {
  BlockBuffer** head = ChainFor(b->file, b->blockNumber);
  b->hashNext = *head;
  *head = b;
}

void HashRemove(BlockBuffer* b) {
  for (BlockBuffer** link = ChainFor(b->file, b->blockNumber); *link; link = &(*link)->hashNext) {
    if (*link == b) {
      *link = b->hashNext;
      break;
    }
  }
  b->hashNext = nullptr;
}

void LruUnlink(BlockBuffer* b) {
  if (b->prev) b->prev->next = b->next; else gCache.lruHead = b->next;
  if (b->next) b->next->prev = b->prev; else gCache.lruTail = b->prev;
  b->next = b->prev = nullptr;
}

void LruPushTail(BlockBuffer* b) {
  b->next = nullptr;
  b->prev = gCache.lruTail;
  if (gCache.lruTail) gCache.lruTail->next = b; else gCache.lruHead = b;
  gCache.lruTail = b;
}

// Counts a lookup that hands the buffer out.
inline BlockBuffer* HandOut(BlockBuffer* b) {
  if (++gCache.lookups == 0) gCache.lookups = 1;
  b->lastUse = gCache.lookups;
  return b;
}

void LruPushHead(BlockBuffer* b) {
  b->prev = nullptr;
  b->next = gCache.lruHead;
  if (gCache.lruHead) gCache.lruHead->prev = b; else gCache.lruTail = b;
  gCache.lruHead = b;
}

void DirtyAppend(BlockBuffer* b) {
  // Appending a buffer that is on the list already would cut the list.
  QB_ASSERT(!IsDirty(b) && b->file != nullptr && !ReadOnly(b->file));
  b->dirtyPrev = gCache.dirtyTail;
  b->dirtyNext = nullptr;
  if (gCache.dirtyTail) gCache.dirtyTail->dirtyNext = b; else gCache.dirtyHead = b;
  gCache.dirtyTail = b;
}

void DirtyRemove(BlockBuffer* b) {
  if (!IsDirty(b)) return;
  if (b->dirtyPrev) b->dirtyPrev->dirtyNext = b->dirtyNext; else gCache.dirtyHead = b->dirtyNext;
  if (b->dirtyNext) b->dirtyNext->dirtyPrev = b->dirtyPrev; else gCache.dirtyTail = b->dirtyPrev;
  b->dirtyPrev = kBufferClean;
  b->dirtyNext = nullptr;
}

// Before a size change: a file with a journal record has its journal ready
// (false after the fatal report of a journal that could not be written).
bool Resizable(CacheFile* file, uint32_t length) {
  return !file->journal || JournalBeforeResize(file, length);
}

bool Holds(const BlockBuffer* b, const CacheFile* file, int32_t n) {
  return b && b->file == file && b->blockNumber == n;
}

// Before a buffer is taken: with no free buffer, the LRU tail is written if
// dirty and dropped.
bool MakeRoom() {
  if (!FreeListEmpty() || !gCache.lruTail) return true;
  BlockBuffer* tail = gCache.lruTail;
  if (IsDirty(tail) && !WriteBlock(tail)) return false;
  DropBuffer(tail);
  return true;
}

// Blocks a flush or a write-behind writes with one call of the file layer at most.
const uint32_t kWriteRunBlocks = 16;
uint32_t CollectRun(BlockBuffer* b, bool oneFile, BlockBuffer** run);
bool WriteRun(BlockBuffer** run, uint32_t count, uint8_t* staging);

// The memory a run is gathered in, shared by every writer of runs: the
// engine runs on one thread and a run is written before another begins.
uint8_t* RunStaging() {
  static uint8_t staging[kWriteRunBlocks * kBlockSize];
  return staging;
}

// After a buffer is filled: keeps the next victim clean. The victim goes
// with the run of dirty buffers that hold the blocks after it, as a flush
// would write them: a file written in key order leaves its blocks dirty in
// the order of their numbers, and one call writes what would be many.
bool WriteBehind() {
  BlockBuffer* tail = gCache.lruTail;
  if (!FreeListEmpty() || !tail || !IsDirty(tail)) return true;
  BlockBuffer* run[kWriteRunBlocks];
  return WriteRun(run, CollectRun(tail, false, run), RunStaging());
}

void DecodeHeader(BlockBuffer* b) {
  const uint8_t* h = b->data - kBlockHeaderSize;
  b->level = (int16_t)GetBE16(h);
  b->prevBlock = (int32_t)GetBE32(h + 2);
  b->nextBlock = (int32_t)GetBE32(h + 6);
  b->firstRecord = (int16_t)GetBE16(h + 10);
  b->dataLength = (int16_t)GetBE16(h + 12);
}

void EncodeHeader(BlockBuffer* b) {
  uint8_t* h = b->data - kBlockHeaderSize;
  PutBE16(h, (uint16_t)b->level);
  PutBE32(h + 2, (uint32_t)b->prevBlock);
  PutBE32(h + 6, (uint32_t)b->nextBlock);
  PutBE16(h + 10, (uint16_t)b->firstRecord);
  PutBE16(h + 12, (uint16_t)b->dataLength);
}

// Reads block n into the buffer's block memory: 0, or the fatal error number
// (a short read, also one past the end of the file, is a failed read).
int16_t ReadInto(BlockBuffer* b, CacheFile* file, int32_t n) {
  uint8_t* block = b->data - kBlockHeaderSize;
  if (file->flags & kFileFormat2) {
    uint8_t* scratch = static_cast<uint8_t*>(MemAlloc(kOldBlockSize));
    if (!scratch) return kFatalNoReadBuffer;
    uint32_t count = kOldBlockSize;
    OSErr err = OSRead(file->handle, scratch, &count, (uint32_t)(n - 1) * kOldBlockSize);
    bool ok = err == 0 && count == kOldBlockSize;
    if (ok) ConvertOldBlock(scratch, block);
    MemFree(scratch);
    return ok ? 0 : kFatalReadFailed;
  }
  uint32_t count = kBlockSize;
  OSErr err = OSRead(file->handle, block, &count, (uint32_t)(n + 1) * kBlockSize);
  return err == 0 && count == kBlockSize ? 0 : kFatalReadFailed;
}

// Writes `count` encoded blocks from `bytes` in the place of block `first`
// on: false after the fatal report of a failed write. Appended blocks the
// write reaches no longer wait for their size change.
bool WriteBlocksAt(CacheFile* file, int32_t first, const uint8_t* bytes, uint32_t count) {
  if (OSWrite(file->handle, bytes, count * kBlockSize, (uint32_t)(first + 1) * kBlockSize) != 0) {
    FatalEngineError(file, 0, kFatalWriteFailed);
    return false;
  }
  if (first + (int32_t)count - 1 >= file->unwrittenEnd) file->unwrittenEnd = 0;
  return true;
}
}  // namespace

bool WriteBlock(BlockBuffer* b) {
  if (EngineHalted()) return false;
  QB_ASSERT(b->file != nullptr && b->blockNumber > 0);  // only a buffer that holds a block is written
  CacheFile* file = b->file;
  if (ReadOnly(file) || (file->flags & kFileFormat2)) return true;  // never written
  if (file->journal && !JournalBeforeWrite(file, b->blockNumber)) return false;
  EncodeHeader(b);
  return WriteBlocksAt(file, b->blockNumber, b->data - kBlockHeaderSize, 1);
}

BlockBuffer* TakeFreeBuffer(CacheFile* file, int32_t n) {
  BlockBuffer* b = FreeListTake();
  if (!b) return nullptr;
  QB_ASSERT(b->file == nullptr && b->blockNumber == 0);
  b->file = file;
  b->blockNumber = n;
  ForgetDerived(b);
  b->dirtyPrev = kBufferClean;
  b->dirtyNext = nullptr;
  LruPushHead(b);
  HashInsert(b);
  return b;
}

namespace {
// FindCachedBlock, inline in GetBlock: a hit there costs one call.
inline BlockBuffer* FindCached(CacheFile* file, int32_t n) {
  BlockBuffer* head = gCache.lruHead;
  if (!head) return nullptr;  // no buffer cached, or no pool (and no hash table)
  for (BlockBuffer* b = *ChainFor(file, n); b; b = b->hashNext) {
    if (b->blockNumber == n && b->file == file) {
      // Every buffer in a chain is on the LRU list. The two most recently
      // used keep their order.
      if (b != head && b != head->next) {
        LruUnlink(b);
        LruPushHead(b);
      }
      return HandOut(b);
    }
  }
  return nullptr;
}
}  // namespace

extern "C" BlockBuffer* FindCachedBlock(CacheFile* file, int32_t n) { return FindCached(file, n); }

extern "C" const BlockBuffer* PeekCachedBlock(const CacheFile* file, int32_t n) {
  if (!gCache.lruHead) return nullptr;
  for (BlockBuffer* b = *ChainFor(file, n); b; b = b->hashNext) {
    if (Holds(b, file, n)) return b;
  }
  return nullptr;
}

namespace {

// The cached buffer of block n, left where it is in LRU order.
bool IsCached(const CacheFile* file, int32_t n) {
  for (BlockBuffer* b = *ChainFor(file, n); b; b = b->hashNext) {
    if (Holds(b, file, n)) return true;
  }
  return false;
}

// Whether a read-ahead may take the buffer of a cached block: clean, and not
// handed out for at least as many lookups as the pool has buffers, so that
// no buffer a caller may still hold goes (or read ahead and never reached).
bool MayTakeForReadAhead(const BlockBuffer* b) {
  if (IsDirty(b)) return false;
  return b->lastUse == 0 || gCache.lookups - b->lastUse >= (uint32_t)gCache.count;
}

// A buffer for block n of a miss, room made first (the LRU tail written and
// dropped when nothing is free); null after a fatal report (`none`, when no
// buffer is to be had).
BlockBuffer* TakeBufferForMiss(CacheFile* file, int32_t n, int16_t none) {
  if (!MakeRoom()) return nullptr;
  BlockBuffer* b = TakeFreeBuffer(file, n);
  if (!b) FatalEngineError(file, 0, none);
  return b;
}

// A free buffer for block n of a read-ahead, put at the least recently used end.
BlockBuffer* TakeBufferBehind(CacheFile* file, int32_t n) {
  BlockBuffer* b = TakeFreeBuffer(file, n);
  if (!b) return nullptr;
  LruUnlink(b);
  LruPushTail(b);
  b->lastUse = 0;
  return b;
}

}  // namespace

extern "C" BlockBuffer* GetBlockAhead(CacheFile* file, int32_t n) {
  if (EngineHalted() || (file->flags & kFileFormat2) || n <= 0 || n > kLastAddressable3 - kReadAheadBlocks) {
    return GetBlock(file, n);
  }
  if (BlockBuffer* hit = FindCachedBlock(file, n)) return hit;
  BlockBuffer* b = TakeBufferForMiss(file, n, kFatalNoReadBuffer);
  if (!b) return nullptr;
  BlockBuffer* ahead[kReadAheadBlocks];
  uint8_t* pieces[kReadAheadBlocks];
  ahead[0] = b;
  uint32_t count = 1;
  // Free buffers first, then the buffers at the tail as they were before
  // this read, from the least recently used on; never those taken for it.
  int32_t free = gCache.freeCount - kSpareBuffers;
  BlockBuffer* victim = gCache.lruTail;
  while (count < kReadAheadBlocks && !IsCached(file, n + (int32_t)count)) {
    if (free > 0) {
      --free;
    } else {
      if (!victim || victim == b || !MayTakeForReadAhead(victim)) break;
      BlockBuffer* older = victim;
      victim = victim->prev;
      DropBuffer(older);
    }
    BlockBuffer* next = TakeBufferBehind(file, n + (int32_t)count);
    if (!next) break;
    ahead[count++] = next;
  }
  for (uint32_t i = 0; i < count; ++i) pieces[i] = ahead[i]->data - kBlockHeaderSize;
  uint32_t arrived = 0;
  if (count == 1) {
    arrived = ReadInto(b, file, n) == 0 ? 1 : 0;
  } else {
    (void)OSReadPieces(file->handle, pieces, count, kBlockSize, (uint32_t)(n + 1) * kBlockSize, &arrived);
  }
  // Blocks behind the end of the file, or behind a failure, are not cached.
  for (uint32_t i = count; i-- > (arrived > 0 ? arrived : 1);) DropBuffer(ahead[i]);
  if (arrived == 0) {
    DropBuffer(b);  // never handed out with what a failed read left in it
    FatalEngineError(file, 0, kFatalReadFailed);
    return nullptr;
  }
  for (uint32_t i = 0; i < arrived; ++i) DecodeHeader(ahead[i]);
  if (!WriteBehind()) return nullptr;
  return HandOut(b);
}

namespace {
// GetBlock past its hit: block n of the file, not cached, read into a buffer.
__attribute__((noinline)) BlockBuffer* ReadMissedBlock(CacheFile* file, int32_t n) {
  BlockBuffer* b = TakeBufferForMiss(file, n, kFatalNoReadBuffer);
  if (!b) return nullptr;
  if (int16_t failure = ReadInto(b, file, n)) {
    DropBuffer(b);  // never handed out with what a failed read left in it
    FatalEngineError(file, 0, failure);
    return nullptr;
  }
  DecodeHeader(b);
  if (!WriteBehind()) return nullptr;
  return HandOut(b);
}

// GetBlock with every check in its order, for a number the short path leaves.
__attribute__((noinline)) BlockBuffer* GetBlockChecked(CacheFile* file, int32_t n) {
  if (EngineHalted()) return nullptr;
  if (n <= 0) {
    FatalEngineError(file, 0, kFatalBlockZero);
    return nullptr;
  }
  if (n > ((file->flags & kFileFormat2) ? kLastAddressable2 : kLastAddressable3)) {
    FatalEngineError(file, 0, kFatalReadFailed);  // lies past the end of any file
    return nullptr;
  }
  if (BlockBuffer* hit = FindCached(file, n)) return hit;
  return ReadMissedBlock(file, n);
}
}  // namespace

extern "C" BlockBuffer* GetBlock(CacheFile* file, int32_t n) {
  // Any number this far is addressable in both layouts (format 2 reaches
  // further); the hit then costs no more than the hash chain.
  static_assert(kLastAddressable3 <= kLastAddressable2, "format 3 addresses fewer blocks");
  if (n > 0 && n <= kLastAddressable3 && !EngineHalted()) {
    if (BlockBuffer* hit = FindCached(file, n)) return hit;
    return ReadMissedBlock(file, n);
  }
  return GetBlockChecked(file, n);
}

extern "C" void MarkBlockLinksDirty(BlockBuffer* b) {
  if (!b || !b->file || IsDirty(b) || ReadOnly(b->file)) return;
  DirtyAppend(b);
  b->file->flags |= kFileDirty;
}

extern "C" void MarkBlockDirty(BlockBuffer* b) {
  if (!b) return;
  ForgetDerived(b);  // the data changed: on every call, also when already dirty
  MarkBlockLinksDirty(b);
}

extern "C" void DropBuffer(BlockBuffer* b) {
  if (!b || !b->file) return;
  LruUnlink(b);
  HashRemove(b);
  DirtyRemove(b);
  b->file = nullptr;
  b->blockNumber = 0;
  FreeListPut(b);
}

namespace {

// The run a flush writes from dirty buffer b on: b and the buffers after it
// on the dirty list that hold the next blocks of b's file, one after the
// other. With oneFile, buffers of other files in between are passed over
// (the flush of one file leaves them).
uint32_t CollectRun(BlockBuffer* b, bool oneFile, BlockBuffer** run) {
  run[0] = b;
  uint32_t count = 1;
  for (BlockBuffer* next = b->dirtyNext; next && count < kWriteRunBlocks; next = next->dirtyNext) {
    if (next->file != b->file) {
      if (oneFile) continue;
      break;
    }
    if (next->blockNumber != run[count - 1]->blockNumber + 1) break;
    run[count++] = next;
  }
  return count;
}

// Writes a run and takes it off the dirty list: the bytes and their order
// are those of writing the buffers one by one, in one call of the file
// layer. Every copy the journal needs is taken before anything of the run
// is written. Without staging memory the buffers go one by one.
bool WriteRun(BlockBuffer** run, uint32_t count, uint8_t* staging) {
  CacheFile* file = run[0]->file;
  if (count == 1 || staging == nullptr || ReadOnly(file) || (file->flags & kFileFormat2)) {
    for (uint32_t i = 0; i < count; ++i) {
      if (!WriteBlock(run[i])) return false;
      DirtyRemove(run[i]);
    }
    return true;
  }
  if (EngineHalted()) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (file->journal && !JournalBeforeWrite(file, run[i]->blockNumber)) return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    EncodeHeader(run[i]);
    memcpy(staging + i * kBlockSize, run[i]->data - kBlockHeaderSize, kBlockSize);
  }
  if (!WriteBlocksAt(file, run[0]->blockNumber, staging, count)) return false;
  for (uint32_t i = 0; i < count; ++i) DirtyRemove(run[i]);
  return true;
}

}  // namespace

extern "C" void FlushAllBlocks(void) {
  uint8_t* staging = RunStaging();
  BlockBuffer* run[kWriteRunBlocks];
  while (BlockBuffer* b = gCache.dirtyHead) {
    if (!WriteRun(run, CollectRun(b, false, run), staging)) break;
  }
}

extern "C" void FlushFileBlocks(CacheFile* file) {
  uint8_t* staging = RunStaging();
  BlockBuffer* run[kWriteRunBlocks];
  BlockBuffer* kept = nullptr;  // the last buffer passed over: the walk goes on behind it
  for (BlockBuffer* b = gCache.dirtyHead; b;) {
    if (b->file != file) {
      kept = b;
      b = b->dirtyNext;
      continue;
    }
    if (!WriteRun(run, CollectRun(b, true, run), staging)) break;
    b = kept ? kept->dirtyNext : gCache.dirtyHead;
  }
}

extern "C" bool IdleFlushStep(void) {
  BlockBuffer* b = gCache.dirtyHead;
  if (!b || !WriteBlock(b)) return false;
  DirtyRemove(b);
  return true;
}

extern "C" void DiscardFileBlocks(CacheFile* file) {
  for (BlockBuffer* b = gCache.lruHead; b;) {
    BlockBuffer* older = b->next;
    if (b->file == file) DropBuffer(b);
    b = older;
  }
  file->room = GrowthRoom{};
  file->unwrittenEnd = 0;
}

extern "C" bool AppendBlock(CacheFile* file, int32_t n, BlockBuffer** out) {
  if (EngineHalted() || ReadOnly(file) || n <= 0 || n > kMaxBlockNumber) return false;
  // A damaged file may claim fewer blocks than it has; the new block replaces
  // whatever was cached under its number.
  if (BlockBuffer* stale = FindCachedBlock(file, n)) DropBuffer(stale);
  BlockBuffer* b = TakeBufferForMiss(file, n, kFatalNoNewBuffer);
  if (!b) return false;
  b->level = 0;
  b->prevBlock = b->nextBlock = 0;
  b->firstRecord = b->dataLength = 0;
  memset(b->data - kBlockHeaderSize, 0, kBlockSize);
  if (n <= file->room.allowed) {
    // The layer let the file reach this length already; the block is dirty
    // from here on and goes to the file before any commit, so its write
    // makes the length. Blocks between the end and it read as zeros then,
    // as after the size change.
    if (n > file->unwrittenEnd) file->unwrittenEnd = n;
  } else {
    if (!Resizable(file, (uint32_t)(n + 2) * kBlockSize)) {
      DropBuffer(b);
      return false;
    }
    if (OSSetEOF(file->handle, (uint32_t)(n + 2) * kBlockSize) != 0) {
      file->room.allowed = 0;
      DropBuffer(b);
      return false;
    }
  }
  if (!WriteBehind()) return false;
  MarkBlockDirty(b);
  HandOut(b);  // as a block looked up: read-ahead spares it as long
  if (out) *out = b;
  return true;
}

extern "C" OSErr FileLengthWithAppends(CacheFile* file, uint32_t* length) {
  OSErr err = OSGetEOF(file->handle, length);
  if (err != 0) return err;
  uint32_t appended = file->unwrittenEnd > 0 ? (uint32_t)(file->unwrittenEnd + 2) * kBlockSize : 0;
  if (appended > *length) *length = appended;
  return 0;
}

extern "C" bool SettleFileLength(CacheFile* file) {
  if (EngineHalted()) return false;
  if (file->unwrittenEnd <= 0 || ReadOnly(file)) return true;
  uint32_t now = 0;
  uint32_t length = (uint32_t)(file->unwrittenEnd + 2) * kBlockSize;
  if (OSGetEOF(file->handle, &now) == 0 && now >= length) {
    file->unwrittenEnd = 0;
    return true;
  }
  if (!Resizable(file, length)) return false;
  if (OSSetEOF(file->handle, length) != 0) {
    FatalEngineError(file, 0, kFatalWriteFailed);
    return false;
  }
  file->unwrittenEnd = 0;
  return true;
}

extern "C" bool CanGrowFile(CacheFile* file, int32_t current, int32_t last) {
  if (EngineHalted() || ReadOnly(file) || current <= 0 || last > kMaxBlockNumber) return false;
  if (last <= current) return true;
  if (!Resizable(file, (uint32_t)(last + 2) * kBlockSize) ||
      !Resizable(file, (uint32_t)(current + 2) * kBlockSize)) {
    return false;
  }
  if (OSSetEOF(file->handle, (uint32_t)(last + 2) * kBlockSize) != 0) {
    file->room.allowed = 0;
    return false;
  }
  if (OSSetEOF(file->handle, (uint32_t)(current + 2) * kBlockSize) != 0) {
    file->room.allowed = 0;
    FatalEngineError(file, 0, kFatalWriteFailed);  // the file is left longer than its blocks
    return false;
  }
  return true;
}

// How far past the length asked a probe beyond the allowed room reaches: an
// eighth of the file, at least 16 and at most 256 blocks. A growing file asks
// the file layer once per 16 to 256 new blocks, and the length it has for a
// moment stays small.
static int32_t GrowthStep(int32_t current) {
  int32_t step = current / 8;
  return step < 16 ? 16 : step > 256 ? 256 : step;
}

extern "C" bool FileHasRoom(CacheFile* file, int32_t current, int32_t last) {
  if (EngineHalted() || ReadOnly(file) || current <= 0 || last > kMaxBlockNumber) return false;
  GrowthRoom* room = &file->room;
  if (last <= current || last <= room->allowed) return true;
  // Near a size the layer refused, the step stops short of it: a file kept
  // full asks once per check, as it would without the step.
  int32_t ahead = last + GrowthStep(current);
  if (ahead > kMaxBlockNumber) ahead = kMaxBlockNumber;
  if (room->refused != 0 && ahead >= room->refused) ahead = room->refused - 1;
  if (ahead > last) {
    if (CanGrowFile(file, current, ahead)) {
      room->allowed = ahead;
      return true;
    }
    if (EngineHalted()) return false;
    room->refused = ahead;
  }
  if (!CanGrowFile(file, current, last)) return false;
  room->allowed = last;
  if (room->refused != 0 && last >= room->refused) room->refused = 0;  // room was made since
  return true;
}

extern "C" OSErr CutFile(CacheFile* file, int32_t last) {
  file->room = GrowthRoom{};
  file->unwrittenEnd = 0;
  if (EngineHalted() || !Resizable(file, (uint32_t)(last + 2) * kBlockSize)) return OSErrBusy;
  return OSSetEOF(file->handle, (uint32_t)(last + 2) * kBlockSize);
}

extern "C" BlockBuffer* AllocBlock(CacheFile* file, int32_t* n) {
  if (EngineHalted() || ReadOnly(file)) return nullptr;
  BlockBuffer* root = GetBlock(file, 1);
  if (!root) return nullptr;
  BlockBuffer* taken = nullptr;
  int32_t number;
  if (root->prevBlock != 0) {
    number = root->prevBlock;
    if (number == 1) return nullptr;  // a damaged chain naming the root: nothing to take
    taken = GetBlock(file, number);
    if (!taken) return nullptr;
    root->prevBlock = taken->prevBlock;
  } else {
    int32_t last = root->nextBlock;
    // Block 1 and 2 always exist; a smaller count is damage, and appending
    // over them would wipe them.
    if (last > kMaxBlockNumber - 1 || last < 2) return nullptr;
    if (!AppendBlock(file, last + 1, &taken)) return nullptr;
    root->nextBlock = last + 1;
    number = last + 1;
  }
  MarkBlockLinksDirty(root);
  if (n) *n = number;
  return taken;
}

extern "C" void FreeBlock(CacheFile* file, int32_t n) {
  if (EngineHalted() || ReadOnly(file) || n == 1) return;  // the root is never freed
  BlockBuffer* root = GetBlock(file, 1);
  if (!root) return;
  BlockBuffer* freed = GetBlock(file, n);
  if (!freed) return;
  int32_t p = freed->prevBlock;
  int32_t q = freed->nextBlock;
  if (p != 0) {
    BlockBuffer* before = GetBlock(file, p);
    if (!before) return;
    before->nextBlock = q;
    MarkBlockLinksDirty(before);
  }
  if (q != 0) {
    BlockBuffer* after = GetBlock(file, q);
    if (!after) return;
    after->prevBlock = p;
    MarkBlockLinksDirty(after);
  }
  freed->level = -1;
  freed->prevBlock = root->prevBlock;
  freed->nextBlock = 0;
  freed->firstRecord = 0;
  freed->dataLength = 0;
  root->prevBlock = n;
  MarkBlockDirty(freed);
  MarkBlockLinksDirty(root);
}

extern "C" void SwapBlockNumbers(BlockBuffer* a, BlockBuffer* b) {
  if (!a || !b || a == b || !a->file || !b->file) return;
  HashRemove(a);
  HashRemove(b);
  int32_t n = a->blockNumber;
  a->blockNumber = b->blockNumber;
  b->blockNumber = n;
  HashInsert(a);
  HashInsert(b);
}

