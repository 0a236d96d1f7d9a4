// The refresh of one reference entry's summary: its records summed and
// listed, the entry moved to the index bucket of its new sum (an emptied
// old bucket deleted), the summary record written again.
#include <string.h>

#include "bind/references.h"
#include "bind/references_internal.h"
#include "cache/fatal.h"

namespace {

// dst = prefix's body followed by the body of each further path given.
void JoinPath(uint8_t* dst, const uint8_t* prefix, const uint8_t* part) {
  memcpy(dst, prefix, static_cast<size_t>(prefix[0]) + 1);
  memcpy(dst + 1 + dst[0], part + 1, part[0]);
  dst[0] = static_cast<uint8_t>(dst[0] + part[0]);
}

// The one-component key path of a bucket: the sum, big-endian.
void BucketKey(uint32_t sum, uint8_t* key) {
  key[0] = 5;
  key[1] = 4;
  key[2] = static_cast<uint8_t>(sum >> 24);
  key[3] = static_cast<uint8_t>(sum >> 16);
  key[4] = static_cast<uint8_t>(sum >> 8);
  key[5] = static_cast<uint8_t>(sum);
}

// Where the buckets are reached from: the walk's cursor inside the
// reference index once it stands there, else the root. The index cursor
// spares each bucket step the search from the top of the file; the records
// found and written are the same.
struct BucketOrigin {
  int16_t cursor;
  const uint8_t* prefix;  // the path from that cursor to the index: [20][01] from the root, else empty
};

BucketOrigin OriginOf(const ReferenceContext& context, ReferenceIndexCursor* index) {
  static const uint8_t kNoPrefix[1] = {0};
  if (index != nullptr && index->cursor != 0 && !index->placed) {
    index->placed = LocalGetPtr(context.root, kReferenceIndexPath, index->cursor) != 0;
  }
  if (index != nullptr && index->placed) return BucketOrigin{index->cursor, kNoPrefix};
  return BucketOrigin{context.root, kReferenceIndexPath};
}

// Takes the entry out of the bucket of `sum`; the bucket goes when it is
// left empty. The entry is deleted by its whole path from the origin, which
// then stands in front of the item that followed it in the bucket: a step
// forward or back from there shows whether anything is left in it. The
// bucket itself is looked up only when the delete fails (which of the two
// is missing?).
void LeaveBucket(const ReferenceContext& context, const BucketOrigin& origin, int16_t bucketCursor,
                 uint32_t sum, const uint8_t* entryKey) {
  uint8_t bucketKey[6], bucket[16];  // 04 01 20 01 01 + 05 04 sum
  BucketKey(sum, bucketKey);
  JoinPath(bucket, origin.prefix, bucketKey);
  uint8_t path[128];
  JoinPath(path, bucket, entryKey);
  uint8_t key[65];
  if (LocalDelete(origin.cursor, path)) {
    LocalCopyPtr(origin.cursor, bucketCursor);
    if (LocalNext(bucketCursor, key, nullptr, nullptr) || LocalPrev(bucketCursor, key, nullptr, nullptr)) return;
  } else {
    if (!LocalGetPtr(origin.cursor, bucket, bucketCursor)) {
      ReferenceBeep(MakeReferenceEvent(kReferenceOldBucketMissing, context, entryKey, nullptr));
      return;
    }
    if (!LocalDelete(bucketCursor, entryKey)) {
      ReferenceBeep(MakeReferenceEvent(kReferenceIndexEntryMissing, context, entryKey, nullptr));
    }
    if (LocalNext(bucketCursor, key, nullptr, nullptr) || LocalPrev(bucketCursor, key, nullptr, nullptr)) return;
  }
  if (!LocalDelete(origin.cursor, bucket)) {
    ReferenceBeep(MakeReferenceEvent(kReferenceBucketNotDeleted, context, entryKey, nullptr));
  }
}

// Puts `entry` on the entry's level (a copy of `inside` when the caller
// stands in it already, else found from the root) and reads its summary
// record into `summary`. False, after a beep, when either cannot be done.
bool ReadSummary(const ReferenceContext& context, const uint8_t* entryKey, int16_t inside,
                 int16_t entry, uint8_t* summary) {
  uint8_t path[128];
  JoinPath(path, kReferenceTablePath, entryKey);
  if (inside != 0) {
    LocalCopyPtr(inside, entry);
  } else if (!LocalGetPtr(context.root, path, entry)) {
    ReferenceBeep(MakeReferenceEvent(kReferenceEntryMissing, context, entryKey, nullptr));
    return false;
  }
  // A sub-level under the summary's key is no summary: writing one would
  // delete whatever it holds.
  if (!LocalGet(entry, kSummaryKey, summary, nullptr) ||
      (summary[0] == 0 && summary[1] == kItemSubLevel)) {
    ReferenceBeep(MakeReferenceEvent(kReferenceSummaryUnreadable, context, entryKey, kSummaryKey));
    return false;
  }
  return true;
}

const WrittenValue* WrittenAt(const WrittenValues* written, EntryRecord record) {
  if (record == kEntryOther) return nullptr;
  for (int k = 0; written != nullptr && k < written->count; ++k) {
    if (written->values[k].record == record) return &written->values[k];
  }
  return nullptr;
}

// Sums and lists the records that follow the summary record, where reading
// the summary left `entry`. A record's value comes with the step (an item
// lies within one block's data); a value kept in chunks is a sub-level, read
// as a large record from where the step left the cursor, on it, without
// looking its key up again, unless the rewrite has just written it.
void ListRecords(const ReferenceContext& context, const uint8_t* entryKey, int16_t entry,
                 const WrittenValues* written, ReferenceSummary* listed) {
  BigRecord d;
  PrepareDescriptor(&d);
  uint8_t key[65];
  uint8_t data[kBlockDataSize];
  uint16_t length = 0;
  while (!EngineHalted() && LocalNext(entry, key, data, &length)) {
    if (length != 0 || data[0] != kItemSubLevel) {
      SummaryAdd(listed, key, length != 0 ? data : nullptr, length);
      continue;
    }
    if (const WrittenValue* value = WrittenAt(written, EntryRecordOf(key))) {
      SummaryAddSummed(listed, key, value->length, value->byteSum);
      continue;
    }
    d.cursor = entry;
    d.key = key;
    d.lookUp = 0;
    uint8_t read = LocalBigGet(&d);
    d.lookUp = 1;
    if (!read) {
      ReferenceBeep(MakeReferenceEvent(kReferenceRecordUnreadable, context, entryKey, key));
      continue;
    }
    const uint8_t* value = d.length > 0 ? BigLockMemory(&d) + d.startOffset : nullptr;
    SummaryAdd(listed, key, value, static_cast<uint32_t>(d.length));
    if (value != nullptr) BigUnlockMemory(&d);
  }
  ReleaseDescriptor(&d);
}

// The records after the summary as the rewrite has left them, listed from
// what the walk saw before it: those deleted left out, those written whole
// by what was written. False when that does not tell every record.
bool ListSeen(const SeenEntry* seen, const WrittenValues* written, ReferenceSummary* listed) {
  if (seen == nullptr || !seen->usable || !seen->complete || !seen->summaryFound) return false;
  for (int k = 0; k < seen->count; ++k) {
    const SeenRecord& r = seen->records[k];
    if (r.gone) continue;
    if (const WrittenValue* value = WrittenAt(written, r.record)) {
      SummaryAddSummed(listed, r.key, value->length, value->byteSum);
    } else if (r.summed) {
      SummaryAddSummed(listed, r.key, r.length, r.byteSum);
    } else {
      return false;
    }
  }
  return true;
}

// Moves the entry from the index bucket of `oldSum` to that of `newSum`.
void MoveToBucket(const ReferenceContext& context, ReferenceIndexCursor* index, int16_t bucketCursor,
                  uint32_t oldSum, uint32_t newSum, const uint8_t* entryKey) {
  BucketOrigin origin = OriginOf(context, index);
  LeaveBucket(context, origin, bucketCursor, oldSum, entryKey);
  uint8_t bucketKey[6];
  BucketKey(newSum, bucketKey);
  uint8_t bucket[16];
  JoinPath(bucket, origin.prefix, bucketKey);
  uint8_t path[128];
  JoinPath(path, bucket, entryKey);
  LocalPut(origin.cursor, path, nullptr, nullptr);
}

// The refresh with its two cursors taken: `entry` walks the entry (unless
// what the walk saw lists it), `bucket` the bucket it leaves.
SummaryOutcome Refresh(const ReferenceContext& context, const uint8_t* entryKey, int16_t inside,
                       ReferenceIndexCursor* index, const WrittenValues* written, const SeenEntry* seen,
                       int16_t entry, int16_t bucket) {
  SummaryOutcome outcome = {false, 0, 0};
  uint8_t summary[256];
  ReferenceSummary listed;
  SummaryStart(&listed);
  int16_t at = inside;  // where the summary is written from
  if (inside != 0 && ListSeen(seen, written, &listed)) {
    memcpy(summary, seen->summary, sizeof summary);
  } else {
    SummaryStart(&listed);  // ListSeen may have listed some records before it gave up
    memset(summary, 0, sizeof summary);
    if (!ReadSummary(context, entryKey, inside, entry, summary)) return outcome;
    ListRecords(context, entryKey, entry, written, &listed);
    at = entry;
  }
  if (EngineHalted()) return outcome;
  outcome.oldSum = SummaryStoredSum(summary);
  outcome.newSum = listed.sum;
  if (listed.count > kSummaryMaxItems) {
    // The summary's length byte cannot hold the list. It and the entry's
    // place in the index stay as they are, rather than a summary that lists
    // part of the entry or one that readers of the summary cannot read.
    ReferenceEvent event = MakeReferenceEvent(kReferenceSummaryTooLong, context, entryKey, kSummaryKey);
    event.count = listed.count;
    ReferenceBeep(event);
    outcome.newSum = outcome.oldSum;
    return outcome;
  }
  if (listed.sum != outcome.oldSum) MoveToBucket(context, index, bucket, outcome.oldSum, listed.sum, entryKey);
  uint8_t encoded[256];
  SummaryEncode(&listed, summary, encoded);
  LocalPut(at, kSummaryKey, encoded, nullptr);
  outcome.written = !EngineHalted();
  return outcome;
}

}  // namespace

SummaryOutcome RefreshSummary(const ReferenceContext& context, const uint8_t* entryKey, int16_t inside,
                              ReferenceIndexCursor* index, const WrittenValues* written,
                              const SeenEntry* seen) {
  SummaryOutcome outcome = {false, 0, 0};
  int16_t entry = 0, bucket = 0;
  LocalGetNewId(&entry);
  LocalGetNewId(&bucket);
  if (entry != 0 && bucket != 0 && !EngineHalted()) {
    outcome = Refresh(context, entryKey, inside, index, written, seen, entry, bucket);
  }
  if (bucket != 0) LocalFreeId(bucket);
  if (entry != 0) LocalFreeId(entry);
  return outcome;
}

extern "C" void RefreshReferenceSummary(int16_t root, const uint8_t* entryKey) {
  ReferenceContext context = {root, nullptr};
  RefreshSummary(context, entryKey, 0, nullptr, nullptr, nullptr);
}
