// The korv tool's command table and the services its commands share:
// starting and stopping the engine, naming files, reporting results.
//
// A command is a row of kCommands (main.cpp): its name, its argument
// synopsis, a one-line summary and the function that runs it. A command
// gets its own arguments (without the command name) and answers an exit
// code: kExitOK; kExitNotFound when get or del finds nothing (kExitFailed,
// the same number, when create or info fails); kExitBadInput after one
// line naming the problem, nothing written (kExitUsage after its usage);
// kExitFatal after a fatal engine error, after which nothing is written.
#ifndef QB_TOOLS_KORV_KORV_TOOL_H
#define QB_TOOLS_KORV_KORV_TOOL_H

#include <stdint.h>

#include <string>
#include <vector>

#include "korv/korv.h"

enum {
  kExitOK = 0,
  kExitFailed = 1,
  kExitNotFound = 1,
  kExitUsage = 2,
  kExitBadInput = 2,
  kExitFatal = 3
};

typedef struct ToolCommand {
  const char* name;
  const char* synopsis;  // arguments after the name, for usage lines
  const char* summary;
  int (*run)(int argc, char** argv);
} ToolCommand;

int RunCreate(int argc, char** argv);
int RunInfo(int argc, char** argv);
int RunGet(int argc, char** argv);
int RunPut(int argc, char** argv);
int RunDel(int argc, char** argv);
int RunDump(int argc, char** argv);
int RunLoad(int argc, char** argv);
int RunStat(int argc, char** argv);
int RunBatch(int argc, char** argv);
int RunCheck(int argc, char** argv);
int RunVerify(int argc, char** argv);
int RunCompress(int argc, char** argv);
int RunDeepCheck(int argc, char** argv);
int RunCopy(int argc, char** argv);
int RunIncSerial(int argc, char** argv);
int RunRecover(int argc, char** argv);

// Whether a command's arguments are one file and nothing else (no option).
bool SingleFileOperand(int argc, char** argv);

// Prints "usage: korv <name> <synopsis>" for the command on stderr; answers kExitUsage.
int CommandUsage(const char* name);

// The cache size the settings hook answers (--cache-kb); 0 keeps the
// engine's own answer.
void SetCacheKilobytes(uint16_t kilobytes);

// Starts the file layer, the cache and the engine as the application does;
// false (with a message) when a stage fails. The fatal hook only records.
bool StartEngine(void);
// Disposes the engine. The exit code to use: `code`, or kExitFatal with a
// message when a fatal engine error was reported.
int StopEngine(int code);

// A database file opened for one command, with the engine started.
typedef struct Database {
  FileSpec spec;
  FileRec file;
  int16_t id;
} Database;
// Starts the engine and opens the file, read/write when `writable`, else
// read-only. kExitOK, or kExitBadInput after a message (the engine stopped).
int OpenDatabase(const char* path, bool writable, Database* db);
// Closes the file and stops the engine; answers `code`, or kExitFatal.
int CloseDatabase(Database* db, int code);

// Fills spec from a path given on the command line; false with a message
// when the path cannot be named by a FileSpec.
bool SpecFromPath(const char* path, FileSpec* spec);

// KorvResultText with the code in brackets: "not a database file ... (result -1)".
const char* ResultText(int16_t result);

// Standard input as lines without their line ends ("\r\n" too).
std::vector<std::string> ReadInputLines(void);
// The next line of standard input, the same way; false at its end.
bool ReadInputLine(std::string* line);

// The last block number of an open file (block 1's count), 0 after a fatal error.
int32_t FileBlocks(FileRec* file);

// A progress bar on standard error for a long command on a file of `blocks`
// blocks: drawn only when standard error is a terminal and the file is large.
// While it is up, the engine's progress hooks feed it; ShowProgress feeds it
// from the command itself. EndProgressBar clears its line.
void BeginProgressBar(const char* label, int32_t blocks);
// Whether standard error is a terminal (where a progress bar can show).
bool StderrIsTerminal(void);
void ShowProgress(int32_t done, int32_t total);
void EndProgressBar(void);

// Writes "korv: " and the message to stderr.
void ToolError(const char* format, ...);

#endif
