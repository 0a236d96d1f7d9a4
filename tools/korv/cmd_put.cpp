// korv put [--plain] FILE PATH VALUE: stores a value of any length in chunks
// (a large record), or with --plain as one record when it has at most 366
// bytes, making missing sub-levels; korv put FILE PATH/ makes an empty
// sub-level in place of what is there.
#include <string.h>

#include <string>

#include "tools/korv/large_values.h"

int RunPut(int argc, char** argv) {
  bool plain = false;
  if (argc > 0 && strcmp(argv[0], "--plain") == 0) {
    plain = true;
    --argc;
    ++argv;
  }
  if (argc < 2 || argc > 3) return CommandUsage("put");
  KeyPath path;
  ByteString value;
  std::string error;
  if (!ParseKeyPath(argv[1], &path, &error)) {
    ToolError("%s: %s", argv[1], error.c_str());
    return kExitBadInput;
  }
  if (path.subLevel != (argc == 2)) return CommandUsage("put");
  if ((argc == 3 && !ParseValue(argv[2], &value, &error)) ||
      !CheckValuePut(path, value, plain, &error)) {
    ToolError("%s", error.c_str());
    return kExitBadInput;
  }
  Database db;
  int code = OpenDatabase(argv[0], true, &db);
  if (code != kExitOK) return code;
  if (!WriteValueAt(&db, path, value, plain, &error)) {
    ToolError("%s", error.c_str());
    code = kExitBadInput;
  }
  return CloseDatabase(&db, code);
}
