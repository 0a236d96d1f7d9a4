// Insertion: encoding the new item, making room by splitting blocks, growing
// the root, filing separators, moving cursors with their items, and taking
// blocks for the tree.
#include <string.h>

#include "korv/korv_internal.h"
#include "korv/progress.h"
#include "korv/tree.h"

// ---- Cursor bookkeeping ------------------------------------------------------

void ShiftCursors(FileRec* file, int32_t oldBlock, int16_t from, int32_t newBlock, int16_t newOffset) {
  if (gKorv.slots == nullptr) return;
  int16_t d = (int16_t)(newOffset - from);
  for (int16_t id = file->cursorChain; id != 0;) {
    PtrSlot* slot = SlotFor(id);
    if (slot == nullptr) break;
    if (slot->baseBlock == oldBlock && slot->baseOffset > from) {
      slot->baseBlock = newBlock;
      slot->baseOffset = (int16_t)(slot->baseOffset + d);
    }
    if (slot->currentBlock == oldBlock && slot->nextOffset > from) {
      slot->currentBlock = newBlock;
      slot->currentOffset = (int16_t)(slot->currentOffset + d);
      slot->nextOffset = (int16_t)(slot->nextOffset + d);
      slot->cachedKey[0] = 0;
    }
    id = slot->nextId;
  }
}

void RebaseCursors(FileRec* file, int32_t block) {
  if (gKorv.slots == nullptr || block <= 0) return;
  for (int16_t id = file->cursorChain; id != 0;) {
    PtrSlot* slot = SlotFor(id);
    if (slot == nullptr) break;
    if (slot->baseBlock == block) {
      ScanRecord s;
      if (!OpenScan(&s, file, block, slot->baseOffset)) return;
      if (s.nextOffset <= s.buffer->dataLength + 1 && LevelContinues(&s)) {
        uint8_t path[kPathBufferSize];
        BuildContextPath(&s, path, 0);
        ScanRecord r;
        PathWalker w;
        if (!OpenScan(&r, file, 1, 1)) return;
        if (Descend(kDescendHighest, &r, path, &w)) {
          slot->baseBlock = r.block;
          slot->baseOffset = r.nextOffset;
        }
      }
    }
    id = slot->nextId;
  }
}

// ---- Block allocation ----------------------------------------------------------

namespace {
struct GrowthLimit {
  FileRec* file;
  int32_t last;
};
GrowthLimit gGrowthLimits[8];
}  // namespace

void SetTreeGrowthLimit(FileRec* file, int32_t last) {
  for (GrowthLimit& g : gGrowthLimits) {
    if (g.file == file) g.file = nullptr;
  }
  if (last <= 0) return;
  for (GrowthLimit& g : gGrowthLimits) {
    if (g.file == nullptr) {
      g.file = file;
      g.last = last;
      return;
    }
  }
}

static int32_t GrowthLimitOf(FileRec* file) {
  for (const GrowthLimit& g : gGrowthLimits) {
    if (g.file == file) return g.last;
  }
  return kMaxBlockNumber;
}

// AllocBlock, refused when the free chain is empty and the file has reached
// its growth limit.
static BlockBuffer* TakeBlock(FileRec* file, int32_t* n) {
  BlockBuffer* root = GetBlock(file, 1);
  if (root == nullptr) return nullptr;
  if (root->prevBlock == 0 && root->nextBlock >= GrowthLimitOf(file)) return nullptr;
  return AllocBlock(file, n);
}

// Puts an untouched block back at the head of the free chain.
static bool PushFreeBlock(FileRec* file, BlockBuffer* block) {
  BlockBuffer* root = GetBlock(file, 1);
  if (root == nullptr) return false;
  block->level = -1;
  block->prevBlock = root->prevBlock;
  block->nextBlock = 0;
  block->firstRecord = 0;
  block->dataLength = 0;
  MarkBlockDirty(block);
  root->prevBlock = block->blockNumber;
  MarkBlockDirty(root);
  return true;
}

// Blocks an insertion into a leaf may need before it is done: three splits
// on each tree level and a new root level.
static int32_t InsertionReserve(FileRec* file) {
  BlockBuffer* root = GetBlock(file, 1);
  if (root == nullptr) return 0;
  return 3 * (root->level + 2) + 2;
}

// True when `want` blocks can be had: counted on the free chain, and the
// shortfall made up by growing the file onto the chain.
static bool HaveBlocks(FileRec* file, int32_t want) {
  BlockBuffer* root = GetBlock(file, 1);
  if (root == nullptr) return false;
  int32_t count = 0;
  for (int32_t b = root->prevBlock; b != 0 && count < want; ++count) {
    BlockBuffer* f = GetBlock(file, b);
    if (f == nullptr) return false;
    b = f->prevBlock;
  }
  while (count < want) {
    root = GetBlock(file, 1);
    if (root == nullptr) return false;
    int32_t last = root->nextBlock;
    if (last >= GrowthLimitOf(file) || last > kMaxBlockNumber - 1) return false;
    BlockBuffer* fresh = nullptr;
    if (!AppendBlock(file, last + 1, &fresh) || fresh == nullptr) return false;
    root = GetBlock(file, 1);
    if (root == nullptr) return false;
    root->nextBlock = last + 1;
    MarkBlockDirty(root);
    if (!PushFreeBlock(file, fresh)) return false;
    ++count;
  }
  return true;
}

// Before a leaf insertion that must split: make sure the blocks it may need
// can be had, writing everything back and merging leaves when they cannot.
// The merge runs here, before anything of the insertion has changed, and
// keeps the scan's insertion point in step; a merge in the middle of a split
// would pull leaves from under the scans of the routines still running.
static bool ReserveForInsertion(ScanRecord* scan) {
  FileRec* file = scan->file;
  int32_t want = InsertionReserve(file);
  if (want == 0) return false;
  if (HaveBlocks(file, want)) return true;
  if (FatalErrorNumber()) return false;
  FlushAllBlocks();
  int32_t merged = MergeLeaves(file, scan);
  if (merged < kLowSpaceMerged) file->flags |= kFileLowSpace;
  else file->flags &= (uint8_t)~kFileLowSpace;
  if (FatalErrorNumber()) return false;
  if (!RefetchScan(scan)) return false;
  if (HaveBlocks(file, want)) return true;
  if (!FatalErrorNumber()) FatalEngineError(file, 0, kFatalNoBlock);
  return false;
}

BlockBuffer* AllocTreeBlock(FileRec* file, int32_t* n) {
  BlockBuffer* b = TakeBlock(file, n);
  if (b != nullptr || FatalErrorNumber()) return b;
  // Leaf insertions reserve their blocks before they start (and merge leaves
  // there when the file is full), so this is reached only by separator work
  // inside deletions, where moving leaves would invalidate the scans in use.
  FlushAllBlocks();
  if (FatalErrorNumber()) return nullptr;
  b = TakeBlock(file, n);
  if (b == nullptr && !FatalErrorNumber()) {
    file->flags |= kFileLowSpace;
    FatalEngineError(file, 0, kFatalNoBlock);
  }
  return b;
}

// ---- Splits ----------------------------------------------------------------

bool GrowRoot(ScanRecord* scan) {
  FileRec* file = scan->file;
  int32_t n = 0;
  BlockBuffer* nb = AllocTreeBlock(file, &n);
  if (nb == nullptr) return false;
  BlockBuffer* root = GetBlock(file, 1);
  if (root == nullptr) return false;
  memcpy(nb->data, root->data, kBlockDataSize);
  nb->level = root->level;
  nb->firstRecord = root->firstRecord;
  nb->dataLength = root->dataLength;
  nb->prevBlock = nb->nextBlock = 0;
  MarkBlockDirty(nb);
  ShiftCursors(file, 1, 1, n, 1);
  root->level = (int16_t)(root->level + 1);
  root->data[0] = 0x00;
  root->data[1] = 0x04;
  PutBE32(root->data + 2, (uint32_t)n);
  root->data[6] = kUpMarker;
  root->firstRecord = 1;
  root->dataLength = 7;
  MarkBlockDirty(root);
  scan->block = n;
  scan->buffer = nb;
  return RefetchScan(scan);
}

BlockBuffer* SplitBlock(ScanRecord* scan) {
  FileRec* file = scan->file;
  if (scan->block == 1 && !GrowRoot(scan)) return nullptr;
  int16_t p = scan->nextOffset;
  int32_t rn = 0;
  BlockBuffer* r = AllocTreeBlock(file, &rn);
  if (r == nullptr) return nullptr;
  BlockBuffer* l = GetBlock(file, scan->block);
  if (l == nullptr) return nullptr;
  int32_t after = l->nextBlock;
  r->nextBlock = after;
  l->nextBlock = rn;
  r->prevBlock = scan->block;
  r->level = l->level;
  if (after != 0) {
    BlockBuffer* a = GetBlock(file, after);
    if (a == nullptr) return nullptr;
    a->prevBlock = rn;
    MarkBlockDirty(a);
    l = GetBlock(file, scan->block);
    r = GetBlock(file, rn);
    if (l == nullptr || r == nullptr) return nullptr;
  }
  ScanRecord at = *scan;
  at.buffer = l;
  at.nextOffset = p;
  uint8_t prefix[kPathBufferSize];
  BuildContextPath(&at, prefix, kHeaderMarker);
  uint16_t moved = (uint16_t)(l->dataLength - p + 1);
  memcpy(r->data, prefix + 1, prefix[0]);
  memcpy(r->data + prefix[0], l->data + p - 1, moved);
  r->firstRecord = (int16_t)(prefix[0] + 1);
  r->dataLength = (int16_t)(prefix[0] + moved);
  MarkBlockDirty(r);
  ShiftCursors(file, scan->block, p, rn, r->firstRecord);
  l->dataLength = (int16_t)(p - 1);
  MarkBlockDirty(l);
  scan->buffer = l;
  return r;
}

// ---- Separators ------------------------------------------------------------------

static void AppendBytes(uint8_t* path, const uint8_t* bytes, uint8_t n) {
  if ((uint32_t)path[0] + n + 1 > kMaxPathLength) return;
  path[1 + path[0]] = n;
  memcpy(path + 2 + path[0], bytes, n);
  path[0] = (uint8_t)(path[0] + n + 1);
}

static const uint8_t kStartKey[] = {0x00};

// The end key of a block that begins with an up marker: FF FF for a leaf,
// one FF more for each tree level above. An index level holds, as keys, the
// end keys of the level below; a block of that level that begins with an
// up marker must get a path above them, or two blocks (one beginning with
// such an index item, the next with the up marker) would share a separator.
static void AppendEndKey(uint8_t* path, int16_t level) {
  uint8_t key[kMaxComponentLength];
  int n = level + 2;
  if (n > kMaxComponentLength) n = kMaxComponentLength;
  memset(key, 0xFF, (size_t)n);
  AppendBytes(path, key, (uint8_t)n);
}

bool SeparatorPath(FileRec* file, int32_t block, uint8_t* path, bool nested) {
  ScanRecord s;
  if (!OpenScan(&s, file, block, 1)) return false;
  s.nextOffset = s.buffer->firstRecord;
  BuildContextPath(&s, path, 0);
  if (s.nextOffset > s.buffer->dataLength) return false;  // no own item
  if (!ReadItem(&s)) return false;
  if (s.kind == kKindRecord) {
    AppendBytes(path, s.key + 1, s.key[0]);
    return true;
  }
  if (s.kind == kKindUp) {
    AppendEndKey(path, s.buffer->level);
    return true;
  }
  // A down marker k: k, then the start key.
  AppendBytes(path, s.key + 1, s.key[0]);
  uint8_t base[kPathBufferSize];
  memcpy(base, path, kPathBufferSize);
  AppendBytes(path, kStartKey, 1);
  if (!nested) return true;
  ScanRecord after = s;
  if (after.nextOffset > after.buffer->dataLength) return true;
  if (!ReadItem(&after)) return false;
  if (!(after.kind == kKindDown && after.key[0] == 1 && after.key[1] == 0)) return true;

  // The sub-level begins with a sub-level 00 of its own. When the parent
  // level already holds the path k 00 (as a sub-level), the separator goes
  // deeper: one 00 per leading sub-level 00, then the first other item.
  ScanRecord q;
  PathWalker w;
  uint8_t probe[kPathBufferSize];
  memcpy(probe, path, kPathBufferSize);
  if (!OpenScan(&q, file, 1, 1)) return false;
  int16_t level = s.buffer->level;
  bool found = Descend((int16_t)(level + 1), &q, probe, &w);
  if (!RefetchScan(&s)) return false;
  if (!found) return true;
  if (q.kind == kKindDown) {
    // Re-file the separator held just inside it (normally the next block's).
    ScanRecord next = q;
    if (ReadItem(&next) && next.kind == kKindRecord && next.child != 0 && next.child != block) {
      int32_t other = next.child;
      if (!DeleteItem(&next, true)) return false;
      if (!PostSeparator(file, other)) return false;
    }
  }
  memcpy(path, base, kPathBufferSize);
  ScanRecord walk;
  if (!OpenScan(&walk, file, block, s.itemStart)) return false;
  walk.nextOffset = s.nextOffset;
  for (;;) {
    if (walk.nextOffset > walk.buffer->dataLength) {
      AppendBytes(path, kStartKey, 1);
      return true;
    }
    if (!ReadItem(&walk)) return false;
    if (walk.kind == kKindDown && walk.key[0] == 1 && walk.key[1] == 0) {
      AppendBytes(path, kStartKey, 1);
      continue;
    }
    if (walk.kind == kKindDown) {
      AppendBytes(path, walk.key + 1, walk.key[0]);
      AppendBytes(path, kStartKey, 1);
    } else if (walk.kind == kKindUp) {
      AppendEndKey(path, walk.buffer->level);
    } else {
      AppendBytes(path, walk.key + 1, walk.key[0]);
    }
    return true;
  }
}

FoldRecord gLastFold = {0, 0};

static bool OnlyDownMarkers(const BlockBuffer* b) {
  if (b->dataLength < b->firstRecord) return false;
  for (uint16_t o = (uint16_t)b->firstRecord; o <= b->dataLength;) {
    ItemInfo info;
    if (!DecodeItem(b->data, (uint16_t)b->dataLength, o, &info) || info.kind != kKindDown) return false;
    o = info.nextOffset;
  }
  return true;
}

// A block whose own items are only down markers of sub-levels that go on in
// the next block holds no place of its own: its separator (the first
// marker's key and the start key) can equal the next block's, when that one
// begins inside the sub-level with the key 00. Such a block is folded into
// the next one: the next block's context prefix holds the very same bytes,
// so it takes them as its first own items and the block is freed.
static bool CanFold(FileRec* file, int32_t a, int32_t c) {
  BlockBuffer* ab = GetBlock(file, a);
  if (ab == nullptr || a == 1 || ab->nextBlock != c || ab->prevBlock == 0) return false;
  BlockBuffer* cb = GetBlock(file, c);
  ab = GetBlock(file, a);
  if (cb == nullptr || ab == nullptr || cb->level != ab->level) return false;
  if (cb->firstRecord - 1 != ab->dataLength || ab->dataLength < ab->firstRecord) return false;
  if (memcmp(ab->data, cb->data, (size_t)ab->dataLength) != 0) return false;
  return OnlyDownMarkers(ab);
}

static bool Fold(FileRec* file, int32_t a, int32_t c) {
  BlockBuffer* ab = GetBlock(file, a);
  if (ab == nullptr) return false;
  int16_t first = ab->firstRecord;
  ShiftCursors(file, a, 0, c, 0);  // the same bytes lie at the same offsets in c
  BlockBuffer* cb = GetBlock(file, c);
  if (cb == nullptr) return false;
  cb->firstRecord = first;
  MarkBlockDirty(cb);
  FreeBlock(file, a);
  gLastFold.from = a;
  gLastFold.to = c;
  return !FatalErrorNumber();
}

void FollowFold(ScanRecord* scan) {
  if (gLastFold.from != 0 && scan->block == gLastFold.from) scan->block = gLastFold.to;
}

bool PostSeparator(FileRec* file, int32_t block) {
  BlockBuffer* b = GetBlock(file, block);
  if (b == nullptr) return false;
  int32_t before = b->prevBlock;
  int16_t level = b->level;
  uint8_t path[kPathBufferSize];
  if (!SeparatorPath(file, block, path, true)) return !FatalErrorNumber() && false;
  uint8_t child[5] = {0x04};
  PutBE32(child + 1, (uint32_t)block);

  for (int attempt = 0; attempt < 4; ++attempt) {
    uint8_t probe[kPathBufferSize];
    memcpy(probe, path, kPathBufferSize);
    ScanRecord s;
    PathWalker w;
    if (!OpenScan(&s, file, 1, 1)) return false;
    bool found = Descend((int16_t)(level + 1), &s, probe, &w);
    if (FatalErrorNumber()) return false;
    if (found) {
      int32_t other = s.child;
      if (s.kind == kKindRecord && other != block && other != 0) {
        b = GetBlock(file, block);
        if (b == nullptr) return false;
        int32_t prev = b->prevBlock, next = b->nextBlock;
        if (other == prev && CanFold(file, other, block)) {
          // The block before holds only markers: it goes, and its separator
          // now names this block.
          if (!Fold(file, other, block)) return false;
          if (!RefetchScan(&s)) return false;
          PutBE32(s.buffer->data + s.dataStart - 1, (uint32_t)block);
          MarkBlockDirty(s.buffer);
          RebaseCursors(file, before);
          return !FatalErrorNumber();
        }
        if (other == next && CanFold(file, block, other)) {
          // This block holds only markers: it goes into the next one, whose
          // separator already has this path.
          return Fold(file, block, other);
        }
      }
      // A separator with this path exists: it is replaced.
      if (!DeleteItem(&s, true)) return false;
      continue;  // search again: the repair may have moved things
    }
    if (s.stoppedOnRecord) {
      // An index item stands where the path needs a sub-level: its block is
      // filed again once this separator is in.
      int32_t other = s.child;
      ScanRecord rec = s;
      if (!DeleteItem(&rec, true)) return false;
      if (!PostSeparator(file, block)) return false;
      if (other != block && other != 0) return PostSeparator(file, other);
      return true;
    }
    s.nextOffset = s.itemStart;
    s.longData = 0;
    if (!EncodeAndInsert(&s, &w, child, 0)) return false;
    while (NextComponent(probe, &w)) {
      if (!EncodeAndInsert(&s, &w, child, 0)) return false;
    }
    RebaseCursors(file, before);
    return !FatalErrorNumber();
  }
  return false;
}

// ---- Insertion ---------------------------------------------------------------

bool EncodeAndInsert(ScanRecord* scan, PathWalker* walker, const uint8_t* data, uint16_t length) {
  scan->itemStart = scan->nextOffset;
  const uint8_t* k = walker->component;
  uint16_t part;
  if (walker->more) {
    scan->kind = kKindDown;
    scan->headLength = EncodeMarkerHead(k, scan->head);
    part = 1;
  } else {
    scan->kind = kKindRecord;
    uint16_t n = scan->longData ? length : (data ? data[0] : 0);
    scan->headLength = EncodeRecordHead(k, n, scan->head);
    if (n == 0) part = 0;
    else if (scan->longData) part = (uint16_t)(n > 255 ? n + 3 : n + 1);
    else part = (uint16_t)(n + 1);
  }
  return InsertItem(scan, data, part);
}

static int16_t FreeSpace(const BlockBuffer* b) { return (int16_t)(kBlockDataSize - b->dataLength); }

static bool MoveToBlock(ScanRecord* scan, int32_t block, bool atStart) {
  scan->block = block;
  if (!RefetchScan(scan)) return false;
  if (atStart) scan->itemStart = scan->nextOffset = scan->buffer->firstRecord;
  return true;
}

// Whether an item written at offset `at` may have gone in front of the item
// a nested separator rests on: the block begins with a down marker followed
// by a down marker 00, and only down markers stand between its first own
// item and `at`.
static bool NestedSeparatorMoved(const BlockBuffer* b, int16_t at) {
  ItemInfo first, second;
  if (!DecodeItem(b->data, (uint16_t)b->dataLength, (uint16_t)b->firstRecord, &first)) return false;
  if (first.kind != kKindDown || first.nextOffset > b->dataLength) return false;
  if (!DecodeItem(b->data, (uint16_t)b->dataLength, first.nextOffset, &second)) return false;
  bool zero = second.kind == kKindDown && second.keyLength == 1 && b->data[second.keyOffset - 1] == 0;
  if (!zero && at != first.nextOffset) return false;
  for (uint16_t o = (uint16_t)b->firstRecord; o < at;) {
    ItemInfo info;
    if (!DecodeItem(b->data, (uint16_t)b->dataLength, o, &info) || info.kind != kKindDown) return false;
    o = info.nextOffset;
  }
  return zero;
}

bool InsertItem(ScanRecord* scan, const uint8_t* data, uint16_t part) {
  FileRec* file = scan->file;
  int16_t need = (int16_t)(scan->headLength + part);
  if (!RefetchScan(scan)) return false;
  BlockBuffer* b = scan->buffer;

  // 1. Keep separators stable: never insert in front of a block's first own item.
  if (scan->itemStart == b->firstRecord && scan->block != 1 && b->prevBlock != 0) {
    if (!MoveToBlock(scan, b->prevBlock, false)) return false;
    b = scan->buffer;
    scan->itemStart = scan->nextOffset = (int16_t)(b->dataLength + 1);
  }

  if (FreeSpace(b) < need && b->level == 0) {
    if (!ReserveForInsertion(scan)) return false;
    b = scan->buffer;
    if (scan->itemStart == b->firstRecord && scan->block != 1 && b->prevBlock != 0) {
      if (!MoveToBlock(scan, b->prevBlock, false)) return false;
      b = scan->buffer;
      scan->itemStart = scan->nextOffset = (int16_t)(b->dataLength + 1);
    }
  }

  // 2. Cut behind a closing up marker.
  if (FreeSpace(b) < need && scan->itemStart + 1 < b->dataLength) {
    ScanRecord look = *scan;
    look.nextOffset = scan->itemStart;
    if (!SkipItem(&look)) return false;
    if (look.kind == kKindUp && look.block == scan->block) {
      ScanRecord cut = *scan;
      cut.itemStart = cut.nextOffset = (int16_t)(scan->itemStart + 1);
      BlockBuffer* r = SplitBlock(&cut);
      if (r == nullptr) return false;
      int32_t rn = r->blockNumber;
      scan->block = cut.block;  // a split of the root moves its content
      gLastFold.from = 0;
      if (!PostSeparator(file, rn)) return false;
      FollowFold(scan);
      if (!RefetchScan(scan)) return false;
      b = scan->buffer;
    }
  }

  // 3. First split, and the side the item goes to.
  bool postCurrent = false;
  if (FreeSpace(b) < need) {
    scan->nextOffset = scan->itemStart;
    BlockBuffer* r = SplitBlock(scan);
    if (r == nullptr) return false;
    int32_t rn = r->blockNumber;
    b = scan->buffer;
    bool left;
    if (part > kLargeDataPart) left = FreeSpace(b) >= need;
    else left = !(b->dataLength > r->dataLength);
    // A left block left with nothing but the down markers of sub-levels that
    // go on in the right one is folded into it as soon as the right block's
    // separator is filed; the item then belongs to the right block.
    if (left && OnlyDownMarkers(b)) left = false;
    if (left) {
      gLastFold.from = 0;
      if (!PostSeparator(file, rn)) return false;
      FollowFold(scan);
      if (!RefetchScan(scan)) return false;
      b = scan->buffer;
      // The insertion point stays: just behind the left block's new end (or,
      // after a fold, at the same offset of the block that took its bytes).
      scan->nextOffset = scan->itemStart;
    } else {
      if (!MoveToBlock(scan, rn, true)) return false;
      b = scan->buffer;
      postCurrent = true;
    }
  }

  // 4. Second split.
  if (FreeSpace(b) < need) {
    scan->nextOffset = scan->itemStart;
    BlockBuffer* r2 = SplitBlock(scan);
    if (r2 == nullptr) return false;
    int32_t rn2 = r2->blockNumber;
    b = scan->buffer;
    bool r2Empty = r2->dataLength < r2->firstRecord;
    if (b->dataLength > r2->dataLength || r2Empty) {
      if (!MoveToBlock(scan, rn2, true)) return false;
      b = scan->buffer;
      if (postCurrent && !r2Empty) return false;  // cannot happen: the moved block keeps its prefix only
    } else {
      gLastFold.from = 0;
      if (!PostSeparator(file, rn2)) return false;
      FollowFold(scan);
      if (!RefetchScan(scan)) return false;
      b = scan->buffer;
    }
  }
  if (FreeSpace(b) < need) return false;  // the item is larger than a block can take

  // 5. Make room.
  int16_t at = scan->itemStart;
  memmove(b->data + at - 1 + need, b->data + at - 1, (size_t)(b->dataLength - at + 1));
  ShiftCursors(file, scan->block, at, scan->block, (int16_t)(at + need));

  // 6. Write.
  uint8_t* d = b->data;
  int16_t o = at;
  if (!scan->longData) {
    memcpy(d + o - 1, scan->head, scan->headLength);
    o = (int16_t)(o + scan->headLength);
    if (scan->kind == kKindDown) {
      d[o - 1] = kUpMarker;
    } else if (part > 0) {
      memcpy(d + o - 1, data, part);
      o = (int16_t)(o + part);
    }
  } else {
    uint16_t n = (uint16_t)(part > 256 ? part - 3 : (part > 0 ? part - 1 : 0));
    if (n > 255) d[o++ - 1] = kLongLengthPrefix;
    memcpy(d + o - 1, scan->head, scan->headLength);
    o = (int16_t)(o + scan->headLength);
    if (scan->kind == kKindDown) {
      d[o - 1] = kUpMarker;
    } else if (part > 0) {
      if (n > 255) {
        PutBE16(d + o - 1, n);
        o = (int16_t)(o + 2);
      } else {
        d[o++ - 1] = (uint8_t)n;
      }
      memcpy(d + o - 1, data, n);
      o = (int16_t)(o + n);
    }
  }
  scan->nextOffset = o;
  b->dataLength = (int16_t)(b->dataLength + need);
  MarkBlockDirty(b);
  if (at == b->firstRecord && scan->block != 1 && b->prevBlock != 0) {
    gLastFold.from = 0;
    if (!PostSeparator(file, scan->block)) return false;
    FollowFold(scan);
    if (!RefetchScan(scan)) return false;
  } else if (scan->block != 1 && b->prevBlock != 0 && NestedSeparatorMoved(b, at)) {
    // The separator rests on the first item after the block's leading
    // sub-levels 00, and the new item now stands before it.
    if (!FixSeparator(file, scan->block, 0)) return false;
    gLastFold.from = 0;
    if (!PostSeparator(file, scan->block)) return false;
    FollowFold(scan);
    if (!RefetchScan(scan)) return false;
  }
  return !FatalErrorNumber();
}
