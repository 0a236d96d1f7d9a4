// The leaf merge of a file that cannot grow: each leaf whose own items fit
// behind its left neighbour's is folded into it and freed.
#include <string.h>

#include "common/qb_assert.h"
#include "korv/progress.h"
#include "korv/tree/tree.h"

// Because L's own items end exactly where R's begin in the leaf stream, R's
// context prefix is simply dropped. Only leaves are merged.
int32_t MergeLeaves(FileRec* file) {
  ProgressHandle handle = 0;
  static const uint8_t kEmpty[2] = {0, 0};
  ProgressBegin(&handle, 1, kProgressMerge);
  ProgressSetParameters(handle, file->spec, kEmpty, kEmpty, kEmpty);
  int32_t count = 0;
  int32_t ln = 2;
  BlockBuffer* l = GetBlock(file, ln);
  int32_t rn = l ? l->nextBlock : 0;
  for (uint32_t steps = 0; rn != 0 && l != nullptr; ++steps) {
    if (!ProgressStep(handle, 0)) break;
    BlockBuffer* r = GetBlock(file, rn);
    l = GetBlock(file, ln);
    if (r == nullptr || l == nullptr) break;
    // The copy goes by both headers: they must be in range, both blocks
    // leaves, linked to each other, and the walk no longer than a file has
    // blocks; anything else is damage.
    if (rn <= 2 || !BlockHeaderInRange(l) || !BlockHeaderInRange(r) || l->level != 0 || r->level != 0 ||
        r->prevBlock != ln || steps > (uint32_t)kMaxBlockNumber) {
      NoteDamage(rn, "the leaves to merge are not two linked leaves");
      FatalEngineError(file, 0, kFatalDamaged);
      break;
    }
    int16_t own = (int16_t)(r->dataLength - r->firstRecord + 1);
    if (kBlockDataSize - l->dataLength >= own) {
      int16_t before = l->dataLength;
      int16_t dropped = (int16_t)(r->firstRecord - 1);
      memcpy(l->data + before, r->data + dropped, (size_t)own);
      ShiftCursors(file, rn, dropped, ln, before);
      TreeShiftTrackedScans(file, rn, dropped, ln, (int16_t)(before - dropped));
      l->dataLength = (int16_t)(before + own);
      QB_ASSERT(BlockHeaderInRange(l));  // both headers were in range, and R's items fitted
      MarkBlockDirty(l);
      MarkBlockDirty(r);
      if (FixSeparator(file, rn, 0) != TreeResult::kOk) break;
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
