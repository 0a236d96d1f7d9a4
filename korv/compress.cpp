// Compression: moves the highest used blocks of a file down into its lowest
// free blocks, empties the free chain and cuts the file behind the last used
// block. Also run at the end of a verification.
//
// Free map: one bit per block number in 16-bit words, block n at bit n % 16
// of word n / 16; a set bit marks a block named by the free chain. Sized by
// words, N / 16 + 1 of them, so the word of block N is always inside it.
//
// A move renumbers a buffer (SwapBlockNumbers) and copies nothing: the
// content of block H stays at the same offsets under number L. Cursor
// positions in H therefore follow it to L and stay exact. Cursors that named
// a free block (stale after a deletion) are put back at the start of their
// level before anything moves, so that none is left naming a block the cut
// removes.
//
// Damage changes nothing or stops early without loss: a free chain that
// names block 1 or 2, leaves 1..N or loops gives 2 before any change; a
// file whose length is not (N + 2) * 1024 (blocks the root does not count,
// or missing ones) gives 2 before any change; a block to be moved that is
// free, on a wrong level, badly linked or without an index item naming it
// stays where it is, the free chain is rebuilt below it and 2 is answered.
#include "korv/korv_internal.h"
#include "korv/progress.h"
#include "korv/tree/tree.h"

namespace {

enum { kTextFreeChain = 8, kTextMoving = 7 };

struct FreeMap {
  uint16_t* words;
};

bool IsFree(const FreeMap& map, int32_t n) { return ((map.words[n >> 4] >> (n & 15)) & 1) != 0; }
void MarkFree(FreeMap& map, int32_t n) { map.words[n >> 4] = (uint16_t)(map.words[n >> 4] | (1u << (n & 15))); }

// One step of the move loop's scan: low to the next free block above (or to
// high), then high to the next used block below (or to low).
void Advance(const FreeMap& map, int32_t* low, int32_t* high) {
  ++*low;
  while (*low < *high && !IsFree(map, *low)) ++*low;
  if (*low < *high) {
    --*high;
    while (*low < *high && IsFree(map, *high)) --*high;
  }
}

int32_t CountMoves(const FreeMap& map, int32_t low, int32_t high) {
  int32_t moves = 0;
  while (low < high) {
    ++moves;
    Advance(map, &low, &high);
  }
  return moves;
}

template <typename Visit>
void ForEachCursor(FileRec* file, Visit visit) {
  // At most count steps: a chain never holds a slot twice.
  int16_t id = file->cursorChain;
  for (int32_t steps = 0; id != 0 && steps < gKorv.count; steps++) {
    PtrSlot* slot = SlotFor(id);
    if (!slot) return;
    visit(slot);
    id = slot->nextId;
  }
}

void ResetStaleCursors(FileRec* file, const FreeMap& map, int32_t last) {
  auto stale = [&](int32_t n) { return n < 1 || n > last || IsFree(map, n); };
  ForEachCursor(file, [&](PtrSlot* slot) {
    if (stale(slot->baseBlock)) {
      // The level itself is gone: the cursor goes back to the top level.
      slot->baseBlock = 1;
      slot->baseOffset = 1;
      slot->currentBlock = 2;
      slot->currentOffset = 1;
      slot->nextOffset = 1;
    } else if (stale(slot->currentBlock)) {
      slot->currentBlock = slot->baseBlock;
      slot->currentOffset = slot->baseOffset;
      slot->nextOffset = slot->baseOffset;
    } else {
      return;
    }
    ForgetCachedKey(slot);
    slot->itemKind = kItemNone;
  });
}

void FollowMove(FileRec* file, int32_t from, int32_t to) {
  ForEachCursor(file, [&](PtrSlot* slot) {
    if (slot->baseBlock == from) slot->baseBlock = to;
    if (slot->currentBlock == from) slot->currentBlock = to;
  });
}

enum MoveResult { kMoveDone, kMoveRefused, kMoveStopped };

// A level link of block h that a move may follow: none, or a block other
// than the root and h itself, inside the file.
bool LinkInRange(int32_t n, int32_t h, int32_t last) { return n == 0 || (n >= 2 && n <= last && n != h); }

// Moves block h into free block l.
MoveResult MoveBlock(FileRec* file, int32_t h, int32_t l, int16_t rootLevel, int32_t last) {
  BlockBuffer* hb = GetBlock(file, h);
  if (!hb) return kMoveStopped;
  if (hb->level < 0 || hb->level >= rootLevel) return kMoveRefused;
  int32_t p = hb->prevBlock;
  int32_t q = hb->nextBlock;
  if (!LinkInRange(p, h, last) || !LinkInRange(q, h, last)) return kMoveRefused;
  if (p != 0) {
    BlockBuffer* pb = GetBlock(file, p);
    if (!pb) return kMoveStopped;
    if (pb->nextBlock != h) return kMoveRefused;
  }
  if (q != 0) {
    BlockBuffer* qb = GetBlock(file, q);
    if (!qb) return kMoveStopped;
    if (qb->prevBlock != h) return kMoveRefused;
  }
  // The index item naming h one level up must exist and be a proper one
  // (four data bytes inside its block), or the moved block would be lost.
  ScanRecord sep;
  TreeResult found = TreeFindSeparator(file, h, &sep);
  if (found == TreeResult::kHalted) return kMoveStopped;
  if (found != TreeResult::kOk) return kMoveRefused;
  if (sep.kind != kKindRecord || sep.longData || sep.dataSize != 4 || sep.dataStart < 1 ||
      sep.dataStart + 3 > sep.buffer->dataLength) {
    return kMoveRefused;
  }
  PutBE32(sep.buffer->data + sep.dataStart - 1, (uint32_t)l);
  MarkBlockDirty(sep.buffer);

  if (p != 0) {
    BlockBuffer* pb = GetBlock(file, p);
    if (!pb) return kMoveStopped;
    pb->nextBlock = l;
    MarkBlockDirty(pb);
  }
  if (q != 0) {
    BlockBuffer* qb = GetBlock(file, q);
    if (!qb) return kMoveStopped;
    qb->prevBlock = l;
    MarkBlockDirty(qb);
  }
  hb = GetBlock(file, h);
  BlockBuffer* lb = hb ? GetBlock(file, l) : nullptr;
  if (!hb || !lb) return kMoveStopped;
  SwapBlockNumbers(hb, lb);
  MarkBlockDirty(hb);
  FollowMove(file, h, l);
  return kMoveDone;
}

struct Compression {
  FileRec* file;
  ProgressHandle progress;
  FreeMap map;
  int32_t last;      // N
  int16_t rootLevel;
};

// Reads the free chain into the map; 0, kKorvDamaged or kKorvErrHalted.
// *low receives the lowest free block.
int16_t ReadFreeChain(Compression& c, int32_t head, int32_t* low) {
  *low = c.last + 1;
  for (int32_t f = head; f != 0;) {
    if (f < 3 || f > c.last || IsFree(c.map, f)) return kKorvDamaged;
    if (f < *low) *low = f;
    MarkFree(c.map, f);
    ProgressStep(c.progress, 0);
    BlockBuffer* fb = GetBlock(c.file, f);
    if (!fb) return kKorvErrHalted;
    f = fb->prevBlock;
  }
  return 0;
}

// After a refused move into low: the free blocks from low up to high become
// the chain again, ascending (low at its end). Answers the new head, 0 when
// stopped by a fatal error.
int32_t RebuildFreeChain(Compression& c, int32_t low, int32_t high) {
  BlockBuffer* lb = GetBlock(c.file, low);
  if (!lb) return 0;
  lb->prevBlock = 0;
  MarkBlockDirty(lb);
  int32_t head = low;
  for (int32_t f = low + 1; f < high; f++) {
    if (!IsFree(c.map, f)) continue;
    BlockBuffer* fb = GetBlock(c.file, f);
    if (!fb) return 0;
    fb->prevBlock = head;
    MarkBlockDirty(fb);
    head = f;
  }
  return head;
}

int16_t Compress(Compression& c, int32_t head) {
  int32_t low = 0;
  ProgressSetRange(c.progress, 0);
  ProgressSetText(c.progress, kProgressPhase, kTextFreeChain);
  if (int16_t err = ReadFreeChain(c, head, &low)) return err;
  ResetStaleCursors(c.file, c.map, c.last);

  int32_t high = c.last;
  while (IsFree(c.map, high)) --high;  // stops at block 2 at the latest
  int32_t remaining = CountMoves(c.map, low, high) + 5;
  ProgressSetRange(c.progress, remaining);
  ProgressSetText(c.progress, kProgressPhase, kTextMoving);

  int16_t result = 0;
  int32_t newHead = 0;
  int32_t newLast = 0;
  for (;;) {
    if (low >= high) {
      newLast = low - 1;
      break;
    }
    MoveResult moved = MoveBlock(c.file, high, low, c.rootLevel, c.last);
    if (moved == kMoveStopped) return kKorvErrHalted;
    if (moved == kMoveRefused) {
      newHead = RebuildFreeChain(c, low, high);
      if (newHead == 0) return kKorvErrHalted;
      newLast = high;
      result = kKorvDamaged;
      break;
    }
    Advance(c.map, &low, &high);
    ProgressStep(c.progress, --remaining);
  }

  BlockBuffer* root = GetBlock(c.file, 1);
  if (!root) return kKorvErrHalted;
  root->prevBlock = newHead;
  root->nextBlock = newLast;
  MarkBlockDirty(root);
  for (int32_t n = newLast + 1; n <= c.last; n++) {
    if (BlockBuffer* gone = FindCachedBlock(c.file, n)) DropBuffer(gone);
  }
  ProgressStep(c.progress, 0);
  // The moved blocks reach the disk before the file is cut: until then the
  // only copy of a moved block's content on disk lies behind the cut.
  FlushFileBlocks(c.file);
  if (EngineHalted()) return kKorvErrHalted;
  CutFile(&c.file->cache, newLast);
  return result;
}

}  // namespace

int16_t CompressFile(FileRec* file, ProgressHandle progress) {
  if (EngineHalted()) return kKorvErrHalted;
  BlockBuffer* root = GetBlock(file, 1);
  if (!root) return kKorvErrHalted;
  int32_t head = root->prevBlock;
  Compression c = {file, progress, {nullptr}, root->nextBlock, root->level};
  if (head == 0) return 0;
  if (c.last < 2 || c.last > kMaxBlockNumber || c.rootLevel < 1) return kKorvDamaged;
  uint32_t length = 0;
  if (OSErr err = FileLengthWithAppends(&file->cache, &length)) return err;
  if (length != (uint32_t)(c.last + 2) * kBlockSize) return kKorvDamaged;

  c.map.words = static_cast<uint16_t*>(MemAlloc((uint32_t)((c.last >> 4) + 1) * sizeof(uint16_t)));
  if (!c.map.words) return 0;
  int16_t result = Compress(c, head);
  // Blocks were renumbered and the file cut: no kept enclosing path holds.
  ForgetEnclosingPaths(file);
  MemFree(c.map.words);
  return result;
}

extern "C" int16_t LocalCompress(int16_t id) {
  PtrSlot* slot = SlotFor(id);
  if (!slot || (slot->state != kSlotOpenFile && slot->state != kSlotCursor) || !slot->file) {
    return OSErrNotFound;
  }
  if (slot->file->cache.flags & kFileReadOnly) return OSErrLocked;
  if (EngineHalted()) return kKorvErrHalted;
  ProgressHandle progress = 0;
  ProgressBegin(&progress, 0, kProgressWholeFile);
  int16_t result = CompressFile(slot->file, progress);
  ProgressEnd(&progress);
  return result;
}
