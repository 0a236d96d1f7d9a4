// Deletion: removing a byte range from a block with its repairs, an item or
// a whole sub-level across blocks, an entry at every tree level, separators,
// and the leaf merge of a file that cannot grow.
#include <string.h>

#include "korv/korv_internal.h"
#include "korv/progress.h"
#include "korv/tree.h"

void CollapseCursors(FileRec* file, int32_t block, int16_t from, int16_t to) {
  if (gKorv.slots == nullptr) return;
  int16_t w = (int16_t)(to - from);
  for (int16_t id = file->cursorChain; id != 0;) {
    PtrSlot* slot = SlotFor(id);
    if (slot == nullptr) break;
    if (slot->baseBlock == block && slot->baseOffset > from) {
      slot->baseOffset = slot->baseOffset < to ? from : (int16_t)(slot->baseOffset - w);
    }
    if (slot->currentBlock == block) {
      if (slot->currentOffset > from) {
        slot->currentOffset = slot->currentOffset < to ? from : (int16_t)(slot->currentOffset - w);
        slot->cachedKey[0] = 0;
      }
      if (slot->nextOffset > from) {
        slot->nextOffset = slot->nextOffset < to ? from : (int16_t)(slot->nextOffset - w);
        slot->cachedKey[0] = 0;
      }
      if (slot->currentOffset == slot->nextOffset) slot->itemKind = kItemNone;
    }
    id = slot->nextId;
  }
}

// Cursor positions in a block about to be freed move to the start of the
// block that follows it, which continues the stream there.
static void MoveCursorsOnward(FileRec* file, int32_t block, int32_t next, int16_t nextFirst) {
  if (gKorv.slots == nullptr || next == 0) return;
  for (int16_t id = file->cursorChain; id != 0;) {
    PtrSlot* slot = SlotFor(id);
    if (slot == nullptr) break;
    if (slot->baseBlock == block) {
      slot->baseBlock = next;
      slot->baseOffset = nextFirst;
    }
    if (slot->currentBlock == block) {
      slot->currentBlock = next;
      slot->currentOffset = slot->nextOffset = nextFirst;
      slot->itemKind = kItemNone;
      slot->cachedKey[0] = 0;
    }
    id = slot->nextId;
  }
}

static bool RemoveRange(ScanRecord* scan, bool repair, bool fold) {
  FileRec* file = scan->file;
  int16_t s = scan->itemStart, e = scan->nextOffset;
  if (!RefetchScan(scan)) return false;
  BlockBuffer* b = scan->buffer;
  bool newFirst = s <= b->firstRecord;
  if (newFirst) {
    if (repair) {
      if (!FixSeparator(file, scan->block, 0)) return false;
      if (!RefetchScan(scan)) return false;
      b = scan->buffer;
    }
    b->firstRecord = s;
  }
  if (e > b->dataLength + 1) e = (int16_t)(b->dataLength + 1);
  memmove(b->data + s - 1, b->data + e - 1, (size_t)(b->dataLength - e + 1));
  b->dataLength = (int16_t)(b->dataLength - (e - s));
  MarkBlockDirty(b);
  CollapseCursors(file, scan->block, s, e);
  if (b->dataLength < b->firstRecord) {
    int32_t prev = b->prevBlock, next = b->nextBlock;
    int16_t nextFirst = 1;
    if (next != 0) {
      BlockBuffer* nb = GetBlock(file, next);
      if (nb == nullptr) return false;
      nextFirst = nb->firstRecord;
    }
    MoveCursorsOnward(file, scan->block, next, nextFirst);
    FreeBlock(file, scan->block);
    if (FatalErrorNumber()) return false;
    scan->block = prev;
    if (!RefetchScan(scan)) return false;
    scan->itemStart = (int16_t)(scan->buffer->dataLength + 1);
  } else {
    int32_t next = b->nextBlock, prev = b->prevBlock;
    if (fold && CanFold(file, scan->block, next)) {
      // Only down markers are left, the next block holds them in its
      // prefix: this block goes into it.
      gLastFold.from = 0;
      if (!FoldBlock(file, scan->block, next)) return false;
      FollowFold(scan);
      if (!RefetchScan(scan)) return false;
    } else {
      if (fold && CanFold(file, prev, scan->block)) {
        // The block before holds only the markers this block's prefix now
        // ends with: it goes into this one.
        // Its separator is filed again for the new first own item.
        if (!FoldBlock(file, prev, scan->block)) return false;
        if (!FixSeparator(file, scan->block, 0)) return false;
        if (!RefetchScan(scan)) return false;
        newFirst = true;
      }
      if (newFirst) {
        gLastFold.from = 0;
        if (!PostSeparator(file, scan->block)) return false;
        FollowFold(scan);
        if (!RefetchScan(scan)) return false;
      }
    }
  }
  scan->nextOffset = scan->itemStart;
  return !FatalErrorNumber();
}

bool DeleteRange(ScanRecord* scan, bool repair) { return RemoveRange(scan, repair, true); }

bool DeleteItem(ScanRecord* scan, bool repair) {
  int16_t s = scan->itemStart;
  if (scan->kind != kKindDown) {
    if (!DeleteRange(scan, repair)) return false;
    return SkipItem(scan);
  }
  int depth = 1;
  if (!RefetchScan(scan)) return false;
  while (depth > 0) {
    if (scan->nextOffset > scan->buffer->dataLength) {
      // The sub-level goes on in the next block.
      scan->itemStart = s;
      scan->nextOffset = (int16_t)(scan->buffer->dataLength + 1);
      if (!RemoveRange(scan, repair, false)) return false;
      if (!RefetchScan(scan)) return false;
      int32_t next = scan->buffer->nextBlock;
      if (scan->block == 1 || next <= 1) return false;
      scan->block = next;
      if (!RefetchScan(scan)) return false;
      // The last `depth` markers of its context prefix are those of the
      // deleted sub-level and of the sub-levels open inside it.
      int16_t marks[kPathBufferSize];
      int c = 0;
      marks[0] = 1;
      scan->nextOffset = 1;
      while (scan->nextOffset < scan->buffer->firstRecord && c + 1 < (int)kPathBufferSize) {
        if (!SkipItem(scan)) return false;
        marks[++c] = scan->nextOffset;
      }
      if (c < depth) return false;  // damaged prefix
      s = marks[c - depth];
    }
    if (!SkipItem(scan)) return false;
    if (scan->kind == kKindDown) ++depth;
    else if (scan->kind == kKindUp) --depth;
  }
  scan->itemStart = s;
  if (!DeleteRange(scan, repair)) return false;
  return SkipItem(scan);
}

bool FixSeparator(FileRec* file, int32_t block, int32_t newChild) {
  ScanRecord s;
  if (!FindSeparator(file, block, &s)) return !FatalErrorNumber();  // it has none
  if (newChild == 0) return DeleteItem(&s, true);
  PutBE32(s.buffer->data + s.dataStart - 1, (uint32_t)newChild);
  MarkBlockDirty(s.buffer);
  return true;
}

// Files a block's separator again when it has none. A separator that went
// deeper than the block's first item (the nested start keys) lies inside a
// sub-level of that item; deleting that sub-level deletes the separator with
// it while the block keeps its first item.
static bool EnsureSeparator(FileRec* file, int32_t block) {
  BlockBuffer* b = GetBlock(file, block);
  if (b == nullptr) return false;
  if (block == 1 || b->level < 0 || b->prevBlock == 0 || b->dataLength < b->firstRecord) return true;
  ScanRecord s;
  if (FindSeparator(file, block, &s)) return true;
  if (FatalErrorNumber()) return false;
  return PostSeparator(file, block);
}

// In an index level: the child of the last index item inside the entry that
// lies before T's block (in the last block of the run before it that names a
// child, or in S's part), 0 when there is none. Read before anything goes.
static bool LastChildBeforeEnd(const ScanRecord* s, const ScanRecord* t, int32_t* out) {
  *out = 0;
  ScanRecord q = *t;
  for (int32_t b = t->buffer->prevBlock;;) {
    q.block = b;
    if (!RefetchScan(&q)) return false;
    q.child = 0;
    q.nextOffset = b == s->block ? s->itemStart : 1;
    while (q.nextOffset <= q.buffer->dataLength) {
      if (!SkipItem(&q)) return false;
    }
    if (q.child != 0 || b == s->block) break;
    b = q.buffer->prevBlock;
    if (b <= 1) return false;  // damaged level
  }
  *out = q.child;
  return true;
}

bool DeleteSpan(ScanRecord* s, ScanRecord* t) {
  FileRec* file = s->file;
  if (!RefetchScan(s) || !RefetchScan(t)) return false;
  // When T's part of the entry names no child, the entry ends one tree level
  // down in the child of the last index item before T's block; that item
  // goes with S's part or the splice, so it is read first.
  int32_t endChild = 0;
  if (s->block != t->block && s->buffer->level > 0) {
    if (!LastChildBeforeEnd(s, t, &endChild)) return false;
    if (!RefetchScan(s) || !RefetchScan(t)) return false;
  }
  if (s->block != t->block) {
    if (s->buffer->nextBlock != t->block) {
      // The blocks between lie wholly inside the entry: spliced onto the free chain.
      int32_t m1 = s->buffer->nextBlock;
      int32_t mk = t->buffer->prevBlock;
      BlockBuffer* root = GetBlock(file, 1);
      BlockBuffer* first = GetBlock(file, m1);
      if (root == nullptr || first == nullptr) return false;
      first->prevBlock = root->prevBlock;
      first->level = -1;
      first->nextBlock = 0;
      first->firstRecord = 0;
      first->dataLength = 0;
      MarkBlockDirty(first);
      root->prevBlock = mk;
      MarkBlockDirty(root);
      if (!RefetchScan(s) || !RefetchScan(t)) return false;
      t->buffer->prevBlock = s->block;
      s->buffer->nextBlock = t->block;
      MarkBlockDirty(s->buffer);
      MarkBlockDirty(t->buffer);
    }
    s->nextOffset = (int16_t)(s->buffer->dataLength + 1);
    if (!RemoveRange(s, false, false)) return false;
  }
  gLastFold.from = 0;
  if (!DeleteItem(t, false)) return false;
  if (t->prevChild == 0) t->prevChild = endChild;
  FollowFold(s);
  if (!RefetchScan(t)) return false;
  if (t->block != s->block && t->buffer->prevBlock != s->block) {
    s->block = t->buffer->prevBlock;
    if (!RefetchScan(s)) return false;
  }
  return true;
}

bool DescendBothEnds(ScanRecord* s, ScanRecord* t, uint8_t* path) {
  if (!RefetchScan(s)) return false;
  if (s->buffer->level == 0) return false;
  if (s->prevChild != 0) s->block = s->prevChild;
  if (!RefetchScan(s)) return false;
  s->nextOffset = 1;
  uint8_t probe[kPathBufferSize];
  memcpy(probe, path, kPathBufferSize);
  PathWalker w;
  if (!Descend(kDescendHighest, s, probe, &w)) {
    *t = *s;
    return false;
  }
  if (t->prevChild == 0) {
    *t = *s;
    return true;
  }
  t->block = t->prevChild;
  if (!RefetchScan(t)) return false;
  t->nextOffset = 1;
  memcpy(probe, path, kPathBufferSize);
  if (!Descend(s->buffer->level, t, probe, &w)) {
    if (!FatalErrorNumber()) FatalEngineError(s->file, 0, kFatalEntryNotFound);
    return false;
  }
  return RefetchScan(s);
}

bool DeleteEverywhere(ScanRecord* scan, uint8_t* path) {
  if (!RefetchScan(scan)) return false;
  if (scan->buffer->level == 0) return DeleteItem(scan, false);
  if (scan->kind == kKindRecord) {
    // An index item whose path is the entry's: the separator of a block.
    // The record is deleted in its leaf with separator repair, which
    // removes or re-files every separator resting on it; deleting the index
    // item first would strip a block of its separator when the record is
    // not that block's first own item (a sub-level's first record 00).
    uint8_t probe[kPathBufferSize];
    memcpy(probe, path, kPathBufferSize);
    PathWalker w;
    if (!OpenScan(scan, scan->file, 1, 1)) return false;
    if (!Descend(0, scan, probe, &w)) return !FatalErrorNumber() && false;
    return DeleteItem(scan, true);
  }
  ScanRecord t = *scan;
  do {
    if (!DeleteSpan(scan, &t)) return false;
    gLastFold.from = 0;
    if (!EnsureSeparator(scan->file, scan->block)) return false;
    FollowFold(scan);
    FollowFold(&t);
    if (!RefetchScan(scan)) return false;
  } while (DescendBothEnds(scan, &t, path));
  if (FatalErrorNumber()) return false;
  *scan = t;
  return true;
}

int32_t MergeLeaves(FileRec* file, ScanRecord* follow) {
  ProgressHandle handle = 0;
  static const uint8_t kEmpty[2] = {0, 0};
  ProgressBegin(&handle, 1, kProgressMerge);
  ProgressSetParameters(handle, file->spec, kEmpty, kEmpty, kEmpty);
  int32_t count = 0;
  int32_t ln = 2;
  BlockBuffer* l = GetBlock(file, ln);
  int32_t rn = l ? l->nextBlock : 0;
  while (rn != 0 && l != nullptr) {
    if (!ProgressStep(handle, 0)) break;
    BlockBuffer* r = GetBlock(file, rn);
    l = GetBlock(file, ln);
    if (r == nullptr || l == nullptr) break;
    int16_t own = (int16_t)(r->dataLength - r->firstRecord + 1);
    if (kBlockDataSize - l->dataLength >= own) {
      int16_t before = l->dataLength;
      memcpy(l->data + before, r->data + r->firstRecord - 1, (size_t)own);
      ShiftCursors(file, rn, (int16_t)(r->firstRecord - 1), ln, before);
      if (follow != nullptr && follow->block == rn && follow->itemStart >= r->firstRecord) {
        int16_t d = (int16_t)(before - (r->firstRecord - 1));
        follow->block = ln;
        follow->itemStart = (int16_t)(follow->itemStart + d);
        follow->nextOffset = (int16_t)(follow->nextOffset + d);
      }
      l->dataLength = (int16_t)(before + own);
      MarkBlockDirty(l);
      MarkBlockDirty(r);
      if (!FixSeparator(file, rn, 0)) break;
      FreeBlock(file, rn);
      if (FatalErrorNumber()) break;
      ++count;
    } else {
      ln = rn;
    }
    l = GetBlock(file, ln);
    rn = l ? l->nextBlock : 0;
  }
  ProgressEnd(&handle);
  return count;
}
