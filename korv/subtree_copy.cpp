// Subtree copies: the contents of one sub-level copied into another, within
// one file or between two, through the record and cursor calls. The walk
// takes two identifiers per level of nesting and moves every item's data
// through one shared buffer straight from LocalNext to LocalPut.
//
// Before anything is written a copy is refused (in the same file) when the
// destination level lies inside the source level or is the source level
// itself, since the copy would then feed on its own output, and when a
// record or sub-level it would write at the destination would replace a
// sub-level that holds the source. A copy that would run out of identifiers
// is reported fatal (10023) before it starts rather than halfway.
#include <string.h>

#include "cache/cache.h"
#include "korv/korv_internal.h"
#include "korv/progress.h"
#include "korv/subtree_copy.h"
#include "korv/tree/tree.h"

namespace {

enum { kNextKeySize = 66 };  // a key LocalNext delivers, and an appended empty component

// What every level of one copy shares: the buffer that carries one item's
// data from LocalNext to LocalPut (no item holds more than a block), and the
// progress hooks' arguments.
struct CopyContext {
  uint8_t data[kBlockSize];
  uint8_t progressFlag;
  uint32_t progressHandle;
};

// The key path, from the file's top level, of the level that a cursor set
// from id with LocalSetPtr walks (the level beginning at id's next offset);
// when `atBase`, of id's own level (its base position).
bool LevelPath(int16_t id, bool atBase, uint8_t* path) {
  PtrSlot* slot = SlotFor(id);
  if (!slot || !slot->file) return false;
  ScanRecord scan;
  int32_t block = atBase ? slot->baseBlock : slot->currentBlock;
  int16_t offset = atBase ? slot->baseOffset : slot->nextOffset;
  if (TreeOpenScan(&scan, slot->file, block, offset) != TreeResult::kOk) return false;
  BuildContextPath(&scan, path, 0);
  return true;
}

// Whether path a is b or encloses it (a's components begin b's).
bool Encloses(const uint8_t* a, const uint8_t* b) { return a[0] <= b[0] && memcmp(a + 1, b + 1, a[0]) == 0; }

int FreeIdCount() {
  int n = 0;
  for (int16_t id = gKorv.freeHead; id != 0 && n <= gKorv.count; id = gKorv.slots[id].nextId) ++n;
  return n;
}

// The deepest nesting of sub-levels inside the level that id walks, and the
// longest key path of an item there relative to that level.
struct LevelShape {
  int depth;
  int pathLength;
};

bool MeasureLevel(int16_t id, LevelShape* shape) {
  PtrSlot* slot = SlotFor(id);
  if (!slot || !slot->file) return false;
  ScanRecord scan;
  if (TreeOpenScan(&scan, slot->file, slot->currentBlock, slot->nextOffset) != TreeResult::kOk) return false;
  int depth = 0;
  int lengths[kPathBufferSize];  // path length at each open sub-level
  int open = 0;
  shape->depth = 0;
  shape->pathLength = 0;
  for (;;) {
    if (ReadItem(&scan) != TreeResult::kOk) return false;
    if (scan.kind == kKindUp) {
      if (depth == 0) return true;
      --depth;
      if (open > 0) --open;
      continue;
    }
    int enclosing = open > 0 ? lengths[open - 1] : 0;
    int length = enclosing + scan.key[0] + 1;
    if (length > shape->pathLength) shape->pathLength = length;
    if (scan.kind == kKindDown) {
      ++depth;
      if (depth > shape->depth) shape->depth = depth;
      if (open < (int)(sizeof lengths / sizeof lengths[0])) lengths[open++] = length;
    }
  }
}

// Checks a copy from the level that cursor s walks into the level at path
// `destination` of file `destinationFile`. `replacesDestination`: the
// destination level is emptied before the copy. `reserved`: identifiers
// the caller still takes. False when the copy must not start (after a fatal
// report when identifiers would run out).
bool CopyAllowed(int16_t s, FileRec* destinationFile, const uint8_t* destination,
                 bool replacesDestination, int reserved) {
  uint8_t source[kPathBufferSize];
  if (!LevelPath(s, false, source)) return false;
  PtrSlot* slot = SlotFor(s);
  if (slot->file == destinationFile) {
    if (Encloses(source, destination)) return false;
    if (Encloses(destination, source) && source[0] != destination[0]) {
      if (replacesDestination) return false;
      // The source's ancestor one level below the destination would be
      // replaced if the source holds an item of its name.
      uint8_t key[kPathBufferSize];
      uint8_t n = source[1 + destination[0]];
      key[0] = (uint8_t)(n + 1);
      memcpy(key + 1, source + 1 + destination[0], n + 1u);
      int16_t probe = 0;
      LocalGetNewId(&probe);
      if (probe == 0) return false;
      LocalSetPtr(s, probe);
      bool clash = LocalGet(probe, key, nullptr, nullptr) != 0;
      LocalFreeId(probe);
      if (clash) return false;
    }
  }
  // Two identifiers per level of nesting; every item's path must still fit
  // at the destination. Both hold without looking when the key paths under
  // the source cannot outgrow what the destination can take.
  int levelsBound = 1 + (kMaxPathLength - source[0]) / 2;
  int free = FreeIdCount() - reserved;
  if (free >= 2 * levelsBound && destination[0] <= source[0]) return true;
  LevelShape shape;
  if (!MeasureLevel(s, &shape)) return false;
  if (destination[0] + shape.pathLength + 1 > kMaxPathLength) return false;
  if (free < 2 * (shape.depth + 1)) {
    FatalEngineError(destinationFile, 0, kFatalNoFreeId);
    return false;
  }
  return true;
}

uint8_t CopyLevel(CopyContext* copy, int16_t s, int16_t d) {
  int16_t a = 0, b = 0;
  LocalGetNewId(&a);
  LocalGetNewId(&b);
  if (a == 0 || b == 0) {  // fatal already reported
    if (a) LocalFreeId(a);
    if (b) LocalFreeId(b);
    return 1;
  }
  LocalSetPtr(s, a);
  LocalSetPtr(d, b);
  uint8_t stopped = 0;
  uint8_t key[kNextKeySize];
  uint16_t n = 0;
  while (!EngineHalted() && LocalNext(a, key, copy->data, &n)) {
    if (copy->progressFlag && !ProgressStep(copy->progressHandle, 0)) {
      stopped = 1;
      break;
    }
    if (key[1] == 0) continue;  // the version record's empty key: no path can name it
    if (n == 0 && copy->data[0] == kItemSubLevel) {
      // An empty final component makes the put create the sub-level. Looking
      // it up again puts b on it, and finds out whether the put was refused
      // (then its contents have nowhere to go).
      key[0] = (uint8_t)(key[0] + 1);
      key[key[0]] = 0;
      LocalPut(b, key, nullptr, nullptr);
      key[0] = (uint8_t)(key[0] - 1);
      uint16_t m = 0;
      if (LocalGet(b, key, copy->data, &m) && m == 0 && copy->data[0] == kItemSubLevel) CopyLevel(copy, a, b);
    } else {
      LocalPut(b, key, copy->data, &n);
    }
  }
  LocalFreeId(a);
  LocalFreeId(b);
  return stopped;
}

}  // namespace

uint8_t LocalCopyNode(int16_t s, int16_t d, uint8_t progressFlag, uint32_t progressHandle) {
  uint8_t destination[kPathBufferSize];
  FileRec* destinationFile = LocalGetFilePtr(d);
  if (!destinationFile || !LocalGetFilePtr(s) || !LevelPath(d, false, destination)) return 1;
  if (!CopyAllowed(s, destinationFile, destination, false, 0)) return 1;
  CopyContext copy;
  copy.progressFlag = progressFlag;
  copy.progressHandle = progressHandle;
  return CopyLevel(&copy, s, d);
}

uint8_t LocalMakeCopy(int16_t s, const uint8_t* sk, int16_t d, const uint8_t* dk,
                      uint8_t deleteIfMissing) {
  return MakeCopyWithProgress(s, sk, d, dk, deleteIfMissing, 0, 0);
}

uint8_t MakeCopyWithProgress(int16_t s, const uint8_t* sk, int16_t d, const uint8_t* dk,
                             uint8_t deleteIfMissing, uint8_t progressFlag,
                             uint32_t progressHandle) {
  uint8_t data[kBlockSize];
  uint16_t n = 0;
  if (!LocalGet(s, sk, data, &n)) {
    if (deleteIfMissing) {
      LocalDelete(d, dk);
    } else {
      LocalPut(d, dk, nullptr, nullptr);
    }
    return 1;
  }
  if (n != 0 || data[0] != kItemSubLevel) {
    LocalPut(d, dk, data, &n);
    return 1;
  }
  // The destination level is d's level with dk's components (up to an empty
  // one) after it.
  uint8_t destination[kPathBufferSize];
  FileRec* destinationFile = LocalGetFilePtr(d);
  if (!destinationFile || !LevelPath(d, true, destination)) return 0;
  PathWalker w;
  w.offset = 1;
  while (NextComponent(dk, &w)) {
    if (destination[0] + w.component[0] + 1 > kMaxPathLength) return 0;
    AppendComponent(destination, w.component);
  }
  if (!CopyAllowed(s, destinationFile, destination, true, 2)) return 0;

  int16_t a = 0, b = 0;
  LocalGetNewId(&a);
  LocalGetNewId(&b);
  uint8_t stopped = 1;
  if (a != 0 && b != 0) {
    LocalSetPtr(s, a);
    LocalPutPtr(d, dk, b);
    stopped = LocalCopyNode(a, b, progressFlag, progressHandle);
  }
  if (a) LocalFreeId(a);
  if (b) LocalFreeId(b);
  return stopped ? 0 : 1;
}
