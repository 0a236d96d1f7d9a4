// What the runtime reads from the solution's database files, read-only:
// each file's options record checked against the runtime's own options
// block, its key hierarchy counted and kept for the window (sub-levels as
// nodes, records as leaves, chunked large values joined), and the primary
// file's reference table followed to the files it names, each looked for in
// the runtime's folder by the last part of the entry's stored path.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bind/runtime/runtime.h"
#include "common/byte_order.h"

namespace {

// Key paths, relative to a file's root.
const uint8_t kOptionsPath[] = {4, 1, 0x02, 1, 0x4D};
const uint8_t kReferenceTable[] = {4, 1, 0x20, 1, 0x05};
const uint8_t kRelativePathKey[] = {5, 4, 'R', 'P', 'T', 'H'};
const uint8_t kFullPathKey[] = {5, 4, 'F', 'P', 'T', 'H'};

enum { kMaxDepth = 64, kRecordBuffer = 1010 };

const char kHex[] = "0123456789ABCDEF";

bool Halted(SolutionView* view, int file) {
  int16_t halt = EngineHalt();
  if (halt == 0) return false;
  if (view->fatalError == 0) {
    view->fatalError = halt;
    view->fatalFile = file;
  }
  return true;
}

// Printable in Mac Roman: everything but the control characters.
bool Printable(const uint8_t* bytes, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (bytes[i] < 0x20 || bytes[i] == 0x7F) return false;
  }
  return true;
}

// Appends to out (size bytes, zero-terminated) as much of text as fits.
void Append(char* out, size_t size, const char* text) {
  size_t used = strlen(out);
  if (used + 1 >= size) return;
  size_t n = strlen(text);
  if (n > size - used - 1) n = size - used - 1;
  memcpy(out + used, text, n);
  out[used + n] = 0;
}

// 0x and two hex digits per byte.
void AppendHex(char* out, size_t size, const uint8_t* bytes, uint32_t count) {
  char piece[2 * kShownValueBytes + 4];
  size_t n = 0;
  piece[n++] = '0';
  piece[n++] = 'x';
  for (uint32_t i = 0; i < count && n + 3 < sizeof piece; ++i) {
    piece[n++] = kHex[bytes[i] >> 4];
    piece[n++] = kHex[bytes[i] & 15];
  }
  piece[n] = 0;
  Append(out, size, piece);
}

// The bytes as text when printable (converted to ANSI, in quotes when
// `quoted`), else as 0x and hex digits; `total` is the whole value's length
// when only its first `count` bytes are given.
void AppendBytes(char* out, size_t size, const uint8_t* bytes, uint32_t count, uint32_t total,
                 bool quoted) {
  // A length-prefixed text is shown as its text.
  if (quoted && count == total && count >= 2 && bytes[0] == count - 1 && Printable(bytes + 1, count - 1)) {
    ++bytes;
    --count;
    --total;
  }
  if (!Printable(bytes, count) || (count == 0 && !quoted)) {
    AppendHex(out, size, bytes, count);
  } else {
    char piece[kShownValueBytes + 4];
    size_t n = 0;
    if (quoted) piece[n++] = '"';
    gEngine.toAnsi(bytes, piece + n, count);
    n += count;
    if (quoted) piece[n++] = '"';
    piece[n] = 0;
    Append(out, size, piece);
  }
  if (total > count) {
    char more[48];
    snprintf(more, sizeof more, " ... (%lu bytes)", static_cast<unsigned long>(total));
    Append(out, size, more);
  }
}

// Adds a node under `parent`; -1 when the file's nodes are used up or no
// memory is left (the item is then only counted).
int32_t AddNode(DatabaseView* file, int32_t parent, const char* text) {
  if (file->nodeCount >= kMaxNodesPerFile) {
    ++file->itemsNotShown;
    return -1;
  }
  if (file->nodeCount == file->nodeCapacity) {
    int32_t capacity = file->nodeCapacity ? file->nodeCapacity * 2 : 64;
    void* grown = realloc(file->nodes, sizeof(ViewNode) * capacity);
    if (grown == nullptr) {
      ++file->itemsNotShown;
      return -1;
    }
    file->nodes = static_cast<ViewNode*>(grown);
    file->nodeCapacity = capacity;
  }
  char* copy = static_cast<char*>(malloc(strlen(text) + 1));
  if (copy == nullptr) {
    ++file->itemsNotShown;
    return -1;
  }
  strcpy(copy, text);
  file->nodes[file->nodeCount].parent = parent;
  file->nodes[file->nodeCount].text = copy;
  return file->nodeCount++;
}

void DropNodesFrom(DatabaseView* file, int32_t first) {
  for (int32_t i = first; i < file->nodeCount; ++i) free(file->nodes[i].text);
  if (first < file->nodeCount) file->nodeCount = first;
}

// The value of a serial chunk key (one component, prefix-length encoded), or
// -1 when the component is not one.
int32_t SerialValue(const uint8_t* component, uint8_t length) {
  if (length == 0 || length > 4) return -1;
  uint8_t first = component[0];
  uint8_t ones = 0;
  while (ones < 8 && (first & (0x80 >> ones))) ++ones;
  if (ones + 1 != length) return -1;
  int32_t value = first & (0x7F >> ones);
  for (uint8_t i = 1; i < length; ++i) value = (value << 8) | component[i];
  return value;
}

// Follows one level as its items come: whether it is a chunked large value
// (an optional header 00, chunks 01, 02, ... in order, a total FF of five
// bytes giving their length) and the first bytes of the value.
struct ChunkScan {
  bool possible = true;
  bool totalSeen = false;
  int32_t nextSerial = 1;
  uint32_t joined = 0;
  uint32_t total = 0;
  uint8_t shown[kShownValueBytes];
};

void ScanChunk(ChunkScan* scan, const uint8_t* key, bool record, const uint8_t* data,
               uint16_t length) {
  if (!scan->possible) return;
  const uint8_t* component = key + 2;
  uint8_t size = key[1];
  if (!record || scan->totalSeen) {
    scan->possible = false;
  } else if (size == 1 && component[0] == 0x00 && scan->nextSerial == 1 && scan->joined == 0) {
    // the header record
  } else if (size == 1 && component[0] == 0xFF) {
    scan->totalSeen = true;
    if (length != 5 || data[0] != 0) {
      scan->possible = false;
    } else {
      scan->total = GetBE32(data + 1);
    }
  } else if (SerialValue(component, size) == scan->nextSerial) {
    ++scan->nextSerial;
    for (uint16_t i = 0; i < length && scan->joined < kShownValueBytes; ++i)
      scan->shown[scan->joined++] = data[i];
  } else {
    scan->possible = false;
  }
}

struct WalkState {
  SolutionView* view;
  int fileIndex;
  DatabaseView* file;
  bool keepNodes;
};

// Walks the level after the cursor: counts its items and those of every
// sub-level in it, adding nodes under `parent`. `chunks` follows the level.
// `options` marks the level [02] that holds the options record, whose value
// (the scrambled binding key) is never shown.
void WalkLevel(WalkState* state, int16_t cursor, int32_t parent, int depth, bool root,
               bool options, ChunkScan* chunks, uint32_t* chunkBytes) {
  uint8_t key[65];
  uint8_t* data = static_cast<uint8_t*>(malloc(kRecordBuffer));
  if (data == nullptr) return;
  uint16_t length = 0;
  char text[2 * kShownValueBytes + 240];
  while (gEngine.localNext(cursor, key, data, &length)) {
    if (Halted(state->view, state->fileIndex)) break;
    bool subLevel = length == 0 && data[0] == kItemSubLevel;
    if (subLevel) length = 0;
    if (root && !subLevel && key[1] == 0) continue;  // the version record
    if (chunks != nullptr) {
      ScanChunk(chunks, key, !subLevel, data, length);
      if (!subLevel && !(key[1] == 1 && (key[2] == 0x00 || key[2] == 0xFF))) *chunkBytes += length;
    }
    text[0] = 0;
    // A key is text only when it shows as itself: no space at either end.
    if (key[1] > 0 && key[2] != ' ' && key[1 + key[1]] != ' ') {
      AppendBytes(text, sizeof text, key + 2, key[1], key[1], false);
    } else {
      AppendHex(text, sizeof text, key + 2, key[1]);
    }
    if (!subLevel) {
      ++state->file->records;
      if (state->keepNodes && options && key[1] == 1 && key[2] == 0x4D) {
        Append(text, sizeof text, " = (the binding options, not shown)");
        AddNode(state->file, parent, text);
      } else if (state->keepNodes) {
        Append(text, sizeof text, " = ");
        uint16_t shown = length > kShownValueBytes ? static_cast<uint16_t>(kShownValueBytes) : length;
        AppendBytes(text, sizeof text, data, shown, length, true);
        AddNode(state->file, parent, text);
      }
      continue;
    }
    ++state->file->subLevels;
    int32_t node = state->keepNodes ? AddNode(state->file, parent, text) : -1;
    if (depth >= kMaxDepth) continue;  // deeper than a key path can reach
    int16_t inside = 0;
    gEngine.localGetNewId(&inside);
    if (inside == 0 || Halted(state->view, state->fileIndex)) break;
    gEngine.localSetPtr(cursor, inside);
    ChunkScan scan;
    uint32_t bytes = 0;
    WalkLevel(state, inside, node, depth + 1, false, root && key[1] == 1 && key[2] == 0x02, &scan,
              &bytes);
    gEngine.localFreeId(inside);
    if (Halted(state->view, state->fileIndex)) break;
    if (node >= 0 && scan.possible && scan.totalSeen && scan.total == bytes) {
      // A large value: one leaf with the joined chunks.
      DropNodesFrom(state->file, node + 1);
      Append(text, sizeof text, " := ");
      AppendBytes(text, sizeof text, scan.shown, scan.joined < bytes ? scan.joined : bytes, bytes, true);
      char* copy = static_cast<char*>(malloc(strlen(text) + 1));
      if (copy != nullptr) {
        strcpy(copy, text);
        free(state->file->nodes[node].text);
        state->file->nodes[node].text = copy;
      }
    }
  }
  free(data);
}

FileKeyState CheckOptions(int16_t id) {
  uint8_t record[256];
  if (!gEngine.localGet(id, kOptionsPath, record, nullptr)) return kKeyNone;
  // The record holds the 39 bytes after the block's length byte; the same
  // key length, scrambled key, check value and kiosk flag as the runtime's.
  if (record[0] != 39) return kKeyRefused;
  const uint8_t* own = gValues.options;
  if (memcmp(record + 2, own + 2, 36) != 0 || record[39] != own[39]) return kKeyRefused;
  return kKeyAccepted;
}

// The last part (after the last ':') of the large value at `recordKey` in
// the entry, as a length-prefixed Mac Roman name; false when it cannot be read.
bool ReadPathTail(int16_t entry, const uint8_t* recordKey, uint8_t* tail, char* shown) {
  BigRecord d;
  memset(&d, 0, sizeof d);
  d.memoryKind = kBigMemoryGlobal;
  d.lookUp = 1;
  d.alwaysChunk = 1;
  d.exactSize = 1;
  d.cursor = entry;
  d.key = const_cast<uint8_t*>(recordKey);
  if (!gEngine.localBigGet(&d)) {
    if (d.memory != nullptr) GlobalFree(static_cast<HGLOBAL>(d.memory));
    return false;
  }
  const uint8_t* value = static_cast<const uint8_t*>(GlobalLock(static_cast<HGLOBAL>(d.memory)));
  bool ok = false;
  if (value != nullptr || d.length == 0) {
    int32_t start = 0;
    for (int32_t i = 0; i < d.length; ++i) {
      if (value[i] == ':') start = i + 1;
    }
    int32_t n = d.length - start;
    if (n <= 255) {
      tail[0] = static_cast<uint8_t>(n);
      if (n > 0) memcpy(tail + 1, value + start, n);
      int32_t s = d.length < 255 ? d.length : 255;
      if (s > 0) gEngine.toAnsi(value, shown, s);
      shown[s] = 0;
      ok = n > 0;
    }
  }
  if (d.memory != nullptr) {
    GlobalUnlock(static_cast<HGLOBAL>(d.memory));
    GlobalFree(static_cast<HGLOBAL>(d.memory));
  }
  return ok;
}

// A plain file name that stays in the runtime's folder.
bool PlainFileName(const char* name) {
  if (name[0] == 0 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  for (const char* p = name; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || strchr("\\/:*?\"<>|", c) != nullptr) return false;
  }
  return strlen(gValues.folder) + strlen(name) <= kOSMaxPathLength;
}

void ReadReferences(SolutionView* view, int16_t root) {
  int16_t table = 0, entry = 0;
  gEngine.localGetNewId(&table);
  gEngine.localGetNewId(&entry);
  if (table == 0 || entry == 0 || Halted(view, 0)) {
    if (table) gEngine.localFreeId(table);
    if (entry) gEngine.localFreeId(entry);
    return;
  }
  view->hasReferenceTable = gEngine.localGetPtr(root, kReferenceTable, table) != 0;
  uint8_t key[65];
  uint8_t data[kRecordBuffer];  // counted form: a record of any size the table may hold
  uint16_t length = 0;
  while (view->hasReferenceTable && gEngine.localNext(table, key, data, &length)) {
    if (Halted(view, 0)) break;
    if (!(length == 0 && data[0] == kItemSubLevel)) continue;  // not an entry
    if (view->referenceCount == kMaxReferences) {
      ++view->referencesNotListed;
      continue;
    }
    ReferenceView* r = &view->references[view->referenceCount++];
    memset(r, 0, sizeof *r);
    r->file = -1;
    gEngine.localSetPtr(table, entry);
    bool read = ReadPathTail(entry, kRelativePathKey, r->macName, r->path) ||
                ReadPathTail(entry, kFullPathKey, r->macName, r->path);
    if (Halted(view, 0)) break;
    if (!read) {
      r->state = kReferenceUnreadable;
      continue;
    }
    gEngine.toAnsi(r->macName + 1, r->name, r->macName[0]);
    r->name[r->macName[0]] = 0;
    r->state = PlainFileName(r->name) ? kReferenceUnchecked : kReferenceBadName;
  }
  gEngine.localFreeId(entry);
  gEngine.localFreeId(table);
}

// Opens the file read-only, checks its options record and walks it; when
// `references`, also reads its reference table. Closed again at the end.
void ReadDatabase(SolutionView* view, int index, bool references) {
  DatabaseView* file = &view->files[index];
  FileRec record;
  memset(&record, 0, sizeof record);
  int16_t id = 0;
  gEngine.localGetNewId(&id);
  if (id == 0) {
    Halted(view, index);
    return;
  }
  // Read-only, others may read; nothing is ever written through it.
  int16_t code = gEngine.localOpen(id, &file->spec, &record, 1);
  if (code != 0) {
    file->open = kFileOpenFailed;
    file->openCode = code;
    gEngine.localFreeId(id);
    Halted(view, index);
    return;
  }
  file->open = kFileOpened;
  // A cursor of its own at the start of the root level, taken while the
  // open file's slot still stands there.
  int16_t walk = 0;
  gEngine.localGetNewId(&walk);
  if (walk != 0) gEngine.localSetPtr(id, walk);
  file->key = CheckOptions(id);
  if (walk != 0 && !Halted(view, index)) {
    WalkState state = {view, index, file, file->key == kKeyAccepted};
    WalkLevel(&state, walk, -1, 0, true, false, nullptr, nullptr);
  }
  if (walk != 0) gEngine.localFreeId(walk);
  if (references && file->key == kKeyAccepted && !Halted(view, index)) ReadReferences(view, id);
  Halted(view, index);
  gEngine.localFreeId(id);  // closes the file
}

const char* OpenFailure(int16_t code) {
  switch (code) {
    case kKorvNotDatabase: return "it is not a database file";
    case kKorvBadVersion: return "its database version is not supported";
    case OSErrNotFound: return "there is no such file";
    case OSErrNoDirectory: return "its folder does not exist";
    case OSErrBadName: return "its path is too long";
    case OSErrLocked: return "access to it is denied";
    case OSErrBusy: return "it is in use by another program";
    case OSErrIO: return "it cannot be read";
    default: return "it cannot be opened";
  }
}

void FullPath(const DatabaseView* file, char* out, size_t size) {
  snprintf(out, size, "%s%s", file->spec.directory, file->name);
}

}  // namespace

const char* KeyStateText(FileKeyState state) {
  switch (state) {
    case kKeyAccepted: return "accepted";
    case kKeyRefused: return "refused";
    default: return "none";
  }
}

const char* ReferenceStateText(ReferenceState state) {
  if (state == kReferenceUnchecked) return "unchecked";
  return state == kReferenceFound ? "found" : "missing";
}

void ReadSolution(const FileSpec* spec, const char* name, SolutionView* view) {
  memset(view, 0, sizeof *view);
  view->fatalFile = -1;
  view->references = static_cast<ReferenceView*>(calloc(kMaxReferences, sizeof(ReferenceView)));
  DatabaseView* primary = &view->files[0];
  view->fileCount = 1;
  primary->spec = *spec;
  snprintf(primary->name, sizeof primary->name, "%s", name);
  char path[kOSPathSize + 16];
  FullPath(primary, path, sizeof path);
  if (view->references == nullptr) {
    snprintf(view->message, sizeof view->message, "There is not enough memory to open %s.", path);
    return;
  }
  ReadDatabase(view, 0, true);
  if (view->fatalError == 0 && primary->open == kFileOpenFailed) {
    snprintf(view->message, sizeof view->message, "The database file %s cannot be opened: %s (code %d).",
             path, OpenFailure(primary->openCode), primary->openCode);
    return;
  }
  if (view->fatalError == 0 && primary->key != kKeyAccepted) {
    snprintf(view->message, sizeof view->message, "This database file does not belong to %s.",
             gValues.title);
    return;
  }

  for (int i = 0; i < view->referenceCount && view->fatalError == 0; ++i) {
    ReferenceView* r = &view->references[i];
    if (r->state != kReferenceUnchecked) continue;
    r->state = kReferenceMissing;
    for (int k = 0; k < view->fileCount && r->file < 0; ++k) {
      if (lstrcmpiA(view->files[k].name, r->name) == 0 &&
          lstrcmpiA(view->files[k].spec.directory, gValues.folder) == 0)
        r->file = k;
    }
    if (r->file >= 0) {
      r->state = kReferenceFound;
      continue;
    }
    FileSpec look;
    memset(&look, 0, sizeof look);
    memcpy(look.name, r->macName, r->macName[0] + 1u);
    snprintf(look.directory, sizeof look.directory, "%s", gValues.folder);
    if (!gEngine.osExists(&look)) continue;
    r->state = kReferenceFound;
    if (view->fileCount == kMaxSolutionFiles) continue;
    int index = view->fileCount++;
    view->files[index].spec = look;
    snprintf(view->files[index].name, sizeof view->files[index].name, "%s", r->name);
    r->file = index;
    ReadDatabase(view, index, false);
  }

  if (view->fatalError != 0) {
    const DatabaseView* failed = &view->files[view->fatalFile >= 0 ? view->fatalFile : 0];
    FullPath(failed, path, sizeof path);
    snprintf(view->message, sizeof view->message,
             "The database file %s is damaged or cannot be read (engine error %d). "
             "The runtime stops; the file was not changed.",
             path, view->fatalError);
  }
}

void FreeSolution(SolutionView* view) {
  for (int i = 0; i < view->fileCount; ++i) {
    DropNodesFrom(&view->files[i], 0);
    free(view->files[i].nodes);
    view->files[i].nodes = nullptr;
  }
  free(view->references);
  view->references = nullptr;
}
