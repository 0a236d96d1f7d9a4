// qbind: binds a solution without the dialog. It lists the files as the
// dialog's list would hold them, makes the Bind command's checks, builds the
// same bind job and runs the same driver, and says what it did.
//
// Exit codes: 0 bound, 1 bind error (or the engine could not start or
// halted, or a reference step failed), 2 refused input; nothing is touched
// before every input check has passed. --dry-run makes the preflight and
// prints the plan; --report writes a JSON account (tools/qbind/qbind_report.h).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/validate.h"
#include "bind/driver.h"
#include "bind/image_folder.h"
#include "bind/image_writer.h"
#include "bind/job.h"
#include "bind/runtime_images_embedded.h"
#include "cache/cache.h"
#include "cache/fatal.h"
#include "korv/korv.h"
#include "osfile/osfile.h"
#include "tools/common/tool_version.h"
#include "tools/qbind/qbind_args.h"
#include "tools/qbind/qbind_main.h"
#include "tools/qbind/qbind_record.h"
#include "tools/qbind/qbind_report.h"

#ifdef QB_WIN32
#include <objbase.h>
#include <windows.h>
#else
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const char kUsage[] =
    "Usage: qbind [OPTION]... FILE...\n"
    "   or: qbind --recover FOLDER\n"
    "   or: qbind --help | --version\n"
    "\n"
    "Binds the database files FILE... into a runtime solution: each file gets the\n"
    "three-character extension EXT and the seven runtime files are written next to\n"
    "the primary file (default: the first FILE).\n"
    "\n"
    "  --name NAME      solution name (default: the first file's name + \" Solution\");\n"
    "                   the runtime executable is NAME.EXE\n"
    "  --ext EXT        extension, three characters, letters made upper case\n"
    "                   (default: the first file's own extension unless it is qb3, else USR)\n"
    "  --primary FILE   the file the runtime opens first; one of FILE...\n"
    "  --kiosk          run the solution in kiosk mode\n"
    "  --key-file FILE  read the binding key (6 to 31 characters) from FILE\n"
    "  --dry-run        check everything and print what the bind would do: each file's\n"
    "                   new name, each reference entry that would be rewritten, the\n"
    "                   seven runtime files; nothing is changed\n"
    "  --report FILE    after the bind, write a JSON report of what was done to FILE\n"
    "                   (files, references rewritten, failed steps, runtime files with\n"
    "                   their sizes and SHA-256); it never holds the key\n"
    "  --images DIR     take the seven runtime images from DIR (RUNTIME.EXE, QB_USR.DLL,\n"
    "                   QBTOOLS.DLL, QBOLE.DLL, QBENGINE.DLL, VTLNGENU.DLL, VTSPELL.DLL)\n"
    "                   instead of the ones qbind carries; each must be a 32-bit PE file\n"
    "                   and the first two must hold every marker the carried ones hold\n"
    "  --cache-kb N     the block cache's size in kilobytes, 16 to 16384 (default 32)\n"
    "  --recover FOLDER roll back a bind in FOLDER (the primary file's) that was cut\n"
    "                   short by a crash or a killed process: every file gets its old\n"
    "                   name and contents back (a bind does this first by itself)\n"
    "  --help           print this help and exit\n"
    "  --version        print the version and the database formats read and written\n"
    "\n"
    "A bind is all or nothing: when it fails, every file is left as it was.\n"
    "Without --key-file the key is taken from the environment variable QBIND_KEY,\n"
    "else asked for twice on the terminal. It is never taken as an argument.\n"
    "\n"
    "Environment variables:\n"
    "  QBIND_KEY        the binding key, when no --key-file is given\n"
    "  QB_MIME_GLOBS    the shared MIME database's globs file that tells which\n"
    "                   extensions other types claim (default /usr/share/mime/globs2;\n"
    "                   Linux only: on Windows the registry's classes are asked)\n"
    "\n"
    "Exit status:\n"
    "  0  bound (--dry-run: the bind would go ahead)\n"
    "  1  a bind error (the message says which file and why), or a reference that\n"
    "     could not be rewritten (the files are bound then)\n"
    "  2  refused input; nothing was touched\n";

int Refuse(const std::string& message) {
  fprintf(stderr, "qbind: %s\n", message.c_str());
  return kQbindExitRefused;
}

// ---- Showing files --------------------------------------------------------

// The path of a spec as the platform spells it.
std::string Shown(const FileSpec* spec) {
  char path[kOSPathSize];
  if (OSMakePath(spec, path)) return path;
  std::string name(kOSNameSize, '\0');
  ToAnsi(spec->name + 1, &name[0], spec->name[0]);
  name.resize(spec->name[0]);
  return std::string(spec->directory) + name;
}

// The platform spelling of a new name given to spec's file.
std::string ShownName(const FileSpec* spec, const uint8_t* newName) {
  FileSpec renamed = *spec;
  memcpy(renamed.name, newName, static_cast<size_t>(newName[0]) + 1);
  std::string path = Shown(&renamed);
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

const char* CodeMeaning(int16_t code) { return KorvResultText(code); }

// ---- The driver's hooks -----------------------------------------------------

// Why a preflight check failed, in words.
std::string CheckReason(const BindEvent* event) {
  switch (event->check) {
    case kBindCheckOpen:
      return "cannot be opened for writing as a database";
    case kBindCheckTargetExists:
      return "cannot be renamed: " + ShownName(event->file, event->newName) + " exists already";
    case kBindCheckTargetTwice:
      return "cannot be renamed: another file of the solution also becomes " +
             ShownName(event->file, event->newName);
    case kBindCheckTargetTooLong:
      return "cannot be renamed: the path of its new name is too long";
    case kBindCheckRuntimeCreate:
      return "runtime file cannot be created";
    case kBindCheckRuntimeReplace:
      return "existing runtime file cannot be replaced";
    case kBindCheckImageMissing:
      return "this program carries no image for the runtime file";
    case kBindCheckRuntimeIsDatabase:
      return "runtime file would replace a database file of the solution";
    case kBindCheckJournal:
      return "the bind journal cannot be written in the primary file's folder";
    case kBindCheckOptionsBlocked:
      return "its key 02 holds a record, so the options record (02/4D) cannot be stored in it";
    case kBindCheckNone:
      break;
  }
  return "";
}

void PrintStep(const BindEvent* event) {
  RecordBindEvent(event);
  std::string file = Shown(event->file);
  switch (event->step) {
    case kBindStepCheckFailed: {
      std::string why = CheckReason(event);
      if (event->code != 0) {
        fprintf(stderr, "qbind: %s: %s (code %d, %s)\n", file.c_str(), why.c_str(), event->code,
                CodeMeaning(event->code));
      } else {
        fprintf(stderr, "qbind: %s: %s\n", file.c_str(), why.c_str());
      }
      break;
    }
    case kBindStepOpened:
      printf("opened   %s\n", file.c_str());
      break;
    case kBindStepSkipped:
      printf("skipped  %s (code %d, %s)\n", file.c_str(), event->code, CodeMeaning(event->code));
      break;
    case kBindStepRenamed:
      printf("renamed  %s -> %s\n", file.c_str(), ShownName(event->file, event->newName).c_str());
      break;
    case kBindStepRenameFailed:
      printf("failed   %s -> %s (code %d, %s)\n", file.c_str(),
             ShownName(event->file, event->newName).c_str(), event->code,
             event->check == kBindCheckTargetExists ? "a file of the new name exists"
                                                    : CodeMeaning(event->code));
      break;
    case kBindStepRuntimeWritten:
      printf("wrote    %s (%s)\n", file.c_str(),
             RuntimeAction(static_cast<BindRecord*>(event->context)->runtime.back()));
      break;
    case kBindStepPlanned:
    case kBindStepRuntimePlanned:
      break;  // the plan is printed whole at its end, in the list's order
    case kBindStepRuntimeFailed:
      if (event->code != 0) {
        printf("failed   %s (code %d, %s)\n", file.c_str(), event->code, CodeMeaning(event->code));
      } else {
        printf("failed   %s (its image could not be written)\n", file.c_str());
      }
      break;
    case kBindStepRecovered:
      printf("recovered an interrupted bind: every file is back as it was before it (%s)\n", file.c_str());
      break;
    case kBindStepRolledBack:
      printf("rolled back: every file is back as it was before the bind\n");
      break;
    case kBindStepRollBackFailed:
      fprintf(stderr,
              "qbind: rolling the bind back failed at %s; its journal stays: run qbind --recover "
              "on the primary file's folder once the file can be reached\n",
              file.c_str());
      break;
  }
  fflush(stdout);
}

void PrintBindError(void*) { fprintf(stderr, "qbind: %s\n", kBindErrorText); }

// What the fatal hook keeps of the report that halted the engine.
struct FatalReport {
  int16_t number;
};
void RecordFatal(void* context, CacheFile*, int32_t, int16_t error) {
  static_cast<FatalReport*>(context)->number = error;
}
void IgnoreFatal(void) {}

// ---- What the files hold after the bind ------------------------------------------

// Whether each file the bind opened holds the options record it stored: the
// file read back under its name after the bind.
void ReadBackOptionsRecords(const BindJob& job, BindRecord* record) {
  static const uint8_t kOptionsKey[] = {0x04, 0x01, 0x02, 0x01, 0x4D};
  int16_t id = 0;
  LocalGetNewId(&id);
  if (id == 0) return;
  const uint8_t* options = reinterpret_cast<const uint8_t*>(&job.options);
  for (int i = 0; i < job.fileCount && static_cast<size_t>(i) < record->files.size(); ++i) {
    RecordedFile& file = record->files[static_cast<size_t>(i)];
    if (!file.opened) continue;
    FileSpec spec = job.files[i];
    if (file.renamed) {
      spec.name[0] = static_cast<uint8_t>(file.newName.size());
      memcpy(spec.name + 1, file.newName.data(), file.newName.size());
    }
    FileRec opened;
    memset(&opened, 0, sizeof opened);
    if (LocalOpen(id, &spec, &opened, 1) != 0) continue;
    uint8_t data[256];
    file.optionsStored = LocalGet(id, kOptionsKey, data, nullptr) &&
                         memcmp(data, options, static_cast<size_t>(options[0]) + 1) == 0;
    LocalClose(id);
    if (FatalErrorNumber() != 0) break;
  }
  LocalFreeId(id);
}

// ---- Listing the files --------------------------------------------------------

std::string AbsolutePath(const std::string& path) {
#ifdef QB_WIN32
  char full[MAX_PATH * 2];
  DWORD length = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  if (length == 0 || length >= sizeof full) return path;
  return full;
#else
  // The folder made canonical (no "." or "..", folder links resolved); the
  // last part is kept, since a link there plays the role of a shortcut.
  size_t cut = path.find_last_of('/');
  std::string folder = cut == std::string::npos ? "." : path.substr(0, cut);
  if (folder.empty()) folder = "/";
  std::string last = cut == std::string::npos ? path : path.substr(cut + 1);
  char* real = realpath(folder.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string base = real;
  free(real);
  if (base.back() != '/') base += '/';
  return base + last;
#endif
}

// Why the entry at path (shortcuts already followed) cannot be a database
// file, or "" when it is an ordinary file.
std::string NotAFile(const char* path) {
#ifdef QB_WIN32
  DWORD attributes = GetFileAttributesA(path);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return "is a folder, not a database file";
  return "";
#else
  struct stat info;
  if (stat(path, &info) != 0) {
    if (errno == ELOOP) return "is a link that leads round in a loop";
    struct stat link;
    if (lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) return "is a link to a file that does not exist";
    return std::string("cannot be looked at: ") + strerror(errno);
  }
  if (S_ISREG(info.st_mode)) return "";
  if (S_ISDIR(info.st_mode)) return "is a folder, not a database file";
  if (S_ISFIFO(info.st_mode)) return "is a pipe, not a database file";
  if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return "is a device, not a database file";
  return "is not an ordinary file, so not a database file";
#endif
}

bool SameTextIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    char x = a[k], y = b[k];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// The list entry of a file as the dialog would add it: shortcuts followed,
// the name as stored on disk, "name<TAB>path". False with a message.
bool ListEntry(const std::string& typed, std::string* entry, std::string* error) {
  std::string path = AbsolutePath(typed);
  if (path.size() > kOSMaxPathLength) {
    *error = typed + ": path too long (at most 259 characters)";
    return false;
  }
#ifndef QB_WIN32
  // A symbolic link is followed to its file, as a shortcut is on Windows.
  struct stat link;
  if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    char* real = realpath(path.c_str(), nullptr);
    if (real != nullptr) {
      path = real;
      free(real);
    }
    if (path.size() > kOSMaxPathLength) {
      *error = typed + ": the path of the file it links to is too long (at most 259 characters)";
      return false;
    }
  }
#endif
  char current[kOSPathSize];
  memcpy(current, path.c_str(), path.size() + 1);
  for (int step = 0; step < 20; ++step) {
    char target[kOSPathSize] = {0};
    if (!Resolve95Shortcut(nullptr, current, target)) break;
    if (SameTextIgnoringCase(target, current)) break;
    memcpy(current, target, sizeof current);
  }
  FileSpec spec;
  memset(&spec, 0, sizeof spec);
  OSErr found = OSUpdateSpec(current, &spec);
  if (found == OSErrBadName) {
    *error = typed + ": its name cannot be written in the database's character set";
    return false;
  }
  if (found != 0) {
    *error = typed + ": no such file";
    return false;
  }
  char full[kOSPathSize];
  if (!OSMakePath(&spec, full)) {
    *error = typed + ": path too long (at most 259 characters)";
    return false;
  }
  std::string notAFile = NotAFile(full);
  if (!notAFile.empty()) {
    *error = typed + ": " + notAFile;
    return false;
  }
  // The file list keeps a name and its path apart with a tab.
  if (memchr(spec.name + 1, '\t', spec.name[0]) != nullptr) {
    *error = typed + ": its name holds a tab character, which the names of a solution's files cannot hold";
    return false;
  }
  std::string name(spec.name[0], '\0');
  ToAnsi(spec.name + 1, &name[0], spec.name[0]);
  *entry = name + "\t" + spec.directory + name;
  return true;
}

std::string EntryName(const std::string& entry) { return entry.substr(0, entry.find('\t')); }

// Whether two list entries name one file: on POSIX the same device and
// inode (two names that differ only in letter case are two files there); on
// Windows the same path without regard to case.
bool SameEntryFile(const std::string& a, const std::string& b) {
#ifdef QB_WIN32
  return SameTextIgnoringCase(a, b);
#else
  std::string pathA = a.substr(a.find('\t') + 1), pathB = b.substr(b.find('\t') + 1);
  struct stat x, y;
  if (stat(pathA.c_str(), &x) != 0 || stat(pathB.c_str(), &y) != 0) return pathA == pathB;
  return x.st_dev == y.st_dev && x.st_ino == y.st_ino;
#endif
}

// ---- The bind ---------------------------------------------------------------

// The cache size --cache-kb gave, for the settings lookup; 0: none given,
// and the lookup is not installed.
uint16_t gCacheKilobytes = 0;
uint16_t CacheKilobytesSetting(const char*, const char*, uint16_t) { return gCacheKilobytes; }

// `fatal` receives the report of a halt until StopEngine.
bool StartEngine(FatalReport* fatal, unsigned cacheKilobytes) {
  FatalHooks hooks = {RecordFatal, fatal};
  SetFatalHooks(&hooks);
  gCacheKilobytes = static_cast<uint16_t>(cacheKilobytes);
  CacheHooks cache = {};
  if (cacheKilobytes != 0) cache.settingsLookup = CacheKilobytesSetting;
  SetCacheHooks(&cache);
  OSInitSupport(IgnoreFatal, nullptr);
  if (!InitCachePart1()) return false;
  if (!InitKORV(kKorvIdCount)) return false;
  return InitCachePart2() != 0;
}

void StopEngine() {
  DisposeKORV();
  DisposeCache();
  SetCacheHooks(nullptr);
  OSStopSupport();
  SetFatalHooks(nullptr);
}

// A FileSpec naming the folder of `path` (its name is not used).
FileSpec FolderOf(const std::string& path) {
  FileSpec spec;
  memset(&spec, 0, sizeof spec);
#ifdef QB_WIN32
  size_t cut = path.find_last_of("\\/:");
#else
  size_t cut = path.find_last_of('/');
#endif
  std::string folder = cut == std::string::npos ? "" : path.substr(0, cut + 1);
  if (folder.size() < kOSDirectorySize) memcpy(spec.directory, folder.c_str(), folder.size() + 1);
  return spec;
}

// Rolls back an interrupted bind in the folder of `path` (which may name a
// file that the bind renamed); false when that failed. With `sayNone`, a
// folder without one is said to have none.
bool RecoverFolderOf(const std::string& path, bool sayNone) {
  FileSpec folder = FolderOf(path);
  BindHooks hooks = {nullptr, PrintStep, nullptr};
  SetBindHooks(&hooks);
  BindRecovery recovery = RecoverBind(&folder);
  SetBindHooks(nullptr);
  if (sayNone && (recovery == kBindRecoveryNone || recovery == kBindRecoveryFinished)) {
    printf("no interrupted bind to recover in %s\n", folder.directory[0] ? folder.directory : ".");
  }
  return recovery != kBindRecoveryFailed;
}

// What one run of qbind works with, filled step by step.
struct BindRun {
  QbindArgs args;
  std::vector<std::string> entries;  // the file list, as the dialog would hold it
  int primary = 0;
  std::string name, extension;
  BindJob job;
  bool haveJob = false;
  ImageFolder folder;
  RuntimeImageSource images;
  ReportHeader header;
  FatalReport fatal = {0};
  BindRecord record;  // what the bind did, filled by the hooks
};

// Frees what the run holds (the job, the image folder).
void EndRun(BindRun* run) {
  if (run->haveJob) FreeBindJob(&run->job);
  run->haveJob = false;
  if (run->args.haveImages) FreeImageFolder(&run->folder);
  run->args.haveImages = false;
}

// The arguments; true with *status when the run ends here (an error, the
// version, the help, a recovery).
bool ParseOrAnswer(int argc, char** argv, QbindArgs* args, int* status) {
  std::string error;
  if (!ParseQbindArgs(argc, argv, args, &error)) {
    fprintf(stderr, "qbind: %s; try --help\n", error.c_str());
    *status = kQbindExitRefused;
    return true;
  }
  *status = kQbindExitDone;
  if (args->version) {
    PrintToolVersion("qbind");
    return true;
  }
  if (args->help) {
    fputs(kUsage, stdout);
    return true;
  }
  if (args->haveRecover) {
#ifdef QB_WIN32
    const char* separator = "\\";
#else
    const char* separator = "/";
#endif
    *status = RecoverFolderOf(args->recover + separator, true) ? kQbindExitDone : kQbindExitBindError;
    return true;
  }
  return false;
}

// A bind cut short in a folder of these files is undone first: the names
// given are then those the files have again. False when one could not be.
// A dry run changes nothing: it only says that a bind would roll back first.
bool RecoverFirst(const QbindArgs& args) {
  if (args.dryRun) {
    std::vector<std::string> said;
    for (const std::string& file : args.files) {
      FileSpec folder = FolderOf(file), journal;
      BindJournalSpec(&folder, &journal);
      std::string shown = folder.directory[0] ? folder.directory : ".";
      if (!OSExists(&journal) || std::find(said.begin(), said.end(), shown) != said.end()) continue;
      said.push_back(shown);
      printf("an interrupted bind waits in %s: a bind rolls it back first (or qbind --recover %s);\n"
             "the plan below shows the files as they are now\n",
             shown.c_str(), shown.c_str());
    }
    return true;
  }
  for (const std::string& file : args.files) {
    if (!RecoverFolderOf(file, false)) return false;
  }
  return true;
}

// The file list and the primary file's place in it.
bool ListFiles(BindRun* run, std::string* error) {
  for (const std::string& file : run->args.files) {
    std::string entry;
    if (!ListEntry(file, &entry, error)) return false;
    bool listed = false;
    for (const std::string& other : run->entries) listed = listed || SameEntryFile(other, entry);
    if (listed) {
      fprintf(stderr, "qbind: %s is listed once only\n", file.c_str());
      continue;
    }
    run->entries.push_back(entry);
  }
  run->primary = 0;
  if (!run->args.havePrimary) return true;
  std::string entry;
  if (!ListEntry(run->args.primary, &entry, error)) return false;
  run->primary = -1;
  for (size_t i = 0; i < run->entries.size(); ++i) {
    if (SameEntryFile(run->entries[i], entry)) run->primary = static_cast<int>(i);
  }
  if (run->primary >= 0) return true;
  *error = run->args.primary + ": the primary file must be one of the files to bind";
  return false;
}

// Name and extension, as typed or as the dialog proposes them, checked.
bool ChooseNameAndExtension(BindRun* run, std::string* error) {
  const QbindArgs& args = run->args;
  std::string& name = run->name;
  std::string& extension = run->extension;
  ProposeSolution(EntryName(run->entries[0]), &name, &extension);
  if (args.haveName && !ToWindowsText(args.name, &name)) {
    *error = "the solution name holds a character the Windows character set lacks";
    return false;
  }
  if (args.haveExtension) {
    if (!ToWindowsText(args.extension, &extension)) {
      *error = "the extension holds a character the Windows character set lacks";
      return false;
    }
    for (char& c : extension) {  // as the dialog's extension field does with typed letters
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
  }
  if (name.size() > kSolutionNameMax) name.resize(kSolutionNameMax);
  SanitizeSolutionName(&name[0], 0);
  if (name.empty()) {
    *error = "the solution name is empty";
    return false;
  }
  if (name.size() > kRuntimeNameField) {
    fprintf(stderr, "qbind: the solution name is cut to its first %d characters: %s\n",
            kRuntimeNameField, name.substr(0, kRuntimeNameField).c_str());
  }
  if (extension.size() != kExtensionLength) {
    *error = "the extension must have exactly three characters (\"" + extension + "\"); give one with --ext";
  } else if (ExtensionHasBadCharacter(extension.c_str())) {
    *error = "the extension \"" + extension + "\" holds a character a file name cannot hold";
  } else if (IsExtensionTaken(extension.c_str(), 0)) {
    *error = "the extension \"" + extension +
             "\": The extension you selected is used by Windows or another application.";
  }
  return error->empty();
}

// The message for a primary file whose new name the runtime cannot hold.
std::string PrimaryNameTooLong(const BindRun& run) {
  uint8_t newName[256];
  std::string listed = EntryName(run.entries[run.primary]);
  newName[0] = static_cast<uint8_t>(listed.size());
  memcpy(newName + 1, listed.data(), listed.size());
  const std::string& e = run.extension;
  uint8_t ext[4] = {3, static_cast<uint8_t>(e[0]), static_cast<uint8_t>(e[1]), static_cast<uint8_t>(e[2])};
  if (NeedsNewExtension(newName, ext)) WithNewExtension(newName, ext, newName);
  return "the primary file's new name " + std::string(reinterpret_cast<char*>(newName + 1), newName[0]) +
         " is longer than the 31 characters the runtime can hold; rename it first";
}

// The key (checked, used once and wiped) and the job. kQbindExitDone, or
// the exit status after a message.
int BuildJob(BindRun* run) {
  std::string typedKey, key, error;
  if (!ReadBindingKey(run->args, getenv(kQbindKeyVariable), StandardInputIsTerminal(), &typedKey, &error)) {
    return Refuse(error);
  }
  bool converted = ToWindowsText(typedKey, &key);
  WipeSecret(&typedKey);
  if (!converted) return Refuse("the binding key holds a character the Windows character set lacks");
  if (!BindingKeyLengthOk(key)) {
    WipeSecret(&key);
    return Refuse("the binding key must have 6 to 31 characters");
  }
  std::vector<const char*> texts;
  for (const std::string& entry : run->entries) texts.push_back(entry.c_str());
  BindJobResult built = BuildBindJob(texts.data(), static_cast<int>(texts.size()), run->primary,
                                     run->name.c_str(), run->extension.c_str(), key.c_str(),
                                     run->args.kiosk ? 1 : 0, &run->job);
  WipeSecret(&key);
  switch (built) {
    case kBindJobOk:
      run->haveJob = true;
      return kQbindExitDone;
    case kBindJobPrimaryNameTooLong:
      return Refuse(PrimaryNameTooLong(*run));
    case kBindJobNoMemory:
      fprintf(stderr, "qbind: out of memory\n");
      return kQbindExitBindError;
    default:
      return Refuse("a file's name or folder is too long to be bound");
  }
}

// The runtime images (carried, or from --images, checked) and the report's
// place, both found out before anything is changed.
bool PrepareOutputs(BindRun* run, std::string* error) {
  run->images = *EmbeddedRuntimeImages();
  if (run->args.haveImages) {
    ImageFolderProblem problem;
    if (LoadImageFolder(run->args.images.c_str(), EmbeddedRuntimeImages(), &run->folder, &problem) !=
        kImageFolderOk) {
      run->args.haveImages = false;  // nothing loaded to free
      char text[800];
      DescribeImageFolderProblem(&problem, text, sizeof text);
      *error = text;
      return false;
    }
    run->images = ImageFolderSource(&run->folder);
  }
  if (run->args.haveReport) {
    FILE* probe = fopen(run->args.report.c_str(), "ab");
    if (probe == nullptr) {
      *error = run->args.report + ": the report cannot be written there";
      return false;
    }
    fclose(probe);
  }
  return true;
}

// The bind (or plan) itself, with the engine started around it; false when
// the engine cannot be started.
bool Execute(BindRun* run, BindResult* result) {
  StartBindRecord(&run->record, run->job);
  NoteRuntimeFilesBefore(&run->record, run->job);
  ReportHeader& header = run->header;
  header.solution = reinterpret_cast<const char*>(run->job.solutionName + 1);
  header.extension = run->extension;
  header.primary = Shown(&run->job.files[run->primary]);
  header.kiosk = run->args.kiosk;
  header.dryRun = run->args.dryRun;
  if (!StartEngine(&run->fatal, run->args.cacheKilobytes)) {
    fprintf(stderr, "qbind: the database engine cannot be started\n");
    return false;
  }
  InstallRuntimeImageSource(&run->images);
  BindHooks hooks = {PrintBindError, PrintStep, &run->record};
  SetBindHooks(&hooks);
  InstallReferenceRecorder(&run->record, run->args.dryRun);
  *result = run->args.dryRun ? PlanBind(&run->job, nullptr) : RunBind(&run->job, nullptr);
  if (run->args.dryRun && *result == kBindDone) PrintBindPlan(run->record);
  SetReferenceHooks(nullptr);
  SetBindHooks(nullptr);
  if (!run->args.dryRun && *result != kBindHalted) {
    ReadBackOptionsRecords(run->job, &run->record);
    if (FatalErrorNumber() != 0) *result = kBindHalted;  // a file could not be read back
  }
  StopEngine();
  InstallRuntimeImageSource(nullptr);
  return true;
}

// What the result means for the user, the report and the exit status.
int Conclude(BindRun* run, BindResult result) {
  ReportHeader& header = run->header;
  int status = kQbindExitBindError;
  size_t failedSteps = run->record.failures.size();
  const char* plural = failedSteps == 1 ? "" : "s";
  switch (result) {
    case kBindDone:
      if (run->args.dryRun) {
        header.result = "would bind";
        status = kQbindExitDone;
        if (failedSteps != 0) {
          fprintf(stderr, "qbind: the bind would go ahead, but %zu reference step%s would fail\n",
                  failedSteps, plural);
        }
      } else if (failedSteps != 0) {
        header.result = "bound with failed reference steps";
        fprintf(stderr,
                "qbind: the files are bound, but %zu reference step%s failed (listed above): "
                "not every reference could be rewritten\n",
                failedSteps, plural);
      } else {
        header.result = "bound";
        status = kQbindExitDone;
      }
      break;
    case kBindRefused:
      header.result = "refused";
      status = kQbindExitRefused;
      fprintf(stderr, "qbind: nothing was changed\n");
      break;
    case kBindHalted:
      header.result = "halted";
      fprintf(stderr, "qbind: the database engine stopped: %s%s%s (fatal error %d)\n",
              KorvFatalText(run->fatal.number), DamageNoteText()[0] ? ", " : "", DamageNoteText(),
              run->fatal.number);
      if (run->record.rolledBack) fprintf(stderr, "qbind: nothing was changed\n");
      break;
    case kBindFailed:
      header.result = "failed";
      if (run->record.rolledBack) fprintf(stderr, "qbind: nothing was changed\n");
      break;
  }
  header.exitCode = status;
  if (run->args.haveReport) {
    std::string reportError;
    if (!WriteBindReport(run->args.report, header, run->record, &reportError)) {
      fprintf(stderr, "qbind: %s\n", reportError.c_str());
      status = kQbindExitBindError;
    }
  }
  return status;
}

// The whole run, step by step, as the bind's own driver is written;
// QbindMain only brackets it with COM on Windows.
int Bind(int argc, char** argv) {
  BindRun run;
  int status = kQbindExitDone;
  if (ParseOrAnswer(argc, argv, &run.args, &status)) return status;
  if (!RecoverFirst(run.args)) return kQbindExitBindError;
  std::string error;
  if (!ListFiles(&run, &error) || !ChooseNameAndExtension(&run, &error)) return Refuse(error);
  status = BuildJob(&run);
  if (status != kQbindExitDone) return status;
  if (!PrepareOutputs(&run, &error)) {
    EndRun(&run);
    return Refuse(error);
  }
  BindResult result = kBindFailed;
  if (!Execute(&run, &result)) {
    EndRun(&run);
    return kQbindExitBindError;
  }
  EndRun(&run);
  return Conclude(&run, result);
}

}  // namespace

int QbindMain(int argc, char** argv) {
#ifdef QB_WIN32
  // Shortcuts are resolved through the shell's link object.
  bool com = SUCCEEDED(CoInitialize(nullptr));
  int status = Bind(argc, argv);
  if (com) CoUninitialize();
  return status;
#else
  return Bind(argc, argv);
#endif
}
