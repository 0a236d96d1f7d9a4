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

// Whether key a sorts before key b; keys of eight bytes or more mostly
// differ in their first eight, told apart by one load each.
inline bool Ascending(const uint8_t* a, uint32_t aLength, const uint8_t* b, uint32_t bLength) {
  if (aLength >= 8 && bLength >= 8) {
    uint64_t x = KeyLoad64(a), y = KeyLoad64(b);
    if (x != y) return x < y;
  }
  return CompareKeyBytes(a, aLength, b, bLength) < 0;
}

// The build's walk over the items: where it stands and what it knows of
// the entry before.
struct Walk {
  uint32_t o = 1;        // offset of the next item
  uint32_t n = 0;        // entries so far
  uint32_t breaks = 0;   // breaks so far
  bool lastPassable = false;
  const uint8_t* lastKey = nullptr;
  uint32_t lastLength = 0;
};

// Sets the walk behind entries 0 .. from - 1, which (with the breaks among
// them) are those of the buffer's bytes already: it takes up the state it
// had behind entry from - 1, standing at entry from.
void StartAt(const BlockBuffer* b, const ItemIndex* x, uint32_t from, Walk* w) {
  if (from == 0) return;
  const uint8_t* d = b->data - 1;  // d[o] is the byte at 1-based offset o
  w->o = x->offsets[from];
  w->n = from;
  while (w->breaks < x->breakCount && x->breaks[w->breaks] < from) ++w->breaks;
  w->lastPassable = w->breaks == 0 || x->breaks[w->breaks - 1] != from - 1;
  if (w->lastPassable) w->lastKey = RecordKeyAt(d, x->offsets[from - 1], &w->lastLength);
}

// Takes the item at w->o as the next entry; false, with nothing taken, when
// the index ends there: at the end of the bytes in use, at an item that
// does not decode, or with the entries or the breaks used up.
inline __attribute__((always_inline)) bool Step(const BlockBuffer* b, ItemIndex* x, Walk* w) {
  const uint8_t* d = b->data - 1;
  const uint32_t end = (uint32_t)b->dataLength;
  const uint32_t o = w->o;
  if (o > end || w->n >= kItemIndexEntries) return false;
  uint8_t h = d[o];
  uint32_t next;
  bool passable = false;
  if (h < kHeaderKeyOnly) {
    uint32_t p;
    if (!RecordInBlock(d, o, h, end, &p, &next)) return false;
    passable = b->level <= 0 || d[p] >= 4;
    if (passable) {
      uint32_t keyLength;
      const uint8_t* key = RecordKeyAt(d, o, &keyLength);
      if (w->lastPassable && !Ascending(w->lastKey, w->lastLength, key, keyLength)) passable = false;
      w->lastKey = key;
      w->lastLength = keyLength;
    }
  } else {
    ItemInfo info;
    if (!DecodeItem(b->data, (uint16_t)end, (uint16_t)o, &info)) return false;
    next = info.nextOffset;
  }
  if (!passable) {
    if (w->breaks == kItemIndexBreaks) return false;
    x->breaks[w->breaks++] = (uint8_t)w->n;
  }
  w->lastPassable = passable;
  x->offsets[w->n++] = (uint16_t)o;
  w->o = next;
  return true;
}

// The serial of the index made last.
uint32_t gLastSerial = 0;

void Finish(const BlockBuffer* b, ItemIndex* x, const Walk& w) {
  x->count = (uint8_t)w.n;
  x->breakCount = (uint8_t)w.breaks;
  uint32_t first = 0;
  while (first < w.n && x->offsets[first] < (uint32_t)b->firstRecord) ++first;
  if (first < w.n && x->offsets[first] != (uint32_t)b->firstRecord) first = w.n;
  uint32_t runEnd = w.n, k = 0;
  while (k < w.breaks && x->breaks[k] < first) ++k;
  if (k < w.breaks) runEnd = x->breaks[k];
  x->firstEntry = (uint8_t)first;
  x->firstRunEnd = (uint8_t)runEnd;
  x->builtFirst = b->firstRecord;
  x->builtLevel = b->level;
  x->entriesLength = (uint16_t)b->dataLength;
  x->builtLength = (uint16_t)(b->dataLength + 1);
  if (++gLastSerial == 0) gLastSerial = 1;
  x->serial = gLastSerial;
}

// Builds the index from entry `from` on, entries 0 .. from - 1 being those
// of the buffer's bytes already.
void BuildFrom(const BlockBuffer* b, ItemIndex* x, uint32_t from) {
  Walk w;
  StartAt(b, x, from, &w);
  while (Step(b, x, &w)) {
  }
  Finish(b, x, w);
}

// Whether entry j of the index is a break.
bool IsBreak(const ItemIndex& x, uint32_t j) {
  for (uint32_t i = 0; i < x.breakCount; ++i) {
    if (x.breaks[i] == j) return true;
  }
  return false;
}

// The index after `moved` bytes were inserted in front of entry k: the
// entries before it stay, the inserted items are walked, and the entries
// from k on are those of before, `moved` further on. An entry's place among
// the breaks depends on its key and on the entry before: from k on they are
// looked at again until one keeps its place, the ones behind it keep theirs
// too. When the old entries did not reach the end, the walk goes on behind
// the last one, as a build would.
void ShiftAfterInsert(const BlockBuffer* b, ItemIndex* x, uint32_t k, uint32_t moved) {
  const ItemIndex old = *x;
  Walk w;
  StartAt(b, x, k > 0 ? k - 1 : 0, &w);
  const uint32_t stop = old.offsets[k] + moved;
  while (w.o < stop && Step(b, x, &w)) {
  }
  uint32_t j = k;  // the old entry the walk stands on
  if (w.o == stop) {
    for (;;) {
      if (j == old.count) break;
      const uint32_t breaks = w.breaks;
      if (!Step(b, x, &w)) {
        Finish(b, x, w);
        return;
      }
      if ((w.breaks != breaks) == IsBreak(old, j++)) break;
    }
    // The rest as they were, moved: as many as the entries and the breaks
    // left take, the first break that finds no room ending them.
    uint32_t take = old.count - j;
    if (take > kItemIndexEntries - w.n) take = kItemIndexEntries - w.n;
    const uint32_t renumber = w.n - j;
    for (uint32_t i = 0; i < old.breakCount; ++i) {
      const uint32_t e = old.breaks[i];
      if (e < j) continue;
      if (e >= j + take) break;
      if (w.breaks == kItemIndexBreaks) {
        take = e - j;
        break;
      }
      x->breaks[w.breaks++] = (uint8_t)(e + renumber);
    }
    for (uint32_t i = 0; i < take; ++i) x->offsets[w.n + i] = (uint16_t)(old.offsets[j + i] + moved);
    w.n += take;
    if (j + take < old.count || take > 0) {
      Finish(b, x, w);
      // Every old entry kept: the walk takes up at the last one, where the
      // old index ended (at the end of the bytes, or where a build stopped
      // then and may now go on).
      if (j + take == old.count) BuildFrom(b, x, w.n - 1);
      return;
    }
  }
  // The walk did not land on entry k, or went past the old entries: on
  // item by item.
  while (Step(b, x, &w)) {
  }
  Finish(b, x, w);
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
  bool same = fresh.count == x.count && fresh.breakCount == x.breakCount && fresh.firstEntry == x.firstEntry &&
              fresh.firstRunEnd == x.firstRunEnd &&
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
  // Entries wholly before the changed bytes stay: k is the first one that
  // is not, found by halves.
  uint32_t k = 0, hi = x->count;
  while (k < hi) {
    uint32_t mid = (k + hi) / 2;
    if (x->offsets[mid] < (uint32_t)at) k = mid + 1; else hi = mid;
  }
  if (k < x->count && x->offsets[k] == (uint32_t)at && b->dataLength > x->entriesLength) {
    // Bytes inserted in front of an item: the items behind them moved.
    ShiftAfterInsert(b, x, k, (uint32_t)(b->dataLength - x->entriesLength));
    return;
  }
  // The walk starts again at the last entry before them (whose end the
  // change may have moved).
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
