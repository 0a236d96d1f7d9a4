// The reference table walk: finding the entries that name a renamed file,
// rewriting them (name, path tails, location records, summary), and the same
// walk without a change for a bind's plan. The hooks through which a host
// hears of each rewritten entry and each failed step live here too.
#include "bind/references.h"

#include <string.h>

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

bool (*gReferenceResize)(BigRecord* d, uint32_t size) = BigResizeMemory;

namespace {

ReferenceHooks gHooks = {nullptr, nullptr};

// The walk ReplacePathTail is called from, for its events; a call from
// outside a walk names only the file.
ReferenceContext gWalk = {0, nullptr};
const uint8_t* gWalkEntry = nullptr;

// What a walk does with each entry whose name matches.
struct MatchVisit {
  const ReferenceContext* context;
  const uint8_t* newName;
  void (*visit)(const MatchVisit& visit, int16_t entry, BigRecord* d, const uint8_t* entryKey,
                const uint8_t* storedName);
};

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

// Steps 1 to 3 of the rewrite: every entry of the table whose "NAME" names
// the file of `oldName` is handed to the visit, its cursor inside the entry.
void WalkMatchingEntries(const MatchVisit& visit, const uint8_t* oldName) {
  const ReferenceContext& context = *visit.context;
  BigRecord d;
  PrepareDescriptor(&d);
  int16_t table = 0, entry = 0;
  LocalGetNewId(&table);
  LocalGetNewId(&entry);
  if (table != 0 && entry != 0 && !ReferenceEngineHalted()) {
    if (!LocalGetPtr(context.root, kReferenceTablePath, table)) {
      ReferenceBeep(MakeReferenceEvent(kReferenceNoTable, context, nullptr, nullptr));
    } else {
      uint8_t key[65];
      // Room for any length a record can state, whatever the table holds.
      static uint8_t data[65536];
      uint16_t length = 0;
      while (!ReferenceEngineHalted() && LocalNext(table, key, data, &length)) {
        if (length != 0 || data[0] != kItemSubLevel) {
          // An entry is a sub-level; a cursor "inside" a record would walk
          // the rest of the table.
          ReferenceBeep(MakeReferenceEvent(kReferenceNotAnEntry, context, key, nullptr));
          continue;
        }
        LocalSetPtr(table, entry);
        d.cursor = entry;
        d.key = const_cast<uint8_t*>(kNameKey);
        if (!LocalBigGet(&d)) {
          ReferenceBeep(MakeReferenceEvent(kReferenceNameUnreadable, context, key, kNameKey));
          continue;
        }
        uint8_t stored[256];
        StoredName(&d, stored);
        if (!SameFileName(oldName, stored)) continue;
        visit.visit(visit, entry, &d, key, stored);
      }
    }
  }
  ReleaseDescriptor(&d);
  if (entry != 0) LocalFreeId(entry);
  if (table != 0) LocalFreeId(table);
}

// Steps 3.4 to 3.7 for one matching entry.
void RewriteEntry(const MatchVisit& visit, int16_t entry, BigRecord* d, const uint8_t* entryKey,
                  const uint8_t* storedName) {
  const uint8_t* newName = visit.newName;
  uint32_t size = 1u + newName[0];
  if (!gReferenceResize(d, static_cast<uint32_t>(d->startOffset) + size)) {
    // Nothing of the entry is changed: a new path beside the old name
    // would leave it half renamed.
    ReferenceBeep(MakeReferenceEvent(kReferenceNameNoMemory, *visit.context, entryKey, kNameKey));
    return;
  }
  memcpy(BigLockMemory(d) + d->startOffset, newName, size);
  BigUnlockMemory(d);
  d->length = static_cast<int32_t>(size);
  d->key = const_cast<uint8_t*>(kNameKey);
  LocalBigPut(d);
  gWalkEntry = entryKey;
  ReplacePathTail(d, kFullPathKey, newName);
  ReplacePathTail(d, kRelPathKey, newName);
  gWalkEntry = nullptr;
  for (const uint8_t* key : kLocationKeys) LocalDelete(entry, key);
  SummaryOutcome summary = RefreshSummary(*visit.context, entryKey);

  ReferenceEvent event = MakeReferenceEvent(kReferenceRewritten, *visit.context, entryKey, nullptr);
  event.storedName = storedName;
  event.newName = newName;
  event.oldSum = summary.oldSum;
  event.newSum = summary.newSum;
  event.summaryWritten = summary.written ? 1 : 0;
  ReferenceReport(event);
}

void PlanEntry(const MatchVisit& visit, int16_t, BigRecord*, const uint8_t* entryKey,
               const uint8_t* storedName) {
  ReferenceEvent event = MakeReferenceEvent(kReferencePlanned, *visit.context, entryKey, nullptr);
  event.storedName = storedName;
  event.newName = visit.newName;
  ReferenceReport(event);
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
  if (gHooks.beep != nullptr) gHooks.beep(&event);
}

void ReferenceReport(const ReferenceEvent& event) {
  if (gHooks.report != nullptr) gHooks.report(&event);
}

bool ReferenceEngineHalted() { return FatalErrorNumber() != 0; }

extern "C" {

void SetReferenceHooks(const ReferenceHooks* hooks) {
  gHooks = hooks != nullptr ? *hooks : ReferenceHooks{nullptr, nullptr};
}

void RewriteReferences(int16_t root, const FileSpec* oldSpec, const uint8_t* newName) {
  ReferenceContext context = {root, oldSpec->name};
  gWalk = context;
  MatchVisit visit = {&context, newName, RewriteEntry};
  WalkMatchingEntries(visit, oldSpec->name);
  gWalk = ReferenceContext{0, nullptr};
}

void PlanReferences(int16_t root, const FileSpec* oldSpec, const uint8_t* newName) {
  ReferenceContext context = {root, oldSpec->name};
  MatchVisit visit = {&context, newName, PlanEntry};
  WalkMatchingEntries(visit, oldSpec->name);
}

void ReplacePathTail(BigRecord* d, const uint8_t* key, const uint8_t* newName) {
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
  if (!gReferenceResize(d, static_cast<uint32_t>(d->startOffset) + length)) {
    ReferenceContext context = gWalk.root != 0 ? gWalk : ReferenceContext{d->cursor, nullptr};
    ReferenceBeep(MakeReferenceEvent(kReferencePathNoMemory, context, gWalkEntry, key));
    return;
  }
  memcpy(BigLockMemory(d) + d->startOffset + colon + 1, newName + 1, newName[0]);
  BigUnlockMemory(d);
  d->length = static_cast<int32_t>(length);
  LocalBigPut(d);
}

}  // extern "C"
