// korv: looks at and changes database files from the command line, as
// solution developers need: records by key path, dumps that load into
// another file, the shape of the tree, and batches for scripts.
//   korv [--cache-kb N] COMMAND ARGUMENTS    (korv --help lists the commands)
// Exit codes: 0 done, 1 not found (get, del), failed (create, info, check)
// or not sound (verify, compress, deep-check), 2 bad input or usage (one
// line names the problem; nothing is written), 3 a fatal engine error (its
// number is printed; nothing is written after it).
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "tools/common/tool_version.h"
#include "tools/korv/korv_tool.h"

namespace {

const ToolCommand kCommands[] = {
    {"create", "[--force] FILE", "create a new database file (--force replaces a file)",
     RunCreate},
    {"info", "FILE", "print the format, version, block count, free-chain head, root level "
                     "and size of a database file",
     RunInfo},
    {"get", "[--hex | --raw] FILE PATH",
     "print the value at PATH, of any length (text when printable, else hex; --raw: the "
     "bytes), '/' for a sub-level; exit 1 when not found",
     RunGet},
    {"put", "[--plain] FILE PATH VALUE | FILE PATH/",
     "store a value of any length as a large record, in chunks (--plain: as one record when it "
     "has at most 366 bytes), making missing sub-levels; PATH/ makes an empty sub-level in "
     "place of what is there",
     RunPut},
    {"del", "FILE PATH", "delete a record or a whole sub-level; exit 1 when not found", RunDel},
    {"dump", "[--raw-chunks] FILE [PATH]",
     "print every item below PATH (default: the whole file) in key order: 'PATH = VALUE' for a "
     "record, 'PATH := VALUE' for a value stored in chunks (load writes it back in chunks), "
     "'PATH/' for a sub-level; --raw-chunks lists the chunk records instead",
     RunDump},
    {"load", "FILE", "store the items of dump lines read from standard input", RunLoad},
    {"stat", "FILE",
     "print blocks, free blocks, tree levels, blocks per level, records, sub-levels and the "
     "mean leaf fill",
     RunStat},
    {"batch", "FILE",
     "run 'put PATH VALUE', 'get PATH' and 'del PATH' lines from standard input on the open "
     "file (records as stored); 'bigput PATH VALUE' and 'bigget PATH' move values of any "
     "length; get and bigget print the value in hex, '/' or '-', del prints 1 or 0; blank lines "
     "and lines beginning with '#' are skipped",
     RunBatch},
    {"copy", "FILE SRC [FILE2] DST",
     "copy what SRC holds (a record or a whole sub-level) to DST, replacing it, in FILE or "
     "into FILE2; Ctrl-C stops a copy between items",
     RunCopy},
    {"incserial", "FILE PATH [N]",
     "advance the serial number kept at PATH by N (default 1) and print it in hex",
     RunIncSerial},
    {"recover", "FILE",
     "roll back a change to the file that was cut short (a crash or a killed process)", RunRecover},
    {"check", "FILE", "print the version check's result and the file's product version text", RunCheck},
    {"verify", "[--compress] FILE",
     "check the file's length and leaf chain on disk and the whole tree, changing nothing; exit 1 "
     "when damaged (--compress: the engine's verification, the check and then a compression)",
     RunVerify},
    {"compress", "FILE", "move the used blocks into the free ones and shorten the file", RunCompress},
    {"deep-check", "FILE", "check the whole tree and list every problem, one line each", RunDeepCheck},
};

const ToolCommand* FindCommand(const char* name) {
  for (const ToolCommand& c : kCommands) {
    if (strcmp(c.name, name) == 0) return &c;
  }
  return nullptr;
}

void PrintHelp(FILE* out) {
  fprintf(out, "Usage: korv [--cache-kb N] COMMAND ARGUMENTS\n   or: korv --help | --version\n\n"
               "Looks at and changes database files: records by key path, dumps, the\n"
               "shape of the tree, checks and batches for scripts.\n\ncommands:\n");
  for (const ToolCommand& c : kCommands) {
    fprintf(out, "  %s %s\n      %s\n", c.name, c.synopsis, c.summary);
  }
  fprintf(out,
          "\noptions:\n"
          "  --cache-kb N  the block cache's size in kilobytes (16 to 16384; default 32)\n"
          "  --help        print this help and exit\n"
          "  --version     print the version and the database formats read and written\n"
          "\nkey paths: components separated by '/': 0x and hex digits (0x alone: the\n"
          "version record's empty key), or text in which %%XX stands for any byte\n"
          "(%%2F a slash, %%25 a percent sign). Values: 0x and hex digits, text, or @FILE\n"
          "for a file's bytes.\n"
          "\nExit status:\n"
          "  0  done\n"
          "  1  not found (get, del), failed (create, info, check) or not sound (verify,\n"
          "     compress, deep-check)\n"
          "  2  bad input or usage; nothing was written\n"
          "  3  a fatal engine error; nothing was written after it\n");
}

// Reads the number of --cache-kb; 0 when it is not one from 16 to 16384.
uint16_t CacheKilobytes(const char* text) {
  long n = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9' || n > 16384) return 0;
    n = n * 10 + (*p - '0');
  }
  return n >= 16 && n <= 16384 ? (uint16_t)n : 0;
}

}  // namespace

int CommandUsage(const char* name) {
  const ToolCommand* c = FindCommand(name);
  if (c) fprintf(stderr, "usage: korv %s %s\n", c->name, c->synopsis);
  return kExitUsage;
}

namespace {

// What a command wrote to standard output must have arrived: a full disk
// or a closed pipe there is a failure, said in words.
int OutputWritten(int code) {
  if (fflush(stdout) == 0 && !ferror(stdout)) return code;
  ToolError("the output could not be written: %s", strerror(errno));
  return code == kExitOK ? kExitFailed : code;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef SIGXFSZ
  // Past the file size limit a write fails (and ends on the fatal path)
  // rather than the signal ending the process in the middle of it.
  signal(SIGXFSZ, SIG_IGN);
#endif
  if (argc >= 2 && strcmp(argv[1], "--cache-kb") == 0) {
    uint16_t kilobytes = argc >= 3 ? CacheKilobytes(argv[2]) : 0;
    if (kilobytes == 0) {
      ToolError("--cache-kb takes a number of kilobytes from 16 to 16384");
      return kExitUsage;
    }
    SetCacheKilobytes(kilobytes);
    argv += 2;
    argc -= 2;
  }
  if (argc < 2) {
    PrintHelp(stderr);
    return kExitUsage;
  }
  if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
    PrintHelp(stdout);
    return kExitOK;
  }
  if (strcmp(argv[1], "--version") == 0) {
    PrintToolVersion("korv");
    return kExitOK;
  }
  if (argv[1][0] == '-') {
    ToolError("unknown option '%s'; try --help", argv[1]);
    return kExitUsage;
  }
  const ToolCommand* command = FindCommand(argv[1]);
  if (!command) {
    ToolError("unknown command '%s'", argv[1]);
    fprintf(stderr, "usage: korv COMMAND ARGUMENTS (korv --help lists the commands)\n");
    return kExitUsage;
  }
  return OutputWritten(command->run(argc - 2, argv + 2));
}
