// Deleting the item a search to the leaves found, for LocalDelete and the
// replacing LocalPut.
//
// A record, or a sub-level within one leaf, goes from the leaves with
// separator repair. A sub-level over several leaves goes by the splice
// (DeleteEverywhere): from the highest index level that holds it down, the
// blocks wholly inside it are put onto the free chain unread, a few blocks
// per tree level whatever its size. The splice takes the blocks between the
// sub-level's two ends on each level as wholly inside it, which holds while
// each end block it reaches is one the sub-level really reaches on that
// level. Separator paths are lower bounds only, and an index level can keep
// a sub-level, with separators in it, that the leaves no longer hold; the
// splice would then free live blocks. So it is checked first, reading only
// the blocks on two searches per level, and where an end block does not
// have the sub-level open (a separator filed below the end of the block
// before it, as the deep check reports), the sub-level goes from the leaves
// block by block instead. What a deleted sub-level leaves in the index levels, its
// markers with nothing but empty sub-levels between them, goes after it; a
// search for it that would read what the last fruitless one read is not made.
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

// Whether the search for remains of the sub-level `whole` can be spared:
// the root is the tree's only index block and nowhere holds the bytes of the
// sub-level's down marker. That search would read only the root and find
// nothing there; a root that is damaged, or not the only index block, is
// left to the search.
bool NoMarkerInOnlyIndexBlock(FileRec* file, const uint8_t* whole) {
  BlockBuffer* root = GetBlock(file, 1);
  if (root == nullptr || root->level != 1 || !BlockHeaderInRange(root)) return false;
  PathShape shape;
  if (!ShapePath(whole, &shape)) return false;
  uint8_t marker[kKeyBufferSize + 1];
  uint32_t n = EncodeMarkerHead(whole + shape.last, marker);
  const uint8_t* data = root->data;
  uint32_t length = (uint32_t)root->dataLength;
  for (uint32_t o = 0; o + n <= length;) {
    const void* at = memchr(data + o, marker[0], length - n + 1 - o);
    if (at == nullptr) return true;
    o = (uint32_t)((const uint8_t*)at - data);
    if (memcmp(data + o, marker, n) == 0) return false;
    ++o;
  }
  return true;
}

// The last search for remains that found none, with a copy of each index
// block it read. A search for another path (a value beside the last one in
// the same sub-level, or in the next sub-level, mostly) that runs the same
// way on each level, as the descent's trace tells, reads the same blocks
// while they hold the same bytes, and finds none either. Only paths cut by
// an empty component (a sub-level being replaced) are kept and matched, so
// that both searches take their components one by one.
//
// A block as the kept search read it.
struct KeptBlock {
  int32_t number;
  int16_t level;
  int32_t prevBlock;
  int32_t nextBlock;
  int16_t firstRecord;
  int16_t dataLength;
  uint8_t data[kBlockDataSize];
};

struct FruitlessSearch {
  const FileRec* file;
  uint32_t openSerial;
  uint32_t levels;  // blocks kept, from the root down; 0: nothing kept
  TreeDescentTrace trace;
  uint8_t path[kPathBufferSize];
  KeptBlock blocks[kTreeTraceLevels];
};

FruitlessSearch gFruitless;

void KeepBlock(const BlockBuffer* b, int32_t n, KeptBlock* kept) {
  kept->number = n;
  kept->level = b->level;
  kept->prevBlock = b->prevBlock;
  kept->nextBlock = b->nextBlock;
  kept->firstRecord = b->firstRecord;
  kept->dataLength = b->dataLength;
  memcpy(kept->data, b->data, (size_t)b->dataLength);
}

bool SameBlock(const BlockBuffer* b, const KeptBlock& kept) {
  return b->level == kept.level && b->prevBlock == kept.prevBlock && b->nextBlock == kept.nextBlock &&
         b->firstRecord == kept.firstRecord && b->dataLength == kept.dataLength &&
         memcmp(b->data, kept.data, (size_t)kept.dataLength) == 0;
}

bool CutPath(const uint8_t* whole) {
  PathShape shape;
  return ShapePath(whole, &shape) && shape.cut;
}

// The offset of the component of a shaped path that ends just before
// offset `end`, or 0.
uint32_t ComponentEndingAt(const uint8_t* path, uint32_t end) {
  for (uint32_t o = 1; o <= path[0] && path[o] != 0; o += path[o] + 1u) {
    if (o + path[o] + 1u == end) return o;
  }
  return 0;
}

// Whether level i of the kept search runs the same for the cut path
// `whole`: it reads the same bytes of both paths, or it looked for a
// component it did not find, and `whole` has one above it and below the
// item that search ended on in its place (the same components in front).
bool LevelRunsTheSame(const FruitlessSearch& f, uint32_t i, const uint8_t* whole) {
  const TreeDescentTrace& t = f.trace;
  const uint32_t reached = t.reached[i];
  if ((uint32_t)whole[0] + 1 >= reached && memcmp(whole + 1, f.path + 1, reached - 1u) == 0) return true;
  if (t.stoppedOnRecord[i]) return false;  // the component was not looked for
  const uint32_t at = ComponentEndingAt(f.path, reached);
  if (at == 0 || at > whole[0] || whole[at] == 0 || at + whole[at] > whole[0] ||
      memcmp(whole + 1, f.path + 1, at - 1u) != 0 || CompareKeys(whole + at, f.path + at) <= 0) {
    return false;
  }
  if (t.endedOn[i] == kKindUp) return true;
  return (t.endedOn[i] == kKindRecord || t.endedOn[i] == kKindDown) && CompareKeys(whole + at, t.endKey[i]) < 0;
}

// Keeps the search just made, which found nothing and read only the blocks
// of its trace (one a level, still cached, none along a chain).
void KeepFruitlessSearch(FileRec* file, const uint8_t* whole, const TreeDescentTrace& trace, const ScanRecord& s) {
  FruitlessSearch& f = gFruitless;
  f.levels = 0;
  if (!CutPath(whole) || trace.sideways || s.chainMoves != 0 || trace.levels == 0 ||
      trace.levels > kTreeTraceLevels) {
    return;
  }
  for (uint32_t i = 0; i < trace.levels; ++i) {
    const BlockBuffer* b = PeekCachedBlock(&file->cache, trace.blocks[i]);
    if (b == nullptr || b->dataLength < 0 || b->dataLength > kBlockDataSize || trace.reached[i] < 2 ||
        trace.reached[i] > (uint32_t)whole[0] + 1) {
      return;
    }
    KeepBlock(b, trace.blocks[i], &f.blocks[i]);
  }
  f.file = file;
  f.openSerial = file->openSerial;
  f.trace = trace;
  memcpy(f.path, whole, (size_t)whole[0] + 1);
  f.levels = trace.levels;
}

// Whether the search for remains of `whole` would run as the kept one:
// then its block fetches are made as the search would make them, and
// nothing else is needed.
bool RepeatsFruitlessSearch(FileRec* file, const uint8_t* whole) {
  const FruitlessSearch& f = gFruitless;
  if (f.levels == 0 || f.file != file || f.openSerial != file->openSerial || FatalErrorNumber() != 0 ||
      !CutPath(whole)) {
    return false;
  }
  for (uint32_t i = 0; i < f.levels; ++i) {
    if (!LevelRunsTheSame(f, i, whole)) return false;
  }
  for (uint32_t i = 0; i < f.levels; ++i) {
    const BlockBuffer* b = PeekCachedBlock(&file->cache, f.blocks[i].number);
    if (b == nullptr || !SameBlock(b, f.blocks[i])) return false;
  }
  // The cache sees the same lookups as the search's.
  for (uint32_t i = 0; i < f.levels; ++i) {
    if (GetBlock(file, f.blocks[i].number) == nullptr) return true;
  }
  return true;
}

}  // namespace

void DropIndexRemains(FileRec* file, const uint8_t* whole) {
  if (NoMarkerInOnlyIndexBlock(file, whole) || RepeatsFruitlessSearch(file, whole)) return;
  for (int round = 0; round < 64; ++round) {
    ScanRecord s;
    PathWalker walker;
    uint8_t probe[kPathBufferSize];
    memcpy(probe, whole, kPathBufferSize);
    if (!Ok(TreeOpenScan(&s, file, 1, 1))) return;
    // Remains are in index blocks only: the search need not read the leaves.
    TreeDescentTrace trace;
    memset(&trace, 0, sizeof trace);
    gTreeDescentTrace = round == 0 ? &trace : nullptr;
    int found = SearchPath(kTreeDescendHighestIndex, &s, probe, &walker);
    gTreeDescentTrace = nullptr;
    if (round == 0 && found == 0 && FatalErrorNumber() == 0) KeepFruitlessSearch(file, whole, trace, s);
    if (found != 1) return;
    if (s.buffer->level == 0 || s.kind != kKindDown || !HoldsNoSeparator(&s)) return;
    if (!Ok(DeleteItem(&s, true))) return;
  }
}

namespace {

// The splice frees blocks unread and moves no cursor position in them; the
// cursors standing there would go on reading freed blocks (and the
// cached-key shortcut would write into them). They are found before the
// splice and put at the deletion point after it, as positions inside a
// deleted range in the blocks at its ends are.

// Marks a position the deletion must not touch; no block has this number.
const int32_t kStrandedBlock = -1;

// Whether all own items of block n lie inside the sub-level whose full path
// is `entry`: its context prefix begins with that path and the sub-level
// does not close in it.
bool WhollyInside(FileRec* file, int32_t n, const uint8_t* entry) {
  ScanRecord s;
  if (n <= 1 || !Ok(TreeOpenScan(&s, file, n, 1))) return false;
  BlockBuffer* b = s.buffer;
  if (b->level < 0 || b->dataLength < b->firstRecord) return false;
  uint8_t context[kPathBufferSize];
  s.nextOffset = b->firstRecord;
  BuildContextPath(&s, context, 0);
  if (context[0] < entry[0] || memcmp(context + 1, entry + 1, entry[0]) != 0) return false;
  int depth = 0;  // sub-levels open inside the entry
  for (uint32_t o = entry[0] + 1u; o <= context[0]; o += context[o] + 1u) ++depth;
  for (uint16_t o = (uint16_t)b->firstRecord; o <= b->dataLength;) {
    ItemInfo info;
    if (!DecodeItem(b->data, (uint16_t)b->dataLength, o, &info)) return false;
    if (info.kind == kKindDown) ++depth;
    if (info.kind == kKindUp && depth-- == 0) return false;
    o = info.nextOffset;
  }
  return true;
}

// Marks the cursor positions of the file that lie in blocks wholly inside
// the sub-level `entry` (a full path); false after a fatal error.
bool MarkStranded(FileRec* file, const uint8_t* entry) {
  for (int16_t id = file->cursorChain, steps = 0; id != 0 && steps < gKorv.count; ++steps) {
    PtrSlot* slot = SlotFor(id);
    if (slot == nullptr) break;
    if (WhollyInside(file, slot->baseBlock, entry)) slot->baseBlock = kStrandedBlock;
    if (WhollyInside(file, slot->currentBlock, entry)) slot->currentBlock = kStrandedBlock;
    id = slot->nextId;
  }
  return FatalErrorNumber() == 0;
}

void MoveStranded(FileRec* file, const ScanRecord* at) {
  for (int16_t id = file->cursorChain, steps = 0; id != 0 && steps < gKorv.count; ++steps) {
    PtrSlot* slot = SlotFor(id);
    if (slot == nullptr) break;
    if (slot->baseBlock == kStrandedBlock) {
      slot->baseBlock = at->block;
      slot->baseOffset = at->itemStart;
      ForgetEnclosingPath(slot);
    }
    if (slot->currentBlock == kStrandedBlock) SaveScanWithoutKey(slot, at);
    id = slot->nextId;
  }
}

// Whether the sub-level `whole`, whose down marker the leaf scan stands on,
// goes by the splice: it spans leaves, and on every tree level below the
// root the block where a search for a path behind everything inside it
// lands is the block of the sub-level's marker or has the sub-level open in
// its context prefix. That path ends in the component FF FF 00, above the
// end key of the leaves' separators (FF FF) and below those of every index
// level (FF FF FF and longer), so it lands in the block holding the
// sub-level's last own items on each level. False in *splice and a false
// result only when the search failed.
bool SpliceFits(const ScanRecord* leaf, const uint8_t* whole, bool* splice) {
  *splice = false;
  FileRec* file = leaf->file;
  // Most sub-levels end in the leaf where they begin: nothing to splice.
  if (!LevelContinues(leaf) || (uint32_t)whole[0] + 4 > kMaxPathLength) return FatalErrorNumber() == 0;
  uint8_t behind[kPathBufferSize];
  memcpy(behind, whole, kPathBufferSize);
  const uint8_t endProbe[] = {3, 0xFF, 0xFF, 0x00};
  AppendComponent(behind, endProbe);
  BlockBuffer* root = GetBlock(file, 1);
  if (root == nullptr) return false;
  for (int16_t level = (int16_t)(root->level - 1); level >= 0; --level) {
    ScanRecord s, t;
    PathWalker w;
    uint8_t probe[kPathBufferSize];
    memcpy(probe, whole, kPathBufferSize);
    if (!Ok(TreeOpenScan(&s, file, 1, 1)) || SearchPath(level, &s, probe, &w) < 0) return false;
    memcpy(probe, behind, kPathBufferSize);
    if (!Ok(TreeOpenScan(&t, file, 1, 1)) || SearchPath(level, &t, probe, &w) < 0) return false;
    if (!Ok(TreeRefetchScan(&s)) || !Ok(TreeRefetchScan(&t))) return false;
    if (s.buffer->level != level || t.buffer->level != level) return true;
    if (level == 0 && (s.block != leaf->block || t.block == s.block)) return true;
    if (t.block == s.block) continue;
    uint8_t open[kPathBufferSize];
    t.nextOffset = t.buffer->firstRecord;
    BuildContextPath(&t, open, 0);
    if (open[0] < whole[0] || memcmp(open + 1, whole + 1, whole[0]) != 0) return true;
  }
  *splice = true;
  return true;
}

// The splice of the sub-level `whole` from the highest tree level holding
// it; the scan is left where the leaf deletion leaves it.
bool DeleteBySplice(ScanRecord* scan, const uint8_t* whole) {
  FileRec* file = scan->file;
  ScanRecord top;
  PathWalker w;
  uint8_t work[kPathBufferSize];
  memcpy(work, whole, kPathBufferSize);
  if (!Ok(TreeOpenScan(&top, file, 1, 1))) return false;
  if (SearchPath(kTreeDescendHighest, &top, work, &w) != 1) return false;
  // A sub-level over several leaves has the separators of the leaves inside
  // it in the level above; found only in the leaves, it goes from there.
  if (top.buffer->level == 0 || top.kind != kKindDown) return Ok(DeleteItem(scan, true));
  if (!MarkStranded(file, whole) || !Ok(TreeRefetchScan(&top))) return false;
  memcpy(work, whole, kPathBufferSize);
  bool done = Ok(DeleteEverywhere(&top, work));
  MoveStranded(file, &top);
  *scan = top;
  return done;
}

}  // namespace

bool DeleteLeafItem(ScanRecord* scan, const uint8_t* whole) {
  if (!Ok(TreeRefetchScan(scan)) || scan->buffer->level != 0) return false;
  bool subLevel = scan->kind == kKindDown;
  bool splice = false;
  if (subLevel && !SpliceFits(scan, whole, &splice)) return false;
  TreeTrackedScan tracked;
  if (splice ? !DeleteBySplice(scan, whole) : !Ok(DeleteItem(scan, true))) return false;
  if (subLevel) {
    // The scan stands on the deletion point; the index work can move it.
    TreeTrackScan(&tracked, scan);
    DropIndexRemains(scan->file, whole);
    TreeUntrackScan(&tracked);
    if (FatalErrorNumber() != 0 || !Ok(TreeRefetchScan(scan))) return false;
  }
  return true;
}
