// korv verify [--read-only] FILE: the file's length and leaf chain checked
// on disk; a file opened writable is then compressed, as the engine's
// verification does. --read-only opens it read-only, so nothing changes.
#include <stdio.h>
#include <string.h>

#include "tools/korv/korv_tool.h"

int RunVerify(int argc, char** argv) {
  bool readOnly = false;
  const char* path = nullptr;
  for (int i = 0; i < argc; i++) {
    if (strcmp(argv[i], "--read-only") == 0) {
      readOnly = true;
    } else if ((argv[i][0] == '-' && argv[i][1] != 0) || path) {
      return CommandUsage("verify");
    } else {
      path = argv[i];
    }
  }
  if (!path) return CommandUsage("verify");
  Database db;
  if (int code = OpenDatabase(path, !readOnly, &db)) return code;
  int32_t before = FileBlocks(&db.file);
  BeginProgressBar("verifying", before);
  int16_t result = LocalVerify(db.id);
  EndProgressBar();
  int32_t after = FileBlocks(&db.file);
  if (result == 0 && after != before) {
    printf("%s: sound; compressed from %ld to %ld blocks\n", path, (long)before, (long)after);
  } else if (result == 0) {
    printf("%s: sound\n", path);
  } else if (result == kKorvDamaged) {
    printf("%s: damage found (result 2)\n", path);
  } else {
    printf("%s: %s\n", path, ResultText(result));
  }
  return CloseDatabase(&db, result == 0 ? kExitOK : kExitFailed);
}
