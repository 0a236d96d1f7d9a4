// korv deep-check FILE: the deep structural check of the whole file, opened
// read-only; one line per problem with the block it lies in, then a count.
#include <stdio.h>

#include "korv/tree.h"
#include "tools/korv/korv_tool.h"

namespace {
void PrintProblem(void*, int32_t block, const char* what) {
  if (block != 0) printf("block %ld: %s\n", (long)block, what);
  else printf("file: %s\n", what);
}
void Progress(void*, int32_t done, int32_t total) { ShowProgress(done, total); }
}  // namespace

int RunDeepCheck(int argc, char** argv) {
  if (argc != 1 || (argv[0][0] == '-' && argv[0][1] != 0)) return CommandUsage("deep-check");
  const char* path = argv[0];
  Database db;
  if (int code = OpenDatabase(path, false, &db)) return code;
  int32_t problems = 0;
  if (Format3SeenAsFormat2(&db.file)) {
    PrintProblem(nullptr, 0, "blocks 1 and 2 are not those of a database, yet the file begins with "
                             "the preamble of one; nothing more can be read");
    problems = 1;
  } else {
    BeginProgressBar("checking", FileBlocks(&db.file));
    TreeCheckReport report = {&PrintProblem, &Progress, nullptr};
    problems = TreeCheckFully(&db.file, &report);
    EndProgressBar();
  }
  if (problems == 0) printf("%s: sound\n", path);
  else printf("%s: %ld problem%s\n", path, (long)problems, problems == 1 ? "" : "s");
  return CloseDatabase(&db, problems == 0 ? kExitOK : kExitFailed);
}
