// The bind job: the user's choices for one bind and every value derived from
// them, filled by BuildBindJob, read by RunBind and the runtime image writer.
#ifndef QB_BIND_JOB_H
#define QB_BIND_JOB_H

#include <stdint.h>

#include "osfile/osfile.h"

// The 40 bytes stored unchanged as the options record of every database file
// (its value is the 39 bytes after `length`) and in place of the options
// marker of the runtime resource library.
//
//   offset size
//      0     1   length       39: the block is a length-prefixed string
//      1     1   reserved1    0
//      2     1   keyLength    6..31
//      3    31   key          scrambled key, keyLength bytes then zeros
//     34     4   checkValue   unsigned 32-bit, big-endian
//     38     1   reserved2    0
//     39     1   kiosk        1 = run in kiosk mode
typedef struct OptionsBlock {
  uint8_t length;
  uint8_t reserved1;
  uint8_t keyLength;
  uint8_t key[31];
  uint8_t checkValue[4];
  uint8_t reserved2;
  uint8_t kiosk;
} OptionsBlock;
static_assert(sizeof(OptionsBlock) == 40, "OptionsBlock is 40 bytes on disk");

enum {
  kOptionsBlockSize = 40,
  kRuntimeNameField = 31  // characters the runtime's name fields can hold
};

// Strings are length-prefixed (a length byte, then the bytes).
typedef struct BindJob {
  int16_t fileCount;
  FileSpec* files;              // fileCount entries in list order; owned by the job
  int16_t primaryIndex;
  uint8_t primaryName[256];     // ANSI, the primary file's name with the new extension
  uint8_t solutionName[257];    // ANSI, also zero-terminated
  uint8_t extension[4];         // ANSI, three characters
  uint8_t macExtension[5];      // Mac Roman, also zero-terminated
  uint8_t wideExtension[9];     // 8: '.', e1, e2, e3, each followed by a zero byte
  OptionsBlock options;
} BindJob;

#ifdef __cplusplus
extern "C" {
#endif

// Why BuildBindJob refused to build a job. Only kBindJobNoMemory can happen
// with entries and fields the dialog has checked; the others guard the
// fields of the job and of the runtime against input that would not fit.
typedef enum BindJobResult {
  kBindJobOk = 0,
  kBindJobNoMemory,           // the file table could not be allocated
  kBindJobBadEntry,           // an entry has no tab, a name over 255 bytes, a path
                              // that does not end with the name, or a folder
                              // longer than a FileSpec holds
  kBindJobBadSelection,       // the selected index names no entry
  kBindJobBadName,            // the solution name is empty or holds / \ or :
  kBindJobBadExtension,       // the extension is not three characters, or holds / \ or :
  kBindJobPrimaryNameTooLong  // the primary file's new name exceeds the
                              // runtime's 31-character primary-file field
} BindJobResult;

// Renaming rule. `name` is length-prefixed; `extension` is length-prefixed
// and three characters long. NeedsNewExtension: true when one of the three
// characters before the last is a full stop, the last character is not one,
// and the text after that full stop differs from `extension` (letter case
// ignored). WithNewExtension writes into `newName` (256 bytes) the name cut
// after its last full stop among its last four characters (a full stop is
// appended when there is none) followed by the extension; 0 when the result
// would exceed 255 bytes (newName is then left empty).
int NeedsNewExtension(const uint8_t* name, const uint8_t* extension);
int WithNewExtension(const uint8_t* name, const uint8_t* extension, uint8_t* newName);

// Fills `job` from the list entries (each "name<TAB>path", ANSI, in list
// order), the selected entry, the solution name (already cleaned by
// SanitizeSolutionName; cut to kRuntimeNameField characters here, so that
// the executable's file name and the runtime's name field agree), the
// three-character extension, the binding key (at most 31 characters are
// taken) and the kiosk flag. On success the job owns its file table until
// FreeBindJob; on failure nothing is left to free.
BindJobResult BuildBindJob(const char* const* entries, int entryCount, int selectedIndex,
                           const char* solutionName, const char* extension,
                           const char* key, int kiosk, BindJob* job);
void FreeBindJob(BindJob* job);

// The key part of the options block: `length` key bytes (Mac Roman, at most
// 31) scrambled into block->key with QB_KEY_SCRAMBLE_SEED, the rest of the
// key field zeroed, keyLength and checkValue set.
void ScrambleBindingKey(const uint8_t* key, uint8_t length, OptionsBlock* block);
// The check value as stored: keyLength plus the sum of the stored key bytes.
uint32_t OptionsCheckValue(const OptionsBlock* block);

#ifdef __cplusplus
}
#endif

#endif
