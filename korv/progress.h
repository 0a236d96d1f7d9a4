// Progress hooks of long engine operations: a table of operations a host
// installs; with none installed every operation does nothing and step
// answers 1 (go on).
#ifndef QB_KORV_PROGRESS_H
#define QB_KORV_PROGRESS_H

#include <stdint.h>

#include "osfile/osfile.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t ProgressHandle;

enum {
  kProgressWholeFile = 288,  // compression or verification (begin, flag 0)
  kProgressPhase = 284,      // set text: item 8 reading the free chain, 7 moving blocks
  kProgressMerge = 289       // the leaf merge (begin, flag 1)
};

// The table, in the order of its places; the first place is not used.
typedef struct ProgressHooks {
  void* reserved;
  void (*begin)(ProgressHandle* handle, int16_t flag, int16_t message, int32_t zero1, int32_t zero2);
  void (*end)(ProgressHandle* handle);
  uint8_t (*step)(ProgressHandle handle, int32_t value);
  void (*setRange)(ProgressHandle handle, int32_t total, int32_t zero);
  void (*setText)(ProgressHandle handle, int16_t one, int16_t message, int16_t item);
  void (*setParameters)(ProgressHandle handle, const FileSpec* spec, const uint8_t* text1,
                        const uint8_t* text2, const uint8_t* text3);
} ProgressHooks;

// Installs a table (kept by reference; the host keeps it alive); null removes it.
void SetProgressHooks(const ProgressHooks* hooks);

void ProgressBegin(ProgressHandle* handle, int16_t flag, int16_t message);
void ProgressEnd(ProgressHandle* handle);
uint8_t ProgressStep(ProgressHandle handle, int32_t value);
void ProgressSetRange(ProgressHandle handle, int32_t total);
void ProgressSetText(ProgressHandle handle, int16_t message, int16_t item);
void ProgressSetParameters(ProgressHandle handle, const FileSpec* spec, const uint8_t* text1,
                           const uint8_t* text2, const uint8_t* text3);

#ifdef __cplusplus
}
#endif

#endif
