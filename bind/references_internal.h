// What the reference rewrite's files share and do not publish: the record
// keys of an entry, the fresh descriptor, the hooks' dispatch, and the
// summary refresh with its outcome.
#ifndef QB_BIND_REFERENCES_INTERNAL_H
#define QB_BIND_REFERENCES_INTERNAL_H

#include <stdint.h>
#include <string.h>

#include "bind/references.h"

// Record keys inside an entry (one-component key paths).
extern const uint8_t kSummaryKey[3];   // [01]
extern const uint8_t kNameKey[6];      // "NAME"
extern const uint8_t kFullPathKey[6];  // "FPTH"
extern const uint8_t kRelPathKey[6];   // "RPTH"
extern const uint8_t* const kLocationKeys[4];  // "Fali", "alis", "SPAT", "SRPT"

// What a record of an entry is to the rewrite, told from its key (a
// one-component key path) once, so that the walk's steps and the summary
// compare small numbers instead of keys.
enum EntryRecord : uint8_t {
  kEntryOther,
  kEntrySummary,   // [01]
  kEntryName,      // "NAME"
  kEntryFullPath,  // "FPTH"
  kEntryRelPath,   // "RPTH"
  kEntryLocation   // kEntryLocation + k: kLocationKeys[k]
};

constexpr uint32_t FourBytes(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) | (static_cast<uint32_t>(c) << 8) | d;
}

inline EntryRecord EntryRecordOf(const uint8_t* key) {
  if (key[0] == 2) return key[1] == 1 && key[2] == 0x01 ? kEntrySummary : kEntryOther;
  if (key[0] != 5 || key[1] != 4) return kEntryOther;
  switch (FourBytes(key[2], key[3], key[4], key[5])) {
    case FourBytes('N', 'A', 'M', 'E'): return kEntryName;
    case FourBytes('F', 'P', 'T', 'H'): return kEntryFullPath;
    case FourBytes('R', 'P', 'T', 'H'): return kEntryRelPath;
    case FourBytes('F', 'a', 'l', 'i'): return static_cast<EntryRecord>(kEntryLocation + 0);
    case FourBytes('a', 'l', 'i', 's'): return static_cast<EntryRecord>(kEntryLocation + 1);
    case FourBytes('S', 'P', 'A', 'T'): return static_cast<EntryRecord>(kEntryLocation + 2);
    case FourBytes('S', 'R', 'P', 'T'): return static_cast<EntryRecord>(kEntryLocation + 3);
    default: return kEntryOther;
  }
}

// Where events of one walk come from.
struct ReferenceContext {
  int16_t root;                // the open file's root cursor
  const uint8_t* referenced;   // old name of the renamed file, or null
};

// A descriptor as every walk prepares it: all zero except memory kind 2 and
// the look-up, always-chunk and exact-size flags.
void PrepareDescriptor(BigRecord* d);
// Frees the descriptor's memory, if it has any.
void ReleaseDescriptor(BigRecord* d);

// A name (length-prefixed, Mac Roman) prepared for many comparisons:
// SamePreparedName(a, b) answers SameFileName(a->name, b->name), for plain
// ASCII names on POSIX from their folded forms, which a walk compares with
// every renamed file's: most are told apart by their hashes alone. `name`
// must stay as it is while the prepared name is in use.
struct PreparedName {
  const uint8_t* name;
  uint8_t folded;     // text holds the folded name
  uint32_t hash;      // of text, when folded
  uint8_t text[256];  // length-prefixed
};
void PrepareFileName(const uint8_t* name, PreparedName* out);
inline uint8_t SamePreparedName(const PreparedName* a, const PreparedName* b) {
  if (a->folded && b->folded) {
    return a->hash == b->hash && a->text[0] == b->text[0] && memcmp(a->text + 1, b->text + 1, a->text[0]) == 0;
  }
  return SameFileName(a->name, b->name);
}

// An event with the file and the referenced name filled in from `context`,
// handed to the beep hook or the report hook.
ReferenceEvent MakeReferenceEvent(ReferenceStep step, const ReferenceContext& context,
                                  const uint8_t* entryKey, const uint8_t* recordKey);
void ReferenceBeep(const ReferenceEvent& event);
void ReferenceReport(const ReferenceEvent& event);


struct SummaryOutcome {
  bool written;     // the summary record was written again
  uint32_t oldSum;  // the sum the summary held, and the sum of the entry now
  uint32_t newSum;
};

// A walk's cursor for the reference index, kept over its refreshes: placed
// inside the index on first use (placed), from then on the buckets are
// found from it. cursor 0: none, the buckets are found from the root.
struct ReferenceIndexCursor {
  int16_t cursor;
  bool placed;
};

// The values a rewrite of an entry has just written whole (LocalBigPut
// answered 1), by record key, so that its summary sums them without reading
// them back: nothing written to the entry since changes them.
struct WrittenValue {
  EntryRecord record;  // kEntryName, kEntryFullPath or kEntryRelPath
  uint32_t length;
  uint32_t byteSum;  // SummaryByteSum of the value
};
struct WrittenValues {
  WrittenValue values[3];  // "NAME", "FPTH", "RPTH"
  int count;
};

// What a walk's steps through an entry showed of its records before the
// rewrite changed any, so that the summary is made from it instead of a
// second walk: the summary record, then every record after it in key order
// (those are the ones the summary lists) with its length and byte sum, and
// what the rewrite did to them since (`gone`: deleted).
enum { kSeenMaxRecords = kSummaryMaxItems + 1 };
struct SeenRecord {
  uint8_t key[65];   // one-component key path
  EntryRecord record;  // EntryRecordOf(key)
  uint32_t length;
  uint32_t byteSum;  // SummaryByteSum of the value
  bool summed;       // length and byteSum hold the value (false: a chunked value left unread)
  bool gone;
};
struct SeenEntry {
  // Cleared by whatever makes the records below no longer what the entry
  // holds: more records than kept, a write or delete that did not succeed,
  // a summary that is no record of at most 255 bytes.
  bool usable;
  bool complete;       // the steps reached the entry's end
  bool summaryFound;   // [01] was seen: from then on records are listed
  uint8_t summary[256];  // its value, length-prefixed, zero after it
  uint8_t locations;   // bit k: the entry holds kLocationKeys[k]
  int count;
  SeenRecord records[kSeenMaxRecords];
};

// RefreshReferenceSummary, with the events of `context` and its outcome.
// `inside` is a cursor whose level is the entry (a walk's entry cursor),
// copied instead of finding the entry from the root; 0: none. `index`, or
// null, is the walk's index cursor; `written`, or null, what the rewrite
// wrote; `seen`, or null, what the walk saw of the entry before the rewrite
// (used when usable and complete, with `inside` set).
SummaryOutcome RefreshSummary(const ReferenceContext& context, const uint8_t* entryKey, int16_t inside,
                              ReferenceIndexCursor* index, const WrittenValues* written,
                              const SeenEntry* seen);

#endif
