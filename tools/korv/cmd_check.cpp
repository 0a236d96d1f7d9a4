// korv check FILE: which product edition a file belongs to, read without
// opening it for work (shared read-only, through the format-2 view of its
// preamble): the check's result code and the version text.
#include <stdio.h>

#include "tools/korv/key_notation.h"
#include "tools/korv/korv_tool.h"

int RunCheck(int argc, char** argv) {
  if (!SingleFileOperand(argc, argv)) return CommandUsage("check");
  const char* path = argv[0];
  FileSpec spec;
  if (!SpecFromPath(path, &spec)) return kExitBadInput;
  if (!StartEngine()) return kExitFailed;
  uint8_t text[256];
  int16_t result = LocalKVCheck(&spec, text);
  printf("result: %d\n", result);
  printf("version: %s\n", FormatValue(ByteString(text + 1, text + 1 + text[0])).c_str());
  if (result != 0) ToolError("%s: %s", path, ResultText(result));
  return StopEngine(result == 0 ? kExitOK : kExitFailed);
}
