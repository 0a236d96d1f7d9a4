// korv verify [--compress] FILE: without --compress, the engine's check of
// the file's length and leaf chain on disk and the deep check of the whole
// tree, on the file opened read-only: nothing changes, and every problem the
// deep check finds is listed. --compress is the engine's verification as it
// stands: the check, then a compression of the writable file.
#include <stdio.h>
#include <string.h>

#include "korv/tree/tree.h"
#include "tools/korv/korv_tool.h"

namespace {

void PrintProblem(void*, int32_t block, const char* what) {
  if (block != 0) printf("block %ld: %s\n", (long)block, what);
  else printf("file: %s\n", what);
}
void Progress(void*, int32_t done, int32_t total) { ShowProgress(done, total); }

// The deep check's problems, listed; 0 when sound.
int32_t DeepProblems(Database* db) {
  if (Format3SeenAsFormat2(&db->file)) {
    PrintProblem(nullptr, 0, "blocks 1 and 2 are not those of a database, yet the file begins with "
                             "the preamble of one; nothing more can be read");
    return 1;
  }
  BeginProgressBar("checking", FileBlocks(&db->file));
  TreeCheckReport report = {&PrintProblem, &Progress, nullptr};
  int32_t problems = TreeCheckFully(&db->file, &report);
  EndProgressBar();
  return problems;
}

}  // namespace

int RunVerify(int argc, char** argv) {
  bool compress = false;
  const char* path = nullptr;
  for (int i = 0; i < argc; i++) {
    if (strcmp(argv[i], "--compress") == 0) {
      compress = true;
    } else if (strcmp(argv[i], "--read-only") == 0) {
      // What verify does without --compress; kept for scripts that ask for it.
    } else if ((argv[i][0] == '-' && argv[i][1] != 0) || path) {
      return CommandUsage("verify");
    } else {
      path = argv[i];
    }
  }
  if (!path) return CommandUsage("verify");
  Database db;
  if (int code = OpenDatabase(path, compress, &db)) return code;
  int32_t before = FileBlocks(&db.file);
  BeginProgressBar("verifying", before);
  int16_t result = LocalVerify(db.id);
  EndProgressBar();
  int32_t problems = 0;
  if (!compress && FatalErrorNumber() == 0) problems = DeepProblems(&db);
  int32_t after = FileBlocks(&db.file);
  if (result == 0 && problems != 0) {
    printf("%s: damage found by the deep check (%ld problem%s)\n", path, (long)problems,
           problems == 1 ? "" : "s");
  } else if (result == 0 && after != before) {
    printf("%s: sound; compressed from %ld to %ld blocks\n", path, (long)before, (long)after);
  } else if (result == 0) {
    printf("%s: sound\n", path);
  } else if (result == kKorvDamaged) {
    printf("%s: damage found (result 2)\n", path);
  } else {
    printf("%s: %s\n", path, ResultText(result));
  }
  return CloseDatabase(&db, result == 0 && problems == 0 ? kExitOK : kExitFailed);
}
