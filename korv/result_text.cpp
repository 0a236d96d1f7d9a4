// The engine's results in words, for the messages of the tools and hosts.
#include "korv/korv.h"

extern "C" const char* KorvResultText(int16_t code) {
  switch (code) {
    case kKorvOK: return "done";
    case kKorvNotDatabase: return "not a database file (or no memory to create one)";
    case kKorvBadVersion: return "a database of a version this program does not read";
    case kKorvNoRoom: return "no room on the disk for a new file's first blocks";
    case kKorvDamaged: return "damage found in the file";
    case OSErrBadName: return "bad name, or a path longer than 259 characters";
    case OSErrIO: return "read or write failed (or the engine stopped after a fatal error)";
    case OSErrNotFound: return "no such file";
    case OSErrLocked: return "access denied, or read-only";
    case OSErrBusy: return "in use by another program";
    case OSErrNoDirectory: return "no such folder";
    case OSErrCreate: return "the file cannot be created";
    case OSErrGeneral: return "the file system refused (rename, size or position)";
    case OSErrTooLarge: return "the file is 4 GB or larger";
    default: return "unknown result";
  }
}
