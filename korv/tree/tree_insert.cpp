// Insertion: encoding the new item, making room for it by cutting and
// splitting blocks, choosing the side it goes to, writing it, and filing the
// separators of the blocks it made or changed at the front.
#include <string.h>

#include "korv/tree/tree.h"

namespace {
TreeResult InsertFetched(ScanRecord* scan, const uint8_t* data, uint16_t part);
}  // namespace

TreeResult EncodeAndInsert(ScanRecord* scan, PathWalker* walker, const uint8_t* data, uint16_t length) {
  scan->itemStart = scan->nextOffset;
  const uint8_t* k = walker->component;
  TREE_TRY(TreeRefetchScan(scan));
  if (scan->buffer->level == 0 && IsReservedKey(k)) return TreeResult::kNoRoom;  // nothing written
  // A down marker's header byte has room for 62 key bytes (C0 + 63 would read
  // as the long-length prefix): a longer sub-level key cannot be stored.
  if (walker->more && k[0] > kMaxMarkerKeyLength) return TreeResult::kNoRoom;
  uint16_t part;
  if (walker->more) {
    scan->kind = kKindDown;
    scan->headLength = EncodeMarkerHead(k, scan->head);
    part = 1;
  } else {
    scan->kind = kKindRecord;
    uint16_t n = scan->longData ? length : (data ? data[0] : 0);
    scan->headLength = EncodeRecordHead(k, n, scan->head);
    if (n == 0) part = 0;
    else if (scan->longData) part = (uint16_t)(n > 255 ? n + 3 : n + 1);
    else part = (uint16_t)(n + 1);
  }
  return InsertFetched(scan, data, part);
}

namespace {

int16_t FreeSpace(const BlockBuffer* b) { return (int16_t)(kBlockDataSize - b->dataLength); }

TreeResult MoveToBlock(ScanRecord* scan, int32_t block, bool atStart) {
  scan->block = block;
  TREE_TRY(TreeRefetchScan(scan));
  if (atStart) scan->itemStart = scan->nextOffset = scan->buffer->firstRecord;
  return TreeResult::kOk;
}

// Keeps separators stable: an insertion point at a block's first own item
// (the block not being the first of its level) moves to the end of the
// previous block, so the item the block's separator rests on stays first.
TreeResult AvoidFirstOwnItem(ScanRecord* scan) {
  BlockBuffer* b = scan->buffer;
  if (scan->itemStart != b->firstRecord || scan->block == 1 || b->prevBlock == 0) return TreeResult::kOk;
  TREE_TRY(MoveToBlock(scan, b->prevBlock, false));
  scan->itemStart = scan->nextOffset = (int16_t)(scan->buffer->dataLength + 1);
  return TreeResult::kOk;
}

// Files a block's separator, then fetches the scan's block again (the
// filing may have split or folded blocks; a fold moves the tracked scan).
TreeResult PostAndRefetch(ScanRecord* scan, int32_t block) {
  TREE_TRY(PostSeparator(scan->file, block));
  return TreeRefetchScan(scan);
}

// Writes the head and data part at the scan's insertion point, which has
// `need` free bytes behind it, and moves nextOffset behind what it wrote
// (onto the up marker of a new sub-level).
void WriteItem(ScanRecord* scan, BlockBuffer* b, const uint8_t* data, uint16_t part) {
  uint8_t* d = b->data;
  int16_t o = scan->itemStart;
  if (!scan->longData) {
    memcpy(d + o - 1, scan->head, scan->headLength);
    o = (int16_t)(o + scan->headLength);
    if (scan->kind == kKindDown) {
      d[o - 1] = kUpMarker;
    } else if (part > 0) {
      memcpy(d + o - 1, data, part);
      o = (int16_t)(o + part);
    }
  } else {
    uint16_t n = (uint16_t)(part > 256 ? part - 3 : (part > 0 ? part - 1 : 0));
    if (n > 255) d[o++ - 1] = kLongLengthPrefix;
    memcpy(d + o - 1, scan->head, scan->headLength);
    o = (int16_t)(o + scan->headLength);
    if (scan->kind == kKindDown) {
      d[o - 1] = kUpMarker;
    } else if (part > 0) {
      if (n > 255) {
        PutBE16(d + o - 1, n);
        o = (int16_t)(o + 2);
      } else {
        d[o++ - 1] = (uint8_t)n;
      }
      memcpy(d + o - 1, data, n);
      o = (int16_t)(o + n);
    }
  }
  scan->nextOffset = o;
}

// Moves the bytes from the scan's insertion point on by `need` (which the
// block has free), the cursors behind it with them, and writes the item there.
void MakeRoomAndWrite(ScanRecord* scan, BlockBuffer* b, const uint8_t* data, uint16_t part, int16_t need) {
  int16_t at = scan->itemStart;
  bool indexed = TreeItemIndexCurrent(b);
  // An index block is searched by every descent through it: its index is
  // kept (made now when it has none) rather than built by the next searches.
  bool keepIndex = indexed || b->level > 0;
  memmove(b->data + at - 1 + need, b->data + at - 1, (size_t)(b->dataLength - at + 1));
  ShiftCursors(scan->file, scan->block, at, scan->block, (int16_t)(at + need));
  WriteItem(scan, b, data, part);
  b->dataLength = (int16_t)(b->dataLength + need);
  MarkBlockDirty(b);
  if (keepIndex) TreeItemIndexAfterChange(b, at, indexed);
}

// Whether the item fits its block where it is and changes nothing of the
// block's filing: not in front of the block's first own item (which moves the
// insertion to the block before), nor in front of the record the separator
// is filed under. Most insertions are such, and touch no other block.
bool FitsInPlace(const ScanRecord* scan, int16_t need) {
  const BlockBuffer* b = scan->buffer;
  if (FreeSpace(b) < need) return false;
  if (scan->block == 1 || b->prevBlock == 0) return true;
  return scan->itemStart != b->firstRecord && !TreeInFrontOfFilingItem(b, scan->itemStart);
}

// The steps of InsertItem, on a scan its caller tracks and whose buffer it
// has just fetched.
TreeResult InsertTracked(ScanRecord* scan, const uint8_t* data, uint16_t part) {
  FileRec* file = scan->file;
  int16_t need = (int16_t)(scan->headLength + part);

  // 1. Never insert in front of a block's first own item.
  TREE_TRY(AvoidFirstOwnItem(scan));
  BlockBuffer* b = scan->buffer;
  if (FreeSpace(b) < need && b->level == 0) {
    TREE_TRY(TreeReserveForInsertion(scan));
    TREE_TRY(AvoidFirstOwnItem(scan));
    b = scan->buffer;
  }

  // 2. Cut behind a closing up marker: the items after a sub-level being
  // appended to leave the block first.
  if (FreeSpace(b) < need && scan->itemStart + 1 < b->dataLength) {
    ScanRecord look = *scan;
    look.nextOffset = scan->itemStart;
    TREE_TRY(SkipItem(&look));
    if (look.kind == kKindUp && look.block == scan->block) {
      ScanRecord cut = *scan;
      cut.itemStart = cut.nextOffset = (int16_t)(scan->itemStart + 1);
      BlockBuffer* r = nullptr;
      TREE_TRY(SplitBlock(&cut, &r));
      int32_t rn = r->blockNumber;
      scan->block = cut.block;  // a split of the root moves its content
      TREE_TRY(PostAndRefetch(scan, rn));
      b = scan->buffer;
    }
  }

  // 3. First split, and the side the item goes to: a large item left when it
  // fits there, a small one to the emptier half, left on a tie.
  int32_t pendingRight = 0;
  bool movedRight = false;
  if (FreeSpace(b) < need) {
    scan->nextOffset = scan->itemStart;
    BlockBuffer* r = nullptr;
    TREE_TRY(SplitBlock(scan, &r));
    int32_t rn = r->blockNumber;
    b = scan->buffer;
    bool left;
    if (part > kTreeLargeDataPart) left = FreeSpace(b) >= need;
    else left = !(b->dataLength > r->dataLength);
    if (left) {
      // The right block's separator is filed once the item is in: the left
      // block may hold only down markers until then, and its separator the
      // path of what moved right.
      pendingRight = rn;
      scan->nextOffset = scan->itemStart;  // just behind the left block's new end
    } else {
      TREE_TRY(MoveToBlock(scan, rn, true));
      b = scan->buffer;
      movedRight = true;
    }
  }

  // 4. Second split.
  if (FreeSpace(b) < need) {
    scan->nextOffset = scan->itemStart;
    BlockBuffer* r2 = nullptr;
    TREE_TRY(SplitBlock(scan, &r2));
    int32_t rn2 = r2->blockNumber;
    b = scan->buffer;
    bool r2Empty = r2->dataLength < r2->firstRecord;
    if (b->dataLength > r2->dataLength || r2Empty) {
      TREE_TRY(MoveToBlock(scan, rn2, true));
      b = scan->buffer;
      // A block the first split moved the item into keeps only its prefix.
      if (movedRight && !r2Empty) return TreeDamaged(scan->block, "a split block holds more than its prefix");
    } else {
      TREE_TRY(PostAndRefetch(scan, rn2));
      b = scan->buffer;
    }
  }
  if (FreeSpace(b) < need) return TreeResult::kNoRoom;  // larger than a block can take

  // 5. Make room and write, then file what the item changed at a block's front.
  int16_t at = scan->itemStart;
  MakeRoomAndWrite(scan, b, data, part, need);
  if (at == b->firstRecord && scan->block != 1 && b->prevBlock != 0) {
    TREE_TRY(PostAndRefetch(scan, scan->block));
  } else if (scan->block != 1 && b->prevBlock != 0 && TreeInFrontOfFilingItem(b, at)) {
    // The separator was filed under the first record after the block's
    // leading down markers, and the new item now stands before it.
    ScanRecord sep;
    TreeResult has = TreeFindSeparator(file, scan->block, &sep);
    if (has == TreeResult::kOk) TREE_TRY(DeleteItem(&sep, true));
    else if (has != TreeResult::kNotFound) return has;
    TREE_TRY(PostAndRefetch(scan, scan->block));
  }
  if (pendingRight != 0) TREE_TRY(PostAndRefetch(scan, pendingRight));
  return FatalErrorNumber() ? TreeResult::kHalted : TreeResult::kOk;
}

// InsertItem on a scan whose buffer was fetched just now. Only splits and
// separator work can fold or merge blocks under the scan: an item that fits
// in place is written without tracking the scan.
TreeResult InsertFetched(ScanRecord* scan, const uint8_t* data, uint16_t part) {
  int16_t need = (int16_t)(scan->headLength + part);
  if (FitsInPlace(scan, need)) {
    MakeRoomAndWrite(scan, scan->buffer, data, part, need);
    return FatalErrorNumber() ? TreeResult::kHalted : TreeResult::kOk;
  }
  TreeTrackedScan tracked;
  TreeTrackScan(&tracked, scan);
  TreeResult result = InsertTracked(scan, data, part);
  TreeUntrackScan(&tracked);
  return result;
}

}  // namespace

TreeResult InsertItem(ScanRecord* scan, const uint8_t* data, uint16_t part) {
  TREE_TRY(TreeRefetchScan(scan));
  return InsertFetched(scan, data, part);
}
