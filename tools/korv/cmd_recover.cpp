// korv recover FILE: rolls back a change to the file that was cut short (a
// crash, a killed process, a fatal error), from the journal beside it.
#include <stdio.h>

#include "tools/korv/korv_tool.h"

int RunRecover(int argc, char** argv) {
  if (argc != 1) return CommandUsage("recover");
  FileSpec spec;
  if (!SpecFromPath(argv[0], &spec)) return kExitBadInput;
  if (!StartEngine()) return kExitBadInput;
  OSErr result = RecoverJournal(&spec);
  switch (result) {
    case 0:
      printf("%s: nothing to recover\n", argv[0]);
      break;
    case 1:
      printf("%s: rolled back a change that was cut short; the file is as it was at its last commit\n",
             argv[0]);
      break;
    case 2:
      printf("%s: removed a journal that held nothing to roll back\n", argv[0]);
      break;
    default:
      ToolError("%s: cannot be rolled back now (%s)", argv[0], ResultText(result));
      return StopEngine(kExitFailed);
  }
  return StopEngine(kExitOK);
}
