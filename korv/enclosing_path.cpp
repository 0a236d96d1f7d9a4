// The path of the sub-levels enclosing a cursor's level, built at its base
// position, and the copy of it kept beside each slot so that the record
// calls, which check every path against it, do not scan the base block from
// its start on every call; a cursor a put has just placed inside the
// sub-level it made is given its path from the put's cursor and key instead
// (InheritEnclosingPath). For a base inside an index block, the scan values
// building the path leaves there are kept beside it, so that a descent from
// the base need not build it again (BaseScanKept). When the rule for
// dropping a kept path (korv_internal.h) is broken, a stale path goes
// unnoticed; builds with QB_CHECK_ENCLOSING_PATHS build the path afresh on
// every use of a kept one and stop at the first difference.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "korv/records.h"

namespace {

KeptEnclosingPath* KeptFor(const PtrSlot* slot) {
  if (gKorv.enclosingPaths == nullptr) return nullptr;
  return &gKorv.enclosingPaths[slot - gKorv.slots];
}

bool Fits(const KeptEnclosingPath* kept, const PtrSlot* slot) {
  return kept->file == slot->file && kept->openSerial == slot->file->openSerial &&
         kept->baseBlock == slot->baseBlock && kept->baseOffset == slot->baseOffset;
}

// The path built from the base block's bytes; s is the scan it was built
// with, as building leaves it.
bool BuildEnclosingPath(const PtrSlot* slot, uint8_t* out, ScanRecord* s) {
  if (!Ok(TreeOpenScan(s, slot->file, slot->baseBlock, slot->baseOffset))) return false;
  if (s->nextOffset > s->buffer->dataLength + 1) return false;
  BuildContextPath(s, out, 0);
  return true;
}

// Keeps path as the enclosing path of slot's base, without a base scan.
void KeepPath(KeptEnclosingPath* kept, const PtrSlot* slot, const uint8_t* path) {
  kept->file = slot->file;
  kept->openSerial = slot->file->openSerial;
  kept->baseBlock = slot->baseBlock;
  kept->baseOffset = slot->baseOffset;
  memcpy(kept->path, path, path[0] + 1u);
  kept->scanKept = 0;
}

void KeepScan(KeptEnclosingPath* kept, const ScanRecord* s) {
  kept->scanKept = 1;
  kept->itemStart = s->itemStart;
  kept->nextOffset = s->nextOffset;
  kept->prevChild = s->prevChild;
  kept->child = s->child;
}

#if QB_CHECK_ENCLOSING_PATHS
void CheckKept(const PtrSlot* slot, const KeptEnclosingPath* kept) {
  uint8_t fresh[kPathBufferSize];
  fresh[0] = fresh[1] = 0;
  ScanRecord s;
  bool built = BuildEnclosingPath(slot, fresh, &s);
  bool same = built && SameBytes(fresh, kept->path);
  if (same && kept->scanKept &&
      (s.itemStart != kept->itemStart || s.nextOffset != kept->nextOffset || s.prevChild != kept->prevChild ||
       s.child != kept->child)) {
    fprintf(stderr, "stale base scan kept for slot %d (base %d/%d): the base block now gives other children\n",
            (int)(slot - gKorv.slots), (int)slot->baseBlock, (int)slot->baseOffset);
    abort();
  }
  if (same) return;
  fprintf(stderr, "stale enclosing path kept for slot %d (base %d/%d): %s\n",
          (int)(slot - gKorv.slots), (int)slot->baseBlock, (int)slot->baseOffset,
          built ? "the base block now gives another path" : "the base block no longer gives one");
  abort();
}
#endif

}  // namespace

const uint8_t* EnclosingPathIn(const PtrSlot* slot, uint8_t* buffer) {
  buffer[0] = 0;
  buffer[1] = 0;
  if (slot->baseOffset <= 1) return buffer;  // nothing stands before the level in its block
  KeptEnclosingPath* kept = KeptFor(slot);
  if (kept != nullptr && Fits(kept, slot)) {
#if QB_CHECK_ENCLOSING_PATHS
    CheckKept(slot, kept);
#endif
    return kept->path;
  }
  ScanRecord s;
  if (!BuildEnclosingPath(slot, buffer, &s)) return nullptr;
  if (kept != nullptr) {
    KeepPath(kept, slot, buffer);
    if (s.buffer->level > 0) KeepScan(kept, &s);
  }
  return buffer;
}

bool EnclosingPath(const PtrSlot* slot, uint8_t* out) {
  const uint8_t* path = EnclosingPathIn(slot, out);
  if (path == nullptr) return false;
  if (path != out) memcpy(out, path, path[0] + 1u);
  return true;
}

bool BaseScanKept(const PtrSlot* slot, const uint8_t* enclosing, ScanRecord* scan) {
  if (scan->buffer->level <= 0 || scan->nextOffset <= 1) return false;
  KeptEnclosingPath* kept = KeptFor(slot);
  if (kept == nullptr || !Fits(kept, slot)) return false;
  if (enclosing != kept->path && !SameBytes(kept->path, enclosing)) return false;
  if (!kept->scanKept) {
    // A path joined rather than built (InheritEnclosingPath) comes without
    // the scan: it is built once now.
    ScanRecord s = *scan;
    uint8_t built[kPathBufferSize];
    BuildContextPath(&s, built, 0);
    if (!SameBytes(built, enclosing)) return false;
    KeepScan(kept, &s);
  }
#if QB_CHECK_ENCLOSING_PATHS
  CheckKept(slot, kept);
#endif
  scan->itemStart = kept->itemStart;
  scan->nextOffset = kept->nextOffset;
  scan->prevChild = kept->prevChild;
  scan->child = kept->child;
  return true;
}

void InheritEnclosingPath(int16_t src, const uint8_t* path, int16_t dst) {
  PtrSlot* from = AttachedSlot(src);
  PtrSlot* to = AttachedSlot(dst);
  if (from == nullptr || to == nullptr || from->file != to->file || to->baseOffset <= 1) return;
  KeptEnclosingPath* kept = KeptFor(to);
  PathShape shape;
  uint8_t joined[kPathBufferSize];
  if (kept == nullptr || !ShapePath(path, &shape) || shape.cut || !EnclosingPath(from, joined)) return;
  // A path built from a block leaves out a component that does not fit and
  // goes on with the next; one that long is built rather than joined.
  if (joined[0] > kMaxPathLength - (kMaxComponentLength + 1) || joined[0] + path[0] > kMaxPathLength) return;
  memcpy(joined + 1 + joined[0], path + 1, path[0]);
  joined[0] = (uint8_t)(joined[0] + path[0]);
  KeepPath(kept, to, joined);
#if QB_CHECK_ENCLOSING_PATHS
  CheckKept(to, kept);
#endif
}

void ForgetEnclosingPath(PtrSlot* slot) {
  if (KeptEnclosingPath* kept = KeptFor(slot)) kept->file = nullptr;
}

// Not by the file's cursor chain: a slot off the chain that still names the
// file (a misuse) would keep its path.
void ForgetEnclosingPathsIn(FileRec* file, int32_t block) {
  if (gKorv.enclosingPaths == nullptr) return;
  for (int32_t id = 1; id <= gKorv.highestId; ++id) {
    KeptEnclosingPath* kept = &gKorv.enclosingPaths[id];
    if (kept->file == file && kept->baseBlock == block) kept->file = nullptr;
  }
}

void ForgetEnclosingPaths(FileRec* file) {
  if (gKorv.enclosingPaths == nullptr) return;
  for (int32_t id = 1; id <= gKorv.highestId; ++id) {
    KeptEnclosingPath* kept = &gKorv.enclosingPaths[id];
    if (kept->file == file) kept->file = nullptr;
  }
}

void CopyEnclosingPath(PtrSlot* dst, const PtrSlot* src) {
  KeptEnclosingPath* to = KeptFor(dst);
  const KeptEnclosingPath* from = KeptFor(src);
  if (to != nullptr && from != nullptr) *to = *from;
}
