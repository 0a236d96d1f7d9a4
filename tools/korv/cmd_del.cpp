// korv del FILE PATH: deletes a record or a whole sub-level; exit 1 when
// there is none.
#include <string>

#include "tools/korv/record_access.h"

int RunDel(int argc, char** argv) {
  if (argc != 2) return CommandUsage("del");
  KeyPath path;
  std::string error;
  bool parsed = ParseKeyPath(argv[1], &path, &error);
  path.subLevel = false;
  if (!parsed || !CheckKeyPath(path, false, &error)) {
    ToolError("%s: %s", argv[1], error.c_str());
    return kExitBadInput;
  }
  Database db;
  int code = OpenDatabase(argv[0], true, &db);
  if (code != kExitOK) return code;
  if (!DeleteItemAt(&db, path) && FatalErrorNumber() == 0) {
    ToolError("%s: not found", FormatKeyPath(path).c_str());
    code = kExitNotFound;
  }
  return CloseDatabase(&db, code);
}
