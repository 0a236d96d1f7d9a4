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

#endif
