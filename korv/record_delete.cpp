// Deleting the item a search to the leaves found, for LocalDelete and the
// replacing LocalPut.
//
// The item goes from the leaves only, block by block: each block whose
// first own item goes has its separator repaired, and each block left
// empty is freed with the cursors in it moved on. The splice of the blocks
// wholly inside a sub-level from an index level down (DeleteEverywhere)
// reads fewer blocks, but it trusts an index level's sub-level to hold just
// the separators of the blocks inside it; separator paths are lower bounds
// only, and an index level can keep a sub-level, with separators in it,
// that the leaves no longer hold (or hold as a record), and its splice
// would free live blocks. Cursor positions in the spliced blocks would not
// move either. What a deleted sub-level leaves in the index levels, its
// markers with nothing but empty sub-levels between them, goes after it.
#include <string.h>

#include "korv/records.h"

namespace {

// Whether the index sub-level whose down marker the scan has just read
// holds no index item (only sub-levels as empty as itself).
bool HoldsNoSeparator(const ScanRecord* at) {
  ScanRecord s = *at;
  int depth = 1;
  for (int32_t steps = 0; steps < 100000; ++steps) {
    if (!Ok(SkipItem(&s))) return false;
    if (s.kind == kKindRecord) return false;
    if (s.kind == kKindDown) ++depth;
    if (s.kind == kKindUp && --depth == 0) return true;
  }
  return false;
}

// Removes the sub-level at `whole` (a path from the top level) from every
// index level where it holds no separator.
void DropIndexRemains(FileRec* file, const uint8_t* whole) {
  for (int round = 0; round < 64; ++round) {
    ScanRecord s;
    PathWalker walker;
    uint8_t probe[kPathBufferSize];
    memcpy(probe, whole, kPathBufferSize);
    if (!Ok(TreeOpenScan(&s, file, 1, 1))) return;
    if (SearchPath(kTreeDescendHighest, &s, probe, &walker) != 1) return;
    if (s.buffer->level == 0 || s.kind != kKindDown || !HoldsNoSeparator(&s)) return;
    if (!Ok(DeleteItem(&s, true))) return;
  }
}

}  // namespace

bool DeleteLeafItem(ScanRecord* scan, const uint8_t* whole) {
  if (!Ok(TreeRefetchScan(scan)) || scan->buffer->level != 0) return false;
  bool subLevel = scan->kind == kKindDown;
  TreeTrackedScan tracked;
  if (!Ok(DeleteItem(scan, true))) return false;
  if (subLevel) {
    // The scan stands on the deletion point; the index work can move it.
    TreeTrackScan(&tracked, scan);
    DropIndexRemains(scan->file, whole);
    TreeUntrackScan(&tracked);
    if (FatalErrorNumber() != 0 || !Ok(TreeRefetchScan(scan))) return false;
  }
  return true;
}
