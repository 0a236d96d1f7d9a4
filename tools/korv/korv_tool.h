// The korv tool's command table and the services its commands share:
// starting and stopping the engine, naming files, reporting results.
//
// A command is a row of kCommands (main.cpp): its name, its argument
// synopsis, a one-line summary and the function that runs it. A command
// gets its own arguments (without the command name) and answers an exit
// code: kExitOK, kExitFailed, or kExitUsage after printing its usage.
#ifndef QB_TOOLS_KORV_KORV_TOOL_H
#define QB_TOOLS_KORV_KORV_TOOL_H

#include <stdint.h>

#include "korv/korv.h"

enum { kExitOK = 0, kExitFailed = 1, kExitUsage = 2 };

typedef struct ToolCommand {
  const char* name;
  const char* synopsis;  // arguments after the name, for usage lines
  const char* summary;
  int (*run)(int argc, char** argv);
} ToolCommand;

int RunCreate(int argc, char** argv);
int RunInfo(int argc, char** argv);

// Prints "usage: korv <name> <synopsis>" for the command on stderr; answers kExitUsage.
int CommandUsage(const char* name);

// Starts the file layer, the cache and the engine as the application does;
// false (with a message) when a stage fails. The fatal hook only records.
bool StartEngine(void);
// Disposes the engine. The exit code to use: `code`, or kExitFailed with a
// message when a fatal engine error was reported.
int StopEngine(int code);

// Fills spec from a path given on the command line; false with a message
// when the path cannot be named by a FileSpec.
bool SpecFromPath(const char* path, FileSpec* spec);

// "not a database (result -1)" and the like, for messages.
const char* ResultText(int16_t result);

// Writes "korv: " and the message to stderr.
void ToolError(const char* format, ...);

#endif
