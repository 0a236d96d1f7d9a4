// Splits: a block cut in two at an offset, the right half opening with the
// context prefix of the sub-levels open there, and the growth of the root
// by one tree level, block 1 staying the root.
#include <string.h>

#include "common/qb_assert.h"
#include "korv/tree/tree.h"

TreeResult GrowRoot(ScanRecord* scan) {
  FileRec* file = scan->file;
  BlockBuffer* top = GetBlock(file, 1);
  if (top == nullptr) return TreeResult::kHalted;
  if (top->level >= kTreeMaxLevels) {
    FatalEngineError(file, 0, kFatalNoBlock);  // the tree is as tall as it may grow
    return TreeResult::kHalted;
  }
  int32_t n = 0;
  BlockBuffer* nb = AllocTreeBlock(file, &n);
  if (nb == nullptr) return TreeResult::kHalted;
  BlockBuffer* root = GetBlock(file, 1);
  if (root == nullptr) return TreeResult::kHalted;
  memcpy(nb->data, root->data, kBlockDataSize);
  nb->level = root->level;
  nb->firstRecord = root->firstRecord;
  nb->dataLength = root->dataLength;
  nb->prevBlock = nb->nextBlock = 0;
  MarkBlockDirty(nb);
  ShiftCursors(file, 1, 1, n, 1);
  // Block 1: the index item with the empty key naming n, and the up marker.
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
  return TreeRefetchScan(scan);
}

TreeResult SplitBlock(ScanRecord* scan, BlockBuffer** right) {
  FileRec* file = scan->file;
  if (scan->block == 1) TREE_TRY(GrowRoot(scan));
  int16_t p = scan->nextOffset;
  int32_t rn = 0;
  BlockBuffer* r = AllocTreeBlock(file, &rn);
  if (r == nullptr) return TreeResult::kHalted;
  BlockBuffer* l = GetBlock(file, scan->block);
  if (l == nullptr) return TreeResult::kHalted;
  int32_t after = l->nextBlock;
  // A free chain naming a block of this split (damage) would link a block
  // to itself; a split point outside the block would copy out of it.
  if (rn == scan->block || rn == after || p < l->firstRecord || p > l->dataLength + 1) {
    return TreeDamaged(scan->block, "a split point or a new block that cannot be");
  }
  r->nextBlock = after;
  l->nextBlock = rn;
  r->prevBlock = scan->block;
  r->level = l->level;
  if (after != 0) {
    BlockBuffer* a = GetBlock(file, after);
    if (a == nullptr) return TreeResult::kHalted;
    a->prevBlock = rn;
    MarkBlockLinksDirty(a);
    l = GetBlock(file, scan->block);
    r = GetBlock(file, rn);
    if (l == nullptr || r == nullptr) return TreeResult::kHalted;
  }
  // The context is taken at the very offset where the moved bytes begin.
  ScanRecord at = *scan;
  at.buffer = l;
  at.nextOffset = p;
  uint8_t prefix[kPathBufferSize];
  BuildContextPath(&at, prefix, kHeaderMarker);
  uint16_t moved = (uint16_t)(l->dataLength - p + 1);
  if (prefix[0] + moved > kBlockDataSize) return TreeDamaged(scan->block, "a context prefix too long for a block");
  memcpy(r->data, prefix + 1, prefix[0]);
  memcpy(r->data + prefix[0], l->data + p - 1, moved);
  r->firstRecord = (int16_t)(prefix[0] + 1);
  r->dataLength = (int16_t)(prefix[0] + moved);
  QB_ASSERT(BlockHeaderInRange(r));
  MarkBlockDirty(r);
  ShiftCursors(file, scan->block, p, rn, r->firstRecord);
  bool indexed = TreeItemIndexCurrent(l);
  l->dataLength = (int16_t)(p - 1);
  MarkBlockDirty(l);
  if (indexed) TreeItemIndexAfterChange(l, p, true);
  scan->buffer = l;
  *right = r;
  return TreeResult::kOk;
}
