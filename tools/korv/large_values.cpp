// Large values by the tool's key paths, through LocalBigGet and LocalBigPut.
#include "tools/korv/large_values.h"

#include <string.h>

#include "cache/movable_memory.h"

namespace {

BigRecord FreshDescriptor(int16_t cursor, uint8_t* key) {
  BigRecord d;
  BigFreshDescriptor(&d, cursor, key);
  return d;
}

// Reads with d; true (value filled) only for a chunked value with its total.
bool ReadChunked(BigRecord* d, ByteString* value) {
  // A successful LocalBigGet is not enough: without totalFound the data is not taken as a chunked
  // value, and ReadValueAt falls back to ReadItemAt.
  bool chunked = LocalBigGet(d) && d->totalFound;
  if (chunked) {
    value->assign((size_t)d->length, 0);
    if (d->length > 0) {
      memcpy(value->data(), BigLockMemory(d), (size_t)d->length);
      BigUnlockMemory(d);
    }
  }
  // Reached whether or not the read succeeded, so callers never have to release the descriptor's
  // memory.
  BigFreeMemory(d);
  return chunked;
}

// Serial key component length for chunk n (1-based).
size_t SerialLength(size_t chunks) {
  // The limits are those of 7, 14 and 21 bits: chunk 127 takes one byte, 128 two, 16384 three.
  if (chunks <= 127) return 1;
  if (chunks <= 16383) return 2;
  if (chunks < ((size_t)1 << 21)) return 3;
  return 4;
}

}  // namespace

ItemFound ReadValueAt(Database* db, const KeyPath& path, ByteString* value) {
  if (!IsVersionKey(path)) {
    ByteString key = EncodeKeyPath(path);
    BigRecord d = FreshDescriptor(db->id, key.data());
    if (ReadChunked(&d, value)) return kItemIsRecord;
  }
  return ReadItemAt(db, path, value);  // a record, another sub-level, or nothing
}

bool ReadChunkedValue(int16_t cursor, ByteString* value) {
  int16_t probe = 0;
  // The header look-up runs on a second cursor, which is released before either result is
  // returned.
  LocalGetNewId(&probe);
  if (probe == 0) return false;
  LocalSetPtr(cursor, probe);
  const uint8_t header[] = {0x02, 0x01, 0x00};
  bool hasHeader = LocalGet(probe, header, nullptr, nullptr) != 0;
  LocalFreeId(probe);
  if (hasHeader) return false;  // a dump line could not carry it
  uint8_t anyKey[] = {0x02, 0x01, 0x00};  // not looked up: the cursor stands on the sub-level
  BigRecord d = FreshDescriptor(cursor, anyKey);
  // With look-up off, LocalBigGet works from the cursor's position and anyKey only fills the
  // descriptor.
  d.lookUp = 0;
  return ReadChunked(&d, value);
}

bool CheckValuePut(const KeyPath& path, const ByteString& value, bool plain, std::string* error) {
  if (IsVersionKey(path) || path.subLevel) return CheckPut(path, value, error);
  if (value.size() > kMovableMaxSize) {
    *error = "a value of " + std::to_string(value.size()) + " bytes is too long (at most " +
             std::to_string((uint32_t)kMovableMaxSize) + ")";
    return false;
  }
  // Only a plain value of up to 366 bytes stops here; one of 367 goes on to the chunk checks even
  // with plain set.
  if (plain && value.size() <= 366) return CheckPut(path, value, error);
  // The chunked form: the key is a sub-level with the chunks' serial keys in it.
  KeyPath level = path;
  level.subLevel = true;
  // Tested ahead of CheckKeyPath so that a 63-byte last component, valid for a record, gets a
  // message explaining the chunked form.
  if (!path.components.empty() && path.components.back().size() > 62) {
    *error = "the last component is " + std::to_string(path.components.back().size()) +
             " bytes long: a value in chunks is a sub-level, whose key has at most 62 bytes" +
             (value.size() <= 366 ? " (--plain stores it as one record)" : "");
    return false;
  }
  if (!CheckKeyPath(level, false, error)) return false;
  size_t length = 0;
  for (const ByteString& c : path.components) length += c.size() + 1;
  // Rounds the chunk count up, at 300 bytes a chunk: 38099 bytes give 127 and a one-byte serial,
  // 38100 give 128 and two bytes.
  size_t serial = SerialLength(value.size() / 300 + 1);
  // length already counts a prefix byte per component; the 1 is the serial component's own prefix.
  // With a one-byte serial, a path of 125 just fits (125 + 1 + 1 = 127).
  if (length + 1 + serial > 127) {
    *error = "the key path is " + std::to_string(length) + " bytes long (at most " +
             std::to_string(126 - serial) + " for a value in chunks)";
    return false;
  }
  return true;
}

bool WriteValueAt(Database* db, const KeyPath& path, const ByteString& value, bool plain,
                  std::string* error) {
  if (IsVersionKey(path) || path.subLevel) return WriteItemAt(db, path, value, false, error);
  if (!CheckValuePut(path, value, plain, error) || !CheckEnclosingLevels(db, path, error)) return false;
  ByteString key = EncodeKeyPath(path);
  BigRecord d = FreshDescriptor(db->id, key.data());
  d.alwaysChunk = plain ? 0 : 1;
  d.memory = MovableAlloc((uint32_t)value.size());
  if (!d.memory) {
    *error = "no memory for a value of " + std::to_string(value.size()) + " bytes";
    return false;
  }
  if (!value.empty()) {
    memcpy(BigLockMemory(&d), value.data(), value.size());
    BigUnlockMemory(&d);
  }
  d.length = (int32_t)value.size();
  bool written = LocalBigPut(&d) != 0;
  BigFreeMemory(&d);
  ByteString stored;
  // The value is read back and compared, so a put that reports success but stores something else
  // still fails. After a fatal error the engine is not read again and the result is true;
  // StopEngine then supplies kExitFatal.
  if (FatalErrorNumber() == 0 &&
      (!written || ReadValueAt(db, path, &stored) != kItemIsRecord || stored != value)) {
    *error = "the engine refused to store " + FormatKeyPath(path);
    return false;
  }
  return true;
}
