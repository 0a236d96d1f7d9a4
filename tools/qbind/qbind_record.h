// What qbind keeps of a bind: each database file with its new name, the
// references rewritten or planned in it and the reference steps that failed
// there, and the runtime files written. Filled from the driver's step
// reports and the reference hooks; read by the messages and the report.
// Never holds the binding key or the options block.
#ifndef QB_TOOLS_QBIND_QBIND_RECORD_H
#define QB_TOOLS_QBIND_QBIND_RECORD_H

#include <stdint.h>

#include <string>
#include <vector>

#include "bind/driver.h"
#include "bind/references.h"
#include "bind/job.h"
#include "tools/common/text.h"

struct RecordedReference {
  std::string entry;       // the entry's key, hexadecimal
  std::string storedName;  // Mac Roman, as the entry held it
  std::string newName;
  uint32_t oldSum = 0;
  uint32_t newSum = 0;
  bool summaryWritten = false;
};

struct RecordedFailure {
  std::string file;        // the database file's path as the platform spells it
  std::string entry;       // hexadecimal, "" when the step concerns no entry
  std::string record;      // the record's key, "" when none
  std::string referenced;  // Mac Roman: whose references were being rewritten
  std::string step;        // a short identifier of what failed
  std::string message;     // the same, said for the user
};

struct RecordedFile {
  std::string path;        // as listed, platform spelling
  std::string name;        // Mac Roman
  std::string newName;     // Mac Roman; "" when the file keeps its name
  bool opened = false;
  bool renamed = false;
  bool optionsStored = false;  // read back from the file after the bind
  std::vector<std::string> notes;  // what is worth saying and failed nothing
  std::vector<RecordedReference> rewritten;
  std::vector<RecordedReference> planned;
  std::vector<RecordedFailure> failures;
};

struct RecordedRuntime {
  std::string path;
  std::string name;        // Mac Roman
  bool written = false;
  bool planned = false;
  bool replaces = false;   // a file of the name was there before the bind
};

struct BindRecord {
  std::vector<RecordedFile> files;  // in list order
  std::vector<RecordedRuntime> runtime;
  std::vector<RecordedFailure> failures;  // every failed reference step, in order
  bool rolledBack = false;      // a failed bind was undone: nothing is changed
  bool rollBackFailed = false;  // undoing it failed: its journal stays
  bool planning = false;        // the steps reported are those a bind would make
  std::vector<std::string> runtimeBefore;  // paths of runtime files there before the bind
};

// The record is the caller's: the driver's and the reference code's hooks
// carry it as their context, and each event hands it back.

// Starts the record with the job's files, in list order.
void StartBindRecord(BindRecord* record, const BindJob& job);
// Notes which of the job's seven runtime files exist already, before the
// bind or plan changes anything.
void NoteRuntimeFilesBefore(BindRecord* record, const BindJob& job);
// Takes one step report of the driver into the record its context names
// (none: nothing is recorded).
void RecordBindEvent(const BindEvent* event);
// Installs reference hooks that record each rewritten or planned entry and
// each failed step into `record`, and print each rewritten entry and failed
// step as it happens (said to be one that would fail when `planning`).
void InstallReferenceRecorder(BindRecord* record, bool planning);
// Prints the plan of a dry run in the list's order: each file's new name and
// the references that would be rewritten in it, then each runtime file and
// whether it would be created or would replace a file of its name.
void PrintBindPlan(const BindRecord& record);
// "created" or "replaced", as said of a runtime file written.
const char* RuntimeAction(const RecordedRuntime& runtime);

// The path of a spec as the platform spells it.
std::string ShownPath(const FileSpec* spec);
// A Mac Roman name (length-prefixed) as the platform spells names.
std::string ShownName(const uint8_t* name);

#endif
