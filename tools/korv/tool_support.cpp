// Services shared by the korv tool's commands.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "cache/cache.h"
#include "osfile/osfile_internal.h"
#include "tools/korv/korv_tool.h"

namespace {
// Brackets a command's work on one database: OpenDatabase checks the path, starts the engine and
// opens the file, and CloseDatabase frees the id and stops the engine. The exit code passes
// through StopEngine, which puts kExitFatal in its place when the engine recorded a fatal error.
// The cache size must be set before StartEngine, which installs the lookup only for a nonzero
// value. Messages go to standard error through ToolError.
void RecordFatal(void*, CacheFile*, int32_t, int16_t) {}  // the number stays in FatalErrorNumber

uint16_t gCacheKilobytes = 0;
uint16_t CacheSetting(const char*, const char*, uint16_t) { return gCacheKilobytes; }
}  // namespace

void SetCacheKilobytes(uint16_t kilobytes) { gCacheKilobytes = kilobytes; }

// format is a printf format, so paths and other outside text must be passed as arguments, never as
// the format itself.
void ToolError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fputs("korv: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
}

bool StartEngine(void) {
  FatalHooks hooks = {&RecordFatal, nullptr};
  SetFatalHooks(&hooks);
  // Without --cache-kb the cache keeps its own answer (32 KB): the lookup
  // would be asked with a default of 0, which the cache takes for "no
  // setting" and replaces with a larger fallback.
  CacheHooks cache = {};
  if (gCacheKilobytes != 0) cache.settingsLookup = &CacheSetting;
  SetCacheHooks(&cache);
  OSInitSupport(nullptr, nullptr);
  // The order matters and the chain stops at the first part that fails: the cache's first part,
  // the engine, then the cache's second part.
  if (!InitCachePart1() || !InitKORV(kKorvIdCount) || !InitCachePart2()) {
    ToolError("cannot start the storage engine: out of memory");
    return false;
  }
  return true;
}

int StopEngine(int code) {
  // Taken before the engine is torn down; it decides below whether the caller's code survives.
  int16_t fatal = FatalErrorNumber();
  DisposeKORV();
  OSStopSupport();
  if (fatal != 0) {
    const char* where = fatal == kFatalDamaged ? DamageNoteText() : "";
    ToolError("the engine stopped: %s%s%s (fatal error %d); nothing was written after it", KorvFatalText(fatal),
              where[0] ? ", " : "", where, fatal);
    return kExitFatal;
  }
  return code;
}

namespace {

// Why the entry at path cannot be a database file, or null when it can be
// (an ordinary file, or nothing: the open says what is missing).
const char* NotAFile(const char* path) {
  struct stat info;
  // stat follows links, so a link to an ordinary file passes. A failed stat passes too and leaves
  // the message to LocalOpen.
  if (stat(path, &info) != 0 || S_ISREG(info.st_mode)) return nullptr;
  if (S_ISDIR(info.st_mode)) return "is a folder, not a database file";
#ifdef S_ISFIFO
  if (S_ISFIFO(info.st_mode)) return "is a pipe, not a database file";
#endif
  if (S_ISCHR(info.st_mode)) return "is a device, not a database file";
  return "is not an ordinary file, so not a database file";
}

}  // namespace

bool SingleFileOperand(int argc, char** argv) {
  // A lone "-" counts as a file name, while "-x" is refused as an option. An empty argument passes
  // here and is refused by SpecFromPath.
  return argc == 1 && !(argv[0][0] == '-' && argv[0][1] != 0);
}

int OpenDatabase(const char* path, bool writable, Database* db) {
  memset(db, 0, sizeof *db);
  // Looked at before the engine starts, so that a folder or a pipe is never handed to LocalOpen.
  if (const char* why = NotAFile(path)) {
    ToolError("%s: %s", path, why);
    return kExitBadInput;
  }
  if (!SpecFromPath(path, &db->spec)) return kExitBadInput;
  if (!StartEngine()) return kExitBadInput;
  LocalGetNewId(&db->id);
  int16_t result = LocalOpen(db->id, &db->spec, &db->file, writable ? 0 : 1);
  if (result == 0) return kExitOK;
  if (writable && (result == OSErrLocked || result == OSErrBusy)) {
    ToolError("%s: cannot be written (%s)", path, ResultText(result));
  } else {
    ToolError("%s: %s", path, ResultText(result));
  }
  // A failed open ends the engine here, so the caller must not call CloseDatabase after anything
  // but kExitOK.
  LocalFreeId(db->id);
  return StopEngine(kExitBadInput);
}

int CloseDatabase(Database* db, int code) {
  // Must come before StopEngine, which reads the fatal number: an error while the last blocks are
  // written then still changes the exit code.
  LocalFreeId(db->id);  // closes the file: its blocks are written
  return StopEngine(code);
}

bool SpecFromPath(const char* path, FileSpec* spec) {
  memset(spec, 0, sizeof *spec);
  size_t length = strlen(path);
  // Index just after the last separator: "dir/a.qb3" gives 4, so the directory is "dir/" with its
  // separator and the name "a.qb3". A bare name gives 0 and an empty directory.
  size_t nameStart = 0;
  for (size_t i = 0; i < length; i++) {
#ifdef QB_WIN32
    // The colon counts only as the second character, after a drive letter: "C:a.qb3" splits into
    // "C:" and "a.qb3".
    if (path[i] == '\\' || path[i] == '/' || (i == 1 && path[i] == ':')) nameStart = i + 1;
#else
    if (path[i] == '/') nameStart = i + 1;
#endif
  }
  const char* name = path + nameStart;
  if (*name == 0) {
    ToolError("%s: not a file name", path);
    return false;
  }
  // A length equal to the size is refused too, which keeps one zero byte from the memset as the
  // directory's end.
  if (nameStart >= kOSDirectorySize) {
    ToolError("%s: path too long", path);
    return false;
  }
  memcpy(spec->directory, path, nameStart);
#ifdef QB_WIN32
  for (size_t i = 0; i < nameStart; i++) {
    if (spec->directory[i] == '/') spec->directory[i] = '\\';
  }
  size_t nameLength = strlen(name);
  // The name is stored with its length in byte 0, which can count no further than 255.
  if (nameLength > 255) {
    ToolError("%s: file name too long", path);
    return false;
  }
  ToMacRoman(name, spec->name + 1, (uint32_t)nameLength);
  spec->name[0] = (uint8_t)nameLength;
#else
  // The text starts at byte 1, so one byte less than the array is on offer; a negative answer
  // means it could not be converted.
  int nameLength = Utf8ToMacRoman(name, spec->name + 1, kOSNameSize - 1);
  if (nameLength < 0) {
    ToolError("%s: the file name cannot be stored (too long, or characters outside Mac Roman)",
              path);
    return false;
  }
  spec->name[0] = (uint8_t)nameLength;
#endif
  return true;
}

bool ReadInputLine(std::string* line) {
  line->clear();
  int c;
  bool any = false;
  while ((c = getchar()) != EOF) {
    // Tells an empty line from the end of input: "\n" gives an empty line and true, end of input
    // at once gives false. A last line without a line end still counts.
    any = true;
    if (c == '\n') break;
    *line += static_cast<char>(c);
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return any;
}

std::vector<std::string> ReadInputLines(void) {
  std::vector<std::string> lines;
  std::string line;
  while (ReadInputLine(&line)) lines.push_back(line);
  return lines;
}

const char* ResultText(int16_t result) {
  // One buffer shared by all calls: the text holds until the next call, so two results cannot be
  // shown in one message.
  static char text[128];
  snprintf(text, sizeof text, "%s (result %d)", KorvResultText(result), result);
  return text;
}
