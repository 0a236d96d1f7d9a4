// Large records: values of any length moved between a descriptor's movable
// memory and the database, built on the record and cursor calls. Two short
// ways leave the bytes those calls would: the chunks of a value written go
// straight in at the end of the sub-level just made, where each put's search
// would place them, and a value written over one with the same chunk keys
// and lengths goes over the old chunks' data where replacing the sub-level
// would write the same items into the same room.
//
// Stored forms of a value under key k:
//   record form   record k holding the whole value (at most 366 bytes,
//                 written only when the descriptor does not ask for chunks);
//   chunked form  sub-level k holding, in key order, an optional header
//                 record 00 (never written here), chunk records with serial
//                 keys from 01 whose data, concatenated, is the value, and
//                 the total record FF = 00 and the length, big-endian.
//
// Reading stored data that another writer made never trusts a length: the
// memory always has room behind the value read so far for the largest item
// a block can hold. Every record between the header key 00 and the total key
// FF is a chunk, taken in key order, whatever its key; the total only says
// whether the value was stored with one (totalFound):
//   - a record or chunk of any length that fits a block is read whole;
//   - a total record that is not 5 bytes beginning with 00 counts as no
//     total; a total that disagrees with the chunks' sum is not compared;
//   - a sub-level among the chunks, or chunk keys that do not ascend (a
//     damaged block), is damage: false;
//   - a skip beyond the stored value leaves an empty value.
#include <string.h>

#include "cache/cache.h"
#include "common/byte_order.h"
#include "korv/tree/keys.h"
#include "korv/korv.h"
#include "korv/records.h"

namespace {

enum {
  kRecordFormLimit = 366,   // longest value written as one record
  kChunkRoom = 496,         // chunk size before the deductions for the keys
  kItemDataMax = kBlockDataSize,  // no stored item has more data than this
  kGrowStep = 16384,        // growth of the memory while chunks are read
  kTotalSize = 5,
  kSerialKeySize = 64,      // room LocalIncSerNum may use
  kNextKeySize = 66         // a key LocalNext delivers, with a byte to spare
};

const uint8_t kHeaderKey[] = {2, 1, 0x00};
const uint8_t kTotalKey[] = {2, 1, 0xFF};

// What reading the record under the key found.
enum ReadOutcome {
  kOutcomeNone = 0,       // nothing read yet; also: the key names a sub-level
  kOutcomeNoMemory = 2,
  kOutcomeValue = 1111,
  kOutcomeNotFound = 1112,
  kOutcomeDamaged = 1113
};


uint32_t SkipOf(const BigRecord* d) { return d->skip > 0 ? (uint32_t)d->skip : 0; }

ReadOutcome ReadValueRecord(BigRecord* d) {
  uint32_t start = (uint32_t)d->startOffset;
  if (!BigResizeMemory(d, start + kItemDataMax)) return kOutcomeNoMemory;
  uint8_t* memory = BigLockMemory(d);
  if (!memory) return kOutcomeNoMemory;
  uint8_t* value = memory + start;
  uint16_t n = 0;
  if (!LocalGet(d->cursor, d->key, value, &n)) {
    BigUnlockMemory(d);
    return kOutcomeNotFound;
  }
  if (n == 0 && value[0] == kItemSubLevel) {
    BigUnlockMemory(d);
    return kOutcomeNone;
  }
  uint32_t skip = SkipOf(d);
  if (skip > n) skip = n;
  memmove(value, value + skip, n - skip);
  BigUnlockMemory(d);
  n = (uint16_t)(n - skip);
  if (!BigResizeMemory(d, start + n)) return kOutcomeNoMemory;
  d->length = n;
  return kOutcomeValue;
}

// Reads the chunks of the sub-level that cursor c walks, from the level's
// start: the items up to the header key 00 are passed over, the total FF
// (which ends the chunks) is seen as the walk reaches it. Only a caller that
// wants the header looks it up first.
ReadOutcome ReadValueChunks(int16_t c, BigRecord* d) {
  uint32_t start = (uint32_t)d->startOffset;
  d->length = 0;
  d->totalFound = 0;

  bool headerRead = false;
  if (d->header) {
    // Stand on the header so that stepping on delivers the first chunk.
    if (!LocalGet(c, kHeaderKey, d->header, nullptr)) d->header[0] = 0;
    headerRead = true;
  }
  // Room for two items at first: a short value's chunk and its total.
  uint64_t capacity = (uint64_t)start + 2 * kItemDataMax;
  if (capacity > kMovableMaxSize || !BigResizeMemory(d, (uint32_t)capacity)) return kOutcomeNoMemory;

  uint32_t skipLeft = SkipOf(d);
  uint32_t length = 0;
  bool first = true;
  uint8_t previous[kNextKeySize];  // the last chunk's key path
  bool have = false;
  for (;;) {
    if (capacity - start - length < kItemDataMax) {
      capacity += kGrowStep;
      if (capacity > kMovableMaxSize || !BigResizeMemory(d, (uint32_t)capacity)) {
        return kOutcomeNoMemory;
      }
    }
    uint8_t* memory = BigLockMemory(d);
    if (!memory) return kOutcomeNoMemory;
    uint8_t* chunk = memory + start + length;
    uint8_t key[kNextKeySize];
    uint16_t n = 0;
    uint8_t stepped = LocalNext(c, key, chunk, &n);
    if (stepped && !have && (headerRead ? first && SameBytes(key, kHeaderKey)
                                        : CompareKeys(key + 1, kHeaderKey + 1) <= 0)) {
      // What stands in front of the chunks; also a header too long to be
      // delivered, which left the cursor in front of it.
      BigUnlockMemory(d);
      first = false;
      continue;
    }
    first = false;
    if (!stepped || SameBytes(key, kTotalKey)) {
      // A total that is not 5 bytes beginning with 00 counts as none.
      if (stepped) d->totalFound = n == kTotalSize && chunk[0] == 0 ? 1 : 0;
      BigUnlockMemory(d);
      break;
    }
    // Keys that do not ascend are a damaged block, not a value.
    if ((n == 0 && chunk[0] == kItemSubLevel) || (have && CompareKeys(key + 1, previous + 1) <= 0)) {
      BigUnlockMemory(d);
      return kOutcomeDamaged;
    }
    uint32_t drop = skipLeft < n ? skipLeft : n;
    memmove(chunk, chunk + drop, n - drop);
    BigUnlockMemory(d);
    skipLeft -= drop;
    length += n - drop;
    memcpy(previous, key, (size_t)key[0] + 1);
    have = true;
  }
  if (!BigResizeMemory(d, start + length)) return kOutcomeNoMemory;
  d->length = (int32_t)length;
  return kOutcomeValue;
}

// PutRecord through the cursor `level` of the sub-level LocalBigPut has just
// made, for a record (one component) above every key put there so far. While
// the cursor stands on the sub-level's up marker in a leaf, the put's search
// would end on that very marker: the record goes in there without it, with
// the put's checks first and the cursor left as the put leaves it. Anywhere
// else (an insertion that split the block moved the marker), and wherever a
// check would refuse, PutRecord does the put itself.
bool PutInNewLevel(int16_t level, const uint8_t* key, const uint8_t* data, const uint16_t* length) {
  PtrSlot* slot = AttachedSlot(level);
  uint8_t enclosing[kPathBufferSize];
  if (slot == nullptr || (slot->file->cache.flags & kFileReadOnly) || !EnclosingPath(slot, enclosing)) {
    return PutRecord(level, key, data, length);
  }
  const uint8_t* component = key + 1;
  bool counted = length != nullptr;
  uint16_t n = data == nullptr ? 0 : (counted ? *length : data[0]);
  if (key[0] != component[0] + 1u || component[0] == 0 || IsReservedKey(component) ||
      (uint32_t)enclosing[0] + key[0] > kMaxPathLength ||
      RecordLength(component, n) + (uint32_t)enclosing[0] > kBlockDataSize) {
    return PutRecord(level, key, data, length);
  }
  ScanRecord scan;
  if (!Ok(TreeOpenScan(&scan, slot->file, slot->currentBlock, slot->nextOffset))) return false;
  const BlockBuffer* b = scan.buffer;
  if (b->level != 0 || scan.nextOffset < b->firstRecord || scan.nextOffset > b->dataLength ||
      b->data[scan.nextOffset - 1] != kUpMarker) {
    return PutRecord(level, key, data, length);
  }
  PathWalker walker;
  memset(&walker, 0, sizeof walker);
  memcpy(walker.component, component, component[0] + 1u);
  scan.longData = counted ? 1 : 0;
  if (!Ok(EncodeAndInsert(&scan, &walker, n == 0 ? nullptr : data, n))) return false;
  SaveScanWithKey(slot, &scan, key);
  NoteChange();
  return true;
}

// The size of the next chunk of a value under key path `key`, `left` bytes
// of it still to go, its serial key just advanced: chunks are sized so that
// each item, with the value's key path in a block's context prefix, stays
// under half a block.
uint32_t ChunkSize(const uint8_t* key, const uint8_t* serial, uint32_t left) {
  int room = kChunkRoom - serial[0] - (serial[2] > 63 ? 1 : 0) - (key[0] - 2);
  return left < (uint32_t)room ? left : (uint32_t)room;
}

// Whether the items from offset o of leaf b are the ones LocalBigPut's puts
// would write into the empty sub-level of the value under `key` (its chunks,
// then its total), but for the chunks' data bytes, followed by the
// sub-level's up marker and something behind it in the block; each put
// passing the checks of a put at a level whose path from the top is
// `levelLength` bytes. With copy, the value's bytes are written over the
// chunks' data.
bool SameChunkedShape(BlockBuffer* b, uint32_t o, const uint8_t* key, uint32_t levelLength,
                      const uint8_t* value, uint32_t length, bool copy) {
  const uint32_t end = (uint32_t)b->dataLength;
  uint8_t* d = b->data - 1;  // d[o] is the byte at 1-based offset o
  uint8_t serial[kSerialKeySize] = {0};
  uint8_t front[kKeyBufferSize + 4];
  for (uint32_t done = 0; done < length;) {
    LocalIncSerNum(serial, 1);
    uint32_t size = ChunkSize(key, serial, length - done);
    if (levelLength + serial[0] > kMaxPathLength || IsReservedKey(serial + 1) ||
        RecordLength(serial + 1, (uint16_t)size) + levelLength > kBlockDataSize) {
      return false;
    }
    uint32_t k = EncodeRecordFront(serial + 1, (uint16_t)size, front);
    if (o + k + size > end + 1 || memcmp(d + o, front, k) != 0) return false;
    if (copy) memcpy(d + o + k, value + done, size);
    o += k + size;
    done += size;
  }
  uint8_t total[1 + kTotalSize] = {kTotalSize, 0};
  PutBE32(total + 2, length);
  uint32_t k = EncodeRecordFront(kTotalKey + 1, kTotalSize, front);
  if (o + k + kTotalSize > end + 1 || memcmp(d + o, front, k) != 0 || memcmp(d + o + k, total + 1, kTotalSize) != 0) {
    return false;
  }
  o += k + kTotalSize;
  return o < end && d[o] == kUpMarker;
}

// Whether a position of a cursor of the file lies in block n behind offset
// `from`: a base, or the current position of any cursor but `own`.
bool PositionsBehind(FileRec* file, int16_t own, int32_t n, int16_t from) {
  for (int16_t id = file->cursorChain, steps = 0; id != 0; ++steps) {
    PtrSlot* slot = SlotFor(id);
    if (slot == nullptr || steps >= gKorv.count) return true;
    if (slot->baseBlock == n && slot->baseOffset > from) return true;
    if (id != own && slot->currentBlock == n && (slot->currentOffset > from || slot->nextOffset > from)) {
      return true;
    }
    id = slot->nextId;
  }
  return false;
}

enum InPlaceResult { kInPlaceWritten, kInPlaceNot, kInPlaceFailed };

// LocalBigPut of a value in chunks over one stored with the same chunk keys
// and lengths (a name rewritten with as many bytes). Its replacement deletes
// the sub-level and writes the same items into the room that leaves: where
// nothing else changes on the way, the block ends with the bytes it had but
// for the chunks' data, and those are written in place. That holds when the
// sub-level lies inside one leaf behind the item the block is filed under,
// the deletion would fold no block (the leaf keeps an own item other than a
// down marker; the block before is not one that folds into it), and no
// cursor position but that of the value's cursor lies behind the sub-level's
// start in the leaf. The index remains are dropped and the value's cursor
// left as the replacement leaves them. kInPlaceNot, with nothing changed,
// where the replacement has to run.
InPlaceResult RewriteChunksInPlace(const BigRecord* d, const uint8_t* value, uint32_t length) {
  PtrSlot* slot = AttachedSlot(d->cursor);
  const uint8_t* key = d->key;
  PathShape shape;
  uint8_t enclosing[kPathBufferSize];
  if (slot == nullptr || (slot->file->cache.flags & kFileReadOnly) || key[0] + 1u > kMaxPathLength ||
      !PathReadable(slot, key, &shape, enclosing) || shape.count != 1 || shape.cut ||
      key[1] > kMaxMarkerKeyLength || enclosing[0] + key[0] + 1u > kMaxPathLength) {
    return kInPlaceNot;
  }
  // The path the replacement puts: the key cut by an empty component.
  uint8_t cut[kPathBufferSize];
  memset(cut, 0, sizeof cut);
  memcpy(cut, key, key[0] + 1u);
  cut[0] = (uint8_t)(key[0] + 1);
  uint8_t whole[kPathBufferSize];
  uint8_t work[kPathBufferSize];
  ScanRecord scan;
  PathWalker walker;
  if (!WholePath(slot, cut, whole) || !OpenScanForPath(slot, key, &shape, enclosing, false, &scan, work)) {
    return kInPlaceNot;
  }
  int found = SearchPath(0, &scan, work, &walker);
  if (found < 0) return kInPlaceFailed;
  if (found == 0 || scan.kind != kKindDown || !Ok(TreeRefetchScan(&scan))) return kInPlaceNot;
  FileRec* file = slot->file;
  BlockBuffer* b = scan.buffer;
  const int32_t block = scan.block;
  const int16_t start = scan.itemStart;
  const uint32_t levelLength = enclosing[0] + key[0];
  if (b->level != 0 || block == 1 || start <= b->firstRecord ||
      (b->prevBlock != 0 && TreeInFrontOfFilingItem(b, start)) ||
      !SameChunkedShape(b, (uint32_t)scan.nextOffset, key, levelLength, value, length, false) ||
      PositionsBehind(file, d->cursor, block, start) || TreeCanFold(file, b->prevBlock, block)) {
    return FatalErrorNumber() != 0 ? kInPlaceFailed : kInPlaceNot;
  }
  if (!Ok(TreeRefetchScan(&scan))) return kInPlaceFailed;
  SameChunkedShape(scan.buffer, (uint32_t)scan.nextOffset, key, levelLength, value, length, true);
  MarkBlockDirty(scan.buffer);
  DropIndexRemains(file, whole);
  if (FatalErrorNumber() != 0) return kInPlaceFailed;
  // As the put of the empty sub-level leaves it: on its down marker.
  SaveScanWithKey(slot, &scan, cut);
  NoteChange();
  return kInPlaceWritten;
}

}  // namespace

uint8_t LocalBigGet(BigRecord* d) {
  d->totalFound = 0;
  if (d->startOffset < 0 || !d->key) {
    d->length = 0;
    return 0;
  }
  bool allocated = BigEnsureMemory(d);
  ReadOutcome outcome = kOutcomeNone;
  if (d->memoryKind != kBigMemoryGlobal || !d->memory) {
    outcome = kOutcomeNoMemory;
  } else if (d->lookUp) {
    outcome = ReadValueRecord(d);
  }
  if (outcome == kOutcomeNone) {
    int16_t walker = 0;
    LocalGetNewId(&walker);
    if (walker == 0) {
      outcome = kOutcomeNoMemory;
    } else {
      LocalSetPtr(d->cursor, walker);
      outcome = LocalGetFilePtr(walker) ? ReadValueChunks(walker, d) : kOutcomeNotFound;
      LocalFreeId(walker);
    }
  }
  if (outcome == kOutcomeValue) return 1;
  if (allocated) {
    BigFreeMemory(d);
  } else {
    BigResizeMemory(d, (uint32_t)d->startOffset);
  }
  d->length = 0;
  return 0;
}

uint8_t LocalBigPut(BigRecord* d) {
  if (d->length < 0 || d->startOffset < 0 || !d->key || d->key[0] == 0 || d->key[1] == 0) return 0;
  if (d->memoryKind != kBigMemoryGlobal) return 0;
  uint32_t length = (uint32_t)d->length;
  uint64_t end = (uint64_t)(uint32_t)d->startOffset + length;
  if (MovableSize(d->memory) < end) return 0;  // the value would run past the memory
  uint8_t* memory = BigLockMemory(d);          // null for a block of 0 bytes
  if (!memory && end > 0) return 0;
  const uint8_t* value = memory ? memory + d->startOffset : nullptr;

  bool written = false;
  if (length <= kRecordFormLimit && !d->alwaysChunk) {
    uint16_t n = (uint16_t)length;
    written = PutRecord(d->cursor, d->key, value, &n);
  } else {
    int16_t level = 0;
    LocalGetNewId(&level);
    InPlaceResult inPlace = level != 0 ? RewriteChunksInPlace(d, value, length) : kInPlaceNot;
    if (inPlace != kInPlaceNot) {
      LocalFreeId(level);
      if (memory) BigUnlockMemory(d);
      return inPlace == kInPlaceWritten ? 1 : 0;
    }
    if (level != 0) LocalPutPtr(d->cursor, d->key, level);
    if (level != 0 && LocalGetFilePtr(level)) InheritEnclosingPath(d->cursor, d->key, level);
    // The sub-level cannot be made for a key a down marker cannot hold (63
    // bytes), a path with no room left for the chunk keys, a read-only file.
    if (level != 0 && LocalGetFilePtr(level)) {
      uint8_t serial[kSerialKeySize] = {0};
      uint32_t done = 0;
      written = true;
      while (written && done < length) {
        LocalIncSerNum(serial, 1);
        uint32_t size = ChunkSize(d->key, serial, length - done);
        uint16_t n = (uint16_t)size;
        written = PutInNewLevel(level, serial, value + done, &n);
        done += size;
      }
      uint8_t total[1 + kTotalSize] = {kTotalSize, 0};
      PutBE32(total + 2, length);
      written = written && PutInNewLevel(level, kTotalKey, total, nullptr);
    }
    if (level != 0) LocalFreeId(level);
  }
  if (memory) BigUnlockMemory(d);
  return written ? 1 : 0;
}
