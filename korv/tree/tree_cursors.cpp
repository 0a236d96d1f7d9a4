// Keeping positions in step with the bytes they name: the cursors on a
// file's cursor chain, moved by insertions, splits, deletions, folds and the
// leaf merge, and the scans the tree tracks while it folds or merges blocks.
#include "common/qb_assert.h"
#include "korv/tree/tree.h"

namespace {

// Calls visit for every slot on the file's cursor chain, in chain order,
// until it answers false.
template <typename Visit>
void EachCursor(FileRec* file, Visit visit) {
  if (gKorv.slots == nullptr) return;
  for (int16_t id = file->cursorChain; id != 0;) {
    PtrSlot* slot = SlotFor(id);
    if (slot == nullptr) return;
    QB_ASSERT(slot->file == file && (slot->state == kSlotCursor || slot->state == kSlotOpenFile));
    if (!visit(slot)) return;
    id = slot->nextId;
  }
}

// Where an offset in a removed range from .. to - 1 ends up: at from; one
// behind it moves forward by the width.
int16_t Collapsed(int16_t offset, int16_t from, int16_t to) {
  return offset < to ? from : (int16_t)(offset - (to - from));
}

}  // namespace

void ShiftCursors(FileRec* file, int32_t oldBlock, int16_t from, int32_t newBlock, int16_t newOffset) {
  int16_t d = (int16_t)(newOffset - from);
  EachCursor(file, [&](PtrSlot* slot) {
    if (slot->baseBlock == oldBlock && slot->baseOffset > from) {
      slot->baseBlock = newBlock;
      slot->baseOffset = (int16_t)(slot->baseOffset + d);
      ForgetEnclosingPath(slot);
    }
    if (slot->currentBlock == oldBlock && slot->nextOffset > from) {
      slot->currentBlock = newBlock;
      slot->currentOffset = (int16_t)(slot->currentOffset + d);
      slot->nextOffset = (int16_t)(slot->nextOffset + d);
      ForgetCachedKey(slot);
    }
    return true;
  });
}

void CollapseCursors(FileRec* file, int32_t block, int16_t from, int16_t to) {
  EachCursor(file, [&](PtrSlot* slot) {
    if (slot->baseBlock == block && slot->baseOffset > from) {
      slot->baseOffset = Collapsed(slot->baseOffset, from, to);
      ForgetEnclosingPath(slot);
    }
    if (slot->currentBlock == block) {
      if (slot->currentOffset > from) {
        slot->currentOffset = Collapsed(slot->currentOffset, from, to);
        ForgetCachedKey(slot);
      }
      if (slot->nextOffset > from) {
        slot->nextOffset = Collapsed(slot->nextOffset, from, to);
        ForgetCachedKey(slot);
      }
      if (slot->currentOffset == slot->nextOffset) slot->itemKind = kItemNone;
    }
    return true;
  });
}

void RebaseCursors(FileRec* file, int32_t block) {
  if (block <= 0) return;
  EachCursor(file, [&](PtrSlot* slot) {
    if (slot->baseBlock != block) return true;
    ScanRecord s;
    if (TreeOpenScan(&s, file, block, slot->baseOffset) != TreeResult::kOk) return false;
    if (s.nextOffset <= s.buffer->dataLength + 1 && LevelContinues(&s)) {
      uint8_t path[kPathBufferSize];
      BuildContextPath(&s, path, 0);
      ScanRecord r;
      PathWalker w;
      if (TreeOpenScan(&r, file, 1, 1) != TreeResult::kOk) return false;
      if (Descend(kTreeDescendHighest, &r, path, &w) == TreeResult::kOk) {
        slot->baseBlock = r.block;
        slot->baseOffset = r.nextOffset;
        ForgetEnclosingPath(slot);
      }
    }
    return true;
  });
}

void TreeMoveCursorsOnward(FileRec* file, int32_t block, int32_t next, int16_t nextFirst) {
  if (next == 0) return;
  EachCursor(file, [&](PtrSlot* slot) {
    if (slot->baseBlock == block) {
      slot->baseBlock = next;
      slot->baseOffset = nextFirst;
      ForgetEnclosingPath(slot);
    }
    if (slot->currentBlock == block) {
      slot->currentBlock = next;
      slot->currentOffset = slot->nextOffset = nextFirst;
      slot->itemKind = kItemNone;
      ForgetCachedKey(slot);
    }
    return true;
  });
}

// A scan tracked already stays tracked once: the second record is left
// unlinked, and untracking it does nothing.
void TreeTrackScan(TreeTrackedScan* tracked, ScanRecord* scan) {
  FileRec* file = scan->file;
  tracked->file = file;
  tracked->scan = scan;
  tracked->next = nullptr;
  for (TreeTrackedScan* t = file->trackedScans; t != nullptr; t = t->next) {
    if (t->scan == scan) return;
  }
  tracked->next = file->trackedScans;
  file->trackedScans = tracked;
}

void TreeUntrackScan(TreeTrackedScan* tracked) {
  FileRec* file = tracked->file;
  for (TreeTrackedScan** link = &file->trackedScans; *link != nullptr; link = &(*link)->next) {
    if (*link == tracked) {
      *link = tracked->next;
      return;
    }
  }
}

void TreeShiftTrackedScans(FileRec* file, int32_t oldBlock, int16_t from, int32_t newBlock, int16_t delta) {
  for (TreeTrackedScan* t = file->trackedScans; t != nullptr; t = t->next) {
    ScanRecord* s = t->scan;
    if (s->block != oldBlock || s->itemStart <= from) continue;
    s->block = newBlock;
    s->itemStart = (int16_t)(s->itemStart + delta);
    s->nextOffset = (int16_t)(s->nextOffset + delta);
  }
}
