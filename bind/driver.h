// The bind driver: one bind from start to end.
//
//   preflight  every database file opens read/write as a database, no file's
//              new name is taken (on disk or by another file of the bind),
//              each of the seven runtime files can be created or replaced in
//              the primary file's folder, is not the name a database file of
//              the bind has or gets, and its image is there to copy. Nothing
//              is changed; any failure ends the bind with the bind error
//              before phase A.
//   phase A    last list entry first: each database file is opened, its
//              references to every file that gets a new name (itself
//              included) are rewritten (bind/references.h), it is closed and
//              given the new extension.
//   journal    the bind journal (bind/bind_journal.h) is written and synced
//              in the primary file's folder; from here on the bind is all
//              or nothing.
//   phase B    the seven runtime files are written next to the primary file
//              (a file of a runtime file's name is moved aside first).
//   commit     the bind journal goes: the bind is done.
// A failure in phase A or B (a file that cannot be opened or renamed, a
// runtime file that cannot be written, a fatal engine error) stops the bind
// and rolls it back: the files get their old names and contents back, the
// runtime files written are removed and those replaced come back. A failed
// reference step is no failure of the bind (it is reported, and the bind
// goes on). Before the preflight, a bind journal left by an interrupted bind
// in the folder of any file of the job is rolled back first.
//
// The host learns of each step and shows the bind error through BindHooks;
// of each rewritten reference and each failed reference step through the
// hooks of bind/references.h. PlanBind makes the preflight and reports what
// a bind would do, changing nothing.
#ifndef QB_BIND_DRIVER_H
#define QB_BIND_DRIVER_H

#include <stdint.h>

#include "bind/bind_error_text.h"
#include "bind/bind_journal.h"
#include "bind/job.h"
#include "osfile/osfile.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { kRuntimeFileCount = 7 };

// What a step report is about.
typedef enum BindStep {
  kBindStepCheckFailed = 1,  // preflight: `file` fails check `check`
  kBindStepOpened,           // phase A: `file` opened
  kBindStepSkipped,          // phase A: `file` cannot be opened (`code`)
  kBindStepRenamed,          // phase A: `file` renamed to `newName`
  kBindStepRenameFailed,     // phase A: `file` not renamed to `newName` (`code`);
                             // `check` kBindCheckTargetExists when a file of
                             // that name is in the way
  kBindStepRuntimeWritten,   // phase B: runtime file `file` written
  kBindStepRuntimeFailed,    // phase B: runtime file `file` failed (`code`, 0 when
                             // its image could not be written)
  kBindStepPlanned,          // plan: `file` would get `newName` (null: keeps its name);
                             // the references it would have rewritten follow
  kBindStepRuntimePlanned,   // plan: runtime file `file` would be written
  kBindStepRecovered,        // before the preflight: the interrupted bind whose
                             // journal is `file` was rolled back
  kBindStepRolledBack,       // after a failure: the bind was rolled back (`file`:
                             // its journal); nothing is changed
  kBindStepRollBackFailed    // after a failure or at the start: rolling back
                             // failed at `file`; the bind journal stays for a retry
} BindStep;

// Which preflight check failed.
typedef enum BindCheck {
  kBindCheckNone = 0,
  kBindCheckOpen,            // LocalOpen read/write answered `code`
  kBindCheckTargetExists,    // a file of the new name `newName` exists
  kBindCheckTargetTwice,     // another file of the bind gets the same new name
  kBindCheckTargetTooLong,   // the path of the new name is too long
  kBindCheckRuntimeCreate,   // the runtime file cannot be created (`code`)
  kBindCheckRuntimeReplace,  // the existing runtime file cannot be replaced (`code`)
  kBindCheckImageMissing,    // the binder carries no image for this runtime file
  kBindCheckRuntimeIsDatabase,  // a database file of the bind has (or gets) this
                                // runtime file's name
  kBindCheckJournal,            // the bind journal `file` cannot be written (`code`)
  kBindCheckOptionsBlocked      // the file's key 02 is a record, not a sub-level:
                                // the options record 02/4D cannot be stored
} BindCheck;

typedef struct BindEvent {
  BindStep step;
  BindCheck check;        // for kBindStepCheckFailed and kBindStepRenameFailed
  int16_t code;           // engine or file-layer result, 0 when none applies
  const FileSpec* file;   // the file concerned (name Mac Roman, directory ANSI)
  const uint8_t* newName; // length-prefixed Mac Roman new name, or null
  void* context;          // the hooks' context, for the host's record
} BindEvent;

// Installed by the host. Either function may be null.
typedef struct BindHooks {
  void (*bindError)(void* ownerWindow);    // show the bind error
  void (*report)(const BindEvent* event);  // one step of the bind
  void* context;                           // handed to the report in each event
} BindHooks;

// Installs the hooks (copied); null removes them. With none installed a bind
// reports nothing and its failure shows nothing.
void SetBindHooks(const BindHooks* hooks);

typedef enum BindResult {
  kBindDone = 0,    // every database file and all seven runtime files done
  kBindRefused,     // the preflight failed, or an interrupted bind could not be
                    // rolled back; nothing was changed
  kBindFailed,      // phase A or B failed; the bind error was shown, and the bind
                    // was rolled back (kBindStepRolledBack) or could not be
                    // (kBindStepRollBackFailed: its journal stays)
  kBindHalted       // the engine halted on a fatal error; the bind was rolled back
                    // as for kBindFailed
} BindResult;

// Rolls back an interrupted bind whose journal lies in the folder of
// `folder` (its directory; the name is not used), reporting
// kBindStepRecovered or kBindStepRollBackFailed.
BindRecovery RecoverBind(const FileSpec* folder);

// The ANSI file name of runtime file `index` (0..6, in the order written) for
// the job, into `name` (at least 64 bytes); its image has resource id index+1.
void RuntimeFileName(const BindJob* job, int index, char* name);

// Carries out the bind. The engine and the file layer must be started. The
// job's FileSpecs are updated by the opens of phase A, as the engine does.
BindResult RunBind(BindJob* job, void* ownerWindow);

// The preflight, then the plan: each database file opened read-only, last
// list entry first, its new name reported, then its references that would
// be rewritten (kReferencePlanned); then the seven runtime files.
// Nothing is changed. kBindDone when the bind would go ahead; kBindRefused
// (with the bind error) or kBindHalted as RunBind would answer.
BindResult PlanBind(BindJob* job, void* ownerWindow);

#ifdef __cplusplus
}
#endif

#endif
