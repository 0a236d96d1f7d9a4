// Blocks for the tree: the allocation that writes everything back before it
// gives up, and the reservation a leaf insertion makes before it splits,
// merging leaves when the file cannot grow. Whether the file can grow is the
// file layer's answer (a full disk, or a test's fault record); the cache
// remembers how far the layer let the file grow, so a growing file asks it
// only now and then.
#include "korv/tree/tree.h"

namespace {

// Puts an untouched block back at the head of the free chain.
bool PushFreeBlock(FileRec* file, BlockBuffer* block) {
  BlockBuffer* root = GetBlock(file, 1);
  if (root == nullptr) return false;
  block->level = -1;
  block->prevBlock = root->prevBlock;
  block->nextBlock = 0;
  block->firstRecord = 0;
  block->dataLength = 0;
  MarkBlockDirty(block);
  root->prevBlock = block->blockNumber;
  MarkBlockLinksDirty(root);
  return true;
}

// Blocks an insertion into a leaf may need before it is done: three splits
// on each tree level and a new root level.
// -1 when the root claims a height no tree has (more levels than
// kTreeMaxLevels or than the file has blocks for): the splits going up would
// change every level before the separator work met the bound.
int32_t InsertionReserve(FileRec* file) {
  BlockBuffer* root = GetBlock(file, 1);
  if (root == nullptr) return 0;
  if (root->level < 1 || root->level > kTreeMaxLevels || root->level >= root->nextBlock) return -1;
  return 3 * (root->level + 2) + 2;
}

// kOk when `want` blocks can be had: those on the free chain and the room
// the file can still grow by, as the file layer allows and below the highest
// block number. When the chain is empty the file is grown by one block onto
// it; the split takes that block next, so blocks are numbered as if it had
// been appended there. kNotFound when they cannot be had.
TreeResult HaveBlocks(FileRec* file, int32_t want) {
  BlockBuffer* root = GetBlock(file, 1);
  if (root == nullptr) return TreeResult::kHalted;
  // Blocks 1 and 2 always exist and are never free: a smaller block count,
  // or a free block outside 3 .. the last, is damage (appending over block 2
  // would wipe it).
  int32_t last = root->nextBlock;
  if (last < 2 || last > kMaxBlockNumber) return TreeDamaged(1, "the root's block count is out of range");
  int32_t count = 0;
  for (int32_t b = root->prevBlock; b != 0 && count < want; ++count) {
    if (b <= 2 || b > last) return TreeDamaged(b, "the free chain names a block outside the file");
    BlockBuffer* f = GetBlock(file, b);
    if (f == nullptr) return TreeResult::kHalted;
    b = f->prevBlock;
  }
  if (count >= want) return TreeResult::kOk;
  root = GetBlock(file, 1);
  if (root == nullptr) return TreeResult::kHalted;
  if (count + (kMaxBlockNumber - last) < want) return TreeResult::kNotFound;
  if (!FileHasRoom(&file->cache, last, last + (want - count))) {
    return FatalErrorNumber() ? TreeResult::kHalted : TreeResult::kNotFound;
  }
  if (count > 0) return TreeResult::kOk;
  BlockBuffer* fresh = nullptr;
  if (!AppendBlock(file, last + 1, &fresh) || fresh == nullptr) {
    return FatalErrorNumber() ? TreeResult::kHalted : TreeResult::kNotFound;
  }
  root = GetBlock(file, 1);
  if (root == nullptr) return TreeResult::kHalted;
  root->nextBlock = last + 1;
  MarkBlockLinksDirty(root);
  return PushFreeBlock(file, fresh) ? TreeResult::kOk : TreeResult::kHalted;
}

}  // namespace

// The merge runs here, before anything of the insertion has changed, and the
// scan is tracked so that it keeps its insertion point; a merge in the middle
// of a split would pull leaves from under the scans of the routines still
// running.
TreeResult TreeReserveForInsertion(ScanRecord* scan) {
  FileRec* file = scan->file;
  int32_t want = InsertionReserve(file);
  if (want == 0) return TreeResult::kHalted;
  if (want < 0) return TreeResult::kDamaged;
  // Counting the free chain fetches blocks: the scan's buffer may have gone.
  TreeResult have = HaveBlocks(file, want);
  if (have == TreeResult::kOk) return TreeRefetchScan(scan);
  if (have != TreeResult::kNotFound) return have;
  LocalFlushBuffers();
  TreeTrackedScan tracked;
  TreeTrackScan(&tracked, scan);
  int32_t merged = MergeLeaves(file);
  TreeUntrackScan(&tracked);
  if (merged < kTreeLowSpaceMerged) file->cache.flags |= kFileLowSpace;
  else file->cache.flags &= (uint8_t)~kFileLowSpace;
  if (FatalErrorNumber()) return TreeResult::kHalted;
  TREE_TRY(TreeRefetchScan(scan));
  have = HaveBlocks(file, want);
  if (have == TreeResult::kOk) return TreeRefetchScan(scan);
  if (have != TreeResult::kNotFound) return have;
  FatalEngineError(file, 0, kFatalNoBlock);
  return TreeResult::kHalted;
}

// A block the allocator hands out is never block 1 or 2: a free chain that
// names one is damage.
static BlockBuffer* TakeTreeBlock(FileRec* file, int32_t* n) {
  BlockBuffer* b = AllocBlock(file, n);
  if (b == nullptr || *n > 2) return b;
  NoteDamage(1, "the free chain names block 1 or 2");
  FatalEngineError(file, 0, kFatalDamaged);
  return nullptr;
}

BlockBuffer* AllocTreeBlock(FileRec* file, int32_t* n) {
  BlockBuffer* b = TakeTreeBlock(file, n);
  if (b != nullptr || FatalErrorNumber()) return b;
  // Leaf insertions reserve their blocks before they start (and merge leaves
  // there when the file is full), so this is reached only by separator work
  // inside deletions, where moving leaves would invalidate the scans in use.
  LocalFlushBuffers();
  if (FatalErrorNumber()) return nullptr;
  b = TakeTreeBlock(file, n);
  if (b == nullptr && !FatalErrorNumber()) {
    file->cache.flags |= kFileLowSpace;
    FatalEngineError(file, 0, kFatalNoBlock);
  }
  return b;
}
