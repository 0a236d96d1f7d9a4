// The bind driver: the preflight, phase A over the database files, phase B
// writing the runtime files, and the host hooks that hear of each step.
//
// A bind holds at most one database file open at a time, through one
// identifier taken at the start and given back at the end. The first failure
// of phase A or B stops the bind, and the bind journal rolls it back. A fatal
// engine error halts the bind at once: nothing further is opened, renamed or
// written through the engine; the rollback, which needs only the file layer
// and the journals, restores the files, and the host's fatal path ends the
// program.
#include "bind/driver.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "bind/image_writer.h"
#include "bind/references.h"
#include "cache/fatal.h"
#include "korv/korv.h"

namespace {

BindHooks gBindHooks = {nullptr, nullptr, nullptr};

// Key path of the options record: sub-level 02, record 4D.
const uint8_t kOptionsRecordKey[] = {0x04, 0x01, 0x02, 0x01, 0x4D};
const uint8_t kOptionsLevelKey[] = {0x02, 0x01, 0x02};

// Can the options record be stored in the file open on id? Not when 02 is a
// record: the put would be refused.
bool OptionsRecordFits(int16_t id) {
  uint8_t data[kBlockDataSize];
  uint16_t length = 0;
  if (!LocalGet(id, kOptionsLevelKey, data, &length)) return true;
  return length == 0 && data[0] == kItemSubLevel;
}
const uint8_t kOpenReadOnly = 1;  // any mode but 0 and 'w' opens read-only

void Report(BindStep step, BindCheck check, int16_t code, const FileSpec* file,
            const uint8_t* newName) {
  if (gBindHooks.report == nullptr) return;
  BindEvent event = {step, check, code, file, newName, gBindHooks.context};
  gBindHooks.report(&event);
}

void ShowBindError(void* ownerWindow) {
  if (gBindHooks.bindError != nullptr) gBindHooks.bindError(ownerWindow);
}

// spec = folder's spec with the name of runtime file `index`.
void RuntimeSpec(const BindJob* job, const FileSpec& folder, int index, FileSpec* spec) {
  char name[64];
  RuntimeFileName(job, index, name);
  *spec = folder;
  size_t length = strlen(name);
  spec->name[0] = static_cast<uint8_t>(length);
  ToMacRoman(name, spec->name + 1, static_cast<uint32_t>(length));
}

bool SameFile(const FileSpec& a, const FileSpec& b) {
  if (strcmp(a.directory, b.directory) != 0 || a.name[0] != b.name[0]) return false;
  for (int k = 1; k <= a.name[0]; ++k) {
    uint8_t x = a.name[k], y = b.name[k];
    if (x >= 'a' && x <= 'z') x = static_cast<uint8_t>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<uint8_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Is the file the file layer finds under `target`'s name `file` itself? So
// it is when the new name differs from the old one only in letter case the
// renaming rule does not fold (accented letters).
bool FindsItself(const FileSpec& file, const FileSpec& target) {
  char path[kOSPathSize];
  FileSpec found;
  memset(&found, 0, sizeof found);
  if (!OSMakePath(&target, path) || OSUpdateSpec(path, &found) != 0) return false;
  return strcmp(found.directory, file.directory) == 0 &&
         memcmp(found.name, file.name, static_cast<size_t>(file.name[0]) + 1) == 0;
}

// Can runtime file `spec` be created, or replaced when it exists, without
// changing anything that is there now? A missing file is created and deleted
// again; an existing one is only opened read/write and closed.
BindCheck ProbeRuntimeFile(FileSpec spec, int16_t* code) {
  OSHandle handle = kOSNoFile;
  uint8_t flag = 0;
  if (OSExists(&spec)) {
    *code = OSOpen(&spec, &handle, kOSModeReadWrite, &flag);
    if (*code != 0) return kBindCheckRuntimeReplace;
    OSClose(handle);
    return kBindCheckNone;
  }
  *code = OSCreate(&spec, 6);
  if (*code == 0) {
    *code = OSOpen(&spec, &handle, kOSModeReadWrite, &flag);
    if (*code == 0) OSClose(handle);
    OSDelete(&spec);
  }
  return *code == 0 ? kBindCheckNone : kBindCheckRuntimeCreate;
}

// What the bind will do, for its journal: the database files in the order
// phase A takes them (as found on disk, with their new names), the primary
// file's folder, and the runtime files.
struct BindPlan {
  std::vector<BindJournalFile> files;
  FileSpec folder;
  std::vector<BindJournalRuntime> runtime;
  // With deferProbes set, the preflight leaves out the probes that create a
  // missing runtime file (and delete it again) and lists them here: a bind
  // makes them once its journal is written, so that a crash between the
  // create and the delete leaves nothing the rollback does not remove.
  bool deferProbes = false;
  std::vector<int> deferred;
};

// The preflight of the seven runtime files in the plan's folder, given
// every database file's name once phase A is done. Returns the number of
// failures.
int PreflightRuntime(const BindJob* job, const std::vector<FileSpec>& finals, BindPlan* plan) {
  int failures = 0;
  for (int r = 0; r < kRuntimeFileCount; ++r) {
    FileSpec spec;
    RuntimeSpec(job, plan->folder, r, &spec);
    int16_t code = 0;
    const uint8_t* image = nullptr;
    uint32_t size = 0;
    BindCheck check = kBindCheckImageMissing;
    if (FindRuntimeImage(static_cast<int16_t>(r + 1), &image, &size)) {
      if (plan->deferProbes && !OSExists(&spec)) {
        check = kBindCheckNone;
        plan->deferred.push_back(r);
      } else {
        check = ProbeRuntimeFile(spec, &code);
      }
    }
    // Phase B empties what has a runtime file's name: with an extension
    // such as dll that may be a database file of this very bind.
    for (const FileSpec& database : finals) {
      if (SameFile(database, spec)) {
        check = kBindCheckRuntimeIsDatabase;
        code = 0;
      }
    }
    if (check != kBindCheckNone) {
      Report(kBindStepCheckFailed, check, code, &spec, nullptr);
      ++failures;
    }
  }
  return failures;
}

// Checks everything phase A and B rely on, on copies of the job's specs, and
// reports every failure. Returns the number of failures (-1 on a halt).
int Preflight(BindJob* job, int16_t id, BindPlan* plan) {
  int failures = 0;
  std::vector<FileSpec> targets;  // new names of the files that get one
  std::vector<FileSpec> finals;   // every file's name once phase A is done
  FileSpec folder = job->files[job->primaryIndex];
  for (int i = job->fileCount - 1; i >= 0; --i) {
    const FileSpec* listed = &job->files[i];
    FileSpec opened = *listed;  // the engine keeps a pointer until LocalClose
    FileRec record;
    memset(&record, 0, sizeof record);
    int16_t result = LocalOpen(id, &opened, &record, kOSModeReadWrite);
    bool optionsFit = result == 0 && OptionsRecordFits(id);
    if (result == 0) LocalClose(id);
    if (EngineHalted()) return -1;
    if (result != 0) {
      Report(kBindStepCheckFailed, kBindCheckOpen, result, listed, nullptr);
      ++failures;
      continue;
    }
    if (!optionsFit) {
      Report(kBindStepCheckFailed, kBindCheckOptionsBlocked, 0, listed, nullptr);
      ++failures;
    }
    if (i == job->primaryIndex) folder = opened;  // where phase B will write
    BindJournalFile planned;
    memset(&planned, 0, sizeof planned);
    planned.before = opened;
    if (!NeedsNewExtension(opened.name, job->macExtension)) {
      finals.push_back(opened);
      plan->files.push_back(planned);
      continue;
    }
    FileSpec target = opened;
    WithNewExtension(opened.name, job->macExtension, target.name);
    memcpy(planned.after, target.name, (size_t)target.name[0] + 1);
    plan->files.push_back(planned);
    char path[kOSPathSize];
    BindCheck check = kBindCheckNone;
    if (!OSMakePath(&target, path)) {
      check = kBindCheckTargetTooLong;
    } else if (OSExists(&target) && !FindsItself(opened, target)) {
      check = kBindCheckTargetExists;
    } else {
      for (const FileSpec& other : targets) {
        if (SameFile(other, target)) check = kBindCheckTargetTwice;
      }
    }
    if (check != kBindCheckNone) {
      Report(kBindStepCheckFailed, check, 0, listed, target.name);
      ++failures;
    }
    targets.push_back(target);
    finals.push_back(target);
  }
  plan->folder = folder;
  return failures + PreflightRuntime(job, finals, plan);
}

// The runtime files for the journal: whether a file of each name is there,
// and a free name to move it aside to while the bind runs.
void PlanRuntime(const BindJob* job, BindPlan* plan) {
  for (int r = 0; r < kRuntimeFileCount; ++r) {
    FileSpec spec;
    RuntimeSpec(job, plan->folder, r, &spec);
    BindJournalRuntime rt;
    memset(&rt, 0, sizeof rt);
    memcpy(rt.name, spec.name, (size_t)spec.name[0] + 1);
    rt.existed = OSExists(&spec) ? 1 : 0;
    for (int tries = 1; rt.existed && tries < 100; ++tries) {
      char suffix[24];
      int length = snprintf(suffix, sizeof suffix, tries == 1 ? "-before-bind" : "-before-bind-%d", tries);
      FileSpec aside = spec;
      memcpy(aside.name + 1 + spec.name[0], suffix, (size_t)length);
      aside.name[0] = (uint8_t)(spec.name[0] + length);
      if (!OSExists(&aside)) {
        memcpy(rt.aside, aside.name, (size_t)aside.name[0] + 1);
        break;
      }
    }
    plan->runtime.push_back(rt);
  }
}

// Calls `step` once with the file open on id and every file of the solution
// that gets a new name, last list entry first: its FileSpec (holding the old
// name) and the new name.
void ForRenamedFiles(const BindJob* job, int16_t id,
                     void (*step)(int16_t, const ReferenceRename*, int32_t)) {
  if (EngineHalted()) return;
  struct NewName {
    uint8_t bytes[256];
  };
  std::vector<NewName> names(job->fileCount > 0 ? static_cast<size_t>(job->fileCount) : 0u);
  std::vector<ReferenceRename> renames;
  renames.reserve(names.size());
  for (int j = job->fileCount - 1; j >= 0; --j) {
    const FileSpec* other = &job->files[j];
    uint8_t* name = names[renames.size()].bytes;
    if (!NeedsNewExtension(other->name, job->macExtension)) continue;
    if (WithNewExtension(other->name, job->macExtension, name)) renames.push_back(ReferenceRename{other, name});
  }
  step(id, renames.data(), static_cast<int32_t>(renames.size()));
}

// Phase A: the database files, last list entry first, each changed under
// the bind journal. Stops at the first error: returns 0, 1 or -1 on a halt.
int DatabasePhase(BindJob* job, int16_t id, const FileSpec* journal) {
  FileRec record;  // one record, reused for every file
  for (int i = job->fileCount - 1; i >= 0; --i) {
    FileSpec* spec = &job->files[i];
    memset(&record, 0, sizeof record);
    int16_t result = LocalOpen(id, spec, &record, kOSModeReadWrite);
    if (EngineHalted()) return -1;
    if (result == 0 && !LocalSetSuperJournal(id, journal)) {
      LocalClose(id);
      result = OSErrIO;
    }
    if (result != 0) {
      Report(kBindStepSkipped, kBindCheckNone, result, spec, nullptr);
      return 1;
    }
    Report(kBindStepOpened, kBindCheckNone, 0, spec, nullptr);
    // The options record: the block as a length-prefixed string, so the
    // engine stores the 39 bytes after its first; an earlier one is replaced.
    LocalPut(id, kOptionsRecordKey, reinterpret_cast<const uint8_t*>(&job->options), nullptr);
    if (EngineHalted()) return -1;
    // Every file of the solution that gets a new name, this one included,
    // by its old name: the files done before this one keep theirs in the job.
    ForRenamedFiles(job, id, RewriteAllReferences);
    LocalClose(id);  // after a halt it only closes
    if (EngineHalted()) return -1;
    if (!NeedsNewExtension(spec->name, job->macExtension)) continue;
    uint8_t newName[256];
    WithNewExtension(spec->name, job->macExtension, newName);
    // The FileSpec keeps the old name: the files processed after this one still
    // know their references to it by that name.
    int16_t renamed = OSRename(spec, newName);
    if (renamed != 0) {
      // The file keeps its old name while the others are made to find it
      // under the new one: the bind has failed. Say whether a file of the
      // new name is in the way.
      FileSpec target = *spec;
      memcpy(target.name, newName, static_cast<size_t>(newName[0]) + 1);
      BindCheck why = OSExists(&target) ? kBindCheckTargetExists : kBindCheckNone;
      Report(kBindStepRenameFailed, why, renamed, spec, newName);
      return 1;
    }
    Report(kBindStepRenamed, kBindCheckNone, 0, spec, newName);
  }
  return 0;
}

// The plan after a passed preflight: what phase A and B would do, each file
// opened read-only. Returns the number of files that could not be opened
// (-1 on a halt).
int PlanPhases(BindJob* job, int16_t id) {
  int errors = 0;
  for (int i = job->fileCount - 1; i >= 0; --i) {
    FileSpec spec = job->files[i];  // the job keeps its specs as they are
    FileRec record;
    memset(&record, 0, sizeof record);
    int16_t result = LocalOpen(id, &spec, &record, kOpenReadOnly);
    if (EngineHalted()) return -1;
    if (result != 0) {
      Report(kBindStepSkipped, kBindCheckNone, result, &job->files[i], nullptr);
      ++errors;
      continue;
    }
    uint8_t newName[256];
    bool renamed = NeedsNewExtension(spec.name, job->macExtension) &&
                   WithNewExtension(spec.name, job->macExtension, newName);
    Report(kBindStepPlanned, kBindCheckNone, 0, &job->files[i], renamed ? newName : nullptr);
    ForRenamedFiles(job, id, PlanAllReferences);
    LocalClose(id);
    if (EngineHalted()) return -1;
  }
  for (int r = 0; r < kRuntimeFileCount; ++r) {
    FileSpec runtime;
    RuntimeSpec(job, job->files[job->primaryIndex], r, &runtime);
    Report(kBindStepRuntimePlanned, kBindCheckNone, 0, &runtime, nullptr);
  }
  return errors;
}

// Phase B: the seven runtime files in the primary file's folder, a file of
// a runtime file's name moved aside first. Stops at the first failure:
// returns 0 or 1.
int RuntimePhase(BindJob* job, const BindPlan& plan) {
  for (int r = 0; r < kRuntimeFileCount; ++r) {
    FileSpec spec;
    RuntimeSpec(job, plan.folder, r, &spec);
    const BindJournalRuntime& rt = plan.runtime[r];
    int16_t opened = 0;
    if (rt.existed) opened = rt.aside[0] ? OSRename(&spec, rt.aside) : (int16_t)OSErrGeneral;
    // The create makes the name a file of its own (a link there is replaced);
    // where it cannot, opening the name could write through a link to some
    // other file, so the runtime file fails.
    if (opened == 0) opened = OSCreate(&spec, 6);
    OSHandle handle = kOSNoFile;
    uint8_t flag = 0;
    if (opened == 0) opened = OSOpen(&spec, &handle, kOSModeReadWrite, &flag);
    if (opened != 0) {
      Report(kBindStepRuntimeFailed, kBindCheckNone, opened, &spec, nullptr);
      return 1;
    }
    // A missing image, a failed write or a clipped field all leave a
    // runtime file that does not work.
    bool written = WriteRuntimeImage(static_cast<int16_t>(r + 1), handle, job) == kImageWritten;
    int16_t synced = written && SyncsOn() ? OSFlush(handle) : 0;
    OSClose(handle);
    if (!written || synced != 0) {
      Report(kBindStepRuntimeFailed, kBindCheckNone, synced, &spec, nullptr);
      return 1;
    }
    Report(kBindStepRuntimeWritten, kBindCheckNone, 0, &spec, nullptr);
  }
  return 0;
}

}  // namespace

extern "C" void SetBindHooks(const BindHooks* hooks) {
  if (hooks != nullptr) {
    gBindHooks = *hooks;
  } else {
    gBindHooks = BindHooks{nullptr, nullptr, nullptr};
  }
}

extern "C" void RuntimeFileName(const BindJob* job, int index, char* name) {
  static const char* const kNames[kRuntimeFileCount] = {
      nullptr, "QB_USR.DLL", "QBTOOLS.DLL", "QBOLE.DLL", "QBENGINE.DLL", "VTLNGENU.DLL",
      "VTSPELL.DLL"};
  if (index == 0) {
    // solutionName holds at most 31 characters (BuildBindJob cuts it).
    size_t length = job->solutionName[0];
    if (length > kRuntimeNameField) length = kRuntimeNameField;
    memcpy(name, job->solutionName + 1, length);
    memcpy(name + length, ".EXE", 5);
    return;
  }
  strcpy(name, kNames[index]);
  if (index == 1) memcpy(name + 3, job->extension + 1, 3);  // QB_ + extension + .DLL
}

namespace {

// The checks a bind and a plan begin with. On kBindDone `id` holds the
// identifier the rest of the bind uses; otherwise there is none and the bind
// error has been shown where it applies.
BindResult Begin(BindJob* job, void* ownerWindow, int16_t* id, BindPlan* plan) {
  *id = 0;
  if (job->files == nullptr || job->fileCount <= 0 || job->primaryIndex < 0 ||
      job->primaryIndex >= job->fileCount) {
    ShowBindError(ownerWindow);
    return kBindRefused;
  }
  LocalGetNewId(id);
  if (*id == 0 || EngineHalted()) return kBindHalted;
  int failures = Preflight(job, *id, plan);
  if (failures != 0) {
    LocalFreeId(*id);
    *id = 0;
    if (failures < 0) return kBindHalted;
    ShowBindError(ownerWindow);
    return kBindRefused;
  }
  return kBindDone;
}

}  // namespace

extern "C" BindResult PlanBind(BindJob* job, void* ownerWindow) {
  int16_t id = 0;
  BindPlan plan;
  BindResult begun = Begin(job, ownerWindow, &id, &plan);
  if (begun != kBindDone) return begun;
  int errors = PlanPhases(job, id);
  LocalFreeId(id);
  if (errors < 0) return kBindHalted;
  // A file that opened read/write a moment ago and not read-only now: the
  // bind itself would skip it.
  if (errors != 0) {
    ShowBindError(ownerWindow);
    return kBindFailed;
  }
  return kBindDone;
}

extern "C" BindRecovery RecoverBind(const FileSpec* folder) {
  FileSpec journal;
  BindJournalSpec(folder, &journal);
  FileSpec failed = journal;
  BindRecovery recovery = RollBackBind(&journal, &failed);
  if (recovery == kBindRecoveryDone) Report(kBindStepRecovered, kBindCheckNone, 0, &journal, nullptr);
  if (recovery == kBindRecoveryFailed) Report(kBindStepRollBackFailed, kBindCheckNone, 0, &failed, nullptr);
  return recovery;
}

namespace {

// An interrupted bind in the folder of any file of the job is undone before
// the files are looked at. False when one could not be.
bool RecoverFolders(const BindJob* job) {
  if (job->files == nullptr) return true;
  for (int i = 0; i < job->fileCount; ++i) {
    bool seen = false;
    for (int k = 0; k < i; ++k) seen = seen || strcmp(job->files[k].directory, job->files[i].directory) == 0;
    if (!seen && RecoverBind(&job->files[i]) == kBindRecoveryFailed) return false;
  }
  return true;
}

// After a failure: everything goes back as it was.
void RollBack(const FileSpec* journal) {
  FileSpec failed = *journal;
  BindRecovery recovery = RollBackBind(journal, &failed);
  if (recovery == kBindRecoveryFailed) {
    Report(kBindStepRollBackFailed, kBindCheckNone, 0, &failed, nullptr);
  } else {
    Report(kBindStepRolledBack, kBindCheckNone, 0, journal, nullptr);
  }
}

}  // namespace

extern "C" BindResult RunBind(BindJob* job, void* ownerWindow) {
  if (!RecoverFolders(job)) {
    ShowBindError(ownerWindow);
    return kBindRefused;
  }
  int16_t id = 0;
  BindPlan plan;
  plan.deferProbes = true;
  BindResult begun = Begin(job, ownerWindow, &id, &plan);
  if (begun != kBindDone) return begun;

  PlanRuntime(job, &plan);
  FileSpec journal;
  BindJournalSpec(&plan.folder, &journal);
  OSErr written = WriteBindJournal(&journal, plan.files.data(), (int)plan.files.size(),
                                   plan.runtime.data(), (int)plan.runtime.size());
  if (written != 0) {
    LocalFreeId(id);
    Report(kBindStepCheckFailed, kBindCheckJournal, written, &journal, nullptr);
    ShowBindError(ownerWindow);
    return kBindRefused;
  }

  // The create probes left for now; the rollback removes what a crash
  // leaves of them, and a failed one ends the bind as the preflight would.
  int refused = 0;
  for (int r : plan.deferred) {
    FileSpec spec;
    RuntimeSpec(job, plan.folder, r, &spec);
    int16_t code = 0;
    if (ProbeRuntimeFile(spec, &code) != kBindCheckNone) {
      Report(kBindStepCheckFailed, kBindCheckRuntimeCreate, code, &spec, nullptr);
      ++refused;
    }
  }
  if (refused != 0) {
    LocalFreeId(id);
    FileSpec failed;
    if (RollBackBind(&journal, &failed) == kBindRecoveryFailed) {
      Report(kBindStepRollBackFailed, kBindCheckNone, 0, &failed, nullptr);
    }
    ShowBindError(ownerWindow);
    return kBindRefused;
  }

  int errors = DatabasePhase(job, id, &journal);
  LocalFreeId(id);  // closes a file a halt left open, writing nothing
  if (errors == 0) errors = RuntimePhase(job, plan);
  if (errors == 0 && CommitBind(&journal, plan.files.data(), (int)plan.files.size(),
                                plan.runtime.data(), (int)plan.runtime.size()) == 0) {
    return kBindDone;
  }
  RollBack(&journal);
  if (EngineHalted()) return kBindHalted;
  ShowBindError(ownerWindow);
  return kBindFailed;
}
