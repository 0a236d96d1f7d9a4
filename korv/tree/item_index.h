// The item index of a block buffer: the offsets of the block's items, kept in
// the room the cache leaves beside each buffer's data (BlockBuffer.derived),
// so that a search can step through a block by halves (item_index.cpp says
// how it is built and when it is used). Never written to the file.
#ifndef QB_KORV_ITEM_INDEX_H
#define QB_KORV_ITEM_INDEX_H

#include <stddef.h>
#include <stdint.h>

#include "cache/cache.h"

enum { kItemIndexEntries = 96, kItemIndexBreaks = 8 };

typedef struct ItemIndex {
  uint16_t builtLength;  // the stamp the cache zeroes: dataLength + 1 when built; 0 (or
                         // FFFF, asked once): none
  int16_t builtFirst;    // firstRecord and level when it was built
  int16_t builtLevel;
  uint16_t entriesLength; // dataLength the entries describe: outlives the stamp, so that
                          // the upkeep after an insertion knows how far the rest moved
  uint8_t count;         // items indexed, from offset 1
  uint8_t breakCount;
  uint8_t firstEntry;    // the entry at firstRecord (count when none is), where the
  uint8_t firstRunEnd;   // searches of a descent start, and the end of its run
  uint8_t breaks[kItemIndexBreaks];       // entries a search by halves stops at, ascending
  uint16_t offsets[kItemIndexEntries];    // item offsets, ascending
  uint32_t serial;       // a number no other build or upkeep of any index had, never 0:
                         // what was learnt from the bytes while this index was current
                         // holds while it is current with this serial
} ItemIndex;

static_assert(sizeof(ItemIndex) <= kBufferDerivedBytes, "the item index fits the buffer's room");
static_assert(offsetof(ItemIndex, builtLength) == 0, "the stamp the cache zeroes comes first");

// The buffer's item index when it describes the buffer's bytes as they are
// now; else, with `build`, the index built now (from the second search since
// the buffer was read or changed on), or null. Null also for a header out of
// range. A current index is answered inline, as every level search asks for
// one; TreeMakeItemIndex gives the same answer by a call (the builds that
// check each index handed out, QB_CHECK_ITEM_INDEX, always take it).
const ItemIndex* TreeMakeItemIndex(BlockBuffer* buffer, bool build);

static inline const ItemIndex* TreeItemIndex(BlockBuffer* buffer, bool build) {
#if !QB_CHECK_ITEM_INDEX
  const ItemIndex* x = reinterpret_cast<const ItemIndex*>(buffer->derived);
  // The stamp of a header out of range could match a stamp's other values.
  if ((uint16_t)buffer->dataLength <= kBlockDataSize && x->builtLength == (uint16_t)(buffer->dataLength + 1) &&
      x->builtFirst == buffer->firstRecord && x->builtLevel == buffer->level) {
    return x;
  }
#endif
  return TreeMakeItemIndex(buffer, build);
}

// Upkeep across a change of the buffer's bytes at offset `at` and after
// (bytes inserted at `at`, those behind moved on by as many, or the end
// cut; firstRecord and level unchanged), for a
// buffer that searches will come back to: an index that was current before
// the change (TreeItemIndexCurrent, asked then) is brought up to date, the
// entries in front of the change kept; without one, the index is built.
bool TreeItemIndexCurrent(const BlockBuffer* buffer);
void TreeItemIndexAfterChange(BlockBuffer* buffer, int16_t at, bool wasCurrent);

#endif
