// The idle write-back state: noting changes. The write-back calls that read
// the state live beside it.
#include "korv/korv_internal.h"

void NoteChange(void) {
  uint32_t now = OSSeconds();
  if (gKorv.lastChangeTime == 0) gKorv.lastFlushTime = now;
  gKorv.lastChangeTime = now;
}
