// The bind journal: what makes a bind all or nothing. A bind changes several
// database files, renames them and writes seven runtime files; before it
// changes anything it writes this journal into the primary file's folder
// ("QBBIND-journal") and syncs it. It lists every database file with its name
// before and after the bind, and every runtime file with whether a file of
// its name was there before and the name that file is moved aside to while
// the bind runs.
//
// Each database file's own rollback journal (cache/journal.h) names the bind
// journal as its super-journal: its commits keep it, so every file can be
// rolled back until the whole bind is done. The commit of the bind: every
// file written and synced, the renames and runtime files synced, then the
// bind journal renamed to "QBBIND-journal-done" (the commit point: the
// database files' journals no longer find their super-journal, and are
// never applied), then the database files' journals and the moved-aside
// runtime files removed, and last the journal itself. Until the commit
// point, a failure or a crash is undone by RollBackBind: the runtime files
// it created are removed and those it replaced are moved back, each
// database file gets its old name back and is rolled back from its journal.
// The solution is then byte for byte what it was before the bind. After the
// commit point, RollBackBind finishes the tidying a crash cut short.
//
// Layout (numbers big-endian):
//   8  "QBBINDJ1"
//   4  nonce
//   2  database files F, then F times:
//        2 + D  directory (ANSI, ends in the separator)
//        1 + N  name before the bind (Mac Roman)
//        1 + M  name after it; M 0: the file keeps its name
//   1  runtime files R (7), then R times (in the journal's folder):
//        1 + N  name
//        1      1 when a file of that name was there before the bind
//        1 + M  the name that file is moved aside to (M 0 when none was there)
//   4  check sum of every byte before it, seeded by the nonce
// A journal that fails its check sum was never synced whole: nothing of the
// bind had been changed, and it is removed.
#ifndef QB_BIND_BIND_JOURNAL_H
#define QB_BIND_BIND_JOURNAL_H

#include <stdint.h>

#include "osfile/osfile.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { kBindJournalMaxFiles = 4096 };

// One database file of a bind.
typedef struct BindJournalFile {
  FileSpec before;        // the name it has when the bind begins (on-disk spelling)
  uint8_t after[256];     // the name it gets; length 0: it keeps its name
} BindJournalFile;

// One runtime file, in the journal's folder.
typedef struct BindJournalRuntime {
  uint8_t name[256];
  uint8_t existed;        // a file of that name was there before
  uint8_t aside[256];     // where that file waits while the bind runs
} BindJournalRuntime;

// The FileSpec of the bind journal in the folder of `folder` (its directory).
void BindJournalSpec(const FileSpec* folder, FileSpec* journal);

// Writes the journal and syncs it and its folder; nonce random. 0, or the
// file layer's code (the journal is then removed).
OSErr WriteBindJournal(const FileSpec* journal, const BindJournalFile* files, int fileCount,
                       const BindJournalRuntime* runtime, int runtimeCount);

typedef enum BindRecovery {
  kBindRecoveryNone = 0,   // no bind journal in the folder
  kBindRecoveryDone,       // an interrupted bind was rolled back, its journal removed
  kBindRecoveryTorn,       // a journal that was never whole was removed (nothing to undo)
  kBindRecoveryFinished,   // a bind that had committed was tidied (its journals removed)
  kBindRecoveryFailed      // a step of the rollback failed: the journal stays, so it can
                           // be tried again (the step's file is in *failedFile)
} BindRecovery;

// Rolls back the bind whose journal is `journal`, as described above. Works
// also after a fatal engine error: it uses the file layer and the journals
// only. failedFile (may be null) receives the file a failed step was about.
BindRecovery RollBackBind(const FileSpec* journal, FileSpec* failedFile);

// The commit of a bind whose every step is done: syncs the folders, renames
// the bind journal (the commit point), then removes the database files'
// journals, the moved-aside runtime files and the journal. 0, or the file
// layer's code of the rename (the bind is then not committed).
OSErr CommitBind(const FileSpec* journal, const BindJournalFile* files, int fileCount,
                 const BindJournalRuntime* runtime, int runtimeCount);

#ifdef __cplusplus
}
#endif

#endif
