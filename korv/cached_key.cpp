// The cached-key shortcut of the record calls: a read or write by key path
// from a cursor that stands where its last path led starts there, in the
// current block, instead of descending from the cursor's base, when the new
// path can only lie a little further on along the same level.
#include <string.h>

#include "korv/korv_internal.h"
#include "korv/records.h"

namespace {

// The cached path's last component when the cached path names an item on
// the same level as the shaped path: the same bytes in front of the last
// component, and one last component running to the cached path's end (not
// cut). Null otherwise. Only bytes are compared: no block is needed to rule
// a path out.
const uint8_t* CachedLastOnSameLevel(const uint8_t* path, const PathShape* shape, const uint8_t* cached) {
  const uint32_t last = shape->last;
  const uint32_t end = cached[0];
  if (end < last || end > kMaxPathLength) return nullptr;
  if (last > 1 && memcmp(cached + 1, path + 1, last - 1u) != 0) return nullptr;
  const uint8_t n = cached[last];
  if (n == 0 || n > kMaxComponentLength || last + n != end) return nullptr;
  return cached + last;
}

// Whether the block's last indexed item lies behind offset `from` and is a
// record whose key sorts before the component: a search from `from` passes
// it, so the component lies beyond the block or in a level that ends here.
// Only the buffer's item index as it stands is consulted.
bool BeforeComponentAtBlockEnd(BlockBuffer* b, int16_t from, const uint8_t* component) {
  const ItemIndex* x = TreeItemIndex(b, false);
  if (x == nullptr || x->count == 0) return false;
  uint32_t o = x->offsets[x->count - 1];
  if (o <= (uint32_t)from) return false;
  const uint8_t* d = b->data - 1;  // d[o] is the byte at 1-based offset o
  if (d[o] >= kHeaderKeyOnly) return false;
  uint32_t length;
  const uint8_t* key = RecordKeyAt(d, o, &length);
  return CompareKeyBytes(key, length, component + 1, component[0]) < 0;
}

// The position the shortcut last left a cursor at, and the path found open
// there: the next call from that position takes that path as confirmed
// instead of walking the block from its start again. It holds while the
// cursor still stands there with its cached key (the fix-ups that move a
// cursor forget its key, and a block's bytes in front of a cursor change
// only with such a move) and no block has been given a new use since
// (gKorv.blockUses): a block freed and taken again is what the walk guards
// against. One position is kept: the appends and lookups that pay for the
// walk run through one cursor.
struct ConfirmedPosition {
  const PtrSlot* slot;
  const FileRec* file;
  uint32_t openSerial;
  uint32_t blockUses;
  int32_t block;
  int16_t offset;
  uint8_t path[kPathBufferSize];  // the sub-levels open at the position
};

ConfirmedPosition gConfirmed;

bool ConfirmedAt(const PtrSlot* slot, const uint8_t* expected) {
  const ConfirmedPosition& c = gConfirmed;
  return c.slot == slot && c.file == slot->file && c.openSerial == slot->file->openSerial &&
         c.blockUses == gKorv.blockUses && c.block == slot->currentBlock && c.offset == slot->currentOffset &&
         SameBytes(c.path, expected);
}

void Confirm(const PtrSlot* slot, int32_t block, int16_t offset, const uint8_t* open) {
  ConfirmedPosition& c = gConfirmed;
  c.slot = slot;
  c.file = slot->file;
  c.openSerial = slot->file->openSerial;
  c.blockUses = gKorv.blockUses;
  c.block = block;
  c.offset = offset;
  memcpy(c.path, open, open[0] + 1u);
}

// The walks to the block's end that found nothing, in a row, by the cursor
// that made the last attempt: keys in no order mostly lie beyond the block,
// so after a run of such walks only every kProbeEvery-th attempt walks (a
// cursor that turns to keys in order takes the shortcut again from the next
// walk that succeeds). Skipping a walk only sends the call down the full
// descent, which finds the same place.
struct WalkMisses {
  const PtrSlot* slot;
  uint32_t count;
};

WalkMisses gMisses;
const uint32_t kMissesBeforeSkipping = 8;
const uint32_t kProbeEvery = 16;

// Whether this attempt skips its walk (a skip counts as a miss).
bool SkipWalk(const PtrSlot* slot) {
  if (gMisses.slot != slot || gMisses.count < kMissesBeforeSkipping) return false;
  return ++gMisses.count % kProbeEvery != 0;
}

void NoteWalk(const PtrSlot* slot, bool found) {
  if (gMisses.slot != slot) gMisses = {slot, 0};
  gMisses.count = found ? 0 : gMisses.count + 1;
}

// Whether the path open at the cursor's position in block b is `expected`:
// as confirmed last time, or by a walk of the block up to there.
bool OpenPathIs(const PtrSlot* slot, BlockBuffer* b, const uint8_t* expected) {
  if (ConfirmedAt(slot, expected)) return true;
  ScanRecord at;
  if (TreeOpenScanOn(&at, slot->file, b, slot->currentBlock, slot->currentOffset) != TreeResult::kOk) return false;
  uint8_t open[kPathBufferSize];
  BuildContextPath(&at, open, 0);
  return at.nextOffset == slot->currentOffset && SameBytes(open, expected);
}

// The shortcut's level search (see TryCachedKeyShortcut): kTreeSearchFound
// or kTreeSearchPassed with the scan on the item read and the cursor put
// there, or -1 when the shortcut does not apply.
int ShortcutSearch(PtrSlot* slot, const uint8_t* path, const PathShape* shape, const uint8_t* enclosing,
                   ScanRecord* scan) {
  const uint8_t* cached = SlotLastPath(slot);
  if (cached[0] == 0 || shape->cut) return -1;
  const uint8_t* cachedLast = CachedLastOnSameLevel(path, shape, cached);
  if (cachedLast == nullptr) return -1;
  const uint8_t* last = path + shape->last;
  const int16_t order = CompareKeyBytes(last + 1, last[0], cachedLast + 1, cachedLast[0]);
  if (order < 0) return -1;

  // The block alone first: most attempts end on it, before a scan is opened.
  FileRec* file = slot->file;
  BlockBuffer* b = GetBlock(file, slot->currentBlock);
  if (b == nullptr) return -1;
  if (!BlockHeaderInRange(b)) {
    Ok(TreeDamaged(slot->currentBlock, "block header out of range"));
    return -1;
  }
  if (b->level != 0 || slot->currentOffset < b->firstRecord || slot->currentOffset > b->dataLength) {
    return -1;
  }
  // Lookups in no order mostly ask for a key beyond the block: the descent
  // finds it without the walk to the block's end first.
  if (BeforeComponentAtBlockEnd(b, slot->currentOffset, last) || SkipWalk(slot)) return -1;
  ItemInfo info;
  uint8_t key[kKeyBufferSize];
  if (!DecodeItem(b->data, (uint16_t)b->dataLength, (uint16_t)slot->currentOffset, &info) ||
      info.kind == kKindUp) {
    return -1;
  }
  ItemKey(b->data, &info, key);
  if (CompareKeys(key, cachedLast) != 0) return -1;
  if (!Ok(TreeOpenScanOn(scan, file, b, slot->currentBlock, slot->currentOffset))) return -1;
  // The scan first (it only reads this block): when the component lies
  // beyond the block, the checks of the position below are not needed. A
  // record with a smaller key than the component is passed as the search
  // would pass it.
  bool pass = info.kind == kKindRecord && order > 0;
  scan->nextOffset = pass ? (int16_t)info.nextOffset : slot->currentOffset;
  int r = SearchLevel(scan, last, true);
  NoteWalk(slot, r != kTreeSearchBlockEnd);
  if (r != kTreeSearchFound && r != kTreeSearchPassed) return -1;
  uint8_t expected[kPathBufferSize];
  memcpy(expected, enclosing, enclosing[0] + 1u);
  const uint32_t leading = shape->last - 1u;  // the cached key's sub-levels
  if ((uint32_t)expected[0] + leading > kMaxPathLength) return -1;
  memcpy(expected + 1 + expected[0], cached + 1, leading);
  expected[0] = (uint8_t)(expected[0] + leading);
  if (!OpenPathIs(slot, b, expected)) return -1;
  // The search stayed on the level inside the block: the same path is open
  // where it ended, which is where the caller leaves the cursor.
  Confirm(slot, scan->block, scan->itemStart, expected);
  slot->currentOffset = slot->nextOffset = scan->itemStart;
  ForgetCachedKey(slot);
  return r;
}

// work as the path of the last component alone (its bytes count only up
// to its length byte, as for any path the search is given).
void LastComponentAlone(const uint8_t* path, const PathShape* shape, uint8_t* work) {
  const uint8_t* last = path + shape->last;
  work[0] = (uint8_t)(last[0] + 1);
  memcpy(work + 1, last, last[0] + 1u);
}

}  // namespace

// The cached-key shortcut: the new path differs from the cached one at most
// in its last component, which is not smaller, and a scan of the current
// item's level from the current item reaches that component (or an item
// above it, or the level's end) inside the current block. The cached
// position is trusted only when the item there is the cached key's and the
// path open there is the cursor's level and the cached key's sub-levels: a
// cursor left in a block that was freed and taken again holds neither.
// enclosing is the cursor's enclosing path, as the path checks built it.
bool TryCachedKeyShortcut(PtrSlot* slot, const uint8_t* path, const PathShape* shape,
                          const uint8_t* enclosing, ScanRecord* scan, uint8_t* work) {
  if (ShortcutSearch(slot, path, shape, enclosing, scan) < 0) return false;
  scan->nextOffset = scan->itemStart;
  LastComponentAlone(path, shape, work);
  return true;
}

// The level search from the item just read again, as SearchPath would run
// it on the scan TryCachedKeyShortcut gives, answers as the shortcut's did:
// the scan stays where the shortcut's search left it, and the walker is set
// as the descent leaves it after the last component.
int CachedKeySearch(PtrSlot* slot, const uint8_t* path, const PathShape* shape, const uint8_t* enclosing,
                    ScanRecord* scan, uint8_t* work, PathWalker* walker) {
  int r = ShortcutSearch(slot, path, shape, enclosing, scan);
  if (r < 0) return -1;
  LastComponentAlone(path, shape, work);
  walker->offset = 1;
  walker->more = 0;
  NextComponent(work, walker);
  scan->stoppedOnRecord = 0;
  return r == kTreeSearchFound ? 1 : 0;
}
