// The record calls by key path (LocalGet, LocalPut, LocalDelete) and what
// joins a cursor to the tree: the checks of a path before anything is read
// or written, opening a scan from a cursor (with the cached-key shortcut of
// cached_key.cpp), saving a scan into a cursor, and delivering an item's
// data. Deleting an item is record_delete.cpp's.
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
  return SearchPathInside(target, scan, path, walker, nullptr);
}

int SearchPathInside(int16_t target, ScanRecord* scan, uint8_t* path, PathWalker* walker, const uint8_t* opened) {
  TreeResult r = DescendInside(target, scan, path, walker, opened);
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

const uint8_t* ReadablePathIn(const PtrSlot* slot, const uint8_t* path, PathShape* shape, uint8_t* buffer) {
  if (!ShapePath(path, shape)) return nullptr;
  const uint8_t* enclosing = EnclosingPathIn(slot, buffer);
  if (enclosing == nullptr || (uint32_t)enclosing[0] + path[0] > kMaxPathLength) return nullptr;
  for (uint32_t o = 1; o <= shape->last; o += path[o] + 1u) {
    if (IsReservedKey(path + o)) return nullptr;
  }
  return enclosing;
}

bool PathReadable(const PtrSlot* slot, const uint8_t* path, PathShape* shape, uint8_t* enclosing) {
  const uint8_t* readable = ReadablePathIn(slot, path, shape, enclosing);
  if (readable == nullptr) return false;
  if (readable != enclosing) memcpy(enclosing, readable, readable[0] + 1u);
  return true;
}

bool OpenScanForPath(PtrSlot* slot, const uint8_t* path, const PathShape* shape,
                     const uint8_t* enclosing, bool shortcut, ScanRecord* scan, uint8_t* work) {
  if (shortcut && TryCachedKeyShortcut(slot, path, shape, enclosing, scan, work)) return true;
  if (FatalErrorNumber() != 0) return false;
  if (!Ok(TreeOpenScan(scan, slot->file, slot->baseBlock, slot->baseOffset))) return false;
  // The search reads and moves work's bytes only up to its length byte.
  // From a kept base scan it starts with the path open there as matched,
  // so work is that path and then this one.
  if ((uint32_t)enclosing[0] + path[0] <= kMaxPathLength && BaseScanKept(slot, enclosing, scan)) {
    memcpy(work, enclosing, enclosing[0] + 1u);
    memcpy(work + 1 + work[0], path + 1, path[0]);
    work[0] = (uint8_t)(work[0] + path[0]);
    scan->openPath = enclosing;
  } else {
    memcpy(work, path, path[0] + 1u);
  }
  return true;
}

void SaveScanWithKey(PtrSlot* slot, const ScanRecord* scan, const uint8_t* path) {
  slot->currentBlock = scan->block;
  slot->currentOffset = scan->itemStart;
  slot->nextOffset = scan->nextOffset;
  slot->itemKind = scan->kind == kKindDown ? kItemSubLevel : kItemRecord;
  if (path == nullptr) {
    ForgetCachedKey(slot);
    return;
  }
  memcpy(SlotLastPath(slot), path, path[0] + 1u);
  memset(slot->cachedKey, 0, sizeof slot->cachedKey);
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
  if (scan->kind == kKindDown) {
    if (data != nullptr) DeliverKind(kItemSubLevel, data, length);
    return true;
  }
  return DeliverRecordData(scan->buffer->data + scan->dataStart - 1, (uint16_t)scan->dataSize, scan->longData != 0,
                           data, length);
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
  if (slot == nullptr) return 0;
  PathShape shape;
  uint8_t buffer[kPathBufferSize];
  const uint8_t* enclosing = ReadablePathIn(slot, path, &shape, buffer);
  if (enclosing == nullptr) return 0;
  uint8_t work[kPathBufferSize];
  ScanRecord scan;
  PathWalker walker;
  if (!OpenScanForPath(slot, path, &shape, enclosing, true, &scan, work)) return 0;
  int found = SearchPathInside(0, &scan, work, &walker, enclosing);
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
// sub-levels that enclose it. The enclosing path as ReadablePathIn gives
// it, or null.
static const uint8_t* PathWritable(const PtrSlot* slot, const uint8_t* path, PathShape* shape,
                                   uint32_t n, bool counted, uint8_t* buffer) {
  if (slot->file->cache.flags & kFileReadOnly) return nullptr;
  const uint8_t* enclosing = ReadablePathIn(slot, path, shape, buffer);
  if (enclosing == nullptr) return nullptr;
  for (uint32_t o = 1; o <= shape->last; o += path[o] + 1u) {
    bool marker = o < shape->last || shape->cut;
    if (marker && path[o] > kMaxMarkerKeyLength) return nullptr;
  }
  uint32_t context = enclosing[0] + shape->last - 1u;  // the down markers around the item
  // A head takes at most the key and one byte, the data at most three bytes
  // beside its own: most items fit by that bound without being encoded.
  const uint8_t* component = path + shape->last;
  if (context + component[0] + 1u + n + 3u <= kBlockDataSize) return enclosing;
  uint32_t size = LastItemSize(component, shape, n, counted);
  return size + context <= kBlockDataSize ? enclosing : nullptr;
}

bool PutRecord(int16_t id, const uint8_t* path, const uint8_t* data, const uint16_t* length) {
  PtrSlot* slot = AttachedSlot(id);
  if (slot == nullptr) return false;
  bool counted = length != nullptr;
  uint32_t n = data == nullptr ? 0 : (counted ? *length : data[0]);
  PathShape shape;
  uint8_t buffer[kPathBufferSize];
  const uint8_t* enclosing = PathWritable(slot, path, &shape, n, counted, buffer);
  if (enclosing == nullptr) return false;
  FileRec* file = slot->file;

  uint8_t work[kPathBufferSize];
  ScanRecord scan;
  PathWalker walker;
  int found = CachedKeySearch(slot, path, &shape, enclosing, &scan, work, &walker);
  if (found < 0) {
    if (!OpenScanForPath(slot, path, &shape, enclosing, false, &scan, work)) return false;
    found = SearchPathInside(0, &scan, work, &walker, enclosing);
  }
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
  int found = SearchPathInside(0, &scan, work, &walker, enclosing);
  if (found < 0) return 0;
  uint8_t whole[kPathBufferSize];
  bool deleted = found == 1 && WholePath(slot, path, whole) && DeleteLeafItem(&scan, whole);
  if (FatalErrorNumber() != 0) return 0;
  SaveScanWithoutKey(slot, &scan);
  NoteChange();
  return deleted ? 1 : 0;
}
