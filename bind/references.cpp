// The reference table walk: finding the entries that name a renamed file,
// rewriting them (name, path tails, location records, summary), and the same
// walk without a change for a bind's plan. The hooks through which a host
// hears of each rewritten entry and each failed step live here too.
#include "bind/references.h"

#include <string.h>

#include <vector>

#include "bind/references_internal.h"
#include "cache/fatal.h"

const uint8_t kSummaryKey[3] = {2, 1, 0x01};
const uint8_t kNameKey[6] = {5, 4, 'N', 'A', 'M', 'E'};
const uint8_t kFullPathKey[6] = {5, 4, 'F', 'P', 'T', 'H'};
const uint8_t kRelPathKey[6] = {5, 4, 'R', 'P', 'T', 'H'};
namespace {
const uint8_t kFaliKey[6] = {5, 4, 'F', 'a', 'l', 'i'};
const uint8_t kAlisKey[6] = {5, 4, 'a', 'l', 'i', 's'};
const uint8_t kSpatKey[6] = {5, 4, 'S', 'P', 'A', 'T'};
const uint8_t kSrptKey[6] = {5, 4, 'S', 'R', 'P', 'T'};
}  // namespace
const uint8_t* const kLocationKeys[4] = {kFaliKey, kAlisKey, kSpatKey, kSrptKey};

namespace {

ReferenceHooks gReferenceHooks = {nullptr, nullptr, nullptr, nullptr};

// One walk of a file's reference table and what its steps share: the
// descriptor every value goes through, the entry cursor, the entry being
// visited, and the hooks it reports through.
struct ReferenceWalk {
  ReferenceContext context;  // referenced: old name of the file the entry is rewritten for
  const ReferenceHooks* hooks;
  BigRecord descriptor;
  int16_t entry;              // cursor inside the entry being visited
  const uint8_t* entryKey;    // that entry's key, or null outside a walk
  ReferenceIndexCursor index; // inside the reference index, for the summaries' buckets
  // What LocalNext delivers of a table item: an item lies within one
  // block's data.
  uint8_t data[kBlockDataSize];
};

bool Resize(const ReferenceWalk& walk, BigRecord* d, uint32_t size) {
  bool (*resize)(BigRecord*, uint32_t) = walk.hooks->resizeMemory;
  return resize != nullptr ? resize(d, size) : BigResizeMemory(d, size);
}

// What a walk does with an entry that names one of the renamed files: the
// walk's context names that file, the cursor stands inside the entry. True
// when the entry names the new name afterwards.
typedef bool (*EntryVisit)(ReferenceWalk* walk, const uint8_t* storedName, const uint8_t* newName);

// The stored name, length-prefixed, into name (256 bytes). A value whose
// length byte promises more than it holds gives what it holds.
void StoredName(BigRecord* d, uint8_t* name) {
  name[0] = 0;
  if (d->length <= 0) return;
  const uint8_t* value = BigLockMemory(d) + d->startOffset;
  uint32_t held = static_cast<uint32_t>(d->length) - 1;
  uint32_t length = value[0] < held ? value[0] : held;
  name[0] = static_cast<uint8_t>(length);
  memcpy(name + 1, value + 1, length);
  BigUnlockMemory(d);
}

// Notes a value LocalBigPut has just written whole from d.
void NoteWritten(WrittenValues* written, const uint8_t* key, BigRecord* d) {
  if (written == nullptr) return;
  uint32_t length = static_cast<uint32_t>(d->length);
  const uint8_t* value = length > 0 ? BigLockMemory(d) + d->startOffset : nullptr;
  written->values[written->count++] = WrittenValue{key, length, SummaryByteSum(value, length)};
  if (value != nullptr) BigUnlockMemory(d);
}

// Replaces everything after the last ':' of the value at `key` in the
// walk's entry by the new name's characters; noted in `written` (or null)
// when written whole.
void ReplaceTail(ReferenceWalk* walk, const uint8_t* key, const uint8_t* newName, WrittenValues* written) {
  BigRecord* d = &walk->descriptor;
  d->key = const_cast<uint8_t*>(key);
  if (!LocalBigGet(d)) return;
  const uint8_t* value = BigLockMemory(d) + d->startOffset;
  int32_t colon = -1;
  for (int32_t k = d->length - 1; k >= 0; --k) {
    if (value[k] == ':') {
      colon = k;
      break;
    }
  }
  BigUnlockMemory(d);
  uint32_t length = static_cast<uint32_t>(colon + 1) + newName[0];
  if (!Resize(*walk, d, static_cast<uint32_t>(d->startOffset) + length)) {
    ReferenceBeep(MakeReferenceEvent(kReferencePathNoMemory, walk->context, walk->entryKey, key));
    return;
  }
  memcpy(BigLockMemory(d) + d->startOffset + colon + 1, newName + 1, newName[0]);
  BigUnlockMemory(d);
  d->length = static_cast<int32_t>(length);
  if (LocalBigPut(d)) NoteWritten(written, key, d);
}

// Steps 1 to 3 of the rewrite, for several renamed files in one pass: each
// entry of the table is checked against the old names in list order. An
// entry naming one is handed to the visit, and the name it holds afterwards
// is checked against the names after it, as a walk per file in that order
// would see it; one whose new name is not written keeps its old one.
void WalkEntries(ReferenceWalk* walk, const ReferenceRename* renames, int32_t count, EntryVisit visit) {
  ReferenceContext& context = walk->context;
  BigRecord* d = &walk->descriptor;
  PrepareDescriptor(d);
  int16_t table = 0;
  walk->entry = 0;
  walk->index = ReferenceIndexCursor{0, false};
  LocalGetNewId(&table);
  LocalGetNewId(&walk->entry);
  LocalGetNewId(&walk->index.cursor);
  if (table != 0 && walk->entry != 0 && !EngineHalted()) {
    if (!LocalGetPtr(context.root, kReferenceTablePath, table)) {
      // One beep per renamed file, as each of their walks would give.
      for (int32_t j = 0; j < count; ++j) {
        context.referenced = renames[j].oldSpec->name;
        ReferenceBeep(MakeReferenceEvent(kReferenceNoTable, context, nullptr, nullptr));
      }
    } else {
      std::vector<PreparedName> olds(static_cast<size_t>(count));
      for (int32_t j = 0; j < count; ++j) PrepareFileName(renames[j].oldSpec->name, &olds[j]);
      uint8_t key[65];
      uint16_t length = 0;
      while (!EngineHalted() && LocalNext(table, key, walk->data, &length)) {
        if (length != 0 || walk->data[0] != kItemSubLevel) {
          // An entry is a sub-level; a cursor "inside" a record would walk
          // the rest of the table.
          for (int32_t j = 0; j < count; ++j) {
            context.referenced = renames[j].oldSpec->name;
            ReferenceBeep(MakeReferenceEvent(kReferenceNotAnEntry, context, key, nullptr));
          }
          continue;
        }
        LocalSetPtr(table, walk->entry);
        d->cursor = walk->entry;
        d->key = const_cast<uint8_t*>(kNameKey);
        if (!LocalBigGet(d)) {
          for (int32_t j = 0; j < count; ++j) {
            context.referenced = renames[j].oldSpec->name;
            ReferenceBeep(MakeReferenceEvent(kReferenceNameUnreadable, context, key, kNameKey));
          }
          continue;
        }
        uint8_t stored[256];
        StoredName(d, stored);
        PreparedName name;
        PrepareFileName(stored, &name);
        walk->entryKey = key;
        for (int32_t j = 0; j < count && !EngineHalted(); ++j) {
          if (!SamePreparedName(&olds[j], &name)) continue;
          context.referenced = renames[j].oldSpec->name;
          const uint8_t* newName = renames[j].newName;
          if (visit(walk, stored, newName)) {
            memcpy(stored, newName, newName[0] + 1u);
            PrepareFileName(stored, &name);
          }
        }
        walk->entryKey = nullptr;
      }
    }
  }
  ReleaseDescriptor(d);
  if (walk->index.cursor != 0) LocalFreeId(walk->index.cursor);
  if (walk->entry != 0) LocalFreeId(walk->entry);
  if (table != 0) LocalFreeId(table);
  walk->entry = 0;
  walk->index = ReferenceIndexCursor{0, false};
}

// Steps 3.4 to 3.7 for one matching entry.
bool RewriteEntry(ReferenceWalk* walk, const uint8_t* storedName, const uint8_t* newName) {
  BigRecord* d = &walk->descriptor;
  const uint8_t* entryKey = walk->entryKey;
  uint32_t size = 1u + newName[0];
  if (!Resize(*walk, d, static_cast<uint32_t>(d->startOffset) + size)) {
    // Nothing of the entry is changed: a new path beside the old name
    // would leave it half renamed.
    ReferenceBeep(MakeReferenceEvent(kReferenceNameNoMemory, walk->context, entryKey, kNameKey));
    return false;
  }
  memcpy(BigLockMemory(d) + d->startOffset, newName, size);
  BigUnlockMemory(d);
  d->length = static_cast<int32_t>(size);
  d->key = const_cast<uint8_t*>(kNameKey);
  WrittenValues written;
  written.count = 0;
  if (LocalBigPut(d)) NoteWritten(&written, kNameKey, d);
  ReplaceTail(walk, kFullPathKey, newName, &written);
  ReplaceTail(walk, kRelPathKey, newName, &written);
  for (const uint8_t* key : kLocationKeys) LocalDelete(walk->entry, key);
  SummaryOutcome summary = RefreshSummary(walk->context, entryKey, walk->entry, &walk->index, &written);

  ReferenceEvent event = MakeReferenceEvent(kReferenceRewritten, walk->context, entryKey, nullptr);
  event.storedName = storedName;
  event.newName = newName;
  event.oldSum = summary.oldSum;
  event.newSum = summary.newSum;
  event.summaryWritten = summary.written ? 1 : 0;
  ReferenceReport(event);
  return true;
}

// The plan changes nothing: the entry keeps the name it had, as a walk
// that only looks would find it again.
bool PlanEntry(ReferenceWalk* walk, const uint8_t* storedName, const uint8_t* newName) {
  ReferenceEvent event = MakeReferenceEvent(kReferencePlanned, walk->context, walk->entryKey, nullptr);
  event.storedName = storedName;
  event.newName = newName;
  ReferenceReport(event);
  return false;
}

void Walk(int16_t root, const ReferenceRename* renames, int32_t count, EntryVisit visit) {
  if (count <= 0) return;
  ReferenceWalk walk;
  walk.context = ReferenceContext{root, nullptr};
  walk.hooks = &gReferenceHooks;
  walk.entryKey = nullptr;
  walk.index = ReferenceIndexCursor{0, false};
  WalkEntries(&walk, renames, count, visit);
}

}  // namespace

void PrepareDescriptor(BigRecord* d) { BigFreshDescriptor(d, 0, nullptr); }

void ReleaseDescriptor(BigRecord* d) {
  if (d->memory != nullptr) BigFreeMemory(d);
}

ReferenceEvent MakeReferenceEvent(ReferenceStep step, const ReferenceContext& context,
                                  const uint8_t* entryKey, const uint8_t* recordKey) {
  ReferenceEvent event;
  memset(&event, 0, sizeof event);
  event.step = step;
  FileRec* file = context.root != 0 ? LocalGetFilePtr(context.root) : nullptr;
  event.file = file != nullptr ? file->spec : nullptr;
  event.referenced = context.referenced;
  event.entryKey = entryKey;
  event.recordKey = recordKey;
  return event;
}

void ReferenceBeep(const ReferenceEvent& event) {
  if (gReferenceHooks.beep == nullptr) return;
  ReferenceEvent told = event;
  told.context = gReferenceHooks.context;
  gReferenceHooks.beep(&told);
}

void ReferenceReport(const ReferenceEvent& event) {
  if (gReferenceHooks.report == nullptr) return;
  ReferenceEvent told = event;
  told.context = gReferenceHooks.context;
  gReferenceHooks.report(&told);
}

extern "C" {

void SetReferenceHooks(const ReferenceHooks* hooks) {
  gReferenceHooks = hooks != nullptr ? *hooks : ReferenceHooks{nullptr, nullptr, nullptr, nullptr};
}

void RewriteReferences(int16_t root, const FileSpec* oldSpec, const uint8_t* newName) {
  ReferenceRename rename = {oldSpec, newName};
  Walk(root, &rename, 1, RewriteEntry);
}

void RewriteAllReferences(int16_t root, const ReferenceRename* renames, int32_t count) {
  Walk(root, renames, count, RewriteEntry);
}

void PlanReferences(int16_t root, const FileSpec* oldSpec, const uint8_t* newName) {
  ReferenceRename rename = {oldSpec, newName};
  Walk(root, &rename, 1, PlanEntry);
}

void PlanAllReferences(int16_t root, const ReferenceRename* renames, int32_t count) {
  Walk(root, renames, count, PlanEntry);
}

void ReplacePathTail(BigRecord* d, const uint8_t* key, const uint8_t* newName) {
  // Outside a walk: its events name only the file.
  ReferenceWalk walk;
  walk.context = ReferenceContext{d->cursor, nullptr};
  walk.hooks = &gReferenceHooks;
  walk.descriptor = *d;
  walk.entry = d->cursor;
  walk.entryKey = nullptr;
  walk.index = ReferenceIndexCursor{0, false};
  ReplaceTail(&walk, key, newName, nullptr);
  *d = walk.descriptor;
}

}  // extern "C"
