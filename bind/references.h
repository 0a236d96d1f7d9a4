// Cross-file references: the reference table a database file keeps of the
// files it refers to (itself included), its reference index, and the rewrite
// that makes the entries naming a renamed file name its new name.
//
// All key paths are relative to the root cursor of the open file.
//
//   [20][05]                     reference table: one sub-level per entry,
//     [entry key]                  keyed by one component the product chose
//       [01]                         summary record (below)
//       "NAME"                       the referenced file's name, length-prefixed
//       "FPTH", "RPTH"               paths, components separated by ':'
//       "Fali" "alis" "SPAT" "SRPT"  location records a rewrite deletes
//       ...                          anything else, kept, summed
//   [20][01]                     reference index
//     [sum, 4 bytes big-endian]    one bucket per check sum
//       [entry key]                  an empty record per entry holding that sum
//
// Summary record value (a length-prefixed string, so at most 29 items):
//   offset size
//      0     1   kept as read
//      1     4   check sum: over the listed records, value length plus every
//                value byte, modulo 2^32, big-endian
//      5    10   kept as read
//     15     2   count c of listed records, big-endian
//     17   8*c   per record after the summary, in key order: its tag (a 4-byte
//                key component itself, else its first byte as a big-endian
//                32-bit number), then its value length, big-endian 32-bit
//
// Values are read and written as large records (korv.h), so both their
// plain and their chunked forms are understood.
//
// A failed step of a rewrite is signalled through the host's beep hook and
// the walk goes on; nothing is counted as a bind error.
#ifndef QB_BIND_REFERENCES_H
#define QB_BIND_REFERENCES_H

#include <stdint.h>

#include "korv/korv.h"
#include "osfile/osfile.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  kSummaryHeaderSize = 17,  // bytes of the summary value before its items
  kSummaryItemSize = 8,
  kSummaryMaxItems = 29,    // (255 - 17) / 8: what its length byte can hold
  kSummarySumOffset = 1,
  kSummaryCountOffset = 15
};

// What a reference event is about.
typedef enum ReferenceStep {
  // Reports.
  kReferenceRewritten = 1,       // the entry now names newName; sums before and after
  kReferencePlanned,             // PlanReferences: the entry would be rewritten
  // Failed steps: the beep.
  kReferenceNoTable,             // the file has no reference table
  kReferenceNotAnEntry,          // a table item is a record, not an entry; skipped
  kReferenceNameUnreadable,      // the entry's "NAME" cannot be read; skipped
  kReferenceNameNoMemory,        // no memory for the new name: the entry is left as it was
  kReferencePathNoMemory,        // no memory for the new path `recordKey`: that path kept
  kReferenceEntryMissing,        // the entry cannot be found again for its summary
  kReferenceSummaryUnreadable,   // no summary record [01] that can be read as one
  kReferenceRecordUnreadable,    // record `recordKey` cannot be read: not listed, not summed
  kReferenceSummaryTooLong,      // more than 29 records (`count`): summary and index kept
  kReferenceOldBucketMissing,    // the bucket of the old sum does not exist
  kReferenceIndexEntryMissing,   // the entry is not in the bucket of its old sum
  kReferenceBucketNotDeleted     // the emptied old bucket could not be deleted
} ReferenceStep;

typedef struct ReferenceEvent {
  ReferenceStep step;
  const FileSpec* file;       // the open database file, or null
  const uint8_t* referenced;  // old name of the file whose references are rewritten, or null
  const uint8_t* entryKey;    // the entry's key (a one-component key path), or null
  const uint8_t* recordKey;   // the record concerned, or null
  const uint8_t* storedName;  // Rewritten, Planned: the name the entry held
  const uint8_t* newName;     // Rewritten, Planned: the name it gets
  uint32_t oldSum;            // Rewritten: the summary's check sum before and after
  uint32_t newSum;
  uint8_t summaryWritten;     // Rewritten: the summary was written again
  uint32_t count;             // SummaryTooLong: the records the entry holds
  void* context;              // the hooks' context, for the host's record
} ReferenceEvent;

// Installed by the host. Any function may be null. The Windows program's
// beep is the simple beep; the command-line binder records each failed step.
typedef struct ReferenceHooks {
  void (*beep)(const ReferenceEvent* event);    // a failed step
  void (*report)(const ReferenceEvent* event);  // an entry rewritten or planned
  // Resizes the walk's descriptor memory for a new name or path; false when
  // there is no memory. Null: the descriptor's own (BigResizeMemory).
  bool (*resizeMemory)(BigRecord* d, uint32_t size);
  void* context;  // handed to beep and report in each event
} ReferenceHooks;

// Installs the hooks (copied); null removes them.
void SetReferenceHooks(const ReferenceHooks* hooks);

// In the file open on `root`, every entry of the reference table whose
// "NAME" names the file of `oldSpec`'s name gets `newName` (length-prefixed,
// Mac Roman): its name, the last part of its two paths, its four location
// records deleted, its summary and its place in the index refreshed.
void RewriteReferences(int16_t root, const FileSpec* oldSpec, const uint8_t* newName);

// A file that gets a new name: the FileSpec holding its old name, and the new
// name (length-prefixed, Mac Roman).
typedef struct ReferenceRename {
  const FileSpec* oldSpec;
  const uint8_t* newName;
} ReferenceRename;

// RewriteReferences for every file of `renames` in one walk of the table:
// each entry is matched against the old names in list order and rewritten
// for the first it names. The same records result as calling
// RewriteReferences for each file in list order, whose walks rewrite an
// entry only for the first old name it matches (it then holds the new one).
void RewriteAllReferences(int16_t root, const ReferenceRename* renames, int32_t count);

// Replaces everything after the last ':' of the value at `key` (at d's
// cursor) by the characters of `newName`; a value without ':' becomes the
// name. A value that cannot be read is left alone without a sound.
void ReplacePathTail(BigRecord* d, const uint8_t* key, const uint8_t* newName);

// Recomputes the summary of the entry `entryKey` (a one-component key path
// as the table walk returns it) and moves the entry to the index bucket of
// its new sum. An entry of more than 29 records keeps its summary and its
// bucket (kReferenceSummaryTooLong): its summary cannot list them all, and
// one that lists part of them, or a longer record in its place, would tell
// its readers something false or nothing at all.
void RefreshReferenceSummary(int16_t root, const uint8_t* entryKey);

// True when the two length-prefixed Mac Roman names name the same file: the
// platform's case-insensitive comparison of their ANSI forms.
uint8_t SameFileName(const uint8_t* a, const uint8_t* b);

// The walk of RewriteReferences without a change: reports kReferencePlanned
// for each entry that would be rewritten, and beeps where the rewrite would
// (a missing table, an unreadable name).
void PlanReferences(int16_t root, const FileSpec* oldSpec, const uint8_t* newName);
// PlanReferences for every file of `renames` in one walk, matched as
// RewriteAllReferences matches.
void PlanAllReferences(int16_t root, const ReferenceRename* renames, int32_t count);

// ---- Summary arithmetic ----------------------------------------------------

// The check sum and item list of an entry's records, built one record at a
// time in key order. Items past kSummaryMaxItems are counted, not kept.
typedef struct ReferenceSummary {
  uint32_t sum;
  uint32_t count;
  uint8_t items[kSummaryMaxItems * kSummaryItemSize];
} ReferenceSummary;

void SummaryStart(ReferenceSummary* summary);
// Adds the record with key `key` (a one-component key path) and its value.
void SummaryAdd(ReferenceSummary* summary, const uint8_t* key, const uint8_t* value,
                uint32_t length);
// SummaryAdd for a value known by its length and the sum of its bytes
// (SummaryByteSum), modulo 2^32.
void SummaryAddSummed(ReferenceSummary* summary, const uint8_t* key, uint32_t length, uint32_t byteSum);
uint32_t SummaryByteSum(const uint8_t* value, uint32_t length);
// A record's tag: its key component when that is 4 bytes long, else the
// component's first byte (0 for an empty one) as a 32-bit number.
uint32_t ReferenceTag(const uint8_t* key);
// Writes the summary value into out (256 bytes, length-prefixed) from the
// value as read (`old`, length-prefixed, 256 bytes; offsets it lacks count
// as 0): bytes 0 and 5..14 kept, sum, count and items set. False, with out
// untouched, when the summary holds more than kSummaryMaxItems records.
uint8_t SummaryEncode(const ReferenceSummary* summary, const uint8_t* old, uint8_t* out);
// The check sum stored in a summary value (length-prefixed); 0 where the
// value is too short to hold one.
uint32_t SummaryStoredSum(const uint8_t* summary);
// The count stored in a summary value; 0 where it is too short.
uint16_t SummaryStoredCount(const uint8_t* summary);

// Key paths of the two levels.
extern const uint8_t kReferenceTablePath[5];  // 04 01 20 01 05
extern const uint8_t kReferenceIndexPath[5];  // 04 01 20 01 01

#ifdef __cplusplus
}
#endif

#endif
