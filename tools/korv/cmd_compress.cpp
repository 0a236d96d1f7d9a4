// korv compress FILE: the used blocks moved down into the free ones and the
// file cut behind them; prints the block count before and after.
#include <stdio.h>

#include "tools/korv/korv_tool.h"

int RunCompress(int argc, char** argv) {
  if (!SingleFileOperand(argc, argv)) return CommandUsage("compress");
  const char* path = argv[0];
  Database db;
  if (int code = OpenDatabase(path, true, &db)) return code;
  int32_t before = FileBlocks(&db.file);
  BeginProgressBar("compressing", before);
  int16_t result = LocalCompress(db.id);
  EndProgressBar();
  int32_t after = FileBlocks(&db.file);
  printf("blocks before: %ld\nblocks after: %ld\n", (long)before, (long)after);
  if (result == kKorvDamaged) {
    ToolError("%s: damage found in the free chain or in a block to be moved (result 2); "
              "nothing was lost, the damaged part stays", path);
  } else if (result != 0) {
    ToolError("%s: %s", path, ResultText(result));
  }
  return CloseDatabase(&db, result == 0 ? kExitOK : kExitFailed);
}
