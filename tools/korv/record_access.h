// Reading and writing single items by the tool's key paths, shared by get,
// put, del, dump, load and batch: the engine's calls with the checks and
// messages a user needs around them.
#ifndef QB_TOOLS_KORV_RECORD_ACCESS_H
#define QB_TOOLS_KORV_RECORD_ACCESS_H

#include <string>

#include "tools/korv/key_notation.h"
#include "tools/korv/korv_tool.h"

enum ItemFound { kItemMissing, kItemIsRecord, kItemIsSubLevel };

// Reads the item at path (the version record for its empty key); a
// record's bytes go to *value.
ItemFound ReadItemAt(Database* db, const KeyPath& path, ByteString* value);

// Checks a path and, for a put, its value against the engine's limits;
// false with the reason in *error. Nothing is read.
bool CheckPut(const KeyPath& path, const ByteString& value, std::string* error);

// Whether the sub-level at path is a value stored in chunks (it holds the
// total record FF = 00 and a 4-byte length).
bool HoldsValueInChunks(Database* db, const KeyPath& path);

// Whether every component before the last names a sub-level or nothing;
// false with the reason in *error when one names a record or a value stored
// in chunks.
bool CheckEnclosingLevels(Database* db, const KeyPath& path, std::string* error);

// Stores value under path (counted form; missing sub-levels are made), or
// with path.subLevel makes an empty sub-level (keepExisting: an existing
// sub-level stays as it is). A version record can only be "stored" as the
// value it has. false with the reason in *error, nothing written.
bool WriteItemAt(Database* db, const KeyPath& path, const ByteString& value, bool keepExisting,
                 std::string* error);

// Deletes the record or sub-level at path; true when there was one.
bool DeleteItemAt(Database* db, const KeyPath& path);

#endif
