// What the record calls, the steps through a level and the cursor
// positioning calls share: the cursor of an identifier, the checks made on a
// key path before anything is read or written, opening a scan from a
// cursor, saving a scan into it, and delivering an item's data. Internal to
// the engine.
#ifndef QB_KORV_RECORDS_H
#define QB_KORV_RECORDS_H

#include <stdint.h>
#include <string.h>

#include "korv/tree/tree.h"

// The tree routines' result as a truth value: kOk or not. Damage found in
// the file is the fatal path (kFatalDamaged): the engine halts and writes
// nothing more, so whatever the failed call had changed in its buffers never
// reaches the file.
bool Ok(TreeResult result);

// Descend as three answers: 1 found, 0 not found, -1 the search failed (a
// damaged block, reported as above, or a halt); nothing is written after -1.
int SearchPath(int16_t target, ScanRecord* scan, uint8_t* path, PathWalker* walker);
// SearchPath by DescendInside: opened is the path open at the scan's
// position (a cursor's enclosing path, for a scan opened at its base).
int SearchPathInside(int16_t target, ScanRecord* scan, uint8_t* path, PathWalker* walker, const uint8_t* opened);

// A key path taken apart: `count` components, the last beginning at offset
// `last` (its length byte); `cut` when an empty component ends the path
// before its body does (a put then makes the last component a sub-level).
typedef struct PathShape {
  uint8_t count;
  uint8_t last;
  uint8_t cut;
} PathShape;

// The slot of id when it is a cursor or an open-file slot attached to a
// file; null otherwise, and always null once the engine is halted.
PtrSlot* AttachedSlot(int16_t id);

// Takes a key path apart. False when it cannot be walked safely: its length
// is over kMaxPathLength, a component is over kMaxComponentLength or runs
// past the path's end, or no non-empty component comes before the first
// empty one.
bool ShapePath(const uint8_t* path, PathShape* shape);

// The path of the sub-levels enclosing the cursor's level (empty on the
// top level), built at its base position, or kept from the last time it
// was built there (enclosing_path.cpp). False after a fatal error, and for
// a base offset behind its block's end.
bool EnclosingPath(const PtrSlot* slot, uint8_t* out);
// EnclosingPath where it stands: the path kept beside the slot, or built
// into buffer (kPathBufferSize bytes); null where EnclosingPath is false.
// A kept path is overwritten only when the slot's path is kept anew (built
// again once it no longer fits, inherited or copied): it holds through one
// record call's checks and search, which keep none.
const uint8_t* EnclosingPathIn(const PtrSlot* slot, uint8_t* buffer);
// dst has just been put inside the sub-level at `path` (relative to src's
// level) by a put through src: dst keeps src's enclosing path followed by
// `path` as its own, where that is what building it would give (no
// component left out for want of room). Nothing when either slot is not
// attached or src's path cannot be had.
void InheritEnclosingPath(int16_t src, const uint8_t* path, int16_t dst);
// For a scan just opened at the slot's base inside an index block, where
// `enclosing` is the slot's enclosing path as EnclosingPath gave it: sets
// the scan's position and children as building that path there leaves them
// (kept beside the path, or built once now and kept) and answers true; the
// descent from the scan may then take `enclosing` as the path open there.
// False, the scan unchanged, for any other scan or no path kept.
bool BaseScanKept(const PtrSlot* slot, const uint8_t* enclosing, ScanRecord* scan);

// The checks of a path that a read makes: its shape, its length together
// with the enclosing path, no component the tree keeps for its end keys.
// enclosing (kPathBufferSize bytes) receives the enclosing path, for
// OpenScanForPath.
bool PathReadable(const PtrSlot* slot, const uint8_t* path, PathShape* shape, uint8_t* enclosing);
// PathReadable giving the enclosing path where it stands (EnclosingPathIn)
// instead of a copy; null when the path cannot be read.
const uint8_t* ReadablePathIn(const PtrSlot* slot, const uint8_t* path, PathShape* shape, uint8_t* buffer);

// The cached-key shortcut (cached_key.cpp): true with the scan placed in the
// cursor's current block, at or before the path's last component, and work
// holding that component alone; false (the scan untouched as far as the
// caller is concerned) when the cached position cannot be trusted or the
// component lies elsewhere.
bool TryCachedKeyShortcut(PtrSlot* slot, const uint8_t* path, const PathShape* shape,
                          const uint8_t* enclosing, ScanRecord* scan, uint8_t* work);
// The shortcut together with the search that follows it: -1 when the
// shortcut does not apply (the cursor left as it was), else SearchPath's answer
// (1 found, 0 not found) with scan, work and walker as SearchPath(0, ...)
// leaves them on the scan and work TryCachedKeyShortcut gives.
int CachedKeySearch(PtrSlot* slot, const uint8_t* path, const PathShape* shape, const uint8_t* enclosing,
                    ScanRecord* scan, uint8_t* work, PathWalker* walker);

// Opens a scan for a search of path through slot, copying path into work
// (kPathBufferSize bytes): at the cursor's base position, or, when
// shortcut is set and the cached-key shortcut applies, at the current item
// with work cut to the path's last component. enclosing is the path
// PathReadable gave for the same cursor, with nothing changed since.
bool OpenScanForPath(PtrSlot* slot, const uint8_t* path, const PathShape* shape,
                     const uint8_t* enclosing, bool shortcut, ScanRecord* scan, uint8_t* work);

// Saving a scan into a cursor: with a key the cursor stands on the scan's
// item (next offset just behind it, its kind, the path cached when shorter
// than 8 bytes); without a key it stands in front of it with no kind.
void SaveScanWithKey(PtrSlot* slot, const ScanRecord* scan, const uint8_t* path);
void SaveScanWithoutKey(PtrSlot* slot, const ScanRecord* scan);

// Delivers the data of the item the scan has read into data, in prefixed
// form (length null) or counted form. False for a long record asked for in
// prefixed form (nothing delivered).
bool DeliverData(const ScanRecord* scan, uint8_t* data, uint16_t* length);
// No data: the item's kind instead.
inline void DeliverKind(uint8_t kind, uint8_t* data, uint16_t* length) {
  if (length != nullptr) {
    data[0] = kind;
    *length = 0;
  } else {
    data[0] = 0;
    data[1] = kind;
  }
}

// DeliverData for a record's n data bytes lying at `bytes` (none: its kind).
// Inline: a walk through a level delivers every record through it.
inline bool DeliverRecordData(const uint8_t* bytes, uint16_t n, bool longData, uint8_t* data, uint16_t* length) {
  if (data == nullptr) return true;
  if (n == 0) {
    DeliverKind(kItemRecord, data, length);
    return true;
  }
  if (length != nullptr) {
    memcpy(data, bytes, n);
    *length = n;
    return true;
  }
  if (longData || n > 255) return false;
  data[0] = (uint8_t)n;
  memcpy(data + 1, bytes, n);
  return true;
}

// The one-component key path of the scan's item (65 bytes).
void DeliverKey(const ScanRecord* scan, uint8_t* key);

// The item before a cursor's current position in its level (LocalPrev's
// scan): kBefore with its block and offset, kAtStart when the position is
// the first in its level, kBeforeFailed on a damaged block or a halt.
enum BeforeResult { kBefore, kAtStart, kBeforeFailed };
BeforeResult ItemBefore(const PtrSlot* slot, int32_t* block, int16_t* offset);
// Whether the cursor's next offset is the first place inside a level.
bool AtLevelStart(const PtrSlot* slot);

// Deletes the item a search to the leaves left the scan on (a record, or a
// sub-level with its contents); the scan then stands on the item that
// followed. whole is the item's path from the top level (128 bytes). True
// when deleted.
bool DeleteLeafItem(ScanRecord* scan, const uint8_t* whole);

// Removes the sub-level at `whole` (a path from the top level, 128 bytes)
// from every index level where it holds no separator: what a sub-level
// deleted from the leaves can leave there.
void DropIndexRemains(FileRec* file, const uint8_t* whole);

// The path from the top level of path given through slot: the enclosing
// path and path's components, in a 128-byte buffer. False after a fatal
// error.
bool WholePath(const PtrSlot* slot, const uint8_t* path, uint8_t* whole);

// LocalPut with a result: false when the put was refused (nothing stored,
// the cursor unchanged) or stopped by a fatal error.
bool PutRecord(int16_t id, const uint8_t* path, const uint8_t* data, const uint16_t* length);

#endif
