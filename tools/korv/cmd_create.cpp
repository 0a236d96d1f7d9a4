// korv create [--force] FILE: a new format-3 database, written out whole.
#include <string.h>
#ifndef QB_WIN32
#include <sys/stat.h>
#endif

#include "tools/korv/korv_tool.h"

namespace {

// Whether the create would replace a file: on POSIX only one of exactly that
// name (the file layer creates the name given), on Windows one the system
// finds under it.
bool NameTaken(const char* path, FileSpec* spec) {
#ifdef QB_WIN32
  (void)path;
  return OSExists(spec) != 0;
#else
  (void)spec;
  struct stat st;
  return lstat(path, &st) == 0;
#endif
}

}  // namespace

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
  if (!force && NameTaken(path, &spec)) {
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
  if (result == kKorvNotDatabase) {
    ToolError("%s: no memory to create the file (result %d)", path, result);
    code = kExitFailed;
  } else if (result != 0) {
    ToolError("%s: %s", path, ResultText(result));
    code = kExitFailed;
  }
  LocalFreeId(id);  // closes the file: blocks 1 and 2 reach the disk
  return StopEngine(code);
}
