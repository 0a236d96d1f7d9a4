// Separators: the path a block is filed under, finding the index item that
// names a block, filing and replacing it, and folding a block that holds
// only the down markers its next block repeats into that block.
#include <string.h>

#include "korv/tree/tree.h"

namespace {

void AppendBytes(uint8_t* path, const uint8_t* bytes, uint8_t n) {
  if ((uint32_t)path[0] + n + 1 >= kSeparatorPathBufferSize) return;  // cannot happen: at most 127 + 64
  path[1 + path[0]] = n;
  memcpy(path + 2 + path[0], bytes, n);
  path[0] = (uint8_t)(path[0] + n + 1);
}

const uint8_t kStartKey[] = {0x00};
const uint8_t kEndKey[] = {0xFF, 0xFF};

// The end key under which a block beginning with an up marker is filed: FF FF
// for a leaf, one FF more for each tree level above. An index level holds, as
// keys, the end keys of the level below; a block of that level that begins
// with an up marker must be filed above them, or two blocks (one beginning
// with such an index item, the next with the up marker) would share a path.
void AppendEndKey(uint8_t* path, int16_t level) {
  uint8_t key[kMaxComponentLength];
  int n = level + 2;
  if (n > kMaxComponentLength) n = kMaxComponentLength;
  if (n < 2) n = 2;  // a damaged, negative level
  memset(key, 0xFF, (size_t)n);
  AppendBytes(path, key, (uint8_t)n);
}

bool IsIndexItem(const ScanRecord* s) { return s->kind == kKindRecord && s->dataSize == 4 && !s->longData; }

// Calls of PostSeparator, FixSeparator and TreeFoldBlock now running: every
// recursion of the tree's changes passes through one of them (the engine
// runs on one thread).
int gSeparatorNesting = 0;

// Enters one more level of separator work, or answers kDamaged when the
// nesting has passed what the tree's height allows (kTreeNestingPerLevel).
// The root is read only once the nesting goes past what a two-level tree
// can need, which few calls do.
TreeResult EnterSeparatorWork(FileRec* file) {
  if (gSeparatorNesting >= kTreeNestingPerLevel) {
    BlockBuffer* root = GetBlock(file, 1);
    if (root == nullptr) return TreeResult::kHalted;
    // Every level under the root has a block of its own.
    int32_t levels = root->level;
    if (levels < 1 || levels > kTreeMaxLevels || levels >= root->nextBlock ||
        gSeparatorNesting >= kTreeNestingPerLevel * levels) {
      return TreeDamaged(1, "separator work nested deeper than the tree is high");
    }
  }
  ++gSeparatorNesting;
  return TreeResult::kOk;
}

TreeResult LeaveSeparatorWork(TreeResult result) {
  --gSeparatorNesting;
  return result;
}

TreeResult PostOnce(FileRec* file, int32_t block, int32_t* again);
TreeResult FixSeparatorNested(FileRec* file, int32_t block, int32_t newChild);
TreeResult FoldNested(FileRec* file, int32_t a, int32_t c);

}  // namespace

// Two forms of a block's separator path, both built from the context path
// at firstRecord and the block's first own items:
//   lookup (deep false): the first item's key; for a down marker k, k and the
//     start key 00; for an up marker the end key of the block's level. Never
//     above the path under which the block is filed, so a search for it stops
//     at or before the separator. (FF FF alone, below an index level's end
//     key, is the filing path of the block before when that one begins with
//     the end key of the level below.)
//   filing (deep true): for a first item that is a down marker, the keys of
//     all leading down markers and then the key of the first record (or the
//     end key of the first up marker) that follows them. A start key 00 would
//     collide with a real key 00 inside the sub-level: with the separator of
//     a block beginning there (same path), or with the sub-level 00 that
//     separators of blocks further inside need in the index level (an index
//     item and a down marker with one key). The key of a real record, or an
//     end key, is never the beginning of another separator path.
TreeResult TreeSeparatorPath(FileRec* file, int32_t block, uint8_t* path, bool deep) {
  ScanRecord s;
  TREE_TRY(TreeOpenScan(&s, file, block, 1));
  s.nextOffset = s.buffer->firstRecord;
  BuildContextPath(&s, path, 0);
  int16_t level = s.buffer->level;
  if (s.nextOffset > s.buffer->dataLength) return TreeResult::kNotFound;  // no own item
  for (;;) {
    if (s.nextOffset > s.buffer->dataLength) {
      // Only down markers: the place just inside the last of them.
      AppendBytes(path, kStartKey, 1);
      return TreeResult::kOk;
    }
    TREE_TRY(ReadItem(&s));
    if (s.kind == kKindRecord) {
      AppendBytes(path, s.key + 1, s.key[0]);
      return TreeResult::kOk;
    }
    if (s.kind == kKindUp) {
      AppendEndKey(path, level);
      return TreeResult::kOk;
    }
    AppendBytes(path, s.key + 1, s.key[0]);
    if (!deep) {
      AppendBytes(path, kStartKey, 1);
      return TreeResult::kOk;
    }
  }
}

namespace {

// The search for a lookup path stops at or before the block's separator, and
// no other index item stands between.
TreeResult FindSeparatorAt(FileRec* file, int32_t block, int16_t level, uint8_t* path, ScanRecord* at) {
  PathWalker w;
  TREE_TRY(TreeOpenScan(at, file, 1, 1));
  TreeResult found = Descend((int16_t)(level + 1), at, path, &w);
  if (found != TreeResult::kOk && found != TreeResult::kNotFound) return found;
  TREE_TRY(TreeRefetchScan(at));
  if (at->buffer->level != level + 1) return TreeResult::kNotFound;
  // kOk when the index item the scan stands on names the block.
  auto named = [&] { return at->child == block ? TreeResult::kOk : TreeResult::kNotFound; };
  if (found == TreeResult::kOk && at->kind == kKindRecord) return named();
  // The search stopped on the first item above the path: read on up to the
  // next index item.
  if (IsIndexItem(at)) return named();
  for (;;) {
    if (at->nextOffset > at->buffer->dataLength && (at->block == 1 || at->buffer->nextBlock == 0)) {
      return TreeResult::kNotFound;
    }
    TREE_TRY(ReadItem(at));
    if (IsIndexItem(at)) return named();
  }
}

}  // namespace

TreeResult TreeFindSeparator(FileRec* file, int32_t block, ScanRecord* at) {
  BlockBuffer* b = GetBlock(file, block);
  if (b == nullptr) return TreeResult::kHalted;
  if (block == 1) return TreeResult::kNotFound;
  int16_t level = b->level;
  uint8_t path[kSeparatorPathBufferSize];
  TREE_TRY(TreeSeparatorPath(file, block, path, false));
  TreeResult found = FindSeparatorAt(file, block, level, path, at);
  if (found != TreeResult::kNotFound || level == 0) return found;
  // An index block beginning with an up marker that was filed under the
  // two-byte end key FF FF, as leaves are.
  ScanRecord first;
  TREE_TRY(TreeOpenScan(&first, file, block, 1));
  first.nextOffset = first.buffer->firstRecord;
  BuildContextPath(&first, path, 0);
  if (first.nextOffset > first.buffer->dataLength) return found;
  TREE_TRY(ReadItem(&first));
  if (first.kind != kKindUp) return found;
  AppendBytes(path, kEndKey, 2);
  return FindSeparatorAt(file, block, level, path, at);
}

bool TreeInFrontOfFilingItem(const BlockBuffer* b, int16_t at) {
  if (at <= b->firstRecord) return false;
  for (uint16_t o = (uint16_t)b->firstRecord; o < at;) {
    ItemInfo info;
    if (!DecodeItem(b->data, (uint16_t)b->dataLength, o, &info) || info.kind != kKindDown) return false;
    o = info.nextOffset;
  }
  return true;
}

bool TreeOnlyDownMarkers(const BlockBuffer* b) {
  // A damaged header would let the walk run past the buffer.
  if (!BlockHeaderInRange(b) || b->dataLength < b->firstRecord) return false;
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
// Most blocks have an own item of another kind, which block a's own bytes
// show: the next block is read only when a could fold.
bool TreeCanFold(FileRec* file, int32_t a, int32_t c) {
  if (a <= 1 || c <= 1) return false;
  BlockBuffer* ab = GetBlock(file, a);
  if (ab == nullptr || ab->nextBlock != c || ab->prevBlock == 0 || !TreeOnlyDownMarkers(ab)) return false;
  BlockBuffer* cb = GetBlock(file, c);
  ab = GetBlock(file, a);
  if (cb == nullptr || ab == nullptr || cb->level != ab->level) return false;
  if (cb->firstRecord - 1 != ab->dataLength) return false;
  return memcmp(ab->data, cb->data, (size_t)ab->dataLength) == 0;
}

TreeResult TreeFoldBlock(FileRec* file, int32_t a, int32_t c) {
  TREE_TRY(EnterSeparatorWork(file));
  return LeaveSeparatorWork(FoldNested(file, a, c));
}

namespace {

TreeResult FoldNested(FileRec* file, int32_t a, int32_t c) {
  ScanRecord sep;
  TreeResult has = TreeFindSeparator(file, a, &sep);
  if (has == TreeResult::kOk) TREE_TRY(DeleteItem(&sep, true));
  else if (has != TreeResult::kNotFound) return has;
  if (!TreeCanFold(file, a, c)) return FatalErrorNumber() ? TreeResult::kHalted : TreeResult::kOk;
  BlockBuffer* ab = GetBlock(file, a);
  if (ab == nullptr) return TreeResult::kHalted;
  int16_t first = ab->firstRecord;
  // The same bytes lie at the same offsets in c.
  ShiftCursors(file, a, 0, c, 0);
  TreeShiftTrackedScans(file, a, 0, c, 0);
  BlockBuffer* cb = GetBlock(file, c);
  if (cb == nullptr) return TreeResult::kHalted;
  cb->firstRecord = first;
  MarkBlockDirty(cb);
  FreeBlock(file, a);
  return FatalErrorNumber() ? TreeResult::kHalted : TreeResult::kOk;
}

}  // namespace

// A filing that ends by asking for another (of the same block after the
// block before was folded into it, of the block whose misplaced separator a
// stop removed) takes it as one more round, not a nested call. Each such
// round frees a block or removes an index item, so more rounds than the
// file has blocks is damage.
TreeResult PostSeparator(FileRec* file, int32_t block) {
  TREE_TRY(EnterSeparatorWork(file));
  TreeResult result = TreeResult::kOk;
  for (int32_t round = 0; block != 0 && result == TreeResult::kOk; ++round) {
    if (round > 0) {
      BlockBuffer* root = GetBlock(file, 1);
      if (root == nullptr) return LeaveSeparatorWork(TreeResult::kHalted);
      if (round > root->nextBlock) return LeaveSeparatorWork(TreeDamaged(0, "a separator filed again without end"));
    }
    int32_t again = 0;
    result = PostOnce(file, block, &again);
    block = again;
  }
  return LeaveSeparatorWork(result);
}

namespace {

// One round of PostSeparator; *again is set to the block to file next.
TreeResult PostOnce(FileRec* file, int32_t block, int32_t* again) {
  BlockBuffer* b = GetBlock(file, block);
  if (b == nullptr) return TreeResult::kHalted;
  if (TreeCanFold(file, block, b->nextBlock)) {
    // Nothing of its own to file: the block goes into the next one.
    return TreeFoldBlock(file, block, b->nextBlock);
  }
  b = GetBlock(file, block);
  if (b == nullptr) return TreeResult::kHalted;
  int32_t before = b->prevBlock;
  int16_t level = b->level;
  // A separator goes one level up, and the root is the highest: filing one
  // for a block at or above the root's level (a damaged level) would recurse
  // without end.
  BlockBuffer* root = GetBlock(file, 1);
  if (root == nullptr) return TreeResult::kHalted;
  if (block == 1 || level < 0 || level >= root->level) return TreeDamaged(block, "a block level the root does not have");
  uint8_t path[kSeparatorPathBufferSize];
  TreeResult built = TreeSeparatorPath(file, block, path, true);
  if (built == TreeResult::kNotFound) return TreeDamaged(block, "a block without own items");
  TREE_TRY(built);
  uint8_t child[5] = {0x04};
  PutBE32(child + 1, (uint32_t)block);

  for (int attempt = 0; attempt < 4; ++attempt) {
    uint8_t probe[kSeparatorPathBufferSize];
    memcpy(probe, path, kSeparatorPathBufferSize);
    ScanRecord s;
    PathWalker w;
    TREE_TRY(TreeOpenScan(&s, file, 1, 1));
    TreeResult found = Descend((int16_t)(level + 1), &s, probe, &w);
    if (found == TreeResult::kOk) {
      if (s.kind == kKindRecord && s.child == before && TreeCanFold(file, before, block)) {
        // The block before was left with only the down markers that this
        // block's prefix repeats, and its separator with the path of this
        // block's first record: it goes into this block.
        TREE_TRY(TreeFoldBlock(file, before, block));
        *again = block;
        return TreeResult::kOk;
      }
      // A separator with this path exists: it is replaced.
      TREE_TRY(DeleteItem(&s, true));
      continue;  // search again: the repair may have moved things
    }
    if (found != TreeResult::kNotFound) return found;
    if (s.stoppedOnRecord) {
      // An index item stands where the path needs a sub-level (a file whose
      // separators were filed under start keys): it goes, its block is filed
      // again after this one.
      int32_t other = s.child;
      TREE_TRY(DeleteItem(&s, true));
      TREE_TRY(PostSeparator(file, block));
      if (other != block && other > 1) *again = other;
      return TreeResult::kOk;
    }
    s.nextOffset = s.itemStart;
    s.longData = 0;
    TREE_TRY(EncodeAndInsert(&s, &w, child, 0));
    while (NextComponent(probe, &w)) TREE_TRY(EncodeAndInsert(&s, &w, child, 0));
    RebaseCursors(file, before);
    return FatalErrorNumber() ? TreeResult::kHalted : TreeResult::kOk;
  }
  return TreeDamaged(block, "its separator keeps coming back");
}

TreeResult FixSeparatorNested(FileRec* file, int32_t block, int32_t newChild) {
  ScanRecord s;
  TreeResult found = TreeFindSeparator(file, block, &s);
  if (found == TreeResult::kNotFound) return TreeResult::kOk;  // it has none
  TREE_TRY(found);
  if (newChild == 0) return DeleteItem(&s, true);
  // The child number is the item's four data bytes; an item the search took
  // for the separator with other data (a damaged index block, where the
  // child read last came from the item before) is not written over.
  if (!IsIndexItem(&s)) return TreeDamaged(s.block, "the separator found is no index item");
  PutBE32(s.buffer->data + s.dataStart - 1, (uint32_t)newChild);
  MarkBlockDirty(s.buffer);
  ForgetEnclosingPathsIn(file, s.block);  // they keep the children in front of their bases
  return TreeResult::kOk;
}

}  // namespace

TreeResult FixSeparator(FileRec* file, int32_t block, int32_t newChild) {
  TREE_TRY(EnterSeparatorWork(file));
  return LeaveSeparatorWork(FixSeparatorNested(file, block, newChild));
}
