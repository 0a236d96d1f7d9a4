// Filling qbind's record of a bind from the driver's step reports and the
// reference hooks, and the messages for rewritten, planned and failed
// reference steps.
#include "tools/qbind/qbind_record.h"

#include <stdio.h>
#include <string.h>

#include "bind/driver.h"
#include "osfile/osfile_internal.h"

#ifdef QB_POSIX
#include <sys/stat.h>
#else
#include <windows.h>
#endif

namespace {

// The first byte of the text is its length and the characters follow, so 03 'a' 'b' 'c' gives
// "abc". The bytes are copied as they are, without conversion for display, and a null pointer
// gives an empty string.
std::string Pascal(const uint8_t* text) {
  return text != nullptr ? std::string(reinterpret_cast<const char*>(text + 1), text[0]) : std::string();
}

// The entry's component of a one-component key path.
std::string Component(const uint8_t* key) {
  // Byte 0 is the length of the whole path, byte 1 the length of the component, and its characters
  // start at byte 2. An empty path has no component length to read, so it gives an empty string
  // like a null key does.
  if (key == nullptr || key[0] < 1) return std::string();
  return std::string(reinterpret_cast<const char*>(key + 2), key[1]);
}

// A record key for messages: its text when it is four printable characters.
std::string RecordName(const uint8_t* key) {
  // Spaces fail the test as well as control characters and bytes from 0x7F up, so "AB 1" is shown
  // through HexBytes while "AB_1" is shown as text. The loop variable is unsigned so that high
  // bytes compare as large values, not negative ones.
  std::string component = Component(key);
  bool text = component.size() == 4;
  for (unsigned char c : component) text = text && c > 0x20 && c < 0x7F;
  return text ? component : HexBytes(component);
}

// Finds the record's file by its shown path, the same text StartBindRecord stored. An exact match
// anywhere in the list wins before the looser comparison is tried. The pointer leads into
// record->files, so it holds only while that list is not changed; callers must expect null for a
// file outside the list.
RecordedFile* FileOf(BindRecord* record, const FileSpec* spec) {
  if (record == nullptr || spec == nullptr) return nullptr;
  std::string path = ShownPath(spec);
  for (RecordedFile& file : record->files) {
    if (file.path == path) return &file;
  }
  // The open may have rewritten the FileSpec to the name as stored on disk.
  for (RecordedFile& file : record->files) {
    if (OSSamePathText(file.path.c_str(), path.c_str())) return &file;
  }
  return nullptr;
}

// The fixed word kept in RecordedFailure::step, beside the sentence StepMessage makes for people.
// The two switches run in parallel, so a new failure step needs a case in both or it comes out as
// plain "failed".
const char* StepName(ReferenceStep step) {
  switch (step) {
    case kReferenceNoTable: return "no-reference-table";
    case kReferenceNotAnEntry: return "not-an-entry";
    case kReferenceNameUnreadable: return "name-unreadable";
    case kReferenceNameNoMemory: return "name-no-memory";
    case kReferencePathNoMemory: return "path-no-memory";
    case kReferenceEntryMissing: return "entry-missing";
    case kReferenceSummaryUnreadable: return "summary-unreadable";
    case kReferenceRecordUnreadable: return "record-unreadable";
    case kReferenceSummaryTooLong: return "summary-too-long";
    case kReferenceOldBucketMissing: return "old-bucket-missing";
    case kReferenceIndexEntryMissing: return "index-entry-missing";
    case kReferenceBucketNotDeleted: return "bucket-not-deleted";
    case kReferenceRewritten:
    case kReferencePlanned: break;
  }
  return "failed";
}

// Takes the whole event, not just the step, because the too-long case puts the event's count into
// its sentence: a count of 40 reads "the entry holds 40 records, more than a summary can list
// (29)".
std::string StepMessage(const ReferenceEvent* e) {
  switch (e->step) {
    case kReferenceNoTable: return "the file has no reference table";
    case kReferenceNotAnEntry: return "a record stands in the reference table where an entry belongs; skipped";
    case kReferenceNameUnreadable: return "the entry's NAME cannot be read; the entry is skipped";
    case kReferenceNameNoMemory: return "no memory for the new name; the entry is left as it was";
    case kReferencePathNoMemory: return "no memory for the new path; the path is left as it was";
    case kReferenceEntryMissing: return "the entry cannot be found again; its summary is not refreshed";
    case kReferenceSummaryUnreadable: return "the entry has no summary record that can be read";
    case kReferenceRecordUnreadable: return "a record of the entry cannot be read; it is left out of the summary";
    case kReferenceSummaryTooLong:
      return "the entry holds " + std::to_string(e->count) +
             " records, more than a summary can list (29); its summary and index place are kept";
    case kReferenceOldBucketMissing: return "the index has no bucket for the entry's old check sum";
    case kReferenceIndexEntryMissing: return "the entry is not in the index bucket of its old check sum";
    case kReferenceBucketNotDeleted: return "the emptied index bucket could not be deleted";
    case kReferenceRewritten:
    case kReferencePlanned: break;
  }
  return "failed";
}

// The context is the record given to InstallReferenceRecorder. With a null record the message is
// still printed, but nothing is kept.
void OnFailedStep(const ReferenceEvent* e) {
  BindRecord* record = static_cast<BindRecord*>(e->context);
  // This step leaves before a RecordedFailure is built, so a file without a table gets a note and
  // does not count among the failures.
  if (e->step == kReferenceNoTable) {
    // A file made without references (korv create does so): nothing to
    // rewrite, said once for the file.
    const std::string note = "no reference table: nothing to rewrite";
    RecordedFile* file = FileOf(record, e->file);
    if (file != nullptr) {
      // A note already on the file ends the call before the printing below, which is what keeps it
      // to one line per file. An event whose file is not in the record has nowhere to keep the
      // note and is printed every time.
      for (const std::string& n : file->notes) {
        if (n == note) return;
      }
      file->notes.push_back(note);
    }
    printf("note     %s: %s\n", e->file != nullptr ? ShownPath(e->file).c_str() : "(file)", note.c_str());
    fflush(stdout);
    return;
  }
  RecordedFailure failure;
  failure.file = e->file != nullptr ? ShownPath(e->file) : std::string("(file)");
  failure.entry = e->entryKey != nullptr ? HexBytes(Component(e->entryKey)) : std::string();
  failure.record = e->recordKey != nullptr ? RecordName(e->recordKey) : std::string();
  failure.referenced = Pascal(e->referenced);
  failure.step = StepName(e->step);
  failure.message = StepMessage(e);
  // Builds the place from the parts the event has: the file alone, or "file: entry E, record R"
  // when both keys are present.
  std::string where = failure.file;
  if (!failure.entry.empty()) where += ": entry " + failure.entry;
  if (!failure.record.empty()) where += ", record " + failure.record;
  std::string whose;
  if (e->referenced != nullptr) whose = " (references to " + ShownName(e->referenced) + ")";
  // In a planning run nothing has been attempted yet, so the same event is worded "would fail"
  // instead of "failed".
  bool planning = record != nullptr && record->planning;
  fprintf(stderr, "qbind: reference step %s: %s: %s%s\n", planning ? "would fail" : "failed",
          where.c_str(), failure.message.c_str(), whose.c_str());
  fflush(stderr);
  // The failure is stored twice, under its file and in the record's own list. The second list also
  // keeps failures whose file FileOf cannot match.
  if (RecordedFile* file = FileOf(record, e->file)) file->failures.push_back(failure);
  if (record != nullptr) record->failures.push_back(failure);
}

// Handles both rewritten and planned references. They differ in two ways: only a rewritten one is
// printed here, and each goes to its own list of the file.
void OnReport(const ReferenceEvent* e) {
  BindRecord* record = static_cast<BindRecord*>(e->context);
  RecordedReference reference;
  reference.entry = HexBytes(Component(e->entryKey));
  reference.storedName = Pascal(e->storedName);
  reference.newName = Pascal(e->newName);
  reference.oldSum = e->oldSum;
  reference.newSum = e->newSum;
  reference.summaryWritten = e->summaryWritten != 0;
  std::string file = e->file != nullptr ? ShownPath(e->file) : std::string("(file)");
  // A plan is printed whole at its end, in the list's order (PrintBindPlan).
  if (e->step != kReferencePlanned) {
    printf("  rewrote  %s entry %s: %s -> %s", file.c_str(), reference.entry.c_str(),
           ShownName(e->storedName).c_str(), ShownName(e->newName).c_str());
    // The check sums are shown only when the summary was written; the record keeps both sums and
    // the flag in either case.
    if (reference.summaryWritten) printf(" (check sum 0x%08X -> 0x%08X)", e->oldSum, e->newSum);
    printf("\n");
  }
  fflush(stdout);
  RecordedFile* recorded = FileOf(record, e->file);
  if (recorded == nullptr) return;
  (e->step == kReferencePlanned ? recorded->planned : recorded->rewritten).push_back(reference);
}

}  // namespace

// Clears everything, the planning flag and the list of earlier runtime files included, so it has
// to come before NoteRuntimeFilesBefore and InstallReferenceRecorder. The files keep the job's
// order, which is also the order PrintBindPlan prints.
void StartBindRecord(BindRecord* record, const BindJob& job) {
  *record = BindRecord();
  for (int i = 0; i < job.fileCount; ++i) {
    RecordedFile file;
    file.path = ShownPath(&job.files[i]);
    file.name = Pascal(job.files[i].name);
    record->files.push_back(file);
  }
}

bool PathExists(const std::string& path) {
#ifdef QB_POSIX
  struct stat info;
  // lstat looks at a link itself, so a link whose target is gone still counts as existing. A path
  // that cannot be examined for another reason counts as absent.
  return lstat(path.c_str(), &info) == 0;
#else
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
#endif
}

// Must run before the bind writes its runtime files; afterwards a newly created file would look
// like one that had been there already. Without a valid primary file the list stays empty and
// every runtime file is later taken as created.
void NoteRuntimeFilesBefore(BindRecord* record, const BindJob& job) {
  record->runtimeBefore.clear();
  if (job.files == nullptr || job.primaryIndex < 0 || job.primaryIndex >= job.fileCount) return;
  for (int index = 0; index < kRuntimeFileCount; ++index) {
    char name[64];
    RuntimeFileName(&job, index, name);
    // Copying the primary file's spec keeps its folder; only the name is replaced, so the runtime
    // files are looked for beside the primary file.
    FileSpec spec = job.files[job.primaryIndex];
    size_t length = strlen(name);
    spec.name[0] = static_cast<uint8_t>(length);
    ToMacRoman(name, spec.name + 1, static_cast<uint32_t>(length));
    // Made by ShownPath like the path in RecordBindEvent, so that the two can be compared there.
    std::string path = ShownPath(&spec);
    if (PathExists(path)) record->runtimeBefore.push_back(path);
  }
}

const char* RuntimeAction(const RecordedRuntime& runtime) {
  return runtime.replaces ? "replaced" : "created";
}

void PrintBindPlan(const BindRecord& record) {
  for (const RecordedFile& file : record.files) {
    // An empty newName means no planned step gave this file a new name.
    if (file.newName.empty()) {
      printf("would keep    %s (its name stays)\n", file.path.c_str());
    } else {
      // ShownName wants a length byte before the text, so the recorded string is put back in that
      // form. The string came from Pascal and has at most 255 bytes, which with the length byte
      // just fills the 256.
      uint8_t name[256];
      name[0] = static_cast<uint8_t>(file.newName.size());
      memcpy(name + 1, file.newName.data(), file.newName.size());
      printf("would rename  %s -> %s\n", file.path.c_str(), ShownName(name).c_str());
    }
    for (const RecordedReference& r : file.planned) {
      uint8_t stored[256], renamed[256];
      stored[0] = static_cast<uint8_t>(r.storedName.size());
      memcpy(stored + 1, r.storedName.data(), r.storedName.size());
      renamed[0] = static_cast<uint8_t>(r.newName.size());
      memcpy(renamed + 1, r.newName.data(), r.newName.size());
      printf("  would rewrite entry %s: %s -> %s\n", r.entry.c_str(), ShownName(stored).c_str(),
             ShownName(renamed).c_str());
    }
  }
  for (const RecordedRuntime& runtime : record.runtime) {
    // The blank after "would create" makes it as long as "would replace", so the paths line up.
    printf("%s %s\n", runtime.replaces ? "would replace" : "would create ", runtime.path.c_str());
  }
  fflush(stdout);
}

// Turns each step the driver reports into the state of the record. FileOf may answer null here, so
// the steps that change a file test for it first.
void RecordBindEvent(const BindEvent* event) {
  BindRecord* record = static_cast<BindRecord*>(event->context);
  if (record == nullptr) return;  // a step reported outside a bind (a recovery)
  RecordedFile* file = FileOf(record, event->file);
  switch (event->step) {
    case kBindStepOpened:
      if (file != nullptr) file->opened = true;
      break;
    case kBindStepRenamed:
      if (file != nullptr) {
        file->renamed = true;
        file->newName = Pascal(event->newName);
      }
      break;
    case kBindStepPlanned:
      // Only the new name is set; renamed stays false, which tells a plan from a rename that took
      // place.
      if (file != nullptr) file->newName = Pascal(event->newName);
      break;
    case kBindStepRuntimeWritten:
    case kBindStepRuntimeFailed:
    // The three outcomes share one entry form: a failed write is the one with both written and
    // planned false.
    case kBindStepRuntimePlanned: {
      RecordedRuntime runtime;
      runtime.path = ShownPath(event->file);
      runtime.name = Pascal(event->file->name);
      runtime.written = event->step == kBindStepRuntimeWritten;
      runtime.planned = event->step == kBindStepRuntimePlanned;
      // One match among the paths noted before the bind is enough, and later paths that differ do
      // not undo it.
      for (const std::string& before : record->runtimeBefore) {
        runtime.replaces = runtime.replaces || OSSamePathText(before.c_str(), runtime.path.c_str());
      }
      record->runtime.push_back(runtime);
      break;
    }
    case kBindStepRolledBack:
      // The bind was undone: what it did is no longer so.
      for (RecordedFile& f : record->files) {
        // newName, the notes and the failures outlive the roll back, so whether a file now bears
        // its new name is told by renamed, not by newName being filled.
        f.renamed = false;
        f.rewritten.clear();
      }
      // Runtime entries stay in the list with written cleared, so after a roll back they look like
      // failed writes; rolledBack tells the difference.
      for (RecordedRuntime& r : record->runtime) r.written = false;
      record->rolledBack = true;
      break;
    case kBindStepRollBackFailed:
      record->rollBackFailed = true;
      break;
    // These steps change nothing in the record.
    case kBindStepCheckFailed:
    case kBindStepSkipped:
    case kBindStepRenameFailed:
    case kBindStepRecovered:
      break;
  }
}

// Sets the planning flag before the hooks are in place, since OnFailedStep reads it for its
// wording. The hooks carry the bare record pointer, so the record must live as long as reference
// steps can be reported through them.
void InstallReferenceRecorder(BindRecord* record, bool planning) {
  record->planning = planning;
  ReferenceHooks hooks = {OnFailedStep, OnReport, nullptr, record};
  SetReferenceHooks(&hooks);
}

// Besides being printed, this text is what FileOf matches files by, so a change to its form must
// reach stored and looked-up paths alike. If no path can be made, the directory text and the shown
// name are joined with nothing added between them.
std::string ShownPath(const FileSpec* spec) {
  char path[kOSPathSize];
  if (OSMakePath(spec, path)) return path;
  return std::string(spec->directory) + ShownName(spec->name);
}

// Lets OSMakePath do the conversion, so a name alone is shown just as it appears at the end of a
// full path. The name must not be null, as its length byte is read at once.
std::string ShownName(const uint8_t* name) {
  FileSpec spec;
  memset(&spec, 0, sizeof spec);
  memcpy(spec.name, name, static_cast<size_t>(name[0]) + 1);
  char path[kOSPathSize];
  // Without a folder the path is the current one's; the name is its tail.
  if (OSMakePath(&spec, path)) {
    std::string shown = path;
    // For a path "dir/Notes" the cut is at 3 and "Notes" remains; a path without a separator is
    // returned whole.
    size_t cut = shown.find_last_of("/\\");
    return cut == std::string::npos ? shown : shown.substr(cut + 1);
  }
  return MacRomanAsUtf8(Pascal(name));
}
