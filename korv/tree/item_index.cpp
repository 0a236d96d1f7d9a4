// The item index of a block buffer (korv/item_index.h): the offsets of the
// block's items from offset 1, built when a search needs it, in the room the
// cache leaves beside the buffer, and stale as soon as the cache zeroes its
// stamp (the buffer marked dirty or given another block).
// It lets the level search pass the records smaller than a key by halves
// instead of one by one; it is never written and changes no byte of a file.
//
// An entry is passable when the level search passes it item by item without
// leaving the block (a plain or compact record without the long-length
// prefix, lying wholly in the block, in an index block with a child) and its
// key is greater than the key of the entry before it when that one is
// passable too. A run of passable entries is therefore a run of records of
// one level in strictly ascending key order, so a search by halves over it
// stops exactly where the search item by item stops; breaks lists the
// entries that are not passable. The index ends early (count below the
// block's items) at an item that does not decode, when the entries or the
// breaks are used up; the search goes on item by item from there.
#include <stdio.h>
#include <stdlib.h>

#include "korv/tree/item_index.h"
#include "korv/tree/tree.h"

namespace {

// The index in the buffer's room (the stamp the cache zeroes is its first field).
ItemIndex& IndexOf(BlockBuffer* b) { return *reinterpret_cast<ItemIndex*>(b->derived); }
const ItemIndex& IndexOf(const BlockBuffer* b) { return *reinterpret_cast<const ItemIndex*>(b->derived); }

// builtLength of an index not built yet that one search has asked for; no
// dataLength + 1 is this large.
const uint16_t kAskedOnce = 0xFFFF;

// Builds the index from entry `from` on, entries 0 .. from - 1 (and the
// breaks among them) being those of the buffer's bytes already: the walk
// takes up the state it had behind entry from - 1.
void BuildFrom(const BlockBuffer* b, ItemIndex* x, uint32_t from) {
  const uint8_t* d = b->data - 1;  // d[o] is the byte at 1-based offset o
  const uint32_t end = (uint32_t)b->dataLength;
  const bool index = b->level > 0;
  uint32_t o = 1, n = 0, breaks = 0;
  bool lastPassable = false;
  uint8_t lastCompact = 0;
  const uint8_t* lastKey = nullptr;
  uint32_t lastLength = 0;
  if (from > 0) {
    o = x->offsets[from];
    n = from;
    while (breaks < x->breakCount && x->breaks[breaks] < from) ++breaks;
    lastPassable = breaks == 0 || x->breaks[breaks - 1] != from - 1;
    if (lastPassable) lastKey = RecordKeyAt(d, x->offsets[from - 1], &lastLength, &lastCompact);
  }
  while (o <= end && n < kItemIndexEntries) {
    uint8_t h = d[o];
    uint32_t next;
    bool passable = false;
    if (h < kHeaderKeyOnly) {
      uint32_t p;
      if (!RecordInBlock(d, o, h, end, &p, &next)) break;
      passable = !index || d[p] >= 4;
      if (passable) {
        uint8_t compact = 0;
        uint32_t keyLength;
        const uint8_t* key = RecordKeyAt(d, o, &keyLength, &compact);
        if (lastPassable && CompareKeyBytes(lastKey, lastLength, key, keyLength) >= 0) passable = false;
        lastCompact = compact;
        lastKey = h >= kHeaderCompact ? &lastCompact : key;
        lastLength = keyLength;
      }
    } else {
      ItemInfo info;
      if (!DecodeItem(b->data, (uint16_t)end, (uint16_t)o, &info)) break;
      next = info.nextOffset;
    }
    if (!passable) {
      if (breaks == kItemIndexBreaks) break;
      x->breaks[breaks++] = (uint8_t)n;
    }
    lastPassable = passable;
    x->offsets[n++] = (uint16_t)o;
    o = next;
  }
  x->count = (uint8_t)n;
  x->breakCount = (uint8_t)breaks;
  x->builtFirst = b->firstRecord;
  x->builtLevel = b->level;
  x->builtLength = (uint16_t)(end + 1);
}

void Build(const BlockBuffer* b, ItemIndex* x) { BuildFrom(b, x, 0); }

bool Current(const BlockBuffer* b) {
  const ItemIndex& x = IndexOf(b);
  return x.builtLength == (uint16_t)(b->dataLength + 1) && x.builtFirst == b->firstRecord &&
         x.builtLevel == b->level;
}

#if QB_CHECK_ITEM_INDEX
// The sanitizer build checks every index it hands out against one built
// afresh: an index kept past a change of its buffer stops the run here.
void CheckAgainstFresh(const BlockBuffer* b) {
  ItemIndex fresh;
  Build(b, &fresh);
  const ItemIndex& x = IndexOf(b);
  bool same = fresh.count == x.count && fresh.breakCount == x.breakCount &&
              memcmp(fresh.offsets, x.offsets, x.count * sizeof x.offsets[0]) == 0 &&
              memcmp(fresh.breaks, x.breaks, x.breakCount) == 0;
  if (!same) {
    fprintf(stderr, "item index of block %d does not match its data\n", (int)b->blockNumber);
    abort();
  }
}
#endif

}  // namespace

bool TreeItemIndexCurrent(const BlockBuffer* b) {
  return b->dataLength >= 0 && b->dataLength <= kBlockDataSize && Current(b);
}

void TreeItemIndexAfterChange(BlockBuffer* b, int16_t at, bool wasCurrent) {
  if (b->dataLength < 0 || b->dataLength > kBlockDataSize || at < 1) return;
  ItemIndex* x = &IndexOf(b);
  if (!wasCurrent || x->builtFirst != b->firstRecord || x->builtLevel != b->level) {
    Build(b, x);
    return;
  }
  // Entries wholly before the changed bytes stay; the walk starts again at
  // the last entry before them (whose end the change may have moved).
  uint32_t k = 0;
  while (k < x->count && x->offsets[k] < (uint32_t)at) ++k;
  BuildFrom(b, x, k > 0 ? k - 1 : 0);
}

const ItemIndex* TreeMakeItemIndex(BlockBuffer* b, bool build) {
  if (b->dataLength < 0 || b->dataLength > kBlockDataSize) return nullptr;
  if (!Current(b)) {
    if (!build) return nullptr;
    // The first search since the buffer was read or changed goes item by
    // item and only notes that it came; the second builds. A block searched
    // once before it changes or leaves the pool is never indexed in vain.
    if (IndexOf(b).builtLength != kAskedOnce) {
      IndexOf(b).builtLength = kAskedOnce;
      return nullptr;
    }
    Build(b, &IndexOf(b));
    return &IndexOf(b);
  }
#if QB_CHECK_ITEM_INDEX
  CheckAgainstFresh(b);
#endif
  return &IndexOf(b);
}
