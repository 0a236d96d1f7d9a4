// korv info FILE: opens a database read-only (format 3, or format 2 through
// the fallback) and prints one "name: value" line per property.
#include <stdio.h>
#include <string.h>

#include "cache/cache.h"
#include "tools/korv/korv_tool.h"

// Reads the properties from the file's length, the cache flags and blocks 1 and 2, walking no
// chain, so it says nothing of the tree's soundness. Once the engine has started, failures only
// set the code, so each path still frees the identifier and stops the engine.
int RunInfo(int argc, char** argv) {
  if (!SingleFileOperand(argc, argv)) return CommandUsage("info");
  const char* path = argv[0];
  FileSpec spec;
  if (!SpecFromPath(path, &spec)) return kExitFailed;
  if (!StartEngine()) return kExitFailed;

  int16_t id = 0;
  LocalGetNewId(&id);
  FileRec file;
  memset(&file, 0, sizeof file);
  int16_t result = LocalOpen(id, &spec, &file, 1);
  int code = kExitOK;
  if (result != 0) {
    ToolError("%s: %s", path, ResultText(result));
    code = kExitFailed;
  } else {
    uint32_t size = 0;
    OSErr sizeResult = OSGetEOF(file.cache.handle, &size);
    // Both blocks are fetched before the first line is printed, so a failure leaves no partial
    // list.
    BlockBuffer* root = GetBlock(&file.cache, 1);
    BlockBuffer* leaf = root ? GetBlock(&file.cache, 2) : nullptr;
    if (!root || !leaf || sizeResult != 0) {
      if (sizeResult != 0) ToolError("%s: %s", path, ResultText(sizeResult));
      code = kExitFailed;
    } else {
      printf("format: %d\n", (file.cache.flags & kFileFormat2) ? 2 : 3);
      printf("version: %c\n", leaf->data[7]);
      // Block 1 has no siblings: its nextBlock holds the file's block count and its prevBlock the
      // first free block, 0 when none is free.
      printf("blocks: %ld\n", (long)root->nextBlock);
      printf("free-head: %ld\n", (long)root->prevBlock);
      printf("root-level: %d\n", root->level);
      printf("size: %lu\n", (unsigned long)size);
    }
  }
  LocalFreeId(id);
  return StopEngine(code);
}
