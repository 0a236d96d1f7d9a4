// korv deep-check FILE: the deep structural check of the whole file, opened
// read-only; one line per problem with the block it lies in, then a count.
// A sound file's values in chunks whose total record disagrees with the
// chunks are listed as notes: the chunks are the value, the total only a
// hint, so that is no damage.
#include <stdio.h>

#include "korv/tree/tree.h"
#include "tools/korv/key_notation.h"
#include "tools/korv/korv_tool.h"
#include "tools/korv/record_access.h"

namespace {
void PrintProblem(void*, int32_t block, const char* what) {
  if (block != 0) printf("block %ld: %s\n", (long)block, what);
  else printf("file: %s\n", what);
}
void Progress(void*, int32_t done, int32_t total) { ShowProgress(done, total); }
// Notes every value in chunks below the cursor's level whose total record
// disagrees with its chunks; one identifier per level of nesting.
void NoteTotals(int16_t cursor, const KeyPath& prefix) {
  uint8_t key[65];
  uint8_t data[1010];
  uint16_t length = 0;
  while (FatalErrorNumber() == 0 && LocalNext(cursor, key, data, &length)) {
    if (length != 0 || data[0] != kItemSubLevel) continue;
    KeyPath path = prefix;
    path.components.push_back(ByteString(key + 2, key + 2 + key[1]));
    int16_t inside = 0;
    LocalGetNewId(&inside);
    if (inside == 0) return;
    LocalSetPtr(cursor, inside);
    const uint8_t totalKey[] = {0x02, 0x01, 0xFF};
    uint8_t total[1010];
    uint16_t totalLength = 0;
    if (LocalGet(inside, totalKey, total, &totalLength) && totalLength == 5 && total[0] == 0) {
      uint64_t chunks = 0;
      LocalSetPtr(cursor, inside);
      while (LocalNext(inside, key, data, &length)) {
        if (key[1] == 1 && (key[2] == 0x00 || key[2] == 0xFF)) continue;  // header, total
        chunks += length;
      }
      uint32_t said = GetBE32(total + 1);
      if (chunks != said) {
        printf("note: %s: the total record says %lu bytes, its chunks hold %llu (the chunks are the value)\n",
               FormatKeyPath(path).c_str(), (unsigned long)said, (unsigned long long)chunks);
      }
    } else {
      LocalSetPtr(cursor, inside);  // the look-up moved it: back to the start
      NoteTotals(inside, path);
    }
    LocalFreeId(inside);
  }
}

}  // namespace

int RunDeepCheck(int argc, char** argv) {
  if (!SingleFileOperand(argc, argv)) return CommandUsage("deep-check");
  const char* path = argv[0];
  Database db;
  if (int code = OpenDatabase(path, false, &db)) return code;
  int32_t problems = 0;
  if (Format3SeenAsFormat2(&db.file)) {
    PrintProblem(nullptr, 0, "blocks 1 and 2 are not those of a database, yet the file begins with "
                             "the preamble of one; nothing more can be read");
    problems = 1;
  } else {
    BeginProgressBar("checking", FileBlocks(&db.file));
    TreeCheckReport report = {&PrintProblem, &Progress, nullptr};
    problems = TreeCheckFully(&db.file, &report);
    EndProgressBar();
  }
  if (problems == 0) {
    KeyPath version;  // read first: the cursor then stands before every other item
    version.components.push_back(ByteString());
    ByteString value;
    ReadItemAt(&db, version, &value);
    NoteTotals(db.id, KeyPath());
  }
  if (problems == 0) printf("%s: sound\n", path);
  else printf("%s: %ld problem%s\n", path, (long)problems, problems == 1 ? "" : "s");
  return CloseDatabase(&db, problems == 0 ? kExitOK : kExitFailed);
}
