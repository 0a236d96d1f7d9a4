// korv incserial FILE PATH [N]: advances the serial number kept in the record
// at PATH (one serial key component, the prefix-length form of chunk keys)
// by N (1 to 255, default 1), stores it and prints it in hex. A missing
// record counts from 0, so the first number is 0x01.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tools/korv/record_access.h"

namespace {

enum { kLongestSerial = 8 };

// Whether bytes are one serial key component: as many leading one bits in
// the first byte as bytes follow it.
bool IsSerial(const ByteString& bytes) {
  if (bytes.empty() || bytes.size() > kLongestSerial) return false;
  size_t ones = 0;
  while (ones < 8 && (bytes[0] & (0x80 >> ones))) ++ones;
  return ones == bytes.size() - 1;
}

}  // namespace

int RunIncSerial(int argc, char** argv) {
  if (argc != 2 && argc != 3) return CommandUsage("incserial");
  KeyPath path;
  std::string error;
  bool parsed = ParseKeyPath(argv[1], &path, &error);
  if (parsed && path.subLevel) {
    parsed = false;
    error = "a serial number is a record, not a sub-level";
  }
  if (!parsed || !CheckKeyPath(path, false, &error)) {
    ToolError("%s: %s", argv[1], error.c_str());
    return kExitBadInput;
  }
  long step = 1;
  if (argc == 3) {
    char* end = nullptr;
    step = strtol(argv[2], &end, 10);
    if (!*argv[2] || *end || step < 1 || step > 255) {
      ToolError("N must be a number from 1 to 255, not '%s'", argv[2]);
      return kExitBadInput;
    }
  }
  Database db;
  int code = OpenDatabase(argv[0], true, &db);
  if (code != kExitOK) return code;
  ByteString value;
  ItemFound found = ReadItemAt(&db, path, &value);
  if (FatalErrorNumber() != 0) return CloseDatabase(&db, kExitFatal);
  if (found == kItemIsSubLevel || (found == kItemIsRecord && !IsSerial(value))) {
    ToolError("%s holds no serial number", FormatKeyPath(path).c_str());
    return CloseDatabase(&db, kExitBadInput);
  }
  uint8_t key[64] = {0};  // the serial key as a one-component path
  if (found == kItemIsRecord) {
    key[0] = (uint8_t)(value.size() + 1);
    key[1] = (uint8_t)value.size();
    memcpy(key + 2, value.data(), value.size());
  }
  LocalIncSerNum(key, (int16_t)step);
  ByteString next(key + 2, key + 2 + key[1]);
  if (!WriteItemAt(&db, path, next, false, &error)) {
    ToolError("%s", error.c_str());
    return CloseDatabase(&db, kExitBadInput);
  }
  printf("%s\n", FormatHex(next).c_str());
  return CloseDatabase(&db, code);
}
