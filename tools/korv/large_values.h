// Values of any length by the tool's key paths: the engine's large records
// (LocalBigGet, LocalBigPut) with the descriptor a fresh one has: look-up,
// always-chunk and exact size set. A sub-level counts as one large value
// when it holds the chunked form with its total record and no header.
#ifndef QB_TOOLS_KORV_LARGE_VALUES_H
#define QB_TOOLS_KORV_LARGE_VALUES_H

#include <string>

#include "tools/korv/record_access.h"

// The value at path: a record's bytes or a chunked value (kItemIsRecord),
// another sub-level (kItemIsSubLevel), or nothing.
ItemFound ReadValueAt(Database* db, const KeyPath& path, ByteString* value);

// The chunked value held by the sub-level cursor has just delivered; false
// when the sub-level holds something else.
bool ReadChunkedValue(int16_t cursor, ByteString* value);

// Checks path and value for a large put; false with the reason, nothing read.
bool CheckValuePut(const KeyPath& path, const ByteString& value, bool plain, std::string* error);

// Stores value under path in chunks, or with plain as one record when it is
// short enough (at most 366 bytes); missing sub-levels are made. false with
// the reason in *error, nothing written.
bool WriteValueAt(Database* db, const KeyPath& path, const ByteString& value, bool plain,
                  std::string* error);

#endif
