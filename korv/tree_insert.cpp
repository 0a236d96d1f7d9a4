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

// True when `want` blocks can be had: those on the free chain and the room
// left below the highest block number the file may reach. When the chain is
// empty the file is grown by one block onto it, which finds a full disk
// before anything changes; the split takes that block next, so blocks are
// numbered as if it had been appended there.
static bool HaveBlocks(FileRec* file, int32_t want) {
  BlockBuffer* root = GetBlock(file, 1);
  if (root == nullptr) return false;
  int32_t count = 0;
  for (int32_t b = root->prevBlock; b != 0 && count < want; ++count) {
    BlockBuffer* f = GetBlock(file, b);
    if (f == nullptr) return false;
    b = f->prevBlock;
  }
  if (count >= want) return true;
  root = GetBlock(file, 1);
  if (root == nullptr) return false;
  int32_t last = root->nextBlock;
  int32_t limit = GrowthLimitOf(file);
  if (limit > kMaxBlockNumber) limit = kMaxBlockNumber;
  if (count + (limit - last) < want) return false;
  if (count > 0) return true;
  BlockBuffer* fresh = nullptr;
  if (!AppendBlock(file, last + 1, &fresh) || fresh == nullptr) return false;
  root = GetBlock(file, 1);
  if (root == nullptr) return false;
  root->nextBlock = last + 1;
  MarkBlockDirty(root);
  return PushFreeBlock(file, fresh);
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
  if (merged < kLowSpaceMerged) file->cache.flags |= kFileLowSpace;
  else file->cache.flags &= (uint8_t)~kFileLowSpace;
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
    file->cache.flags |= kFileLowSpace;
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
static const uint8_t kEndKey[] = {0xFF, 0xFF};

// The end key under which a block beginning with an up marker is filed: FF FF
// for a leaf, one FF more for each tree level above. An index level holds, as
// keys, the end keys of the level below; a block of that level that begins
// with an up marker must be filed above them, or two blocks (one beginning
// with such an index item, the next with the up marker) would share a path.
static void AppendEndKey(uint8_t* path, int16_t level) {
  uint8_t key[kMaxComponentLength];
  int n = level + 2;
  if (n > kMaxComponentLength) n = kMaxComponentLength;
  memset(key, 0xFF, (size_t)n);
  AppendBytes(path, key, (uint8_t)n);
}

// Two forms of a block's separator path, both built from the context path
// at firstRecord and the block's first own items:
//   lookup (deep false): the first item's key; for a down marker k, k and the
//     start key 00; for an up marker the end key FF FF. Never above the path
//     under which the block is filed, so a search for it stops at or before
//     the separator.
//   filing (deep true): for a first item that is a down marker, the keys of
//     all leading down markers and then the key of the first record (or the
//     end key of the first up marker) that follows them. A start key 00 would
//     collide with a real key 00 inside the sub-level: with the separator of
//     a block beginning there (same path), or with the sub-level 00 that
//     separators of blocks further inside need in the index level (an index
//     item and a down marker with one key). The key of a real record, or an
//     end key, is never the beginning of another separator path.
bool SeparatorPath(FileRec* file, int32_t block, uint8_t* path, bool deep) {
  ScanRecord s;
  if (!OpenScan(&s, file, block, 1)) return false;
  s.nextOffset = s.buffer->firstRecord;
  BuildContextPath(&s, path, 0);
  int16_t level = s.buffer->level;
  if (s.nextOffset > s.buffer->dataLength) return false;  // no own item
  for (;;) {
    if (s.nextOffset > s.buffer->dataLength) {
      // Only down markers: the place just inside the last of them.
      AppendBytes(path, kStartKey, 1);
      return true;
    }
    if (!ReadItem(&s)) return false;
    if (s.kind == kKindRecord) {
      AppendBytes(path, s.key + 1, s.key[0]);
      return true;
    }
    if (s.kind == kKindUp) {
      if (deep) AppendEndKey(path, level);
      else AppendBytes(path, kEndKey, 2);
      return true;
    }
    AppendBytes(path, s.key + 1, s.key[0]);
    if (!deep) {
      AppendBytes(path, kStartKey, 1);
      return true;
    }
  }
}

// Finds the index item that names `block` one tree level up: the search for
// the block's lookup path stops at or before it, and no other index item
// stands between. True with `at` on that item; false when there is none
// (or after a fatal error, see FatalErrorNumber).
bool FindSeparator(FileRec* file, int32_t block, ScanRecord* at) {
  BlockBuffer* b = GetBlock(file, block);
  if (b == nullptr || block == 1) return false;
  int16_t level = b->level;
  uint8_t path[kPathBufferSize];
  if (!SeparatorPath(file, block, path, false)) return false;
  PathWalker w;
  if (!OpenScan(at, file, 1, 1)) return false;
  bool found = Descend((int16_t)(level + 1), at, path, &w);
  if (FatalErrorNumber() || !RefetchScan(at)) return false;
  if (at->buffer->level != level + 1) return false;
  if (found && at->kind == kKindRecord) return at->child == block;
  // The search stopped on the first item above the path: read on up to the
  // next index item.
  if (at->kind == kKindRecord && at->dataSize == 4 && !at->longData) return at->child == block;
  for (;;) {
    if (at->nextOffset > at->buffer->dataLength && (at->block == 1 || at->buffer->nextBlock == 0)) {
      return false;
    }
    if (!ReadItem(at)) return false;
    if (at->kind == kKindRecord && at->dataSize == 4 && !at->longData) return at->child == block;
  }
}

FoldRecord gLastFold = {0, 0};

bool OnlyDownMarkers(const BlockBuffer* b) {
  if (b->dataLength < b->firstRecord) return false;
  for (uint16_t o = (uint16_t)b->firstRecord; o <= b->dataLength;) {
    ItemInfo info;
    if (!DecodeItem(b->data, (uint16_t)b->dataLength, o, &info) || info.kind != kKindDown) return false;
    o = info.nextOffset;
  }
  return true;
}

// A block whose own items are only down markers of sub-levels that go on in
// the next block holds no place of its own: the next block's context prefix
// holds the very same bytes. It is folded into the next block, which takes
// those bytes as its first own items (its separator path does not change).
bool CanFold(FileRec* file, int32_t a, int32_t c) {
  if (a <= 1 || c <= 1) return false;
  BlockBuffer* ab = GetBlock(file, a);
  if (ab == nullptr || ab->nextBlock != c || ab->prevBlock == 0) return false;
  BlockBuffer* cb = GetBlock(file, c);
  ab = GetBlock(file, a);
  if (cb == nullptr || ab == nullptr || cb->level != ab->level) return false;
  if (cb->firstRecord - 1 != ab->dataLength || ab->dataLength < ab->firstRecord) return false;
  if (memcmp(ab->data, cb->data, (size_t)ab->dataLength) != 0) return false;
  return OnlyDownMarkers(ab);
}

bool FoldBlock(FileRec* file, int32_t a, int32_t c) {
  ScanRecord sep;
  if (FindSeparator(file, a, &sep)) {
    if (!DeleteItem(&sep, true)) return false;
  }
  if (FatalErrorNumber() || !CanFold(file, a, c)) return !FatalErrorNumber();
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
  if (OnlyDownMarkers(b) && CanFold(file, block, b->nextBlock)) {
    // Nothing of its own to file: the block goes into the next one.
    return FoldBlock(file, block, b->nextBlock);
  }
  b = GetBlock(file, block);
  if (b == nullptr) return false;
  int32_t before = b->prevBlock;
  int16_t level = b->level;
  uint8_t path[kPathBufferSize];
  if (!SeparatorPath(file, block, path, true)) return false;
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
      if (s.kind == kKindRecord && s.child == before && CanFold(file, before, block)) {
        // The block before was left with only the down markers that this
        // block's prefix repeats, and its separator with the path of this
        // block's first record: it goes into this block.
        if (!FoldBlock(file, before, block)) return false;
        return PostSeparator(file, block);
      }
      // A separator with this path exists: it is replaced.
      if (!DeleteItem(&s, true)) return false;
      continue;  // search again: the repair may have moved things
    }
    if (s.stoppedOnRecord) {
      // An index item stands where the path needs a sub-level (a file whose
      // separators were filed under start keys): it goes, its block is filed
      // again after this one.
      int32_t other = s.child;
      if (!DeleteItem(&s, true)) return false;
      if (!PostSeparator(file, block)) return false;
      if (other != block && other > 1) return PostSeparator(file, other);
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
  if (!RefetchScan(scan)) return false;
  if (scan->buffer->level == 0 && IsReservedKey(k)) return false;  // nothing written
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

// Whether an item written at offset `at` went in front of the item the
// block's separator rests on: the block begins with down markers, and only
// down markers stand between its first own item and `at`.
static bool InFrontOfFilingItem(const BlockBuffer* b, int16_t at) {
  if (at <= b->firstRecord) return false;
  for (uint16_t o = (uint16_t)b->firstRecord; o < at;) {
    ItemInfo info;
    if (!DecodeItem(b->data, (uint16_t)b->dataLength, o, &info) || info.kind != kKindDown) return false;
    o = info.nextOffset;
  }
  return true;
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
  int32_t pendingRight = 0;
  if (FreeSpace(b) < need) {
    scan->nextOffset = scan->itemStart;
    BlockBuffer* r = SplitBlock(scan);
    if (r == nullptr) return false;
    int32_t rn = r->blockNumber;
    b = scan->buffer;
    bool left;
    if (part > kLargeDataPart) left = FreeSpace(b) >= need;
    else left = !(b->dataLength > r->dataLength);
    if (left) {
      // The right block's separator is filed once the item is in: the left
      // block may hold only down markers until then, and its separator the
      // path of what moved right.
      pendingRight = rn;
      scan->nextOffset = scan->itemStart;  // just behind the left block's new end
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
  } else if (scan->block != 1 && b->prevBlock != 0 && InFrontOfFilingItem(b, at)) {
    // The separator was filed under the first record after the block's
    // leading down markers, and the new item now stands before it.
    ScanRecord sep;
    if (FindSeparator(file, scan->block, &sep) && !DeleteItem(&sep, true)) return false;
    if (FatalErrorNumber()) return false;
    gLastFold.from = 0;
    if (!PostSeparator(file, scan->block)) return false;
    FollowFold(scan);
    if (!RefetchScan(scan)) return false;
  }
  if (pendingRight != 0) {
    gLastFold.from = 0;
    if (!PostSeparator(file, pendingRight)) return false;
    FollowFold(scan);
    if (!RefetchScan(scan)) return false;
  }
  return !FatalErrorNumber();
}
