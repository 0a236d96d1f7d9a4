// Reading a tree level item by item, the search of one level for one key
// component, the path open at a position, and the descent to a tree level.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "korv/tree/tree.h"

namespace {

// A scan at (block, offset) with no item read and no buffer. The key and
// head buffers count only up to their length bytes, so those alone are
// cleared: every record call opens a scan, and clearing the whole record
// cost more than the rest of the opening.
void ResetScan(ScanRecord* scan, FileRec* file, int32_t block, int16_t offset) {
  scan->file = file;
  scan->buffer = nullptr;
  scan->block = block;
  scan->itemStart = offset;
  scan->nextOffset = offset;
  scan->dataStart = 0;
  scan->dataSize = 0;
  scan->prevChild = 0;
  scan->child = 0;
  scan->kind = 0;
  scan->longData = 0;
  scan->key[0] = 0;
  scan->stoppedOnRecord = 0;
  scan->head[0] = 0;
  scan->headLength = 0;
  scan->chainMoves = 0;
  scan->openPath = nullptr;
}

}  // namespace

TreeResult TreeOpenScan(ScanRecord* scan, FileRec* file, int32_t block, int16_t offset) {
  ResetScan(scan, file, block, offset);
  return TreeRefetchScan(scan);
}

TreeResult TreeOpenScanOn(ScanRecord* scan, FileRec* file, BlockBuffer* buffer, int32_t block, int16_t offset) {
  ResetScan(scan, file, block, offset);
  scan->buffer = buffer;
  return BlockHeaderInRange(buffer) ? TreeResult::kOk : TreeDamaged(block, "block header out of range");
}

namespace {

// Moves to the next block of the chain while the current one is used up.
// The root has no sibling links; its fields hold file-wide values.
TreeResult MoveAlongChain(ScanRecord* scan) {
  while (scan->nextOffset > scan->buffer->dataLength) {
    int32_t next = scan->buffer->nextBlock;
    int16_t level = scan->buffer->level;
    // A level's stream ends with an up marker: running off it is damage, and
    // so is a chain that leaves its level, whose next block does not link
    // back, or that goes round: no file has more blocks than the highest
    // block number.
    int32_t from = scan->block;
    if (from == 1 || next <= 1 || ++scan->chainMoves > (uint32_t)kMaxBlockNumber) {
      return TreeDamaged(from, "the level's chain goes to no block, or round a circle");
    }
    scan->block = next;
    if (level == 0 && next == from + 1) {
      // A leaf chain that runs along the file: the blocks behind come in
      // the same read.
      scan->buffer = GetBlockAhead(scan->file, next);
      if (scan->buffer == nullptr) return TreeResult::kHalted;
      if (!BlockHeaderInRange(scan->buffer)) return TreeDamaged(next, "block header out of range");
    } else {
      TREE_TRY(TreeRefetchScan(scan));
    }
    if (scan->buffer->level != level || scan->buffer->prevBlock != from) {
      return TreeDamaged(scan->block, "the next block of the level is of another level or links back elsewhere");
    }
    scan->nextOffset = scan->buffer->firstRecord;
  }
  return TreeResult::kOk;
}

// ReadOrSkip for the commonest items, read where they lie: a plain or
// compact record without the long-length prefix, or a marker, lying wholly
// in the block. False (nothing changed) for any other item or when the
// block is used up.
inline bool ReadCommonItem(ScanRecord* scan, bool read) {
  const BlockBuffer* b = scan->buffer;
  const uint8_t* d = b->data - 1;  // d[o] is the byte at 1-based offset o
  const uint32_t end = (uint32_t)b->dataLength;
  const uint32_t o = (uint32_t)scan->nextOffset;
  if (o < 1 || o > end) return false;
  uint8_t h = d[o];
  if (h >= kHeaderMarker && h != kLongLengthPrefix) {
    uint32_t n = h & 0x3F;
    if (o + n + 1 > end + 1) return false;
    scan->itemStart = (int16_t)o;
    scan->nextOffset = (int16_t)(o + n + 1);
    scan->kind = n ? kKindDown : kKindUp;
    scan->dataSize = 0;
    scan->prevChild = scan->child;
    if (read) {
      scan->longData = 0;
      if (n) {
        // A short key as sixteen bytes, as ReadRecordKey copies it.
        scan->key[0] = (uint8_t)n;
        if (n < 16 && o + 16 <= kBlockDataSize) memcpy(scan->key + 1, d + o + 1, 16);
        else memcpy(scan->key + 1, d + o + 1, n);
      }
    }
    return true;
  }
  if (h >= kHeaderKeyOnly) return false;
  uint32_t p, next;
  if (!RecordInBlock(d, o, h, end, &p, &next)) return false;
  uint32_t size = d[p];
  scan->itemStart = (int16_t)o;
  scan->nextOffset = (int16_t)next;
  scan->kind = kKindRecord;
  scan->dataStart = (int16_t)(p + 1);
  scan->dataSize = (int16_t)size;
  // As below: skipping moves child to prevChild at every item, reading only
  // at an index item.
  if (!read) scan->prevChild = scan->child;
  if (b->level > 0 && size >= 4) {
    if (read) scan->prevChild = scan->child;
    scan->child = (int32_t)GetBE32(d + p + 1);
  }
  if (read) {
    scan->longData = 0;
    RecordKeyFromHeader(h, d + o + 1, scan->key);
  }
  return true;
}

// ReadOrSkip past ReadCommonItem, out of line: the common items' path then
// saves no registers.
__attribute__((noinline)) TreeResult ReadOtherItem(ScanRecord* scan, bool read) {
  TREE_TRY(MoveAlongChain(scan));
  ItemInfo info;
  BlockBuffer* b = scan->buffer;
  if (!DecodeItem(b->data, (uint16_t)b->dataLength, (uint16_t)scan->nextOffset, &info)) {
    return TreeDamaged(scan->block, "an item that does not decode");
  }
  bool index = b->level > 0;
  scan->itemStart = scan->nextOffset;
  scan->nextOffset = (int16_t)info.nextOffset;
  scan->kind = info.kind;
  if (!read) scan->prevChild = scan->child;
  if (info.kind == kKindRecord) {
    if (info.hasData) {
      scan->dataStart = (int16_t)info.dataStart;
      scan->dataSize = (int16_t)info.dataSize;
      if (index && !info.longData && info.dataSize >= 4) {
        if (read) scan->prevChild = scan->child;
        scan->child = (int32_t)GetBE32(b->data + info.dataStart - 1);
      }
    } else {
      scan->dataSize = 0;
    }
    if (read) {
      scan->longData = info.longData;
      ItemKey(b->data, &info, scan->key);
    }
  } else {
    scan->dataSize = 0;
    if (read) {
      scan->prevChild = scan->child;
      scan->longData = 0;
      if (info.kind == kKindDown) ItemKey(b->data, &info, scan->key);
    }
  }
  return TreeResult::kOk;
}

TreeResult ReadOrSkip(ScanRecord* scan, bool read) {
  if (ReadCommonItem(scan, read)) return TreeResult::kOk;
  return ReadOtherItem(scan, read);
}

// SkipItem repeated over the items ReadCommonItem takes and key-only
// records, from nextOffset on inside the scan's block, while *depth (the
// sub-levels open) stays above 0: one pass over the bytes that notes only
// where the last item, the last record with data and the last two records
// with a child lie, and writes the scan once, as SkipItem leaves it on the
// last item passed. Stops after the up marker that closes the last open
// sub-level, before any other item, or at the block's end. One pass for
// index blocks and one for leaves, where no record sets a child.
template <bool kIndexBlock>
inline void SkipCommonItems(ScanRecord* scan, int* depth) {
  const BlockBuffer* b = scan->buffer;
  const uint8_t* d = b->data - 1;  // d[o] is the byte at 1-based offset o
  const uint32_t end = (uint32_t)b->dataLength;
  uint32_t o = (uint32_t)scan->nextOffset;
  if (o < 1) return;
  uint32_t last = 0;
  uint32_t lengthByte = 0;                   // of the last record with data
  uint32_t childByte = 0, childBefore = 0;   // of the last two records with a child (an index block's)
  int open = *depth;
  while (o <= end) {
    uint8_t h = d[o];
    uint32_t next;
    if (h < kHeaderKeyOnly) {
      uint32_t p;
      if (!RecordInBlock(d, o, h, end, &p, &next)) break;
      lengthByte = p;
      if (kIndexBlock && d[p] >= 4) {
        childBefore = childByte;
        childByte = p;
      }
    } else {
      if (h == kLongLengthPrefix) break;
      next = o + (h & 0x3F) + 1;
      if (next > end + 1) break;
      if (h == kHeaderMarker) {
        if (--open == 0) {
          last = o;
          o = next;
          break;
        }
      } else if (h > kHeaderMarker) {
        ++open;
      }
    }
    last = o;
    o = next;
  }
  if (last == 0) return;
  const uint8_t h = d[last];
  scan->itemStart = (int16_t)last;
  scan->nextOffset = (int16_t)o;
  if (h < kHeaderKeyOnly) {
    scan->kind = kKindRecord;
    scan->dataSize = (int16_t)d[lengthByte];
  } else {
    scan->kind = h < kHeaderMarker ? kKindRecord : (h == kHeaderMarker ? kKindUp : kKindDown);
    scan->dataSize = 0;
  }
  // A marker leaves dataStart as the record before it left it.
  if (lengthByte != 0) scan->dataStart = (int16_t)(lengthByte + 1);
  // Every item moves child to prevChild, and a record with a child sets it:
  // prevChild is the child before the last item.
  const int32_t child = childByte != 0 ? (int32_t)GetBE32(d + childByte + 1) : scan->child;
  if (childByte > last) {  // the last item set it
    scan->prevChild = childBefore != 0 ? (int32_t)GetBE32(d + childBefore + 1) : scan->child;
  } else {
    scan->prevChild = child;
  }
  scan->child = child;
  *depth = open;
}

// Skips the contents of the sub-level whose down marker was just read, up to
// and including its up marker. With stop set, answers kTreeSearchBlockEnd
// when the block ends first.
int SkipSubLevel(ScanRecord* scan, bool stop) {
  int depth = 1;
  for (;;) {
    if (scan->buffer->level > 0) SkipCommonItems<true>(scan, &depth);
    else SkipCommonItems<false>(scan, &depth);
    if (depth == 0) return kTreeSearchFound;
    if (stop && scan->nextOffset > scan->buffer->dataLength) return kTreeSearchBlockEnd;
    if (SkipItem(scan) != TreeResult::kOk) return kTreeSearchFailed;
    if (scan->kind == kKindDown) ++depth;
    else if (scan->kind == kKindUp && --depth == 0) return kTreeSearchFound;
  }
}

}  // namespace

TreeResult ReadItem(ScanRecord* scan) { return ReadOrSkip(scan, true); }
TreeResult SkipItem(ScanRecord* scan) { return ReadOrSkip(scan, false); }

TreeResult NextSibling(ScanRecord* scan) {
  if (scan->kind == kKindDown && SkipSubLevel(scan, false) != kTreeSearchFound) return TreeFailure();
  return ReadItem(scan);
}

// Offset of the length byte of the plain or compact record at offset o.
static inline uint32_t RecordLengthByte(const uint8_t* d, uint32_t o) {
  uint8_t h = d[o];
  return h < kHeaderCompact ? o + 1 + h : o + 1;
}

// The level search passes the records with data whose keys sort before the
// component without ReadItem, within the scan's block: by halves over the
// buffer's item index where it holds nextOffset (PassByIndex), else one by
// one, reading each where it lies: header byte, key compared in the buffer,
// length byte, an index item's child (PassSmallerRecords). Both stop before
// the first item that is not such a record (key-only records, markers, long
// records, an index item without a child, an item that does not lie wholly
// in the block: ReadItem takes those) or at the block's end, and pass the
// same records.
//
// When a pass compared the record it stops at (its key not smaller than the
// component), that record settles the level search: the scan is left on it
// exactly as ReadItem would leave it, and the answer is kTreeSearchFound or
// kTreeSearchPassed. Otherwise (kKeyNotCompared) the scan stands on the last
// record passed, as reading record by record would have left it, and the
// level search reads on from there.
//
// Index blocks, searched far more often than they change, ask for the item
// index when it is missing; leaves only when the search starts at the
// block's beginning (a descent), not when it goes on from a cursor in a leaf
// just changed. item_index.cpp builds it at the second such search since
// the buffer changed or was read: a block read, searched once and dropped
// again (a small pool) costs no build.
static const int kKeyNotCompared = -2;
// PassByIndex's answer when nextOffset holds no record: neither pass has
// anything to pass there.
static const int kNotOnRecord = -3;

// The component a level search looks for, with its first eight bytes as
// one big-endian number when it has that many: a key of eight bytes or more
// is then told apart from it mostly by one load.
typedef struct SearchKey {
  const uint8_t* bytes;
  uint32_t length;
  uint64_t head;
} SearchKey;

static inline SearchKey MakeSearchKey(const uint8_t* component) {
  SearchKey k = {component + 1, component[0], 0};
  if (k.length >= 8) k.head = KeyLoad64(k.bytes);
  return k;
}

// CompareKeyBytes (a, length, the search key).
static inline int CompareWithKey(const uint8_t* a, uint32_t length, const SearchKey& k) {
  if (length >= 8 && k.length >= 8) {
    uint64_t x = KeyLoad64(a);
    if (x != k.head) return x < k.head ? -1 : 1;
    // Keys of eight bytes, the commonest, end here.
    if (length == 8 || k.length == 8) return length == k.length ? 0 : (length < k.length ? -1 : 1);
    return CompareKeyBytes(a + 8, length - 8, k.bytes + 8, k.length - 8);
  }
  // Shorter keys (sub-level keys mostly) differ mostly in their first byte.
  if (length != 0 && k.length != 0 && a[0] != k.bytes[0]) return a[0] < k.bytes[0] ? -1 : 1;
  return CompareKeyBytes(a, length, k.bytes, k.length);
}

// The key of the record at offset o into the scan, as ReadItem reads it.
static inline void ReadRecordKey(ScanRecord* scan, const uint8_t* d, uint32_t o) {
  uint8_t h = d[o];
  if (h < 16 && o + 16 <= kBlockDataSize) {
    // A short key is copied as sixteen bytes (all in the data area): one
    // move instead of a copy of its length. The bytes behind the key's
    // length in scan->key mean nothing, as after any shorter key read.
    scan->key[0] = h;
    memcpy(scan->key + 1, d + o + 1, 16);
  } else {
    RecordKeyFromHeader(h, d + o + 1, scan->key);
  }
}

// The scan as ReadItem leaves it on the record at offset o, a plain or
// compact record without the long-length prefix lying wholly in the block;
// prevChild and child are those the items before it left.
static inline void ReadRecordAt(ScanRecord* scan, const uint8_t* d, uint32_t o, bool index,
                                int32_t prevChild, int32_t child) {
  uint32_t p = RecordLengthByte(d, o);
  uint32_t size = d[p];
  scan->itemStart = (int16_t)o;
  scan->nextOffset = (int16_t)(p + 1 + size);
  scan->kind = kKindRecord;
  scan->dataStart = (int16_t)(p + 1);
  scan->dataSize = (int16_t)size;
  scan->longData = 0;
  if (index) {
    // Reading moves the child to prevChild only at an index item.
    if (size >= 4) {
      prevChild = child;
      child = (int32_t)GetBE32(d + p + 1);
    }
    scan->prevChild = prevChild;
    scan->child = child;
  }
  ReadRecordKey(scan, d, o);
}

// The entry of the item index at offset o; x->count when no entry is.
// A search mostly starts at one of the first items (offset 1, behind the
// context prefix), else anywhere.
static inline uint32_t EntryAt(const ItemIndex* x, uint32_t o) {
  uint32_t lo = 0, hi = x->count;
  while (lo < hi && lo < 4 && x->offsets[lo] < o) ++lo;
  if (lo == 4) {
    while (lo < hi) {
      uint32_t mid = (lo + hi) / 2;
      if (x->offsets[mid] < o) lo = mid + 1; else hi = mid;
    }
  }
  return lo < x->count && x->offsets[lo] == o ? lo : x->count;
}

// The entry behind the run of passable entries that begins at entry first.
static inline uint32_t RunEnd(const ItemIndex* x, uint32_t first) {
  for (uint32_t k = 0; k < x->breakCount; ++k) {
    if (x->breaks[k] >= first) return x->breaks[k];
  }
  return x->count;
}

// CompareWithKey (the key of the plain or compact record at offset o, c),
// out of line: the probes by halves that the first eight bytes do not settle.
static __attribute__((noinline)) int CompareRecordWithKey(const uint8_t* d, uint32_t o, const SearchKey& c) {
  uint32_t length;
  const uint8_t* key = RecordKeyAt(d, o, &length);
  return CompareWithKey(key, length, c);
}

// The first entry from first to runEnd whose key is not smaller than c,
// found by halves; runEnd when there is none, else *result tells whether
// its key is c (kTreeSearchFound) or greater (kTreeSearchPassed).
static inline uint32_t PassRunByHalves(const uint8_t* d, const ItemIndex* x, uint32_t first, uint32_t runEnd,
                                       const SearchKey& c, int* result) {
  uint32_t lo = first, hi = runEnd;
  // One step by halves on r, the comparison of entry mid's key with c.
  auto step = [&](uint32_t mid, int r) {
    if (r < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
      *result = r > 0 ? kTreeSearchPassed : kTreeSearchFound;
    }
  };
  if (c.length < 8) {
    while (lo < hi) {
      uint32_t mid = (lo + hi) / 2;
      step(mid, CompareRecordWithKey(d, x->offsets[mid], c));
    }
    return lo;
  }
  // A plain record's key of eight bytes or more is mostly told apart from
  // the component by its first eight.
  const uint64_t head = c.head;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    uint32_t o = x->offsets[mid];
    uint32_t h = d[o];
    int r;
    if (h >= 8 && h < kHeaderCompact) {
      uint64_t k = KeyLoad64(d + o + 1);
      r = k != head ? (k < head ? -1 : 1) : CompareRecordWithKey(d, o, c);
    } else {
      r = CompareRecordWithKey(d, o, c);
    }
    step(mid, r);
  }
  return lo;
}

// The child of the index record at offset o (passable: its data holds one).
static inline int32_t ChildAt(const uint8_t* d, uint32_t o) {
  return (int32_t)GetBE32(d + RecordLengthByte(d, o) + 1);
}

// The pass by halves, from a record at nextOffset that is an entry of the
// buffer's item index: the run of passable entries that begins there is the
// same records as the pass one by one would pass, its key compared at about
// log2 of them.
//
// With childOnly (an index level a descent passes through on its way down),
// a settled search leaves prevChild, child, dataStart and the key as
// ReadItem would and the item's other fields as they were: the descent
// takes prevChild, and the level below sets those fields again at the first
// item it reads, but for dataStart and the key, which a marker or a record
// without data leaves as they were.
static inline __attribute__((always_inline)) int PassByIndex(ScanRecord* scan, const SearchKey& c, bool childOnly) {
  BlockBuffer* b = scan->buffer;
  const uint8_t* d = b->data - 1;  // d[o] is the byte at 1-based offset o
  const uint32_t o = (uint32_t)scan->nextOffset;
  // Only a search that starts on a record has a run to pass; one that
  // starts on a marker (a descent matching the context prefix) does not
  // count as a search of the block.
  if (o < 1 || o > (uint32_t)b->dataLength || d[o] >= kHeaderKeyOnly) return kNotOnRecord;
  const bool index = b->level > 0;
  const ItemIndex* x = TreeItemIndex(b, index || o <= (uint32_t)b->firstRecord);
  if (x == nullptr) return kKeyNotCompared;
  // A descent's search starts at the block's first own item: the index
  // knows its entry and run.
  const bool atFirst = o == (uint32_t)b->firstRecord;
  const uint32_t first = atFirst ? x->firstEntry : EntryAt(x, o);
  if (first == x->count) return kKeyNotCompared;
  const uint32_t runEnd = atFirst ? x->firstRunEnd : RunEnd(x, first);
  int result = 0;
  const uint32_t lo = PassRunByHalves(d, x, first, runEnd, c, &result);
  if (lo < runEnd) {
    // The child of the record before the one the run stops at.
    const int32_t before = index && lo > first ? ChildAt(d, x->offsets[lo - 1]) : scan->child;
    const uint32_t at = x->offsets[lo];
    if (childOnly && index) {
      const uint32_t p = RecordLengthByte(d, at);
      scan->prevChild = before;
      scan->child = (int32_t)GetBE32(d + p + 1);
      scan->dataStart = (int16_t)(p + 1);
      ReadRecordKey(scan, d, at);
    } else {
      ReadRecordAt(scan, d, at, index, scan->prevChild, before);
    }
    return result;
  }
  if (lo > first) {
    const int32_t before = index && lo - 1 > first ? ChildAt(d, x->offsets[lo - 2]) : scan->child;
    ReadRecordAt(scan, d, x->offsets[lo - 1], index, scan->prevChild, before);
  }
  return kKeyNotCompared;
}

// The pass one by one.
static int PassSmallerRecords(ScanRecord* scan, const SearchKey& c) {
  BlockBuffer* b = scan->buffer;
  const uint8_t* d = b->data - 1;  // d[o] is the byte at 1-based offset o
  const uint32_t end = (uint32_t)b->dataLength;
  if (scan->nextOffset < 1) return kKeyNotCompared;
  uint32_t o = (uint32_t)scan->nextOffset;
  const bool index = b->level > 0;
  uint32_t last = 0;  // offset of the last record passed
  int32_t child = scan->child, childBefore = child;
  while (o <= end) {
    uint8_t h = d[o];
    if (h >= kHeaderKeyOnly) break;
    uint32_t p, next;
    if (!RecordInBlock(d, o, h, end, &p, &next)) break;
    uint32_t size = d[p];
    uint32_t keyLength;
    const uint8_t* key = RecordKeyAt(d, o, &keyLength);
    int r = CompareWithKey(key, keyLength, c);
    if (r >= 0) {
      if (last != 0) ReadRecordAt(scan, d, o, index, childBefore, child);
      else ReadRecordAt(scan, d, o, index, scan->prevChild, scan->child);
      return r > 0 ? kTreeSearchPassed : kTreeSearchFound;
    }
    if (index) {
      if (size < 4) break;
      childBefore = child;
      child = (int32_t)GetBE32(d + p + 1);
    }
    last = o;
    o = next;
  }
  if (last == 0) return kKeyNotCompared;
  // The scan as ReadItem leaves it on that record; in an index block its
  // data holds a child, so the prevChild handed in is not looked at.
  ReadRecordAt(scan, d, last, index, scan->prevChild, childBefore);
  return kKeyNotCompared;
}

// SearchLevel for the search key of the component; childOnly as PassByIndex
// takes it.
static __attribute__((noinline)) int SearchLevelForKey(ScanRecord* scan, const SearchKey& key, bool stop,
                                                       bool childOnly) {
  scan->kind = kKindNone;
  for (;;) {
    if (scan->kind == kKindDown) {
      int r = SkipSubLevel(scan, stop);
      if (r != kTreeSearchFound) return r;
    }
    if (stop && scan->nextOffset > scan->buffer->dataLength) return kTreeSearchBlockEnd;
    int settled = PassByIndex(scan, key, childOnly);
    if (settled == kKeyNotCompared) settled = PassSmallerRecords(scan, key);
    if (settled >= 0) return settled;
    if (stop && scan->nextOffset > scan->buffer->dataLength) return kTreeSearchBlockEnd;
    if (ReadItem(scan) != TreeResult::kOk) return kTreeSearchFailed;
    if (scan->kind == kKindUp) return kTreeSearchPassed;
    int c = CompareWithKey(scan->key + 1, scan->key[0], key);
    if (c == 0) return kTreeSearchFound;
    if (c > 0) return kTreeSearchPassed;
  }
}

static int SearchLevelFor(ScanRecord* scan, const uint8_t* component, bool stop, bool childOnly) {
  return SearchLevelForKey(scan, MakeSearchKey(component), stop, childOnly);
}

int SearchLevel(ScanRecord* scan, const uint8_t* component, bool stop) {
  return SearchLevelFor(scan, component, stop, false);
}

// The searches of a descent for the path's leading components repeat: a
// caller going through the records of one sub-level descends to it for
// each record call, and each block on the way is searched for the same
// components from the same offset, passing the same sub-levels item by item
// again. A search that started on a down marker and settled inside its
// block, past at least a few items, is remembered with the scan's fields it started from and those it left,
// and its answer is given again while the block's item index is current with
// the serial it had then: the bytes are still those the search read. The
// answer and the fields are the search's own, and a search inside one block
// fetches no block, so the cache's calls are the same too.
namespace {

// The fields of a scan that a level search inside one block reads or
// leaves, but the key (it sets kind before it reads it). The key it starts
// with is left only when it ends on an up marker: those answers are not
// remembered, so the key it leaves is always that of the item it read.
struct SearchFields {
  int32_t prevChild;
  int32_t child;
  int16_t itemStart;
  int16_t nextOffset;
  int16_t dataStart;
  int16_t dataSize;
  uint8_t kind;
  uint8_t longData;
};

struct RememberedSearch {
  const BlockBuffer* buffer;  // null while the slot is unused
  const FileRec* file;
  int32_t block;
  uint32_t serial;  // of the buffer's item index when the search ran
  uint8_t childOnly;
  int8_t result;
  SearchFields before;
  SearchFields after;
  uint8_t component[kKeyBufferSize];
  uint8_t key[kKeyBufferSize];  // as the search left it
};

const uint32_t kRememberedSearches = 128;  // a power of two
// Searches that pass fewer bytes than this cost less than remembering them.
const int kRememberedDistance = 24;
RememberedSearch gRemembered[kRememberedSearches];

inline SearchFields FieldsOf(const ScanRecord* scan) {
  return SearchFields{scan->prevChild, scan->child,    scan->itemStart, scan->nextOffset,
                      scan->dataStart, scan->dataSize, scan->kind,      scan->longData};
}

inline bool SameStart(const SearchFields& f, const ScanRecord* scan) {
  return f.nextOffset == scan->nextOffset && f.itemStart == scan->itemStart && f.child == scan->child &&
         f.prevChild == scan->prevChild && f.dataStart == scan->dataStart && f.dataSize == scan->dataSize &&
         f.longData == scan->longData;
}

inline RememberedSearch& SlotFor(const ScanRecord* scan, const uint8_t* component) {
  uint32_t h = ((uint32_t)scan->block * 0x9E3779B1u) ^ ((uint32_t)scan->nextOffset * 0x85EBCA77u) ^
               ((uint32_t)component[component[0]] * 0xC2B2AE3Du);
  return gRemembered[(h >> 20) & (kRememberedSearches - 1)];
}

// Whether the scan stands on a down marker. The searches worth remembering
// pass sub-levels from the start of a level of sub-levels; one that starts
// elsewhere (a lookup's search of the root for its table, mostly) costs
// little and is not looked for.
inline bool StartsOnDownMarker(const ScanRecord* scan) {
  const uint32_t o = (uint32_t)scan->nextOffset;
  if (o < 1 || o > (uint32_t)scan->buffer->dataLength) return false;
  const uint8_t h = scan->buffer->data[o - 1];
  return h > kHeaderMarker && h != kLongLengthPrefix;
}

// The buffer's item index serial while the index is current; 0 when none is.
inline uint32_t CurrentSerial(BlockBuffer* b) {
  const ItemIndex* x = TreeItemIndex(b, false);
  return x == nullptr ? 0 : x->serial;
}

}  // namespace

// SearchLevelFor without stopping at the block's end, answered from a
// remembered search where one matches.
static int SearchLevelRemembering(ScanRecord* scan, const uint8_t* component, bool childOnly) {
  BlockBuffer* b = scan->buffer;
  if (!StartsOnDownMarker(scan)) return SearchLevelFor(scan, component, false, childOnly);
  RememberedSearch& m = SlotFor(scan, component);
  if (m.buffer == b && m.block == scan->block && m.file == scan->file && m.childOnly == childOnly &&
      SameStart(m.before, scan) && SameBytes(m.component, component) && m.serial == CurrentSerial(b)) {
#if QB_CHECK_ITEM_INDEX
    // The sanitizer build searches again and stops the run where the
    // remembered answer differs from the search's.
    ScanRecord searched = *scan;
    int r = SearchLevelFor(&searched, component, false, childOnly);
    if (r != m.result || searched.buffer != b || searched.block != scan->block || searched.kind != m.after.kind ||
        !SameStart(m.after, &searched) || !SameBytes(searched.key, m.key)) {
      fprintf(stderr, "a remembered search of block %d differs from the search\n", (int)scan->block);
      abort();
    }
#endif
    const SearchFields& f = m.after;
    scan->prevChild = f.prevChild;
    scan->child = f.child;
    scan->itemStart = f.itemStart;
    scan->nextOffset = f.nextOffset;
    scan->dataStart = f.dataStart;
    scan->dataSize = f.dataSize;
    scan->kind = f.kind;
    scan->longData = f.longData;
    memcpy(scan->key, m.key, sizeof scan->key);
    return m.result;
  }
  const SearchFields before = FieldsOf(scan);
  const int32_t block = scan->block;
  int r = SearchLevelFor(scan, component, false, childOnly);
  if ((r == kTreeSearchFound || r == kTreeSearchPassed) && scan->kind != kKindUp && scan->buffer == b &&
      scan->block == block && scan->nextOffset - before.nextOffset >= kRememberedDistance &&
      component[0] < kKeyBufferSize) {
    const uint32_t serial = CurrentSerial(b);
    if (serial != 0) {
      m.buffer = b;
      m.file = scan->file;
      m.block = block;
      m.serial = serial;
      m.childOnly = childOnly;
      m.result = (int8_t)r;
      m.before = before;
      m.after = FieldsOf(scan);
      memcpy(m.component, component, component[0] + 1u);
      memcpy(m.key, scan->key, sizeof m.key);
    }
  }
  return r;
}

// BuildContextPath's walk from offset 1 to nextOffset, the scan's fields kept
// in locals on the way; with out null it leaves only the fields and builds
// no path.
static inline __attribute__((always_inline)) void WalkToPosition(ScanRecord* scan, uint8_t* out, uint8_t bias) {
  const BlockBuffer* b = scan->buffer;
  const int32_t limit = scan->nextOffset;
  uint8_t stack[kPathBufferSize];
  int depth = 0;
  if (out != nullptr) {
    out[0] = 0;
    out[1] = 0;
  }
  const uint8_t* d = b->data - 1;  // d[o] is the byte at 1-based offset o
  const uint32_t end = (uint32_t)b->dataLength;
  const bool index = b->level > 0;
  int16_t itemStart = scan->itemStart;
  int32_t prevChild = scan->prevChild, child = scan->child;
  uint16_t o = 1;
  while ((int32_t)o < limit) {
    // Items are stepped over from their header and length bytes; only a
    // record with the long-length prefix is decoded.
    uint8_t h = o <= end ? d[o] : 0;
    if (o <= end && h < kHeaderMarker) {
      uint32_t next;
      if (h < kHeaderKeyOnly) {
        uint32_t p;
        if (!RecordInBlock(d, o, h, end, &p, &next)) break;
        itemStart = (int16_t)o;
        prevChild = child;
        if (index && d[p] >= 4) child = (int32_t)GetBE32(d + p + 1);
      } else {
        next = o + 1 + (h & 0x3Fu);
        if (next > end + 1) break;
        itemStart = (int16_t)o;
        prevChild = child;
      }
      o = (uint16_t)next;
      continue;
    }
    if (o <= end && h != kLongLengthPrefix) {  // a marker
      uint32_t n = h & 0x3Fu;
      uint32_t next = o + 1 + n;
      if (next > end + 1) break;
      itemStart = (int16_t)o;
      prevChild = child;
      if (out == nullptr) {
        // Only the fields are asked for.
      } else if (n != 0) {
        if (depth < (int)sizeof stack) stack[depth] = out[0];
        ++depth;
        if ((uint32_t)out[0] + n + 1 <= kMaxPathLength) {
          out[1 + out[0]] = (uint8_t)(n + bias);
          memcpy(out + 2 + out[0], d + o + 1, n);
          out[0] = (uint8_t)(out[0] + n + 1);
        }
      } else if (depth > 0) {
        --depth;
        if (depth < (int)sizeof stack) out[0] = stack[depth];
      }
      o = (uint16_t)next;
      continue;
    }
    // A record with the long-length prefix (its data is no child), or the
    // end: an item that does not decode.
    ItemInfo info;
    if (!DecodeItem(b->data, (uint16_t)b->dataLength, o, &info)) break;
    itemStart = (int16_t)o;
    prevChild = child;
    o = info.nextOffset;
  }
  scan->itemStart = itemStart;
  scan->prevChild = prevChild;
  scan->child = child;
  scan->nextOffset = (int16_t)o;
}

void BuildContextPath(ScanRecord* scan, uint8_t* out, uint8_t bias) { WalkToPosition(scan, out, bias); }

// BuildContextPath without the path: the children and the item before the
// position only.
static void WalkToPositionForChildren(ScanRecord* scan) { WalkToPosition(scan, nullptr, 0); }

bool LevelContinues(const ScanRecord* scan) {
  ScanRecord s = *scan;
  int depth = 1;
  while (s.nextOffset <= s.buffer->dataLength) {
    if (SkipItem(&s) != TreeResult::kOk) return false;
    if (s.kind == kKindDown) ++depth;
    else if (s.kind == kKindUp && --depth == 0) return false;
  }
  return true;
}

// The offset in path of the component the searches of a block end with
// when every component before it is an intact down marker's key: each of
// them whole inside the path, 1 to kMaxMarkerKeyLength bytes, and the last
// one ending the path. 0 for any other path.
static uint32_t LastComponentOffset(const uint8_t* path) {
  uint32_t end = path[0], o = 1;
  if (end == 0) return 0;
  for (;;) {
    uint32_t n = path[o];
    if (n == 0 || n > end - o || n > kMaxComponentLength) return 0;
    if (o + n == end) return o;
    if (n > kMaxMarkerKeyLength) return 0;
    o += n + 1;
  }
}

// Takes the components from walker->offset up to the one at `last` (not
// that one) where the bytes at scan->nextOffset are their down markers, one
// after the other: the level searches for them would stop on exactly those
// markers. Leaves the scan and the walker as those searches would have
// left them, after the markers it matched.
static void MatchLeadingMarkers(ScanRecord* scan, const uint8_t* path, PathWalker* walker, uint32_t last) {
  const BlockBuffer* b = scan->buffer;
  const uint8_t* d = b->data - 1;  // d[o] is the byte at 1-based offset o
  const uint32_t end = (uint32_t)b->dataLength;
  uint32_t o = (uint32_t)scan->nextOffset, at = walker->offset, marker = 0, key = 0;
  if (o < 1) return;
  while (at < last) {
    uint32_t n = path[at];
    if (o + n > end || d[o] != kHeaderMarker + n) break;
    // Marker keys are short: compared byte by byte, without a call.
    uint32_t i = 1;
    while (i <= n && d[o + i] == path[at + i]) ++i;
    if (i <= n) break;
    marker = o;
    key = at;
    o += n + 1;
    at += n + 1;
  }
  if (marker == 0) return;
  scan->itemStart = (int16_t)marker;
  scan->nextOffset = (int16_t)o;
  scan->kind = kKindDown;
  scan->dataSize = 0;
  scan->longData = 0;
  scan->prevChild = scan->child;
  // As a record's key (ReadRecordAt): a short component as sixteen bytes
  // of the 128-byte path buffer.
  if (path[key] < 16 && key + 16 <= kPathBufferSize) memcpy(scan->key, path + key, 16);
  else memcpy(scan->key, path + key, path[key] + 1u);
  walker->offset = (uint8_t)at;  // the path's next component is taken next, as after those searches
}

// Whether the item at offset o, an entry of the item index of an index
// block, is a record with a child, and that child.
static inline bool EntryChild(const uint8_t* d, uint32_t o, int32_t* child) {
  if (d[o] >= kHeaderKeyOnly) return false;  // key-only records, markers, the long-length prefix
  uint32_t p = RecordLengthByte(d, o);
  if (d[p] < 4) return false;
  *child = (int32_t)GetBE32(d + p + 1);
  return true;
}

// child, prevChild and itemStart as BuildContextPath leaves them at
// nextOffset in an index block, from the buffer's item index where
// nextOffset is one of its entries but the first: the items before it are
// looked at backwards, back to the last two records with a child only.
// False, with the scan unchanged, where the index does not hold nextOffset.
static bool ChildrenBeforeByIndex(ScanRecord* scan) {
  BlockBuffer* b = scan->buffer;
  if (scan->nextOffset < 1) return false;
  const ItemIndex* x = TreeItemIndex(b, true);
  if (x == nullptr) return false;
  const uint32_t k = EntryAt(x, (uint32_t)scan->nextOffset);
  if (k == 0 || k == x->count) return false;
  const uint8_t* d = b->data - 1;  // d[o] is the byte at 1-based offset o
  // The walk from offset 1 moves child to prevChild at every item and takes
  // a record's child: child is the last one taken, prevChild the one before
  // the last item was passed.
  int32_t child = scan->child, prevChild = child, c;
  uint32_t i = k;
  while (i > 0 && !EntryChild(d, x->offsets[i - 1], &c)) --i;
  if (i > 0) {
    child = c;
    if (i == k) {
      // The last item set the child: prevChild is the one before it.
      uint32_t j = i - 1;
      while (j > 0 && !EntryChild(d, x->offsets[j - 1], &c)) --j;
      if (j > 0) prevChild = c;
    } else {
      prevChild = child;
    }
  }
#if QB_CHECK_ITEM_INDEX
  ScanRecord walked = *scan;
  uint8_t open[kPathBufferSize];
  BuildContextPath(&walked, open, 0);
  if (walked.child != child || walked.prevChild != prevChild || walked.itemStart != (int16_t)x->offsets[k - 1] ||
      walked.nextOffset != scan->nextOffset) {
    fprintf(stderr, "the children before offset %d of block %d differ from the walk's\n", (int)scan->nextOffset,
            (int)scan->block);
    abort();
  }
#endif
  scan->child = child;
  scan->prevChild = prevChild;
  scan->itemStart = (int16_t)x->offsets[k - 1];
  return true;
}

TreeDescentTrace* gTreeDescentTrace = nullptr;

// One level of the traced descent: its search ended on the scan's item
// before path offset `reached`.
static void TraceLevel(TreeDescentTrace* t, const ScanRecord* scan, uint32_t reached) {
  const uint32_t i = t->levels++;
  if (i >= kTreeTraceLevels) return;
  t->blocks[i] = scan->block;
  t->reached[i] = (uint8_t)(reached > 255 ? 255 : reached);
  t->endedOn[i] = scan->kind;
  t->stoppedOnRecord[i] = scan->stoppedOnRecord;
  memcpy(t->endKey[i], scan->key, scan->key[0] < kKeyBufferSize ? scan->key[0] + 1u : (uint32_t)kKeyBufferSize);
}

TreeResult Descend(int16_t target, ScanRecord* scan, uint8_t* path, PathWalker* walker) {
  return DescendInside(target, scan, path, walker, nullptr);
}

TreeResult DescendInside(int16_t target, ScanRecord* scan, uint8_t* path, PathWalker* walker, const uint8_t* opened) {
  // A kept base scan (openPath) comes with the children before its position.
  const uint8_t* kept = scan->openPath;
  scan->openPath = nullptr;
  if (kept == nullptr) scan->prevChild = scan->child = 0;
  scan->stoppedOnRecord = 0;
  walker->offset = 1;
  walker->more = 0;
  if (kept != nullptr || (scan->buffer->level > 0 && scan->nextOffset > 1)) {
    // Starting inside an index block: the path open there counts as matched.
    // Given that path, the walk to the position is needed only for the
    // children the index items before it leave, which the item index
    // mostly gives without it.
    uint8_t built[kPathBufferSize];
    if (kept != nullptr) {
      opened = kept;  // the path begins with it already
    } else {
      if (opened == nullptr) {
        BuildContextPath(scan, built, 0);
        opened = built;
      } else if (!ChildrenBeforeByIndex(scan)) {
        WalkToPositionForChildren(scan);
      }
      if ((uint32_t)opened[0] + path[0] > kMaxPathLength) return TreeResult::kNotFound;  // no such path
      PrependPath(opened, path, 1);
    }
    walker->offset = (uint8_t)(1 + opened[0]);
  }
  const uint32_t last = LastComponentOffset(path);
  // The last component is searched at every level: its key made once.
  const SearchKey lastKey = MakeSearchKey(path + last);
  // The highest searches end where the path is found, or at the lowest
  // level they look at: the leaves, or level 1 for the index levels only.
  const bool highest = target >= kTreeDescendHighestIndex;
  const int16_t lowest = target == kTreeDescendHighest ? 0 : 1;
  for (;;) {
    bool found = false;
    scan->kind = kKindDown;
    scan->stoppedOnRecord = 0;
    int16_t level = scan->buffer->level;
    // Mostly the block begins with the path's leading components as its
    // context prefix: they are matched by their bytes, not searched.
    if (walker->offset < last) MatchLeadingMarkers(scan, path, walker, last);
    // The last component is searched where it lies in the path; the walker
    // takes it only when the descent ends.
    const bool lastInPath = walker->offset == last;
    // An index level above the target only hands the descent its child,
    // from the search for the path's last component.
    const bool passingThrough = !highest && level > target && level > 0;
    if (lastInPath) {
      int r = SearchLevelForKey(scan, lastKey, false, passingThrough);
      if (r == kTreeSearchFailed) return TreeFailure();
      found = r == kTreeSearchFound;
    } else {
      for (;;) {
        if (!NextComponent(path, walker)) {
          found = true;
          break;
        }
        if (scan->kind == kKindRecord) {
          scan->prevChild = scan->child;
          scan->stoppedOnRecord = 1;
          break;
        }
        int r = SearchLevelRemembering(scan, walker->component, passingThrough && !walker->more);
        if (r == kTreeSearchFailed) return TreeFailure();
        if (r != kTreeSearchFound) break;
      }
    }
    if (gTreeDescentTrace != nullptr) {
      // The last component searched where it lies counts as the whole path read.
      TraceLevel(gTreeDescentTrace, scan, lastInPath ? path[0] + 1u : walker->offset);
    }
    if (highest ? found || level <= lowest : level <= target) {
      if (lastInPath) {
        walker->offset = (uint8_t)last;
        NextComponent(path, walker);
      }
      return found ? TreeResult::kOk : TreeResult::kNotFound;
    }

    walker->offset = 1;
    int32_t child = scan->prevChild;
    if (child == 0) {
      if (gTreeDescentTrace != nullptr) gTreeDescentTrace->sideways = 1;
      ScanRecord s = *scan;
      if (s.block == 1 || s.buffer->prevBlock == 0) {
        s.nextOffset = 1;
        TREE_TRY(SkipItem(&s));
        child = s.child;
      }
      int32_t blocks = 0;  // the file's block count, as block 1 holds it
      if (child == 0) {
        BlockBuffer* root = GetBlock(s.file, 1);
        if (root == nullptr) return TreeResult::kHalted;
        blocks = root->nextBlock;
        TREE_TRY(TreeRefetchScan(&s));
      }
      while (child == 0) {
        int32_t prev = s.buffer->prevBlock;
        // Back along the level: it must stay on the level and end before it
        // could have passed every block of the file.
        if (s.block == 1 || prev <= 1 || prev > blocks || ++s.chainMoves > (uint32_t)blocks) {
          return TreeDamaged(s.block, "the level's chain back goes to no block, or round a circle");
        }
        s.block = prev;
        TREE_TRY(TreeRefetchScan(&s));
        if (s.buffer->level != level) return TreeDamaged(s.block, "the block before on the level is of another level");
        s.child = 0;
        s.nextOffset = 1;
        while (s.nextOffset <= s.buffer->dataLength) {
          TREE_TRY(SkipItem(&s));
        }
        child = s.child;
      }
    }
    scan->block = child;
    TREE_TRY(TreeRefetchScan(scan));
    if (scan->buffer->level != level - 1) return TreeDamaged(child, "a child block not one level down");
    scan->prevChild = scan->child = 0;
    scan->nextOffset = 1;
  }
}
