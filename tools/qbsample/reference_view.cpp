// Reading a file's reference table and index as they stand, and judging each
// entry against what a rewrite leaves.
#include "tools/qbsample/reference_view.h"

#include <string.h>

#include "bind/references.h"
#include "korv/korv.h"

namespace {

// Reads the reference table with one cursor and each entry's records with a second, working out
// afresh the summary those records give. Once all entries are collected, the index is walked and
// each bucket's sum is added to the entries it names; what matches no entry becomes a stray.
// ReferenceProblem then compares the stored summary, the recomputed one and the buckets, without
// touching the file.
const uint8_t kSummaryKey[3] = {2, 1, 0x01};

// In a key, byte 0 counts the bytes that follow and byte 1 the bytes of the first component, which
// starts at byte 2. For kSummaryKey, 2 1 1, that gives the single byte 1.
std::string Component(const uint8_t* key) {
  return std::string(reinterpret_cast<const char*>(key + 2), key[1]);
}

std::string Pascal(const std::string& text) {
  return std::string(1, static_cast<char>(text.size())) + text;
}

// The value at key (a one-component path given as its component) through d.
bool ReadValue(BigRecord* d, const std::string& component, std::string* value) {
  // The inner call prefixes the component's length, the outer one the path's: "NAME" becomes 5, 4,
  // N, A, M, E. The string lives only for this call, so d->key is set anew each time.
  std::string key = Pascal(Pascal(component));
  d->key = reinterpret_cast<uint8_t*>(&key[0]);
  if (!LocalBigGet(d)) return false;
  if (d->length > 0) {
    value->assign(reinterpret_cast<const char*>(BigLockMemory(d) + d->startOffset),
                  static_cast<size_t>(d->length));
    BigUnlockMemory(d);
  } else {
    // An empty record still returns true, which tells it from a missing one.
    value->clear();
  }
  return true;
}

void ReadEntry(int16_t entry, ReferenceView* view) {
  BigRecord d;
  memset(&d, 0, sizeof d);
  d.memoryKind = kBigMemoryGlobal;
  d.lookUp = d.alwaysChunk = d.exactSize = 1;
  d.cursor = entry;
  const std::string& name = view->nameValue;
  view->hasName = ReadValue(&d, "NAME", &view->nameValue);
  if (view->hasName && !name.empty()) {
    size_t length = static_cast<uint8_t>(name[0]);
    // The length byte decides how much is taken; if it claims more than is stored, substr stops at
    // the end of the value.
    view->name = name.substr(1, length);
  }
  view->hasFullPath = ReadValue(&d, "FPTH", &view->fullPath);
  view->hasRelPath = ReadValue(&d, "RPTH", &view->relPath);

  uint8_t summary[256];
  memset(summary, 0, sizeof summary);
  // Done after the reads by name, because the LocalNext loop below carries on from where this
  // search leaves the cursor. A sublevel under the summary's key does not count as a summary.
  view->hasSummary = LocalGet(entry, kSummaryKey, summary, nullptr) &&
                     !(summary[0] == 0 && summary[1] == kItemSubLevel);
  if (view->hasSummary) {
    view->summary.assign(reinterpret_cast<const char*>(summary + 1), summary[0]);
    view->storedSum = SummaryStoredSum(summary);
    view->storedCount = SummaryStoredCount(summary);
  }
  // From the summary (or where its search stopped) to the end of the entry.
  ReferenceSummary listed;
  SummaryStart(&listed);
  uint8_t key[65];
  while (LocalNext(entry, key, nullptr, nullptr)) {
    std::string value;
    std::string component = Component(key);
    view->records.push_back(component);
    // The key is already in records, but a value that cannot be read adds nothing to the sum or
    // count.
    if (!ReadValue(&d, component, &value)) continue;
    SummaryAdd(&listed, key, reinterpret_cast<const uint8_t*>(value.data()),
               static_cast<uint32_t>(value.size()));
  }
  view->sum = listed.sum;
  view->count = listed.count;
  uint8_t out[256];
  // When the summary cannot be encoded, listed stays empty.
  if (SummaryEncode(&listed, summary, out)) {
    view->listed.assign(reinterpret_cast<const char*>(out + 1), out[0]);
  }
  if (d.memory != nullptr) BigFreeMemory(&d);
}

void ReadIndex(int16_t root, ReferenceTable* table) {
  int16_t index = 0, bucket = 0;
  LocalGetNewId(&index);
  LocalGetNewId(&bucket);
  uint8_t key[65];
  static uint8_t data[65536];  // any length a record can state
  uint16_t length = 0;
  if (index != 0 && bucket != 0 && LocalGetPtr(root, kReferenceIndexPath, index)) {
    while (LocalNext(index, key, data, &length)) {
      // A bucket is a sublevel whose key is exactly four bytes, the check sum; anything else is
      // noted as a stray.
      if (length != 0 || data[0] != kItemSubLevel || key[1] != 4) {
        table->strays.push_back("record " + Component(key));
        continue;
      }
      // The sum is stored high byte first: 00 00 01 2C gives 0x0000012C. The cast keeps the top
      // byte's shift out of signed int.
      uint32_t sum = (static_cast<uint32_t>(key[2]) << 24) | (key[3] << 16) | (key[4] << 8) | key[5];
      // A second cursor walks the bucket, so the walk over the index keeps its place.
      LocalSetPtr(index, bucket);
      uint8_t entryKey[65];
      while (LocalNext(bucket, entryKey, nullptr, nullptr)) {
        std::string component = Component(entryKey);
        bool found = false;
        for (ReferenceView& view : table->entries) {
          if (view.key == component) {
            view.buckets.push_back(sum);
            found = true;
          }
        }
        if (!found) table->strays.push_back(Component(key) + "/" + component);
      }
    }
  }
  if (bucket != 0) LocalFreeId(bucket);
  if (index != 0) LocalFreeId(index);
}

}  // namespace

bool ReadReferenceTable(int16_t root, ReferenceTable* table) {
  table->entries.clear();
  table->strays.clear();
  int16_t cursor = 0, entry = 0;
  LocalGetNewId(&cursor);
  LocalGetNewId(&entry);
  bool present = cursor != 0 && entry != 0 && LocalGetPtr(root, kReferenceTablePath, cursor);
  if (present) {
    uint8_t key[65];
    static uint8_t data[65536];
    uint16_t length = 0;
    while (LocalNext(cursor, key, data, &length)) {
      ReferenceView view;
      view.key = Component(key);
      view.isEntry = length == 0 && data[0] == kItemSubLevel;
      if (view.isEntry) {
        LocalSetPtr(cursor, entry);
        ReadEntry(entry, &view);
      }
      table->entries.push_back(view);
    }
    // Must follow the loop, since ReadIndex matches bucket keys against the entries gathered
    // there.
    ReadIndex(root, table);
  }
  if (entry != 0) LocalFreeId(entry);
  if (cursor != 0) LocalFreeId(cursor);
  return present;
}

std::string ReferenceProblem(const ReferenceView& entry) {
  if (!entry.isEntry) return "a record, not an entry";
  if (!entry.hasName) return "no NAME";
  if (!entry.hasSummary) return "no summary";
  // Tested before the comparison below, so an entry with too many records gets this reason and not
  // a mere difference.
  if (entry.count > kSummaryMaxItems) return "more records than a summary can list";
  if (entry.summary != entry.listed) return "its summary differs from what its records give";
  if (entry.buckets.size() != 1) {
    return "listed in " + std::to_string(entry.buckets.size()) + " index buckets";
  }
  // Compared with the recomputed sum: records giving 0x12C but listed under 0x12D end here.
  if (entry.buckets[0] != entry.sum) return "listed in the bucket of another sum";
  return "";
}
