// The engine's results in words, for the messages of the tools and hosts.
#include "cache/fatal.h"
#include "korv/korv.h"

// Maps a result code to a string literal, so the caller gets static storage it must neither free
// nor modify, and the default case keeps the answer from ever being null.
extern "C" const char* KorvResultText(int16_t code) {
  switch (code) {
    case kKorvOK: return "done";
    case kKorvNotDatabase: return "not a database file";
    case kKorvBadVersion: return "a database of a version this program does not read";
    case kKorvInterrupted:
      return "a change to the file was cut short: korv recover FILE (or any open for writing) rolls "
             "it back to its last commit";
    case kKorvNoRoom: return "no room on the disk for a new file's first blocks";
    case kKorvDamaged: return "damage found in the file";
    case OSErrBadName: return "bad name, or a path longer than 259 characters";
    // One code covers two situations, so the wording has to name both.
    case OSErrIO: return "read or write failed (or the engine stopped after a fatal error)";
    case OSErrNotFound: return "no such file";
    case OSErrLocked: return "access denied, or read-only";
    case OSErrBusy: return "in use by another program";
    case OSErrNoDirectory: return "no such folder";
    case OSErrCreate: return "the file cannot be created";
    case OSErrGeneral: return "the file system refused (rename, size or position)";
    case OSErrTooLarge: return "the file is 4 GB or larger";
    // A newly added code lands here until it gets its own case.
    default: return "unknown result";
  }
}

extern "C" const char* KorvFatalText(int16_t number) {
  switch (number) {
    // A subtree copy also reports this before writing anything: contents nested 3 deep need 2 * (3
    // + 1) = 8 free identifiers.
    case kFatalNoFreeId: return "no free identifier is left";
    case kFatalReadFailed: return "a block could not be read";
    case kFatalWriteFailed: return "a block could not be written (a full disk, or past the file size limit)";
    case kFatalNoBlock: return "no block can be allocated: the file cannot grow";
    // Four numbers share this text, so a message that must tell which search failed has to show
    // the number too.
    case kFatalEntryNotFound:
    case kFatalSearch2:
    case kFatalSearch4:
    case kFatalSearch5: return "a search that must succeed failed: the file is damaged";
    case kFatalBlockZero: return "a link leads to no block: the file is damaged";
    // Both numbers give the same words; only the number tells them apart.
    case kFatalNoReadBuffer:
    case kFatalNoNewBuffer: return "no memory for a block buffer";
    case kFatalDamaged: return "the file is damaged";
    default: return "an unknown fatal error";
  }
}
