// Putting cursors on levels: inside an existing sub-level named by a path
// (LocalGetPtr), inside a new empty one (LocalPutPtr), inside the sub-level
// another cursor has just delivered (LocalSetPtr); copying and comparing
// cursors, and a cursor's file.
#include <string.h>

#include "common/qb_assert.h"
#include "korv/korv_internal.h"
#include "korv/records.h"

// The slot dst when it may be positioned: taken (not free).
static PtrSlot* PositionableSlot(int16_t dst) {
  PtrSlot* d = SlotFor(dst);
  if (d == nullptr || d->state == kSlotFree) return nullptr;
  return d;
}

// Puts dst on file's cursor chain (at the front, unless it is there
// already, taking it off another file's chain first) as a plain cursor.
static void AttachCursor(int16_t dst, FileRec* file) {
  PtrSlot* d = SlotFor(dst);
  bool chained = d->file != nullptr && (d->state == kSlotCursor || d->state == kSlotOpenFile);
  if (!chained || d->file != file) {
    if (chained) UnchainSlot(dst);
    d->file = file;
    d->nextId = file->cursorChain;
    file->cursorChain = dst;
  }
  d->state = kSlotCursor;
}

static void PlaceCursor(PtrSlot* d, int32_t baseBlock, int16_t baseOffset, int32_t block,
                        int16_t offset) {
  d->baseBlock = baseBlock;
  d->baseOffset = baseOffset;
  d->currentBlock = block;
  d->currentOffset = offset;
  d->nextOffset = offset;
  ForgetCachedKey(d);
  ForgetEnclosingPath(d);
  d->itemKind = kItemNone;
}

extern "C" uint8_t LocalGetPtr(int16_t id, const uint8_t* path, int16_t dst) {
  PtrSlot* slot = AttachedSlot(id);
  PathShape shape;
  uint8_t enclosing[kPathBufferSize];
  if (slot == nullptr || PositionableSlot(dst) == nullptr || !PathReadable(slot, path, &shape, enclosing)) {
    return 0;
  }
  FileRec* file = slot->file;
  uint8_t work[kPathBufferSize];
  ScanRecord scan;
  PathWalker walker;
  if (!OpenScanForPath(slot, path, &shape, enclosing, false, &scan, work)) return 0;
  int found = SearchPathInside(kTreeDescendHighest, &scan, work, &walker, enclosing);
  if (found < 0) return 0;
  if (found == 0) {
    SaveScanWithoutKey(slot, &scan);
    return 0;
  }
  int32_t baseBlock = scan.block;
  int16_t baseOffset = scan.nextOffset;
  if (scan.buffer->level > 0) {
    // Found in an index block: the cursor's items are found in the leaves
    // below it. work now holds the whole path from the top level.
    // What an index level holds need not be in the leaves: separator paths
    // are lower bounds only, and an index level keeps sub-levels, even with
    // separators in them, that the leaves no longer hold. Not finding the
    // path there is an ordinary answer.
    scan.nextOffset = 1;
    int inLeaves = SearchPath(0, &scan, work, &walker);
    if (inLeaves < 0) return 0;
    if (inLeaves == 0) {
      SaveScanWithoutKey(slot, &scan);
      return 0;
    }
  }
  if (scan.kind != kKindDown) {
    // A record has no level to stand on.
    SaveScanWithoutKey(slot, &scan);
    return 0;
  }
  // The down marker just read lay wholly in its block: the cursor begins
  // inside it, or at its end.
  QB_ASSERT(scan.nextOffset >= 1 && scan.nextOffset <= scan.buffer->dataLength + 1);
  AttachCursor(dst, file);
  PlaceCursor(SlotFor(dst), baseBlock, baseOffset, scan.block, scan.nextOffset);
  if (dst != id) SaveScanWithKey(slot, &scan, path);
  return 1;
}

extern "C" void LocalSetPtr(int16_t src, int16_t dst) {
  PtrSlot* s = AttachedSlot(src);
  if (s == nullptr || PositionableSlot(dst) == nullptr) return;
  // The level must begin at src's next offset: src stands on a sub-level,
  // or was itself put at the start of a level.
  if (s->itemKind != kItemSubLevel && !AtLevelStart(s)) return;
  FileRec* file = s->file;
  int32_t srcBase = s->baseBlock;
  ScanRecord scan;
  if (!Ok(TreeOpenScan(&scan, file, s->currentBlock, s->nextOffset))) return;
  int32_t baseBlock = scan.block;
  int16_t baseOffset = scan.nextOffset;
  if (scan.block != srcBase && LevelContinues(&scan)) {
    // The level goes on past this block: its base is where its down marker
    // stands highest, found again from src's base block.
    uint8_t path[kPathBufferSize];
    ScanRecord at = scan;
    BuildContextPath(&at, path, 0);
    ScanRecord r;
    PathWalker walker;
    if (!Ok(TreeOpenScan(&r, file, srcBase, 1))) return;
    int found = SearchPath(kTreeDescendHighest, &r, path, &walker);
    if (found != 1) {
      if (found == 0) FatalEngineError(file, 0, kFatalSearch2);
      return;
    }
    baseBlock = r.block;
    baseOffset = r.nextOffset;
  }
  AttachCursor(dst, file);
  PlaceCursor(SlotFor(dst), baseBlock, baseOffset, scan.block, scan.nextOffset);
}

extern "C" void LocalPutPtr(int16_t id, const uint8_t* path, int16_t dst) {
  PathShape shape;
  if (AttachedSlot(id) == nullptr || PositionableSlot(dst) == nullptr || !ShapePath(path, &shape) ||
      path[0] + 1 > kMaxPathLength) {
    return;
  }
  // The path with an empty last component: the put makes its last real
  // component an empty sub-level.
  uint8_t work[kPathBufferSize];
  memset(work, 0, sizeof work);
  memcpy(work, path, path[0] + 1u);
  work[path[0] + 1] = 0;
  work[0] = (uint8_t)(path[0] + 1);
  if (!PutRecord(id, work, nullptr, nullptr)) return;
  LocalSetPtr(id, dst);
}

extern "C" void LocalCopyPtr(int16_t src, int16_t dst) {
  PtrSlot* s = AttachedSlot(src);
  if (s == nullptr || PositionableSlot(dst) == nullptr || src == dst) return;
  PtrSlot copy = *s;
  AttachCursor(dst, s->file);
  PtrSlot* d = SlotFor(dst);
  int16_t link = d->nextId;
  *d = copy;
  d->nextId = link;
  memcpy(SlotLastPath(d), SlotLastPath(s), 128);
  CopyEnclosingPath(d, s);
  d->state = kSlotCursor;
}

extern "C" uint8_t LocalEqPtr(int16_t a, int16_t b) {
  PtrSlot* x = SlotFor(a);
  PtrSlot* y = SlotFor(b);
  if (x == nullptr || y == nullptr || x->file == nullptr || x->file != y->file) return 0;
  return x->baseBlock == y->baseBlock && x->baseOffset == y->baseOffset ? 1 : 0;
}

extern "C" FileRec* LocalGetFilePtr(int16_t id) {
  PtrSlot* slot = SlotFor(id);
  return slot == nullptr ? nullptr : slot->file;
}
