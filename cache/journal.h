// The rollback journal: what makes a change to a database file all or
// nothing. The file format stays as it is; the journal is a file of its own
// beside the database, named after it ("Sales.qb3" keeps "Sales.qb3-journal")
// and looked for by exactly that name.
//
// A unit of change runs from the first write to a file after it was opened
// or committed to the next commit (the engine commits at LocalFlushFile,
// LocalFlushBuffers, LocalClose and DisposeKORV). Rules, held by the cache's
// write-back:
//   - before the unit changes the database at all (a block write or a size
//     change), the journal exists and its header, naming the database and
//     its length when the unit began, is on disk;
//   - before a block that existed when the unit began is overwritten, its
//     original bytes are in the journal, and the journal is on disk (synced)
//     after them. Each block is journaled once a unit. Blocks past the
//     original length need no copy: rollback cuts the file back;
//   - before the file is cut, the blocks that the cut removes are journaled;
//   - the commit: every dirty block written, the database synced, then the
//     journal removed (the commit point) and its directory synced.
// A journal that survives its unit (a crash, a fatal error: the halt leaves
// it in place) is "hot". The next read/write open rolls it back before
// anything else: every original block is written back, the file is cut to
// its original length and synced, and then the journal is removed. A
// rollback cut short is simply done again.
//
// Several files changed as one unit (a bind) each keep their own journal,
// and one more file, the super-journal, stands for the whole: each journal
// names it, and while it exists every one of them is hot. A file's commits
// then keep its journal; the host removes the super-journal (the commit
// point of the whole) and then the journals (EndJournal).
//
// Journal layout (numbers big-endian):
//   header  8  "KORVJRN1"
//           4  nonce, random for each unit
//           4  length of the database when the unit began
//           4  block size, 1024
//           1  length L of the database's name, then L bytes (Mac Roman)
//           2  length D of the super-journal's directory, then D bytes
//           1  length S of the super-journal's name, then S bytes; 0: none
//           4  check sum of the header bytes before it, seeded by the nonce
//   records, each 1032 bytes, in the order written:
//           4  block number n (the block at file offset (n + 1) * 1024)
//        1024  the block's bytes when the unit began (zeros past the end)
//           4  check sum of the 1028 bytes before it, seeded by the nonce
// A journal whose header fails its check sum never held anything the
// database relied on (the header is synced before the first change) and is
// removed. Records are read up to the first that fails its check sum or is
// cut short: only records before the journal's last sync can be needed, and
// those are whole.
#ifndef QB_CACHE_JOURNAL_H
#define QB_CACHE_JOURNAL_H

#include <stdint.h>

#include "osfile/osfile.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CacheFile CacheFile;
typedef struct Journal Journal;

// The durability setting. On (the default), a commit syncs the journal, the
// database and their directory; off, nothing is synced (benchmarks, tests):
// the journal is still kept, so a program that is killed loses nothing, but
// a power loss may.
void SetSyncs(uint8_t on);
uint8_t SyncsOn(void);

// The check sum of journals (FNV-1a over the bytes, seeded), and a nonce
// that differs between journals of one process and between processes; for
// the bind's journal too.
uint32_t JournalCheckSum(uint32_t seed, const uint8_t* bytes, uint32_t count);
uint32_t JournalNonce(void);

// The journal's name beside a database: the database's name with
// "-journal" added. False when that name would be too long.
bool JournalNameFor(const FileSpec* database, FileSpec* journal);

typedef enum JournalFound {
  kJournalNone = 0,   // no journal beside the database
  kJournalHot,        // a journal of this file whose unit did not end: roll it back
  kJournalStale,      // a torn header, or a unit whose super-journal is gone (it
                      // committed): nothing to apply, the journal is removed
  kJournalForeign     // a whole journal naming another file: never applied, left alone
} JournalFound;

// What lies beside the database (found as OSOpen finds names).
JournalFound InspectJournal(const FileSpec* database);

// Applies the hot journal of a database open read/write on `handle`, syncs
// it and removes the journal: 0, or the file layer's code (the journal then
// stays, and a later open tries again).
OSErr RollBackJournal(const FileSpec* database, OSHandle handle);

// For hosts, also after a fatal error (rolling back restores what was on
// disk, and is the only writing allowed then): opens the database
// read/write, rolls a hot journal back or removes a stale one, and closes
// it. 0 when nothing was there, 1 when it rolled back, 2 when it removed a
// stale journal, else the file layer's code of the failed step.
OSErr RecoverJournal(FileSpec* database);

// Removes the journal of a database (a committed multi-file unit's, once
// the super-journal is gone) and syncs its directory. 0 or the file layer's code.
OSErr EndJournal(const FileSpec* database);

// ---- One open file ------------------------------------------------------------
// Gives a file open read/write (its handle in file) a journal record: the
// journal of `database`, begun at the unit's first change. False when out of
// memory or the journal's name is too long.
bool AttachJournal(CacheFile* file, const FileSpec* database);
// Frees the record and closes the journal's handle. A journal on disk stays
// there: after a commit there is none, otherwise it is hot.
void DetachJournal(CacheFile* file);
// From the next unit on (false when a unit is under way, or no record):
// the journal names the super-journal `super`, and commits keep it.
bool SetJournalSuper(CacheFile* file, const FileSpec* super);
// The commit's last step, once the file's dirty blocks are written and the
// database is synced: the journal is removed (kept for a super-journal's
// unit). 0, or the file layer's code when it could not be removed or emptied.
OSErr CommitJournal(CacheFile* file);
// Whether the unit under way has a journal on disk.
bool JournalBegun(const CacheFile* file);

#ifdef __cplusplus
}
#endif

#endif
