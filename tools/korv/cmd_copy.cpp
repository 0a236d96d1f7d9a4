// korv copy FILE SRC [FILE2] DST: copies what SRC holds (a record or a whole
// sub-level) to DST, within FILE or into FILE2 (FILE is then only read), by
// the engine's copy rules: DST is replaced. On a terminal a large copy shows
// a progress bar; Ctrl-C stops it between two items through the progress
// hook's step answer, and the files are closed sound (DST then holds the
// items copied so far).
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "cache/cache.h"
#include "korv/progress.h"
#include "korv/subtree_copy.h"
#include "tools/korv/record_access.h"

namespace {

volatile sig_atomic_t gInterrupted = 0;
void OnInterrupt(int) { gInterrupted = 1; }

struct CopyCount {
  int32_t total;  // items to copy, 0 when not counted
  int32_t done;
} gCount;

uint8_t CopyStep(ProgressHandle, int32_t) {
  if (gInterrupted) return 0;
  ++gCount.done;
  if (gCount.total > 0) ShowProgress(gCount.done, gCount.total);
  return 1;
}

const ProgressHooks kCopyHooks = {nullptr, nullptr, nullptr, &CopyStep, nullptr, nullptr, nullptr};

// The items inside the sub-level cursor c has just delivered, nested ones
// included (the copy asks the step hook once for each).
int32_t CountItems(int16_t c) {
  int16_t a = 0;
  LocalGetNewId(&a);
  if (a == 0) return 0;
  LocalSetPtr(c, a);
  uint8_t key[66];
  uint8_t data[kBlockDataSize];
  uint16_t n = 0;
  int32_t count = 0;
  while (!gInterrupted && LocalNext(a, key, data, &n)) {
    ++count;
    if (n == 0 && data[0] == kItemSubLevel) count += CountItems(a);
  }
  LocalFreeId(a);
  return count;
}

bool ParseCopyPath(const char* text, KeyPath* path) {
  std::string error;
  bool parsed = ParseKeyPath(text, path, &error);
  path->subLevel = false;  // a trailing slash names the same item
  if (!parsed || !CheckKeyPath(*path, false, &error)) {
    ToolError("%s: %s", text, error.c_str());
    return false;
  }
  return true;
}

}  // namespace

int RunCopy(int argc, char** argv) {
  if (argc != 3 && argc != 4) return CommandUsage("copy");
  const char* sourceText = argv[1];
  const char* destinationText = argv[argc - 1];
  KeyPath source, destination;
  if (!ParseCopyPath(sourceText, &source) || !ParseCopyPath(destinationText, &destination)) {
    return kExitBadInput;
  }
  Database db;
  int code = OpenDatabase(argv[0], argc == 3, &db);
  if (code != kExitOK) return code;
  int16_t target = db.id;
  FileSpec targetSpec;
  FileRec targetFile;
  if (argc == 4) {
    target = 0;
    memset(&targetFile, 0, sizeof targetFile);
    if (!SpecFromPath(argv[2], &targetSpec)) return CloseDatabase(&db, kExitBadInput);
    LocalGetNewId(&target);
    int16_t result = LocalOpen(target, &targetSpec, &targetFile, 0);
    if (result != 0 || (targetFile.cache.flags & kFileReadOnly)) {
      ToolError("%s: %s", argv[2], result != 0 ? ResultText(result) : "cannot be written");
      LocalFreeId(target);
      return CloseDatabase(&db, kExitBadInput);
    }
  }

  ByteString sourceKey = EncodeKeyPath(source), destinationKey = EncodeKeyPath(destination);
  uint8_t data[kBlockDataSize];
  uint16_t n = 0;
  if (!LocalGet(db.id, sourceKey.data(), data, &n)) {
    if (FatalErrorNumber() == 0) {
      ToolError("%s: not found", FormatKeyPath(source).c_str());
      code = kExitNotFound;
    }
  } else {
    gInterrupted = 0;
    gCount = {0, 0};
    void (*previous)(int) = signal(SIGINT, OnInterrupt);
    if (n == 0 && data[0] == kItemSubLevel && StderrIsTerminal()) {
      gCount.total = CountItems(db.id);
      BeginProgressBar("copying", gCount.total);  // shown for large copies only
    }
    SetProgressHooks(&kCopyHooks);
    uint8_t copied = gInterrupted ? 0
                                  : MakeCopyWithProgress(db.id, sourceKey.data(), target,
                                                         destinationKey.data(), 0, 1, 0);
    EndProgressBar();
    signal(SIGINT, previous);
    if (FatalErrorNumber() != 0) {
      code = kExitFatal;
    } else if (!copied && gInterrupted) {
      ToolError("copy stopped by an interrupt after %ld items; %s holds what was copied",
                (long)gCount.done, FormatKeyPath(destination).c_str());
      code = kExitFailed;
    } else if (!copied) {
      ToolError("%s cannot be copied to %s: the destination is the source, lies inside it or "
                "holds it",
                FormatKeyPath(source).c_str(), FormatKeyPath(destination).c_str());
      code = kExitBadInput;
    }
  }
  if (target != db.id) LocalFreeId(target);  // closes FILE2: its blocks reach the disk
  return CloseDatabase(&db, code);
}
