// Deletion: removing a byte range from a block with its repairs, an item or
// a whole sub-level across blocks, and an entry at every tree level, the
// blocks wholly inside it spliced onto the free chain.
#include <string.h>

#include "korv/tree/tree.h"

namespace {

// DeleteRange on a tracked scan; with fold, a block left holding only the
// markers its neighbour repeats is folded.
TreeResult RemoveTracked(ScanRecord* scan, bool repair, bool fold) {
  FileRec* file = scan->file;
  int16_t s = scan->itemStart, e = scan->nextOffset;
  TREE_TRY(TreeRefetchScan(scan));
  BlockBuffer* b = scan->buffer;
  bool newFirst = s <= b->firstRecord;
  // A range that begins among the block's leading down markers takes or
  // passes the record the block is filed under (filing paths go through
  // those markers): the separator is filed again, or the index level would
  // keep it inside a sub-level that may no longer exist here.
  bool refile = !newFirst && scan->block != 1 && b->prevBlock != 0 && TreeInFrontOfFilingItem(b, s);
  if (refile) {
    ScanRecord sep;
    TreeResult has = TreeFindSeparator(file, scan->block, &sep);
    if (has == TreeResult::kOk) TREE_TRY(DeleteItem(&sep, true));
    else if (has != TreeResult::kNotFound) return has;
    TREE_TRY(TreeRefetchScan(scan));
    b = scan->buffer;
  }
  if (newFirst) {
    if (repair) {
      TREE_TRY(FixSeparator(file, scan->block, 0));
      TREE_TRY(TreeRefetchScan(scan));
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
    // No own item is left: the block goes, the scan to the end of the one before.
    int32_t prev = b->prevBlock, next = b->nextBlock;
    int16_t nextFirst = 1;
    if (next != 0) {
      BlockBuffer* nb = GetBlock(file, next);
      if (nb == nullptr) return TreeResult::kHalted;
      nextFirst = nb->firstRecord;
    }
    TreeMoveCursorsOnward(file, scan->block, next, nextFirst);
    FreeBlock(file, scan->block);
    if (FatalErrorNumber()) return TreeResult::kHalted;
    scan->block = prev;
    TREE_TRY(TreeRefetchScan(scan));
    scan->itemStart = (int16_t)(scan->buffer->dataLength + 1);
  } else {
    int32_t next = b->nextBlock, prev = b->prevBlock;
    if (fold && TreeCanFold(file, scan->block, next)) {
      // Only down markers are left, the next block holds them in its
      // prefix: this block goes into it (the scan with it).
      TREE_TRY(TreeFoldBlock(file, scan->block, next));
      TREE_TRY(TreeRefetchScan(scan));
    } else {
      if (fold && TreeCanFold(file, prev, scan->block)) {
        // The block before holds only the markers this block's prefix now
        // ends with: it goes into this one, whose separator is filed again
        // for the new first own item.
        TREE_TRY(TreeFoldBlock(file, prev, scan->block));
        TREE_TRY(FixSeparator(file, scan->block, 0));
        TREE_TRY(TreeRefetchScan(scan));
        newFirst = true;
      }
      if (newFirst || refile) {
        TREE_TRY(PostSeparator(file, scan->block));
        TREE_TRY(TreeRefetchScan(scan));
      }
    }
  }
  scan->nextOffset = scan->itemStart;
  return FatalErrorNumber() ? TreeResult::kHalted : TreeResult::kOk;
}

TreeResult RemoveRange(ScanRecord* scan, bool repair, bool fold) {
  TreeTrackedScan tracked;
  TreeTrackScan(&tracked, scan);
  TreeResult result = RemoveTracked(scan, repair, fold);
  TreeUntrackScan(&tracked);
  return result;
}

// Files a block's separator again when it has none. A separator that went
// deeper than the block's first item (the nested start keys) lies inside a
// sub-level of that item; deleting that sub-level deletes the separator with
// it while the block keeps its first item.
TreeResult EnsureSeparator(FileRec* file, int32_t block) {
  BlockBuffer* b = GetBlock(file, block);
  if (b == nullptr) return TreeResult::kHalted;
  if (block == 1 || b->level < 0 || b->prevBlock == 0 || b->dataLength < b->firstRecord) {
    return TreeResult::kOk;
  }
  ScanRecord s;
  TreeResult found = TreeFindSeparator(file, block, &s);
  if (found != TreeResult::kNotFound) return found;
  return PostSeparator(file, block);
}

// In an index level: the child of the last index item inside the entry that
// lies before T's block (in the last block of the run before it that names a
// child, or in S's part), 0 when there is none. Read before anything goes.
TreeResult LastChildBeforeEnd(const ScanRecord* s, const ScanRecord* t, int32_t* out) {
  *out = 0;
  ScanRecord q = *t;
  for (int32_t b = t->buffer->prevBlock;;) {
    q.block = b;
    TREE_TRY(TreeRefetchScan(&q));
    q.child = 0;
    q.nextOffset = b == s->block ? s->itemStart : 1;
    while (q.nextOffset <= q.buffer->dataLength) TREE_TRY(SkipItem(&q));
    if (q.child != 0 || b == s->block) break;
    b = q.buffer->prevBlock;
    // Back along the level, never past the file's blocks (a circle of links).
    if (b <= 1 || q.buffer->level != t->buffer->level || ++q.chainMoves > (uint32_t)kMaxBlockNumber) {
      return TreeDamaged(q.block, "the level's chain back leaves the level, or goes round a circle");
    }
  }
  *out = q.child;
  return TreeResult::kOk;
}

}  // namespace

TreeResult DeleteRange(ScanRecord* scan, bool repair) { return RemoveRange(scan, repair, true); }

TreeResult DeleteItem(ScanRecord* scan, bool repair) {
  int16_t s = scan->itemStart;
  if (scan->kind != kKindDown) {
    TREE_TRY(DeleteRange(scan, repair));
    return SkipItem(scan);
  }
  int depth = 1;
  TREE_TRY(TreeRefetchScan(scan));
  while (depth > 0) {
    if (scan->nextOffset > scan->buffer->dataLength) {
      // The sub-level goes on in the next block.
      scan->itemStart = s;
      scan->nextOffset = (int16_t)(scan->buffer->dataLength + 1);
      TREE_TRY(RemoveRange(scan, repair, false));
      TREE_TRY(TreeRefetchScan(scan));
      int32_t next = scan->buffer->nextBlock;
      if (scan->block == 1 || next <= 1) return TreeDamaged(scan->block, "the level ends where a sub-level goes on");
      scan->block = next;
      TREE_TRY(TreeRefetchScan(scan));
      // The last `depth` markers of its context prefix are those of the
      // deleted sub-level and of the sub-levels open inside it.
      int16_t marks[kPathBufferSize];
      int c = 0;
      marks[0] = 1;
      scan->nextOffset = 1;
      while (scan->nextOffset < scan->buffer->firstRecord && c + 1 < (int)kPathBufferSize) {
        TREE_TRY(SkipItem(scan));
        marks[++c] = scan->nextOffset;
      }
      if (c < depth) return TreeDamaged(scan->block, "a context prefix lacks its markers");
      s = marks[c - depth];
    }
    TREE_TRY(SkipItem(scan));
    if (scan->kind == kKindDown) ++depth;
    else if (scan->kind == kKindUp) --depth;
  }
  scan->itemStart = s;
  TREE_TRY(DeleteRange(scan, repair));
  return SkipItem(scan);
}

TreeResult DeleteSpan(ScanRecord* s, ScanRecord* t) {
  FileRec* file = s->file;
  TREE_TRY(TreeRefetchScan(s));
  TREE_TRY(TreeRefetchScan(t));
  // When T's part of the entry names no child, the entry ends one tree level
  // down in the child of the last index item before T's block; that item
  // goes with S's part or the splice, so it is read first.
  int32_t endChild = 0;
  if (s->block != t->block && s->buffer->level > 0) {
    TREE_TRY(LastChildBeforeEnd(s, t, &endChild));
    TREE_TRY(TreeRefetchScan(s));
    TREE_TRY(TreeRefetchScan(t));
  }
  if (s->block != t->block) {
    if (s->buffer->nextBlock != t->block) {
      // The blocks between lie wholly inside the entry: spliced onto the
      // free chain, unread, with whatever enclosing paths were kept for them.
      ForgetEnclosingPaths(file);
      int32_t m1 = s->buffer->nextBlock;
      int32_t mk = t->buffer->prevBlock;
      BlockBuffer* root = GetBlock(file, 1);
      BlockBuffer* first = GetBlock(file, m1);
      if (root == nullptr || first == nullptr) return TreeResult::kHalted;
      first->prevBlock = root->prevBlock;
      first->level = -1;
      first->nextBlock = 0;
      first->firstRecord = 0;
      first->dataLength = 0;
      MarkBlockDirty(first);
      root->prevBlock = mk;
      MarkBlockDirty(root);
      TREE_TRY(TreeRefetchScan(s));
      TREE_TRY(TreeRefetchScan(t));
      t->buffer->prevBlock = s->block;
      s->buffer->nextBlock = t->block;
      MarkBlockDirty(s->buffer);
      MarkBlockDirty(t->buffer);
    }
    s->nextOffset = (int16_t)(s->buffer->dataLength + 1);
    TREE_TRY(RemoveRange(s, false, false));
  }
  TreeTrackedScan tracked;
  TreeTrackScan(&tracked, s);
  TreeResult deleted = DeleteItem(t, false);
  TreeUntrackScan(&tracked);
  TREE_TRY(deleted);
  if (t->prevChild == 0) t->prevChild = endChild;
  TREE_TRY(TreeRefetchScan(t));
  if (t->block != s->block && t->buffer->prevBlock != s->block) {
    s->block = t->buffer->prevBlock;
    TREE_TRY(TreeRefetchScan(s));
  }
  return TreeResult::kOk;
}

TreeResult DescendBothEnds(ScanRecord* s, ScanRecord* t, uint8_t* path) {
  TREE_TRY(TreeRefetchScan(s));
  if (s->buffer->level == 0) return TreeResult::kNotFound;
  if (s->prevChild != 0) s->block = s->prevChild;
  TREE_TRY(TreeRefetchScan(s));
  s->nextOffset = 1;
  uint8_t probe[kPathBufferSize];
  memcpy(probe, path, kPathBufferSize);
  PathWalker w;
  TreeResult found = Descend(kTreeDescendHighest, s, probe, &w);
  if (found != TreeResult::kOk) {
    *t = *s;
    return found;
  }
  if (t->prevChild == 0) {
    *t = *s;
    return TreeResult::kOk;
  }
  t->block = t->prevChild;
  TREE_TRY(TreeRefetchScan(t));
  t->nextOffset = 1;
  memcpy(probe, path, kPathBufferSize);
  found = Descend(s->buffer->level, t, probe, &w);
  if (found == TreeResult::kNotFound) {
    FatalEngineError(s->file, 0, kFatalEntryNotFound);
    return TreeResult::kHalted;
  }
  TREE_TRY(found);
  return TreeRefetchScan(s);
}

TreeResult DeleteEverywhere(ScanRecord* scan, uint8_t* path) {
  TREE_TRY(TreeRefetchScan(scan));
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
    TREE_TRY(TreeOpenScan(scan, scan->file, 1, 1));
    TREE_TRY(Descend(0, scan, probe, &w));
    return DeleteItem(scan, true);
  }
  ScanRecord t = *scan;
  TreeResult more;
  do {
    TREE_TRY(DeleteSpan(scan, &t));
    TreeTrackedScan trackS, trackT;
    TreeTrackScan(&trackS, scan);
    TreeTrackScan(&trackT, &t);
    TreeResult ensured = EnsureSeparator(scan->file, scan->block);
    TreeUntrackScan(&trackT);
    TreeUntrackScan(&trackS);
    TREE_TRY(ensured);
    TREE_TRY(TreeRefetchScan(scan));
    more = DescendBothEnds(scan, &t, path);
  } while (more == TreeResult::kOk);
  if (more != TreeResult::kNotFound) return more;
  *scan = t;
  return TreeResult::kOk;
}
