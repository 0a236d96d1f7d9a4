// korv put FILE PATH VALUE: stores a record (counted form, so up to what one
// block holds), making missing sub-levels; korv put FILE PATH/ makes an
// empty sub-level in place of what is there.
#include <string>

#include "tools/korv/record_access.h"

int RunPut(int argc, char** argv) {
  if (argc < 2 || argc > 3) return CommandUsage("put");
  KeyPath path;
  ByteString value;
  std::string error;
  if (!ParseKeyPath(argv[1], &path, &error)) {
    ToolError("%s: %s", argv[1], error.c_str());
    return kExitBadInput;
  }
  if (path.subLevel != (argc == 2)) return CommandUsage("put");
  if ((argc == 3 && !ParseValue(argv[2], &value, &error)) || !CheckPut(path, value, &error)) {
    ToolError("%s", error.c_str());
    return kExitBadInput;
  }
  Database db;
  int code = OpenDatabase(argv[0], true, &db);
  if (code != kExitOK) return code;
  if (!WriteItemAt(&db, path, value, false, &error)) {
    ToolError("%s", error.c_str());
    code = kExitBadInput;
  }
  return CloseDatabase(&db, code);
}
