// qbsample: the bundled sample solution and a look at any file's references.
//   qbsample make DIR        writes Sales.qb3, Items.qb3 and Orders.qb3 into DIR
//                            (made if missing; files of those names are replaced)
//   qbsample refs FILE...    prints each file's reference entries: name, paths,
//                            summary, index bucket, and whether they agree
// Exit codes: 0 done (refs: every entry sound), 1 failed (refs: a file without
// a reference table, an entry that does not agree with its summary or
// index), 2 usage error.
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "cache/cache.h"
#include "cache/fatal.h"
#include "korv/korv.h"
#include "osfile/osfile.h"
#include "tools/common/text.h"
#include "tools/common/tool_version.h"
#include "tools/qbsample/reference_view.h"
#include "tools/qbsample/sample_solution.h"

namespace {

// Dispatches on the first argument: make writes the bundled sample files through Make, and refs
// prints and judges the reference entries of each named file through PrintReferences. Both run
// between StartEngine and StopEngine, so the storage engine is up before a file is touched and is
// torn down once at the end. SpecIn turns a folder and a name into the spec that both need. A
// failure on the way becomes exit code 1, and StopEngine also gives 1 when the engine has noted a
// fatal error.
enum { kExitOK = 0, kExitFailed = 1, kExitUsage = 2 };

const char kUsage[] =
    "Usage: qbsample make DIR\n"
    "   or: qbsample refs FILE...\n"
    "   or: qbsample --help | --version\n"
    "\n"
    "Writes the bundled sample solution, and shows the reference tables of\n"
    "database files.\n"
    "\n"
    "Commands:\n"
    "  make DIR       write the sample solution into DIR: Sales.qb3, Items.qb3 and\n"
    "                 Orders.qb3, whose reference tables name one another and\n"
    "                 themselves (Sales.qb3 also names Archive.qb3, outside the\n"
    "                 solution; Orders.qb3 names Sales.qb3 a second time, as\n"
    "                 SALES.QB3)\n"
    "  refs FILE...   print each file's reference entries: the name and the two\n"
    "                 paths they hold, the check sum and records of their summary,\n"
    "                 the index bucket that lists them, and \"ok\" when summary and\n"
    "                 bucket agree with the records\n"
    "\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and the database formats read and written\n"
    "\n"
    "Exit status:\n"
    "  0  done (refs: every entry sound)\n"
    "  1  failed (refs: a file without a reference table, or an entry that does not\n"
    "     agree with its summary or index)\n"
    "  2  usage error\n";

void RecordFatal(void*, CacheFile*, int32_t, int16_t) {}  // the number stays in FatalErrorNumber

bool StartEngine() {
  FatalHooks hooks = {RecordFatal, nullptr};
  // Set before the Init calls, so the hooks are in place when the engine starts.
  SetFatalHooks(&hooks);
  OSInitSupport(nullptr, nullptr);
  // Short-circuiting keeps the order: InitKORV runs only after InitCachePart1 succeeded, and
  // InitCachePart2 only after both.
  if (InitCachePart1() && InitKORV(kKorvIdCount) && InitCachePart2()) return true;
  fprintf(stderr, "qbsample: cannot start the storage engine: out of memory\n");
  return false;
}

int StopEngine(int code) {
  // Read before the engine is disposed of. A fatal number overrides the caller's code, so a run
  // that would have returned 0 still returns 1.
  int16_t fatal = FatalErrorNumber();
  DisposeKORV();
  DisposeCache();
  OSStopSupport();
  if (fatal != 0) {
    fprintf(stderr, "qbsample: fatal engine error %d\n", fatal);
    return kExitFailed;
  }
  return code;
}

// A spec of `name` in `folder` (which ends in the separator).
bool SpecIn(const std::string& folder, const std::string& name, FileSpec* spec) {
  memset(spec, 0, sizeof *spec);
  // The strict comparison leaves at least one zero byte after the folder from the memset above.
  // 255 is the largest length the prefix byte can hold.
  if (folder.size() >= sizeof spec->directory || name.size() > 255) return false;
  memcpy(spec->directory, folder.data(), folder.size());
  // The name is stored length first: "Items.qb3" becomes the byte 9 and then its nine characters.
  spec->name[0] = static_cast<uint8_t>(name.size());
  memcpy(spec->name + 1, name.data(), name.size());  // the sample's names are ASCII
  return true;
}

int Make(const char* directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  std::string folder = std::filesystem::absolute(directory, error).string();
#ifdef QB_WIN32
  const char separator = '\\';
#else
  const char separator = '/';
#endif
  // SpecIn joins nothing itself, so the separator has to be there already: "/tmp/out" becomes
  // "/tmp/out/", while a folder given with its separator stays as it is.
  if (folder.empty() || folder.back() != separator) folder += separator;
  if (!StartEngine()) return kExitFailed;
  int code = kExitOK;
  for (const char* name : kSampleFiles) {
    FileSpec spec;
    // A folder or name that does not fit is reported as OSErrBadName, and WriteReferenceFile is
    // not called with a half-filled spec.
    int16_t result = SpecIn(folder, name, &spec) ? WriteReferenceFile(&spec, SampleReferences(name))
                                                 : static_cast<int16_t>(OSErrBadName);
    if (result != 0) {
      fprintf(stderr, "qbsample: %s%s: cannot be created (result %d)\n", folder.c_str(), name, result);
      code = kExitFailed;
      // The first failure ends the run. Files made before it stay in the folder, and the engine is
      // still stopped below.
      break;
    }
    printf("made %s%s\n", folder.c_str(), name);
  }
  return StopEngine(code);
}

std::string Sum(uint32_t sum) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", sum);
  return text;
}

bool PrintReferences(const char* path) {
  FileSpec spec;
  std::string text = path;
  // Either slash separates on every platform. "out/Sales.qb3" gives the folder "out/", its
  // separator kept as SpecIn needs it, and the name "Sales.qb3"; without a slash the folder is
  // empty.
  size_t cut = text.find_last_of("/\\");
  std::string folder = cut == std::string::npos ? "" : text.substr(0, cut + 1);
  std::string name = cut == std::string::npos ? text : text.substr(cut + 1);
  int16_t id = 0;
  LocalGetNewId(&id);
  FileRec file;
  memset(&file, 0, sizeof file);
  // Stands when SpecIn refuses the path, so that case takes the same error exit as a failed open.
  int16_t opened = OSErrBadName;
  if (SpecIn(folder, name, &spec)) opened = LocalOpen(id, &spec, &file, 1);
  if (opened != 0) {
    fprintf(stderr, "qbsample: %s: cannot be opened as a database (result %d)\n", path, opened);
    LocalFreeId(id);
    return false;
  }
  ReferenceTable table;
  // Starts as whether there is a table; a faulty entry or a stray index record then clears it, but
  // the listing goes on to the end.
  bool sound = ReadReferenceTable(id, &table);
  if (!sound) {
    printf("%s: no reference table\n", path);
  } else {
    printf("%s: %zu reference entries\n", path, table.entries.size());
    for (const ReferenceView& entry : table.entries) {
      printf("  entry %s:", HexBytes(entry.key).c_str());
      if (entry.hasName) printf(" NAME \"%s\"", MacRomanAsUtf8(entry.name).c_str());
      if (entry.hasFullPath) printf(", FPTH \"%s\"", MacRomanAsUtf8(entry.fullPath).c_str());
      if (entry.hasRelPath) printf(", RPTH \"%s\"", MacRomanAsUtf8(entry.relPath).c_str());
      printf("\n    summary: sum %s, %u records (", Sum(entry.storedSum).c_str(), entry.storedCount);
      for (size_t k = 0; k < entry.records.size(); ++k) {
        // Keys of four bytes, such as NAME, print as text whatever they hold; other lengths print
        // in hexadecimal.
        printf("%s%s", k ? " " : "", entry.records[k].size() == 4 ? MacRomanAsUtf8(entry.records[k]).c_str()
                                                                  : HexBytes(entry.records[k]).c_str());
      }
      printf("); bucket");
      // An entry can be listed in several buckets or in none, so all are shown; exactly one is
      // sound.
      for (uint32_t bucket : entry.buckets) printf(" %s", Sum(bucket).c_str());
      if (entry.buckets.empty()) printf(" none");
      std::string problem = ReferenceProblem(entry);
      printf("; %s\n", problem.empty() ? "ok" : problem.c_str());
      if (!problem.empty()) sound = false;
    }
    // Strays belong to no entry, so a file can fail here though each of its entries says ok.
    for (const std::string& stray : table.strays) {
      printf("  index: %s names no entry\n", HexBytes(stray).c_str());
      sound = false;
    }
  }
  LocalFreeId(id);
  return sound;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kUsage, stdout);
    return kExitOK;
  }
  if (argc == 3 && strcmp(argv[1], "make") == 0) return Make(argv[2]);
  if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
    PrintToolVersion("qbsample");
    return kExitOK;
  }
  if (argc >= 3 && strcmp(argv[1], "refs") == 0) {
    if (!StartEngine()) return kExitFailed;
    int code = kExitOK;
    // One engine serves all the files, and a bad one does not keep the later ones from being
    // listed; it only settles the exit code.
    for (int i = 2; i < argc; ++i) {
      if (!PrintReferences(argv[i])) code = kExitFailed;
    }
    return StopEngine(code);
  }
  // Reached when no form above matched, a wrong number of arguments included: "make a b" has argc
  // 4, gets the make message and exits with 2.
  if (argc < 2) {
    fputs(kUsage, stderr);
  } else if (strcmp(argv[1], "make") == 0) {
    fprintf(stderr, "qbsample: make takes one folder; try --help\n");
  } else if (strcmp(argv[1], "refs") == 0) {
    fprintf(stderr, "qbsample: refs takes one or more database files; try --help\n");
  } else if (argv[1][0] == '-') {
    fprintf(stderr, "qbsample: unknown option '%s'; try --help\n", argv[1]);
  } else {
    fprintf(stderr, "qbsample: unknown command '%s'; try --help\n", argv[1]);
  }
  return kExitUsage;
}
