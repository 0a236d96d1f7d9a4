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
  // The entry's "FPTH" and "RPTH" values as its steps read them (loaded),
  // for their new tails; the other chunked values are read into `sums`
  // for their sums only.
  BigRecord paths[2];
  bool loaded[2];
  BigRecord sums;
  bool pathSeen[2];  // the entry holds "FPTH", "RPTH"
  // What the entry cursor's steps have shown of the entry; `stepping`
  // while they may go on from where they stopped (nothing written since).
  SeenEntry seen;
  bool stepping;
};

const uint8_t* const kPathKeys[2] = {kFullPathKey, kRelPathKey};

bool Resize(const ReferenceWalk& walk, BigRecord* d, uint32_t size) {
  bool (*resize)(BigRecord*, uint32_t) = walk.hooks->resizeMemory;
  return resize != nullptr ? resize(d, size) : BigResizeMemory(d, size);
}

// What a walk does with an entry that names one of the renamed files: the
// walk's context names that file, the cursor stands inside the entry. True
// when the entry names the new name afterwards.
typedef bool (*EntryVisit)(ReferenceWalk* walk, const uint8_t* storedName, const uint8_t* newName);

// The stored name, length-prefixed, into name (256 bytes), from the value
// of "NAME". A value whose length byte promises more than it holds gives
// what it holds.
void StoredName(const uint8_t* value, uint32_t length, uint8_t* name) {
  name[0] = 0;
  if (length == 0) return;
  uint32_t held = length - 1;
  uint32_t kept = value[0] < held ? value[0] : held;
  name[0] = static_cast<uint8_t>(kept);
  memcpy(name + 1, value + 1, kept);
}

// The value d holds, summed.
uint32_t HeldSum(BigRecord* d) {
  if (d->length <= 0) return 0;
  uint32_t sum = SummaryByteSum(BigLockMemory(d) + d->startOffset, static_cast<uint32_t>(d->length));
  BigUnlockMemory(d);
  return sum;
}

// Reads the chunked value of the sub-level `cursor` has just stepped onto,
// without looking its key up.
bool ReadStepped(int16_t cursor, BigRecord* d, const uint8_t* key) {
  d->cursor = cursor;
  d->key = const_cast<uint8_t*>(key);
  d->lookUp = 0;
  uint8_t read = LocalBigGet(d);
  d->lookUp = 1;
  return read != 0;
}

// d holds the value of a record the step delivered.
bool HoldRecord(BigRecord* d, const uint8_t* data, uint16_t length) {
  BigEnsureMemory(d);
  if (!BigResizeMemory(d, static_cast<uint32_t>(d->startOffset) + length)) return false;
  if (length != 0) {
    memcpy(BigLockMemory(d) + d->startOffset, data, length);
    BigUnlockMemory(d);
  }
  d->length = length;
  return true;
}

// Notes a value LocalBigPut has just written whole from d.
void NoteWritten(WrittenValues* written, const uint8_t* key, BigRecord* d) {
  if (written == nullptr) return;
  uint32_t length = static_cast<uint32_t>(d->length);
  const uint8_t* value = length > 0 ? BigLockMemory(d) + d->startOffset : nullptr;
  written->values[written->count++] = WrittenValue{EntryRecordOf(key), length, SummaryByteSum(value, length)};
  if (value != nullptr) BigUnlockMemory(d);
}

// Replaces everything after the last ':' of the value d holds, that of
// `key` in the walk's entry, by the new name's characters and writes it
// there; noted in `written` (or null) when written whole. False when it
// is not written.
bool ReplaceHeldTail(ReferenceWalk* walk, BigRecord* d, const uint8_t* key, const uint8_t* newName,
                     WrittenValues* written) {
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
    return false;
  }
  memcpy(BigLockMemory(d) + d->startOffset + colon + 1, newName + 1, newName[0]);
  BigUnlockMemory(d);
  d->length = static_cast<int32_t>(length);
  d->cursor = walk->entry;
  d->key = const_cast<uint8_t*>(key);
  if (!LocalBigPut(d)) return false;
  NoteWritten(written, key, d);
  return true;
}

// ReplaceHeldTail for the value at `key`, read first; a value that cannot
// be read is left alone.
void ReplaceTail(ReferenceWalk* walk, const uint8_t* key, const uint8_t* newName, WrittenValues* written) {
  BigRecord* d = &walk->descriptor;
  d->key = const_cast<uint8_t*>(key);
  if (LocalBigGet(d)) ReplaceHeldTail(walk, d, key, newName, written);
}

// Makes the walk's record of the entry the cursor has just been put in
// empty, its steps about to begin.
void StartSeeing(ReferenceWalk* walk) {
  SeenEntry& seen = walk->seen;
  seen.usable = true;
  seen.complete = false;
  seen.summaryFound = false;
  seen.locations = 0;
  seen.count = 0;
  walk->loaded[0] = walk->loaded[1] = false;
  walk->pathSeen[0] = walk->pathSeen[1] = false;
}

void NoteSeen(SeenEntry* seen, const uint8_t* key, EntryRecord record, uint32_t length, uint32_t byteSum,
              bool summed) {
  if (!seen->summaryFound) return;  // the summary lists only what follows it
  if (seen->count == kSeenMaxRecords) {
    seen->usable = false;
    return;
  }
  SeenRecord& r = seen->records[seen->count++];
  memcpy(r.key, key, key[0] + 1u);
  r.record = record;
  r.length = length;
  r.byteSum = byteSum;
  r.summed = summed;
  r.gone = false;
}

// Takes in the item other than "NAME" the entry cursor has just stepped
// onto (`record` told from its key), its data in walk->data: the summary
// record, or a record noted with its sum; "FPTH" and "RPTH" are held for
// their new tails. A chunked value is read only when `reading` (the entry
// is being rewritten), else noted unsummed.
void SeeItem(ReferenceWalk* walk, int16_t cursor, const uint8_t* key, EntryRecord record, uint16_t length,
             bool reading) {
  SeenEntry& seen = walk->seen;
  const uint8_t* data = walk->data;
  bool chunked = length == 0 && data[0] == kItemSubLevel;
  if (record == kEntrySummary) {
    // As the refresh would read it, in prefixed form: a record of at most
    // 255 bytes; one without data gives its kind after a zero length.
    if (chunked || length > 255) seen.usable = false;
    memset(seen.summary, 0, sizeof seen.summary);
    seen.summary[0] = static_cast<uint8_t>(length);
    if (!chunked && length <= 255) memcpy(seen.summary + 1, data, length != 0 ? length : 1u);
    seen.summaryFound = true;
    return;
  }
  if (record >= kEntryLocation) seen.locations = static_cast<uint8_t>(seen.locations | (1u << (record - kEntryLocation)));
  int path = record == kEntryFullPath ? 0 : record == kEntryRelPath ? 1 : -1;
  if (!chunked) {
    if (path >= 0) {
      walk->pathSeen[path] = true;
      walk->loaded[path] = HoldRecord(&walk->paths[path], data, length);
    }
    NoteSeen(&seen, key, record, length, SummaryByteSum(data, length), true);
    return;
  }
  BigRecord* d = path >= 0 ? &walk->paths[path] : &walk->sums;
  bool read = reading && ReadStepped(cursor, d, key);
  if (path >= 0) {
    walk->pathSeen[path] = true;
    walk->loaded[path] = read;
  }
  if (read) {
    NoteSeen(&seen, key, record, static_cast<uint32_t>(d->length), HeldSum(d), true);
  } else {
    NoteSeen(&seen, key, record, 0, 0, false);
  }
}

// Steps the entry cursor from the entry's start to "NAME", taking in the
// items before it, and reads the stored name into `stored` (256 bytes).
// False when the entry has no "NAME" that can be read.
bool StepToName(ReferenceWalk* walk, uint8_t* stored) {
  uint8_t key[65];
  uint16_t length = 0;
  while (!EngineHalted() && LocalNext(walk->entry, key, walk->data, &length)) {
    EntryRecord record = EntryRecordOf(key);
    if (record != kEntryName) {
      SeeItem(walk, walk->entry, key, record, length, false);
      continue;
    }
    // Held in the descriptor as a read of it by key would leave it.
    BigRecord* d = &walk->descriptor;
    bool chunked = length == 0 && walk->data[0] == kItemSubLevel;
    if (!(chunked ? ReadStepped(walk->entry, d, key) : HoldRecord(d, walk->data, length))) return false;
    uint32_t held = static_cast<uint32_t>(d->length);
    const uint8_t* value = held > 0 ? BigLockMemory(d) + d->startOffset : nullptr;
    StoredName(value, held, stored);
    NoteSeen(&walk->seen, key, kEntryName, held, SummaryByteSum(value, held), true);
    if (value != nullptr) BigUnlockMemory(d);
    return true;
  }
  return false;
}

// Steps the entry cursor on from "NAME" to the entry's end, taking in each
// item with its chunked value read.
void StepToEnd(ReferenceWalk* walk) {
  uint8_t key[65];
  uint16_t length = 0;
  while (!EngineHalted() && LocalNext(walk->entry, key, walk->data, &length)) {
    SeeItem(walk, walk->entry, key, EntryRecordOf(key), length, true);
  }
  walk->seen.complete = !EngineHalted();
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
  for (BigRecord& path : walk->paths) PrepareDescriptor(&path);
  PrepareDescriptor(&walk->sums);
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
        StartSeeing(walk);
        uint8_t stored[256];
        if (!StepToName(walk, stored)) {
          for (int32_t j = 0; j < count; ++j) {
            context.referenced = renames[j].oldSpec->name;
            ReferenceBeep(MakeReferenceEvent(kReferenceNameUnreadable, context, key, kNameKey));
          }
          continue;
        }
        walk->stepping = true;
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
  for (BigRecord& path : walk->paths) ReleaseDescriptor(&path);
  ReleaseDescriptor(&walk->sums);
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
  // The entry's steps go on to its end while nothing is written; an entry
  // rewritten a second time in the walk is read again record by record.
  if (walk->stepping) {
    StepToEnd(walk);
  } else {
    walk->seen.usable = false;
    walk->loaded[0] = walk->loaded[1] = false;
  }
  walk->stepping = false;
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
  SeenEntry& seen = walk->seen;
  if (LocalBigPut(d)) {
    NoteWritten(&written, kNameKey, d);
  } else {
    seen.usable = false;
  }
  for (int k = 0; k < 2; ++k) {
    const uint8_t* key = kPathKeys[k];
    bool absent = seen.usable && seen.complete && !walk->pathSeen[k];
    if (absent) continue;  // its read would find nothing
    uint32_t before = static_cast<uint32_t>(written.count);
    if (walk->loaded[k]) {
      ReplaceHeldTail(walk, &walk->paths[k], key, newName, &written);
    } else {
      ReplaceTail(walk, key, newName, &written);
    }
    if (static_cast<uint32_t>(written.count) == before) seen.usable = false;
  }
  for (int k = 0; k < 4; ++k) {
    const uint8_t* key = kLocationKeys[k];
    bool known = seen.usable && seen.complete;
    if (known && (seen.locations & (1u << k)) == 0) continue;  // the steps showed it is not there
    bool deleted = LocalDelete(walk->entry, key) != 0;
    if (!known) continue;
    if (!deleted) seen.usable = false;
    for (int r = 0; deleted && r < seen.count; ++r) {
      if (seen.records[r].record == kEntryLocation + k) seen.records[r].gone = true;
    }
  }
  SummaryOutcome summary = RefreshSummary(walk->context, entryKey, walk->entry, &walk->index, &written, &seen);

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
  walk.stepping = false;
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
  walk.stepping = false;
  ReplaceTail(&walk, key, newName, nullptr);
  *d = walk.descriptor;
}

}  // extern "C"
