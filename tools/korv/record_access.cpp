// Single items by the tool's key paths, through the engine's record and
// cursor calls.
#include "tools/korv/record_access.h"

#include <string.h>

namespace {

// Turns a KeyPath into the engine's counted key and sorts what lies there into missing, record or
// sub-level; the put path is built on that one read. A write passes its gates in order: path and
// size, version record, enclosing levels, then the engine call and a read-back. The functions that
// take a Database need its id open already. A fatal engine error gets no message here; StopEngine
// reports it and replaces the exit code.
enum { kRecordBuffer = 1010 };  // the most data one record holds

// Reads the version record: the item before the smallest key there can be.
ItemFound ReadVersionRecord(Database* db, ByteString* value) {
  // Counted form: the first byte counts the bytes after it, then comes each component's length and
  // its bytes. 02 01 00 is thus one component holding the byte 00.
  const uint8_t smallest[] = {0x02, 0x01, 0x00};
  uint8_t data[kRecordBuffer];
  uint16_t length = 0;
  // Called to place the cursor, so its answer is ignored: LocalPrev steps back from the key asked
  // for here, and the two calls must stay in this order.
  LocalGet(db->id, smallest, data, &length);
  uint8_t key[65];
  // key[1] is the first component's length; only 0, the empty key, is the version record.
  if (!LocalPrev(db->id, key, data, &length) || key[1] != 0) return kItemMissing;
  value->assign(data, data + length);
  return kItemIsRecord;
}

}  // namespace

ItemFound ReadItemAt(Database* db, const KeyPath& path, ByteString* value) {
  value->clear();
  if (IsVersionKey(path)) return ReadVersionRecord(db, value);
  ByteString key = EncodeKeyPath(path);
  uint8_t data[kRecordBuffer];
  uint16_t length = 0;
  if (!LocalGet(db->id, key.data(), data, &length)) return kItemMissing;
  // A sub-level is answered with no bytes and a marker in data[0]; *value then stays empty.
  if (length == 0 && data[0] == kItemSubLevel) return kItemIsSubLevel;
  value->assign(data, data + length);
  return kItemIsRecord;
}

bool CheckPut(const KeyPath& path, const ByteString& value, std::string* error) {
  if (!CheckKeyPath(path, true, error)) return false;
  if (!path.subLevel && !IsVersionKey(path) && !ValueFits(path, (uint32_t)value.size())) {
    // Counts up to the last length that fits, only for the message; it says 0 when not even one
    // byte fits.
    uint32_t most = 0;
    while (ValueFits(path, most + 1)) ++most;
    *error = "a record of " + std::to_string(value.size()) + " bytes does not fit one block under " +
             FormatKeyPath(path) + " (at most " + std::to_string(most) +
             " bytes there; longer values are stored in chunks: put without --plain, batch's bigput, "
             "a load line 'PATH := VALUE')";
    return false;
  }
  return true;
}

bool HoldsValueInChunks(Database* db, const KeyPath& path) {
  ByteString existing;
  if (ReadItemAt(db, path, &existing) != kItemIsSubLevel) return false;
  KeyPath total = path;
  total.components.push_back(ByteString(1, 0xFF));
  // Five bytes are the leading 00 and the 4-byte length; a record FF of another shape leaves this
  // an ordinary sub-level.
  return ReadItemAt(db, total, &existing) == kItemIsRecord && existing.size() == 5 && existing[0] == 0;
}

bool CheckEnclosingLevels(Database* db, const KeyPath& path, std::string* error) {
  // A record, or a value stored in chunks (whose sub-level holds only its
  // chunks: another item there would become part of the value), standing
  // where a sub-level must go refuses the put.
  ByteString existing;
  // Stops before the last component: for three components the prefixes of one and two are looked
  // at. A missing prefix passes.
  for (size_t i = 1; i < path.components.size(); ++i) {
    KeyPath prefix = Prefix(path, i);
    ItemFound found = ReadItemAt(db, prefix, &existing);
    if (found == kItemIsRecord) {
      *error = FormatKeyPath(prefix) + " is a record, not a sub-level";
      return false;
    }
    if (found == kItemIsSubLevel && HoldsValueInChunks(db, prefix)) {
      *error = FormatKeyPath(prefix) + " is a value (stored in chunks), not a sub-level";
      return false;
    }
  }
  return true;
}

bool WriteItemAt(Database* db, const KeyPath& path, const ByteString& value, bool keepExisting,
                 std::string* error) {
  if (!CheckPut(path, value, error)) return false;
  ByteString existing;
  if (IsVersionKey(path)) {
    if (ReadVersionRecord(db, &existing) == kItemIsRecord && existing == value) return true;
    *error = "the version record (key 0x) cannot be changed";
    return false;
  }
  if (!CheckEnclosingLevels(db, path, error)) return false;
  ByteString key = EncodeKeyPath(path);
  if (path.subLevel) {
    KeyPath plain = path;
    plain.subLevel = false;
    // The read needs the plain path, since subLevel marks what to make and not what is there.
    // Without keepExisting the put goes ahead over an existing sub-level.
    if (keepExisting && ReadItemAt(db, plain, &existing) == kItemIsSubLevel) return true;
    int16_t cursor = 0;
    LocalGetNewId(&cursor);
    LocalPutPtr(db->id, key.data(), cursor);
    LocalFreeId(cursor);
    if (FatalErrorNumber() == 0 && ReadItemAt(db, plain, &existing) != kItemIsSubLevel) {
      *error = "the sub-level " + FormatKeyPath(path) + " could not be made";
      return false;
    }
    return true;
  }
  // The narrowing relies on CheckPut having passed the size through ValueFits.
  uint16_t length = (uint16_t)value.size();
  LocalPut(db->id, key.data(), value.data(), &length);
  // The put's own outcome is not looked at; reading the item back decides. After a fatal error the
  // read is skipped and true returned, as StopEngine will report it.
  if (FatalErrorNumber() == 0 &&
      (ReadItemAt(db, path, &existing) != kItemIsRecord || existing != value)) {
    *error = "the engine refused to store " + FormatKeyPath(path);
    return false;
  }
  return true;
}

bool DeleteItemAt(Database* db, const KeyPath& path) {
  ByteString key = EncodeKeyPath(path);
  return LocalDelete(db->id, key.data()) != 0;
}
