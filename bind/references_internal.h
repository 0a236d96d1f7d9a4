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

// Whether two length-prefixed keys are the same bytes.
inline bool SameKey(const uint8_t* a, const uint8_t* b) { return a[0] == b[0] && memcmp(a + 1, b + 1, a[0]) == 0; }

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
// ASCII names on POSIX from their folded forms. `name` must stay as it is
// while the prepared name is in use.
struct PreparedName {
  const uint8_t* name;
  uint8_t folded;     // text holds the folded name
  uint8_t text[256];  // length-prefixed
};
void PrepareFileName(const uint8_t* name, PreparedName* out);
uint8_t SamePreparedName(const PreparedName* a, const PreparedName* b);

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
  const uint8_t* key;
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
