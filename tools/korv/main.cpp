// korv: looks at and makes database files from the command line.
//   korv create [--force] FILE   a new, empty format-3 database
//   korv info FILE               format, version, size and the root's fields
// Exit codes: 0 done, 1 failed (not a database, file error, fatal engine
// error), 2 usage error. Messages go to stderr.
#include <stdio.h>
#include <string.h>

#include "tools/korv/korv_tool.h"

namespace {

const ToolCommand kCommands[] = {
    {"create", "[--force] FILE", "create a new database file (--force replaces a file)",
     RunCreate},
    {"info", "FILE", "print the format, version, block count, free-chain head, root level "
                     "and size of a database file",
     RunInfo},
};

const ToolCommand* FindCommand(const char* name) {
  for (const ToolCommand& c : kCommands) {
    if (strcmp(c.name, name) == 0) return &c;
  }
  return nullptr;
}

void PrintHelp(FILE* out) {
  fprintf(out, "usage: korv COMMAND ARGUMENTS\n       korv --help\n\ncommands:\n");
  for (const ToolCommand& c : kCommands) {
    fprintf(out, "  %s %s\n      %s\n", c.name, c.synopsis, c.summary);
  }
}

}  // namespace

int CommandUsage(const char* name) {
  const ToolCommand* c = FindCommand(name);
  if (c) fprintf(stderr, "usage: korv %s %s\n", c->name, c->synopsis);
  return kExitUsage;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    PrintHelp(stderr);
    return kExitUsage;
  }
  if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
    PrintHelp(stdout);
    return kExitOK;
  }
  const ToolCommand* command = FindCommand(argv[1]);
  if (!command) {
    ToolError("unknown command '%s'", argv[1]);
    fprintf(stderr, "usage: korv COMMAND ARGUMENTS (korv --help lists the commands)\n");
    return kExitUsage;
  }
  return command->run(argc - 2, argv + 2);
}
