// The record calls by key path (LocalGet, LocalPut, LocalDelete) and what
// joins a cursor to the tree: the checks of a path before anything is read
// or written, opening a scan from a cursor with the cached-key shortcut,
// saving a scan into a cursor, and delivering an item's data. Deleting an
// item is record_delete.cpp's.
#include "korv/records.h"

#include <string.h>

#include "korv/korv_internal.h"

bool Ok(TreeResult result) {
  if (result == TreeResult::kDamaged && FatalErrorNumber() == 0) {
    FatalEngineError(static_cast<CacheFile*>(nullptr), 0, kFatalDamaged);
  }
  return result == TreeResult::kOk;
}

int SearchPath(int16_t target, ScanRecord* scan, uint8_t* path, PathWalker* walker) {
  TreeResult r = Descend(target, scan, path, walker);
  if (Ok(r)) return 1;
  return r == TreeResult::kNotFound && FatalErrorNumber() == 0 ? 0 : -1;
}

PtrSlot* AttachedSlot(int16_t id) {
  if (FatalErrorNumber() != 0) return nullptr;
  PtrSlot* slot = SlotFor(id);
  if (slot == nullptr || slot->file == nullptr) return nullptr;
  if (slot->state != kSlotCursor && slot->state != kSlotOpenFile) return nullptr;
  return slot;
}

bool ShapePath(const uint8_t* path, PathShape* shape) {
  memset(shape, 0, sizeof *shape);
  if (path == nullptr || path[0] > kMaxPathLength) return false;
  uint32_t end = path[0];
  uint32_t o = 1;
  while (o <= end) {
    uint8_t n = path[o];
    if (n == 0) {
      shape->cut = 1;
      break;
    }
    if (n > kMaxComponentLength || o + n > end) return false;
    shape->last = (uint8_t)o;
    ++shape->count;
    o += n + 1u;
  }
  return shape->count > 0;
}

bool WholePath(const PtrSlot* slot, const uint8_t* path, uint8_t* whole) {
  memset(whole, 0, kPathBufferSize);
  if (!EnclosingPath(slot, whole)) return false;
  if ((uint32_t)whole[0] + path[0] > kMaxPathLength) return false;
  memcpy(whole + 1 + whole[0], path + 1, path[0]);
  whole[0] = (uint8_t)(whole[0] + path[0]);
  return true;
}

bool PathReadable(const PtrSlot* slot, const uint8_t* path, PathShape* shape, uint8_t* enclosing) {
  if (!ShapePath(path, shape)) return false;
  if (!EnclosingPath(slot, enclosing)) return false;
  if ((uint32_t)enclosing[0] + path[0] > kMaxPathLength) return false;
  for (uint32_t o = 1; o <= shape->last; o += path[o] + 1u) {
    if (IsReservedKey(path + o)) return false;
  }
  return true;
}

// Whether the first `count` components of two shaped paths are the same.
static bool SameLeadingComponents(const uint8_t* a, const uint8_t* b, uint8_t count) {
  uint32_t oa = 1, ob = 1;
  for (uint8_t i = 0; i < count; ++i) {
    if (CompareKeys(a + oa, b + ob) != 0) return false;
    oa += a[oa] + 1u;
    ob += b[ob] + 1u;
  }
  return true;
}

// Whether the block's last indexed item lies behind offset `from` and is a
// record whose key sorts before the component: a search from `from` passes
// it, so the component lies beyond the block or in a level that ends here.
// Only the buffer's item index as it stands is consulted.
static bool BeforeComponentAtBlockEnd(BlockBuffer* b, int16_t from, const uint8_t* component) {
  const ItemIndex* x = TreeItemIndex(b, false);
  if (x == nullptr || x->count == 0) return false;
  uint32_t o = x->offsets[x->count - 1];
  if (o <= (uint32_t)from) return false;
  const uint8_t* d = b->data - 1;  // d[o] is the byte at 1-based offset o
  uint8_t h = d[o];
  if (h >= kHeaderKeyOnly) return false;
  uint8_t compact = h & 0x3F;
  const uint8_t* key = h < kHeaderCompact ? d + o + 1 : &compact;
  uint32_t length = h < kHeaderCompact ? h : 1;
  return CompareKeyBytes(key, length, component + 1, component[0]) < 0;
}

// The cached-key shortcut: the new path differs from the cached one at most
// in its last component, which is not smaller, and a scan of the current
// item's level from the current item reaches that component (or an item
// above it, or the level's end) inside the current block. The cached
// position is trusted only when the item there is the cached key's and the
// path open there is the cursor's level and the cached key's sub-levels: a
// cursor left in a block that was freed and taken again holds neither.
// enclosing is the cursor's enclosing path, as the path checks built it.
static bool TryShortcut(PtrSlot* slot, const uint8_t* path, const PathShape* shape,
                        const uint8_t* enclosing, ScanRecord* scan, uint8_t* work) {
  const uint8_t* cached = SlotLastPath(slot);
  PathShape cachedShape;
  if (cached[0] == 0 || shape->cut || !ShapePath(cached, &cachedShape) || cachedShape.cut) return false;
  if (cachedShape.count != shape->count) return false;
  if (!SameLeadingComponents(path, cached, (uint8_t)(shape->count - 1))) return false;
  const uint8_t* last = path + shape->last;
  const uint8_t* cachedLast = cached + cachedShape.last;
  if (CompareKeys(last, cachedLast) < 0) return false;

  if (!Ok(TreeOpenScan(scan, slot->file, slot->currentBlock, slot->currentOffset))) return false;
  BlockBuffer* b = scan->buffer;
  if (b->level != 0 || slot->currentOffset < b->firstRecord || slot->currentOffset > b->dataLength) {
    return false;
  }
  // Lookups in no order mostly ask for a key beyond the block: the descent
  // finds it without the walk to the block's end first.
  if (BeforeComponentAtBlockEnd(b, slot->currentOffset, last)) return false;
  ItemInfo info;
  uint8_t key[kKeyBufferSize];
  if (!DecodeItem(b->data, (uint16_t)b->dataLength, (uint16_t)slot->currentOffset, &info) ||
      info.kind == kKindUp) {
    return false;
  }
  ItemKey(b->data, &info, key);
  if (CompareKeys(key, cachedLast) != 0) return false;
  // The scan first (it only reads this block): when the component lies
  // beyond the block, the checks of the position below are not needed.
  ScanRecord at = *scan;
  scan->nextOffset = slot->currentOffset;
  int r = SearchLevel(scan, last, true);
  if (r != kTreeSearchFound && r != kTreeSearchPassed) return false;
  uint8_t expected[kPathBufferSize];
  uint8_t open[kPathBufferSize];
  memcpy(expected, enclosing, enclosing[0] + 1u);
  if ((uint32_t)expected[0] + cachedShape.last - 1 > kMaxPathLength) return false;
  memcpy(expected + 1 + expected[0], cached + 1, cachedShape.last - 1u);
  expected[0] = (uint8_t)(expected[0] + cachedShape.last - 1);
  BuildContextPath(&at, open, 0);
  if (at.nextOffset != slot->currentOffset || open[0] != expected[0] ||
      memcmp(open + 1, expected + 1, expected[0]) != 0) {
    return false;
  }
  slot->currentOffset = slot->nextOffset = scan->itemStart;
  ForgetCachedKey(slot);
  scan->nextOffset = scan->itemStart;
  memset(work, 0, kPathBufferSize);
  work[0] = (uint8_t)(last[0] + 1);
  memcpy(work + 1, last, last[0] + 1u);
  return true;
}

bool OpenScanForPath(PtrSlot* slot, const uint8_t* path, const PathShape* shape,
                     const uint8_t* enclosing, bool shortcut, ScanRecord* scan, uint8_t* work) {
  if (shortcut && TryShortcut(slot, path, shape, enclosing, scan, work)) return true;
  if (FatalErrorNumber() != 0) return false;
  memset(work, 0, kPathBufferSize);
  memcpy(work, path, path[0] + 1u);
  return Ok(TreeOpenScan(scan, slot->file, slot->baseBlock, slot->baseOffset));
}

void SaveScanWithKey(PtrSlot* slot, const ScanRecord* scan, const uint8_t* path) {
  slot->currentBlock = scan->block;
  slot->currentOffset = scan->itemStart;
  slot->nextOffset = scan->nextOffset;
  slot->itemKind = scan->kind == kKindDown ? kItemSubLevel : kItemRecord;
  ForgetCachedKey(slot);
  if (path == nullptr) return;
  memcpy(SlotLastPath(slot), path, path[0] + 1u);
  if (path[0] < sizeof slot->cachedKey) memcpy(slot->cachedKey, path, path[0] + 1u);
}

void SaveScanWithoutKey(PtrSlot* slot, const ScanRecord* scan) {
  slot->currentBlock = scan->block;
  slot->currentOffset = scan->itemStart;
  slot->nextOffset = scan->itemStart;
  slot->itemKind = kItemNone;
  ForgetCachedKey(slot);
}

bool DeliverData(const ScanRecord* scan, uint8_t* data, uint16_t* length) {
  if (data == nullptr) return true;
  if (scan->kind == kKindDown || scan->dataSize == 0) {
    // No data: the item's kind instead.
    uint8_t kind = scan->kind == kKindDown ? kItemSubLevel : kItemRecord;
    if (length != nullptr) {
      data[0] = kind;
      *length = 0;
    } else {
      data[0] = 0;
      data[1] = kind;
    }
    return true;
  }
  const uint8_t* bytes = scan->buffer->data + scan->dataStart - 1;
  uint16_t n = (uint16_t)scan->dataSize;
  if (length != nullptr) {
    memcpy(data, bytes, n);
    *length = n;
    return true;
  }
  if (scan->longData || n > 255) return false;
  data[0] = (uint8_t)n;
  memcpy(data + 1, bytes, n);
  return true;
}

void DeliverKey(const ScanRecord* scan, uint8_t* key) {
  uint8_t n = scan->key[0];
  if (n > kMaxComponentLength) n = kMaxComponentLength;
  key[0] = (uint8_t)(n + 1);
  key[1] = n;
  memcpy(key + 2, scan->key + 1, n);
}

extern "C" uint8_t LocalGet(int16_t id, const uint8_t* path, uint8_t* data, uint16_t* length) {
  PtrSlot* slot = AttachedSlot(id);
  PathShape shape;
  uint8_t enclosing[kPathBufferSize];
  if (slot == nullptr || !PathReadable(slot, path, &shape, enclosing)) return 0;
  uint8_t work[kPathBufferSize];
  ScanRecord scan;
  PathWalker walker;
  if (!OpenScanForPath(slot, path, &shape, enclosing, true, &scan, work)) return 0;
  int found = SearchPath(0, &scan, work, &walker);
  if (found < 0) return 0;
  if (found == 0 || scan.kind == kKindUp) {
    SaveScanWithoutKey(slot, &scan);
    return 0;
  }
  if (!DeliverData(&scan, data, length)) {
    SaveScanWithoutKey(slot, &scan);
    return 0;
  }
  SaveScanWithKey(slot, &scan, path);
  return 1;
}

// Bytes the item for the path's last component takes in a block: the
// record with n data bytes, or an empty sub-level when the path is cut.
static uint32_t LastItemSize(const uint8_t* component, const PathShape* shape, uint32_t n,
                             bool counted) {
  uint8_t head[kKeyBufferSize + 1];
  if (shape->cut) return EncodeMarkerHead(component, head) + 1u;
  uint32_t size = EncodeRecordHead(component, (uint16_t)(n > 0xFFFF ? 0xFFFF : n), head);
  if (n == 0) return size;
  if (counted && n > 255) return size + n + 3;
  return size + n + 1;
}

// The checks a put makes before anything is written, beyond a read's: the
// file can be written, every component that becomes a down marker fits a
// marker's key, and the item fits a block beside the context prefix of the
// sub-levels that enclose it. enclosing receives the enclosing path.
static bool PathWritable(const PtrSlot* slot, const uint8_t* path, PathShape* shape,
                         uint32_t n, bool counted, uint8_t* enclosing) {
  if (slot->file->cache.flags & kFileReadOnly) return false;
  if (!PathReadable(slot, path, shape, enclosing)) return false;
  for (uint32_t o = 1; o <= shape->last; o += path[o] + 1u) {
    bool marker = o < shape->last || shape->cut;
    if (marker && path[o] > kMaxMarkerKeyLength) return false;
  }
  uint32_t context = enclosing[0] + shape->last - 1u;  // the down markers around the item
  uint32_t size = LastItemSize(path + shape->last, shape, n, counted);
  return size + context <= kBlockDataSize;
}

bool PutRecord(int16_t id, const uint8_t* path, const uint8_t* data, const uint16_t* length) {
  PtrSlot* slot = AttachedSlot(id);
  if (slot == nullptr) return false;
  bool counted = length != nullptr;
  uint32_t n = data == nullptr ? 0 : (counted ? *length : data[0]);
  PathShape shape;
  uint8_t enclosing[kPathBufferSize];
  if (!PathWritable(slot, path, &shape, n, counted, enclosing)) return false;
  FileRec* file = slot->file;

  uint8_t work[kPathBufferSize];
  ScanRecord scan;
  PathWalker walker;
  if (!OpenScanForPath(slot, path, &shape, enclosing, true, &scan, work)) return false;
  int found = SearchPath(0, &scan, work, &walker);
  if (found < 0) return false;
  if (found == 0 && scan.stoppedOnRecord) return false;  // a record stands where a sub-level must go

  if (found && scan.kind == kKindRecord && !walker.more && (uint32_t)scan.dataSize == n) {
    // Same key, same length: the bytes are rewritten in place.
    if (n > 0) {
      memmove(scan.buffer->data + scan.dataStart - 1, counted ? data : data + 1, n);
      MarkBlockDirty(scan.buffer);
    }
  } else {
    // Whatever stands there goes first, with its contents.
    uint8_t whole[kPathBufferSize];
    if (found && !(WholePath(slot, path, whole) && DeleteLeafItem(&scan, whole))) {
      if (FatalErrorNumber() == 0) FatalEngineError(file, 0, kFatalSearch5);
      return false;
    }
    scan.nextOffset = scan.itemStart;
    scan.longData = counted ? 1 : 0;
    const uint8_t* bytes = n == 0 ? nullptr : data;
    for (;;) {
      if (!Ok(EncodeAndInsert(&scan, &walker, bytes, (uint16_t)n))) return false;
      if (!NextComponent(work, &walker)) break;
    }
  }
  SaveScanWithKey(slot, &scan, path);
  NoteChange();
  return true;
}

extern "C" void LocalPut(int16_t id, const uint8_t* path, const uint8_t* data, const uint16_t* length) {
  PutRecord(id, path, data, length);
}

extern "C" uint8_t LocalDelete(int16_t id, const uint8_t* path) {
  PtrSlot* slot = AttachedSlot(id);
  PathShape shape;
  uint8_t enclosing[kPathBufferSize];
  if (slot == nullptr || (slot->file->cache.flags & kFileReadOnly) ||
      !PathReadable(slot, path, &shape, enclosing)) {
    return 0;
  }
  uint8_t work[kPathBufferSize];
  ScanRecord scan;
  PathWalker walker;
  if (!OpenScanForPath(slot, path, &shape, enclosing, false, &scan, work)) return 0;
  int found = SearchPath(0, &scan, work, &walker);
  if (found < 0) return 0;
  uint8_t whole[kPathBufferSize];
  bool deleted = found == 1 && WholePath(slot, path, whole) && DeleteLeafItem(&scan, whole);
  if (FatalErrorNumber() != 0) return 0;
  SaveScanWithoutKey(slot, &scan);
  NoteChange();
  return deleted ? 1 : 0;
}
