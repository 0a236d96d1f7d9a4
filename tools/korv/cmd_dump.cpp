// korv dump [--raw-chunks] FILE [PATH]: every item below PATH (default: the
// whole file, the version record first) in key order, one line each:
// "PATH = VALUE" for a record, "PATH := VALUE" for a large value stored in
// chunks (korv load writes it back in chunks), "PATH/" for a sub-level,
// with full paths. --raw-chunks shows the chunk records themselves.
#include <stdio.h>
#include <string.h>

#include <string>

#include "tools/korv/large_values.h"

namespace {

void PrintRecord(const KeyPath& path, const ByteString& value) {
  printf("%s = %s\n", FormatKeyPath(path).c_str(), FormatValue(value).c_str());
}

bool gRawChunks = false;

// Prints what follows the cursor in its level, and the contents of every
// sub-level in it, one identifier per level of nesting.
void DumpLevel(int16_t cursor, const KeyPath& prefix) {
  uint8_t key[65];
  uint8_t data[1010];
  uint16_t length = 0;
  while (LocalNext(cursor, key, data, &length)) {
    KeyPath path = prefix;
    path.components.push_back(ByteString(key + 2, key + 2 + key[1]));
    ByteString value;
    if (length == 0 && data[0] == kItemSubLevel && !gRawChunks && ReadChunkedValue(cursor, &value)) {
      printf("%s := %s\n", FormatKeyPath(path).c_str(), FormatValue(value).c_str());
    } else if (length == 0 && data[0] == kItemSubLevel) {
      path.subLevel = true;
      printf("%s\n", FormatKeyPath(path).c_str());
      path.subLevel = false;
      int16_t inside = 0;
      LocalGetNewId(&inside);
      if (inside == 0) return;
      LocalSetPtr(cursor, inside);
      DumpLevel(inside, path);
      LocalFreeId(inside);
    } else {
      PrintRecord(path, ByteString(data, data + length));
    }
    if (FatalErrorNumber() != 0) return;
  }
}

}  // namespace

int RunDump(int argc, char** argv) {
  gRawChunks = argc > 0 && strcmp(argv[0], "--raw-chunks") == 0;
  if (gRawChunks) {
    --argc;
    ++argv;
  }
  if (argc < 1 || argc > 2) return CommandUsage("dump");
  KeyPath path;
  std::string error;
  if (argc == 2) {
    bool parsed = ParseKeyPath(argv[1], &path, &error);
    path.subLevel = false;
    if (!parsed || !CheckKeyPath(path, true, &error)) {
      ToolError("%s: %s", argv[1], error.c_str());
      return kExitBadInput;
    }
  }
  Database db;
  int code = OpenDatabase(argv[0], false, &db);
  if (code != kExitOK) return code;
  ByteString value;
  if (argc == 1) {
    KeyPath version;
    version.components.push_back(ByteString());
    if (ReadItemAt(&db, version, &value) == kItemIsRecord) PrintRecord(version, value);
    DumpLevel(db.id, KeyPath());  // the version record read last stands before the rest
  } else {
    ItemFound found = gRawChunks ? ReadItemAt(&db, path, &value) : ReadValueAt(&db, path, &value);
    ByteString plain;
    if (found == kItemIsRecord && ReadItemAt(&db, path, &plain) == kItemIsSubLevel) {
      printf("%s := %s\n", FormatKeyPath(path).c_str(), FormatValue(value).c_str());
    } else if (found == kItemIsRecord) {
      PrintRecord(path, value);
    } else if (found == kItemIsSubLevel) {
      int16_t inside = 0;
      LocalGetNewId(&inside);
      LocalSetPtr(db.id, inside);
      DumpLevel(inside, path);
      LocalFreeId(inside);
    } else if (FatalErrorNumber() == 0) {
      ToolError("%s: not found", FormatKeyPath(path).c_str());
      code = kExitNotFound;
    }
  }
  fflush(stdout);
  return CloseDatabase(&db, code);
}
