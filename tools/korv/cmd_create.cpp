// korv create [--force] FILE: a new format-3 database, written out whole.
#include <string.h>

#include "tools/korv/korv_tool.h"

int RunCreate(int argc, char** argv) {
  bool force = false;
  const char* path = nullptr;
  for (int i = 0; i < argc; i++) {
    if (strcmp(argv[i], "--force") == 0) {
      force = true;
    } else if (argv[i][0] == '-' && argv[i][1] != 0) {
      ToolError("create: unknown option '%s'", argv[i]);
      return CommandUsage("create");
    } else if (path) {
      return CommandUsage("create");
    } else {
      path = argv[i];
    }
  }
  if (!path) return CommandUsage("create");

  FileSpec spec;
  if (!SpecFromPath(path, &spec)) return kExitFailed;
  if (!force && OSExists(&spec)) {
    ToolError("%s: already exists (--force replaces it)", path);
    return kExitFailed;
  }
  if (!StartEngine()) return kExitFailed;
  int16_t id = 0;
  LocalGetNewId(&id);
  FileRec file;
  memset(&file, 0, sizeof file);
  int16_t result = LocalCreate(id, &spec, &file);
  int code = kExitOK;
  if (result != 0) {
    ToolError("%s: %s", path, ResultText(result));
    code = kExitFailed;
  }
  LocalFreeId(id);  // closes the file: blocks 1 and 2 reach the disk
  return StopEngine(code);
}
